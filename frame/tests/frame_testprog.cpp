// A program on the frame with a task table of its own, used by the frame's
// tests under several file names (zeltcps, ZELTCPS.EXE, zeltcps.old ...).
//
// Its task body acts on its first argument:
//   rc N        return N as the task result
//   show        print the task name, argument count, title and workspace facts
//   wait FILE   register an exit routine that writes its reason to FILE, then wait
//   slow FILE   the same routine after a pause of half a second, then end normally
//   thread      start the "zeltr" row as a thread task and wait for it
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/task_table.h"
#include "platform/zelco/task_state.h"
#include "zelco.h"

namespace {

std::string g_reason_file;

uint16_t write_reason_slowly(void* ws, uint32_t reason);

uint16_t write_reason(void*, uint32_t reason) {
    if (FILE* f = std::fopen(g_reason_file.c_str(), "w")) {
        std::fprintf(f, "%u", reason);
        std::fclose(f);
    }
    return 0;
}

uint16_t write_reason_slowly(void* ws, uint32_t reason) {
    usleep(500000);
    return write_reason(ws, reason);
}

volatile int g_thread_done = 0;

int16_t thread_body(void* ws, const char* name, int argc, char** argv) {
    std::printf("thread task %s argc=%d arg1=%s zero=%d\n", name, argc, argc > 1 && argv[1] ? argv[1] : "-",
                static_cast<const unsigned char*>(ws)[0]);
    std::fflush(stdout);
    g_thread_done = 1;
    return 5;
}

int16_t test_body(void* ws, const char* name, int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "rc" && argc > 2) return static_cast<int16_t>(std::atoi(argv[2]));
    if (what == "show") {
        const auto* bytes = static_cast<const unsigned char*>(ws);
        bool zero = true;
        for (uint32_t i = 0; i < 2124; ++i) zero = zero && bytes[i] == 0;
        std::printf("task=%s argc=%d title=%s zeroed=%d\n", name, argc, zelco::current_title().c_str(), zero);
        return 0;
    }
    if (what == "wait" && argc > 2) {
        g_reason_file = argv[2];
        co_reg_exit(ws, write_reason);
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (what == "slow" && argc > 2) {
        g_reason_file = argv[2];
        co_reg_exit(ws, write_reason_slowly);
        std::printf("ready\n");
        std::fflush(stdout);
        return 0;
    }
    if (what == "exit" && argc > 2) {
        g_reason_file = argv[2];
        co_reg_exit(ws, write_reason);
        return 3;
    }
    if (what == "thread") {
        char* args[] = {const_cast<char*>("zeltr"), const_cast<char*>("first"), nullptr};
        uint16_t rc = co_create_task(ws, "zeltr", 2, args);
        for (int i = 0; i < 500 && !g_thread_done; ++i) usleep(10000);
        std::printf("create=%u done=%d\n", rc, g_thread_done);
        uint16_t missing = co_create_task(ws, "nosuch", 1, args);
        std::printf("missing=%u\n", missing);
        return 0;
    }
    return 1;
}

}  // namespace

const task_table_entry task_table[] = {
    {"zeltcps", test_body, 2124, nullptr},
    {"zeltr", thread_body, 1904, nullptr},
    {},
};
const load_task_entry load_task_table[] = {{}};
const int frame_trace_area = 29;
const char* const frame_usage = "usage: frame_testprog rc N | show | wait FILE | slow FILE | thread\n";
