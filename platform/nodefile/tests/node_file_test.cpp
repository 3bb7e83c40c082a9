// A node file is opened only as what it should be: every planted link, FIFO,
// folder or second name is refused at once, naming the path and the reason,
// and the file it would have reached is left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"
#include "zel_node_file.h"

namespace {

namespace fs = std::filesystem;

struct planted {
    const char* what;
    // Plants the fault at <node>/sub/file (sub/ exists), given the outside file.
    void (*plant)(const std::string& node, const std::string& outside);
    int read_err, write_err;   // errno of a read and of a write in place; 0: opened
    const char* reason;        // part of the refusal
};

void fifo(const std::string& node, const std::string&) { ASSERT_EQ(mkfifo((node + "/sub/file").c_str(), 0660), 0); }
void link_at_file(const std::string& node, const std::string& outside) { fs::create_symlink(outside, node + "/sub/file"); }
void link_on_way(const std::string& node, const std::string& outside) {
    fs::remove_all(node + "/sub");
    fs::create_directory_symlink(fs::path(outside).parent_path(), node + "/sub");
    fs::rename(outside, fs::path(outside).parent_path() / "file");
    fs::create_symlink(fs::path(outside).parent_path() / "file", outside);   // the test reads it back through here
}
void hard_link(const std::string& node, const std::string& outside) { fs::create_hard_link(outside, node + "/sub/file"); }
void folder(const std::string& node, const std::string&) { fs::create_directory(node + "/sub/file"); }
void socket_file(const std::string& node, const std::string&) {
    ASSERT_EQ(mknod((node + "/sub/file").c_str(), S_IFSOCK | 0660, 0), 0);
}
void plain(const std::string& node, const std::string&) { std::ofstream(node + "/sub/file") << "mine"; }

// Run with openat2 and, as a kernel without it goes, step by step.
class open_beneath_ways : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) setenv("ZEL_NO_OPENAT2", "1", 1);
    }
    void TearDown() override { unsetenv("ZEL_NO_OPENAT2"); }
};
INSTANTIATE_TEST_SUITE_P(ways, open_beneath_ways, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "step_by_step" : "openat2"; });

TEST_P(open_beneath_ways, each_planted_thing_is_refused_at_once_naming_path_and_reason) {
    const planted rows[] = {
        {"a FIFO", fifo, EINVAL, EINVAL, "is a FIFO, not a regular file"},
        {"a link at the name", link_at_file, ELOOP, ELOOP, "a symbolic link stands at the name"},
        {"a link on the way", link_on_way, ELOOP, ELOOP, "a symbolic link stands at the name"},
        {"a hard link", hard_link, 0, EMLINK, "has 2 names (a hard link)"},
        {"a folder", folder, EISDIR, EISDIR, ""},
        {"a socket", socket_file, EINVAL, EINVAL, ""},
        {"a plain file", plain, 0, 0, ""},
    };
    for (const planted& r : rows) {
        SCOPED_TRACE(r.what);
        zeltest::temp_dir node, elsewhere;
        fs::create_directory(node.dir() + "/sub");
        const std::string outside = elsewhere.dir() + "/outside";
        std::ofstream(outside) << "untouched";
        r.plant(node.dir(), outside);
        const std::string path = node.dir() + "/sub/file";
        for (const bool write : {false, true}) {
            const auto started = std::chrono::steady_clock::now();
            std::string why;
            const zel::node_open how = write ? zel::node_write(O_WRONLY | O_CREAT | O_TRUNC) : zel::node_read();
            const int fd = zel::open_beneath(node.dir(), "sub/file", how, &why);
            const int err = errno;
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            const int expected = write ? r.write_err : r.read_err;
            if (expected == 0) {
                EXPECT_GE(fd, 0) << why;
                if (fd >= 0) close(fd);
                continue;
            }
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err, expected) << why;
            EXPECT_NE(why.find(": " + path), std::string::npos) << why;
            EXPECT_NE(why.find(r.reason), std::string::npos) << why;
            EXPECT_EQ(zeltest::read_file(outside), "untouched");
        }
        // A file named by the user: the same checks at its last name.
        if (std::string(r.what) != "a link on the way") {
            std::string why;
            const int fd = zel::open_named_file(path, zel::node_write(O_WRONLY | O_CREAT | O_TRUNC), &why);
            EXPECT_EQ(fd >= 0, r.write_err == 0) << why;
            if (fd >= 0) close(fd);
            EXPECT_EQ(zeltest::read_file(outside), "untouched");
        }
    }
}

TEST_P(open_beneath_ways, only_plain_paths_below_the_folder_and_folders_where_folders_are_wanted) {
    zeltest::temp_dir node;
    fs::create_directory(node.dir() + "/sub");
    std::ofstream(node.dir() + "/sub/file") << "x";
    for (const char* bad : {"", "/etc/passwd", "../x", "sub/../sub/file", "sub//file", "./sub/file", "sub/"}) {
        SCOPED_TRACE(bad);
        std::string why;
        EXPECT_EQ(zel::open_beneath(node.dir(), bad, zel::node_read(), &why), -1);
        EXPECT_EQ(errno, EXDEV);
        EXPECT_NE(why.find("is not a plain name below its folder"), std::string::npos) << why;
    }
    std::string why;
    int fd = zel::open_beneath(node.dir(), "sub", zel::node_folder(), &why);
    EXPECT_GE(fd, 0) << why;
    close(fd);
    EXPECT_EQ(zel::open_beneath(node.dir(), "sub/file", zel::node_folder(), &why), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(why, "Not a directory: " + node.dir() + "/sub/file");
    // A missing file gives the system's reason.
    EXPECT_EQ(zel::open_beneath(node.dir(), "sub/none", zel::node_read(), &why), -1);
    EXPECT_EQ(why, "No such file or directory: " + node.dir() + "/sub/none");
    // Truncation waits until the file was found fit, then takes place.
    fd = zel::open_beneath(node.dir(), "sub/file", zel::node_write(O_WRONLY | O_TRUNC), &why);
    ASSERT_GE(fd, 0) << why;
    close(fd);
    EXPECT_EQ(zeltest::read_file(node.dir() + "/sub/file"), "");
}

}  // namespace
