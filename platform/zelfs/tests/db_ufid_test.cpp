// UFIDs: names, use counts, folders, damaged descriptors and independent
// nodes, against real files of nodes in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "zelfs_admin.h"
#include "platform/zelfs/fs_store.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"
#include "zel_node.h"
#include "zel_records.h"
#include "zelfs.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string name_of(const fs_ufid& u, int16_t* rc = nullptr) {
    char name[FS_NAME_SIZE];
    std::memset(name, 'x', sizeof name);
    int16_t r = db_ufid_getname(nullptr, &u, 0, 0, name);
    if (rc) *rc = r;
    return name;
}

uint32_t number_of(const fs_ufid& u) { return zeltest::raw::of(u.bytes).u32(0); }

// The record of a UFID as the node's database holds it; empty for none.
std::vector<uint8_t> record_of(const zeltest::temp_node& node, const fs_ufid& u) {
    return zeltest::object_record_bytes(node.dir(), number_of(u));
}

TEST(db_ufid, use_counts_remove_the_object_at_zero) {
    zeltest::temp_node node;
    fs_ufid ago;
    ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("agent bytes"), &ago), 0);
    int16_t rc;
    std::string path = name_of(ago, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(path, node.path("objects/00000001.ago"));
    EXPECT_EQ(zeltest::read_file(path), "agent bytes");

    EXPECT_EQ(db_ufid_add_use(nullptr, &ago, 0, 0), 0);   // 2
    EXPECT_EQ(db_ufid_dec_use(nullptr, &ago, 0, 0), 0);   // 1
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(db_ufid_dec_use(nullptr, &ago, 0, 0), 0);   // 0: removed
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(record_of(node, ago).empty());
    EXPECT_EQ(db_ufid_test_use(nullptr, &ago, 0, 0), FS_UFID_GONE);
    EXPECT_EQ(db_ufid_dec_use(nullptr, &ago, 0, 0), FS_UFID_GONE);
    EXPECT_EQ(db_ufid_add_use(nullptr, &ago, 0, 0), FS_UFID_GONE);

    // A server object from a file, released by its only entry.
    std::string source = node.path("source.bin");
    std::ofstream(source, std::ios::binary) << "server bytes";
    fs_ufid svo;
    ASSERT_EQ(zelfs::admin_create_server_object_from_file(node.dir(), source, &svo), 0);
    uint32_t h = 0;
    ASSERT_EQ(gs_initiate_svr(nullptr, &h), 0);
    ASSERT_EQ(db_ufid_add_use(nullptr, &svo, 0, 0), 0);
    fs_ufid none = fs_ufid_none();
    const uint8_t key[8] = {};
    EXPECT_EQ(gs_release_usage(nullptr, h, &svo, &none, key), 0);
    EXPECT_EQ(zeltest::read_file(name_of(svo)), "server bytes");
    EXPECT_EQ(gs_release_usage(nullptr, h, &svo, &none, key), 0);
    EXPECT_EQ(db_ufid_test_use(nullptr, &svo, 0, 0), FS_UFID_GONE);
    EXPECT_EQ(gs_init_read(nullptr, h, &svo, 1), FS_GS_NO_OBJECT);

    // Made but never counted (its maker died first): dropping a use removes it.
    fs_ufid sdf;
    ASSERT_EQ(db_ufid_get(nullptr, &sdf, 0, 0, "sdf", nullptr, 0, nullptr), 0);
    EXPECT_EQ(db_ufid_dec_use(nullptr, &sdf, 0, 0), 0);
    EXPECT_EQ(db_ufid_test_use(nullptr, &sdf, 0, 0), FS_UFID_GONE);

    // Only the store's lock and the makers' are left in the object folder,
    // and no record.
    for (const auto& e : fs::directory_iterator(node.path("objects")))
        EXPECT_TRUE(e.path().filename() == ".lock" || e.path().filename() == ".makers") << e.path();
    EXPECT_TRUE(zeltest::object_numbers(node.dir()).empty());
}

