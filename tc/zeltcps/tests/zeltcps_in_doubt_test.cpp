// A conversation that fails while a distribution's completion report is
// awaited: the task ends by itself, and the node services ask the partner
// about the MU_ID (CQMU) before the next send agent starts, so that the
// next plain start completes it and sends what was queued behind it, with
// nobody running a recovery by hand. The partner double plays a whole node
// that keeps its registry and the bytes it holds across conversations.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "admin/zelnode.h"
#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

struct fault_case {
    const char* name;
    const char* fault;   // the partner double's, after the first distribution's last piece
    bool logged;         // the agent logs the failure with a line of severity E or W
};

const fault_case kFaults[] = {
    {"close", "close", true},
    {"reset", "reset", true},
    {"silence_past_the_select_time_out", "silent", true},
    // A partner's error signal and normal end: nothing failed on the wire.
    {"error_without_an_error_report", "error", false},
};

// A node whose partner shows `fault` after the first distribution's last
// piece.
struct in_doubt_node : zeltcpstest::zeltcps_node {
    in_doubt_node() { select_timeout = 1; }
    virtual const char* fault() const = 0;

    std::vector<std::vector<uint8_t>> servers;
    std::vector<uint16_t> ids;
    // Three distributions queued; the partner's registry was reset with
    // this node's before (as the node's own is).
    void queue_three() {
        std::ofstream(state()) << "zel-partner-registry 1\nnext 1\nreset 07ea0c11000000000000e9\ndelivered 0\n";
        for (uint32_t i = 0; i < 3; ++i) {
            servers.push_back(sendtest::pattern(30000 + 7000 * i, 40 + i));
            ids.push_back(queue({"--server", write_file("server" + std::to_string(i), servers.back())}));
        }
    }
    std::string state() const { return path("partner.state"); }
    std::vector<std::string> all_records() const {
        std::vector<std::string> out;
        for (int r = 1; r <= round; ++r) {
            const std::vector<std::string> l = tcptest::record_lines(path("record" + std::to_string(r)));
            out.insert(out.end(), l.begin(), l.end());
        }
        return out;
    }
    // Every distribution arrived once, byte for byte, the first one
    // completed by the query and its continuation; nothing is left.
    void expect_all_through() {
        EXPECT_EQ(delivered_objects(), servers);
        const std::vector<std::string> lines = all_records();
        const auto has = [&](const std::string& prefix) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        };
        EXPECT_TRUE(has(std::string("node fault ") + fault() + " 1"));
        EXPECT_TRUE(has("node cqmu 1 -> ")) << ::testing::PrintToString(lines);
        EXPECT_TRUE(has("node dcmu 1 "));
        for (uint16_t id : ids) EXPECT_EQ(tx_of(id), TC_NO_ENTRY);
        EXPECT_TRUE(secure_list().empty());
        for (int32_t m = 1; m <= 3; ++m) EXPECT_EQ(muid(m).in_use, 0) << "MU_ID " << m;
        expect_consistent();
        expect_all_given_back();
    }
};

struct zeltcps_in_doubt_test : in_doubt_node, ::testing::WithParamInterface<fault_case> {
    const char* fault() const override { return GetParam().fault; }
};

// What a fault shows once: the partner closes the connection.
struct zeltcps_in_doubt_closed_test : in_doubt_node {
    const char* fault() const override { return "close"; }
};


TEST_P(zeltcps_in_doubt_test, the_next_plain_start_completes_the_in_doubt_distribution_and_sends_the_rest) {
    queue_three();
    ASSERT_TRUE(start_partner({"--state", state(), "--repeat", "0", std::string("node:fault=") + GetParam().fault}));
    // The start says that the distribution did not go, with the agent's
    // lines, and what continues it.
    EXPECT_EQ(start_by_router(), zelnode::EXIT_UNDELIVERED) << zelnode_output << log();
    EXPECT_NE(zelnode_output.find("distribution(s) not delivered: the conversation ended before they were completed "
                                  "(its lines below say why); the next start resumes it"),
              std::string::npos)
        << zelnode_output;
    EXPECT_NE(zelnode_output.find(": MU_ID 1 "), std::string::npos) << zelnode_output;
    if (GetParam().logged) {
        EXPECT_GT(zeltcpstest::agent_lines_shown(zelnode_output), 0u) << zelnode_output;
    }
    // The report was lost with the conversation: asked about at once.
    EXPECT_NE(zelnode_output.find("zelnode: recover: connection 0 MU_ID 1: CQMU queued"), std::string::npos)
        << zelnode_output;
    EXPECT_TRUE(delivered_objects().empty());
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();
    expect_all_through();
}

