// Traces, switched per area and class by the environment variable ZEL_TRACE:
//   ZEL_TRACE=all              every area and class
//   ZEL_TRACE=29:1-5,39:0,26   classes 1 to 5 of area 29, class 0 of area 39,
//                              every class of area 26
// Lines go to <node>/trace/<task>.<pid>.trc, one write each.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/zelco/task_state.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_node_file.h"

namespace zelco {

trace_switches g_trace;

namespace {

constexpr int kAreas = sizeof g_trace.classes;
uint8_t (&g_classes)[kAreas] = g_trace.classes;   // bit c set: class c of the area is on
std::once_flag g_parsed;
// g_trace.ready is set once the settings were parsed: the check on every
// trace call is one load, not a call_once.
std::atomic<bool>& g_ready = g_trace.ready;
std::mutex g_settings_lock;
int g_process_fd = -1;
std::mutex g_process_fd_lock;

void parse_settings() {
    for (auto& c : g_classes) c = 0;
    const char* env = getenv("ZEL_TRACE");
    if (!env) return;
    std::string s(env);
    if (s == "all") {
        for (auto& c : g_classes) c = 0xFF;
        return;
    }
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t end = s.find_first_of(",;", i);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(i, end - i);
        i = end + 1;
        char* rest = nullptr;
        long area = std::strtol(item.c_str(), &rest, 10);
        if (rest == item.c_str() || area < 0 || area >= kAreas) continue;
        uint8_t mask = 0xFF;
        if (*rest == ':') {
            char* p = rest + 1;
            long lo = std::strtol(p, &rest, 10);
            long hi = lo;
            if (*rest == '-') hi = std::strtol(rest + 1, &rest, 10);
            mask = 0;
            for (long c = lo; c <= hi && c < 8; ++c)
                if (c >= 0) mask = static_cast<uint8_t>(mask | (1u << c));
        }
        g_classes[area] |= mask;
    }
}

int trace_fd(void* ws) {
    std::string dir = node_path("trace");
    task_state* t = task_of(ws);
    if (t && t->trace_fd >= 0) return t->trace_fd;
    if (!t && g_process_fd >= 0) return g_process_fd;
    int fd = 2;
    if (!dir.empty()) {
        std::string path = dir + "/" + program_name(ws) + "." + std::to_string(getpid()) + ".trc";
        int f = zel::open_beneath(node_dir(), path.substr(node_dir().size() + 1),
                                  zel::node_write(O_WRONLY | O_APPEND | O_CREAT), nullptr);
        if (f >= 0) fd = f;
    }
    if (t)
        t->trace_fd = fd;
    else
        g_process_fd = fd;
    return fd;
}

}  // namespace

void reload_trace_settings() {
    std::call_once(g_parsed, [] {});
    std::lock_guard<std::mutex> guard(g_settings_lock);
    parse_settings();
    g_ready.store(true, std::memory_order_release);
}

}  // namespace zelco

uint16_t co_trc_test(void*, int trace_class, int area) {
    if (!zelco::g_ready.load(std::memory_order_acquire))
        std::call_once(zelco::g_parsed, [] {
            zelco::parse_settings();
            zelco::g_ready.store(true, std::memory_order_release);
        });
    if (area < 0 || area >= zelco::kAreas || trace_class < 0 || trace_class > 7) return 0;
    return (zelco::g_classes[area] >> trace_class) & 1u;
}

void co_trc2_v(void* ws, int trace_class, int area, const char* function, const char* fmt,
               std::span<const co_arg> args) {
    char where[16];
    std::snprintf(where, sizeof where, " %02d.%d ", area, trace_class);
    std::string line = zelco::local_time_stamp(true) + where;
    line += function ? function : "?";
    line += ": ";
    // A format that does not fit its arguments still traces what it could.
    (void)co_format(line, fmt ? fmt : "", args);
    line += '\n';
    std::lock_guard<std::mutex> guard(zelco::g_process_fd_lock);
    int fd = zelco::trace_fd(ws);
    // A trace line that cannot be written has nowhere else to go.
    (void)zel::append_line(fd, line);
}
