// zelnode init keeps state only in a node folder that its owner alone can
// write in: nobody else may plant a file or a link where a task writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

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
