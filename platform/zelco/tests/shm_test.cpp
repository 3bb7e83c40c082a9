// Shared segments: exact size, one mapping per process, shared between
// processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/node_fixture.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

TEST(co_shmfind, segment_is_exact_shared_and_mapped_once) {
    zeltest::temp_node node;
    constexpr uint32_t size = 198500;  // not a whole number of pages
    ASSERT_EQ(zelco::create_segment(node.dir(), "MOXNGCTL", size), 0);
    // The name is taken, so the call must fail although the size differs; the size check below
    // also shows that the existing file was not cut to 10 bytes.
    EXPECT_EQ(zelco::create_segment(node.dir(), "MOXNGCTL", 10), EEXIST);
    const std::string file = zeltest::read_file(node.path("shm/MOXNGCTL"));
    ASSERT_EQ(file.size(), size + zelco::SEGMENT_TRAILER_SIZE);
    EXPECT_EQ(file.substr(0, size), std::string(size, '\0'));
    // The trailer follows the data directly and starts with an eight-character mark and the
    // eight-character segment name, hence 16 bytes from offset 198500.
    EXPECT_EQ(file.substr(size, 16), std::string("ZELSEG01MOXNGCTL"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(node.path("shm")),
                            std::filesystem::directory_iterator()),
              1)
        << "the temporary file stayed behind";

    auto* p = static_cast<uint8_t*>(co_shmfind(nullptr, "MOXNGCTL"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(co_shmfind(nullptr, "MOXNGCTL"), p);
    EXPECT_EQ(co_shmsize(nullptr, p), size);
    // A size belongs to the exact address that co_shmfind returned: one byte further in, or a
    // variable outside the segment, gives 0.
    EXPECT_EQ(co_shmsize(nullptr, p + 1), 0u);
    EXPECT_EQ(co_shmsize(nullptr, &size), 0u);

    std::string out;
    // 198495 + 5 = 198500, so the five letters fill the last bytes of the segment and end right
    // before the trailer; one offset higher would run into it.
    const int status =
        zeltest::run_program({zeltest::bin_path("shm_writer"), "MOXNGCTL", "198495", "hello"}, &out, 5000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("size=198500"), std::string::npos) << out;
    EXPECT_EQ(memcmp(p + 198495, "hello", 5), 0) << "the child's write is not seen here";
    EXPECT_EQ(zeltest::read_file(node.path("shm/MOXNGCTL")).substr(198495, 5), "hello");

    // The child checks the bounds against the segment's size.
    EXPECT_NE(zeltest::run_program({zeltest::bin_path("shm_writer"), "MOXNGCTL", "198496", "hello"}), 0);
}

TEST(co_shmfind, missing_segment_or_node_is_null) {
    zeltest::temp_node node;
    EXPECT_EQ(co_shmfind(nullptr, "MOXTCMUS"), nullptr);
    // From the shm folder this name leads back to the folder itself, which exists, and the result
    // must still be null.
    EXPECT_EQ(co_shmfind(nullptr, "../shm"), nullptr);
    ASSERT_EQ(zelco::create_segment(node.dir(), "MOXTCMUS", 64), 0);
    // The segment exists by now, so a null here comes from the missing node variable.
    unsetenv("OSTMBASE");
    EXPECT_EQ(co_shmfind(nullptr, "MOXTCMUS"), nullptr);
    setenv("OSTMBASE", node.dir().c_str(), 1);
    EXPECT_NE(co_shmfind(nullptr, "MOXTCMUS"), nullptr);
}

// A file that is not the named segment is refused, whatever its size: a
// task never maps garbage, and the node check says what is wrong.
TEST(co_shmfind, a_file_without_its_trailer_is_refused) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_segment(node.dir(), "MOXTCMUS", 100), 0);
    ASSERT_EQ(zelco::create_segment(node.dir(), "MOXTCCQS", 100), 0);
    EXPECT_EQ(zelco::segment_fault(node.dir(), "MOXTCMUS"), "");
    const std::string path = node.path("shm/MOXTCMUS");
    const std::string good = zeltest::read_file(path);
    // Made with the same data size as MOXTCMUS, so the size cannot give this file away; the name
    // in its trailer must.
    const std::string other = zeltest::read_file(node.path("shm/MOXTCCQS"));
    // In the "one byte more" case the extra byte goes in front, so the trailer stays whole at the
    // end of the file: 101 bytes precede it while it still records 100.
    const struct {
        const char* what;
        std::string bytes;
        const char* fault;
    } cases[] = {
        {"garbage of the right size", std::string(good.size(), 'x'), "has no segment trailer (garbled)"},
        {"another segment's file", other, "has the trailer of another segment"},
        {"one byte more", std::string(1, '\0') + good, "has 101 bytes, its trailer says 100"},
        {"a trailer bit flipped", good.substr(0, good.size() - 1) + "\x01", "has a garbled segment trailer"},
        {"shorter than a trailer", "tiny", "has 4 bytes, too few or too many for a segment"},
    };
    const auto put = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; };
    for (const auto& c : cases) {
        put(c.bytes);
        EXPECT_EQ(zelco::segment_fault(node.dir(), "MOXTCMUS"), c.fault) << c.what;
        EXPECT_EQ(co_shmfind(nullptr, "MOXTCMUS"), nullptr) << c.what;
    }
    put(good);
    // A refusal is not remembered: once the good bytes are back, the same process can map the
    // segment.
    EXPECT_NE(co_shmfind(nullptr, "MOXTCMUS"), nullptr);
    EXPECT_EQ(zelco::segment_fault(node.dir(), "MOXTCLOST"), "cannot be opened: No such file or directory");
}

}  // namespace
