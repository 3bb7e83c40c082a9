// The frame run for real: the test program under several file names.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frame/task_table.h"
#include "zelco.h"
#include "tests/support/node_fixture.h"

// The frame's own functions need a table in this binary too.
const task_table_entry task_table[] = {{}};
// The "quick" and "copy" rows are programs that co_create_task starts by exact, case-sensitive
// name; it searches this table before task_table, which holds only its end row here.
const load_task_entry load_task_table[] = {{"quick", "/bin/true"}, {"copy", "/bin/cp"}, {}};
const int frame_trace_area = 29;

namespace {

namespace fs = std::filesystem;

// Googletest builds a new fixture object for each TEST_F, so no test sees the node member of
// another.
struct frame_test : ::testing::Test {
    zeltest::temp_node node;

    // A copy of the test program under `name` in the node folder.
    std::string program_named(const std::string& name) {
        fs::path dir = fs::path(node.dir()) / "bin";
        fs::create_directories(dir);
        fs::path target = dir / name;
        // The copy's file name matters because frame_task_name picks the table row from argument
        // 0. Overwriting lets a test ask for the same name twice.
        fs::copy_file(zeltest::bin_path("frame_testprog"), target, fs::copy_options::overwrite_existing);
        return target.string();
    }
    std::string log() { return zeltest::read_file(node.path("log/node.log")); }

    // Starts the program with `mode FILE` and returns once it said "ready".
    pid_t start_ready(const std::string& prog, const char* mode, const std::string& file) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            // The program's standard output becomes the pipe, so the parent's read sees the
            // "ready" line the test body flushes.
            dup2(pipefd[1], 1);
            close(pipefd[0]);
            execl(prog.c_str(), prog.c_str(), mode, file.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers
            // inherited from the test process; the pipe then closes without data and the parent
            // returns -1.
            _exit(127);
        }
        // The parent has to drop its own write end, or the read below would never see end of file
        // when the child dies before writing.
        close(pipefd[1]);
        char ready[6] = {};
        // Takes the five letters of "ready\n" and leaves the newline. The body prints it after
        // co_reg_exit, so a caller may signal the program as soon as this returns.
        ssize_t n = read(pipefd[0], ready, 5);
        close(pipefd[0]);
        return n == 5 ? pid : -1;
    }
    // Waits at most 5 s for the process to end (then kills it); its wait status.
    static int wait_end(pid_t pid) {
        int status = 0;
        // 500 polls of 10 ms make the 5 s; with WNOHANG, waitpid returns 0 while the process still
        // runs.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        // Reaps the killed process. Its status then shows SIGKILL, so a hung program fails the
        // caller's signal check instead of blocking the run.
        waitpid(pid, &status, 0);
        return status;
    }
};

TEST(frame_task_name, derives_the_name_from_the_program_file) {
    // The name is cut to 11 characters before the dot is looked for: "zeltcps.old.exe" becomes
    // "zeltcps.old", then "zeltcps", while the 13-character "zeltcpsxxxxx1" keeps its first 11 as
    // "zeltcpsxxxx".
    struct {
        const char* argv0;
        const char* name;
    } cases[] = {
        {"zeltcps", "zeltcps"},
        {"zeltcps.exe", "zeltcps"},
        {"ZELTCPS.EXE", "zeltcps"},
        {"d:\\x\\zeltcps.exe", "zeltcps"},
        {"/x/zeltcps.old", "zeltcps"},
        {"zeltcps.old.exe", "zeltcps"},
        {"/opt/bin/zeltcpsxxxxx1", "zeltcpsxxxx"},
        {"C:\\dir/mixed\\ZelTr", "zeltr"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char name[12];
        frame_task_name(c.argv0, name);
        EXPECT_STREQ(name, c.name) << c.argv0;
    }
}

TEST_F(frame_test, program_file_names_select_or_miss_the_row) {
    // 50 is the body's own result from "rc 50"; 99 is kFrameExitRefused, given before any
    // workspace is made.
    struct {
        const char* file;
        int exit_code;
    } cases[] = {
        {"zeltcps", 50}, {"ZELTCPS.EXE", 50}, {"zeltcps.old", 50}, {"zeltcps.old.exe", 50}, {"zeltcpsxxxxx1", 99},
    };
    for (const auto& c : cases) {
        int status = zeltest::run_program({program_named(c.file), "rc", "50"});
        ASSERT_TRUE(WIFEXITED(status)) << c.file;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.file;
    }
    // 35854 is kMsgTaskNotFound (0x8C0E), and the text carries the cut name, not the file name.
    EXPECT_NE(log().find("35854 ZELCO014E: Task zeltcpsxxxx not found."), std::string::npos) << log();
}

TEST_F(frame_test, a_name_not_in_the_table_exits_99_and_logs_it) {
    int status = zeltest::run_program({program_named("zelother"), "rc", "0"});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 99);
    EXPECT_NE(log().find("ZELCO014E: Task zelother not found."), std::string::npos) << log();
}

