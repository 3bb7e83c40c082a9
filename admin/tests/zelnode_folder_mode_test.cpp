// zelnode init keeps state only in a node folder that its owner alone can
// write in: nobody else may plant a file or a link where a task writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(zelnode_folder_mode, init_refuses_a_node_folder_others_can_write_and_creates_the_owners_alone) {
    zeltest::temp_dir base;
    const std::string cfg = base.dir() + "/node.cfg";
    std::ofstream(cfg) << "local RGN=NETA REN=NODEA\n";
    const std::string node = base.dir() + "/node";
    fs::create_directory(node);
    chmod(node.c_str(), 0777);
    std::string out;
    int status = zeltest::run_program({zeltest::bin_path("zelnode"), "--node", node, "init", cfg}, &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find(node + " can be written by others (mode 0777)"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_empty(node));

    chmod(node.c_str(), 0700);
    status = zeltest::run_program({zeltest::bin_path("zelnode"), "--node", node, "init", cfg}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    for (const auto& e : fs::recursive_directory_iterator(node)) {
        if (!e.is_directory()) continue;
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << e.path();
    }
}

}  // namespace

namespace {

// A node is made in a new or empty folder, or in one an earlier init left:
// never around another's files (OSTMBASE=/ or $NODE/ with NODE unset would
// make the machine's root a node).
TEST(zelnode_init_folder, refuses_a_root_like_or_used_folder_naming_what_is_there_and_changes_nothing) {
    zeltest::temp_dir base;
    const std::string cfg = base.dir() + "/node.cfg";
    std::ofstream(cfg) << "local RGN=NETA REN=NODEA\n";
    struct row {
        const char* what;
        std::vector<std::string> dirs, files;   // made in the folder first
        const char* named;                       // in the refusal; "" when the init makes the node
    };
    const row rows[] = {
        {"a root-like folder", {"bin", "etc", "usr", "tmp"}, {"vmlinuz"}, "(bin/, etc/, tmp/, usr/, vmlinuz)"},
        {"a folder of unrelated files", {}, {"notes.txt"}, "(notes.txt)"},
        {"a node sub-folder holding something else", {"objects"}, {"objects/x"}, "(objects/)"},
        {"an empty folder", {}, {}, ""},
        {"what an earlier init left", {"shm", "sema", "secq", "token", "log", "trace", "objects"}, {"log/node.log"}, ""},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string node = base.dir() + "/node" + std::to_string(++n);
        fs::create_directory(node);
        chmod(node.c_str(), 0750);
        for (const std::string& d : r.dirs) fs::create_directory(node + "/" + d);
        for (const std::string& f : r.files) std::ofstream(node + "/" + f) << "kept";
        std::vector<std::string> before;
        for (const auto& e : fs::recursive_directory_iterator(node)) before.push_back(e.path().string());
        std::string out;
        const int status = zeltest::run_program({zeltest::bin_path("zelnode"), "--node", node, "init", cfg}, &out);
        ASSERT_TRUE(WIFEXITED(status));
        if (*r.named == '\0') {
            EXPECT_EQ(WEXITSTATUS(status), 0) << out;
            EXPECT_TRUE(fs::exists(node + "/shm/MOXNGCTL")) << out;
            continue;
        }
        EXPECT_NE(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find(node + " holds what is not a node's " + r.named), std::string::npos) << out;
        std::vector<std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(node)) after.push_back(e.path().string());
        EXPECT_EQ(after, before);
        for (const auto& e : fs::directory_iterator(base.dir()))
            EXPECT_EQ(e.path().filename().string().find(".init-"), std::string::npos) << e.path();
    }
    // The machine's root itself, refused before anything is looked at there.
    for (const char* root : {"/", "//"}) {
        std::string out;
        const int status = zeltest::run_program({zeltest::bin_path("zelnode"), "--node", root, "init", cfg}, &out);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find("zelnode: / is not a folder of its own for a node"), std::string::npos) << out;
    }
}

}  // namespace

namespace {

// What init refuses, every program that acts on a node refuses too, naming
// the path and its mode: a node folder, a sub-folder or a records file that
// others may write could hold what a stranger planted. The check names it
// with the command that closes it; the records are made as private as the
// node's other files.
TEST(zelnode_folder_mode, every_program_refuses_a_node_others_may_write_and_check_names_it) {
    zeltest::temp_dir base;
    const std::string cfg = base.dir() + "/node.cfg";
    std::ofstream(cfg) << "local RGN=NETA REN=NODEA\n"
                          "connection NAME=CONN0 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n";
    const std::string node = base.dir() + "/node";
    fs::create_directory(node);
    chmod(node.c_str(), 0700);
    std::string out;
    int status = zeltest::run_program({zeltest::bin_path("zelnode"), "--node", node, "init", cfg}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    struct stat st {};
    ASSERT_EQ(stat((node + "/records.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u) << std::oct << (st.st_mode & 0777);

    const struct {
        const char* path;   // under the node
        mode_t bad, good;
        const char* mode;   // as named
    } cases[] = {
        {"", 0777, 0700, "0777"},
        {"/shm", 0770, 0750, "0770"},
        {"/records.db", 0666, 0640, "0666"},
        {"/records.db", 0660, 0640, "0660"},
    };
    const std::vector<std::vector<std::string>> programs = {
        {zeltest::bin_path("zelnode"), "show"},
        {zeltest::bin_path("zelnode"), "start", "zeltcps", "CONN0"},
        {zeltest::bin_path("zelnode"), "queue", "CONN0"},
        {zeltest::bin_path("zeltcps"), "YI81", "0"},
    };
    for (const auto& c : cases) {
        const std::string path = node + c.path;
        SCOPED_TRACE(path);
        ASSERT_EQ(chmod(path.c_str(), c.bad), 0);
        const std::string named = path + " can be written by others (mode " + c.mode + ")";
        for (const auto& argv : programs) {
            SCOPED_TRACE(argv[1]);
            status = zeltest::run_program(argv, &out, 30000, "", {{"OSTMBASE", node}});
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_NE(WEXITSTATUS(status), 0) << out;
            EXPECT_NE(out.find(named), std::string::npos) << out;
        }
        status = zeltest::run_program({zeltest::bin_path("zelnode"), "check"}, &out, 30000, "", {{"OSTMBASE", node}});
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        EXPECT_NE(out.find(named), std::string::npos) << out;
        EXPECT_NE(out.find("chmod go-w '" + path + "'"), std::string::npos) << out;
        ASSERT_EQ(chmod(path.c_str(), c.good), 0);
        status = zeltest::run_program({zeltest::bin_path("zelnode"), "check"}, &out, 30000, "", {{"OSTMBASE", node}});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    }
}

}  // namespace