// A counter behind an existing record (put back by hand): the number is
// passed over, never given to a second object.
TEST(db_ufid, a_counter_behind_an_existing_record_never_reissues_its_number) {
    zeltest::temp_node node;
    fs_ufid first, second;
    ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("a"), &first), 0);
    const int64_t before = zeltest::object_counter(node.dir());
    ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("b"), &second), 0);
    zeltest::set_object_counter(node.dir(), before);
    fs_ufid third;
    ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("c"), &third), 0);
    EXPECT_NE(name_of(third), name_of(second));
    EXPECT_EQ(zeltest::read_file(name_of(second)), "b");
    EXPECT_EQ(zeltest::read_file(name_of(third)), "c");
}

TEST(db_ufid, names_of_none_unknown_foreign_and_gone_ufids) {
    zeltest::temp_node node;
    fs_ufid live, gone;
    ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("a"), &live), 0);
    ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("b"), &gone), 0);
    ASSERT_EQ(db_ufid_dec_use(nullptr, &gone, 0, 0), 0);

    fs_ufid never = live, zero = live, foreign = live;
    never.bytes[0] = 0x99;  // a number this node has not issued
    std::memset(zero.bytes, 0, 4);
    foreign.bytes[9] ^= 0x5A;  // right number, another node's check value
    struct row {
        const char* what;
        fs_ufid ufid;
        int16_t name_rc, test_rc;
    } rows[] = {
        {"none", fs_ufid_none(), FS_UFID_UNKNOWN, FS_UFID_UNKNOWN},
        {"never issued", never, FS_UFID_UNKNOWN, FS_UFID_UNKNOWN},
        {"number 0", zero, FS_UFID_UNKNOWN, FS_UFID_UNKNOWN},
        {"foreign", foreign, FS_UFID_UNKNOWN, FS_UFID_UNKNOWN},
        {"gone", gone, FS_UFID_GONE, FS_UFID_GONE},
        {"live", live, 0, FS_UFID_EXISTS},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        int16_t rc;
        std::string name = name_of(r.ufid, &rc);
        EXPECT_EQ(rc, r.name_rc);
        EXPECT_EQ(name.empty(), rc != 0);
        EXPECT_EQ(db_ufid_test_use(nullptr, &r.ufid, 0, 0), r.test_rc);
    }
}

// Objects are made in the node's objects folder only: any other folder
// given is refused.
TEST(db_ufid, get_makes_new_names_in_the_objects_folder_only) {
    zeltest::temp_node node;
    fs::create_directory(node.path("inbox"));
    struct row {
        const char* type;
        std::string folder;
        bool null_folder;
    } rows[] = {
        {"ago", node.path("objects"), false},
        {"svo", node.path("objects") + "/", false},
        {"sdf", "", false},
        {"ago", "", true},
    };
    std::vector<std::string> seen;
    for (const row& r : rows) {
        SCOPED_TRACE(r.folder);
        fs_ufid u;
        char path[FS_NAME_SIZE];
        ASSERT_EQ(db_ufid_get(nullptr, &u, 0, 0, r.type, r.null_folder ? nullptr : r.folder.c_str(), 0,
                              path),
                  0);
        EXPECT_EQ(fs::path(path).parent_path(), node.path("objects"));
        EXPECT_EQ(fs::path(path).extension(), std::string(".") + r.type);
        EXPECT_EQ(name_of(u), path);
        EXPECT_EQ(db_ufid_test_use(nullptr, &u, 0, 0), FS_UFID_EXISTS);
        for (const auto& s : seen) EXPECT_NE(s, path);
        seen.push_back(path);
    }
    fs_ufid u;
    char path[FS_NAME_SIZE] = "x";
    EXPECT_EQ(db_ufid_get(nullptr, &u, 0, 0, "xyz", nullptr, 0, path), FS_UFID_BAD_REQUEST);
    EXPECT_EQ(db_ufid_get(nullptr, &u, 0, 0, "ago", node.path("missing").c_str(), 0, path),
              FS_UFID_BAD_REQUEST);
    EXPECT_EQ(db_ufid_get(nullptr, &u, 0, 0, "ago", node.path("inbox").c_str(), 0, path), FS_UFID_BAD_REQUEST);
    EXPECT_STREQ(path, "");

    // Sizes the send agent could not send are refused.
    std::vector<uint8_t> big(zelfs::FS_AGENT_OBJECT_MAX + 1, 'a');
    EXPECT_EQ(zelfs::admin_create_agent_object(node.dir(), big, &u), FS_UFID_BAD_REQUEST);
    big.pop_back();
    EXPECT_EQ(zelfs::admin_create_agent_object(node.dir(), big, &u), 0);
    EXPECT_EQ(zelfs::admin_create_server_object(node.dir(), {}, &u), FS_UFID_BAD_REQUEST);
    EXPECT_EQ(zelfs::admin_create_server_object_from_file(node.dir(), node.path("missing"), &u),
              FS_UFID_BAD_REQUEST);
}

