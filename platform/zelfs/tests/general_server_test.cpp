// The General Server against real files of a node in a temporary folder:
// reading in pieces, writing with restart, backing out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "zelfs_admin.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"
#include "zelco.h"
#include "zelfs.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
    return v;
}

const uint8_t KEY[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t OTHER_KEY[8] = {8, 7, 6, 5, 4, 3, 2, 1};

class general_server : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(gs_initiate_svr(nullptr, &h), FS_GS_OK); }

    // Reads from `start` in pieces of at most `max` bytes; every piece but
    // the last must answer 0 and the last -1.
    std::vector<uint8_t> read_all(const fs_ufid& svo, uint32_t start, uint32_t max,
                                  size_t* pieces = nullptr) {
        std::vector<uint8_t> all, buf(max);
        EXPECT_EQ(gs_init_read(nullptr, h, &svo, start), FS_GS_OK);
        size_t n = 0;
        for (int16_t rc = FS_GS_OK; rc != FS_GS_LAST; ++n) {
            uint32_t count = 0;
            rc = gs_read(nullptr, h, buf.data(), max, &count);
            EXPECT_TRUE(rc == FS_GS_OK || rc == FS_GS_LAST) << rc;
            if (rc != FS_GS_OK && rc != FS_GS_LAST) break;
            EXPECT_TRUE(count == max || rc == FS_GS_LAST) << "short piece before the last";
            EXPECT_GT(count, 0u);
            if (count == 0) break;
            all.insert(all.end(), buf.begin(), buf.begin() + count);
        }
        EXPECT_EQ(gs_term_read(nullptr, h), FS_GS_OK);
        if (pieces) *pieces = n;
        return all;
    }

    // A new server and data object, counted as the receive agent counts them.
    void new_objects(fs_ufid* svo, fs_ufid* sdf) {
        char path[FS_NAME_SIZE];
        ASSERT_EQ(db_ufid_get(nullptr, svo, 0, 0, "svo", nullptr, 0, path), 0);
        ASSERT_EQ(db_ufid_get(nullptr, sdf, 0, 0, "sdf", nullptr, 0, nullptr), 0);
        ASSERT_EQ(db_ufid_add_use(nullptr, svo, 0, 0), 0);
        ASSERT_EQ(db_ufid_add_use(nullptr, sdf, 0, 0), 0);
    }

    void write_pieces(uint32_t handle, const fs_ufid& svo, const fs_ufid& sdf,
                      const std::vector<uint8_t>& bytes, size_t from, size_t to, size_t piece) {
        for (size_t at = from; at < to; at += piece) {
            uint32_t n = static_cast<uint32_t>(std::min(piece, to - at));
            ASSERT_EQ(gs_write(nullptr, handle, bytes.data() + at, n, &svo, &sdf), FS_GS_OK);
        }
    }

    // The object's record: -1 none, 0 lasting, 1 provisional.
    int record(const fs_ufid& u) { return zeltest::object_record_kind(node.dir(), number(u)); }
    static uint32_t number(const fs_ufid& u) { return zeltest::raw::of(u.bytes).u32(0); }

    // The file server's part of the node check: its findings, the faults counted.
    uint32_t check(bool repair, std::vector<std::string>* findings = nullptr) {
        std::vector<std::string> found;
        const uint32_t faults = zelfs::admin_check_store(node.dir(), repair, found);
        if (findings) *findings = found;
        return faults;
    }

    std::string name_of(const fs_ufid& u) {
        char name[FS_NAME_SIZE];
        EXPECT_EQ(db_ufid_getname(nullptr, &u, 0, 0, name), 0);
        return name;
    }

    zeltest::temp_node node;
    uint32_t h = 0;
};

