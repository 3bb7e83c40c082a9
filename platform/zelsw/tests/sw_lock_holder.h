// A child process that holds the scheduled-work lock of the node until it
// is killed (kill -9, as a task that dies with the lock).
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zelco.h"
#include "zelsw.h"

namespace zeltest {

class sw_lock_holder {
public:
    // Returns once the child holds the lock (held() tells whether it does).
    sw_lock_holder() {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            void* ws = co_init_task("holder", 16, 0);
            sw_context mine{};
            if (sw_open(ws, &mine) == SW_OK && sw_lock(ws, &mine) == SW_OK && write(ready[1], "L", 1) == 1)
                for (;;) pause();
            _exit(1);
        }
        char byte = 0;
        held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        close(ready[1]);
    }
    ~sw_lock_holder() { kill_now(); }
    sw_lock_holder(const sw_lock_holder&) = delete;
    sw_lock_holder& operator=(const sw_lock_holder&) = delete;

    bool held() const { return held_; }
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace zeltest
