// One scope object traces a function's entry, its exit and the value it
// returns, so that every way out of a function (early returns included) is
// traced the same way and no function writes its exit trace by hand.
//
//     uint16_t sw_something(void* ws) {
//         co_trace_scope fn(ws, AREA, "sw_something");   // ">>>>>>>>>> ENTRY"
//         if (...) { fn.quit(); return 8; }              // "<><><><><> QUITTING"
//         co_trc2(ws, 2, AREA, fn, "...");               // fn reads as the name
//         return fn.ret(rc);                             // "return data = %hx"
//     }                                                  // "<<<<<<<<<< EXIT"
//
// The lines go to class 0 of the area given; co_trc2 tests the switch before
// it formats anything, so a scope costs nothing when traces are off.
#pragma once

#include "zelco.h"

class co_trace_scope {
public:
    co_trace_scope(void* ws, int area, const char* function) : ws_(ws), area_(area), function_(function) {
        co_trc2(ws_, 0, area_, function_, ">>>>>>>>>> ENTRY");
    }
    ~co_trace_scope() { co_trc2(ws_, 0, area_, function_, "<<<<<<<<<< EXIT"); }
    co_trace_scope(const co_trace_scope&) = delete;
    co_trace_scope& operator=(const co_trace_scope&) = delete;

    // The function gives up early; its exit is still traced when it returns.
    void quit() const { co_trc2(ws_, 0, area_, function_, "<><><><><> QUITTING"); }

    // Traces the returned value in the function's own format and hands it on.
    template <typename T>
    [[nodiscard]] T ret(T value, const char* fmt = "return data = %hx") const {
        co_trc2(ws_, 0, area_, function_, fmt, value);
        return value;
    }

    [[nodiscard]] const char* name() const { return function_; }
    operator const char*() const { return function_; }

private:
    void* ws_;
    int area_;
    const char* function_;
};
