// Loaded with LD_PRELOAD into a program under test: the first fdatasync or
// fsync of a file whose path ends with ZEL_FAIL_SYNC_SUFFIX fails with EIO,
// as a disk's writeback error reaches the program once; every other sync
// is the C library's.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_failed{false};

bool fails_now(int fd) {
    const char* suffix = std::getenv("ZEL_FAIL_SYNC_SUFFIX");
    if (!suffix || !*suffix || g_failed.load()) return false;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const size_t len = std::strlen(suffix);
    if (static_cast<size_t>(n) < len || std::strcmp(path + n - len, suffix) != 0) return false;
    return !g_failed.exchange(true);
}

// The call named, unless this is the sync that fails.
int sync_or_fail(int fd, const char* name) {
    if (fails_now(fd)) {
        errno = EIO;
        return -1;
    }
    return reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, name))(fd);
}

}  // namespace

extern "C" int fdatasync(int fd) { return sync_or_fail(fd, "fdatasync"); }
extern "C" int fsync(int fd) { return sync_or_fail(fd, "fsync"); }
