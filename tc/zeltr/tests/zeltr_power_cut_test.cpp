// A power cut after zeltr acknowledged distributions, at its worst: none of
// the records written without a sync reached the disk. The disk is rebuilt
// as the cut could leave it: the node folder as it was before the
// distributions, with the node's journal and the file server's data files
// (synced on their own) as they were at the cut, and nothing else. After
// what a user runs following a reboot, every distribution the partner was
// told of is there as before the cut, and the node is consistent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/zeltr/tests/zeltr_receive_node_test.h"
#include "tests/support/test_seed.h"
#include "zel_durable.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kElementHeader = 20;   // a secure-queue element file's header before its data
constexpr size_t kJournalHeader = 64;

// The elements of a secure queue in a node folder, as its files hold them.
std::map<uint16_t, std::string> queue_files(const std::string& node, const std::string& queue) {
    std::map<uint16_t, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(node + "/secq/" + queue, ec)) {
        const std::string name = e.path().filename();
        if (name.size() == 5 && name.find_first_not_of("0123456789") == std::string::npos)
            out[uint16_t(std::stoul(name))] = zeltest::read_file(e.path());
    }
    return out;
}

// The states of the received MU_IDs, as their ZELTCMUI records stand.
std::map<int32_t, uint16_t> received_muids(const std::string& node) {
    std::map<int32_t, uint16_t> out;
    for (const auto& [id, file] : queue_files(node, "ZELTCMUI")) {
        const raw r{file.substr(std::min(file.size(), kElementHeader))};
        if (r.bytes.size() != 52 || r.u16(16) != kRcv) continue;   // a registry record, or the send side's
        out[r.i32(20)] = r.u16(24);
    }
    return out;
}

// The routing notices `zelnode routing` lists: the secure-list entry each
// hands over -> the file of its server object ("" when it names none).
std::map<uint16_t, std::string> routed(const std::string& listing) {
    std::map<uint16_t, std::string> out;
    std::istringstream in(listing);
    uint16_t entry = 0;
    for (std::string line; std::getline(in, line);) {
        const std::string hands = "hands over secure-list entry ", file = "server object file: ";
        if (const size_t at = line.find(hands); at != std::string::npos)
            out[entry = uint16_t(std::stoul(line.substr(at + hands.size())))] = "";
        else if (const size_t f = line.find(file); f != std::string::npos)
            out[entry] = line.substr(f + file.size());
    }
    return out;
}

constexpr int32_t kMostDistributions = 4;

struct zeltr_power_cut_test : zeltr_receive_test {
    zeltest::temp_dir keep;   // the node before the distributions, and at the cut
    const std::string before = keep.dir() + "/before";
    const std::string at_cut = keep.dir() + "/at-cut";
    const std::string synced = keep.dir() + "/synced";   // the journal's length at each sync
    int boots = 0;

    void SetUp() override {
        zeltr_receive_test::SetUp();
        if (HasFatalFailure()) return;
        if (!fs::is_regular_file(node.path("journal")))
            GTEST_SKIP() << "the node's file system keeps the syncs of each change (no journal)";
        // The partner's server objects, small ones.
        for (int32_t m = 1; m <= kMostDistributions; ++m)
            object_file(node, "server." + std::to_string(m), 3000 + 517 * size_t(m), uint8_t(m));
        // The node as the disk holds it before any distribution: nothing of
        // this test's own task in it.
        sna.reset();
        zeltest::detach_task(ws);
        ws = nullptr;
        zel::journal_detach();
        zeltest::copy_node(node.dir(), before);
    }

    // A node as it was before the distributions, with the stand-in running.
    void fresh_node() {
        sna.reset();
        fs::remove_all(node.dir());
        zeltest::copy_node(before, node.dir());
        fs::remove(synced);
        start_sna({{"ZEL_JOURNAL_SYNCED", synced}});
    }

    std::string server(int32_t m) const { return node.path("server." + std::to_string(m)); }

    // The partner's conversation: distributions 1..n, each acknowledged in
    // turn, a server object only.
    std::vector<std::string> script(int32_t n) {
        std::vector<std::string> argv{tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec"),
                                      "--units", node.path("partner.units"), "attach:SNAD007:MODE1", "cut:32000"};
        for (int32_t m = 1; m <= n; ++m)
            argv.insert(argv.end(), {"dtmu:" + std::to_string(m) + ":1:-:" + server(m), "send:65536:turn", "recv"});
        argv.insert(argv.end(), {"turn", "expect:dealloc:0"});
        return argv;
    }

    // The cut: the node's services stop where they are (no recovery of
    // theirs makes anything durable after it), zeltr dies, and what the
    // disk and the page cache hold together is kept.
    void cut() {
        ASSERT_EQ(::kill(sna->pid(), SIGSTOP), 0);
        if (const pid_t zeltr = zeltr_pid(0); zeltr != 0) ::kill(zeltr, SIGKILL);
        ASSERT_EQ(zeltr_exits(1).size(), 1u);
        zeltest::copy_node(node.dir(), at_cut);
    }

