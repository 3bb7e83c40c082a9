// The bounded line reader at its limits and on inputs that never end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zel_lines.h"

namespace {

// Checks the bounded text reading through small files in a fresh folder, through a device that has
// no end and through a pipe. The limits are given as the longest line and then the number of
// lines, and inputs are chosen to lie exactly on a limit or one past it. Error texts are compared
// in full, so a change of wording in the reader must be made here too.
class line_reader_test : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zel_lines_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // Each call writes the same path anew, so only the latest text exists. Binary mode keeps CR
    // and LF as they are given.
    std::string file(const std::string& text) {
        const std::string path = dir_ + "/input";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

TEST_F(line_reader_test, lines_end_in_lf_or_cr_lf_and_the_last_may_have_none) {
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(zel::read_lines(file("one\r\n\ntwo\nthree"), {8, 10}, lines, &error)) << error;
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two", "three"}));
}

TEST_F(line_reader_test, a_line_of_the_limit_is_read_and_one_more_character_is_refused) {
    const std::string at_limit(5, 'x');
    for (const std::string end : {"\n", "\r\n", ""}) {
        std::vector<std::string> lines;
        std::string error;
        EXPECT_TRUE(zel::read_lines(file("a\n" + at_limit + end), {5, 10}, lines, &error)) << error;
        // The short line "a" comes first, so the refused line is the second and the message must
        // say 2.
        EXPECT_FALSE(zel::read_lines(file("a\n" + at_limit + "y" + end), {5, 10}, lines, &error));
        EXPECT_EQ(error, dir_ + "/input:2: line is longer than 5 characters");
        // The line "a" was read before the fault and must not be left behind.
        EXPECT_TRUE(lines.empty());
    }
}

TEST_F(line_reader_test, more_lines_than_the_limit_are_refused) {
    std::vector<std::string> lines;
    std::string error;
    // The LF after c ends the third line and does not begin a fourth.
    EXPECT_TRUE(zel::read_lines(file("a\nb\nc\n"), {4, 3}, lines, &error));
    EXPECT_FALSE(zel::read_lines(file("a\nb\nc\nd\n"), {4, 3}, lines, &error));
    EXPECT_EQ(error, dir_ + "/input: more than 3 lines");
}

TEST_F(line_reader_test, a_folder_a_missing_file_and_an_endless_device_are_refused_at_once) {
    const auto started = std::chrono::steady_clock::now();
    zel::line_reader folder(dir_, {100, 100});
    std::string line;
    EXPECT_FALSE(folder.next(line));
    EXPECT_EQ(folder.open_errno(), EISDIR);
    EXPECT_EQ(folder.error(), dir_ + ": is a folder, not a file");

    zel::line_reader missing(dir_ + "/none", {100, 100});
    EXPECT_FALSE(missing.next(line));
    EXPECT_EQ(missing.open_errno(), ENOENT);
    EXPECT_EQ(missing.error(), dir_ + "/none: cannot be read: No such file or directory");

    // Zero bytes without a line end: only the length limit can stop this read.
    zel::line_reader zero("/dev/zero", {100, 100});
    EXPECT_FALSE(zero.next(line));
    EXPECT_EQ(zero.error(), "/dev/zero:1: line is longer than 100 characters");

    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(zel::read_bounded("/dev/zero", 33712, bytes, &error));
    EXPECT_EQ(error, "/dev/zero: holds more than 33712 bytes");
    EXPECT_FALSE(zel::read_bounded(dir_, 33712, bytes, &error));
    EXPECT_EQ(error, dir_ + ": is a folder, not a file");
    // Catches a reader that refuses only after reading on for a long time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(line_reader_test, a_descriptor_is_read_line_by_line_and_left_open) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "first\nsecond\n", 13), 13);
    // With the write end closed, the reader sees the end of the input; otherwise the third next()
    // would wait for more.
    close(p[1]);
    {
        // Both limits are just met: "second" has 6 characters and is the second of 2 lines.
        zel::line_reader in(p[0], "standard input", {6, 2});
        std::string line;
        ASSERT_TRUE(in.next(line));
        EXPECT_EQ(line, "first");
        ASSERT_TRUE(in.next(line));
        EXPECT_EQ(line, "second");
        EXPECT_FALSE(in.next(line));
        EXPECT_TRUE(in.error().empty());
    }
    // F_GETFD fails with -1 on a closed descriptor, so this shows that the reader's destructor
    // left it alone.
    EXPECT_NE(fcntl(p[0], F_GETFD), -1);   // still open
    close(p[0]);
}

}  // namespace
