// The agent task frame: finds the program's task by its own file name, makes
// the task workspace, runs the task body and ends the process with its result.
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/task_table.h"
#include "zel_trace.h"
#include "zelco.h"

extern char** environ;

namespace {

constexpr int kAreaFrame = 39;
constexpr char kNotFoundText[] = "ZELCO014E: Task %1$s not found.\n";
constexpr uint32_t kThreadStack = 256000;
constexpr uint32_t kSystemCallNotImplemented = 120;

// Argument slots of a thread task's copy: offset and size of each.
constexpr uint32_t kArgOffset[6] = {0, 20, 40, 105, 125, 145};
constexpr uint32_t kArgSize[6] = {20, 20, 65, 20, 20, 20};

// Current init-exit callback: armed only while the workspace is made.
init_exit_callback g_init_exit = nullptr;

bool equal_ignoring_case(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The process's access rights. Windows needs an explicit access list so that
// the product's other processes may open the agent; on Linux processes of the
// node's user may already signal and inspect each other, so there is nothing
// to set and the call reports "not implemented", which the start ignores.
uint32_t set_process_security() { return kSystemCallNotImplemented; }

int find_task(const char* name) {
    for (int i = 0; task_table[i].name[0]; ++i)
        if (std::strcmp(task_table[i].name, name) == 0) return i;
    return -1;
}

int task_count() {
    int n = 0;
    while (task_table[n].name[0]) ++n;
    return n;
}

}  // namespace

void frame_task_name(const char* argv0, char name[12]) {
    const char* base = argv0 ? argv0 : "";
    for (const char* p = base; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    std::size_t n = 0;
    while (n < 11 && base[n]) {
        name[n] = base[n];
        ++n;
    }
    name[n] = '\0';
    if (char* dot = std::strchr(name, '.')) *dot = '\0';
    for (char* p = name; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

void task_exit_handler() {
    if (g_init_exit) g_init_exit();
}

void call_task(void* ws, uint16_t task_index, int argc, char** argv) {
    co_trace_scope fn(ws, kAreaFrame, "call_task");
    const task_table_entry& row = task_table[task_index];
    co_header(ws)->task_rc = row.body(ws, row.name, argc, argv);
}

int frame_main(int argc, char** argv) {
    char name[12];
    frame_task_name(argc > 0 ? argv[0] : "", name);
    co_set_title(nullptr, equal_ignoring_case(name, "ostm") ? "Vekta Command Line" : name);

    int index = find_task(name);
    if (index < 0) {
        co_init_log(kMsgTaskNotFound, kNotFoundText, name);
        std::exit(kFrameExitRefused);
    }

    uint32_t security = set_process_security();
    if (security != 0 && security != kSystemCallNotImplemented) std::exit(kFrameExitRefused);

    const task_table_entry& row = task_table[index];
    g_init_exit = row.init_exit;
    std::atexit(task_exit_handler);
    void* ws = co_init_task(row.name, row.workspace_size, 1);
    co_reg_version(ws, 0, __DATE__, __TIME__);
    g_init_exit = nullptr;

    // "zelcmps" hides its console window here; Linux gives it none to hide.
    co_read_hw_filter(ws);
    call_task(ws, static_cast<uint16_t>(index), argc, argv);
    std::exit(static_cast<int>(co_header(ws)->task_rc));
}

void* task_thread_main(void* start_record) {
    task_start_record record = *static_cast<task_start_record*>(start_record);
    const task_table_entry& row = task_table[record.task_index];
    void* ws = co_init_task(row.name, row.workspace_size, 0);
    if (ws) {
        // The thread sees at most its six copied arguments.
        int argc = static_cast<int>(record.argc < 6 ? record.argc : 6);
        int16_t rc = row.body(ws, row.name, argc, record.argv);
        co_header(ws)->task_rc = rc;
    }
    std::free(record.args_copy);
    std::free(start_record);
    if (ws) (void)coi_term_task(ws, 0);  // the task ends here whatever the library says
    return nullptr;
}

namespace {

// Waits for one started program so that it never stays a zombie; the frame
// reads nothing of its end.
void* reap_program(void* pid) {
    const auto child = static_cast<pid_t>(reinterpret_cast<intptr_t>(pid));
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Starts a load task's command line as a program, and its reaper; 0 or an
// errno value.
int start_program(const char* command_line, bool detached, char** argv) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = command_line; *p; ++p) {
        if (std::isspace(static_cast<unsigned char>(*p))) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += *p;
        }
    }
    if (!word.empty()) words.push_back(word);
    if (words.empty()) return ENOENT;
    std::vector<char*> args;
    if (detached || !argv) {
        for (auto& w : words) args.push_back(w.data());
    } else {
        args.push_back(words[0].data());
        for (int i = 1; argv[i]; ++i) args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The task blocks the signals it waits for itself; the program must not
    // inherit that, or it could neither be interrupted nor ended.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | (detached ? POSIX_SPAWN_SETSID : 0)));
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) {
        pthread_t reaper;
        pthread_attr_t reaper_attr;
        pthread_attr_init(&reaper_attr);
        pthread_attr_setdetachstate(&reaper_attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&reaper_attr, 64 * 1024);   // it only waits
        if (pthread_create(&reaper, &reaper_attr, reap_program, reinterpret_cast<void*>(static_cast<intptr_t>(pid))) != 0)
            waitpid(pid, nullptr, WNOHANG);   // no thread: at least an already ended one goes
        pthread_attr_destroy(&reaper_attr);
    }
    return rc;
}

}  // namespace

uint16_t co_create_task(void* ws, const char* task_name, int argc, char** argv) {
    const int area = frame_trace_area;
    co_trace_scope fn(ws, kAreaFrame, "co_create_task");
    char name[12] = {};
    std::strncpy(name, task_name ? task_name : "", 11);
    co_trc2(ws, 1, area, fn, "load_task name is %s", name);

    int load_index = -1;
    for (int i = 0; load_task_table[i].name[0]; ++i)
        if (std::strcmp(load_task_table[i].name, name) == 0) {
            load_index = i;
            break;
        }
    co_trc2(ws, 1, area, fn, "load_task index is %d", load_index);

    if (load_index >= 0) {
        const load_task_entry& row = load_task_table[load_index];
        if (argv && argc > 0) argv[0] = const_cast<char*>(row.command_line);
        uint16_t result = kTaskStarted;
        bool detached = equal_ignoring_case(row.name, "STS");
        if (detached) co_trc2(ws, 2, area, fn, "Running %s with CreateProcess()", row.command_line);
        if (int err = start_program(row.command_line, detached, argv); err != 0) {
            if (detached) co_trc2(ws, 2, area, fn, "CreateProcess() failed: %d", err);
            co_log2(ws, kMsgTaskNotStarted, 0, 0, nullptr, "%s|%d", row.command_line, err);
            result = kTaskNotStarted;
        }
        fn.quit();
        return result;
    }

    co_trc2(ws, 4, area, fn, "task table has %d task(s)", task_count());
    int index = -1;
    for (int i = 0; task_table[i].name[0]; ++i) {
        co_trc2(ws, 4, area, fn, "task name: [%s] (%d)", task_table[i].name, i);
        if (std::strcmp(task_table[i].name, name) == 0) {
            index = i;
            break;
        }
    }
    co_trc2(ws, 1, area, fn, "task index is %d", index);
    if (index < 0) {
        co_log2(ws, kMsgTaskNotFound, 0, 0, nullptr, "%s", name);
        fn.quit();
        return kTaskNotFound;
    }

    const task_table_entry& row = task_table[index];
    co_trc2(ws, 1, area, fn, "task name %s has tasksize %d", row.name, row.workspace_size);
    uint16_t result = kTaskStarted;
    auto* record = static_cast<task_start_record*>(std::calloc(1, sizeof(task_start_record)));
    char* copy = static_cast<char*>(std::calloc(1, kTaskArgsCopySize));
    if (!record || !copy) {
        co_log2(ws, kMsgTaskNotStarted, 0, 0, nullptr, "%s", row.name);
        std::free(record);
        std::free(copy);
        result = kTaskNotStarted;
    } else {
        record->task_index = static_cast<uint16_t>(index);
        record->args_copy = copy;
        record->argc = static_cast<uint32_t>(argc);
        for (int k = 0; k < 6; ++k) {
            if (k >= argc || !argv || !argv[k]) continue;
            char* slot = copy + kArgOffset[k];
            std::strncpy(slot, argv[k], kArgSize[k] - 1);  // longer arguments are cut to their slot
            record->argv[k] = slot;
        }
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kThreadStack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        int err = pthread_create(&thread, &attr, task_thread_main, record);
        pthread_attr_destroy(&attr);
        if (err != 0) {
            co_log2(ws, kMsgTaskNotStarted, 0, 0, nullptr, "%s|%d", row.name, err);
            std::free(record);
            std::free(copy);
            result = kTaskNotStarted;
        }
    }
    co_log2(ws, kMsgTaskStartEnded, 0, 0, nullptr, "%s", name);
    return fn.ret(result);
}