TEST_F(general_server, reads_in_pieces_from_any_start_byte) {
    struct row {
        size_t size;
        uint32_t max, start;
        size_t pieces;
    } rows[] = {
        {1, 4096, 1, 1},        {4096, 4096, 1, 1},  // exactly one full piece is the last
        {4097, 4096, 1, 2},     {10001, 4096, 1, 3},
        {10001, 4096, 4097, 2}, {10001, 1000, 10001, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "size " << r.size << " max " << r.max << " start " << r.start);
        std::vector<uint8_t> content = pattern(r.size, static_cast<uint8_t>(r.size));
        fs_ufid svo;
        ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), content, &svo), 0);
        size_t pieces = 0;
        std::vector<uint8_t> got = read_all(svo, r.start, r.max, &pieces);
        EXPECT_EQ(pieces, r.pieces);
        EXPECT_TRUE(got == std::vector<uint8_t>(content.begin() + (r.start - 1), content.end()));

        // Past the last byte: the restart probe's "complete" answer; no read stays open.
        EXPECT_EQ(gs_init_read(nullptr, h, &svo, static_cast<uint32_t>(r.size) + 1), FS_GS_BEYOND_END);
        EXPECT_EQ(gs_init_read(nullptr, h, &svo, static_cast<uint32_t>(r.size) + 5000), FS_GS_BEYOND_END);
        uint32_t count = 7;
        uint8_t b;
        EXPECT_EQ(gs_read(nullptr, h, &b, 1, &count), FS_GS_BAD_REQUEST);
        EXPECT_EQ(count, 0u);
    }
    fs_ufid none = fs_ufid_none();
    EXPECT_EQ(gs_init_read(nullptr, h, &none, 1), FS_GS_NO_OBJECT);
}

TEST_F(general_server, written_in_pieces_reads_back_only_once_committed) {
    fs_ufid svo, sdf;
    new_objects(&svo, &sdf);
    std::vector<uint8_t> content = pattern(9001, 7);
    ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
    const size_t cuts[] = {0, 1000, 4000, 4001, 9001};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i)
        write_pieces(h, svo, sdf, content, cuts[i], cuts[i + 1], 1 << 20);
    EXPECT_EQ(gs_init_read(nullptr, h, &svo, 1), FS_GS_NO_DATA);  // not complete yet
    ASSERT_EQ(gs_term_write(nullptr, h, 1, &svo, &sdf), FS_GS_OK);

    uint32_t held = 0;
    EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_OK);
    EXPECT_EQ(held, 9001u);
    EXPECT_EQ(fs::file_size(name_of(svo)), 9001u);
    EXPECT_TRUE(read_all(svo, 1, 4096) == content);
    // A complete object is not continued.
    EXPECT_EQ(gs_init_write(nullptr, h, 9002, &svo, &sdf, KEY), FS_GS_BAD_START);
}

TEST_F(general_server, restarts_at_bytes_held_plus_one_after_an_uncommitted_end) {
    fs_ufid svo, sdf;
    new_objects(&svo, &sdf);
    std::vector<uint8_t> content = pattern(5000, 3);
    uint32_t held = 99;
    EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_NONE_HELD);
    EXPECT_EQ(held, 0u);

    ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h, svo, sdf, content, 0, 3000, 1024);
    ASSERT_EQ(gs_term_write(nullptr, h, 0, &svo, &sdf), FS_GS_OK);
    EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_OK);
    EXPECT_EQ(held, 3000u);
    EXPECT_EQ(gs_init_read(nullptr, h, &svo, 1), FS_GS_NO_DATA);

    // A later task continues it.
    uint32_t h2 = 0;
    ASSERT_EQ(gs_initiate_svr(nullptr, &h2), FS_GS_OK);
    for (uint32_t wrong : {0u, 2u, 2999u, 3002u})
        EXPECT_EQ(gs_init_write(nullptr, h2, wrong, &svo, &sdf, KEY), FS_GS_BAD_START) << wrong;
    EXPECT_EQ(gs_init_write(nullptr, h2, 3001, &svo, &sdf, OTHER_KEY), FS_GS_STORE_ERROR);
    EXPECT_EQ(gs_init_write(nullptr, h2, 1, &svo, &sdf, OTHER_KEY), FS_GS_STORE_ERROR);
    ASSERT_EQ(gs_init_write(nullptr, h2, 3001, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h2, svo, sdf, content, 3000, 5000, 700);
    ASSERT_EQ(gs_term_write(nullptr, h2, 1, &svo, &sdf), FS_GS_OK);
    EXPECT_TRUE(read_all(svo, 1, 4096) == content);
}

