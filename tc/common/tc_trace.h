// Traces and the fatal internal error of the transmission agents.
//
// Every function traces its entry and exit in area 39 class 0 under its own
// name; the work itself is traced in area 29 by class. co_trc2 tests the
// trace switch before it formats anything, so traces cost nothing when off.
#pragma once

#include <cstdint>

#include "zel_trace.h"
#include "zelco.h"

constexpr int TC_AREA = 29;        // transmission agents
constexpr int TC_AREA_FLOW = 39;   // entry and exit of every function

// Trace classes of area 29.
constexpr int TC_TRC_FLOW = 1;     // task flow: start-up steps and results
constexpr int TC_TRC_DETAIL = 2;   // process, socket and counter details
constexpr int TC_TRC_STATE = 3;    // machines, registry, locks, queues, lists, records
constexpr int TC_TRC_LIMIT = 4;    // limits
constexpr int TC_TRC_FAIL = 5;     // system-call errors, time-outs, code-set conversions

// The fatal internal error: message 35845 with the function, its source
// module and the line. Only the number and the inserts are logged.
constexpr uint32_t TC_MSG_FATAL = 35845;

template <typename... A>
inline void tc_trace(void* ws, int trace_class, const char* function, const char* fmt, const A&... args) {
    co_trc2(ws, trace_class, TC_AREA, function, fmt, args...);
}

// The entry, exit and returned-value traces of a function of the
// transmission agents: `tc_scope fn(ws, "tu_something");`, then
// `return fn.ret(rc)` or `fn.quit()`; `fn` reads as the function's name.
class tc_scope : public co_trace_scope {
public:
    tc_scope(void* ws, const char* function) : co_trace_scope(ws, TC_AREA_FLOW, function) {}
};

// Logs the fatal internal error and ends the process at once with exit code
// 0, without the task's way out and without setting the shutdown flag.
[[noreturn]] void tu_fatal(void* ws, const char* function, const char* module, int line);
#define TU_FATAL(ws, function, module) tu_fatal((ws), (function), (module), __LINE__)
