// Files the node writes are never reached through a symbolic link planted at
// their name, and the node's folders are its owner's alone to write in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/node_fixture.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

namespace fs = std::filesystem;

TEST(no_follow, a_link_planted_at_a_name_the_node_writes_is_refused_and_its_target_kept) {
    zeltest::temp_node node;
    zeltest::temp_dir elsewhere;
    const std::string target = elsewhere.dir() + "/target";
    // With tracing off, the trace row would pass merely because no line was written.
    setenv("ZEL_TRACE", "all", 1);
    void* ws = co_init_task("NOFOLLOW", 16, 1);
    ASSERT_NE(ws, nullptr);
    // The functions hold references to this test's node and workspace, so they may run only while
    // both exist, as they do in the loop below.
    struct row {
        const char* what;
        std::string name;                  // relative to the node
        std::function<void()> write;       // writes through the name
    };
    const row rows[] = {
        {"an object file created", "objects/AGENT001",
         [&] {
             co_file f = 0;
             EXPECT_EQ(co_open(ws, node.path("objects/AGENT001").c_str(), CO_OPEN_CREATE, &f), CO_FILE_DENIED);
         }},
        {"an object file written again", "objects/AGENT002",
         [&] {
             co_file f = 0;
             EXPECT_EQ(co_open(ws, node.path("objects/AGENT002").c_str(), CO_OPEN_WRITE, &f), CO_FILE_DENIED);
         }},
        {"the node log", "log/node.log", [&] { co_log2(ws, 1, 0, 0, nullptr, "%s", "through a link?"); }},
        {"a trace file", "trace/NOFOLLOW." + std::to_string(getpid()) + ".trc",
         [&] { co_trc2(ws, 1, 29, "no_follow", "%s", "through a link?"); }},
        {"a token queue", "token/ZELTC009", [&] { EXPECT_NE(co_open_token_q(ws, "ZELTC009"), 0); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Written afresh for each row, so damage done by one row cannot show up in the next.
        std::ofstream(target) << "untouched";
        // The owner may write to the target, so if it stays unchanged, that is not owing to its
        // permissions.
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        const std::string name = node.path(r.name);
        fs::create_symlink(target, name);
        r.write();
        EXPECT_EQ(zeltest::read_file(target), "untouched");
        // symlink_status looks at the link itself and not at its target. The link must still be
        // there: replacing it with a new file would also have left the target untouched.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name)));
        // Removes the link alone; the target stays for the next row.
        fs::remove(name);
    }
    EXPECT_EQ(coi_term_task(ws, 0), 0);
    unsetenv("ZEL_TRACE");
}

TEST(no_follow, node_folders_are_their_owners_alone_and_a_folder_others_can_write_is_refused) {
    zeltest::temp_dir base;
    const std::string dir = base.dir() + "/node";
    ASSERT_EQ(zelco::create_node_folders(dir), 0);
    struct stat st {};
    // The empty entry stands for the node folder itself.
    for (const char* sub : {"", "/objects", "/log", "/trace", "/secq"}) {
        // lstat does not follow links. A link in place of a folder would show its own mode, which
        // on Linux is 0777, and fail the next check.
        ASSERT_EQ(lstat((dir + sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << sub;
    }
    EXPECT_EQ(zelco::node_folder_fault(dir), "");

    // chmod is not subject to the umask, so the folder really gets the mode that the message must
    // name.
    chmod(dir.c_str(), 0777);
    EXPECT_EQ(zelco::node_folder_fault(dir), dir + " can be written by others (mode 0777): only its owner may write in it");
    chmod(dir.c_str(), 0750);
    // The node folder is put right first, so the fault reported can only be that of the folder
    // inside it. Write permission for the group alone is enough to be refused.
    chmod((dir + "/objects").c_str(), 0770);
    EXPECT_NE(zelco::node_folder_fault(dir).find(dir + "/objects can be written by others"), std::string::npos);
    chmod((dir + "/objects").c_str(), 0750);
    // This removes only an empty folder, which the log folder still is, since nothing has been
    // logged.
    fs::remove(dir + "/log");
    // The link leads to a real folder, yet it is refused: what stands at the name itself counts,
    // not what it leads to.
    fs::create_directory_symlink(base.dir(), dir + "/log");
    EXPECT_EQ(zelco::node_folder_fault(dir), dir + "/log is not a folder (a link or a file is in its place)");
}

}  // namespace
