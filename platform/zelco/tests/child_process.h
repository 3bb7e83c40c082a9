// A test's child program that runs beside the test: its output is read while
// it runs, and it is killed with the test's own process if the test dies.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace zeltest {

class child_process {
public:
    explicit child_process(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fds[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~child_process() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0) close(out_);
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return pid_ > 0 && out_ >= 0; }
    const std::string& output() const { return text_; }

    // Reads what the child wrote within at most wait_ms; false at its end.
    bool read_some(int wait_ms) {
        if (eof_) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return true;
        char buf[8192];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        text_.append(buf, static_cast<size_t>(n));
        return true;
    }

    // Reads until the output holds `what`; false when the time runs out first.
    bool wait_for(const std::string& what, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (text_.find(what) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !read_some(static_cast<int>(left))) return text_.find(what) != std::string::npos;
        }
        return true;
    }

    // Kills the child with SIGKILL, reads the rest of its output and reaps it.
    int kill_and_wait() {
        if (status_ < 0) kill(pid_, SIGKILL);
        return wait();
    }

    // Reads to the end of the output and reaps the child; its wait status.
    // A child still running after timeout_ms is killed.
    int wait(int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (read_some(100))
            if (std::chrono::steady_clock::now() > end) kill(pid_, SIGKILL);
        if (status_ < 0) {
            int st = 0;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            status_ = st;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    bool eof_ = false;
    std::string text_;
};

}  // namespace zeltest
