// Opening a node's files without following links or waiting on a FIFO (see
// zel_node_file.h).
#include "zel_node_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zel_test_hooks.h"

namespace zel {
namespace {

// Whether the kernel has openat2: unknown until the first call tells.
std::atomic<int> g_openat2{-1};

bool plain_relative(std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.back() == '/') return false;
    for (size_t from = 0;;) {
        const size_t slash = relative.find('/', from);
        const std::string_view part = relative.substr(from, slash == std::string_view::npos ? slash : slash - from);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        from = slash + 1;
    }
}

int fail(int err, const std::string& reason, const std::string& path, std::string* why) {
    if (why) *why = reason + ": " + path;
    errno = err;
    return -1;
}

const char* kind_of(mode_t mode);

// A failed open. A FIFO opened for writing with no reader, or a socket,
// fails (ENXIO) before it can be looked at: `seen` is then what stands at
// the name, refused as when it is opened.
int refuse_open(int err, mode_t seen, const std::string& path, std::string* why) {
    if (err == ELOOP)
        return fail(err, "a symbolic link stands at the name or on the way (links are not followed here)", path, why);
    if (err == ENXIO && seen != 0 && !S_ISREG(seen))
        return fail(EINVAL, std::string("is ") + kind_of(seen) + ", not a regular file", path, why);
    return fail(err, std::strerror(err), path, why);
}

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a regular file";
}

// The open's flags: never blocking on a FIFO or device, never following a
// link at the last name; O_TRUNC left for later.
int open_flags(const node_open& how) {
    if (how.kind == node_kind::folder) return O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    return (how.flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
}

// openat2 beneath the folder with no link on the way; -1 with errno (ENOSYS
// when the kernel lacks it).
int open_resolving_beneath(int folder_fd, const std::string& relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = syscall(SYS_openat2, folder_fd, relative.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// The same step by step: each folder on the way with O_NOFOLLOW.
int open_step_by_step(int folder_fd, const std::string& relative, int flags, mode_t mode) {
    int at = folder_fd;
    size_t from = 0;
    for (size_t slash; (slash = relative.find('/', from)) != std::string::npos; from = slash + 1) {
        const int next = openat(at, relative.substr(from, slash - from).c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        if (at != folder_fd) close(at);
        if (next < 0) {
            // A link where a folder should be reads as "not a folder": say what it is.
            errno = err == ENOTDIR ? ELOOP : err;
            struct stat st {};
            if (err == ENOTDIR && fstatat(folder_fd, relative.substr(0, slash).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISLNK(st.st_mode))
                errno = ENOTDIR;
            return -1;
        }
        at = next;
    }
    int fd;
    do fd = openat(at, relative.c_str() + from, flags, mode);
    while (fd < 0 && errno == EINTR);
    const int err = errno;
    if (at != folder_fd) close(at);
    errno = err;
    return fd;
}

// What a descriptor just opened is, checked against what was wanted; the
// descriptor, ready for use, or -1 (closed) with the refusal.
int check_opened(int fd, const node_open& how, const std::string& path, std::string* why) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return fail(err, std::strerror(err), path, why);
    }
    const bool folder = how.kind == node_kind::folder;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        close(fd);
        const int err = S_ISDIR(st.st_mode) ? EISDIR : folder && S_ISREG(st.st_mode) ? ENOTDIR : EINVAL;
        return fail(err, std::string("is ") + kind_of(st.st_mode) + ", not " + (folder ? "a folder" : "a regular file"),
                    path, why);
    }
    if (!folder && how.in_place && st.st_nlink > 1) {
        close(fd);
        return fail(EMLINK, "has " + std::to_string(st.st_nlink) +
                                " names (a hard link): a write in place would change the other name's file too",
                    path, why);
    }
    if (!folder && (how.flags & O_TRUNC) && (how.flags & O_ACCMODE) != O_RDONLY && ftruncate(fd, 0) != 0) {
        const int err = errno;
        close(fd);
        return fail(err, std::strerror(err), path, why);
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) static_cast<void>(fcntl(fd, F_SETFL, fl & ~O_NONBLOCK));
    return fd;
}

}  // namespace

int open_beneath(int folder_fd, std::string_view relative, const node_open& how, std::string* why,
                 std::string_view shown_folder) {
    std::string path(shown_folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += relative;
    if (!plain_relative(relative)) return fail(EXDEV, "is not a plain name below its folder", path, why);
    const std::string rel(relative);
    const int flags = open_flags(how);
    int fd = -1;
    // ZEL_NO_OPENAT2 (tests): the way of a kernel without openat2.
    const bool step_by_step = g_openat2.load() == 0 || ZEL_TEST_HOOK("ZEL_NO_OPENAT2");
    if (!step_by_step) {
        fd = open_resolving_beneath(folder_fd, rel, flags, how.mode);
        if (fd < 0 && (errno == ENOSYS || errno == EPERM) && g_openat2.load() < 0) {
            g_openat2 = 0;   // no openat2 (or a filter refuses it): step by step from now on
        } else {
            g_openat2 = 1;
            // openat2 says EXDEV for a link that leads out, ELOOP for one inside.
            if (fd < 0 && errno == EXDEV) errno = ELOOP;
        }
    }
    if (step_by_step || g_openat2.load() == 0) fd = open_step_by_step(folder_fd, rel, flags, how.mode);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        const bool seen = err == ENXIO && fstatat(folder_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        return refuse_open(err, seen ? st.st_mode : 0, path, why);
    }
    return check_opened(fd, how, path, why);
}

int open_beneath(const std::string& folder, std::string_view relative, const node_open& how, std::string* why) {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return refuse_open(errno, 0, folder, why);
    const int fd = open_beneath(dir, relative, how, why, folder);
    const int err = errno;
    close(dir);
    errno = err;
    return fd;
}

int open_named_file(const std::string& path, const node_open& how, std::string* why) {
    if (path.empty()) return fail(ENOENT, std::strerror(ENOENT), path, why);
    int fd;
    do fd = open(path.c_str(), open_flags(how), how.mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        const bool seen = err == ENXIO && lstat(path.c_str(), &st) == 0;
        return refuse_open(err, seen ? st.st_mode : 0, path, why);
    }
    return check_opened(fd, how, path, why);
}

int wait_for_write_lock(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;   // l_start 0, l_len 0: the whole file
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace zel