TEST(db_ufid, damaged_descriptors_are_refused) {
    zeltest::temp_node node;
    uint32_t h = 0;
    ASSERT_EQ(gs_initiate_svr(nullptr, &h), 0);
    struct row {
        const char* what;
        size_t keep;        // bytes of the record kept
        size_t flip;        // byte flipped (SIZE_MAX: none)
        size_t extra;       // bytes appended
    } rows[] = {
        {"empty", 0, SIZE_MAX, 0},
        {"cut short", 100, SIZE_MAX, 0},
        {"one byte changed", SIZE_MAX, 30, 0},
        {"longer", SIZE_MAX, SIZE_MAX, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fs_ufid svo;
        ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("content"), &svo), 0);
        std::vector<uint8_t> bytes = record_of(node, svo);
        ASSERT_EQ(bytes.size(), 320u);
        if (r.keep != SIZE_MAX) bytes.resize(r.keep);
        if (r.flip != SIZE_MAX) bytes[r.flip] ^= 0x40;
        bytes.insert(bytes.end(), r.extra, 0);
        zeltest::put_object_record_bytes(node.dir(), number_of(svo), bytes);

        int16_t rc;
        EXPECT_EQ(name_of(svo, &rc), "");
        EXPECT_EQ(rc, FS_UFID_STORE_ERROR);
        EXPECT_EQ(db_ufid_test_use(nullptr, &svo, 0, 0), FS_UFID_STORE_ERROR);
        EXPECT_EQ(db_ufid_dec_use(nullptr, &svo, 0, 0), FS_UFID_STORE_ERROR);
        EXPECT_EQ(gs_init_read(nullptr, h, &svo, 1), FS_GS_STORE_ERROR);
    }
}

// A counter row that cannot be read (damaged: negative, zero, past 32 bits,
// text) is passed by, for the objects a receiving agent makes and for those
// zelnode queue makes: numbered past every number a record or a file uses,
// each existing object left as it was, and the counter set right behind
// the new one. A damaged row of another object, numbered where no object
// can be, hides none of the others.
TEST(db_ufid, a_counter_that_cannot_be_read_is_passed_by) {
    for (const char* value : {"-1", "0", "4294967296", "'abc'", "'7abc'"}) {
        SCOPED_TRACE(value);
        zeltest::temp_node node;
        fs_ufid first, second;
        ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("first"), &first), 0);
        ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("second"), &second), 0);
        // A file past both whose record a power cut took back, and a row
        // numbered where no object can be.
        std::ofstream(node.path("objects/00000005.svo")) << "left";
        zeltest::records_sql(node.dir(), "INSERT INTO fs_objects (number, provisional, record) VALUES (8589934592, 0, x'00')");
        zeltest::records_sql(node.dir(), std::string("UPDATE counters SET value = ") + value +
                                             " WHERE name = 'fs_next_number'");
        // A number below the next one that no record has is gone, not unknown
        // and not a failure of the store.
        fs_ufid gone = first;
        gone.bytes[0] = 4;
        EXPECT_EQ(db_ufid_test_use(nullptr, &gone, 0, 0), FS_UFID_GONE);
        fs_ufid received, queued;
        char path[FS_NAME_SIZE];
        ASSERT_EQ(db_ufid_get(nullptr, &received, 0, 0, "svo", nullptr, 0, path), FS_UFID_OK);
        EXPECT_EQ(number_of(received), 6u);
        ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("third"), &queued), 0);
        EXPECT_EQ(number_of(queued), 7u);
        EXPECT_EQ(zeltest::object_counter(node.dir()), 8);
        EXPECT_EQ(zeltest::read_file(name_of(first)), "first");
        EXPECT_EQ(zeltest::read_file(name_of(second)), "second");
        EXPECT_EQ(zeltest::read_file(node.path("objects/00000005.svo")), "left");
    }
}

