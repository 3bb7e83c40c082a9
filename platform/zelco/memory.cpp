// Task memory and the configuration area of the library.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/zelco/faults.h"
#include "zel_node.h"
#include "zelco.h"

// The tag names the block in traces of the original library; blocks come
// zero-filled whatever the caller asks, so a forgotten field is never garbage.
void* co_malloc(void*, uint32_t size, int, const char* tag) {
    if (zelco::malloc_fault(tag)) return nullptr;
    return std::calloc(1, size ? size : 1);
}

void co_free_int(void*, void* block, const char*) { std::free(block); }

const uint8_t* co_croca(void*, int) {
    static uint8_t area[CO_CROCA_SIZE];
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::memset(area, 0, sizeof area);
    std::string folder = zelco::node_path("objects");
    std::size_t room = CO_CROCA_IDLE_BASE - CO_CROCA_OBJECT_FOLDER - 1;
    std::memcpy(area + CO_CROCA_OBJECT_FOLDER, folder.data(), std::min(folder.size(), room));
    uint32_t idle = 60;
    if (const char* env = getenv("ZEL_STS_IDLE_BASE")) idle = static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
    std::memcpy(area + CO_CROCA_IDLE_BASE, &idle, sizeof idle);
    return area;
}
