// A connection held by what its partner said (a completion report's
// terminate flag or an error report X'085D0002': no new distributions;
// protocol trouble: nothing at all) stays held until the operator releases
// it: zelnode show says why and names the command, zelnode release lifts
// the hold, and the next start sends what waited.
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "admin/zelnode.h"
#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

struct hold_case {
    const char* name;
    std::vector<std::string> steps;   // the partner's, for the first conversation
    unsigned type;
    const char* why;                  // in zelnode show's line
};

const hold_case kHolds[] = {
    {"terminate_flag", {"serve", "crmu:0x13:last", "ctl:REVERSE", "serve", "wait-close"}, 1,
     "held: no new distributions: the partner asked to end (terminate flag of a completion report)"},
    {"error_report_above_the_window",
     {"serve", "remu:1:last:last:0x085D0002:NETB.NODEB", "ctl:REVERSE", "node"}, 1,
     "held: no new distributions: the partner"},
    {"protocol_trouble", {"serve", "crmu:0x03:7:1", "crmu:0x03:last", "ctl:REVERSE", "serve", "wait-close"}, 2,
     "held: no distribution is sent, not even a resumed one (queries and reports still go): protocol trouble "
     "with the partner (see the node log)"},
};

struct zeltcps_hold_test : zeltcpstest::zeltcps_node, ::testing::WithParamInterface<hold_case> {
    zeltcps_hold_test() { select_timeout = 1; }

    const std::string state = path("partner.state");
    // A distribution queued (then `queued` runs), and the case's partner
    // raises the hold while it is sent.
    void raise_hold(const std::function<void()>& queued = [] {}) {
        const hold_case& c = GetParam();
        std::ofstream(state) << "zel-partner-registry 1\nnext 1\nreset 07ea0c11000000000000e9\ndelivered 0\n";
        queue({"--server", write_file("first", sendtest::pattern(6000, 60))});
        queued();
        std::vector<std::string> steps{"--state", state};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        ASSERT_TRUE(start_partner(steps));
        // The start says so, with the command that lifts it.
        EXPECT_EQ(start_by_router(), zelnode::EXIT_HELD) << zelnode_output << log();
        EXPECT_NE(zelnode_output.find("lift the hold with: zelnode release CONN0"), std::string::npos)
            << zelnode_output;
        partner->wait(30000);
        ASSERT_EQ(t->ctl->hold.entry[0].hold_type, c.type) << log();
    }
};

TEST_P(zeltcps_hold_test, show_says_why_release_lifts_it_and_the_next_start_sends) {
    const hold_case& c = GetParam();
    raise_hold();
    if (HasFatalFailure()) return;

    const std::vector<uint8_t> waiting = sendtest::pattern(8000, 61);
    const uint16_t id = queue({"--server", write_file("waiting", waiting)});
    zeltest::zelnode_result r = zeltest::zelnode({"show"});
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; zelnode release CONN0 releases it"), std::string::npos) << r.out;

    r = zeltest::zelnode({"release", "CONN0"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("hold of type " + std::to_string(c.type) + " on connection CONN0 released"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(t->ctl->hold.entry[0].hold_type, 0);
    r = zeltest::zelnode({"show"});
    EXPECT_EQ(r.out.find("held: "), std::string::npos) << r.out;
    r = zeltest::zelnode({"release", "CONN0"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("connection CONN0 is not held"), std::string::npos) << r.out;

    ASSERT_TRUE(start_partner({"--state", state, "node"}));
    EXPECT_EQ(start_by_router(), TS_RESULT_DONE) << zelnode_output << log();
    ASSERT_TRUE(partner_done()) << partner->output() << log();
    bool sent = false;
    for (int k = 1; k <= 2; ++k)
        sent = sent || read_bytes(objects() + "/dist-" + std::to_string(k) + ".server") == waiting;
    EXPECT_TRUE(sent) << log();
    EXPECT_EQ(tx_of(id), TC_NO_ENTRY);
    EXPECT_TRUE(secure_list().empty());
    expect_consistent();
}

// A power cut: the shared segments may come back without a hold raised
// before it, or with one released before it. The first program after the
// reboot takes the holds from their records: a recorded one (protocol
// trouble) stays, and one released stays released; the lightest hold,
// never recorded, ended with the tasks that raised it.
TEST_P(zeltcps_hold_test, after_a_power_cut_the_holds_are_those_recorded) {
    namespace fs = std::filesystem;
    const hold_case& c = GetParam();
    const auto segments = [&](const std::string& to) {
        fs::copy(node.path("shm"), path(to), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    };
    const auto power_cut_back_to = [&](const std::string& from, const std::string& boot) {
        for (const auto& e : fs::directory_iterator(path(from)))
            fs::copy_file(e.path(), node.path("shm/" + e.path().filename().string()),
                          fs::copy_options::overwrite_existing);
        setenv("ZEL_BOOT_ID", boot.c_str(), 1);
        const std::string shown = zeltest::zelnode({"show"}).out;
        unsetenv("ZEL_BOOT_ID");
        return shown;
    };
    raise_hold([&] { segments("unheld"); });
    if (HasFatalFailure()) return;
    segments("held");

    std::string shown = power_cut_back_to("unheld", "cut-before-the-hold");
    const bool recorded = c.type >= unsigned(TC_HOLD_TYPE::PROTOCOL_TROUBLE);
    EXPECT_EQ(shown.find(c.why) != std::string::npos, recorded) << shown;
    if (recorded) {
        const zeltest::zelnode_result r = zeltest::zelnode({"release", "CONN0"});
        EXPECT_EQ(r.code, 0) << r.out;
    }
    shown = power_cut_back_to("held", recorded ? "cut-after-the-release" : "cut-while-held");
    EXPECT_EQ(shown.find("held: "), std::string::npos) << shown;
}

TEST(zeltcps_release, names_an_unknown_connection) {
    zeltest::temp_node node;
    ASSERT_TRUE(zeltest::init_node(tcptest::node_config("NETA.NODEA", 10, 1, 0,
                                                        {tcptest::tcp_conn("CONN0", "NETB.NODEB", "127.0.0.1")})));
    const zeltest::zelnode_result r = zeltest::zelnode({"release", "NOSUCH"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("has no connection 'NOSUCH'"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(holds, zeltcps_hold_test, ::testing::ValuesIn(kHolds),
                         [](const ::testing::TestParamInfo<hold_case>& i) { return std::string(i.param.name); });

}  // namespace