TEST_F(general_server, writer_killed_before_its_end_loses_only_uncounted_bytes) {
    fs_ufid svo, sdf;
    new_objects(&svo, &sdf);
    std::vector<uint8_t> content = pattern(5000, 11);
    ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h, svo, sdf, content, 0, 3000, 3000);
    ASSERT_EQ(gs_term_write(nullptr, h, 0, &svo, &sdf), FS_GS_OK);

    // A task continues the object, writes bytes and is killed without ending the write.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<uint8_t> junk = pattern(4000, 99);
        if (gs_init_write(nullptr, h, 3001, &svo, &sdf, KEY) != 0) _exit(1);
        if (gs_write(nullptr, h, junk.data(), 4000, &svo, &sdf) != 0) _exit(2);
        kill(getpid(), SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    uint32_t held = 0;
    EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_OK);
    EXPECT_EQ(held, 3000u);
    EXPECT_EQ(gs_init_write(nullptr, h, 7001, &svo, &sdf, KEY), FS_GS_BAD_START);
    ASSERT_EQ(gs_init_write(nullptr, h, 3001, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h, svo, sdf, content, 3000, 5000, 2000);
    ASSERT_EQ(gs_term_write(nullptr, h, 1, &svo, &sdf), FS_GS_OK);
    EXPECT_TRUE(read_all(svo, 1, 32763) == content);
    EXPECT_EQ(fs::file_size(name_of(svo)), 5000u);  // none of the killed task's bytes
}

// A writer that keeps going for many MiB makes its bytes durable at
// checkpoints along the way: killed each time before it ends the write, it
// leaves a restart point that only moves forward and lies on bytes the data
// file holds, so that continuing from there completes the object byte for
// byte within a bounded number of rounds.
TEST_F(general_server, writer_killed_round_after_round_restarts_from_its_last_checkpoint) {
    constexpr size_t kSize = 40u << 20, kPerRound = 12u << 20, kPiece = 32763;
    fs_ufid svo, sdf;
    new_objects(&svo, &sdf);
    const std::vector<uint8_t> content = pattern(kSize, 5);
    uint32_t held = 0;
    int rounds = 0;
    for (; held < kSize && rounds < 12; ++rounds) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (gs_init_write(nullptr, h, held + 1, &svo, &sdf, KEY) != 0) _exit(1);
            const size_t end = std::min(kSize, held + kPerRound);
            for (size_t at = held; at < end; at += kPiece) {
                const uint32_t n = static_cast<uint32_t>(std::min(kPiece, end - at));
                if (gs_write(nullptr, h, content.data() + at, n, &svo, &sdf) != 0) _exit(2);
            }
            if (end == kSize) _exit(gs_term_write(nullptr, h, 1, &svo, &sdf) == 0 ? 0 : 3);
            // Give a checkpoint under way the time to end, as the
            // transfer's next pieces would (a busy disk syncs slowly).
            uint32_t synced = 0;
            for (int i = 0; i < 1000 && (gs_query_last_b(nullptr, h, &svo, &synced) != 0 || synced <= held); ++i)
                usleep(10000);
            kill(getpid(), SIGKILL);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            held = kSize;
            break;
        }
        uint32_t now = 0;
        ASSERT_EQ(gs_query_last_b(nullptr, h, &svo, &now), FS_GS_OK);
        EXPECT_GT(now, held) << "round " << rounds << ": no progress";
        EXPECT_LE(now, held + kPerRound);
        held = now;
    }
    ASSERT_EQ(held, kSize) << "not complete after " << rounds << " rounds";
    EXPECT_TRUE(read_all(svo, 1, 1 << 20) == content);
}

