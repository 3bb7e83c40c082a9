// A power cut while zeltcps sends queued distributions, at a random moment.
// The disk is rebuilt as the cut could leave it when none of the unsynced
// record writes reached it: the node folder as it was before the sending,
// the node's journal up to its last sync or any longer part of it (cut
// anywhere), and the shared segments as before the sending or as at the
// cut. The partner is another machine and keeps what it holds. After a new
// boot, plain starts send what is left, and the partner holds every
// distribution once, byte for byte; nothing is left queued and the node
// check finds nothing wrong.
//
// ZEL_POWER_CUT_ROUNDS sets the rounds (default 6); ZEL_TEST_SEED replays
// the moments.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"
#include "tests/support/test_seed.h"
#include "zel_durable.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDistributions = 4;

// Waits until a signalled process has stopped, ended or gone (a signal
// takes effect when the process next runs): a stopped router starts no
// agent any more, a killed agent writes nothing more.
void wait_still(pid_t pid) {
    for (int i = 0; i < 5000; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t paren = line.rfind(')');
        if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'T' ||
            line[paren + 2] == 't' || line[paren + 2] == 'Z')
            return;
        usleep(1000);
    }
}

struct zeltcps_power_cut : zeltcpstest::zeltcps_node {
    zeltcps_power_cut() { select_timeout = 2; }

    const std::string before = path("before"), at_cut = path("at-cut"), synced = path("synced");
    std::vector<std::vector<uint8_t>> servers;

    // Distributions queued, then the node as the disk holds it: nothing of
    // this test's own task in it.
    void SetUp() override {
        zeltcps_node::SetUp();
        if (HasFatalFailure()) return;
        if (!fs::is_regular_file(node.path("journal")))
            GTEST_SKIP() << "the node's file system keeps the syncs of each change (no journal)";
        for (int i = 0; i < kDistributions; ++i) {
            servers.push_back(sendtest::pattern(2000 + 9000 * size_t(i), uint8_t(90 + i)));
            queue({"--server", write_file("server" + std::to_string(i), servers.back())});
        }
        zeltest::detach_task(t);
        t = nullptr;
        zel::journal_detach();
        zeltest::copy_node(node.dir(), before);
    }

    // The part of the journal at the cut that its syncs made durable;
    // nothing when a checkpoint (the services' after a task's end) made the
    // whole node durable and emptied the journal since the sending began.
    std::optional<uintmax_t> durable_journal() const {
        uintmax_t length = fs::file_size(before + "/journal");
        std::istringstream lines(zeltest::read_file(synced));
        for (std::string l; std::getline(lines, l);) {
            if (l == "checkpoint") return std::nullopt;
            length = std::max<uintmax_t>(length, std::stoull(l));
        }
        if (length > fs::file_size(at_cut + "/journal")) return std::nullopt;   // emptied, not noted yet
        return length;
    }

    // Sending starts, and the power goes `after_us` later: the services
    // stop where they are, the agent dies, and what the disk and the page
    // cache hold together is kept.
    void send_and_cut(useconds_t after_us) {
        tcptest::process router({tcptest::bin("zelnode"), "start", tcptest::bin("zeltcps"), "CONN0"},
                                {node.dir(), {{"ZEL_JOURNAL_SYNCED", synced}}, ""});
        usleep(after_us);
        ASSERT_EQ(kill(router.pid(), SIGSTOP), 0);
        wait_still(router.pid());
        if (const pid_t agent = zeltcpstest::child_of(router.pid()); agent > 0 && kill(agent, SIGKILL) == 0) wait_still(agent);
        zeltest::copy_node(node.dir(), at_cut);
        kill(router.pid(), SIGKILL);
        router.wait(10000);
    }

    // The disk after the cut (see the top of the file): with `journal_bytes`
    // of the journal; without, the node as at the cut (a checkpoint made it
    // durable, and its segments with it).
    void reboot(std::optional<uintmax_t> journal_bytes, bool segments_at_cut) {
        fs::remove_all(node.dir());
        zeltest::copy_node(journal_bytes ? before : at_cut, node.dir());
        if (!journal_bytes) return;
        if (segments_at_cut)
            for (const auto& e : fs::directory_iterator(at_cut + "/shm"))
                fs::copy_file(e.path(), node.path("shm/" + e.path().filename().string()),
                              fs::copy_options::overwrite_existing);
        fs::copy_file(at_cut + "/journal", node.path("journal"), fs::copy_options::overwrite_existing);
        fs::resize_file(node.path("journal"), *journal_bytes);
    }

    // What the partner node delivered, from its objects.
    std::vector<std::vector<uint8_t>> delivered() const {
        std::vector<std::vector<uint8_t>> out;
        for (int k = 1; fs::exists(objects() + "/dist-" + std::to_string(k) + ".server"); ++k)
            out.push_back(read_bytes(objects() + "/dist-" + std::to_string(k) + ".server"));
        return out;
    }
    size_t queued() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(node.path("secq/ZELNGSEQ")))
            n += e.path().filename().string().find_first_not_of("0123456789") == std::string::npos;
        return n;
    }
};

TEST_F(zeltcps_power_cut, a_power_cut_at_a_random_moment_loses_and_repeats_no_distribution) {
    const int rounds = zeltest::rounds_from("ZEL_POWER_CUT_ROUNDS", 6);
    std::mt19937 rng(zeltest::test_seed());
    for (int r = 0; r < rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        fs::remove_all(node.dir());
        zeltest::copy_node(before, node.dir());
        fs::remove(synced);
        const std::string state = path("partner.state." + std::to_string(r));
        std::ofstream(state) << "zel-partner-registry 1\nnext 1\nreset 07ea0c11000000000000e9\ndelivered 0\n";
        ASSERT_TRUE(start_partner({"--state", state, "--repeat", "0", "node"}));

        send_and_cut(std::uniform_int_distribution<useconds_t>(0, 120000)(rng));
        const size_t before_boot = delivered().size();
        // Any part of the journal's end past its last sync may be lost, also
        // in the middle of an entry.
        std::optional<uintmax_t> kept = durable_journal();
        if (kept) kept = std::uniform_int_distribution<uintmax_t>(*kept, fs::file_size(at_cut + "/journal"))(rng);
        const bool segments = !kept || std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        reboot(kept, segments);
        std::printf("round %d: %zu of %d delivered at the cut, %s, segments %s\n", r, before_boot, kDistributions,
                    kept ? "the journal's end lost" : "all durable by a checkpoint",
                    segments ? "as at the cut" : "as before");

        setenv("ZEL_BOOT_ID", ("power-cut-" + std::to_string(r)).c_str(), 1);
        std::string starts;
        for (int s = 0; s < 4 && queued() > 0; ++s) {
            start_by_router();
            starts += zelnode_output;
        }
        std::vector<std::vector<uint8_t>> got = delivered(), want = servers;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got.size(), want.size()) << "lost or sent twice\n" << starts << log();
        EXPECT_TRUE(got == want) << "not every distribution arrived once, byte for byte\n" << starts;
        EXPECT_EQ(queued(), 0u) << starts << zeltest::zelnode({"show"}).out;
        expect_consistent();
        unsetenv("ZEL_BOOT_ID");
        partner.reset();
        fs::remove_all(at_cut);
        if (HasFailure()) break;
    }
}

}  // namespace