TEST_F(frame_test, a_windows_path_in_argument_0_selects_the_row) {
    std::string out;
    // The file run is a copy named "x", which has no row, so a result of 0 shows that argument 0
    // alone selected "zeltcps".
    int status = zeltest::run_program({"D:\\bin\\ZELTCPS.EXE", "show"}, &out, 30000, program_named("x"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // zeroed=1 means the body found all 2124 bytes of its workspace, the size in its table row, to
    // be zero.
    EXPECT_NE(out.find("task=zeltcps argc=2 title=zeltcps zeroed=1"), std::string::npos) << out;
}

TEST_F(frame_test, the_task_result_becomes_the_exit_code) {
    // The body returns 16 bits but a process exit status keeps the low 8: -156 + 256 = 100 and 300
    // - 256 = 44.
    struct {
        const char* rc;
        int exit_code;
    } cases[] = {{"0", 0}, {"50", 50}, {"-1", 255}, {"-156", 100}, {"300", 44}};
    std::string prog = program_named("zeltcps");
    for (const auto& c : cases) {
        int status = zeltest::run_program({prog, "rc", c.rc});
        ASSERT_TRUE(WIFEXITED(status)) << c.rc;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.rc;
    }
}

TEST_F(frame_test, an_ordinary_end_calls_the_exit_routine_with_reason_0) {
    std::string reason_file = node.path("reason");
    int status = zeltest::run_program({program_named("zeltcps"), "exit", reason_file});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(zeltest::read_file(reason_file), "0");
}

TEST_F(frame_test, sigint_and_sigterm_reach_the_exit_routine_with_their_numbers) {
    std::string prog = program_named("zeltcps");
    for (int sig : {SIGINT, SIGTERM}) {
        // One file per signal, so the second round cannot pass on the first round's result.
        std::string reason_file = node.path("reason" + std::to_string(sig));
        pid_t pid = start_ready(prog, "wait", reason_file);
        ASSERT_GT(pid, 0);
        kill(pid, sig);
        int status = wait_end(pid);
        // The process must still die of the signal itself after the routine has written its
        // reason, not turn it into an exit code.
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(zeltest::read_file(reason_file), std::to_string(sig));
    }
}

TEST_F(frame_test, traces_are_written_only_for_the_areas_and_classes_switched_on) {
    std::string prog = program_named("zeltcps");
    // Area 39 is the frame's own, used by the trace scope in call_task. The program inherits the
    // variable, which is removed right after the run.
    setenv("ZEL_TRACE", "39:0", 1);
    int status = zeltest::run_program({prog, "rc", "0"});
    unsetenv("ZEL_TRACE");
    ASSERT_TRUE(WIFEXITED(status));
    std::string traces;
    for (const auto& f : fs::directory_iterator(node.path("trace"))) traces += zeltest::read_file(f.path());
    EXPECT_NE(traces.find(" 39.0 call_task: >>>>>>>>>> ENTRY\n"), std::string::npos) << traces;
    EXPECT_NE(traces.find(" 39.0 call_task: <<<<<<<<<< EXIT\n"), std::string::npos) << traces;

    // Emptied so that only files of the second run can be found below.
    fs::remove_all(node.path("trace"));
    fs::create_directories(node.path("trace"));
    // Area 29 is the test program's frame_trace_area. The "rc" mode never calls co_create_task,
    // which traces under it, and call_task's area 39 is now off.
    setenv("ZEL_TRACE", "29:1-5", 1);
    zeltest::run_program({prog, "rc", "0"});
    unsetenv("ZEL_TRACE");
    EXPECT_TRUE(fs::is_empty(node.path("trace")));
}

TEST_F(frame_test, a_signal_during_the_exit_routine_waits_for_it_to_finish) {
    std::string prog = program_named("zeltcps");
    std::string reason_file = node.path("reason");
    pid_t pid = start_ready(prog, "slow", reason_file);
    ASSERT_GT(pid, 0);
    // The routine sleeps 500 ms before writing, so a signal sent 150 ms after "ready" falls inside
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));   // the ordinary end's routine is running
    kill(pid, SIGTERM);
    wait_end(pid);
    EXPECT_EQ(zeltest::read_file(reason_file), "0");   // the routine was not cut short
}