TEST_P(zeltcps_in_doubt_test, the_same_through_the_listener) {
    queue_three();
    const std::vector<std::string> first{"--state", state(), "ctl:REVERSE",
                                         std::string("node:fault=") + GetParam().fault};
    auto listener = listen_once();
    connect_partner(first);
    EXPECT_EQ(exit_code(*listener), TS_RESULT_DONE) << zelnode_output << log();
    partner->wait(30000);
    EXPECT_TRUE(delivered_objects().empty());
    listener = listen_once();
    connect_partner({"--state", state(), "ctl:REVERSE", "node"});
    EXPECT_EQ(exit_code(*listener), TS_RESULT_DONE) << zelnode_output << log();
    ASSERT_TRUE(partner_done()) << partner->output() << log();
    expect_all_through();
}

// Left in doubt by a task that no service followed (started without the
// router): the check names the MU_ID, its repair asks the partner, and the
// next start completes it.
TEST_F(zeltcps_in_doubt_closed_test, left_without_a_service_it_is_a_finding_of_the_check_that_the_repair_queries) {
    queue_three();
    ASSERT_TRUE(start_partner({"--state", state(), "--repeat", "0", "node:fault=close"}));
    tcptest::process::options env{node.dir(), {}, ""};
    if (geteuid() != 0) env.env["ZEL_TCP_LOCAL_PORTS"] = "39000-39999";
    tcptest::process alone({tcptest::bin("zeltcps"), "YI81", "0"}, env);
    EXPECT_EQ(exit_code(alone), TS_RESULT_DONE) << zelnode_output << log();

    zeltest::zelnode_result r = zeltest::zelnode({"check"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("connection CONN0 MU_ID 1 is TRANSFER PENDING and no task of the connection lives to ask "
                         "the partner about it: no CQMU is queued"),
              std::string::npos)
        << r.out;
    r = zeltest::zelnode({"check", "--repair"});
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_NE(r.out.find("connection 0 MU_ID 1: CQMU queued"), std::string::npos) << r.out;
    expect_consistent();
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();
    expect_all_through();
}

// A power cut after such a task ended, with the shared segments as they
// were before anything was sent (the kernel had written none of their pages
// back): the first program after the reboot builds them again from the
// records, and a plain start completes the in-doubt distribution through
// its query and sends the rest, each once.
TEST_F(zeltcps_in_doubt_closed_test, after_a_power_cut_that_took_the_segments_back_a_plain_start_completes_it) {
    namespace fs = std::filesystem;
    queue_three();
    const std::string before = path("shm-before");
    fs::copy(node.path("shm"), before);
    ASSERT_TRUE(start_partner({"--state", state(), "--repeat", "0", "node:fault=close"}));
    tcptest::process::options env{node.dir(), {}, ""};
    if (geteuid() != 0) env.env["ZEL_TCP_LOCAL_PORTS"] = "39000-39999";
    tcptest::process alone({tcptest::bin("zeltcps"), "YI81", "0"}, env);
    EXPECT_EQ(exit_code(alone), TS_RESULT_DONE) << log();
    ASSERT_EQ(muid(1).state, static_cast<uint16_t>(MUID_STATE::TRANSFER_PENDING));

    for (const auto& e : fs::directory_iterator(before))
        fs::copy_file(e.path(), node.path("shm/" + e.path().filename().string()),
                      fs::copy_options::overwrite_existing);
    ASSERT_EQ(muid(1).in_use, 0) << "the segments from before hold the MU_ID: the test proves nothing";
    struct new_boot {
        new_boot() { setenv("ZEL_BOOT_ID", "after-the-power-cut", 1); }
        ~new_boot() { unsetenv("ZEL_BOOT_ID"); }
    } boot;
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();
    expect_all_through();
}

INSTANTIATE_TEST_SUITE_P(faults, zeltcps_in_doubt_test, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<fault_case>& i) { return std::string(i.param.name); });

}  // namespace
