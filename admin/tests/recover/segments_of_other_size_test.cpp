// A node whose segments another build made at other sizes (the lock-owner
// segment before its holder area, a control segment of another length):
// plain router starts make them again and build them from the records, and
// every queued distribution arrives once, byte for byte; while a task of the
// node lives, every start refuses, names what runs and the command to run
// once it has ended, and changes nothing. A segment whose size here cannot
// be told is refused with why, unchanged.
//
// The test process itself never maps the node's segments: it would be a
// task of the node.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>

#include "admin/tests/recover/delivered_once.h"
#include "admin/tests/recover/forged_segment.h"
#include "admin/tests/zelnode_run.h"
#include "tc/common/shared_state.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/tests/send_node.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

struct segments_of_other_size_test : ::testing::Test {
    zeltest::temp_node node;
    zeltest::temp_dir files;
    int port = 0;
    int runs = 0;
    std::map<std::string, int> queued;   // server object bytes -> distribution number
    std::vector<std::vector<uint8_t>> agents;

    void SetUp() override {
        if (geteuid() != 0) setenv("ZEL_TCP_LOCAL_PORTS", "39000-39999", 1);
        port = tcptest::free_port();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(zeltest::init_node(tcptest::node_config(
            "NETA.NODEA", 10, port, 0, {tcptest::tcp_conn("CONN0", "NETB.NODEB", "127.0.0.1", 5)})));
        ASSERT_EQ(mkdir(delivered().c_str(), 0700), 0);
    }

    std::string path(const std::string& name) const { return files.dir() + "/" + name; }
    std::string delivered() const { return path("delivered"); }
    std::string shm(const std::string& name) const { return node.path("shm/" + name); }

    void queue(int n) {
        const std::vector<uint8_t> server = sendtest::pattern(40000 + 5000 * static_cast<size_t>(n), 60 + n);
        agents.push_back(sendtest::pattern(700 + static_cast<size_t>(n), 90 + n));
        queued[std::string(server.begin(), server.end())] = n;
        const std::string s = path("server" + std::to_string(n)), a = path("agent" + std::to_string(n));
        std::ofstream(s, std::ios::binary).write(reinterpret_cast<const char*>(server.data()), server.size());
        std::ofstream(a, std::ios::binary)
            .write(reinterpret_cast<const char*>(agents.back().data()), agents.back().size());
        const zeltest::zelnode_result r = zeltest::zelnode({"queue", "CONN0", "--agent", a, "--server", s});
        ASSERT_EQ(r.code, 0) << r.out;
    }
    // The partner node, listening, keeping its registry and deliveries from
    // one conversation to the next; `steps` after the init exchange.
    std::unique_ptr<tcptest::process> partner(const std::vector<std::string>& steps) {
        std::vector<std::string> argv{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port),
                                      "--names", sendtest::kPartnerNames, "--record",
                                      path("record" + std::to_string(++runs)), "--objects", delivered(),
                                      "--state", path("partner.state"), "--timeout", "20", "recv-init", "accept"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        auto p = std::make_unique<tcptest::process>(argv, tcptest::process::options{});
        EXPECT_EQ(tcptest::partner_port(*p), port);
        return p;
    }
    zeltest::zelnode_result start() { return zeltest::zelnode({"start", tcptest::bin("zeltcps"), "CONN0"}); }

    // Replaces a segment by the file a build whose record is `size` bytes
    // would have left: this one's bytes as far as they go, zeros after.
    void as_made_by_another_build(const std::string& name, uint32_t size) {
        ASSERT_TRUE(forgetest::as_made_by_another_build(node.dir(), name, size));
    }
    // Every file of shm/ (the boot mark and the generation too) with its bytes.
    std::map<std::string, std::string> segments_now() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(node.path("shm")))
            out[e.path().filename().string()] = zeltest::read_file(e.path().string());
        return out;
    }
};

TEST_F(segments_of_other_size_test, plain_starts_build_them_again_once_no_task_lives_and_every_distribution_arrives_once) {
    for (int n = 0; n < 3; ++n) queue(n);
    // The partner closes the conversation in the middle of the first
    // distribution: its MU_ID is left in doubt, for the records to tell.
    {
        auto cut = partner({"node:fault=close"});
        (void)start();
        cut->wait(30000);
    }

    // A task that holds the node: a start whose partner says nothing.
    auto silent = partner({"sleep:30000"});
    auto running = std::make_unique<tcptest::process>(
        std::vector<std::string>{tcptest::bin("zelnode"), "start", tcptest::bin("zeltcps"), "CONN0"},
        tcptest::process::options{});
    for (int i = 0; i < 3000 && zeltest::read_file(path("record" + std::to_string(runs))).find("init ") ==
                                    std::string::npos;
         ++i)
        usleep(10000);

    const uint32_t control = static_cast<uint32_t>(fs::file_size(shm(TC_CONTROL_SEGMENT))) - forgetest::kTrailer;
    as_made_by_another_build(TC_LOCK_OWNER_SEGMENT, forgetest::kEarlierLockOwners);
    as_made_by_another_build(TC_CONTROL_SEGMENT, control - 64);
    const std::map<std::string, std::string> forged = segments_now();

    const zeltest::zelnode_result refused = start();
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.out.find("segment MOXTCMLO has 588800 bytes, this build makes it 630784"), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("zeltcps (pid "), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("once they have ended, run: zelnode --node " + node.dir() + " recover"),
              std::string::npos)
        << refused.out;
    // A command that does not recover names the same command.
    const zeltest::zelnode_result shown = zeltest::zelnode({"show"});
    EXPECT_EQ(shown.code, 1) << shown.out;
    EXPECT_NE(shown.out.find("with: zelnode --node " + node.dir() + " recover"), std::string::npos) << shown.out;
    EXPECT_TRUE(segments_now() == forged) << "a refused start changed the segments";

    // The task ends with its conversation.
    silent.reset();
    running->wait(60000);

    // Plain starts only: the segments made again and built from the
    // records, the first distribution completed through the partner's
    // word on it, the others sent.
    for (int i = 0; i < 3 && zeltest::read_file(delivered() + "/dist-3.server").empty(); ++i) {
        auto p = partner({"node"});
        const zeltest::zelnode_result r = start();
        if (i == 0) {
            EXPECT_NE(r.out.find("made by another build"), std::string::npos) << r.out;
            // Copied while the task ran, the control segment held its token
            // slot; built from the records as after a reboot, it counts no
            // task, and the recovery finds nothing of ended tasks to free.
            EXPECT_EQ(r.out.find("of an ended task"), std::string::npos) << r.out;
        }
        p->wait(30000);
    }
    killtest::expect_delivered_once(delivered(), queued, agents);
    EXPECT_EQ(fs::file_size(shm(TC_LOCK_OWNER_SEGMENT)), sizeof(tc_muid_lock_owners) + forgetest::kTrailer);
    EXPECT_EQ(fs::file_size(shm(TC_CONTROL_SEGMENT)), tc_control_segment_size() + forgetest::kTrailer);
    const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
    EXPECT_EQ(checked.code, 0) << checked.out;
    EXPECT_NE(zeltest::zelnode({"show"}).out.find("secure list (queued distributions and reports): 0 entries"),
              std::string::npos);
}

