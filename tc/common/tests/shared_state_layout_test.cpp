// The shared segments as the node administration program creates them, read
// back from the segment files as raw bytes at the offsets of the layout
// tables, not through the structs: a struct and a creator that agree on a
// wrong offset would both pass a struct-based check.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "tc/common/tws.h"   // compiled here until the common services include it
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"
#include "zel_node.h"

namespace {

// A segment file's record: the file without the trailer that names it.
std::string record_of(const std::string& path) {
    const std::string file = zeltest::read_file(path);
    EXPECT_GE(file.size(), zelco::SEGMENT_TRAILER_SIZE) << path;
    if (file.size() < zelco::SEGMENT_TRAILER_SIZE) return {};
    EXPECT_EQ(file.substr(file.size() - zelco::SEGMENT_TRAILER_SIZE, 8), "ZELSEG01") << path;
    return file.substr(0, file.size() - zelco::SEGMENT_TRAILER_SIZE);
}

using zeltest::temp_node;

using zeltest::raw;

std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), '\0'); }

const char CONFIG[] =
    "# two connections, small pools\n"
    "local RGN=NETA REN=NODEA\n"
    "select_timeout 45\n"
    "pools tx=7 muid=5 cmuq=3\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1 SELECT_TIMEOUT=25 RETRY_LIMIT=4 "
    "CRMU_LIMIT=6\n"
    "connection NAME=LUPARTNER16CHARS RGN=NETC REN=NODEC TYPE=lu62 SYMDEST=SYMDEST1 PARTNER_LU=NETC.LU1 "
    "MODE=SNASVCMG\n";

class created_node : public ::testing::Test {
protected:
    temp_node node;

    void SetUp() override {
        const std::string cfg = node.path("node.cfg");
        std::ofstream(cfg) << CONFIG;
        std::string out;
        const int status = zeltest::run_program({zeltest::bin_path("zelnode"), "init", cfg}, &out);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    }

    // The record the tasks map: the file without its trailer.
    raw segment(const char* name) { return raw{record_of(node.path(std::string("shm/") + name))}; }
};

TEST_F(created_node, segment_files_have_their_exact_sizes) {
    EXPECT_EQ(segment("MOXNGCTL").bytes.size(), 198500u);
    EXPECT_EQ(segment("MOXTCTXS").bytes.size(), 179212u + 7 * 48);
    EXPECT_EQ(segment("MOXTCMUS").bytes.size(), 134412u + 5 * 68);
    EXPECT_EQ(segment("MOXTCCQS").bytes.size(), 19212u + 3 * 128);
    // Lock owners: 16 bytes per lock slot, then a 208-byte journal per
    // connection and direction, then a 16-byte resynchronisation claimer
    // per connection and direction and 512 count holdings of 32 bytes; none
    // yet.
    const raw owners = segment("MOXTCMLO");
    EXPECT_EQ(owners.bytes.size(), 16u * 16000 + 208u * 1600 + 16u * 1600 + 32u * 512);
    EXPECT_TRUE(owners.zero(0, owners.bytes.size()));
}

TEST_F(created_node, control_segment_holds_flags_names_holds_connections_and_tokens) {
    const raw c = segment("MOXNGCTL");
    ASSERT_EQ(c.bytes.size(), 198500u);
    EXPECT_EQ(c.i16(52), 0);            // tc_exit_flag: run
    EXPECT_NE(c.u16(56), 0);            // ready
    EXPECT_EQ(c.u16(58), 0);            // shutdown_flag
    EXPECT_EQ(c.text(60, 8), padded("NETA", 8));
    EXPECT_EQ(c.text(68, 8), padded("NODEA", 8));
    for (size_t conn : {0u, 1u, 2u, 799u}) {
        const size_t h = 84 + conn * 8;
        EXPECT_EQ(c.u16(h), 0xFFFF) << conn;   // no hold record
        EXPECT_EQ(c.u16(h + 2), 0) << conn;    // hold type none
        EXPECT_EQ(c.u32(h + 4), 0u) << conn;
    }
    EXPECT_EQ(c.u32(6488), 45u);   // node select timeout
    EXPECT_EQ(c.u16(6492), 0);     // send tasks
    EXPECT_EQ(c.u16(6494), 0);     // receive tasks
    EXPECT_EQ(c.u16(6496), 2);     // connection count

    const size_t tcp = 6500;
    EXPECT_EQ(c.text(tcp, 16), padded("PARTNER1", 16));
    EXPECT_EQ(c.text(tcp + 16, 8), padded("NETB", 8));
    EXPECT_EQ(c.text(tcp + 24, 8), padded("NODEB", 8));
    EXPECT_EQ(c.u16(tcp + 36), 4);       // retry limit
    EXPECT_EQ(c.u16(tcp + 50), 6);       // completion reports per reset
    EXPECT_TRUE(c.zero(tcp + 60, 16));   // task and conversation counts, failed-allocation times
    EXPECT_EQ(c.u8(tcp + 76), 2);        // TCP/IP
    EXPECT_EQ(c.text(tcp + 80, 64), padded("127.0.0.1", 64));
    EXPECT_EQ(c.u32(tcp + 144), 25u);

    const size_t lu = 6500 + 160;
    EXPECT_EQ(c.text(lu, 16), "LUPARTNER16CHARS");   // all 16 bytes, no terminator
    EXPECT_EQ(c.u16(lu + 36), 3);                     // default retry limit
    EXPECT_EQ(c.u8(lu + 76), 1);                      // LU 6.2
    for (size_t block : {lu + 80, lu + 120}) {        // one block per direction
        EXPECT_EQ(c.text(block, 12), padded("SYMDEST1", 12));
        EXPECT_EQ(c.text(block + 12, 20), padded("NETC.LU1", 20));
        EXPECT_EQ(c.text(block + 32, 8), "SNASVCMG");
    }
    EXPECT_TRUE(c.zero(6500 + 2 * 160, 160));   // beyond the count

    for (size_t n : {0u, 1u, 999u, 1000u, 15999u}) {
        EXPECT_EQ(c.u16(134500 + n * 4), 0) << n;           // free
        EXPECT_EQ(c.u16(134500 + n * 4 + 2), 0xFFFF) << n;  // no connection
    }
}

