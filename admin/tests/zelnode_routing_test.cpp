// zelnode routing on a real node: the notices on ZELNGRTQ, each with the
// secure-list entry it hands over and the files of its objects; a notice
// whose entry is gone or was replaced says so.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "admin/tests/zelnode_run.h"
#include "tests/support/node_fixture.h"
#include "zelco.h"

namespace {

using zeltest::temp_node;
using zeltest::zelnode;

const char CONFIG[] =
    "local RGN=NETA REN=NODEA\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n";

// The order in SetUp matters: zelnode init creates the node's queues, and only then can this
// process start its own task and open them. Both handles stay open for the test, so its notices go
// onto the same queues that the zelnode processes read.
struct routing_node : ::testing::Test {
    temp_node node;
    void* ws = nullptr;
    co_secq_handle seq = 0, rtq = 0;
    void SetUp() override {
        const std::string cfg = node.path("node.cfg");
        std::ofstream(cfg) << CONFIG;
        const auto r = zelnode({"init", cfg});
        ASSERT_EQ(r.code, 0) << r.out;
        ws = co_init_task("zelnode_routing_test", 16, 0);
        ASSERT_NE(ws, nullptr);
        ASSERT_EQ(co_open_secq(ws, "ZELNGSEQ", &seq, 100, 512, "DX"), 0);
        ASSERT_EQ(co_open_secq(ws, "ZELNGRTQ", &rtq, 100, 32, "F "), 0);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an assertion in SetUp failed, so ws may still be null
        // here.
        if (ws) (void)coi_term_task(ws, 0);  // the test is over
    }
    // A notice for entry `id` with `key`, laid out byte by byte: id
    // little-endian, two zero bytes, the key.
    void notice(uint16_t id, const uint8_t (&key)[8]) {
        // Id 300 (0x012C) gives the bytes 2C 01 00 00, and the key fills bytes 4 to 11.
        uint8_t n[12] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0};
        std::copy(key, key + 8, n + 4);
        uint16_t nid = 0;
        uint8_t nkey[8];
        ASSERT_EQ(co_add_secq(ws, rtq, n, sizeof n, &nid, nkey), 0);
    }
};

TEST_F(routing_node, each_notice_shows_the_entry_it_hands_over_with_its_object_files_or_why_it_cannot) {
    const std::string server = node.path("server.bin");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before zelnode reads it.
    std::ofstream(server, std::ios::binary) << std::string(5000, 's');
    const auto q = zelnode({"queue", "PARTNER1", "--server", server});
    ASSERT_EQ(q.code, 0) << q.out;
    // atoi takes the leading digits, so this relies on queue printing the new entry's id first.
    const auto id = static_cast<uint16_t>(std::atoi(q.out.c_str()));
    std::string element(33712, '\0');
    // The length goes in as the size of the buffer. The call also yields the entry's key, which a
    // notice needs to match the entry.
    uint32_t length = static_cast<uint32_t>(element.size());
    uint8_t key[8];
    ASSERT_EQ(co_getelt_secq(ws, seq, element.data(), &length, id, key), 0);
    notice(id, key);
    // The right id with a foreign key stands for an entry that was replaced after its notice was
    // written.
    uint8_t other_key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    notice(id, other_key);
    // Only one entry was queued on this fresh node, so an id 40 higher names none.
    notice(static_cast<uint16_t>(id + 40), key);

    const auto r = zelnode({"routing"});
    ASSERT_EQ(r.code, 0) << r.out;
    // Each piece is looked for anywhere in the output, so their order is not checked. Pieces stop
    // before values the test cannot predict, such as the UFID.
    for (const std::string& line : {
             std::string("routing notices (ZELNGRTQ): 3\n"),
             "hands over secure-list entry " + std::to_string(id) + ", key ",
             "  entry " + std::to_string(id) + ": distribution, priority X'F0', origin NETA.NODEA at ",
             std::string("      handed to routing by notice "),
             std::string("      server object: 5000 bytes, UFID "),
             std::string("      server object file: " + node.dir()),
             std::string("      arrived on no connection, restart point nothing received\n"),
             std::string(": the notice names an entry that was replaced\n"),
             std::string("    its entry is not on the secure list (result "),
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST_F(routing_node, a_node_without_notices_shows_none) {
    const auto r = zelnode({"routing"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The whole output is compared, so any line after the count would fail the test.
    EXPECT_EQ(r.out, "routing notices (ZELNGRTQ): 0\n");
}

}  // namespace
