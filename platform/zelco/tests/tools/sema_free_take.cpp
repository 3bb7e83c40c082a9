// Takes and releases node semaphore NAME, ROUNDS times, with every system
// call but write and exit forbidden: a take or release that makes one ends
// the program with 100 + the call's number (at most 255).
//   sema_free_take NAME ROUNDS
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zelco.h"

namespace {

void on_forbidden_call(int, siginfo_t* info, void*) {
    const int nr = info->si_syscall;
    _exit(nr >= 0 && nr < 155 ? 100 + nr : 255);
}

// Every call but write, exit and exit_group traps (the test runs on one
// architecture: the filter does not check it).
bool forbid_system_calls() {
    struct sigaction sa {};
    sa.sa_sigaction = on_forbidden_call;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return false;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    alarm(30);  // never outlives a test that lost track of it
    co_sema_handle h = 0;
    if (co_open_sema4(nullptr, argv[1], &h, 0, 1) != 0) return 3;
    // Once before the filter: what a first use may do once (fault the
    // mapping in) is not the take's.
    if (co_req_sema4(nullptr, h, 0) != 0 || co_clear_sema4(nullptr, h) != 0) return 4;
    printf("taken once\n");   // and the output set up, which looks at it with a system call
    fflush(stdout);
    if (!forbid_system_calls()) return 5;
    for (long r = std::atol(argv[2]); r > 0; --r)
        if (co_req_sema4(nullptr, h, 0) != 0 || co_clear_sema4(nullptr, h) != 0) _exit(6);
    printf("free\n");
    fflush(stdout);
    _exit(0);
}
