// Shared segments: exact size, one mapping per process, shared between
// processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>

#include "tests/support/node_fixture.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

TEST(co_shmfind, segment_is_exact_shared_and_mapped_once) {
    zeltest::temp_node node;
    constexpr uint32_t size = 198500;  // not a whole number of pages
    ASSERT_EQ(zelco::create_segment(node.dir(), "MOXNGCTL", size), 0);
    EXPECT_EQ(zelco::create_segment(node.dir(), "MOXNGCTL", 10), EEXIST);
    const std::string file = zeltest::read_file(node.path("shm/MOXNGCTL"));
    ASSERT_EQ(file.size(), size);
    EXPECT_EQ(file, std::string(size, '\0'));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(node.path("shm")),
                            std::filesystem::directory_iterator()),
              1)
        << "the temporary file stayed behind";

    auto* p = static_cast<uint8_t*>(co_shmfind(nullptr, "MOXNGCTL"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(co_shmfind(nullptr, "MOXNGCTL"), p);
    EXPECT_EQ(co_shmsize(nullptr, p), size);
    EXPECT_EQ(co_shmsize(nullptr, p + 1), 0u);
    EXPECT_EQ(co_shmsize(nullptr, &size), 0u);

    std::string out;
    const int status =
        zeltest::run_program({zeltest::bin_path("shm_writer"), "MOXNGCTL", "198495", "hello"}, &out, 5000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("size=198500"), std::string::npos) << out;
    EXPECT_EQ(memcmp(p + 198495, "hello", 5), 0) << "the child's write is not seen here";
    EXPECT_EQ(zeltest::read_file(node.path("shm/MOXNGCTL")).substr(198495), "hello");

    // The child checks the bounds against the segment's size.
    EXPECT_NE(zeltest::run_program({zeltest::bin_path("shm_writer"), "MOXNGCTL", "198496", "hello"}), 0);
}

TEST(co_shmfind, missing_segment_or_node_is_null) {
    zeltest::temp_node node;
    EXPECT_EQ(co_shmfind(nullptr, "MOXTCMUS"), nullptr);
    EXPECT_EQ(co_shmfind(nullptr, "../shm"), nullptr);
    ASSERT_EQ(zelco::create_segment(node.dir(), "MOXTCMUS", 64), 0);
    unsetenv("OSTMBASE");
    EXPECT_EQ(co_shmfind(nullptr, "MOXTCMUS"), nullptr);
    setenv("OSTMBASE", node.dir().c_str(), 1);
    EXPECT_NE(co_shmfind(nullptr, "MOXTCMUS"), nullptr);
}

}  // namespace
