// Starting programs for real: run to their end, or detached.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"
#include "zelco.h"

namespace {

namespace fs = std::filesystem;

struct exec_test : ::testing::Test {
    std::string dir;
    sigset_t old_mask;

    exec_test() {
        // mkdtemp writes the final name into this array, so it cannot be a string literal. If it
        // fails, dir stays empty.
        char tmpl[] = "/tmp/zelexec.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        // The library blocks these in the tasks that call it; a started
        // program must not inherit that.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    }
    ~exec_test() override {
        // Puts back the mask saved by the constructor, so the block does not leak into later tests
        // of this process.
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        std::error_code ec;
        // The error_code form does not throw, which matters in a destructor.
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    static std::string probe() { return zeltest::bin_path("exec_probe"); }
    // The result points into the strings of v, so v must outlive the call and stay unchanged. The
    // null pointer at the end marks the end of the arguments.
    static std::vector<const char*> args(const std::vector<std::string>& v) {
        std::vector<const char*> a;
        for (const auto& s : v) a.push_back(s.c_str());
        a.push_back(nullptr);
        return a;
    }
    void write(const std::string& name, const std::string& text, fs::perms perms) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the permissions change and before anything tries to start it.
        std::ofstream(path(name)) << text;
        fs::permissions(path(name), perms);
    }
};

TEST_F(exec_test, runs_the_program_to_its_end_with_its_output_appended) {
    write("out.txt", "before\n", fs::perms::owner_read | fs::perms::owner_write);
    // The last four arguments mean something to a shell: a space, a command substitution, a
    // semicolon and a wildcard. They must arrive letter for letter, and the file "pwned" would
    // appear if a shell had run them.
    std::vector<std::string> v = {probe(), path("rec"), "3", "a b", "$(touch " + path("pwned") + ")", ";", "*"};
    uint32_t code = 0;
    EXPECT_EQ(co_exec_pgm(nullptr, args(v).data(), &code, path("out.txt").c_str()), 0);
    EXPECT_EQ(code, 3u);
    // The earlier line stays first, so the file is opened for appending, and both output streams
    // of the program go into it.
    EXPECT_EQ(zeltest::read_file(path("out.txt")), "before\nout\nerr\n");
    EXPECT_EQ(zeltest::read_file(path("rec")),
              "session=inherited sigterm=open stdin=empty args=a b|$(touch " + path("pwned") + ")|;|*\n");
    EXPECT_FALSE(fs::exists(path("pwned")));

    std::vector<std::string> killed = {probe(), "-", "kill"};
    EXPECT_EQ(co_exec_pgm(nullptr, args(killed).data(), &code, path("new.txt").c_str()), 0);
    // A program ended by a signal gives 128 plus the signal's number: 128 + 9 is 137 for SIGKILL.
    EXPECT_EQ(code, 128u + SIGKILL);
    EXPECT_EQ(zeltest::read_file(path("new.txt")), "out\nerr\n");
}

TEST_F(exec_test, a_program_that_cannot_start_gives_its_windows_code_and_never_success) {
    write("plain", "not a program\n", fs::perms::owner_read | fs::perms::owner_write);
    write("junk", "not a program\n", fs::perms::owner_all);
    fs::create_directory(path("folder"));
    // The rows tell apart a missing file, a missing folder on the way, a file used as a folder, a
    // file without execute permission, a folder, and an executable file that is in no program
    // format.
    struct {
        std::string program;
        uint32_t code;
    } cases[] = {
        {path("missing"), CO_START_FILE_NOT_FOUND},
        {path("nofolder/prog"), CO_START_PATH_NOT_FOUND},
        {path("plain/prog"), CO_START_PATH_NOT_FOUND},
        {path("plain"), CO_START_ACCESS_DENIED},
        {path("folder"), CO_START_ACCESS_DENIED},
        {path("junk"), CO_START_BAD_FORMAT},
        {"", CO_START_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        std::vector<std::string> v = {c.program, "x"};
        // 77 is a marker: when nothing starts, the exit code must be left as it was, so only the
        // return value tells of the failure.
        uint32_t exit_code = 77;
        EXPECT_EQ(co_exec_pgm(nullptr, args(v).data(), &exit_code, path("out.txt").c_str()), c.code) << c.program;
        EXPECT_EQ(exit_code, 77u) << c.program;
        EXPECT_EQ(co_start_pgm(nullptr, args(v).data()), c.code) << c.program;
    }
    EXPECT_EQ(co_exec_pgm(nullptr, nullptr, nullptr, nullptr), CO_START_FILE_NOT_FOUND);
    EXPECT_EQ(co_start_pgm(nullptr, nullptr), CO_START_FILE_NOT_FOUND);
}

TEST_F(exec_test, an_output_file_that_cannot_be_opened_runs_nothing) {
    fs::create_directory(path("folder"));
    std::vector<std::string> v = {probe(), path("rec"), "0"};
    uint32_t code = 0;
    EXPECT_EQ(co_exec_pgm(nullptr, args(v).data(), &code, path("folder").c_str()), CO_START_ACCESS_DENIED);
    EXPECT_EQ(co_exec_pgm(nullptr, args(v).data(), &code, path("nofolder/out").c_str()), CO_START_PATH_NOT_FOUND);
    // The started program would have written this record, so its absence shows that the output
    // file is opened before anything runs.
    EXPECT_FALSE(fs::exists(path("rec")));
}

TEST_F(exec_test, a_detached_program_runs_in_its_own_session_and_is_not_our_child) {
    std::vector<std::string> v = {probe(), path("rec"), "0", "x y", "z"};
    // Values from CO_START_OK_MIN up mean that the program was started. The loop after it waits at
    // most about ten seconds for the record, 1000 rounds of 10 ms.
    uint32_t code = co_start_pgm(nullptr, args(v).data());
    EXPECT_GE(code, CO_START_OK_MIN);
    // The program runs on its own; wait until its record appears.
    for (int i = 0; i < 1000 && !fs::exists(path("rec")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zeltest::read_file(path("rec")), "session=own sigterm=open stdin=empty args=x y|z\n");
    int status = 0;
    // With WNOHANG a child still running would give 0 and a finished one its process id. Only a
    // process with no children at all gets -1 with ECHILD, so the caller has nothing to reap.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
