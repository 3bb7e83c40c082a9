// The disk-state builder on small hand-made records, each state drawn over
// many seeds: what a sync covered is always there, what it did not may
// vanish (whole or by sectors), a rename not followed by a sync of its
// folder may be undone, and only without ordering does a rename over a file
// ever show the new name without its data. And the recording shim on real
// programs: the record it writes, replayed whole, is the folder they left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/powercut/disk_state.h"
#include "tests/powercut/op_record.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"

namespace {

namespace fs = std::filesystem;
using powercut::op;
using powercut::op_kind;

constexpr int kSeeds = 100;

// A hand-made record: each call adds the next operation.
struct record {
    std::vector<op> ops;
    record& add(op_kind k, const std::string& path, uint64_t ino = 0, int64_t a = 0, std::string data = "",
                std::string path2 = "", int64_t b = 0) {
        op o;
        o.seq = ops.size();
        o.pid = 1;
        o.kind = k;
        o.path = path;
        o.path2 = std::move(path2);
        o.ino = ino;
        o.a = a;
        o.b = b;
        o.data = std::move(data);
        ops.push_back(std::move(o));
        return *this;
    }
    record& create(const std::string& path, uint64_t ino) {
        return add(op_kind::open, path, ino, O_WRONLY | O_CREAT, "", "", 1 | 0600 << 8);
    }
    record& open_folder(const std::string& path, uint64_t ino) { return add(op_kind::open, path, ino, O_RDONLY); }
    record& write(uint64_t ino, int64_t at, const std::string& bytes) {
        return add(op_kind::write, "", ino, at, bytes);
    }
    record& fsync(uint64_t ino) { return add(op_kind::fsync, "", ino); }
    record& rename(const std::string& from, const std::string& to) {
        return add(op_kind::rename, from, 0, 0, "", to);
    }
};

struct powercut_builder : ::testing::Test {
    zeltest::temp_dir dir;
    const std::string before = dir.dir() + "/before";
    int built = 0;

    void SetUp() override { fs::create_directory(before); }
    void put(const std::string& name, const std::string& bytes) { std::ofstream(before + "/" + name) << bytes; }