// A counter put back (restored, or lost and so read as a fresh node's)
// never issues a number in use again: the numbers whose records exist are
// passed over, and the objects that have them keep their records and content.
TEST(db_ufid, a_counter_put_back_never_issues_a_number_in_use) {
    zeltest::temp_node node;
    fs_ufid first, second;
    ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("first"), &first), 0);
    const int64_t earlier = zeltest::object_counter(node.dir());   // number 2 next
    ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("second"), &second), 0);
    const auto records = [&] {
        std::vector<uint8_t> both = record_of(node, first), other = record_of(node, second);
        both.insert(both.end(), other.begin(), other.end());
        return both;
    };
    const std::vector<uint8_t> kept = records();
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "counter lost: number 1 next" : "counter put back: number 2 next");
        if (lost)
            zeltest::records_sql(node.dir(), "DELETE FROM counters");
        else
            zeltest::set_object_counter(node.dir(), earlier);
        fs_ufid third;
        ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("third"), &third), 0);
        EXPECT_NE(std::memcmp(third.bytes, first.bytes, 4), 0);
        EXPECT_NE(std::memcmp(third.bytes, second.bytes, 4), 0);
        EXPECT_EQ(zeltest::read_file(name_of(third)), "third");
        EXPECT_EQ(records(), kept);
        EXPECT_EQ(zeltest::read_file(name_of(first)), "first");
        EXPECT_EQ(zeltest::read_file(name_of(second)), "second");
    }
}

// What a power cut leaves where it took back the commits that made objects
// (their records and the counter past them) but not their data files: a
// file of any type at the next number, and one further on. No new object
// takes such a file over or shares its number, and the files are left as
// they were.
TEST(db_ufid, a_file_left_without_its_record_is_passed_over_whatever_its_type) {
    for (const char* type : {FS_TYPE_AGENT, FS_TYPE_SERVER, FS_TYPE_DATA}) {
        SCOPED_TRACE(type);
        zeltest::temp_node node;
        fs_ufid first;
        ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("first"), &first), 0);
        const int64_t next = zeltest::object_counter(node.dir());
        char name[32];
        std::snprintf(name, sizeof name, "objects/%08llX.%s", static_cast<unsigned long long>(next), type);
        const std::string at_next = node.path(name);
        std::snprintf(name, sizeof name, "objects/%08llX.%s", static_cast<unsigned long long>(next + 2), FS_TYPE_DATA);
        const std::string further = node.path(name);
        std::ofstream(at_next) << "left at next";
        std::ofstream(further) << "left further";

        std::vector<uint32_t> numbers;
        for (const char* what : {"second", "third"}) {
            fs_ufid made;
            ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of(what), &made), 0);
            EXPECT_EQ(zeltest::read_file(name_of(made)), what);
            numbers.push_back(number_of(made));
        }
        EXPECT_EQ(numbers, (std::vector<uint32_t>{uint32_t(next + 3), uint32_t(next + 4)}));
        EXPECT_EQ(zeltest::read_file(at_next), "left at next");
        EXPECT_EQ(zeltest::read_file(further), "left further");
        EXPECT_EQ(zeltest::read_file(name_of(first)), "first");
    }
}

