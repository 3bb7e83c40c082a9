// One round of a test that kills a receiving task at a random moment: the
// task runs in a child process (a copy of the test's own, with its
// workspace) and calls started() where the kill's clock starts; the child
// is killed with SIGKILL `delay_us` after that, or runs to its end when
// `delay_us` is negative (a test's first round measures with it how long
// the task takes, so that the later kills fall anywhere in that span).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace rcv_feed {

struct kill_round_end {
    bool started = false;   // the task reached started() (else it was not killed)
    int status = 0;         // its wait status
    long elapsed_us = 0;    // from started() to its end
};

inline kill_round_end kill_round(const std::function<void(const std::function<void()>& started)>& task,
                                 long delay_us) {
    kill_round_end end;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return end;
    const pid_t pid = fork();
    if (pid < 0) return end;
    if (pid == 0) {
        close(pipe_fds[0]);
        task([&] { (void)!write(pipe_fds[1], "s", 1); });
        _exit(0);
    }
    close(pipe_fds[1]);
    char mark = 0;
    end.started = read(pipe_fds[0], &mark, 1) == 1;
    close(pipe_fds[0]);
    const auto from = std::chrono::steady_clock::now();
    if (end.started && delay_us >= 0) {
        usleep(static_cast<useconds_t>(delay_us));
        kill(pid, SIGKILL);
    }
    waitpid(pid, &end.status, 0);
    end.elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from).count();
    return end;
}

}  // namespace rcv_feed
