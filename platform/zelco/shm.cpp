// Named shared segments: one file per segment under <node>/shm, created with
// its exact size by the administration program and mapped shared by every
// task, so that all processes of a node see the same bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "zel_cause.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

struct mapping {
    void* base;
    size_t size;
};

// Mappings live as long as the process: tasks keep raw pointers into them.
// Keyed by the full path, so that nodes side by side (tests) never share one.
std::mutex mappings_mutex;
std::map<std::string, mapping>& mappings() {
    static std::map<std::string, mapping> m;
    return m;
}

}  // namespace

namespace zelco {

int create_segment(const std::string& dir, std::string_view name, uint32_t size) {
    if (!zelco::valid_object_name(name)) return EINVAL;
    const std::string folder = dir + "/shm";
    const std::string path = folder + "/" + std::string(name);
    const std::string temp = folder + "/.tmp." + std::to_string(getpid()) + "." + std::string(name);

    // Built beside its final name and linked in only when complete, so that a
    // task never maps a segment of the wrong size.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return errno;
    int rc = size ? posix_fallocate(fd, 0, size) : 0;
    if (rc == 0 && fsync(fd) != 0) rc = errno;
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && link(temp.c_str(), path.c_str()) != 0) rc = errno;
    unlink(temp.c_str());
    if (rc) return rc;
    return sync_file_and_folder(path);
}

}  // namespace zelco

void* co_shmfind(void*, const char* name) {
    zelco::clear_cause();
    if (!name || !zelco::valid_object_name(name)) return nullptr;
    const std::string path = zelco::node_path(std::string("shm/") + name);
    if (path.empty()) return nullptr;

    std::lock_guard<std::mutex> lock(mappings_mutex);
    auto found = mappings().find(path);
    if (found != mappings().end()) return found->second.base;

    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        zelco::note_cause(errno, path);
        return nullptr;
    }
    struct stat st {};
    void* base = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= UINT32_MAX)
        base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    else
        errno = EINVAL;   // not a segment of a size that can be mapped
    if (base == MAP_FAILED) zelco::note_cause(errno, path);
    close(fd);
    if (base == MAP_FAILED) return nullptr;
    mappings().emplace(path, mapping{base, static_cast<size_t>(st.st_size)});
    return base;
}

uint32_t co_shmsize(void*, const void* segment) {
    if (!segment) return 0;
    std::lock_guard<std::mutex> lock(mappings_mutex);
    for (const auto& [path, m] : mappings())
        if (m.base == segment) return static_cast<uint32_t>(m.size);
    return 0;
}
