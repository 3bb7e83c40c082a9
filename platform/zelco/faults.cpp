// Failures injected by tests (see faults.h).
#include "platform/zelco/faults.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace zelco {

bool malloc_fault(const char* tag) {
    const char* env = std::getenv("ZEL_CO_MALLOC_FAIL");
    if (!env || !*env || !tag) return false;
    static std::mutex lock;
    static std::map<std::string, unsigned long> calls;
    std::lock_guard<std::mutex> guard(lock);
    unsigned long n = ++calls[tag];
    std::string spec(env);
    std::size_t at = 0;
    while (at <= spec.size()) {
        std::size_t end = spec.find(',', at);
        if (end == std::string::npos) end = spec.size();
        std::string item = spec.substr(at, end - at);
        std::size_t colon = item.rfind(':');
        if (colon != std::string::npos && item.substr(0, colon) == tag &&
            std::strtoul(item.c_str() + colon + 1, nullptr, 10) == n)
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace zelco
