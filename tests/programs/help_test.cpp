// Every program a person runs answers "--help" and "-h" with its usage on
// standard output and exit code 0, and changes nothing: no file in the
// current folder, the node, the registry or the Program Manager store.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"
#include "zel_node.h"

namespace {

namespace fs = std::filesystem;
using zeltest::bin_path;

// Every path under `root` with its size and change time: a file written,
// or written and removed again, changes a folder's entry.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> seen;
    auto note = [&](const fs::path& p) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) return;
        seen[p.string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
    };
    note(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) note(e.path());
    return seen;
}

class program_help : public ::testing::TestWithParam<const char*> {};

TEST_P(program_help, prints_its_usage_and_changes_nothing) {
    const std::string program = GetParam();
    zeltest::temp_dir sandbox;
    zeltest::temp_dir outputs;
    const std::string cwd = sandbox.dir() + "/cwd";
    const std::string node = sandbox.dir() + "/node";
    fs::create_directories(cwd);
    fs::create_directories(sandbox.dir() + "/progman");
    fs::create_directories(sandbox.dir() + "/home");
    ASSERT_EQ(zelco::create_node_folders(node), 0);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"OSTMBASE", node},
        {"HOME", sandbox.dir() + "/home"},
        {"ZEL_REGISTRY", sandbox.dir() + "/registry"},
        {"ZEL_PROGMAN_DIR", sandbox.dir() + "/progman"},
        {"ZELCFG", sandbox.dir() + "/cfg"},
        {"ZEL_MSGBOX_LOG", sandbox.dir() + "/msgbox.log"},
    };
    const auto before = snapshot(sandbox.dir());
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(program + " " + flag);
        const std::string out_file = outputs.dir() + "/out";
        const std::string err_file = outputs.dir() + "/err";
        const int status = zeltest::run_program(
            {"sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\" >\"$4\" 2>\"$5\"", "sh", cwd, bin_path(program), flag,
             out_file, err_file},
            nullptr, 10000, "/bin/sh", env);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string out = zeltest::read_file(out_file);
        EXPECT_EQ(out.rfind("usage: " + program, 0), 0u) << out;
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(zeltest::read_file(err_file), "");
        EXPECT_TRUE(fs::is_empty(cwd));
        EXPECT_EQ(snapshot(sandbox.dir()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(programs, program_help,
                         ::testing::Values("zelnode", "zeltr", "zeltcps", "zelsts", "zelinv", "zelsnasrv", "zelswadm",
                                           "tcp_receiver_partner", "lu62_sender_partner",
                                           "zelreg", "progman", "pgcreate", "pgdelete", "pgcreate315", "pgdelete315",
                                           "zelgdput", "osvercheck", "zelsenv", "zeltpset", "zelrecords"),
                         [](const auto& info) { return std::string(info.param); });

// A program that takes no arguments names the one it was given.
TEST(program_arguments, zelsnasrv_names_an_unknown_argument) {
    std::string out;
    const int status = zeltest::run_program({bin_path("zelsnasrv"), "--port"}, &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(out.find("zelsnasrv: unknown argument '--port'"), std::string::npos) << out;
}

}  // namespace