    // The file `name` in the state built with `seed`; "<none>" when absent.
    std::string state_of(const record& r, uint32_t seed, bool ordered, const std::string& name,
                         uint64_t cut = UINT64_MAX) {
        const std::string out = dir.dir() + "/state" + std::to_string(built++);
        const powercut::build_result b = powercut::build_disk_state(before, r.ops, {cut, seed, ordered}, out);
        EXPECT_TRUE(b.ok) << b.why;
        EXPECT_TRUE(b.warnings.empty()) << b.warnings.front();
        const std::string content = fs::exists(out + "/" + name) ? zeltest::read_file(out + "/" + name) : "<none>";
        fs::remove_all(out);
        return content;
    }
    // Every state of `name` the seeds give.
    std::set<std::string> states(const record& r, bool ordered, const std::string& name, uint64_t cut = UINT64_MAX) {
        std::set<std::string> out;
        for (int seed = 0; seed < kSeeds; ++seed) out.insert(state_of(r, uint32_t(seed), ordered, name, cut));
        return out;
    }
};

// Runs `argv` under the recording shim, its operations under `node` recorded
// in `rec`, and reads them back.
void run_recorded(const std::vector<std::string>& argv, const std::string& node, const std::string& rec,
                  std::vector<op>* ops) {
    std::string out;
    const int status = zeltest::run_program(
        argv, &out, 30000, "",
        {{"LD_PRELOAD", zeltest::bin_path("libzel_powercut_shim.so")}, {"ZEL_POWERCUT_ROOT", node},
         {"ZEL_POWERCUT_RECORD", rec}});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    std::string why;
    ASSERT_TRUE(powercut::read_record(rec, ops, &why)) << why;
}

TEST_F(powercut_builder, a_synced_write_is_kept_and_an_unsynced_one_may_vanish) {
    record r;
    r.open_folder("", 1).create("f", 2).write(2, 0, "synced").fsync(2).fsync(1).write(2, 6, " and more");
    for (const bool ordered : {false, true}) {
        SCOPED_TRACE(ordered ? "ordered" : "unordered");
        const std::set<std::string> got = states(r, ordered, "f");
        for (const std::string& s : got) EXPECT_EQ(s.substr(0, 6), "synced") << "a synced write was lost";
        EXPECT_TRUE(got.count("synced and more")) << "the unsynced write is never kept";
        EXPECT_TRUE(got.count("synced")) << "the unsynced write is never dropped";
        // Cut before the file's sync: it may not be there at all (its name
        // was never synced either).
        EXPECT_TRUE(states(r, ordered, "f", 3).count("<none>"));
    }
}

TEST_F(powercut_builder, an_unsynced_write_over_sectors_may_be_torn_at_sector_bounds) {
    const std::string bytes(1536, 'x');
    put("f", std::string(1536, '.'));
    record r;
    r.add(op_kind::open, "f", 2, O_WRONLY).write(2, 0, bytes);
    bool torn = false;
    for (const std::string& s : states(r, false, "f")) {
        ASSERT_EQ(s.size(), 1536u);
        for (size_t sector = 0; sector < 3; ++sector) {
            const std::string part = s.substr(sector * 512, 512);
            EXPECT_TRUE(part == std::string(512, 'x') || part == std::string(512, '.')) << "torn inside a sector";
        }
        torn |= s != bytes && s != std::string(1536, '.');
    }
    EXPECT_TRUE(torn) << "no state kept some sectors of the write and not others";
}

// The usual durable replacement, first without the folder's sync: the
// rename may be undone. With the folder synced it stays. Without ordering
// the rename may even reach the disk before the data it names, unless the
// file was synced first; with ordering (ext4) the rename over a file brings
// the data with it.
TEST_F(powercut_builder, a_rename_before_its_folder_sync_may_be_undone_and_only_ordering_brings_its_data) {
    put("a", "old");
    record synced;
    synced.open_folder("", 1).create("a.tmp", 2).write(2, 0, "new").fsync(2).rename("a.tmp", "a");
    for (const bool ordered : {false, true})
        EXPECT_EQ(states(synced, ordered, "a"), (std::set<std::string>{"old", "new"}))
            << (ordered ? "ordered" : "unordered");
    synced.fsync(1);
    for (const bool ordered : {false, true}) EXPECT_EQ(states(synced, ordered, "a"), std::set<std::string>{"new"});

    record unsynced;
    unsynced.create("a.tmp", 2).write(2, 0, "new contents").rename("a.tmp", "a");
    EXPECT_EQ(states(unsynced, true, "a"), (std::set<std::string>{"old", "new contents"}))
        << "with ordering a rename over a file showed the new name without its data";
    const std::set<std::string> unordered = states(unsynced, false, "a");
    EXPECT_TRUE(unordered.count("") || unordered.count(std::string(12, '\0')))
        << "without ordering the new name never showed without its data";
}

// Ordered, the folders' changes reach the disk as one history: a later
// change is never there without an earlier one. Without ordering two
// folders keep changes of different moments.
TEST_F(powercut_builder, only_without_ordering_may_a_later_folder_change_be_kept_without_an_earlier_one) {
    fs::create_directory(before + "/d1");
    fs::create_directory(before + "/d2");
    record r;
    r.create("d1/first", 2).create("d2/second", 3);
    auto both = [&](bool ordered) {
        std::set<std::string> seen;
        for (int seed = 0; seed < kSeeds; ++seed) {
            const std::string out = dir.dir() + "/s" + std::to_string(built++);
            EXPECT_TRUE(powercut::build_disk_state(before, r.ops, {UINT64_MAX, uint32_t(seed), ordered}, out).ok);
            seen.insert(std::string(fs::exists(out + "/d1/first") ? "1" : "-") +
                        (fs::exists(out + "/d2/second") ? "2" : "-"));
            fs::remove_all(out);
        }
        return seen;
    };
    EXPECT_EQ(both(true), (std::set<std::string>{"--", "1-", "12"}));
    EXPECT_TRUE(both(false).count("-2"));
}

// Ordered, a sync commits the earlier folder changes only where ext4's
// would commit its journal: an fsync, a folder's sync, an fdatasync of a
// file whose size or blocks changed since the last commit (or a file made
// since). An fdatasync of bytes written over blocks the file had, as a log
// rewritten from its start, makes those bytes durable and commits nothing:
// a file made before it may be gone.
TEST_F(powercut_builder, ordered_only_a_sync_that_commits_the_journal_keeps_earlier_folder_changes) {
    struct sync_case {
        const char* name;
        std::function<void(record&)> then;   // after "made" was created
        bool commits;
    };
    const std::string over(100, 'o');
    const sync_case cases[] = {
        {"fdatasync over its own blocks", [&](record& r) { r.write(2, 4096, over).add(op_kind::fdatasync, "", 2); },
         false},
        {"fdatasync of bytes in two of its blocks",
         [&](record& r) { r.write(2, 4000, over + over + over).add(op_kind::fdatasync, "", 2); }, false},
        {"fdatasync past its end", [&](record& r) { r.write(2, 8192, over).add(op_kind::fdatasync, "", 2); }, true},
        {"fdatasync after a write into a new block then one over it",
         [&](record& r) {
             r.write(2, 8192, over).add(op_kind::fdatasync, "", 2).create("made later", 4).write(2, 8192, over);
             r.add(op_kind::fdatasync, "", 2);
         },
         true},
        {"fdatasync after a truncation",
         [&](record& r) { r.add(op_kind::truncate, "", 2, 4096).write(2, 0, over).add(op_kind::fdatasync, "", 2); },
         true},
        {"fsync over its own blocks", [&](record& r) { r.write(2, 4096, over).fsync(2); }, true},
        {"fdatasync of the folder", [&](record& r) { r.write(2, 4096, over).add(op_kind::fdatasync, "", 1); }, true},
        {"fdatasync of the file made", [&](record& r) { r.write(3, 0, over).add(op_kind::fdatasync, "", 3); }, true},
    };
    put("log", std::string(8192, '.'));
    for (const sync_case& c : cases) {
        SCOPED_TRACE(c.name);
        record r;
        r.open_folder("", 1).add(op_kind::open, "log", 2, O_WRONLY).create("made", 3);
        c.then(r);
        // Each state once, both files read from it.
        std::set<std::string> made, logs;
        for (int seed = 0; seed < kSeeds; ++seed) {
            const std::string out = dir.dir() + "/s" + std::to_string(built++);
            ASSERT_TRUE(powercut::build_disk_state(before, r.ops, {UINT64_MAX, uint32_t(seed), true}, out).ok);
            made.insert(fs::exists(out + "/made") ? zeltest::read_file(out + "/made") : "<none>");
            logs.insert(zeltest::read_file(out + "/log"));
            fs::remove_all(out);
        }
        if (c.commits) {
            EXPECT_FALSE(made.count("<none>")) << "the sync committed nothing before it";
        } else {
            EXPECT_TRUE(made.count("<none>")) << "an fdatasync over the file's own blocks committed a folder change";
            EXPECT_TRUE(made.count("")) << "the file made is never kept";
        }
        // The bytes the log's last sync covered are there in every state,
        // whatever it committed.
        if (r.ops.back().ino != 2) continue;
        const auto w = std::find_if(r.ops.rbegin(), r.ops.rend(),
                                    [](const op& o) { return o.kind == op_kind::write && o.ino == 2; });
        for (const std::string& log : logs)
            EXPECT_EQ(log.substr(size_t(w->a), w->data.size()), w->data);
    }
}

// The shim under a shell's redirections and coreutils' mv and sync: every
// change is in the record, in order, and replayed whole it is the folder
// the programs left; cut at each operation, nothing synced is lost.
TEST_F(powercut_builder, the_shim_records_real_programs_and_the_whole_record_replays_to_their_folder) {
    const std::string node = dir.dir() + "/node", rec = dir.dir() + "/run.rec";
    fs::create_directory(node);
    put("keep", "before the run\n");
    fs::copy(before + "/keep", node + "/keep");
    const std::string script =
        "cd '" + node + "' && mkdir sub && printf 'one\\n' > sub/a && printf 'two\\n' >> sub/a && mv sub/a b && "
        "sync && printf 'three' > c && rm keep && ln -s b link";
    std::vector<op> ops;
    ASSERT_NO_FATAL_FAILURE(run_recorded({"/bin/sh", "-c", script}, node, rec, &ops));
    std::set<op_kind> kinds;
    for (const op& o : ops) kinds.insert(o.kind);
    for (const op_kind k : {op_kind::open, op_kind::write, op_kind::rename, op_kind::unlink, op_kind::mkdir,
                            op_kind::symlink, op_kind::syncfs, op_kind::close})
        EXPECT_TRUE(kinds.count(k)) << "no " << powercut::kind_name(k) << " recorded";

    const std::string whole = dir.dir() + "/whole";
    const powercut::build_result b = powercut::build_disk_state(before, ops, {UINT64_MAX, 1, false}, whole);
    ASSERT_TRUE(b.ok) << b.why;
    EXPECT_TRUE(b.warnings.empty()) << b.warnings.front();
    // With nothing left unsynced by a cut at the end, a sync covers what
    // came before it: b is there with both lines in every state.
    for (const auto& e : fs::recursive_directory_iterator(node)) {
        const std::string rel = fs::relative(e.path(), node);
        EXPECT_TRUE(fs::exists(whole + "/" + rel) || fs::is_symlink(whole + "/" + rel)) << rel;
    }
    EXPECT_FALSE(fs::exists(whole + "/keep") && !fs::exists(node + "/keep"));
    for (uint64_t cut = 0; cut <= ops.size(); ++cut) {
        const std::string s = dir.dir() + "/cut" + std::to_string(cut);
        ASSERT_TRUE(powercut::build_disk_state(before, ops, {cut, uint32_t(cut), false}, s).ok);
        bool synced = false;
        for (uint64_t i = 0; i < cut; ++i) synced |= ops[i].kind == op_kind::syncfs;
        if (synced) {
            EXPECT_EQ(zeltest::read_file(s + "/b"), "one\ntwo\n") << "cut at " << cut;
        }
        fs::remove_all(s);
    }
}

// SQLite as the node's records use it (WAL, synchronous=NORMAL, the log
// synced after each commit, SQLite's own checkpoints), for a few hundred
// commits: its calls are recorded (pwrite64, fdatasync of its log, of the
// database at each checkpoint and of the folder), the run crosses
// checkpoints and log restarts (the log's head written again at its start,
// its frames over the old ones), and no state the builder makes from them,
// cut around each of those moments and at random ones, ordered or not, is
// one SQLite does not survive: the database checks, holds its rows without
// a gap, every commit whose log sync had returned, and after the run all of
// them. A builder harsher than a disk would fail here.
// ZEL_POWERCUT_SQLITE_CUTS sets the random cuts (default 20; "all": every
// operation of the run).
TEST_F(powercut_builder, sqlite_survives_every_state_the_builder_makes_of_its_commits) {
#ifndef ZEL_POWERCUT_SQLITE_PROBE
    GTEST_SKIP() << "built without SQLite (libsqlite3-dev)";
#else
    constexpr long kCommits = 480;
    // In memory where the machine has a memory file system: the run's
    // thousand syncs and the states' megabytes cost the disk nothing there,
    // and the builder plays the record the same on any file system.
    std::string shm = "/dev/shm/zel-powercut.XXXXXX";
    const std::string place = fs::is_directory("/dev/shm") && mkdtemp(shm.data()) ? shm : dir.dir();
    struct removed {
        std::string path;
        ~removed() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } gone{place == shm ? shm : ""};
    const std::string node = place + "/node", rec = place + "/run.rec",
                      probe = zeltest::bin_path("powercut_sqlite_probe");
    fs::create_directory(node);
    std::vector<op> ops;
    ASSERT_NO_FATAL_FAILURE(
        run_recorded({probe, "write", node + "/records.db", std::to_string(kCommits)}, node, rec, &ops));
    bool wal_written = false, wal_synced = false, folder_synced = false;
    std::vector<uint64_t> checkpoints, restarts;   // the database's syncs; the log's head written again
    int heads = 0;
    for (const op& o : ops) {
        wal_written |= o.kind == op_kind::write && o.path == "records.db-wal";
        const bool sync = o.kind == op_kind::fsync || o.kind == op_kind::fdatasync;
        wal_synced |= sync && o.path == "records.db-wal";
        folder_synced |= sync && o.path.empty();
        if (sync && o.path == "records.db") checkpoints.push_back(o.seq);
        if (o.kind == op_kind::write && o.path == "records.db-wal" && o.a == 0 && heads++ > 0) restarts.push_back(o.seq);
    }
    EXPECT_TRUE(wal_written && wal_synced && folder_synced) << "SQLite's writes and syncs are not all recorded";
    // A checkpoint of its 1000 pages and the one of the close (the first
    // sync of the database is its making).
    ASSERT_GE(checkpoints.size(), 3u) << "the run crossed no checkpoint of its own";
    ASSERT_GE(restarts.size(), 1u) << "the log was never written again from its start";
    std::printf("%zu operations, checkpoints synced at %s, the log restarted at %s\n", ops.size(),
                [&] { std::string s; for (uint64_t c : checkpoints) s += std::to_string(c) + " "; return s; }().c_str(),
                [&] { std::string s; for (uint64_t r : restarts) s += std::to_string(r) + " "; return s; }().c_str());

    // The cuts: the run's start, around each checkpoint and each restart,
    // random ones, past the end.
    std::set<uint64_t> cuts;
    const auto around = [&](uint64_t at, uint64_t before_it, uint64_t after_it) {
        for (uint64_t c = at > before_it ? at - before_it : 0; c <= at + after_it && c <= ops.size(); ++c) cuts.insert(c);
    };
    around(0, 0, 8);
    for (uint64_t c : checkpoints) around(c, 4, 1);
    for (uint64_t r : restarts) around(r, 2, 10);
    const char* wanted = std::getenv("ZEL_POWERCUT_SQLITE_CUTS");
    if (wanted && std::string(wanted) == "all") {
        around(0, 0, ops.size());
    } else {
        std::mt19937 rng(zeltest::test_seed());
        for (int i = zeltest::soak_rounds_from("ZEL_POWERCUT_SQLITE_CUTS", 6); i > 0; --i)
            cuts.insert(std::uniform_int_distribution<uint64_t>(0, ops.size())(rng));
    }
    cuts.insert(UINT64_MAX);
    // The commits whose log sync had returned before each operation.
    std::vector<long> synced(ops.size() + 1, 0);
    for (size_t i = 0; i < ops.size(); ++i)
        synced[i + 1] = ops[i].kind == op_kind::write && ops[i].path == "records.db.marks" ? std::atol(ops[i].data.c_str())
                                                                                            : synced[i];
    size_t states = 0;
    // Each cut on one kind of disk, the two by turns (neighbouring cuts
    // around each moment on both).
    for (const uint64_t cut : cuts) {
        for (const bool ordered : {cut % 2 == 1}) {
            const std::string about = std::string(ordered ? "ordered" : "unordered") + ", cut at " +
                                      (cut == UINT64_MAX ? std::string("the end") : std::to_string(cut));
            const std::string s = place + "/state";
            const powercut::build_result b = powercut::build_disk_state(before, ops, {cut, uint32_t(cut), ordered}, s);
            ASSERT_TRUE(b.ok) << about << ": " << b.why;
            ++states;
            const long owed = synced[std::min<uint64_t>(cut, ops.size())];
            std::string got;
            if (fs::exists(s + "/records.db")) {
                zeltest::run_program({probe, "read", s + "/records.db"}, &got);
            } else {
                got = "ok 0\n";   // made before the cut, its name never synced
            }
            EXPECT_EQ(got.substr(0, 3), "ok ") << about << ": " << got << b.summary;
            if (got.rfind("ok ", 0) == 0) {
                const long rows = std::atol(got.c_str() + 3);
                EXPECT_GE(rows, owed) << about << ": a commit whose log sync had returned is gone; " << b.summary;
                EXPECT_TRUE(cut != UINT64_MAX || rows == kCommits) << about << ": " << got << b.summary;
            }
            fs::remove_all(s);
        }
    }
    std::printf("%zu states built at %zu cuts\n", states, cuts.size());
#endif
}

}  // namespace
