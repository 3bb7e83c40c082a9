// Task workspaces, the exit routine and the signals that end a task.
//
// A workspace is one zero-filled block: the library's task state, then the
// co_task_header, then the task's own record, which is what the task sees.
//
// The end of the process reaches the task's exit routine exactly once:
// - an ordinary end (exit) with reason 0, from the at-exit list;
// - SIGINT and SIGTERM with reasons 2 and 15. They are blocked in every
//   thread and taken by a watcher thread with sigwait, so the routine runs
//   as ordinary code, not inside a signal handler; the process then ends by
//   the signal's default action;
// - a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) with its number, from
//   a last-chance handler, after which the fault ends the process as usual.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/zelco/task_state.h"

namespace zelco {
namespace {

constexpr std::size_t round16(std::size_t n) { return (n + 15) & ~std::size_t{15}; }
constexpr std::size_t kHeaderAt = round16(sizeof(task_state));
constexpr std::size_t kWorkspaceAt = kHeaderAt + round16(sizeof(co_task_header));

std::atomic<co_exit_routine> g_exit_routine{nullptr};
std::atomic<void*> g_exit_ws{nullptr};
std::atomic<int> g_exit_state{0};   // 0 not run, 1 running, 2 done
std::atomic<pthread_t> g_exit_runner{};
constexpr uint32_t kMsgEndedBySignal = 0x8C21;
std::mutex g_title_lock;
std::string g_title;

// Runs the exit routine once, whoever gets here first. A second end of the
// process (exit while a signal's routine runs, or a signal during exit's)
// waits until the routine has finished, so that the process does not end
// under it; a fault inside the routine itself must not wait on itself. The
// wait is a sleep loop, usable from the fault handler too.
void run_exit_routine(uint32_t reason) {
    co_exit_routine routine = g_exit_routine.load();
    if (!routine) return;
    int state = 0;
    if (!g_exit_state.compare_exchange_strong(state, 1)) {
        if (state == 1 && pthread_equal(g_exit_runner.load(), pthread_self())) return;
        while (g_exit_state.load() != 2) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        return;
    }
    g_exit_runner.store(pthread_self());
    void* ws = g_exit_ws.load();
    if (ws && reason != 0) co_header(ws)->stop_request = 1;
    routine(ws, reason);
    g_exit_state.store(2);
}

void at_exit() { run_exit_routine(0); }

void* signal_watcher(void* arg) {
    sigset_t* set = static_cast<sigset_t*>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    // The exit routine may stop more than this task (an agent's stops the
    // node): the log says what ended it.
    if (g_exit_routine.load() && g_exit_state.load() == 0)
        co_log2(g_exit_ws.load(), kMsgEndedBySignal, 0, 0, nullptr, "%s|%d", sig == SIGINT ? "SIGINT" : "SIGTERM",
                sig);
    run_exit_routine(static_cast<uint32_t>(sig));
    // End the process as the signal would have ended it.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void fault_handler(int sig) {
    run_exit_routine(static_cast<uint32_t>(sig));
    raise(sig);  // the handler was reset to the default on entry
}

void install_process_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(at_exit);
        static sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        pthread_t watcher;
        if (pthread_create(&watcher, nullptr, signal_watcher, &set) == 0) pthread_detach(watcher);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
            struct sigaction old {};
            sigaction(sig, nullptr, &old);
            if (old.sa_handler != SIG_DFL) continue;  // e.g. a sanitizer's own handler
            struct sigaction sa {};
            sa.sa_handler = fault_handler;
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
    });
}

char* block_of(void* ws) { return static_cast<char*>(ws) - kWorkspaceAt; }

}  // namespace

task_state* task_of(void* ws) { return ws ? reinterpret_cast<task_state*>(block_of(ws)) : nullptr; }

std::string program_name(void* ws) {
    if (task_state* t = task_of(ws)) return t->name;
    return program_invocation_short_name;
}

std::string current_title() {
    std::lock_guard<std::mutex> guard(g_title_lock);
    return g_title;
}

}  // namespace zelco

using zelco::task_state;

void* co_init_task(const char* task_name, uint32_t size, int main_task) {
    void* block = std::calloc(1, zelco::kWorkspaceAt + size);
    if (!block) return nullptr;
    auto* t = new (block) task_state{};
    std::strncpy(t->name, task_name ? task_name : "", sizeof t->name - 1);
    t->size = size;
    t->main_task = main_task != 0;
    new (static_cast<char*>(block) + zelco::kHeaderAt) co_task_header{};
    if (t->main_task) zelco::install_process_handlers();
    return static_cast<char*>(block) + zelco::kWorkspaceAt;
}

co_task_header* co_header(void* ws) {
    return reinterpret_cast<co_task_header*>(zelco::block_of(ws) + zelco::kHeaderAt);
}

uint16_t coi_term_task(void* ws, int) {
    if (!ws) return 1;
    task_state* t = zelco::task_of(ws);
    if (zelco::g_exit_ws.load() == ws) return 0;  // the exit routine still needs it
    if (t->trace_fd > 2) close(t->trace_fd);   // never standard error, where traces go without a node
    zelco::close_task_semaphores(ws);
    zelco::close_task_queues(ws);
    t->~task_state();
    std::free(zelco::block_of(ws));
    return 0;
}

uint16_t co_reg_version(void* ws, int, const char* build_date, const char* build_time) {
    if (task_state* t = zelco::task_of(ws)) {
        std::strncpy(t->build_date, build_date ? build_date : "", sizeof t->build_date - 1);
        std::strncpy(t->build_time, build_time ? build_time : "", sizeof t->build_time - 1);
    }
    return 0;
}

uint16_t co_reg_exit(void* ws, co_exit_routine routine) {
    zelco::g_exit_ws.store(ws);
    zelco::g_exit_routine.store(routine);
    zelco::install_process_handlers();
    return 0;
}

uint16_t co_set_title(void*, const char* title) {
    std::lock_guard<std::mutex> guard(zelco::g_title_lock);
    zelco::g_title = title ? title : "";
    return 0;
}

uint16_t co_read_hw_filter(void*) { return 0; }
