// A node that can be read but not written: zelnode and the receive agent
// keep their own messages and add the system's reason with the file it
// concerns, where they used to say only that a segment was "not found".
// As root the node's folder is mounted read-only in a private mount
// namespace (unshare); for another user its segment files and its log lose
// their write permission.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/tcpip/tests/support/conv_support.h"

namespace {

using read_only_node = zeltest::node_task_test<1>;

TEST_F(read_only_node, zelnode_and_zeltr_name_the_reason_and_the_segment_file) {
    const bool root = ::geteuid() == 0;
    std::vector<std::string> prefix;
    std::string reason;
    if (root) {
        std::string out;
        if (zeltest::run_program({"/usr/bin/unshare", "-m", "/bin/true"}, &out) != 0)
            GTEST_SKIP() << "no private mount namespace here (unshare -m): " << out;
        const std::string d = node.dir();
        prefix = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                  "mount --bind '" + d + "' '" + d + "' && mount -o remount,bind,ro '" + d + "' && exec \"$0\" \"$@\""};
        reason = "Read-only file system";
    } else {
        for (const char* seg : {"MOXNGCTL", "MOXTCTXS", "MOXTCMUS", "MOXTCCQS"})
            ::chmod(node.path(std::string("shm/") + seg).c_str(), 0440);
        reason = "Permission denied";
    }
    // For another user the log goes read-only too (a read-only mount takes it
    // with the rest): its folder, and its file if there is one yet. Both get
    // their modes back for the node's own clean-up.
    struct read_only_log {
        std::string folder, file;
        struct stat folder_was{}, file_was{};
        bool folder_taken = false, file_taken = false;
        ~read_only_log() {
            if (folder_taken) ::chmod(folder.c_str(), folder_was.st_mode & 07777);
            if (file_taken) ::chmod(file.c_str(), file_was.st_mode & 07777);
        }
    } log_guard{node.path("log"), node.path("log/node.log")};
    if (!root) {
        log_guard.file_taken = ::stat(log_guard.file.c_str(), &log_guard.file_was) == 0 &&
                               ::chmod(log_guard.file.c_str(), 0440) == 0;
        log_guard.folder_taken = ::stat(log_guard.folder.c_str(), &log_guard.folder_was) == 0 &&
                                 ::chmod(log_guard.folder.c_str(), 0550) == 0;
    }
    const std::string named = reason + ": " + node.path("shm/MOXNGCTL");
    const auto run = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), prefix.begin(), prefix.end());
        std::string out;
        const int status = zeltest::run_program(argv, &out);
        return std::make_pair(status, out);
    };

    const auto show = run({tcptest::bin("zelnode"), "show"});
    EXPECT_NE(show.first, 0);
    EXPECT_NE(show.second.find("segment MOXNGCTL cannot be mapped: " + named), std::string::npos) << show.second;

    // zeltr refuses to start with the message of missing segments, which the
    // log cannot take on a read-only node: it goes to standard error, with
    // the reason and the last segment file it tried.
    const auto zeltr = run({tcptest::bin("zeltr"), "AZ09", "1"});
    EXPECT_NE(zeltr.second.find("40631 ZELTC183E"), std::string::npos) << zeltr.second;
    EXPECT_NE(zeltr.second.find(reason + ": " + node.path("shm/MOXTC")), std::string::npos) << zeltr.second;
}

}  // namespace