// A start killed at each step of making them again (the boot mark set to
// name no boot, then each segment made) leaves a node that the next plain
// start mends: the segments are this build's and built from the records,
// and every distribution arrives once.
TEST_F(segments_of_other_size_test, a_start_killed_at_each_step_of_making_them_again_leaves_what_a_plain_start_mends) {
    const std::string armed = path("die.armed");
    int n = 0;
    for (const char* point : {"segments_remade.marked", "segments_remade.made#1", "segments_remade.made#2"}) {
        SCOPED_TRACE(point);
        queue(n++);
        as_made_by_another_build(TC_LOCK_OWNER_SEGMENT, forgetest::kEarlierLockOwners);
        as_made_by_another_build(TC_CONTROL_SEGMENT, tc_control_segment_size() + 64);
        std::ofstream{armed};
        tcptest::process killed(
            {tcptest::bin("zelnode"), "start", tcptest::bin("zeltcps"), "CONN0"},
            tcptest::process::options{node.dir(), {{"ZEL_CO_DIE_AFTER", "zelnode@" + std::string(point) + ":" + armed}}, ""});
        const int status = killed.wait(30000);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << " " << killed.output();
        ::unlink(armed.c_str());

        auto p = partner({"node"});
        const zeltest::zelnode_result r = start();
        EXPECT_EQ(r.code, 0) << r.out;
        p->wait(30000);
        EXPECT_FALSE(zeltest::read_file(delivered() + "/dist-" + std::to_string(n) + ".server").empty()) << r.out;
        EXPECT_EQ(fs::file_size(shm(TC_LOCK_OWNER_SEGMENT)), sizeof(tc_muid_lock_owners) + forgetest::kTrailer);
        EXPECT_EQ(fs::file_size(shm(TC_CONTROL_SEGMENT)), tc_control_segment_size() + forgetest::kTrailer);
    }
    killtest::expect_delivered_once(delivered(), queued, agents);
    const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
    EXPECT_EQ(checked.code, 0) << checked.out;
}

// A segment whose size here cannot be told from what it holds is refused
// with why, and left as it is.
TEST_F(segments_of_other_size_test, one_whose_size_cannot_be_told_is_refused_and_left_as_it_is) {
    const uint32_t control = tc_control_segment_size();
    const struct {
        const char* name;
        const char* segment;
        uint32_t size;
        std::function<void(std::string&)> damage;   // to the record before it is written back
        const char* why;
    } cases[] = {
        {"a pool of no entries", TC_TXLIST_SEGMENT, tc_txlist_segment_size(10) - 48,
         [](std::string& r) { std::memset(r.data() + offsetof(tc_txlist_segment, pool), 0, 2); },
         "gives its pool no entries"},
        {"a pool header cut off", TC_CMUQ_SEGMENT, 1000, [](std::string&) {}, "ends before its pool header"},
        {"a control segment never made ready", TC_CONTROL_SEGMENT, control - 64,
         [](std::string& r) { std::memset(r.data() + offsetof(tc_control_segment, ready), 0, 2); },
         "was never made ready"},
        {"a control segment without its connections", TC_CONTROL_SEGMENT, 6000, [](std::string&) {},
         "holds too little to carry the node's connections and flags over"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kept = zeltest::read_file(shm(c.segment));
        std::string record = kept.substr(0, kept.size() - forgetest::kTrailer);
        record.resize(c.size, '\0');
        c.damage(record);
        std::ofstream(shm(".forged"), std::ios::binary) << forgetest::segment_file(c.segment, record);
        ASSERT_EQ(rename(shm(".forged").c_str(), shm(c.segment).c_str()), 0);
        const std::map<std::string, std::string> forged = segments_now();
        const zeltest::zelnode_result r = zeltest::zelnode({"recover"});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("cannot be made again"), std::string::npos) << r.out;
        EXPECT_TRUE(segments_now() == forged) << "a refused recovery changed the segments";
        std::ofstream(shm(".forged"), std::ios::binary) << kept;
        ASSERT_EQ(rename(shm(".forged").c_str(), shm(c.segment).c_str()), 0);
    }
    const zeltest::zelnode_result checked = zeltest::zelnode({"check"});
    EXPECT_EQ(checked.code, 0) << checked.out;
}

}  // namespace