TEST_F(created_node, transmission_lists_are_empty_and_every_entry_free_and_chained) {
    const raw t = segment("MOXTCTXS");
    ASSERT_EQ(t.bytes.size(), 179212u + 7 * 48);
    for (size_t conn : {0u, 1u, 799u}) {
        for (size_t prty : {0u, 17u}) {
            const size_t q = conn * 224 + prty * 12;
            EXPECT_EQ(t.i32(q), -1);
            EXPECT_EQ(t.i32(q + 4), -1);
            EXPECT_EQ(t.u16(q + 8), 0);
            EXPECT_EQ(t.u16(q + 10), 0);
        }
        EXPECT_EQ(t.i32(conn * 224 + 216), -1);   // timer list
        EXPECT_EQ(t.i32(conn * 224 + 220), -1);
    }
    EXPECT_EQ(t.u16(179200), 7);   // pool_max
    EXPECT_EQ(t.u16(179202), 0);   // pool_used
    EXPECT_EQ(t.i32(179204), 0);   // free_head
    EXPECT_EQ(t.i32(179208), 6);   // free_tail
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(t.u16(179212 + i * 48), 0) << i;
        EXPECT_EQ(t.i32(179212 + i * 48 + 4), i < 6 ? i + 1 : -1) << i;
    }
}

TEST_F(created_node, muid_registries_are_flagged_never_reset_with_an_empty_pool_chain) {
    const raw m = segment("MOXTCMUS");
    ASSERT_EQ(m.bytes.size(), 134412u + 5 * 68);
    EXPECT_TRUE(m.zero(0, 64000));   // lock tables
    for (size_t conn : {0u, 1u, 799u}) {
        for (size_t dir : {0u, 1u}) {
            const size_t r = 64000 + conn * 88 + dir * 44;
            EXPECT_EQ(m.u16(r), 0xFFFF);   // no registry record yet
            EXPECT_EQ(m.u16(r + 2), 0x1);  // never reset
            EXPECT_TRUE(m.zero(r + 4, 20));
            EXPECT_EQ(m.i32(r + 24), 1);   // next MU_ID
            for (size_t link : {28u, 32u, 36u, 40u}) EXPECT_EQ(m.i32(r + link), -1);
        }
    }
    EXPECT_EQ(m.u16(134400), 5);
    EXPECT_EQ(m.u16(134402), 0);
    EXPECT_EQ(m.i32(134404), 0);
    EXPECT_EQ(m.i32(134408), 4);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(m.u16(134412 + i * 68), 0) << i;
        EXPECT_EQ(m.i32(134412 + i * 68 + 4), i < 4 ? i + 1 : -1) << i;
    }
}

TEST_F(created_node, control_message_queues_are_empty_with_a_chained_pool) {
    const raw q = segment("MOXTCCQS");
    ASSERT_EQ(q.bytes.size(), 19212u + 3 * 128);
    for (size_t conn : {0u, 1u, 799u}) {
        for (size_t dir : {0u, 1u}) {
            const size_t h = conn * 24 + dir * 12;
            EXPECT_EQ(q.i32(h), -1);
            EXPECT_EQ(q.i32(h + 4), -1);
            EXPECT_EQ(q.u16(h + 8), 0);
            EXPECT_EQ(q.u16(h + 10), 0);
        }
    }
    EXPECT_EQ(q.u16(19200), 3);
    EXPECT_EQ(q.u16(19202), 0);
    EXPECT_EQ(q.i32(19204), 0);
    EXPECT_EQ(q.i32(19208), 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(q.u16(19212 + i * 128), 0) << i;
        EXPECT_EQ(q.i32(19212 + i * 128 + 4), i < 2 ? i + 1 : -1) << i;
    }
}

TEST(shared_state_defaults, pools_default_to_2000_2000_1000_entries) {
    temp_node node;
    const std::string cfg = node.path("node.cfg");
    std::ofstream(cfg) << "local RGN=A REN=B\n";
    std::string out;
    const int status = zeltest::run_program({zeltest::bin_path("zelnode"), "init", cfg}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(record_of(node.path("shm/MOXTCTXS")).size(), 179212u + 2000 * 48);
    EXPECT_EQ(record_of(node.path("shm/MOXTCMUS")).size(), 134412u + 2000 * 68);
    EXPECT_EQ(record_of(node.path("shm/MOXTCCQS")).size(), 19212u + 1000 * 128);
    const raw c{zeltest::read_file(node.path("shm/MOXNGCTL"))};
    EXPECT_EQ(c.u32(6488), 60u);   // default select timeout
    EXPECT_EQ(c.u16(6496), 0);
}

}  // namespace