// A record rewritten to name a file outside its own (the checksum made to
// match, as a member of the node's group could) is refused by every call
// and named by the node check; the outside file is never read, written or
// removed. A link planted at the object's own name is not followed.
TEST(db_ufid, a_record_naming_another_file_is_refused_and_the_file_left_alone) {
    zeltest::temp_node node;
    zeltest::temp_dir outside;
    const std::string target = outside.dir() + "/precious";
    uint32_t h = 0;
    ASSERT_EQ(gs_initiate_svr(nullptr, &h), 0);
    struct row {
        const char* what;
        std::string names;   // the path the record is made to hold; empty: a link at its own name
        std::string finding;
    } rows[] = {
        {"an absolute path", target, "names " + target},
        {"a path that climbs out", "objects/../../" + fs::path(outside.dir()).filename().string() + "/precious",
         "names objects/../"},
        {"another object's file", "objects/00000001.svo", "names objects/00000001.svo"},
        {"a link at its own name", "", "which is a symbolic link"},
    };
    fs_ufid keeper;
    ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("object one"), &keeper), 0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::ofstream(target, std::ios::binary | std::ios::trunc) << "precious bytes";
        fs_ufid svo;
        ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("precious bytes"), &svo), 0);
        const std::string own = name_of(svo);
        if (r.names.empty()) {
            fs::remove(own);
            fs::create_symlink(target, own);
        } else {
            zelfs::object_record rec;
            ASSERT_TRUE(zelfs::decode_record(record_of(node, svo), &rec));
            rec.path = r.names;
            std::vector<uint8_t> bytes(zelfs::RECORD_SIZE);
            zelfs::encode_record(rec, std::span<uint8_t, zelfs::RECORD_SIZE>(bytes.data(), zelfs::RECORD_SIZE));
            zeltest::put_object_record_bytes(node.dir(), number_of(svo), bytes);
        }
        std::vector<std::string> findings;
        EXPECT_GE(zelfs::admin_check_store(node.dir(), true, findings), 1u);
        const std::string all = ::testing::PrintToString(findings);
        EXPECT_NE(all.find(r.finding), std::string::npos) << all;

        uint8_t buffer[64];
        uint32_t count = 0;
        if (gs_init_read(nullptr, h, &svo, 1) == FS_GS_OK) {
            EXPECT_NE(gs_read(nullptr, h, buffer, sizeof buffer, &count), FS_GS_LAST) << "read through " << r.what;
            (void)gs_term_read(nullptr, h);
        }
        if (!r.names.empty()) {
            int16_t rc;
            EXPECT_EQ(name_of(svo, &rc), "");
            EXPECT_EQ(rc, FS_UFID_STORE_ERROR);
            EXPECT_EQ(db_ufid_dec_use(nullptr, &svo, 0, 0), FS_UFID_STORE_ERROR);
        } else {
            EXPECT_EQ(db_ufid_dec_use(nullptr, &svo, 0, 0), 0);   // removes the link, not what it names
        }
        EXPECT_EQ(zeltest::read_file(target), "precious bytes");
        zeltest::records_sql(node.dir(), "DELETE FROM fs_objects WHERE number = " + std::to_string(number_of(svo)));
        fs::remove(own);
    }
    EXPECT_EQ(zeltest::read_file(name_of(keeper)), "object one");
}

// A node folder copied whole, or moved, keeps working on its own files: its
// records name their data files relative to the node, so the copy reads and
// removes its own and never the original's.
TEST(db_ufid, a_copied_or_moved_node_works_on_its_own_files_only) {
    zeltest::temp_dir parent;
    const std::string original = parent.dir() + "/a", copy = parent.dir() + "/b", moved = parent.dir() + "/c";
    ASSERT_EQ(zelco::create_node_folders(original), 0);
    setenv("OSTMBASE", original.c_str(), 1);
    fs_ufid u;
    ASSERT_EQ(zelfs::admin_create_server_object(original, bytes_of("the object"), &u), 0);
    const std::string file = name_of(u);
    zel::records::forget(original);
    zeltest::copy_node(original, copy);

    setenv("OSTMBASE", copy.c_str(), 1);
    EXPECT_EQ(name_of(u), copy + "/objects/" + fs::path(file).filename().string());
    EXPECT_EQ(zeltest::read_file(name_of(u)), "the object");
    EXPECT_EQ(db_ufid_dec_use(nullptr, &u, 0, 0), 0);   // the copy's object removed
    EXPECT_EQ(db_ufid_test_use(nullptr, &u, 0, 0), FS_UFID_GONE);
    EXPECT_EQ(zeltest::read_file(file), "the object") << "the original's file was touched";

    ASSERT_EQ(std::rename(original.c_str(), moved.c_str()), 0);
    setenv("OSTMBASE", moved.c_str(), 1);
    EXPECT_EQ(db_ufid_test_use(nullptr, &u, 0, 0), FS_UFID_EXISTS);
    EXPECT_EQ(zeltest::read_file(name_of(u)), "the object");
    EXPECT_EQ(name_of(u).rfind(moved + "/objects/", 0), 0u) << name_of(u);
    unsetenv("OSTMBASE");
}

