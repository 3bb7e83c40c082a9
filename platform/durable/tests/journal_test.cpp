// The node's journal: the syncs a step costs with it, its replay after a
// reboot over what a power cut could leave, a torn or damaged entry, the
// checkpoint, a writer killed at random moments, and writers sharing it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_seed.h"
#include "zel_durable.h"

namespace {

namespace fs = std::filesystem;

// The journal's header, all a journal holds once its entries are made durable.
constexpr off_t kHeader = 64;

int rounds(int fallback) { return zeltest::rounds_from("ZEL_DURABLE_KILL_ROUNDS", fallback); }

std::string new_folder() {
    const char* t = std::getenv("TMPDIR");
    std::string name = std::string(t && *t ? t : "/tmp") + "/zel_journal.XXXXXX";
    return mkdtemp(name.data()) ? name : std::string();
}

std::optional<std::string> read_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char b[65536];
    for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) text.append(b, static_cast<size_t>(n));
    close(fd);
    return text;
}

// What a power cut may leave at a name: written in place, nothing synced.
void put_by_hand(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(zel::write_all(fd, text), 0);
    close(fd);
}

// Bytes added at a file's end, as a process killed while appending leaves them.
void append_by_hand(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(zel::write_all(fd, bytes), 0);
    close(fd);
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

off_t size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Generation g of a record: its number and length, then bytes that depend on
// both, so a file made of two generations or cut short does not check.
std::string generation(uint64_t g, const std::string& owner = {}) {
    const size_t length = 1000 + static_cast<size_t>(g % 7) * 9000;
    std::string b = owner + "/" + std::to_string(g) + "/" + std::to_string(length) + "/";
    for (size_t i = 0; i < length; ++i) b.push_back(static_cast<char>('a' + (g * 31 + i * 7) % 26));
    return b;
}

// The generation the file holds, or -1 when it is not one whole generation.
int64_t generation_of(const std::string& path) {
    const auto text = read_file(path);
    if (!text || text->empty() || text->front() != '/') return -1;
    const uint64_t g = std::strtoull(text->c_str() + 1, nullptr, 10);
    return *text == generation(g) ? static_cast<int64_t>(g) : -1;
}

class node_journal : public ::testing::Test {
protected:
    void SetUp() override {
        static const int probe = [] {
            const std::string folder = new_folder();
            const int rc = zel::journal_attach(folder);
            zel::journal_detach();
            std::error_code ec;
            fs::remove_all(folder, ec);
            return rc;
        }();
        if (probe == ENOTSUP) GTEST_SKIP() << "the temporary folder's file system keeps each change's syncs";
        root_ = new_folder();
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override {
        zel::journal_detach();
        unsetenv("ZEL_BOOT_ID");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Attaches as a process of boot `id` does: a journal of another boot is replayed.
    void boot(const std::string& id) {
        zel::journal_detach();
        setenv("ZEL_BOOT_ID", id.c_str(), 1);
        ASSERT_EQ(zel::journal_attach(root_), 0);
    }
    std::string at(const std::string& name) const { return root_ + "/" + name; }
    off_t journal_size() const { return size_of(at("journal")); }
    int put(const std::string& name, const std::string& text) const {
        return zel::write_durably(zel::durable_file(at(name)), text);
    }

    std::string root_;
};

// Each step alone, after the last one left nothing pending: the syncs it makes.
TEST_F(node_journal, a_step_costs_one_journal_sync_and_none_when_nothing_is_pending) {
    const std::string outside = new_folder();
    ASSERT_FALSE(outside.empty());
    ASSERT_TRUE(fs::create_directory(at("sub")));
    for (const char* name : {"old1", "old2"}) put_by_hand(at(name), name);
    boot("A");
    const int folder = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto later = [this](const std::string& name, const std::string& text) {
        return zel::write_durably(zel::durable_file(at(name)).folder_synced_later(), text);
    };
    const std::string big(300 * 1024, 'b');
    struct count_case {
        const char* what;
        std::function<void()> step;
        uint64_t syncs;
    };
    const count_case cases[] = {
        {"three writes left for later, then a synced one",
         [&] {
             for (const char* name : {"a", "b", "c"}) EXPECT_EQ(later(name, name), 0);
             EXPECT_EQ(put("d", "d"), 0);
         },
         1},
        {"sync_changes with nothing pending", [&] { EXPECT_EQ(zel::sync_changes(folder), 0); }, 0},
        {"a synced write, then sync_changes", [&] {
             EXPECT_EQ(put("e", "e"), 0);
             EXPECT_EQ(zel::sync_changes(folder), 0);
         }, 1},
        {"a removal left for later, then sync_changes", [&] {
             EXPECT_EQ(zel::remove_durably(folder, "old1", false), 0);
             EXPECT_EQ(zel::sync_changes(folder), 0);
         }, 1},
        {"a synced removal", [&] { EXPECT_EQ(zel::remove_durably(AT_FDCWD, at("old2"), true), 0); }, 1},
        {"a removal of a missing file", [&] { EXPECT_EQ(zel::remove_durably(folder, "never", true), ENOENT); }, 0},
        {"a write of a subfolder left for later, then sync_changes_of", [&] {
             EXPECT_EQ(later("sub/f", "f"), 0);
             EXPECT_EQ(zel::sync_changes_of(at("sub/f")), 0);
         }, 1},
        {"a write left for later, then sync_folder", [&] {
             EXPECT_EQ(later("g", "g"), 0);
             EXPECT_EQ(zel::sync_folder(folder), 0);
         }, 2},
        {"an unsynced write", [&] { EXPECT_EQ(zel::write_durably(zel::durable_file(at("h")).unsynced(), "h"), 0); }, 0},
        {"a write outside the root", [&] { EXPECT_EQ(zel::write_durably(zel::durable_file(outside + "/x"), "x"), 0); },
         2},
        {"a write left for later, then a synced one too large for the journal", [&] {
             EXPECT_EQ(later("i", "i"), 0);
             EXPECT_EQ(put("large", big), 0);
         }, 3},
        {"a write left for later, then a synced one through fill", [&] {
             EXPECT_EQ(later("j", "j"), 0);
             EXPECT_EQ(zel::write_durably(zel::durable_file(at("filled")), [](int fd) { return zel::write_all(fd, "k"); }),
                       0);
         }, 3},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = zel::syncs_made();
        c.step();
        EXPECT_EQ(zel::syncs_made() - before, c.syncs);
    }
    close(folder);
    for (const char* name : {"a", "b", "c", "d", "e", "sub/f", "g", "h", "i", "j"})
        EXPECT_EQ(read_file(at(name)), std::string(name).substr(std::string(name).find('/') + 1));
    EXPECT_FALSE(fs::exists(at("old1")));
    EXPECT_FALSE(fs::exists(at("old2")));
    EXPECT_EQ(read_file(outside + "/x"), "x");
    std::error_code ec;
    fs::remove_all(outside, ec);
}

// Everything a power cut could take back from the journaled changes is made
// again by the first process of the next boot, and only by it.
TEST_F(node_journal, the_next_boot_makes_every_journaled_change_again) {
    ASSERT_TRUE(fs::create_directory(at("sub")));
    put_by_hand(at("gone"), "before");
    boot("A");
    ASSERT_EQ(put("rewritten", "one"), 0);
    ASSERT_EQ(put("rewritten", "two"), 0);
    ASSERT_EQ(zel::write_durably(zel::durable_file(at("rewritten")).folder_synced_later(), "three"), 0);
    ASSERT_EQ(put("deleted", "kept"), 0);
    ASSERT_EQ(put("emptied", "full"), 0);
    ASSERT_EQ(zel::write_durably(zel::durable_file(at("exact")).exactly(0640), "mode"), 0);
    const int sub = open(at("sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sub, 0);
    ASSERT_EQ(zel::write_durably(zel::durable_file("inner", sub), "in sub"), 0);
    ASSERT_EQ(zel::remove_durably(AT_FDCWD, at("gone"), false), 0);
    ASSERT_EQ(put("made_and_removed", "x"), 0);
    ASSERT_EQ(zel::remove_durably(sub, "../made_and_removed", false), 0);
    ASSERT_EQ(zel::sync_changes(sub), 0);
    close(sub);
    zel::journal_detach();
    EXPECT_GT(journal_size(), kHeader);

    // Older contents, a lost name, a removal undone, a file left empty, the
    // mode not yet given.
    put_by_hand(at("rewritten"), "one");
    ASSERT_TRUE(fs::remove(at("deleted")));
    put_by_hand(at("gone"), "back");
    put_by_hand(at("made_and_removed"), "back");
    put_by_hand(at("emptied"), "");
    put_by_hand(at("exact"), "");
    ASSERT_EQ(chmod(at("exact").c_str(), 0600), 0);
    put_by_hand(at("sub/inner"), "old");

    const mode_t old_umask = umask(077);
    boot("B");
    umask(old_umask);
    EXPECT_EQ(read_file(at("rewritten")), "three");
    EXPECT_EQ(read_file(at("deleted")), "kept");
    EXPECT_EQ(read_file(at("emptied")), "full");
    EXPECT_EQ(read_file(at("exact")), "mode");
    EXPECT_EQ(mode_of(at("exact")), 0640u);
    EXPECT_EQ(read_file(at("sub/inner")), "in sub");
    EXPECT_FALSE(fs::exists(at("gone")));
    EXPECT_FALSE(fs::exists(at("made_and_removed")));
    EXPECT_EQ(journal_size(), kHeader);
    // Nothing left beside the files.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 6);
    EXPECT_EQ(std::distance(fs::directory_iterator(at("sub")), fs::directory_iterator()), 1);

    // The same boot again: nothing is replayed over a change made since.
    put_by_hand(at("rewritten"), "by hand");
    boot("B");
    EXPECT_EQ(read_file(at("rewritten")), "by hand");
}

// A folder removed after its files were: the replay passes over their
// entries and makes the rest.
TEST_F(node_journal, a_replay_passes_over_the_files_of_a_folder_removed_since) {
    boot("A");
    ASSERT_TRUE(fs::create_directory(at("folder")));
    ASSERT_EQ(put("folder/x", "x"), 0);
    ASSERT_EQ(zel::remove_durably(AT_FDCWD, at("folder/x"), true), 0);
    ASSERT_EQ(rmdir(at("folder").c_str()), 0);
    ASSERT_EQ(put("kept", "kept"), 0);
    zel::journal_detach();
    put_by_hand(at("kept"), "");
    boot("B");
    EXPECT_EQ(read_file(at("kept")), "kept");
    EXPECT_FALSE(fs::exists(at("folder")));
    EXPECT_EQ(journal_size(), kHeader);
}

// A replay stops at the first entry that does not check: a journal cut in an
// entry, or an entry whose bytes changed, keeps the entries before it only.
TEST_F(node_journal, a_replay_stops_at_the_first_entry_that_does_not_check) {
    struct damage_case {
        const char* what;
        size_t entry;    // the entry damaged
        off_t offset;    // where in it (from its end when negative)
        bool cut;        // the journal cut there, else the byte there flipped
    };
    const damage_case cases[] = {
        {"nothing damaged", 4, 0, true},
        {"cut in the last entry's contents", 3, -5, true},
        {"cut in the last entry's head", 3, 6, true},
        {"a byte of the second entry's contents flipped", 1, -1, false},
        {"a byte of the second entry's path flipped", 1, 26, false},
        {"the third entry's length changed", 2, 5, false},
        {"the first entry's magic changed", 0, 0, false},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        put_by_hand(at("h"), "h");
        boot("A");
        // The journal's length before each entry and after the last.
        std::vector<off_t> ends{journal_size()};
        ASSERT_EQ(put("f", "one"), 0);
        ends.push_back(journal_size());
        ASSERT_EQ(put("g", "two"), 0);
        ends.push_back(journal_size());
        ASSERT_EQ(put("f", "three"), 0);
        ends.push_back(journal_size());
        ASSERT_EQ(zel::remove_durably(AT_FDCWD, at("h"), true), 0);
        ends.push_back(journal_size());
        ASSERT_EQ(ends.front(), kHeader);
        zel::journal_detach();

        if (c.entry < 4) {
            const off_t where = c.offset < 0 ? ends[c.entry + 1] + c.offset : ends[c.entry] + c.offset;
            if (c.cut) {
                ASSERT_EQ(truncate(at("journal").c_str(), where), 0);
            } else {
                const int fd = open(at("journal").c_str(), O_RDWR | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                char b = 0;
                ASSERT_EQ(pread(fd, &b, 1, where), 1);
                b = static_cast<char>(b ^ 0x10);
                ASSERT_EQ(pwrite(fd, &b, 1, where), 1);
                close(fd);
            }
        }
        put_by_hand(at("f"), "old");
        ASSERT_TRUE(fs::remove(at("g")));
        put_by_hand(at("h"), "h");

        boot("B");
        const size_t applied = c.entry;
        EXPECT_EQ(read_file(at("f")), applied > 2 ? "three" : applied > 0 ? "one" : "old");
        EXPECT_EQ(read_file(at("g")), applied > 1 ? std::optional<std::string>("two") : std::nullopt);
        EXPECT_EQ(fs::exists(at("h")), applied < 4);
        EXPECT_EQ(journal_size(), kHeader);
    }
}

// A writer killed while appending leaves the start of its entry; the
// entries appended after it by other writers are made again all the same.
TEST_F(node_journal, an_entry_cut_by_a_killed_writer_hides_no_entry_after_it) {
    boot("A");
    ASSERT_EQ(put("f", "one"), 0);
    const auto journal = read_file(at("journal"));
    ASSERT_TRUE(journal && journal->size() > kHeader + 40);
    append_by_hand(at("journal"), journal->substr(kHeader, 40));
    ASSERT_EQ(put("g", "two"), 0);
    ASSERT_EQ(put("f", "three"), 0);
    zel::journal_detach();
    put_by_hand(at("f"), "one");
    ASSERT_TRUE(fs::remove(at("g")));
    boot("B");
    EXPECT_EQ(read_file(at("f")), "three");
    EXPECT_EQ(read_file(at("g")), "two");
    EXPECT_EQ(journal_size(), kHeader);
}

// A checkpoint makes the journaled changes durable and forgets them: a replay
// then makes again only what was journaled after it, even where a checkpoint
// killed before its end left the old entries. Past 8 MiB the writer that
// passes it takes one.
TEST_F(node_journal, a_checkpoint_empties_the_journal_and_leaves_nothing_to_replay) {
    boot("A");
    ASSERT_EQ(put("before", "journaled"), 0);
    ASSERT_GT(journal_size(), kHeader);
    const auto entries = read_file(at("journal"));
    ASSERT_TRUE(entries);
    uint64_t syncs = zel::syncs_made();
    ASSERT_EQ(zel::journal_checkpoint(), 0);
    EXPECT_EQ(zel::syncs_made() - syncs, 1u);
    EXPECT_EQ(journal_size(), kHeader);
    // Nothing pending is left to sync.
    syncs = zel::syncs_made();
    EXPECT_EQ(zel::journal_sync(), 0);
    EXPECT_EQ(zel::syncs_made(), syncs);
    ASSERT_EQ(put("after", "journaled"), 0);
    // Whole entries past the end the header names, as a checkpoint killed
    // before it cut them off leaves them: neither replayed nor appended to.
    append_by_hand(at("journal"), entries->substr(kHeader));
    ASSERT_EQ(put("last", "journaled"), 0);
    append_by_hand(at("journal"), entries->substr(kHeader));
    zel::journal_detach();

    put_by_hand(at("before"), "changed since");
    put_by_hand(at("after"), "");
    put_by_hand(at("last"), "");
    boot("B");
    EXPECT_EQ(read_file(at("before")), "changed since");
    EXPECT_EQ(read_file(at("after")), "journaled");
    EXPECT_EQ(read_file(at("last")), "journaled");
    EXPECT_EQ(journal_size(), kHeader);

    // 40 entries of 250 KiB: past 8 MiB the journal starts again.
    const std::string large(250 * 1024, 'l');
    off_t longest = 0;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(zel::write_durably(zel::durable_file(at("large")).folder_synced_later(), large + std::to_string(i)),
                  0);
        longest = std::max(longest, journal_size());
    }
    EXPECT_LT(longest, off_t{8 << 20} + 2 * static_cast<off_t>(large.size()));
    EXPECT_LT(journal_size(), off_t{8 << 20} / 2);
    zel::journal_detach();
    put_by_hand(at("large"), "");
    boot("C");
    EXPECT_EQ(read_file(at("large")), large + "39");
}

// Writers attached to the journal, one after another, each killed at a random
// moment: every read finds one whole generation, and a reboot's replay over
// an older file (or an empty one) leaves a whole generation no older than the
// last one a writer was told was durable and no newer than the last written.
TEST_F(node_journal, a_killed_writer_leaves_a_whole_generation_that_the_replay_keeps) {
    std::mt19937 rng(zeltest::test_seed());
    const std::string path = at("state");
    ASSERT_EQ(zel::write_durably(zel::durable_file(path), generation(0)), 0);
    uint64_t next = 1;
    int64_t durable = 0;   // the generation made durable by the last boot
    int64_t acked = 0;     // the last generation a writer was told was durable
    const int n = rounds(30);
    setenv("ZEL_BOOT_ID", "boot0", 1);
    for (int round = 0; round < n; ++round) {
        int acks[2];
        ASSERT_EQ(pipe(acks), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            close(acks[0]);
            if (zel::journal_attach(root_) != 0) _exit(1);
            // Steps of four writes, each step made durable by its last.
            for (uint64_t g = next;; ++g) {
                zel::durable_file f(path);
                if (g % 4 != 3) f.folder_synced_later();
                if (zel::write_durably(f, generation(g)) != 0 ||
                    (g % 4 == 3 && write(acks[1], &g, sizeof g) != static_cast<ssize_t>(sizeof g)))
                    _exit(1);
            }
        }
        close(acks[1]);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 10000);
        while (std::chrono::steady_clock::now() < until)
            ASSERT_GE(generation_of(path), 0) << "a half-written file, round " << round;
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed, round " << round;
        // The file holds the last generation acknowledged in the round (or
        // the one it held before), or one of the step after it.
        int64_t told = static_cast<int64_t>(next) - 1;
        for (uint64_t g; read(acks[0], &g, sizeof g) == static_cast<ssize_t>(sizeof g);)
            acked = told = static_cast<int64_t>(g);
        close(acks[0]);
        const int64_t left = generation_of(path);
        ASSERT_TRUE(left >= told && left <= told + 4) << "round " << round << ": file " << left << ", acknowledged "
                                                      << told;
        next = static_cast<uint64_t>(left) + 1;
        // The power goes every third round: the writers since the last boot
        // shared the journal after the entry a killed one was appending. It
        // leaves the generation durable at that boot, or an empty file where
        // the newest was acknowledged since (one whose writer was killed
        // before its entry waits for the next checkpoint).
        if (round % 3 != 2) continue;
        const bool journaled_since = left == acked && left > durable;
        put_by_hand(path, round % 2 == 0 && journaled_since ? "" : generation(static_cast<uint64_t>(durable)));
        boot("boot" + std::to_string(round + 1));
        zel::journal_detach();
        const int64_t replayed = generation_of(path);
        ASSERT_TRUE(replayed >= acked && replayed <= left)
            << "round " << round << ": replayed " << replayed << ", acknowledged " << acked << ", written " << left;
        ASSERT_EQ(journal_size(), kHeader);
        durable = replayed;
        next = static_cast<uint64_t>(replayed) + 1;
    }
}

// Two processes appending to one journal at once, each its own files: their
// entries never mix, so a replay over files all damaged makes every last one.
TEST_F(node_journal, entries_of_two_writers_at_once_never_mix) {
    constexpr int kWriters = 2, kFiles = 6, kGenerations = 8;
    const auto name = [](int w, int f) { return "w" + std::to_string(w) + "f" + std::to_string(f); };
    const auto text = [](int w, int f, int g) {
        return generation(static_cast<uint64_t>(g * 5 + f + w), "w" + std::to_string(w) + "f" + std::to_string(f));
    };
    setenv("ZEL_BOOT_ID", "A", 1);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char b;
            if (zel::journal_attach(root_) != 0 || read(go[0], &b, 1) != 0) _exit(1);
            for (int g = 0; g < kGenerations; ++g)
                for (int f = 0; f < kFiles; ++f)
                    if (zel::write_durably(zel::durable_file(at(name(w, f))), text(w, f, g)) != 0) _exit(1);
            _exit(0);
        }
        writers.push_back(pid);
    }
    close(go[0]);
    close(go[1]);   // both start at once
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_GT(journal_size(), kHeader);
    for (int w = 0; w < kWriters; ++w)
        for (int f = 0; f < kFiles; ++f)
            if (f % 2 == 0)
                put_by_hand(at(name(w, f)), text(w, f, 0));
            else
                ASSERT_TRUE(fs::remove(at(name(w, f))));
    boot("B");
    for (int w = 0; w < kWriters; ++w)
        for (int f = 0; f < kFiles; ++f) EXPECT_EQ(read_file(at(name(w, f))), text(w, f, kGenerations - 1)) << name(w, f);
    EXPECT_EQ(journal_size(), kHeader);
}

}  // namespace
