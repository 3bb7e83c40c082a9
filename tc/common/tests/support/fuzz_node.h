// A throw-away node folder for a fuzzer, made once at start-up: OSTMBASE
// names it, the log goes to /dev/null so that a long run leaves nothing
// behind, it holds only the segments and semaphores asked for, and it is
// removed when the process exits. A set-up step that fails ends the run.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "tc/common/shared_state.h"
#include "zel_node.h"

namespace fuzz_node {

inline std::string& folder() {
    static std::string dir;
    return dir;
}

inline void remove() {
    std::error_code ec;
    if (!folder().empty()) std::filesystem::remove_all(folder(), ec);
}

[[noreturn]] inline void give_up(const char* what) {
    std::fprintf(stderr, "fuzz set-up: %s\n", what);
    remove();
    std::abort();
}

// Creates the folder with the segments (name, size) and semaphores given.
inline void create(std::initializer_list<std::pair<std::string_view, uint32_t>> segments,
                   std::initializer_list<std::string_view> semaphores) {
    char tmpl[] = "/tmp/zelfuzz.XXXXXX";
    if (!mkdtemp(tmpl)) give_up("mkdtemp");
    folder() = tmpl;
    std::atexit(remove);
    const std::string dir = tmpl;
    setenv("OSTMBASE", dir.c_str(), 1);
    if (zelco::create_node_folders(dir) != 0 || symlink("/dev/null", (dir + "/log/node.log").c_str()) != 0)
        give_up("node folder");
    for (const auto& [name, size] : segments)
        if (zelco::create_segment(dir, name, size) != 0) give_up("segment");
    for (std::string_view name : semaphores)
        if (zelco::create_semaphore(dir, name) != 0) give_up("semaphore");
}

// An MU_ID segment with `pool` free entries and every registry empty.
inline void empty_registry(tc_muid_segment* seg, uint16_t pool) {
    seg->pool = {pool, 0, 0, static_cast<int32_t>(pool - 1)};
    for (int32_t i = 0; i < pool; ++i) {
        tc_muid_entry* e = tc_muid_entry_at(seg, i);
        e->next_free = i + 1 < pool ? i + 1 : TC_NO_ENTRY;
        e->next = e->prev = TC_NO_ENTRY;
    }
    for (auto& conn : seg->registry)
        for (tc_muid_registry& r : conn) r.first = r.last = r.timer_head = r.timer_tail = TC_NO_ENTRY;
}

}  // namespace fuzz_node