TEST_F(frame_test, co_create_task_starts_a_thread_task_or_reports_288) {
    std::string out;
    int status = zeltest::run_program({program_named("zeltcps"), "thread"}, &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // "first" reaches the thread through the frame's copy of the arguments, not through the
    // caller's array.
    EXPECT_NE(out.find("thread task zeltr argc=2 arg1=first zero=0"), std::string::npos) << out;
    EXPECT_NE(out.find("create=0 done=1"), std::string::npos) << out;
    EXPECT_NE(out.find("missing=288"), std::string::npos) << out;
    EXPECT_NE(log().find("35854 ZELCO014E: Task nosuch not found."), std::string::npos) << log();
    // 35864 is kMsgTaskStartEnded (0x8C18), logged once the row was found and the start attempted;
    // the "nosuch" call returns before it.
    EXPECT_NE(log().find(" 35864 "), std::string::npos) << log();
}

// Children of this process, with their states ('Z': ended, not reaped).
std::vector<std::string> children() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may vanish between the listing and this read; the text is then empty and the
        // entry is skipped below.
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or ")", so the fields
        // are read from after the last one: state, then parent id.
        const size_t close = text.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close == std::string::npos || sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == getpid()) found.push_back(name + ":" + state);
    }
    return found;
}

TEST_F(frame_test, a_load_task_that_ended_is_reaped) {
    void* ws = co_init_task("loader", 64, 0);
    ASSERT_NE(ws, nullptr);
    // With a null argv, start_program takes its arguments from the words of the row's command
    // line, here just "/bin/true".
    for (int i = 0; i < 3; ++i) ASSERT_EQ(co_create_task(ws, "quick", 0, nullptr), kTaskStarted);
    // Each ends at once and is reaped: none stays behind as a zombie.
    std::vector<std::string> left = children();
    // Reaping happens on detached threads of this process, so its moment is unknown; the loop
    // allows up to 10 s (500 times 20 ms).
    for (int i = 0; i < 500 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = children();
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

TEST_F(frame_test, a_load_task_starts_with_no_signal_blocked) {
    // The task blocks the signals it handles itself; a program it starts
    // must not inherit that, or it could not be interrupted or ended.
    void* ws = co_init_task("loader", 64, 0);
    ASSERT_NE(ws, nullptr);
    // cp copies its own status, blocked-signal mask included.
    const std::string out = node.path("status.txt");
    // co_create_task replaces element 0 with the row's command line, and start_program copies from
    // element 1 up to the null, so the closing null is required.
    char* argv[] = {const_cast<char*>("copy"), const_cast<char*>("/proc/self/status"), const_cast<char*>(out.c_str()),
                    nullptr};
    sigset_t handled, before;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &handled, &before);   // as a main task's thread has them
    const uint16_t started = co_create_task(ws, "copy", 3, argv);
    // Restored before the assertion, which could otherwise leave the test with both signals
    // blocked.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(started, kTaskStarted);
    std::string status;
    // The SigCgt line comes after SigBlk in the status text, so seeing it means the SigBlk line
    // has been copied whole.
    for (int i = 0; i < 500 && status.find("\nSigCgt:") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = zeltest::read_file(out);
    }
    // Signal n is bit n - 1 of this hexadecimal mask: inherited SIGINT (2) and SIGTERM (15) would
    // show as 0000000000004002.
    EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

}  // namespace
