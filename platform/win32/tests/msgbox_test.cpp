// A message box shown on a terminal: each of its lines stays readable, and
// the recorded box keeps its exact text.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/record_text.h"
#include "tests/support/node_fixture.h"
#include "win_msgbox.h"

namespace {

// What a terminal shows for the bytes written to it: a carriage return goes
// back to the start of the line and what follows overwrites it.
std::vector<std::string> screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

TEST(msgbox, a_box_on_a_terminal_shows_each_line_whole) {
    zeltest::temp_dir tmp;
    const std::string log = tmp.dir() + "/boxes";
    // The three line ends a box's text holds: CR LF, a lone CR, a lone LF.
    const char* const text = "An unknown error has occured.\rError code: 5\r\nPlease try again.\nThen call us.";
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << errno;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(master);
        dup2(slave, STDERR_FILENO);
        setenv("ZEL_MSGBOX_LOG", log.c_str(), 1);
        unsetenv("ZEL_MSGBOX_ANSWERS");
        _exit(MessageBoxA(nullptr, text, "Installation Error", MB_OK | MB_ICONEXCLAMATION) == IDOK ? 0 : 1);
    }
    close(slave);
    std::string shown;
    char buffer[512];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;   // EIO once the child has closed its side
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(screen(shown), (std::vector<std::string>{"Installation Error: An unknown error has occured.",
                                                       "Error code: 5", "Please try again.", "Then call us."}));
    EXPECT_EQ(zeltest::read_file(log),
              "00000030\tInstallation Error\t" + win32::escaped(text) + "\tok\n");
}

}  // namespace