TEST(db_ufid, two_nodes_are_independent) {
    zeltest::temp_node a;
    uint32_t ha = 0;
    ASSERT_EQ(gs_initiate_svr(nullptr, &ha), 0);
    zeltest::temp_node b;  // OSTMBASE now names b
    uint32_t hb = 0;
    ASSERT_EQ(gs_initiate_svr(nullptr, &hb), 0);

    fs_ufid ua, ub;
    ASSERT_EQ(zelfs::admin_create_server_object(a.dir(), bytes_of("from a"), &ua), 0);
    ASSERT_EQ(zelfs::admin_create_server_object(b.dir(), bytes_of("from b!"), &ub), 0);
    EXPECT_EQ(std::memcmp(ua.bytes, ub.bytes, 4), 0);  // both nodes' first object
    EXPECT_FALSE(fs_ufid_equal(ua, ub));

    auto read_one = [](uint32_t h, const fs_ufid& u) {
        char buf[64];
        uint32_t n = 0;
        if (gs_init_read(nullptr, h, &u, 1) != 0) return std::string("?");
        int16_t rc = gs_read(nullptr, h, buf, sizeof buf, &n);
        EXPECT_EQ(gs_term_read(nullptr, h), 0);
        return rc == FS_GS_LAST ? std::string(buf, n) : std::string("?");
    };
    EXPECT_EQ(read_one(ha, ua), "from a");
    EXPECT_EQ(read_one(hb, ub), "from b!");
    EXPECT_EQ(gs_init_read(nullptr, ha, &ub, 1), FS_GS_NO_OBJECT);

    EXPECT_EQ(db_ufid_test_use(nullptr, &ua, 0, 0), FS_UFID_UNKNOWN);
    EXPECT_EQ(db_ufid_dec_use(nullptr, &ub, 0, 0), 0);  // removes b's object only
    EXPECT_EQ(db_ufid_test_use(nullptr, &ub, 0, 0), FS_UFID_GONE);
    EXPECT_EQ(read_one(ha, ua), "from a");
    setenv("OSTMBASE", a.dir().c_str(), 1);
    EXPECT_EQ(db_ufid_test_use(nullptr, &ua, 0, 0), FS_UFID_EXISTS);
    setenv("OSTMBASE", b.dir().c_str(), 1);  // b's fixture puts back a's name when it ends
}

// Objects made and counted in one step of the records commit together when
// the step ends, or not at all: a process that dies in the middle of the
// step (here at each of its calls) leaves no object made but uncounted.
TEST(db_ufid, a_step_commits_its_objects_together_or_not_at_all) {
    zeltest::temp_node node;
    fs_ufid svo, sdf;
    const auto make_both = [&](int die_after) {
        int calls = 0;
        const auto call = [&](int16_t rc) {
            EXPECT_EQ(rc, 0);
            if (++calls == die_after) _exit(0);   // as a kill: nothing of the step runs on
        };
        return fs_records_step([&] {
            call(db_ufid_get(nullptr, &svo, 0, 0, "svo", nullptr, 0, nullptr));
            call(db_ufid_get(nullptr, &sdf, 0, 0, "sdf", nullptr, 0, nullptr));
            call(db_ufid_add_use(nullptr, &svo, 0, 0));
            call(db_ufid_add_use(nullptr, &sdf, 0, 0));
        });
    };
    for (int die_after = 1; die_after <= 4; ++die_after) {
        const pid_t pid = fork();
        if (pid == 0) _exit(make_both(die_after) == 0 ? 1 : 2);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "died after call " << die_after;
        EXPECT_TRUE(zeltest::object_numbers(node.dir()).empty()) << "died after call " << die_after;
    }
    ASSERT_EQ(make_both(0), 0);
    EXPECT_EQ(zeltest::object_numbers(node.dir()).size(), 2u);
    // Each counted once: one dropped use removes it.
    for (const fs_ufid* u : {&svo, &sdf}) {
        EXPECT_EQ(db_ufid_dec_use(nullptr, u, 0, 0), 0);
        EXPECT_EQ(db_ufid_test_use(nullptr, u, 0, 0), FS_UFID_GONE);
    }
}

}  // namespace
