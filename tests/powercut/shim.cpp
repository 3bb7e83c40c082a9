// The recording shim, loaded into every process of a node by LD_PRELOAD:
// each call of the C library that changes what a disk holds under the node
// folder (ZEL_POWERCUT_ROOT) is made under one lock shared by all the
// node's processes and appended to the run's record (ZEL_POWERCUT_RECORD,
// see op_record.h), so that the record's order is the order the kernel saw.
// With ZEL_POWERCUT_CUT=N the disk stops at the N-th operation: that one and
// every later one of any process waits forever, holding or waiting for the
// lock, and RECORD.cut names the process that reached it; the test then
// kills the processes listed in RECORD.pids. SQLite and our own code call
// the same entry points (open64, pwrite64, fdatasync, ...), so both are
// recorded. Not seen: writes through a shared mapping (mmap and msync are
// recorded, the bytes are not), stdio's and sendfile's writes, and files
// moved into the folder from outside it.
//
// The shim's own file work goes straight to the kernel (syscall) so that it
// never records itself.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/powercut/op_record.h"

namespace {

using powercut::op_kind;

struct state {
    bool active = false;
    std::string root;        // real path, no trailing '/'
    dev_t root_dev = 0;
    std::string record, counter_file;
    uint64_t cut = UINT64_MAX;
    int record_fd = -1, counter_fd = -1;
    pid_t counter_owner = 0;   // the process that opened counter_fd (a child reopens it)
    std::unordered_map<uint64_t, bool> inside;   // ino -> under the root
    struct mapping {
        uintptr_t from, to;
        uint64_t ino;
    };
    std::vector<mapping> mappings;
};

// Never destroyed: the program's own destructors at exit still close files.
state& st() {
    static state* s = new state;
    return *s;
}
pthread_mutex_t g_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
thread_local int t_depth = 0;   // inside the shim already: pass through

int k_open(const char* path, int flags, mode_t mode = 0) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}
void k_close(int fd) { syscall(SYS_close, fd); }
bool k_write_all(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const long w = syscall(SYS_write, fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void init() {
    state& s = st();
    const char* root = std::getenv("ZEL_POWERCUT_ROOT");
    const char* record = std::getenv("ZEL_POWERCUT_RECORD");
    if (!root || !*root || !record || !*record) return;
    char real[PATH_MAX];
    struct stat sb {};
    if (!realpath(root, real) || stat(real, &sb) != 0) return;
    s.root = real;
    s.root_dev = sb.st_dev;
    s.record = record;
    s.counter_file = s.record + ".count";
    if (const char* cut = std::getenv("ZEL_POWERCUT_CUT"); cut && *cut) s.cut = std::strtoull(cut, nullptr, 10);
    s.record_fd = k_open(record, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (s.record_fd < 0) return;
    const std::string pids = s.record + ".pids", line = std::to_string(getpid()) + "\n";
    if (const int fd = k_open(pids.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600); fd >= 0) {
        k_write_all(fd, line.data(), line.size());
        k_close(fd);
    }
    s.active = true;
}

// A forked child has the parent's open description of the counter: a lock
// on it would not keep them apart. It opens its own at its first operation
// and notes its process id for the test that ends the run.
void after_fork_in_child() {
    state& s = st();
    if (!s.active) return;
    const std::string pids = s.record + ".pids", line = std::to_string(getpid()) + "\n";
    if (const int fd = k_open(pids.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600); fd >= 0) {
        k_write_all(fd, line.data(), line.size());
        k_close(fd);
    }
}

bool active() {
    pthread_once(&g_once, [] {
        init();
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
    });
    return st().active && t_depth == 0;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Lexically normal absolute path.
std::string normal(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        const std::string p = path.substr(i, j - i);
        if (p == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!p.empty() && p != ".") {
            parts.push_back(p);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string fd_path(int fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

// The path relative to the root when `abs` lies under it.
bool under_root(const std::string& abs, std::string* rel) {
    const std::string& root = st().root;
    if (abs == root) {
        *rel = "";
        return true;
    }
    if (abs.size() > root.size() && abs.compare(0, root.size(), root) == 0 && abs[root.size()] == '/') {
        *rel = abs.substr(root.size() + 1);
        return true;
    }
    return false;
}

// A path argument (relative to dirfd) under the root: its parent folder
// resolved, its last name kept (it may not exist, or be a link).
bool rel_of(int dirfd, const char* path, std::string* rel) {
    if (!path || !*path) return false;
    std::string base;
    if (path[0] != '/') {
        if (dirfd == AT_FDCWD) {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) return false;
            base = cwd;
        } else {
            base = fd_path(dirfd);
            if (base.empty()) return false;
        }
    }
    const std::string full = normal(base + "/" + path);
    const size_t slash = full.rfind('/');
    std::string parent = slash == 0 ? "/" : full.substr(0, slash);
    char real[PATH_MAX];
    if (realpath(parent.c_str(), real)) parent = real;
    const std::string last = full.substr(slash + 1);
    return under_root(last.empty() ? parent : (parent == "/" ? "" : parent) + "/" + last, rel);
}

// Whether the descriptor is a file or folder under the root.
bool watched_fd(int fd, uint64_t* ino) {
    struct stat sb {};
    if (fd < 0 || fstat(fd, &sb) != 0 || sb.st_dev != st().root_dev || !(S_ISREG(sb.st_mode) || S_ISDIR(sb.st_mode)))
        return false;
    *ino = sb.st_ino;
    auto& inside = st().inside;
    if (const auto it = inside.find(sb.st_ino); it != inside.end()) return it->second;
    std::string rel, path = fd_path(fd);
    if (const size_t deleted = path.rfind(" (deleted)"); deleted != std::string::npos && deleted + 10 == path.size())
        path.resize(deleted);
    return inside[sb.st_ino] = under_root(path, &rel);
}

std::string fd_rel(int fd) {
    std::string rel, path = fd_path(fd);
    under_root(path, &rel);
    return rel;
}

// One operation: the process's and the node's lock held, the cut checked
// before the operation is made; record() after it succeeded.
class step {
public:
    step() {
        ++t_depth;
        pthread_mutex_lock(&g_mutex);
        state& s = st();
        if (s.counter_owner != getpid()) {
            if (s.counter_fd >= 0) k_close(s.counter_fd);
            s.counter_fd = k_open(s.counter_file.c_str(), O_RDWR | O_CREAT, 0600);
            s.counter_owner = getpid();
        }
        while (flock(s.counter_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        uint64_t n = 0;
        if (syscall(SYS_pread64, s.counter_fd, &n, sizeof n, 0) != long(sizeof n)) n = 0;
        seq_ = n;
        if (seq_ >= s.cut) freeze();
    }
    ~step() {
        flock(st().counter_fd, LOCK_UN);
        pthread_mutex_unlock(&g_mutex);
        --t_depth;
    }
    step(const step&) = delete;
    step& operator=(const step&) = delete;

    void record(op_kind kind, int64_t a, int64_t b, uint64_t ino, const std::string& path, const std::string& path2,
                const void* data = nullptr, size_t data_len = 0) {
        state& s = st();
        powercut::op_head h{};
        h.magic = powercut::kOpMagic;
        h.size = static_cast<uint32_t>(sizeof h + path.size() + path2.size() + data_len);
        h.seq = seq_;
        h.pid = static_cast<uint32_t>(getpid());
        h.kind = static_cast<uint16_t>(kind);
        h.a = a;
        h.b = b;
        h.ino = ino;
        h.path_len = static_cast<uint32_t>(path.size());
        h.path2_len = static_cast<uint32_t>(path2.size());
        h.data_len = static_cast<uint32_t>(data_len);
        std::string entry(reinterpret_cast<const char*>(&h), sizeof h);
        entry += path;
        entry += path2;
        if (data_len) entry.append(static_cast<const char*>(data), data_len);
        // One write of an O_APPEND descriptor: entries never interleave.
        if (!k_write_all(s.record_fd, entry.data(), entry.size())) std::abort();
        const uint64_t next_seq = seq_ + 1;
        if (syscall(SYS_pwrite64, s.counter_fd, &next_seq, sizeof next_seq, 0) != long(sizeof next_seq)) std::abort();
    }

private:
    // The power is gone: this process makes no further change, and neither
    // does any other (they wait for the lock, or reach the cut themselves).
    [[noreturn]] void freeze() {
        const std::string mark = st().record + ".cut", line = std::to_string(getpid()) + " " + std::to_string(seq_) + "\n";
        if (const int fd = k_open(mark.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600); fd >= 0) {
            k_write_all(fd, line.data(), line.size());
            k_close(fd);
        }
        for (;;) pause();
    }
    uint64_t seq_ = 0;
};

// Where the next write() of fd lands.
int64_t write_offset(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    struct stat sb {};
    if (fl >= 0 && (fl & O_APPEND) && fstat(fd, &sb) == 0) return sb.st_size;
    return lseek(fd, 0, SEEK_CUR);
}

std::string gather(const struct iovec* iov, int count, size_t limit) {
    std::string out;
    for (int i = 0; i < count && out.size() < limit; ++i)
        out.append(static_cast<const char*>(iov[i].iov_base), std::min(iov[i].iov_len, limit - out.size()));
    return out;
}

// ---------------------------------------------------------------- opening

int opened(int fd, int flags, bool created, const std::string& rel, step& s) {
    uint64_t ino = 0;
    struct stat sb {};
    if (fstat(fd, &sb) == 0) {
        ino = sb.st_ino;
        st().inside[ino] = true;
    }
    s.record(op_kind::open, flags, (created ? 1 : 0) | int64_t(sb.st_mode & 07777) << 8, ino, rel, "");
    return fd;
}

template <typename Real>
int open_at(Real real, int dirfd, const char* path, int flags, mode_t mode) {
    std::string rel;
    if (!active() || !rel_of(dirfd, path, &rel)) return real(dirfd, path, flags, mode);
    step s;
    struct stat sb {};
    const bool existed = fstatat(dirfd, path, &sb, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd = real(dirfd, path, flags, mode);
    if (fd < 0) return fd;
    const int saved = errno;
    opened(fd, flags, (flags & O_CREAT) && !existed, rel, s);
    errno = saved;
    return fd;
}

mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
    static const auto f = next<int (*)(int, const char*, int, ...)>("openat");
    return f(dirfd, path, flags, mode);
}

// ---------------------------------------------------------------- by path

template <typename F>
int path_op(int dirfd, const char* path, op_kind kind, F real) {
    std::string rel;
    if (!active() || !rel_of(dirfd, path, &rel)) return real();
    step s;
    struct stat sb {};
    if (fstatat(dirfd, path, &sb, AT_SYMLINK_NOFOLLOW) == 0) st().inside.erase(sb.st_ino);
    const int rc = real();
    if (rc == 0) {
        const int saved = errno;
        struct stat made {};
        const int64_t mode = kind == op_kind::mkdir && fstatat(dirfd, path, &made, AT_SYMLINK_NOFOLLOW) == 0
                                 ? int64_t(made.st_mode & 07777)
                                 : 0;
        s.record(kind, mode, 0, 0, rel, "");
        errno = saved;
    }
    return rc;
}

template <typename F>
int rename_op(int olddir, const char* from, int newdir, const char* to, unsigned flags, F real) {
    std::string a, b;
    if (!active()) return real();
    const bool ia = rel_of(olddir, from, &a), ib = rel_of(newdir, to, &b);
    if (!ia && !ib) return real();
    step s;
    struct stat sb {};
    if (fstatat(newdir, to, &sb, AT_SYMLINK_NOFOLLOW) == 0) st().inside.erase(sb.st_ino);
    const int rc = real();
    if (rc == 0) {
        const int saved = errno;
        if (ia && ib) s.record(op_kind::rename, flags, 0, 0, a, b);
        else if (ia) s.record(op_kind::unlink, 0, 0, 0, a, "");   // moved out of the node
        errno = saved;
    }
    return rc;
}

template <typename F>
auto fd_op(int fd, op_kind kind, int64_t a, int64_t b, F real) -> decltype(real()) {
    uint64_t ino = 0;
    if (!active() || !watched_fd(fd, &ino)) return real();
    step s;
    const auto rc = real();
    if (rc == 0) {
        const int saved = errno;
        s.record(kind, a, b, ino, fd_rel(fd), "");
        errno = saved;
    }
    return rc;
}

// A write of `n` bytes at `at` (-1: where the descriptor stands); the
// bytes come from data() once the write succeeded.
template <typename F, typename D>
ssize_t write_op(int fd, int64_t at, F real, D data) {
    uint64_t ino = 0;
    if (!active() || !watched_fd(fd, &ino)) return real();
    step s;
    const int64_t offset = at >= 0 ? at : write_offset(fd);
    const ssize_t w = real();
    if (w > 0) {
        const int saved = errno;
        const std::string bytes = data(static_cast<size_t>(w));
        s.record(op_kind::write, offset, 0, ino, fd_rel(fd), "", bytes.data(), bytes.size());
        errno = saved;
    }
    return w;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- open

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_at(real_openat, dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_at(real_openat, dirfd, path, flags, mode);
}
int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_at(real_openat, AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_at(real_openat, AT_FDCWD, path, flags, mode);
}
// The checked forms a fortified build calls (never with O_CREAT).
int __open_2(const char* path, int flags) { return open_at(real_openat, AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_at(real_openat, AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return open_at(real_openat, dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return open_at(real_openat, dirfd, path, flags, 0); }
int creat(const char* path, mode_t mode) {
    return open_at(real_openat, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
    return open_at(real_openat, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// openat2 has no libc wrapper: the node's programs call it through
// syscall(), which passes every other number through unchanged.
long syscall(long number, ...) {
    static const auto real = next<long (*)(long, ...)>("syscall");
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& arg : a) arg = va_arg(ap, long);
    va_end(ap);
    if (number != SYS_openat2) return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    const auto* how = reinterpret_cast<const open_how*>(a[2]);
    const auto size = static_cast<size_t>(a[3]);
    const auto raw = [&](int dirfd, const char* path, int, mode_t) {
        return static_cast<int>(real(SYS_openat2, dirfd, path, how, size));
    };
    return open_at(raw, static_cast<int>(a[0]), reinterpret_cast<const char*>(a[1]),
                   how ? static_cast<int>(how->flags) : 0, how ? static_cast<mode_t>(how->mode) : 0);
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    uint64_t ino = 0;
    if (!active() || !watched_fd(fd, &ino)) return real(fd);
    step s;
    const std::string rel = fd_rel(fd);
    const int rc = real(fd);
    const int saved = errno;
    s.record(op_kind::close, 0, 0, ino, rel, "");   // a failed close closes too
    errno = saved;
    return rc;
}

// ---------------------------------------------------------------- writes

ssize_t write(int fd, const void* buf, size_t n) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return write_op(fd, -1, [&] { return real(fd, buf, n); },
                    [&](size_t w) { return std::string(static_cast<const char*>(buf), w); });
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return write_op(fd, at, [&] { return real(fd, buf, n, at); },
                    [&](size_t w) { return std::string(static_cast<const char*>(buf), w); });
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return write_op(fd, at, [&] { return real(fd, buf, n, at); },
                    [&](size_t w) { return std::string(static_cast<const char*>(buf), w); });
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return write_op(fd, -1, [&] { return real(fd, iov, count); }, [&](size_t w) { return gather(iov, count, w); });
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    return write_op(fd, at, [&] { return real(fd, iov, count, at); }, [&](size_t w) { return gather(iov, count, w); });
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t at) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
    return write_op(fd, at, [&] { return real(fd, iov, count, at); }, [&](size_t w) { return gather(iov, count, w); });
}
ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t at, int flags) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("pwritev2");
    return write_op(fd, at, [&] { return real(fd, iov, count, at, flags); },
                    [&](size_t w) { return gather(iov, count, w); });
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t at, int flags) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off64_t, int)>("pwritev64v2");
    return write_op(fd, at, [&] { return real(fd, iov, count, at, flags); },
                    [&](size_t w) { return gather(iov, count, w); });
}

int ftruncate(int fd, off_t size) {
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    return fd_op(fd, op_kind::truncate, size, 0, [&] { return real(fd, size); });
}
int ftruncate64(int fd, off64_t size) {
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    return fd_op(fd, op_kind::truncate, size, 0, [&] { return real(fd, size); });
}
// By path: through a descriptor of our own, so that the file is known by its inode.
int truncate(const char* path, off_t size) {
    static const auto real = next<int (*)(const char*, off_t)>("truncate");
    std::string rel;
    if (!active() || !rel_of(AT_FDCWD, path, &rel)) return real(path, size);
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = ftruncate(fd, size);
    const int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}
int truncate64(const char* path, off64_t size) { return truncate(path, static_cast<off_t>(size)); }

// Only the plain form, which may grow the file, changes what a reader sees.
int fallocate(int fd, int mode, off_t at, off_t len) {
    static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    if (mode != 0) return real(fd, mode, at, len);
    return fd_op(fd, op_kind::allocate, at, len, [&] { return real(fd, mode, at, len); });
}
int fallocate64(int fd, int mode, off64_t at, off64_t len) {
    return fallocate(fd, mode, static_cast<off_t>(at), static_cast<off_t>(len));
}
int posix_fallocate(int fd, off_t at, off_t len) {
    static const auto real = next<int (*)(int, off_t, off_t)>("posix_fallocate");
    return fd_op(fd, op_kind::allocate, at, len, [&] { return real(fd, at, len); });
}
int posix_fallocate64(int fd, off64_t at, off64_t len) {
    return posix_fallocate(fd, static_cast<off_t>(at), static_cast<off_t>(len));
}

// ---------------------------------------------------------------- names

int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return rename_op(AT_FDCWD, from, AT_FDCWD, to, 0, [&] { return real(from, to); });
}
int renameat(int olddir, const char* from, int newdir, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return rename_op(olddir, from, newdir, to, 0, [&] { return real(olddir, from, newdir, to); });
}
int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return rename_op(olddir, from, newdir, to, flags, [&] { return real(olddir, from, newdir, to, flags); });
}
int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    return path_op(AT_FDCWD, path, op_kind::unlink, [&] { return real(path); });
}
int unlinkat(int dirfd, const char* path, int flags) {
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    return path_op(dirfd, path, flags & AT_REMOVEDIR ? op_kind::rmdir : op_kind::unlink,
                   [&] { return real(dirfd, path, flags); });
}
int rmdir(const char* path) {
    static const auto real = next<int (*)(const char*)>("rmdir");
    return path_op(AT_FDCWD, path, op_kind::rmdir, [&] { return real(path); });
}
int remove(const char* path) {
    static const auto real = next<int (*)(const char*)>("remove");
    struct stat sb {};
    const bool folder = lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
    return path_op(AT_FDCWD, path, folder ? op_kind::rmdir : op_kind::unlink, [&] { return real(path); });
}
int mkdir(const char* path, mode_t mode) {
    static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
    return path_op(AT_FDCWD, path, op_kind::mkdir, [&] { return real(path, mode); });
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
    return path_op(dirfd, path, op_kind::mkdir, [&] { return real(dirfd, path, mode); });
}

int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
    static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    std::string a, b;
    if (!active() || !rel_of(olddir, from, &a) || !rel_of(newdir, to, &b))
        return real(olddir, from, newdir, to, flags);
    step s;
    const int rc = real(olddir, from, newdir, to, flags);
    if (rc == 0) {
        const int saved = errno;
        s.record(op_kind::link, 0, 0, 0, a, b);
        errno = saved;
    }
    return rc;
}
int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }
int symlinkat(const char* target, int dirfd, const char* path) {
    static const auto real = next<int (*)(const char*, int, const char*)>("symlinkat");
    std::string rel;
    if (!active() || !rel_of(dirfd, path, &rel)) return real(target, dirfd, path);
    step s;
    const int rc = real(target, dirfd, path);
    if (rc == 0) {
        const int saved = errno;
        s.record(op_kind::symlink, 0, 0, 0, rel, target);
        errno = saved;
    }
    return rc;
}
int symlink(const char* target, const char* path) { return symlinkat(target, AT_FDCWD, path); }

// ---------------------------------------------------------------- syncs

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    return fd_op(fd, op_kind::fsync, 0, 0, [&] { return real(fd); });
}
int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return fd_op(fd, op_kind::fdatasync, 0, 0, [&] { return real(fd); });
}
int sync_file_range(int fd, off64_t at, off64_t n, unsigned flags) {
    static const auto real = next<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
    return fd_op(fd, op_kind::sync_range, at, n, [&] { return real(fd, at, n, flags); });
}
int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    struct stat sb {};
    if (!active() || fstat(fd, &sb) != 0 || sb.st_dev != st().root_dev) return real(fd);
    step s;
    const int rc = real(fd);
    if (rc == 0) {
        const int saved = errno;
        s.record(op_kind::syncfs, 0, 0, 0, "", "");
        errno = saved;
    }
    return rc;
}
void sync(void) {
    static const auto real = next<void (*)(void)>("sync");
    if (!active()) return real();
    step s;
    real();
    s.record(op_kind::syncfs, 0, 0, 0, "", "");
}

