// Plain files through the library's handles.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zelco/faults.h"
#include "platform/zelco/node_files.h"
#include "zel_cause.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

std::mutex g_lock;
std::vector<int> g_fds;  // handle h is g_fds[h - 1]; -1 once closed
// The path each handle was opened with: closing durably makes the file's
// folder entry durable too (a file created by an earlier, ended open may
// still have a name only in memory).
std::vector<std::string> g_paths;

int fd_of(co_file file) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (file == 0 || file > g_fds.size()) return -1;
    return g_fds[file - 1];
}

// A missing file and a missing folder are told apart, as the callers do.
// The cause (a link, a FIFO, the system's reason) was noted by the open.
uint16_t open_error(int err, const char* path) {
    switch (err) {
        case ENOENT: return zelco::folder_of_exists(path) ? CO_FILE_NOT_FOUND : CO_PATH_NOT_FOUND;
        case ENOTDIR: return CO_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return CO_FILE_TOO_MANY;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ELOOP:    // a link at the name or on the way
        case EINVAL:   // a FIFO, socket or device at the name
        case EMLINK:   // a second name of a file written in place
        case EXDEV:
        case EROFS: return CO_FILE_DENIED;
        default: return CO_FILE_IO_ERROR;
    }
}

}  // namespace

uint16_t co_open(void*, const char* path, uint32_t mode, co_file* file) {
    zelco::clear_cause();
    if (!path || !file) return CO_FILE_BAD_HANDLE;
    // A file of the node is reached from the node's folder, never through a
    // link, and only a regular file; one written has no second name.
    zel::node_open how;
    switch (mode) {
        case CO_OPEN_READ: how = zel::node_read(); break;
        case CO_OPEN_WRITE: how = zel::node_write(O_RDWR); break;
        case CO_OPEN_CREATE: how = zel::node_write(O_RDWR | O_CREAT | O_TRUNC); break;
        default: return CO_FILE_BAD_HANDLE;
    }
    int fd = zelco::open_file_at(path, how);
    if (fd < 0) return open_error(errno, path);
    std::string opened(path);
    std::lock_guard<std::mutex> guard(g_lock);
    for (std::size_t i = 0; i < g_fds.size(); ++i)
        if (g_fds[i] < 0) {
            g_fds[i] = fd;
            g_paths[i] = std::move(opened);
            *file = static_cast<co_file>(i + 1);
            return 0;
        }
    g_fds.push_back(fd);
    g_paths.push_back(std::move(opened));
    *file = static_cast<co_file>(g_fds.size());
    return 0;
}

uint16_t co_read(void*, co_file file, void* buffer, uint32_t* length) {
    int fd = fd_of(file);
    if (fd < 0 || !length) return CO_FILE_BAD_HANDLE;
    // The end of the file is no error: the length tells what was there.
    const zel::read_result r = zel::read_full(fd, buffer, *length);
    if (r.end == zel::read_end::error) return CO_FILE_IO_ERROR;
    *length = static_cast<uint32_t>(r.got);
    return 0;
}

uint16_t co_write(void*, co_file file, const void* buffer, uint32_t count) {
    int fd = fd_of(file);
    if (fd < 0) return CO_FILE_BAD_HANDLE;
    const int err = zelco::disk_full() ? ENOSPC : zel::write_all(fd, buffer, count);
    if (err == 0) return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    zelco::note_cause(err, g_paths[file - 1]);
    return CO_FILE_IO_ERROR;
}

uint16_t co_lseek(void*, co_file file, int32_t offset, int origin, uint32_t* position) {
    int fd = fd_of(file);
    if (fd < 0) return CO_FILE_BAD_HANDLE;
    int whence = origin == 2 ? SEEK_END : origin == 1 ? SEEK_CUR : SEEK_SET;
    off_t at = lseek(fd, offset, whence);
    if (at < 0 || at > 0xFFFFFFFFLL) return CO_FILE_IO_ERROR;
    if (position) *position = static_cast<uint32_t>(at);
    return 0;
}

static uint16_t close_file(co_file file, bool sync) {
    int fd;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (file == 0 || file > g_fds.size() || g_fds[file - 1] < 0) return CO_FILE_BAD_HANDLE;
        fd = g_fds[file - 1];
        g_fds[file - 1] = -1;
        path.swap(g_paths[file - 1]);
    }
    zelco::clear_cause();
    int err = sync ? zel::sync_file(fd) : 0;
    if (close(fd) != 0 && err == 0) err = errno;
    uint16_t rc = zelco::note_cause(err, path) != 0 ? CO_FILE_IO_ERROR : 0;
    // The contents are not durable while the name may still vanish.
    if (sync && rc == 0 && zelco::note_cause(zel::sync_folder_of(path), path) != 0) rc = CO_FILE_IO_ERROR;
    if (long injected = 0; sync && zelco::call_fault("co_close_sync", &injected)) rc = static_cast<uint16_t>(injected);
    if (sync && rc == 0) zelco::die_after("co_close_sync");
    return rc;
}

uint16_t co_close(void*, co_file file) { return close_file(file, false); }
uint16_t co_close_sync(void*, co_file file) { return close_file(file, true); }
