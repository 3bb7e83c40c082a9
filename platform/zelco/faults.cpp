// Failures injected by tests (see faults.h).
#include "platform/zelco/faults.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <iterator>
#include <string>

#include "zel_test_hooks.h"

namespace zelco {

bool malloc_fault(const char* tag) {
    const char* env = ZEL_TEST_HOOK("ZEL_CO_MALLOC_FAIL");
    if (!env || !*env || !tag) return false;
    static std::mutex lock;
    static std::map<std::string, unsigned long> calls;
    std::lock_guard<std::mutex> guard(lock);
    unsigned long n = ++calls[tag];
    std::string items_text(env);
    std::size_t at = 0;
    while (at <= items_text.size()) {
        std::size_t end = items_text.find(',', at);
        if (end == std::string::npos) end = items_text.size();
        std::string item = items_text.substr(at, end - at);
        std::size_t colon = item.rfind(':');
        if (colon != std::string::npos && item.substr(0, colon) == tag &&
            std::strtoul(item.c_str() + colon + 1, nullptr, 10) == n)
            return true;
        at = end + 1;
    }
    return false;
}

bool call_fault(const char* call, long* result) {
    const char* env = ZEL_TEST_HOOK("ZEL_CO_CALL_FAIL");
    if (!env || !*env || !call || !result) return false;
    const std::string items(env);
    std::size_t at = 0;
    while (at <= items.size()) {
        std::size_t end = items.find(',', at);
        if (end == std::string::npos) end = items.size();
        const std::string item = items.substr(at, end - at);
        const std::size_t colon = item.find(':');
        if (colon != std::string::npos && item.compare(0, colon, call) == 0 && colon == std::strlen(call)) {
            *result = std::strtol(item.c_str() + colon + 1, nullptr, 0);
            return true;
        }
        at = end + 1;
    }
    return false;
}

namespace {

std::string or_empty(const char* value) { return value ? value : ""; }

// Read once, at the first check: these are asked on every write of a step,
// and the tests set them before the program starts.
const std::string& full_disk_flag() {
    static const std::string value = or_empty(ZEL_TEST_HOOK("ZEL_CO_FULL_DISK"));
    return value;
}
const std::string& die_after_point() {
    static const std::string value = or_empty(ZEL_TEST_HOOK("ZEL_CO_DIE_AFTER"));
    return value;
}

}  // namespace

bool disk_full() {
    const std::string& flag = full_disk_flag();
    if (flag.empty() || access(flag.c_str(), F_OK) != 0) return false;
    errno = ENOSPC;
    return true;
}

void die_after(const char* call) {
    const std::string& env = die_after_point();
    if (env.empty() || !call) return;
    // Items separated by ",": a point in each of several programs.
    static std::atomic<unsigned long> passed[8];
    size_t from = 0;
    for (unsigned item = 0; from < env.size() && item < std::size(passed); ++item) {
        size_t end = env.find(',', from);
        if (end == std::string::npos) end = env.size();
        const std::string text = env.substr(from, end - from);
        from = end + 1;
        const size_t colon = text.find(':');
        if (colon == std::string::npos) continue;
        std::string point = text.substr(0, colon);
        // PROGRAM@...: only in that program (the others it starts pass it on).
        if (const size_t at = point.find('@'); at != std::string::npos) {
            if (point.compare(0, at, program_invocation_short_name) != 0) continue;
            point.erase(0, at + 1);
        }
        // NAME#N (or *#N, any point): the Nth time this process passes it, so
        // that a sweep can end a program at each of its points in turn.
        const size_t hash = point.find('#');
        const std::string name = point.substr(0, hash);
        if (name != "*" && name != call) continue;
        if (hash != std::string::npos && ++passed[item] != std::strtoul(point.c_str() + hash + 1, nullptr, 10))
            continue;
        if (access(text.c_str() + colon + 1, F_OK) == 0) raise(SIGKILL);
    }
}

}  // namespace zelco