// A shared writable mapping of a file under the node: noted, so that its
// msync names the file; what is written through it is not seen.
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t at) {
    static const auto real = next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
    uint64_t ino = 0;
    if (!active() || !(flags & MAP_SHARED) || !(prot & PROT_WRITE) || !watched_fd(fd, &ino))
        return real(addr, len, prot, flags, fd, at);
    step s;
    void* p = real(addr, len, prot, flags, fd, at);
    if (p != MAP_FAILED) {
        const int saved = errno;
        const auto from = reinterpret_cast<uintptr_t>(p);
        auto& maps = st().mappings;
        std::erase_if(maps, [&](const state::mapping& m) { return m.from < from + len && from < m.to; });
        maps.push_back({from, from + len, ino});
        s.record(op_kind::mmap, at, static_cast<int64_t>(len), ino, fd_rel(fd), "");
        errno = saved;
    }
    return p;
}
void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t at) {
    return mmap(addr, len, prot, flags, fd, static_cast<off_t>(at));
}
int msync(void* addr, size_t len, int flags) {
    static const auto real = next<int (*)(void*, size_t, int)>("msync");
    if (!active()) return real(addr, len, flags);
    const auto at = reinterpret_cast<uintptr_t>(addr);
    uint64_t ino = 0;
    {
        pthread_mutex_lock(&g_mutex);
        for (const auto& m : st().mappings)
            if (m.from <= at && at < m.to) ino = m.ino;
        pthread_mutex_unlock(&g_mutex);
    }
    if (ino == 0) return real(addr, len, flags);
    step s;
    const int rc = real(addr, len, flags);
    if (rc == 0) {
        const int saved = errno;
        s.record(op_kind::msync, flags, static_cast<int64_t>(len), ino, "", "");
        errno = saved;
    }
    return rc;
}

// With ZEL_POWERCUT_WAL_PAGES=N each SQLite connection of a recorded run
// checkpoints its log after N pages instead of SQLite's 1000: a run of a
// few dozen commits then crosses checkpoints and log restarts (the log
// written again from its start, over itself), as a node that has run for a
// while does at any moment. The test sees it in the record.
struct sqlite3;
int sqlite3_open_v2(const char* name, sqlite3** db, int flags, const char* vfs) {
    static const auto real = next<int (*)(const char*, sqlite3**, int, const char*)>("sqlite3_open_v2");
    static const auto autocheckpoint = next<int (*)(sqlite3*, int)>("sqlite3_wal_autocheckpoint");
    const int rc = real(name, db, flags, vfs);
    const char* pages = std::getenv("ZEL_POWERCUT_WAL_PAGES");
    if (rc == 0 && db && *db && autocheckpoint && pages && *pages && active()) autocheckpoint(*db, std::atoi(pages));
    return rc;
}

}  // extern "C"
