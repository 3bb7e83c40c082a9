// What the router's start says of a run whose work did not go: each cause
// has its own exit code, its words and the command that continues, judged
// from the node's state also when the node's log takes no line; after that
// command a plain start delivers what was queued.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "admin/zelnode.h"
#include "tc/send/moxtuhld.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

struct zeltcps_start_verdict_test : zeltcpstest::zeltcps_node {
    zeltcps_start_verdict_test() { select_timeout = 1; }
    std::vector<uint8_t> server = sendtest::pattern(60000, 9);
    std::string state() const { return path("partner.state"); }
    void SetUp() override {
        zeltcps_node::SetUp();
        // The partner's registry was reset with this node's before.
        std::ofstream(state()) << "zel-partner-registry 1\nnext 1\nreset 07ea0c11000000000000e9\ndelivered 0\n";
        queue({"--server", write_file("server", server)});
    }
    // The node's log made unable to take a line, and made able again.
    void block_log() {
        std::filesystem::remove(node.path("log/node.log"));
        ASSERT_EQ(mkdir(node.path("log/node.log").c_str(), 0700), 0);
    }
    void unblock_log() { std::filesystem::remove_all(node.path("log/node.log")); }
};


TEST_F(zeltcps_start_verdict_test, each_cause_gives_its_code_and_command_and_after_it_a_plain_start_delivers) {
    const struct {
        const char* what;
        std::function<void(zeltcps_start_verdict_test&)> before;   // the cause
        std::vector<std::string> partner;   // the first start's partner steps; none: nobody listens
        int code;
        std::vector<std::string> said;
        bool lines_shown;                   // the agent's E or W lines are among them
        std::function<void(zeltcps_start_verdict_test&)> then;     // what the operator does
    } cases[] = {
        {"exit flag",
         [](auto&) { EXPECT_EQ(zeltest::zelnode({"exit-flag", "1"}).code, 0); },
         {},
         zelnode::EXIT_EXIT_FLAG,
         {"zeltcps did nothing for CONN0 (exit code 50): the node's exit flag is 1",
          "let the agents run again with: zelnode exit-flag 0"},
         true,
         [](auto&) { EXPECT_EQ(zeltest::zelnode({"exit-flag", "0"}).code, 0); }},
        {"held connection",
         [](auto& f) { tu_hold_tx(f.t, 0, static_cast<uint16_t>(TC_HOLD_TYPE::NO_NEW_WORK)); },
         {"node"},
         zelnode::EXIT_HELD,
         {"the connection is held: no new distributions", "lift the hold with: zelnode release CONN0"},
         false,
         [](auto&) { EXPECT_EQ(zeltest::zelnode({"release", "CONN0"}).code, 0); }},
        {"a log that takes no line, nobody listening",
         [](auto& f) { f.block_log(); },
         {},
         zelnode::EXIT_NO_CONVERSATION,
         {"zeltcps failed for CONN0 (exit code 0): no conversation could be opened",
          "none in " + node.path("log/node.log") + " (or the log could not take them)"},
         false,
         [](auto& f) { f.unblock_log(); }},
        {"a log that takes no line, reset mid-distribution",
         [](auto& f) { f.block_log(); },
         {"node:fault=reset"},
         zelnode::EXIT_UNDELIVERED,
         {"1 distribution(s) not delivered: the conversation ended before they were completed (its lines below say "
          "why); the next start resumes it",
          "secure-list entry ", ": MU_ID "},
         false,
         [](auto& f) { f.unblock_log(); }},
    };
    size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.before(*this);
        if (!c.partner.empty()) {
            std::vector<std::string> steps{"--state", state()};
            steps.insert(steps.end(), c.partner.begin(), c.partner.end());
            ASSERT_TRUE(start_partner(steps));
        }
        EXPECT_EQ(start_by_router(), c.code) << zelnode_output;
        for (const std::string& s : c.said)
            EXPECT_NE(zelnode_output.find(s), std::string::npos) << s << "\n" << zelnode_output;
        if (c.lines_shown) {
            EXPECT_GT(zeltcpstest::agent_lines_shown(zelnode_output), 0u) << zelnode_output;
        }
        if (partner) partner->wait(30000);
        EXPECT_EQ(delivered_objects().size(), delivered);
        c.then(*this);
        ASSERT_TRUE(start_partner({"--state", state(), "node"}));
        EXPECT_EQ(start_by_router(), zelnode::EXIT_DONE) << zelnode_output << log();
        EXPECT_TRUE(partner_done()) << partner->output();
        EXPECT_EQ(delivered_objects(), std::vector<std::vector<uint8_t>>(++delivered, server));
        EXPECT_TRUE(secure_list().empty());
        // The next case starts from a distribution queued afresh.
        partner.reset();
        queue({"--server", write_file("server", server)});
    }
}

}  // namespace

