// UFIDs: names, use counts, folders, damaged descriptors and independent
// nodes, against real files of nodes in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "zelfs_admin.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"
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

// The descriptor file of a UFID: <node>/objects/<number as 8 hex digits>.rec.
std::string record_of(const zeltest::temp_node& node, const fs_ufid& u) {
    const uint32_t number = zeltest::raw::of(u.bytes).u32(0);
    char name[16];
    std::snprintf(name, sizeof name, "%08X.rec", number);
    return node.path("objects/") + name;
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
    EXPECT_FALSE(fs::exists(record_of(node, ago)));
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

    // Only our own files are left in the object folder.
    for (const auto& e : fs::directory_iterator(node.path("objects")))
        EXPECT_TRUE(e.path().filename() == "counter" || e.path().filename() == ".lock") << e.path();
}

// The counter and a new object's record share one folder sync: after a
// power cut the record may be there with the counter still before it. The
// number is then passed over, never given to a second object.
TEST(db_ufid, a_counter_behind_an_existing_record_never_reissues_its_number) {
    zeltest::temp_node node;
    fs_ufid first, second;
    const std::string counter = node.path("objects/counter");
    ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("a"), &first), 0);
    const std::string before = zeltest::read_file(counter);
    ASSERT_EQ(zelfs::admin_create_agent_object(node.dir(), bytes_of("b"), &second), 0);
    // As if the power went before the counter's new name was durable.
    std::ofstream(counter, std::ios::binary | std::ios::trunc) << before;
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

TEST(db_ufid, get_makes_new_names_in_the_given_folder) {
    zeltest::temp_node node;
    fs::create_directory(node.path("inbox"));
    struct row {
        const char* type;
        std::string folder;
        bool null_folder;
        std::string expect_dir;
    } rows[] = {
        {"ago", node.path("inbox"), false, node.path("inbox")},
        {"svo", node.path("inbox") + "/", false, node.path("inbox")},
        {"sdf", "", false, node.path("objects")},
        {"ago", "", true, node.path("objects")},
    };
    std::vector<std::string> seen;
    for (const row& r : rows) {
        SCOPED_TRACE(r.folder);
        fs_ufid u;
        char path[FS_NAME_SIZE];
        ASSERT_EQ(db_ufid_get(nullptr, &u, 0, 0, r.type, r.null_folder ? nullptr : r.folder.c_str(), 0,
                              path),
                  0);
        EXPECT_EQ(fs::path(path).parent_path(), r.expect_dir);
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
    std::string deep = node.path(std::string(100, 'd') + "/" + std::string(140, 'e'));
    fs::create_directories(deep);  // a name in it would not fit the 256-byte buffers
    EXPECT_EQ(db_ufid_get(nullptr, &u, 0, 0, "ago", deep.c_str(), 0, path), FS_UFID_BAD_REQUEST);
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
        std::string rec = record_of(node, svo);
        std::string bytes = zeltest::read_file(rec);
        ASSERT_EQ(bytes.size(), 320u);
        if (r.keep != SIZE_MAX) bytes.resize(r.keep);
        if (r.flip != SIZE_MAX) bytes[r.flip] ^= 0x40;
        bytes.append(r.extra, '\0');
        std::ofstream(rec, std::ios::binary | std::ios::trunc) << bytes;

        int16_t rc;
        EXPECT_EQ(name_of(svo, &rc), "");
        EXPECT_EQ(rc, FS_UFID_STORE_ERROR);
        EXPECT_EQ(db_ufid_test_use(nullptr, &svo, 0, 0), FS_UFID_STORE_ERROR);
        EXPECT_EQ(db_ufid_dec_use(nullptr, &svo, 0, 0), FS_UFID_STORE_ERROR);
        EXPECT_EQ(gs_init_read(nullptr, h, &svo, 1), FS_GS_STORE_ERROR);
    }
}

// A counter put back (restored, or lost and so read as a fresh node's)
// never issues a number in use again: the numbers whose records exist are
// passed over, and the objects that have them keep their records and content.
TEST(db_ufid, a_counter_put_back_never_issues_a_number_in_use) {
    zeltest::temp_node node;
    const std::string counter = node.path("objects/counter");
    fs_ufid first, second;
    ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("first"), &first), 0);
    const std::string earlier = zeltest::read_file(counter);   // number 2 next
    ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("second"), &second), 0);
    const std::string records = zeltest::read_file(record_of(node, first)) + zeltest::read_file(record_of(node, second));
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "counter lost: number 1 next" : "counter put back: number 2 next");
        if (lost)
            fs::remove(counter);
        else
            std::ofstream(counter, std::ios::binary | std::ios::trunc) << earlier;
        fs_ufid third;
        ASSERT_EQ(zelfs::admin_create_server_object(node.dir(), bytes_of("third"), &third), 0);
        EXPECT_NE(std::memcmp(third.bytes, first.bytes, 4), 0);
        EXPECT_NE(std::memcmp(third.bytes, second.bytes, 4), 0);
        EXPECT_EQ(zeltest::read_file(name_of(third)), "third");
        EXPECT_EQ(zeltest::read_file(record_of(node, first)) + zeltest::read_file(record_of(node, second)), records);
        EXPECT_EQ(zeltest::read_file(name_of(first)), "first");
        EXPECT_EQ(zeltest::read_file(name_of(second)), "second");
    }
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

}  // namespace
