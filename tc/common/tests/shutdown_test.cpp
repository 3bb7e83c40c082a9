// tu_shutdown ends every transmission task of the node at its next check.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"

namespace {

pid_t start_watcher(const std::string& dir) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        std::string prog = zeltest::bin_path("tc_shutdown_task");
        execl(prog.c_str(), prog.c_str(), dir.c_str(), "watch", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[9] = {};
    ssize_t n = read(fds[0], buf, 8);  // "watching": the task is attached and checking
    close(fds[0]);
    return n == 8 ? pid : -1;
}

TEST(shutdown, one_task_ends_every_transmission_task_of_the_node) {
    zeltest::temp_node node;
    ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
    std::vector<pid_t> watchers;
    for (const char* dir : {"0", "1", "0"}) {
        pid_t pid = start_watcher(dir);
        ASSERT_GT(pid, 0);
        watchers.push_back(pid);
    }
    int status = zeltest::run_program({zeltest::bin_path("tc_shutdown_task"), "1", "shutdown"});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (pid_t pid : watchers) {
        int st = 0;
        for (int i = 0; i < 300 && waitpid(pid, &st, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(pid, &st, WNOHANG) == 0) kill(pid, SIGKILL);
        ASSERT_TRUE(WIFEXITED(st)) << "watcher " << pid << " did not end";
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    std::string log = zeltest::read_file(node.path("log/node.log"));
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("] 40494 "), 1u) << log;
    // Logged with no inserts of its own: the catalogue's text ends with the
    // commands that resume the node (no failure noted a cause here).
    EXPECT_EQ(count(std::string("once the cause is removed: ") + TC_RESUME_COMMANDS + ".\n"), 1u) << log;
    EXPECT_EQ(count("] 40520 "), 3u) << log;

    // A task that starts now finds the flag set at its first check.
    status = zeltest::run_program({zeltest::bin_path("tc_shutdown_task"), "0", "watch"});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