namespace {

// A distribution the partner refuses with its error report counts as
// answered: the start ends with 0 and names it, whether its originator gets
// a report (with the partner's condition report) or asked for none, and
// whether or not the log takes the agent's lines: one ended without a
// report leaves the list as a delivered one does, and the node's counts
// tell the two apart.
TEST_F(zeltcps_start_verdict_test, a_distribution_the_partner_refuses_counts_as_answered) {
    const struct {
        const char* what;
        std::vector<std::string> options;   // of the queue
        bool log_blocked;
        const char* said;
    } cases[] = {
        {"with a report", {"--report"}, false,
         "refused by the partner's error report; the report to its origin, with the partner's condition report"},
        {"without one", {}, false, "1 distribution(s) refused by the partner's error report and discarded"},
        {"without one, a log that takes no line", {}, true,
         "1 distribution(s) refused by the partner's error report and discarded"},
    };
    // The distribution the fixture queued is delivered first, the log taking
    // no line: the start says nothing of it (the agent's lines that the log
    // refused go to standard error).
    block_log();
    ASSERT_TRUE(start_partner({"--state", state(), "node"}));
    ASSERT_EQ(start_by_router(), zelnode::EXIT_DONE) << zelnode_output << log();
    ASSERT_TRUE(partner_done()) << partner->output();
    EXPECT_EQ(zelnode_output.find("zelnode: start"), std::string::npos) << zelnode_output;
    unblock_log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options{"--server", write_file("refused", sendtest::pattern(5000, 3))};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const uint16_t id = queue(options);
        if (c.log_blocked) block_log();
        // Not retriable: the distribution ends here.
        ASSERT_TRUE(start_partner({"serve", "remu:1:last:last:0x10030000:NETB.NODEB", "ctl:REVERSE", "serve",
                                   "ctl:REVERSE", "expect:DEALLOC", "wait-close"}));
        EXPECT_EQ(start_by_router(), zelnode::EXIT_DONE) << zelnode_output << log();
        EXPECT_TRUE(partner_done()) << partner->output();
        EXPECT_NE(zelnode_output.find("answered by the partner:"), std::string::npos) << zelnode_output;
        EXPECT_NE(zelnode_output.find(c.said), std::string::npos) << zelnode_output;
        EXPECT_EQ(tx_of(id), TC_NO_ENTRY) << zelnode_output;
        if (c.log_blocked) unblock_log();
    }
}

}  // namespace

namespace {

// A distribution the agent itself ends for good (its server object lost,
// the partner's report then says it is terminated): the start says so with
// its own code, and names no command, since nothing is left to continue.
// Its originator asked for no report, so it leaves the list as a delivered
// one does: a log that takes none of the agent's lines changes nothing.
TEST_F(zeltcps_start_verdict_test, a_distribution_the_agent_terminates_gives_the_terminated_code) {
    ASSERT_TRUE(start_partner({"--state", state(), "node"}));
    ASSERT_EQ(start_by_router(), zelnode::EXIT_DONE) << zelnode_output << log();
    ASSERT_TRUE(partner_done()) << partner->output();
    for (const bool log_blocked : {false, true}) {
        SCOPED_TRACE(log_blocked ? "a log that takes no line" : "the log taking its lines");
        const uint16_t lost = queue({"--server", write_file("lost", sendtest::pattern(3000, 8))});
        lose_server_object(lost);
        if (HasFatalFailure()) return;
        if (log_blocked) block_log();
        ASSERT_TRUE(start_partner({"serve", "crmu:0x05:last", "ctl:REVERSE", "serve", "ctl:REVERSE",
                                   "expect:DEALLOC", "wait-close"}));
        EXPECT_EQ(start_by_router(), zelnode::EXIT_TERMINATED) << zelnode_output << log();
        EXPECT_TRUE(partner_done()) << partner->output();
        EXPECT_NE(zelnode_output.find("it terminated distributions, which are not sent again"), std::string::npos)
            << zelnode_output;
        EXPECT_NE(zelnode_output.find("1 distribution(s) terminated and discarded"), std::string::npos)
            << zelnode_output;
        EXPECT_EQ(tx_of(lost), TC_NO_ENTRY);
        if (log_blocked) unblock_log();
    }
}

}  // namespace

namespace {

// The counts of distributions ended without a report: a node made before
// them gets them at its next start; a file at their name that is not them
// is never taken for none, and the start says it cannot judge the run.
TEST_F(zeltcps_start_verdict_test, the_counts_of_ends_without_a_report_are_made_when_missing_and_never_guessed) {
    const std::string counts = node.path("shm/.ended");
    const struct {
        const char* what;
        const char* left;   // what stands at the name before the start; null: nothing
        int code;
        const char* said;
    } cases[] = {
        {"missing", nullptr, zelnode::EXIT_DONE, ""},
        {"another file", "not the counts\n", zelnode::EXIT_FAILED,
         "is not the node's counts of distributions ended without a report (remove it: the next start makes it anew)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(counts);
        if (c.left) std::ofstream(counts) << c.left;
        ASSERT_TRUE(start_partner({"--state", state(), "node"}));
        EXPECT_EQ(start_by_router(), c.code) << zelnode_output << log();
        EXPECT_TRUE(partner_done()) << partner->output();
        EXPECT_NE(zelnode_output.find(c.said), std::string::npos) << zelnode_output;
        EXPECT_EQ(std::filesystem::file_size(counts), c.left ? std::string(c.left).size() : 6408u);
        partner.reset();
        queue({"--server", write_file("server", server)});
    }
}

}  // namespace