    // The part of the journal at the cut that its syncs made durable: what
    // it held before the distributions at least.
    uintmax_t durable_journal() {
        uintmax_t length = fs::file_size(before + "/journal");
        std::istringstream lines(zeltest::read_file(synced));
        for (std::string l; std::getline(lines, l);) {
            EXPECT_NE(l, "checkpoint") << "everything made durable: the cut below does not apply";
            if (l != "checkpoint") length = std::max<uintmax_t>(length, std::stoull(l));
        }
        return length;
    }

    // Distributions 1..n received to completion, and the cut.
    void receive_to_completion(int32_t n) {
        fresh_node();
        process p(script(n), {node.dir(), {}, ""});
        const int status = p.wait(kWaitMs);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.output() << record() << log();
        cut();
        ASSERT_EQ(acknowledged(n).size(), size_t(n)) << record();
    }

    // The MU_IDs the partner received a completion report for.
    std::set<int32_t> acknowledged(int32_t n) {
        std::set<int32_t> out;
        const std::vector<std::string> got = units();
        for (int32_t m = 1; m <= n; ++m)
            for (const std::string& u : got)
                if (u == completed_crmu(m, 1)) out.insert(m);
        return out;
    }

    // The disk after the cut: the folder from before, the journal (the
    // first `journal_bytes` of the one at the cut, at least what its syncs
    // made durable; without them the one from before), the file server's
    // data files at the cut and, with `segments_at_cut`, the shared segments
    // as the kernel may have written them back just before the cut. Then a
    // new boot and what a user runs after it: a look at what was handed to
    // routing (its first open replays the journal), a look at the node (the
    // first program that acts on it builds the segments again), the
    // recovery of the tasks that ended with the machine, and the repair the
    // check asks for (the file server's counter is never synced). What they
    // printed is returned.
    std::string reboot(std::optional<uintmax_t> journal_bytes, bool segments_at_cut = false) {
        sna.reset();
        fs::remove_all(node.dir());
        zeltest::copy_node(before, node.dir());
        if (segments_at_cut)
            for (const auto& e : fs::directory_iterator(at_cut + "/shm"))
                fs::copy_file(e.path(), node.path("shm/" + e.path().filename().string()),
                              fs::copy_options::overwrite_existing);
        if (journal_bytes) {
            EXPECT_GE(*journal_bytes, durable_journal());
            fs::copy_file(at_cut + "/journal", node.path("journal"), fs::copy_options::overwrite_existing);
            fs::resize_file(node.path("journal"), *journal_bytes);
        }
        for (const auto& e : fs::directory_iterator(at_cut + "/objects")) {
            const std::string name = e.path().filename(), ext = e.path().extension();
            if (e.is_regular_file() && ext != ".rec" && ext != ".new" && name != "counter" &&
                name.find(".tmp") == std::string::npos)
                fs::copy_file(e.path(), node.path("objects/" + name), fs::copy_options::overwrite_existing);
        }
        boot = "power-cut-" + std::to_string(++boots);
        std::string out;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"routing"}, {"check"}, {"recover"}, {"check", "--repair"}}) {
            out += "$ zelnode " + args.front() + (args.size() > 1 ? " " + args[1] : "") + "\n" + run(args).out;
            // The first process of the boot replayed the journal and emptied it.
            if (args[0] == "routing") replayed = zeltest::read_file(node.path("journal"));
        }
        return out;
    }
    std::string boot;       // the boot after the cut
    std::string replayed;   // the journal after the first process of that boot

    // zelnode under the boot after the cut.
    zeltest::zelnode_result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{zeltest::bin_path("zelnode")};
        argv.insert(argv.end(), args.begin(), args.end());
        zeltest::zelnode_result r;
        const int status = zeltest::run_program(argv, &r.out, kWaitMs, "", {{"ZEL_BOOT_ID", boot}});
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // Each acknowledged distribution is there as at the cut: its secure-list
    // entry and its routing notice byte for byte, its server object whole,
    // its MU_ID COMPLETED; the journal was emptied and the node is
    // consistent.
    void expect_kept(const std::set<int32_t>& acked, const std::string& after_boot) {
        const auto entries = queue_files(node.dir(), "ZELNGSEQ"), entries_then = queue_files(at_cut, "ZELNGSEQ");
        const auto notices = queue_files(node.dir(), "ZELNGRTQ"), notices_then = queue_files(at_cut, "ZELNGRTQ");
        const auto records = received_muids(node.dir());
        const auto listing = run({"routing"});
        EXPECT_EQ(listing.code, 0) << listing.out;
        const auto routed_now = routed(listing.out);
        for (int32_t m : acked) {
            SCOPED_TRACE("acknowledged MU_ID " + std::to_string(m));
            int found = -1;   // the entry handed over with its object
            for (const auto& [id, path] : routed_now)
                if (zeltest::read_file(path) == zeltest::read_file(server(m))) found = id;
            ASSERT_GE(found, 0) << "lost by the power cut: no routing notice hands over an entry with its server "
                                   "object\n" << after_boot << listing.out;
            const auto entry = uint16_t(found);
            EXPECT_TRUE(entries_then.count(entry) && entries.at(entry) == entries_then.at(entry))
                << "secure-list entry " << entry << " (secq/ZELNGSEQ) is not as at the cut";
            int notice_then = -1;
            for (const auto& [id, bytes] : notices_then)
                if (bytes.size() >= kElementHeader + 2 && raw{bytes.substr(kElementHeader)}.u16(0) == entry)
                    notice_then = id;
            EXPECT_TRUE(notice_then >= 0 && notices.count(uint16_t(notice_then)) &&
                        notices.at(uint16_t(notice_then)) == notices_then.at(uint16_t(notice_then)))
                << "the routing notice of entry " << entry << " (secq/ZELNGRTQ) is not as at the cut";
            EXPECT_TRUE(records.count(m) && records.at(m) == uint16_t(MUID_STATE::COMPLETED))
                << "the MU_ID's record in secq/ZELTCMUI is gone or not COMPLETED after the power cut\n" << after_boot;
        }
        EXPECT_EQ(replayed.size(), kJournalHeader) << "the journal was not emptied by its replay";
        EXPECT_EQ(replayed.substr(4, boot.size()), boot) << "the journal does not name the new boot";
        const auto check = run({"check"});
        EXPECT_EQ(check.code, 0) << after_boot << "$ zelnode check\n" << check.out;
    }
};