// What a writer killed between its commit's rename and the record that
// says committed leaves: the record as it stood before the end (put back
// here), the data file gone, the object's own file holding every byte.
// The object is whole, with or without a durable point that counted bytes
// of it: the query finishes the commit and answers its length, and it reads
// back whole, also when it was a committed object written again. A writer
// of a committed object killed before its old content went (the data file
// made, the old file still there) holds nothing.
TEST_F(general_server, a_commit_renamed_but_not_recorded_counts_as_whole) {
    const struct {
        const char* what;
        bool written_again;   // a committed object's content written anew
        size_t durable;       // bytes counted held before the end, 0 none
    } cases[] = {{"past a durable point", false, 3000},
                 {"written again", true, 2500},
                 {"before any", false, 0},
                 {"written again, before any", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs_ufid svo, sdf;
        new_objects(&svo, &sdf);
        const std::vector<uint8_t> old = pattern(7000, 3), content = pattern(5000, 4);
        if (c.written_again) {
            ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
            write_pieces(h, svo, sdf, old, 0, old.size(), old.size());
            ASSERT_EQ(gs_term_write(nullptr, h, 1, &svo, &sdf), FS_GS_OK);
        }
        ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
        if (c.durable > 0) {
            write_pieces(h, svo, sdf, content, 0, c.durable, c.durable);
            ASSERT_EQ(gs_term_write(nullptr, h, 0, &svo, &sdf), FS_GS_OK);
            ASSERT_EQ(gs_init_write(nullptr, h, c.durable + 1, &svo, &sdf, KEY), FS_GS_OK);
        }
        write_pieces(h, svo, sdf, content, c.durable, content.size(), 1000);
        const std::vector<uint8_t> before_end = zeltest::object_record_bytes(node.dir(), number(svo));
        ASSERT_EQ(gs_term_write(nullptr, h, 1, &svo, &sdf), FS_GS_OK);
        zeltest::put_object_record_bytes(node.dir(), number(svo), before_end);

        uint32_t held = 0;
        EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_OK);
        EXPECT_EQ(held, content.size());
        EXPECT_NE(zeltest::object_record_bytes(node.dir(), number(svo)), before_end) << "the commit is not recorded";
        EXPECT_TRUE(read_all(svo, 1, 4096) == content);
        EXPECT_EQ(check(false), 0u);
    }

    // Written again, its writer killed before the old content went.
    fs_ufid svo, sdf;
    new_objects(&svo, &sdf);
    const std::vector<uint8_t> old = pattern(7000, 5);
    ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h, svo, sdf, old, 0, old.size(), old.size());
    ASSERT_EQ(gs_term_write(nullptr, h, 1, &svo, &sdf), FS_GS_OK);
    const std::string old_content = zeltest::read_file(name_of(svo));
    ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
    std::ofstream(name_of(svo), std::ios::binary) << old_content;
    uint32_t held = 0;
    EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_NONE_HELD);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(zeltest::read_file(name_of(svo)), old_content) << "the old content was taken for the new";
}

TEST_F(general_server, starting_afresh_drops_what_was_held) {
    fs_ufid svo, sdf;
    new_objects(&svo, &sdf);
    std::vector<uint8_t> first = pattern(800, 1), second = pattern(300, 2);
    ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h, svo, sdf, first, 0, 800, 800);
    ASSERT_EQ(gs_term_write(nullptr, h, 1, &svo, &sdf), FS_GS_OK);

    ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
    uint32_t held = 0;
    EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_NONE_HELD);
    EXPECT_EQ(gs_init_read(nullptr, h, &svo, 1), FS_GS_NO_DATA);
    write_pieces(h, svo, sdf, second, 0, 300, 300);
    ASSERT_EQ(gs_term_write(nullptr, h, 1, &svo, &sdf), FS_GS_OK);
    EXPECT_TRUE(read_all(svo, 1, 4096) == second);
}

TEST_F(general_server, backout_removes_the_entrys_objects_only) {
    // Records and data files alike.
    auto object_files = [&] {
        size_t n = zeltest::object_numbers(node.dir()).size();
        for (const auto& e : fs::directory_iterator(node.path("objects"))) {
            std::string ext = e.path().extension();
            n += ext == ".svo" || ext == ".sdf";
        }
        return n;
    };
    for (uint16_t commit : {0, 1}) {
        SCOPED_TRACE(commit);
        fs_ufid svo, sdf;
        new_objects(&svo, &sdf);
        std::vector<uint8_t> content = pattern(2000, 5);
        ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
        write_pieces(h, svo, sdf, content, 0, 2000, 2000);
        ASSERT_EQ(gs_term_write(nullptr, h, commit, &svo, &sdf), FS_GS_OK);

        EXPECT_EQ(gs_backout(nullptr, h, &svo, &sdf, OTHER_KEY), FS_GS_STORE_ERROR);
        EXPECT_EQ(db_ufid_test_use(nullptr, &svo, 0, 0), FS_UFID_EXISTS);
        EXPECT_EQ(db_ufid_test_use(nullptr, &sdf, 0, 0), FS_UFID_EXISTS);

        std::string svo_path = name_of(svo), sdf_path = name_of(sdf);
        EXPECT_EQ(gs_backout(nullptr, h, &svo, &sdf, KEY), FS_GS_OK);
        EXPECT_EQ(db_ufid_test_use(nullptr, &svo, 0, 0), FS_UFID_GONE);
        EXPECT_EQ(db_ufid_test_use(nullptr, &sdf, 0, 0), FS_UFID_GONE);
        EXPECT_FALSE(fs::exists(svo_path));
        EXPECT_FALSE(fs::exists(sdf_path));
        EXPECT_EQ(object_files(), 0u);
        EXPECT_EQ(gs_backout(nullptr, h, &svo, &sdf, KEY), FS_GS_OK);  // already undone
    }

    // Backed out in the middle of a write: the write is gone with it.
    fs_ufid svo, sdf;
    new_objects(&svo, &sdf);
    std::vector<uint8_t> content = pattern(100, 9);
    ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h, svo, sdf, content, 0, 100, 100);
    EXPECT_EQ(gs_backout(nullptr, h, &svo, &sdf, KEY), FS_GS_OK);
    EXPECT_EQ(gs_write(nullptr, h, content.data(), 100, &svo, &sdf), FS_GS_BAD_REQUEST);
    EXPECT_EQ(object_files(), 0u);
}

