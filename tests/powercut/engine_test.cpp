// Power cuts played on the real engines from the file operations they
// really made. Each test runs its engine once uncut under the recording
// shim (every process of the node: zelnode and the zeltcps it starts, or
// zelsnasrv and the zeltr it starts) and measures the run's operations;
// then each round runs it again with the disk stopped at an operation drawn
// over that length, builds the folder as a disk could hold it after a cut
// there (disk_state.h, ordered as ext4 or with no ordering at all), and
// starts a new boot (ZEL_BOOT_ID) with plain starts: zelnode start for
// zeltcps, the partner asking again for zeltr. Then: every distribution the
// partner was told of (zeltcps: every one queued; zeltr: every one whose
// completion report the partner received) is there exactly once, none was
// delivered twice, and `zelnode check` finds nothing, without a repair. The
// tests know the node only through the programs (zelnode's commands, the
// partners' records): they hold for any way the node keeps its records.
//
// Each engine runs on the test's temporary folder, and on file systems of
// its own (a loop mount, tests/support/loop_mount.h): ext4 with its defaults,
// played with the ordered disk, and ext4 without ordering between data and
// names, played with the unordered one; the node, its copy from before and
// the records are there, the partner's files outside.
//
// ZEL_POWER_CUT_ROUNDS sets the rounds of each test (default 4, 2 on the
// mounts), and ZEL_TEST_SEED replays them; a failing round prints its cut,
// seed and the builder's summary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tc/tcpip/tests/support/conv_support.h"
#include "tests/powercut/disk_state.h"
#include "tests/powercut/op_record.h"
#include "tests/support/loop_mount.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"