// One distribution, and three in one conversation, received to completion
// and cut off by the power at once: each is there after the reboot with
// its MU_ID COMPLETED, whether the shared segments were written back before
// the cut or not. The same cut without the journal's entries loses them: the
// records that hold a distribution reach the disk only through the journal.
TEST_F(zeltr_power_cut_test, every_acknowledged_distribution_survives_a_power_cut_through_the_journal) {
    for (const int32_t n : {1, 3}) {
        SCOPED_TRACE(std::to_string(n) + " distributions");
        receive_to_completion(n);
        expect_kept(acknowledged(n), reboot(durable_journal()));
        expect_kept(acknowledged(n), reboot(durable_journal(), true));

        const std::string after_boot = reboot(std::nullopt);
        const auto listing = run({"routing"});
        EXPECT_TRUE(routed(listing.out).empty()) << "handed to routing without the journal: the test proves nothing\n"
                                                 << after_boot << listing.out;
        fs::remove_all(at_cut);
    }
}

// The power cut at a random moment while zeltr receives several
// distributions, the shared segments as before them or as at the cut: every
// distribution the partner was told of is there after the reboot, and the
// node is consistent. ZEL_POWER_CUT_ROUNDS sets the rounds.
TEST_F(zeltr_power_cut_test, a_power_cut_at_a_random_moment_loses_nothing_acknowledged) {
    const int rounds = zeltest::rounds_from("ZEL_POWER_CUT_ROUNDS", 8);
    std::mt19937 rng(zeltest::test_seed());
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fresh_node();
        process p(script(kMostDistributions), {node.dir(), {}, ""});
        ASSERT_NE(zeltr_pid(0), 0);
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 60000)(rng));
        cut();
        p.wait(kWaitMs);
        const std::set<int32_t> acked = acknowledged(kMostDistributions);
        std::printf("round %d: %zu of %d acknowledged\n", round, acked.size(), kMostDistributions);
        // Any part of the journal's end past its last sync may be lost,
        // also in the middle of an entry.
        const uintmax_t durable = durable_journal(), written = fs::file_size(at_cut + "/journal");
        const bool segments = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        expect_kept(acked, reboot(std::uniform_int_distribution<uintmax_t>(durable, written)(rng), segments));
        fs::remove_all(at_cut);
    }
}

// The MU_ID of an acknowledged distribution after a power cut that left
// the shared segments as they were before it: its record says COMPLETED,
// and the partner asking about it hears so; answered NOT RECEIVED, a
// partner that lost the completion report sends the distribution again.
// The shared segments are never synced: the first program after the reboot
// builds them again from the records.
TEST_F(zeltr_power_cut_test, an_acknowledged_mu_id_stays_completed_after_a_power_cut) {
    receive_to_completion(1);
    expect_kept({1}, reboot(durable_journal()));
    start_sna({{"ZEL_BOOT_ID", boot}});
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cqmu:1:1", "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record();
    EXPECT_EQ(units().back(), completed_crmu(1, 1)) << "the partner's query about MU_ID 1 is answered otherwise";
}

}  // namespace