// Failures injected by tests (ZEL_CO_CALL_FAIL) behave as the real ones:
// nothing of the failed call is written or recorded, the write is closed by
// a failed end, and the bytes made durable before stay.
TEST_F(general_server, injected_failures_leave_what_was_durable_as_it_was) {
    fs_ufid svo, sdf;
    new_objects(&svo, &sdf);
    std::vector<uint8_t> content = pattern(3000, 9);
    ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h, svo, sdf, content, 0, 1000, 500);
    ASSERT_EQ(gs_term_write(nullptr, h, 0, &svo, &sdf), FS_GS_OK);

    setenv("ZEL_CO_CALL_FAIL", "gs_init_write:11", 1);
    EXPECT_EQ(gs_init_write(nullptr, h, 1001, &svo, &sdf, KEY), FS_GS_NO_OBJECT);
    unsetenv("ZEL_CO_CALL_FAIL");
    ASSERT_EQ(gs_init_write(nullptr, h, 1001, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h, svo, sdf, content, 1000, 2000, 500);
    setenv("ZEL_CO_CALL_FAIL", "gs_write:6,gs_term_write:0x2", 1);
    EXPECT_EQ(gs_write(nullptr, h, content.data() + 2000, 1000, &svo, &sdf), FS_GS_NO_SPACE);
    EXPECT_EQ(gs_term_write(nullptr, h, 0, &svo, &sdf), FS_GS_STORE_ERROR);
    EXPECT_EQ(gs_term_write(nullptr, h, 0, &svo, &sdf), FS_GS_BAD_REQUEST) << "the failed end closed the write";
    unsetenv("ZEL_CO_CALL_FAIL");
    uint32_t held = 0;
    EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_OK);
    EXPECT_EQ(held, 1000u) << "the bytes of the failed end are not counted";

    ASSERT_EQ(gs_init_write(nullptr, h, 1001, &svo, &sdf, KEY), FS_GS_OK);
    write_pieces(h, svo, sdf, content, 1000, 3000, 700);
    ASSERT_EQ(gs_term_write(nullptr, h, 1, &svo, &sdf), FS_GS_OK);
    EXPECT_TRUE(read_all(svo, 1, 4096) == content);

    // The common-services file close, whose handle goes whatever the result.
    co_file f = 0;
    ASSERT_EQ(co_open(nullptr, node.path("objects/closing").c_str(), CO_OPEN_CREATE, &f), 0);
    setenv("ZEL_CO_CALL_FAIL", "co_close_sync:0x2110", 1);
    EXPECT_EQ(co_close_sync(nullptr, f), CO_FILE_IO_ERROR);
    unsetenv("ZEL_CO_CALL_FAIL");
    EXPECT_EQ(co_close(nullptr, f), CO_FILE_BAD_HANDLE);
}

