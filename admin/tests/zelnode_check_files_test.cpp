// zelnode check on the node's files: a segment file that is not the segment
// it is named for (right size, wrong bytes) is found and never repaired
// against; a garbled file-server record or counter is found, and the counter,
// the one thing that can be rebuilt, is repaired so that queueing works again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "admin/tests/zelnode_run.h"
#include "tests/support/node_fixture.h"

namespace {

using zeltest::zelnode;

const char CONFIG[] =
    "local RGN=NETA REN=NODEA\n"
    "pools tx=4 muid=4 cmuq=4\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n";

struct check_files : ::testing::Test {
    zeltest::temp_node node;
    std::string server;

    void SetUp() override {
        const std::string cfg = node.path("node.cfg");
        std::ofstream(cfg) << CONFIG;
        ASSERT_EQ(zelnode({"init", cfg}).code, 0);
        server = node.path("server.bin");
        std::ofstream(server) << std::string(1000, 's');
    }
    void put(const std::string& relative, const std::string& bytes) {
        std::ofstream(node.path(relative), std::ios::binary | std::ios::trunc) << bytes;
    }
    zeltest::zelnode_result queue() { return zelnode({"queue", "PARTNER1", "--server", server}); }
    void expect_check(const std::vector<std::string>& args, int code, const std::string& line) {
        const auto r = zelnode(args);
        EXPECT_EQ(r.code, code) << r.out;
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
};

TEST_F(check_files, a_segment_of_the_right_size_filled_with_garbage_is_found_and_not_repaired_against) {
    ASSERT_EQ(queue().code, 0);
    for (const char* name : {"MOXNGCTL", "MOXTCTXS", "MOXTCMUS", "MOXTCCQS", "MOXTCMLO"}) {
        const std::string path = std::string("shm/") + name;
        const std::string good = zeltest::read_file(node.path(path));
        const std::string garbage(good.size(), '\x5A');
        put(path, garbage);
        const std::string line = std::string("segment ") + name + " has no segment trailer (garbled)";
        expect_check({"check"}, 1, line);
        expect_check({"check", "--repair"}, 1, "a damaged segment cannot be repaired");
        EXPECT_EQ(zeltest::read_file(node.path(path)), garbage) << name;
        EXPECT_NE(queue().code, 0) << name;   // no task maps it either
        put(path, good);
        expect_check({"check"}, 0, "is consistent");
    }
    // A segment of another facility beside them is held to the same.
    put("shm/ZELSWMEM", std::string(100, '\0'));
    expect_check({"check"}, 1, "segment ZELSWMEM has no segment trailer");
}

TEST_F(check_files, a_counter_behind_is_found_and_repaired_past_every_object) {
    ASSERT_EQ(queue().code, 0);
    ASSERT_EQ(queue().code, 0);   // objects 1 and 2
    // A counter set back by hand: the check finds it and sets it past every
    // number in use; the node goes on past them without a repair too.
    zeltest::set_object_counter(node.dir(), 1);
    expect_check({"check"}, 1, "the object counter says 00000001 next, object 00000002 exists");
    expect_check({"check", "--repair"}, 3, "the object counter set to 00000003 next");
    zeltest::set_object_counter(node.dir(), 1);
    ASSERT_EQ(queue().code, 0);
    EXPECT_EQ(zeltest::object_record_kind(node.dir(), 3), 0);
    expect_check({"check"}, 0, "is consistent");
}

// A data file that no record names (a removal cut short after its record
// went) is found, and removed by the repair.
TEST_F(check_files, a_data_file_no_record_names_is_found_and_removed_by_the_repair) {
    ASSERT_EQ(queue().code, 0);
    put("objects/00000009.svo", "left behind");
    expect_check({"check"}, 1, "file server: objects/00000009.svo is named by no record");
    expect_check({"check", "--repair"}, 3, "file server: objects/00000009.svo removed");
    EXPECT_FALSE(std::filesystem::exists(node.path("objects/00000009.svo")));
    expect_check({"check"}, 0, "is consistent");
}

TEST_F(check_files, a_garbled_record_or_a_short_object_is_found_and_left_as_it_is) {
    ASSERT_EQ(queue().code, 0);
    const std::vector<uint8_t> good = zeltest::object_record_bytes(node.dir(), 1);
    ASSERT_FALSE(good.empty());
    std::vector<uint8_t> bad = good;
    bad[100] ^= 1;
    zeltest::put_object_record_bytes(node.dir(), 1, bad);
    expect_check({"check"}, 1, "file server: record of object 00000001 is garbled");
    expect_check({"check", "--repair"}, 1, "1 faults found, 1 remain");
    EXPECT_EQ(zeltest::object_record_bytes(node.dir(), 1), bad);
    zeltest::put_object_record_bytes(node.dir(), 1, good);
    put("objects/00000001.svo", "short");
    expect_check({"check"}, 1, "says 1000 bytes, its file");
}

}  // namespace
