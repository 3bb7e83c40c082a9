// The RB API stand-in: block checks, the spool back end and the scripted one.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"
#include "zel_cursor.h"
#include "zelrb.h"

namespace {

namespace fs = std::filesystem;

// Drives rb_api with hand-built request blocks and checks both its return codes and the files left
// in a temporary node. A start writes its handle back into the very block it was given, and the
// send and stop blocks that follow copy the handle from there. Every test makes its own node, so
// no kept files carry over.
std::vector<uint8_t> block(uint16_t code, size_t size, const uint8_t* handle = nullptr) {
    std::vector<uint8_t> b(size, 0);
    zel::byte_writer w(b.data(), b.size());
    w.put_u16_le(code);
    w.put_u16_le(static_cast<uint16_t>(size));
    if (handle) std::memcpy(b.data() + RB_OFF_HANDLE, handle, RB_HANDLE_SIZE);
    return b;
}

// The rest of the name field stays zero from block(), which ends a short name; the cap keeps a
// long one inside the field.
std::vector<uint8_t> start_block(const std::string& rb_name) {
    auto b = block(RB_REQ_START, RB_START_SIZE);
    std::memcpy(b.data() + RB_START_OFF_NAME, rb_name.data(), std::min(rb_name.size(), RB_NAME_SIZE));
    return b;
}

std::vector<fs::path> files_in(const std::string& dir) {
    std::vector<fs::path> out;
    // A folder that was never made counts as empty, where the iterator would throw.
    if (fs::exists(dir))
        for (const auto& f : fs::directory_iterator(dir)) out.push_back(f.path());
    return out;
}

TEST(rb_api, the_spool_keeps_each_accepted_block_per_rb_name) {
    zeltest::temp_node node;
    auto start = start_block("RB.ONE");
    ASSERT_EQ(rb_api(nullptr, start.data()), RB_OK);
    // Points into the start block, which must therefore outlive its uses.
    const uint8_t* handle = start.data() + RB_OFF_HANDLE;
    auto send = block(RB_REQ_SEND, 40, handle);
    // The data begins at byte 32, so these 8 bytes fill the 40-byte block exactly.
    std::memcpy(send.data() + 32, "RECORD!!", 8);
    ASSERT_EQ(rb_api(nullptr, send.data()), RB_OK);
    auto files = files_in(node.path("rb/RB.ONE"));
    ASSERT_EQ(files.size(), 1u);
    const std::string kept = zeltest::read_file(files[0].string());
    EXPECT_EQ(kept, std::string(send.begin(), send.end()));

    auto stop = block(RB_REQ_STOP, RB_STOP_SIZE, handle);
    EXPECT_EQ(rb_api(nullptr, stop.data()), RB_OK);
    EXPECT_EQ(rb_api(nullptr, send.data()), RB_BAD_HANDLE);   // the link is closed
    // Neither the stop nor the refused send touched the kept file.
    EXPECT_EQ(files_in(node.path("rb/RB.ONE")).size(), 1u);
}

TEST(rb_api, refuses_bad_blocks_and_rb_names_that_are_no_plain_folder_name) {
    zeltest::temp_node node;
    for (const char* name : {"", "..", ".hidden", "a/b", "../../etc", "with blank"}) {
        auto start = start_block(name);
        EXPECT_EQ(rb_api(nullptr, start.data()), RB_BAD_NAME) << name;
    }
    EXPECT_FALSE(fs::exists(node.path("etc")));
    auto wrong_length = block(RB_REQ_START, 100);
    EXPECT_EQ(rb_api(nullptr, wrong_length.data()), RB_BAD_REQUEST);
    auto unknown = block(0x1234, 28);
    EXPECT_EQ(rb_api(nullptr, unknown.data()), RB_BAD_REQUEST);
    // 32 bytes are the header alone; the 40-byte send below gets as far as the handle lookup.
    auto header_only = block(RB_REQ_SEND, 32);
    EXPECT_EQ(rb_api(nullptr, header_only.data()), RB_BAD_REQUEST);
    // Read as two little-endian u32s this is sequence 0x04030201 of process 0x08070605, which no
    // start handed out.
    uint8_t none[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto send = block(RB_REQ_SEND, 40, none);
    EXPECT_EQ(rb_api(nullptr, send.data()), RB_BAD_HANDLE);
}

}  // namespace