namespace {

namespace fs = std::filesystem;
using tcptest::process;

constexpr int kWaitMs = 60000;   // a bound on every wait, never a measure
constexpr int kOrdered = 0, kUnordered = 1, kByTurns = 2;   // the disk's kind, each round
// The records' log checkpointed after this many pages in the recorded runs
// (SQLite's own is 1000, which a run of a few distributions never reaches):
// each run crosses checkpoints and restarts of the log, where it is written
// again from its start over itself, as on a node that has run for a while.
constexpr int kWalPages = 8;

// The checkpoints of the records (syncs of the database file) and the
// restarts of their log (its head written at its start again, over a log
// that was already written since it was made) in a run's operations.
std::pair<int, int> checkpoints_and_restarts(const std::vector<powercut::op>& ops) {
    int checkpoints = 0, restarts = 0, heads = 0;
    for (const powercut::op& o : ops) {
        if (o.path != "records.db-wal" && o.path != "records.db") continue;
        const bool wal = o.path == "records.db-wal";
        if (wal && (o.kind == powercut::op_kind::unlink || (o.kind == powercut::op_kind::open && (o.b & 1)))) heads = 0;
        if (wal && o.kind == powercut::op_kind::write && o.a == 0 && heads++ > 0) ++restarts;
        if (!wal && (o.kind == powercut::op_kind::fsync || o.kind == powercut::op_kind::fdatasync)) ++checkpoints;
    }
    return {checkpoints, restarts};
}

// Faults these tests are known to find, each by what shows it: a round
// with only these is reported and does not fail the test (unless
// ZEL_POWERCUT_STRICT is set). Empty: the records database left none of
// the journal's in hundreds of rounds of each test.
struct known_fault_entry {
    const char* shown_by;
    const char* fault;
};
const std::vector<known_fault_entry> kKnownFaults = {};

const char* known_fault(const std::string& problem) {
    for (const auto& k : kKnownFaults)
        if (problem.find(k.shown_by) != std::string::npos) return k.fault;
    return nullptr;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The sanitizers' runtime wants to be loaded first; the shim comes before it.
std::string asan_options() {
    const char* given = std::getenv("ASAN_OPTIONS");
    return std::string(given && *given ? std::string(given) + ":" : "") + "verify_asan_link_order=0";
}

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Ends the processes the shim noted for this record (only those: each is
// checked to run with this record in its environment).
void end_recorded(const std::string& record) {
    const std::string mine = "ZEL_POWERCUT_RECORD=" + record;
    for (int pass = 0; pass < 50; ++pass) {
        bool any = false;
        std::istringstream pids(zeltest::read_file(record + ".pids"));
        for (pid_t pid; pids >> pid;) {
            const std::string env = zeltest::read_file("/proc/" + std::to_string(pid) + "/environ");
            bool ours = false;
            for (size_t at = 0; at < env.size();) {
                const size_t end = env.find('\0', at);
                if (env.compare(at, end - at, mine) == 0) ours = true;
                at = end == std::string::npos ? env.size() : end + 1;
            }
            if (!ours || tcptest::process_ended(pid)) continue;
            any = true;
            ::kill(pid, SIGKILL);
        }
        if (!any) return;
        ::usleep(20000);
    }
}

// One node and its partner, played many times over from the same start.
struct power_cut_test : ::testing::Test {
    zeltest::temp_dir work;    // the partner's files, and the node's unless on a mount
    std::unique_ptr<zeltest::loop_mount> disk;   // after work: unmounted before work goes
    std::string home;          // the node's file system: work, or the mount
    std::string before;        // the node before the run
    std::string node;          // OSTMBASE: where every run happens
    std::string record;        // of the current run
    std::string boot;          // the boot after the cut
    int runs = 0;
    uint32_t seed = 0;

    void SetUp() override {
        place_node(work.dir());
        if (geteuid() != 0) setenv("ZEL_TCP_LOCAL_PORTS", "39000-39999", 1);
    }
    void place_node(const std::string& on) {
        home = on;
        before = home + "/before";
        node = home + "/node";
        fs::create_directory(node);
        setenv("OSTMBASE", node.c_str(), 1);
    }
    // The node and the records on a file system of the kind, mounted for
    // the test; skips saying why where the machine cannot mount one.
    void on_mount(zeltest::loop_mount::kind k) {
        disk = std::make_unique<zeltest::loop_mount>(k);
        if (!disk->skipped().empty()) GTEST_SKIP() << disk->skipped();
        fs::remove_all(node);
        place_node(disk->dir());
        std::printf("the node on %s: %s\n", disk->dir().c_str(), disk->options().c_str());
    }
    void TearDown() override { unsetenv("OSTMBASE"); }

    void init(const std::string& config) {
        const std::string cfg = work.dir() + "/node.cfg";
        write_file(cfg, config);
        std::string out;
        ASSERT_EQ(exit_code(zeltest::run_program({zeltest::bin_path("zelnode"), "init", cfg}, &out)), 0) << out;
    }

    // The environment of the node's programs during a recorded run, cut at
    // operation `cut` (none: uncut).
    std::map<std::string, std::string> recorded_env(std::optional<uint64_t> cut) {
        record = home + "/run" + std::to_string(++runs) + ".rec";
        std::map<std::string, std::string> env{{"LD_PRELOAD", zeltest::bin_path("libzel_powercut_shim.so")},
                                               {"ZEL_POWERCUT_ROOT", node},
                                               {"ZEL_POWERCUT_RECORD", record},
                                               {"ZEL_POWERCUT_WAL_PAGES", std::to_string(kWalPages)},
                                               {"ASAN_OPTIONS", asan_options()}};
        if (cut) env["ZEL_POWERCUT_CUT"] = std::to_string(*cut);
        return env;
    }
    bool cut_reached() const { return fs::exists(record + ".cut"); }
    // Waits until the process ends or the disk has stopped.
    void wait_end_or_cut(process& p) {
        for (int i = 0; i < kWaitMs / 10; ++i) {
            if (cut_reached() || tcptest::process_ended(p.pid())) return;
            ::usleep(10000);
        }
    }
    std::vector<powercut::op> ops_of_run() {
        std::vector<powercut::op> ops;
        std::string why;
        EXPECT_TRUE(powercut::read_record(record, &ops, &why)) << why;
        return ops;
    }

    // The node as the disk holds it after the cut, and a new boot.
    std::string reboot(int round, bool ordered, uint64_t cut) {
        const std::vector<powercut::op> ops = ops_of_run();
        fs::remove_all(node);
        const uint32_t state_seed = seed + uint32_t(round);
        const powercut::build_result b = powercut::build_disk_state(before, ops, {UINT64_MAX, state_seed, ordered}, node);
        EXPECT_TRUE(b.ok) << b.why;
        std::string about = "round " + std::to_string(round) + ": cut at operation " + std::to_string(cut) +
                            " (replay: ZEL_TEST_SEED=" + std::to_string(seed) + "), state seed " +
                            std::to_string(state_seed) + ": " + b.summary + "\n";
        for (const std::string& w : b.warnings) about += "  builder: " + w + "\n";
        boot = "powercut-" + std::to_string(seed) + "-" + std::to_string(round);
        return about;
    }

    // zelnode under the boot after the cut.
    std::pair<int, std::string> zelnode(const std::vector<std::string>& args) {
        std::vector<std::string> argv{zeltest::bin_path("zelnode")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        const int status = zeltest::run_program(argv, &out, kWaitMs, "", {{"ZEL_BOOT_ID", boot}});
        return {exit_code(status), out};
    }
    size_t queued() {
        const std::string out = zelnode({"show"}).second, head = "secure list (queued distributions and reports): ";
        const size_t at = out.find(head);
        return at == std::string::npos ? size_t(-1) : std::stoul(out.substr(at + head.size()));
    }
    // What went wrong in the current round, each with what shows it.
    std::vector<std::string> problems;
    void problem(const std::string& what) { problems.push_back(what); }

    // The engine's part: the node made and given distributions of these
    // sizes, kept as the node before; one recorded run from the node before
    // (to its end, or the cut) with the operations it made; what the uncut
    // run missed ("" nothing); what the partner was told by the cut; the
    // plain starts after the new boot; the server objects that reached
    // their end (the partner, or routing), to be those of `wanted` once each.
    virtual void prepare(const std::vector<size_t>& sizes) = 0;
    virtual uint64_t run(std::optional<uint64_t> cut) = 0;
    virtual std::string uncut_shortfall() = 0;
    virtual std::string at_cut() = 0;
    virtual std::string after_boot() = 0;
    virtual std::vector<std::string> arrived() = 0;
    std::vector<std::string> wanted;
    std::string arrival;   // what arrived() is, in words

    // A failed round's record and the node before it, kept: the same disk
    // state is built again from them by `powercut build` (a new run would
    // not cut at the same moment).
    std::string keep_round(int round, bool ordered) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string keep = std::string("/tmp/zel-powercut-") + test->test_suite_name() + "." + test->name() + "-" +
                                 std::to_string(seed) + "-" + std::to_string(round);
        std::error_code ec;
        fs::remove_all(keep, ec);
        zeltest::copy_node(before, keep + "/before");
        fs::copy_file(record, keep + "/run.rec", ec);
        return "kept in " + keep + "; the state again: powercut build " + keep + "/before " + keep + "/run.rec all " +
               std::to_string(seed + uint32_t(round)) + (ordered ? " ordered" : " unordered") + " STATE\n";
    }

    // The rounds on a file system of the kind, mounted for the test, each
    // played with the disk model of that kind.
    void rounds_on_mount(zeltest::loop_mount::kind k, const std::vector<size_t>& sizes) {
        on_mount(k);
        if (IsSkipped()) return;
        prepare(sizes);
        if (!HasFatalFailure()) rounds(k == zeltest::loop_mount::kind::ext4_ordered ? kOrdered : kUnordered, 2);
    }

    // mode: kOrdered, kUnordered, or one and the other by turns. A round
    // whose only problems are known faults (kKnownFaults) is reported, and
    // the test skips naming them, unless ZEL_POWERCUT_STRICT is set.
    void rounds(int mode, int fallback_rounds) {
        seed = zeltest::test_seed();
        const uint64_t length = run(std::nullopt);
        const std::string shortfall = uncut_shortfall();
        ASSERT_EQ(shortfall, "");
        // Uncut, the node's records as the run left them on this file system
        // pass the check.
        const auto [uncut_code, uncut_check] = zelnode({"check"});
        ASSERT_EQ(uncut_code, 0) << "after the uncut run:\n" << uncut_check;
        // The node's programs ran under the shim: their writes and syncs are
        // in the record (a program that dropped LD_PRELOAD would leave
        // nothing to cut).
        bool wrote = false, synced = false;
        for (const powercut::op& o : ops_of_run()) {
            wrote |= o.kind == powercut::op_kind::write;
            synced |= o.kind == powercut::op_kind::fsync || o.kind == powercut::op_kind::fdatasync ||
                      o.kind == powercut::op_kind::syncfs;
        }
        ASSERT_TRUE(wrote && synced) << "the uncut run's record holds no write or no sync: " << record;
        const auto [checkpoints, restarts] = checkpoints_and_restarts(ops_of_run());
        std::printf("the uncut run made %llu operations, %d checkpoints of the records, %d restarts of their log\n",
                    (unsigned long long)length, checkpoints, restarts);
        EXPECT_GE(restarts, 1) << "the records' log was not written again from its start: " << record;
        std::mt19937 rng(seed);
        const int n = zeltest::rounds_from("ZEL_POWER_CUT_ROUNDS", fallback_rounds);
        const bool strict = std::getenv("ZEL_POWERCUT_STRICT") != nullptr;
        std::string known;   // rounds with known faults only
        for (int round = 0; round < n; ++round) {
            const uint64_t cut = std::uniform_int_distribution<uint64_t>(0, length - 1)(rng);
            const bool ordered = mode == kByTurns ? round % 2 == 0 : mode == kOrdered;
            problems.clear();
            run(cut);
            const std::string told = at_cut();
            std::string about = reboot(round, ordered, cut) + told;
            about += after_boot();
            std::vector<std::string> got = arrived(), want = wanted;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            size_t lost = 0, repeated = 0;
            for (const std::string& w : want) {
                const auto n = size_t(std::count(got.begin(), got.end(), w));
                lost += n == 0;
                repeated += n > 1 ? n - 1 : 0;
            }
            const size_t strange = size_t(std::count_if(got.begin(), got.end(), [&](const std::string& g) {
                return std::find(want.begin(), want.end(), g) == want.end();
            }));
            if (lost) problem("LOST: " + std::to_string(lost) + " distribution(s) never " + arrival + " after the cut");
            if (repeated) problem("REPEATED: " + std::to_string(repeated) + " distribution(s) " + arrival + " twice");
            if (strange) problem(std::to_string(strange) + " object(s) " + arrival + " that were never sent");
            const auto [code, out] = zelnode({"check"});
            if (code != 0) problem("$ zelnode check\n" + out);
            std::string faults;
            bool unknown = false;
            for (const std::string& p : problems) {
                const char* name = known_fault(p);
                faults += (name ? std::string("known fault: ") + name + "\n" : "") + p + "\n";
                unknown |= !name;
            }
            std::printf("%s%s\n", about.c_str(), problems.empty() ? "every distribution once, the check clean" : "");
            if (problems.empty()) continue;
            faults += keep_round(round, ordered);
            std::printf("%s", faults.c_str());
            if (unknown || strict) ADD_FAILURE() << about << faults;
            else known += "round " + std::to_string(round) + " (ZEL_TEST_SEED=" + std::to_string(seed) + "): " + faults;
        }
        if (!known.empty()) GTEST_SKIP() << "rounds with known faults only (ZEL_POWERCUT_STRICT=1 fails them):\n" << known;
    }
};

// ---------------------------------------------------------------- zeltcps

// zeltcps sends the distributions queued before the run to the receiving
// partner double, which plays a whole node on another machine: it keeps
// what it delivered across the cut.
struct powercut_zeltcps : power_cut_test {
    int port = 0;
    std::vector<std::string> servers;   // the server objects queued, in order
    std::unique_ptr<process> partner;
    std::string objects, partner_state;

    void prepare(const std::vector<size_t>& sizes) override {
        port = tcptest::free_port();
        ASSERT_NE(port, 0);
        init("local RGN=NETA REN=NODEA\nselect_timeout 10\npools tx=16 muid=16 cmuq=8\nservices rcv=" +
             std::to_string(port) + "\nconnection NAME=CONN0 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1 " +
             "SELECT_TIMEOUT=2 RETRY_LIMIT=3\n");
        if (HasFatalFailure()) return;
        for (size_t i = 0; i < sizes.size(); ++i) {
            servers.push_back(zeltest::pattern_bytes(sizes[i], uint32_t(90 + i)));
            wanted.push_back(servers.back());
            arrival = "delivered at the partner";
            const std::string file = work.dir() + "/server" + std::to_string(i);
            write_file(file, servers.back());
            std::string out;
            ASSERT_EQ(exit_code(zeltest::run_program({zeltest::bin_path("zelnode"), "queue", "CONN0", "--server", file},
                                                     &out)),
                      0)
                << out;
        }
        zeltest::copy_node(node, before);
    }

    // A partner node that has received nothing yet.
    void start_partner() {
        partner.reset();
        objects = work.dir() + "/partner" + std::to_string(runs);
        partner_state = objects + ".state";
        fs::remove_all(objects);
        fs::create_directory(objects);
        partner = std::make_unique<process>(
            std::vector<std::string>{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port), "--names",
                                     "NETB.NODEB/NETA.NODEA", "--record", objects + ".rec", "--objects", objects,
                                     "--state", partner_state, "--timeout", "20", "--repeat", "0", "recv-init",
                                     "accept", "node"},
            process::options{});
        ASSERT_EQ(tcptest::partner_port(*partner), port) << partner->output();
    }

    std::vector<std::string> delivered() const {
        std::vector<std::string> out;
        for (int k = 1; fs::exists(objects + "/dist-" + std::to_string(k) + ".server"); ++k)
            out.push_back(zeltest::read_file(objects + "/dist-" + std::to_string(k) + ".server"));
        return out;
    }

    // One recorded run of `zelnode start zeltcps CONN0` from the node before,
    // to its end or the cut; the operations it made.
    uint64_t run(std::optional<uint64_t> cut) override {
        fs::remove_all(node);
        zeltest::copy_node(before, node);
        start_partner();
        process router({tcptest::bin("zelnode"), "start", tcptest::bin("zeltcps"), "CONN0"},
                       {node, recorded_env(cut), ""});
        wait_end_or_cut(router);
        if (cut_reached()) end_recorded(record);
        const int status = router.wait(kWaitMs);
        EXPECT_TRUE(cut || exit_code(status) == 0) << router.output();
        return ops_of_run().size();
    }

    std::string uncut_shortfall() override {
        return delivered().size() == servers.size() ? "" : "the uncut run did not send everything";
    }
    std::string at_cut() override { return std::to_string(delivered().size()) + " delivered at the cut\n"; }
    // Plain starts while something is queued.
    std::string after_boot() override {
        std::string starts;
        for (int s = 0; s < 4 && queued() > 0; ++s) {
            const auto [code, out] = zelnode({"start", tcptest::bin("zeltcps"), "CONN0"});
            starts += "$ zelnode start zeltcps CONN0 -> " + std::to_string(code) + "\n" + out;
        }
        if (queued() != 0) problem("still queued after the starts:\n" + starts);
        return starts;
    }
    std::vector<std::string> arrived() override { return delivered(); }
};

TEST_F(powercut_zeltcps, small_distributions_ordered) {
    prepare({2000, 11000, 20000, 29000});
    if (!HasFatalFailure()) rounds(kOrdered, 4);
}

TEST_F(powercut_zeltcps, small_distributions_unordered) {
    prepare({2000, 11000, 20000, 29000});
    if (!HasFatalFailure()) rounds(kUnordered, 4);
}

TEST_F(powercut_zeltcps, a_larger_server_object) {
    prepare({3u << 20});
    if (!HasFatalFailure()) rounds(kByTurns, 2);
}

TEST_F(powercut_zeltcps, on_ext4) {
    rounds_on_mount(zeltest::loop_mount::kind::ext4_ordered, {2000, 11000, 20000, 29000, 1u << 20});
}

TEST_F(powercut_zeltcps, on_ext4_without_ordering) {
    rounds_on_mount(zeltest::loop_mount::kind::ext4_unordered, {2000, 11000, 20000, 29000, 1u << 20});
}

// ---------------------------------------------------------------- zeltr

// The LU 6.2 partner double sends distributions to zeltr through the node's
// SNA-server stand-in and asks again after the cut, as a sending node does:
// a query for each MU_ID, then a continuation or the distribution again.
struct powercut_zeltr : power_cut_test {
    std::vector<std::string> servers;   // server object files, MU_ID i + 1
    std::unique_ptr<process> sna;
    std::string units;                  // what the partner received, one hex line a unit

    void prepare(const std::vector<size_t>& sizes) override {
        init("local RGN=NETA REN=NODEA\npools tx=64 muid=64 cmuq=16\n"
             "connection NAME=CONN1 RGN=NETC REN=NODEC TYPE=lu62 SYMDEST=SYM1 PARTNER_LU=NETC.LU1 MODE=MODE1\n");
        if (HasFatalFailure()) return;
        fs::create_directories(node + "/cpic");
        write_file(node + "/cpic/server.addr", node + "/cpic/sna.sock\n");
        for (size_t i = 0; i < sizes.size(); ++i) {
            servers.push_back(work.dir() + "/server" + std::to_string(i + 1));
            wanted.push_back(zeltest::pattern_bytes(sizes[i], uint32_t(i + 7)));
            arrival = "handed to routing";
            write_file(servers.back(), wanted.back());
        }
        // The partner's resynchronisation resets this side's registry: MU_IDs
        // from 1 are in the window.
        start_sna({});
        units = work.dir() + "/setup.units";
        ASSERT_EQ(partner({"attach:SNAD007:MODE1", "rrmu:1", "send:65536:turn", "recv", "turn", "expect:dealloc:0"}),
                  0);
        // The node at rest before it is kept.
        ASSERT_TRUE(tcptest::first_tp_ended(*sna, kWaitMs)) << sna->output();
        sna.reset();
        fs::remove(node + "/cpic/sna.sock");
        zeltest::copy_node(node, before);
    }

    void start_sna(std::map<std::string, std::string> env) {
        sna.reset();
        if (!boot.empty()) env["ZEL_BOOT_ID"] = boot;
        const bool cut_run = env.count("ZEL_POWERCUT_CUT") != 0;
        sna = std::make_unique<process>(std::vector<std::string>{tcptest::bin("zelsnasrv")},
                                        process::options{node, env, ""});
        // A cut among the stand-in's first operations stops the disk before
        // it listens: the round goes on from there.
        for (int waited = 0; waited < kWaitMs; waited += 50) {
            if (sna->wait_line("listening", 50) != "" || (cut_run && cut_reached())) return;
        }
        FAIL() << "zelsnasrv did not listen: " << sna->output();
    }
    int partner(const std::vector<std::string>& steps) {
        std::vector<std::string> argv{tcptest::bin("lu62_sender_partner"), "--record", units + ".rec", "--units",
                                      units};
        argv.insert(argv.end(), steps.begin(), steps.end());
        process p(argv, {node, {}, ""});
        const int code = exit_code(p.wait(kWaitMs));
        partner_output = p.output();
        return code;
    }
    std::string partner_output;

    // The last CRMU about each MU_ID the partner received: its Indicator_Flags,
    // and for SUSPENDED the last byte held (-1 none).
    struct report {
        uint8_t flags;
        int64_t last_byte;
        uint16_t last_structure;
    };
    // Of the partner's last conversation (it writes its units afresh).
    std::map<int32_t, report> reports() const {
        std::map<int32_t, report> out;
        std::istringstream in(zeltest::read_file(units));
        for (std::string hex; std::getline(in, hex);) {
            std::string b;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) b += char(std::stoul(hex.substr(i, 2), nullptr, 16));
            auto u8 = [&](size_t at) { return uint8_t(b[at]); };
            auto be16 = [&](size_t at) { return uint16_t(u8(at) << 8 | u8(at + 1)); };
            auto be32 = [&](size_t at) { return uint32_t(be16(at)) << 16 | be16(at + 2); };
            // LL, X'157A', X'0301' flags, X'0603' MU_ID, X'0406' instance,
            // then for SUSPENDED X'0404' structure and X'0A05' 0 and byte.
            if (b.size() < 17 || be16(2) != 0x157A || be16(7) != 0x0603) continue;
            report r{u8(6), -1, 0};
            if (b.size() >= 21 && be16(17) == 0x0404) r.last_structure = be16(19);
            if (b.size() >= 31 && be16(21) == 0x0A05) r.last_byte = be32(27);
            out[int32_t(be32(9))] = r;
        }
        return out;
    }
    std::set<int32_t> acknowledged() const {
        std::set<int32_t> out;
        for (const auto& [id, r] : reports())
            if (r.flags == 0x03) out.insert(id);
        return out;
    }

    // The distributions as the partner sends them, one conversation.
    std::vector<std::string> script() const {
        std::vector<std::string> s{"attach:SNAD007:MODE1", "cut:32000"};
        for (size_t m = 1; m <= servers.size(); ++m)
            s.insert(s.end(), {"dtmu:" + std::to_string(m) + ":1:-:" + servers[m - 1], "send:65536:turn", "recv"});
        s.insert(s.end(), {"turn", "expect:dealloc:0"});
        return s;
    }

    uint64_t run(std::optional<uint64_t> cut) override {
        fs::remove_all(node);
        zeltest::copy_node(before, node);
        units = work.dir() + "/run" + std::to_string(runs + 1) + ".units";
        boot.clear();
        start_sna(recorded_env(cut));
        std::vector<std::string> argv{tcptest::bin("lu62_sender_partner"), "--record", units + ".rec", "--units",
                                      units};
        const std::vector<std::string> steps = script();
        argv.insert(argv.end(), steps.begin(), steps.end());
        process p(argv, {node, {}, ""});
        wait_end_or_cut(p);
        if (cut_reached()) end_recorded(record);
        const int status = p.wait(kWaitMs);
        EXPECT_TRUE(cut || exit_code(status) == 0) << p.output();
        // The stand-in ends with the machine (uncut: once its zeltr ended).
        if (!cut) {
            EXPECT_TRUE(tcptest::first_tp_ended(*sna, kWaitMs)) << sna->output();
        }
        end_recorded(record);
        sna.reset();
        return ops_of_run().size();
    }

    // What routing was handed: the server object of each notice.
    std::vector<std::string> routed() {
        std::vector<std::string> out;
        const auto [code, listing] = zelnode({"routing"});
        EXPECT_EQ(code, 0) << listing;
        std::istringstream in(listing);
        const std::string file = "server object file: ";
        for (std::string line; std::getline(in, line);)
            if (const size_t f = line.find(file); f != std::string::npos)
                out.push_back(zeltest::read_file(line.substr(f + file.size())));
        return out;
    }

    // After the new boot the partner asks about each MU_ID and finishes
    // what is not complete, as a sending node does; an acknowledged MU_ID
    // must be answered COMPLETED at once (else the partner sends it again).
    std::string ask_again(const std::set<int32_t>& acked) {
        std::string log;
        int32_t next_id = int32_t(servers.size()) + 1;
        for (size_t i = 0; i < servers.size(); ++i) {
            int32_t id = int32_t(i) + 1;
            int16_t instance = 1;
            for (int attempt = 0; attempt < 6; ++attempt) {
                partner({"attach:SNAD007:MODE1", "cqmu:" + std::to_string(id) + ":" + std::to_string(instance),
                         "send:65536:turn", "recv", "turn", "expect:dealloc:0"});
                const auto all = reports();
                const auto r = all.find(id);
                const uint8_t flags = r == all.end() ? 0xFF : r->second.flags;
                char line[120];
                std::snprintf(line, sizeof line, "MU_ID %d instance %d: query answered X'%02X'\n", int(id),
                              int(instance), unsigned(flags));
                log += line;
                if (flags == 0xFF) log += "  no answer:\n" + partner_output + zeltest::read_file(units + ".rec");
                if (acked.count(int32_t(i) + 1) && attempt == 0 && flags != 0x03)
                    problem("MU_ID " + std::to_string(id) + " was acknowledged, and after the cut it is not "
                            "COMPLETED: the partner sends it again");
                if (flags == 0x03) break;
                std::string unit = "dtmu:" + std::to_string(id) + ":1:-:" + servers[i];
                if (flags == 0x02) {   // SUSPENDED: on from the last byte held
                    const std::string head = "dcmu:" + std::to_string(id) + ":" + std::to_string(++instance) + ":";
                    const report& at = r->second;
                    const auto size = int64_t(fs::file_size(servers[i]));
                    if (at.last_structure == 0x1574 && at.last_byte >= size) unit = head + "-:-:-";
                    else if (at.last_structure == 0x1574 && at.last_byte >= 0)
                        unit = head + std::to_string(at.last_byte + 1) + ":-:" + servers[i] + "@" +
                               std::to_string(at.last_byte);
                    else unit = head + "-:-:" + servers[i];
                } else if (flags == 0x05 || flags == 0x80) {   // TERMINATED, PURGED: under a new MU_ID
                    id = next_id++;
                    instance = 1;
                    unit = "dtmu:" + std::to_string(id) + ":1:-:" + servers[i];
                }
                log += "  sent again: " + unit.substr(0, unit.find(':', 5)) + "\n";
                partner({"attach:SNAD007:MODE1", "cut:32000", unit, "send:65536:turn", "recv", "turn",
                         "expect:dealloc:0"});
            }
        }
        return log;
    }

    std::string uncut_shortfall() override {
        return acknowledged().size() == servers.size() ? "" : "the uncut run did not complete everything";
    }
    std::set<int32_t> acked;   // at the cut
    std::string at_cut() override {
        acked = acknowledged();
        return std::to_string(acked.size()) + " of " + std::to_string(servers.size()) + " acknowledged at the cut\n";
    }
    std::string after_boot() override {
        start_sna({});
        const std::string log = ask_again(acked);
        sna.reset();
        return log;
    }
    std::vector<std::string> arrived() override { return routed(); }
};

TEST_F(powercut_zeltr, small_distributions_ordered) {
    prepare({3000, 3517, 4034, 4551});
    if (!HasFatalFailure()) rounds(kOrdered, 4);
}

TEST_F(powercut_zeltr, small_distributions_unordered) {
    prepare({3000, 3517, 4034, 4551});
    if (!HasFatalFailure()) rounds(kUnordered, 4);
}

TEST_F(powercut_zeltr, a_larger_server_object) {
    prepare({3u << 20});
    if (!HasFatalFailure()) rounds(kByTurns, 2);
}

TEST_F(powercut_zeltr, on_ext4) {
    rounds_on_mount(zeltest::loop_mount::kind::ext4_ordered, {3000, 3517, 4034, 4551, 1u << 20});
}

TEST_F(powercut_zeltr, on_ext4_without_ordering) {
    rounds_on_mount(zeltest::loop_mount::kind::ext4_unordered, {3000, 3517, 4034, 4551, 1u << 20});
}

}  // namespace