// Objects made for a write are provisional (committed, never synced) until
// the write's first durable point, which makes both records lasting; the
// object's removal takes both.
TEST_F(general_server, objects_being_received_are_lasting_from_the_writes_durable_point_on) {
    for (const uint16_t commit : {0, 1}) {
        SCOPED_TRACE(commit ? "committed end" : "uncommitted end");
        fs_ufid svo, sdf;
        new_objects(&svo, &sdf);
        for (const fs_ufid& u : {svo, sdf}) EXPECT_EQ(record(u), 1);
        const std::vector<uint8_t> content = pattern(5000, 3);
        ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
        write_pieces(h, svo, sdf, content, 0, content.size(), 2000);
        ASSERT_EQ(gs_term_write(nullptr, h, commit, &svo, &sdf), FS_GS_OK);
        for (const fs_ufid& u : {svo, sdf}) EXPECT_EQ(record(u), 0);
        uint32_t held = 0;
        EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_OK);
        EXPECT_EQ(held, content.size());
        if (commit) {
            EXPECT_TRUE(read_all(svo, 1, 4096) == content);
        }

        EXPECT_EQ(check(false), 0u);
        EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_OK);
        EXPECT_EQ(held, content.size());
        const uint8_t none_key[8] = {};
        EXPECT_EQ(gs_release_usage(nullptr, h, &svo, &sdf, none_key), FS_GS_OK);
        for (const fs_ufid& u : {svo, sdf}) {
            EXPECT_EQ(db_ufid_test_use(nullptr, &u, 0, 0), FS_UFID_GONE);
            EXPECT_EQ(record(u), -1);
        }
    }
    EXPECT_EQ(check(false), 0u);
}

// What a power cut may leave of objects before their write's first durable
// point: the records of a prefix of the commits, so the provisional record
// of either object may be gone while its data file is there. Such an object
// is none (the partner sends it again from its start), its number is not
// given out again, and the check removes the data file no record names.
TEST_F(general_server, what_a_power_cut_leaves_before_a_durable_point_is_passed_by) {
    const struct {
        const char* what;
        bool data_record;   // the data object's record gone too
        uint32_t faults;    // what the check finds: the data file no record names
    } rows[] = {
        {"the server object's record gone", false, 0},
        {"both records gone", true, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs_ufid svo, sdf;
        new_objects(&svo, &sdf);
        ASSERT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_OK);
        write_pieces(h, svo, sdf, pattern(1000, 5), 0, 1000, 1000);
        zeltest::records_sql(node.dir(), "DELETE FROM fs_objects WHERE number = " + std::to_string(number(svo)));
        if (r.data_record)
            zeltest::records_sql(node.dir(), "DELETE FROM fs_objects WHERE number = " + std::to_string(number(sdf)));

        EXPECT_EQ(db_ufid_test_use(nullptr, &svo, 0, 0), FS_UFID_GONE);
        uint32_t held = 1;
        EXPECT_EQ(gs_query_last_b(nullptr, h, &svo, &held), FS_GS_NO_OBJECT);
        EXPECT_EQ(gs_init_write(nullptr, h, 1, &svo, &sdf, KEY), FS_GS_BAD_REQUEST) << "the old write is still open";
        // The partner sends the object again: new objects, another number.
        fs_ufid svo2, sdf2;
        uint32_t h2 = 0;
        ASSERT_EQ(gs_initiate_svr(nullptr, &h2), FS_GS_OK);
        new_objects(&svo2, &sdf2);
        for (const fs_ufid& u : {svo, sdf}) EXPECT_NE(std::memcmp(svo2.bytes, u.bytes, 4), 0);
        const std::vector<uint8_t> content = pattern(3000, 7);
        ASSERT_EQ(gs_init_write(nullptr, h2, 1, &svo2, &sdf2, KEY), FS_GS_OK);
        write_pieces(h2, svo2, sdf2, content, 0, content.size(), 1000);
        ASSERT_EQ(gs_term_write(nullptr, h2, 1, &svo2, &sdf2), FS_GS_OK);
        EXPECT_TRUE(read_all(svo2, 1, 4096) == content);

        std::vector<std::string> findings;
        EXPECT_EQ(check(true, &findings), r.faults) << ::testing::PrintToString(findings);
        EXPECT_EQ(check(false, &findings), 0u) << ::testing::PrintToString(findings);
        EXPECT_EQ(gs_term_write(nullptr, h, 0, &svo, &sdf), FS_GS_STORE_ERROR) << "its record is gone";
    }
}

}  // namespace
