// A node made before the records database: refused by every program with
// the command that converts it, and converted by it once, also when run
// again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/zelfs/fs_store.h"
#include "tests/support/node_fixture.h"
#include "zel_cursor.h"
#include "zel_durable.h"
#include "zel_records.h"

namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An element file as nodes before the database wrote them.
std::vector<uint8_t> old_element(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> file(20 + data.size());
    zel::byte_writer out(file.data(), file.size());
    out.put_u32_le(0x31515345);
    out.put_u32_le(static_cast<uint32_t>(data.size()));
    out.put_bytes(key.data(), 8);
    out.put_u32_le(zel::crc32(data.data(), data.size(), zel::crc32(file.data(), 16)));
    out.put_bytes(data.data(), data.size());
    return file;
}

TEST(convert_records, an_old_node_is_refused_then_converted_once_and_again_without_loss) {
    zeltest::temp_dir parent;
    const std::string node = parent.dir() + "/old";
    for (const char* sub : {"", "/objects", "/secq", "/secq/ZELNGSEQ", "/shm"}) fs::create_directory(node + sub);
    const std::vector<uint8_t> key = {1, 0, 0, 0, 7, 0, 0, 0}, data(300, 0x5A);
    put(node + "/secq/ZELNGSEQ/00003", old_element(key, data));
    // An agent object whose record holds the absolute path of this node.
    zelfs::object_record rec;
    rec.type = zelfs::obj_type::agent;
    zel::byte_writer u(rec.ufid.bytes, 12);
    u.put_u32_le(1);
    u.put_u32_le(1);
    u.put_u32_le(0xC0FFEE);
    rec.uses = 1;
    rec.path = zelfs::absolute(node) + "/objects/00000001.ago";
    std::vector<uint8_t> bytes(zelfs::RECORD_SIZE);
    zelfs::encode_record(rec, std::span<uint8_t, zelfs::RECORD_SIZE>(bytes.data(), zelfs::RECORD_SIZE));
    put(node + "/objects/00000001.rec", bytes);
    put(node + "/objects/00000001.ago", {'a', 'g', 'o'});

    // Every program opens the records as this child does.
    const std::string err = parent.dir() + "/refused";
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen(err.c_str(), "w", stderr)) _exit(99);
        (void)zel::records::of(node);
        _exit(0);
    }
    int refused = 0;
    waitpid(child, &refused, 0);
    EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == zel::RECORDS_REFUSED) << refused;
    EXPECT_NE(zeltest::read_file(err).find("zelrecords convert " + node), std::string::npos) << zeltest::read_file(err);
    std::string out;
    EXPECT_FALSE(fs::exists(node + "/records.db")) << "an empty database was made beside the old records";

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const int st = zeltest::run_program({zeltest::bin_path("zelrecords"), "convert", node}, &out);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    }
    EXPECT_EQ(zeltest::queue_ids(node, "ZELNGSEQ"), std::vector<uint16_t>{3});
    EXPECT_EQ(zeltest::queue_element(node, "ZELNGSEQ", 3), data);
    zelfs::object_record now;
    ASSERT_TRUE(zelfs::decode_record(zeltest::object_record_bytes(node, 1), &now));
    EXPECT_EQ(now.path, "objects/00000001.ago");
    EXPECT_EQ(zeltest::object_counter(node), 2);
    EXPECT_FALSE(fs::exists(node + "/objects/00000001.rec"));
    EXPECT_FALSE(fs::exists(node + "/secq/ZELNGSEQ"));
    EXPECT_EQ(zeltest::read_file(node + "/objects/00000001.ago"), "ago");
}

}  // namespace
