// Writing every byte and replacing a file durably: see zel_durable.h.
#include "zel_durable.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zel_test_hooks.h"

namespace zel {
namespace {

// A tally only: no other data is published through it, so relaxed order is enough.
std::atomic<uint64_t> syncs{0};

// Counts before the call, so an fsync that fails is counted too.
int counted_fsync(int fd) {
    count_sync();
    return fsync(fd);
}

// Put works like write: it may take fewer bytes than offered, and the loop offers the rest. Of 10
// bytes with 4 taken, the next call gets p + 4 and 6. Returns 0 or an errno value; on an error
// some bytes may already be out.
template <typename Put>
int put_all(const void* bytes, size_t n, Put put) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        const ssize_t w = put(p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        // No progress and no errno: without this the loop could spin for ever.
        if (w == 0) return EIO;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Reads until n bytes are placed, the input ends or a read fails.
template <typename Take>
read_result take_all(void* bytes, size_t n, Take take, const wait_for_data& wait = {}) {
    read_result r;
    auto* p = static_cast<uint8_t*>(bytes);
    while (r.got < n) {
        // Asked before each take, also after an interrupted one. A non-zero answer ends the read
        // with that code and the count of bytes already placed.
        if (wait) {
            if (const int rc = wait(); rc != 0) return {read_end::error, r.got, rc};
        }
        const ssize_t k = take(p + r.got, n - r.got, r.got);
        if (k < 0 && errno == EINTR) continue;
        // With a wait, a descriptor that has nothing yet goes back to waiting; without one, the
        // same errno ends the read as an error.
        if (k < 0 && wait && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (k < 0) return {read_end::error, r.got, errno};
        // An end before the first byte is a plain end of file; after 3 of 8 bytes it is a short
        // read with got at 3.
        if (k == 0) return {r.got == 0 ? read_end::end_of_file : read_end::short_read, r.got, 0};
        r.got += static_cast<size_t>(k);
    }
    return r;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can be opened as a
// folder in each case.
std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Gives `from` the name `to`, both relative to the folder dir_fd.
int rename_in(int dir_fd, const char* from, const char* to, take_name how) {
    if (how == take_name::replace) return renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
    // Only EINVAL leads to the link below. Other errors, an existing target's EEXIST among them,
    // go to the caller.
    if (errno != EINVAL) return errno;
    // A file system without RENAME_NOREPLACE: link refuses an existing name too.
    if (linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
    unlinkat(dir_fd, from, 0);
    return 0;
}

// Gives the written temporary file its name.
int publish(const durable_file& f, const char* temp) { return rename_in(f.dir_fd, temp, f.name.c_str(), f.how); }

}  // namespace

int write_all(int fd, const void* bytes, size_t n) {
    return put_all(bytes, n, [fd](const uint8_t* p, size_t k) { return write(fd, p, k); });
}

int send_all(int socket, std::span<const iovec> pieces, const wait_for_room& wait) {
    // One sendmsg takes at most this many pieces; the rest go in the next.
    constexpr size_t kGather = 64;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal that would end the process.
    // With a wait the call must not block, since the waiting is left to the callback.
    const int flags = MSG_NOSIGNAL | (wait ? MSG_DONTWAIT : 0);
    size_t first = 0;   // the first piece not sent whole
    size_t done = 0;    // its bytes already sent
    for (;;) {
        // Steps over finished and empty pieces, so the batch starts with a piece that still has
        // bytes and the end is noticed even when the last pieces are empty.
        while (first < pieces.size() && done == pieces[first].iov_len) {
            ++first;
            done = 0;
        }
        if (first == pieces.size()) return 0;
        iovec batch[kGather];
        size_t count = 0;
        size_t asked = 0;
        for (size_t i = first; i < pieces.size() && count < kGather; ++i, ++count) {
            batch[count] = pieces[i];
            asked += pieces[i].iov_len;
        }
        // The batch is a copy, so the caller's pieces stay as they were. With pieces of 10 and 20
        // bytes and 4 already sent, the batch is 6 and 20 and asked is 26.
        batch[0].iov_base = static_cast<uint8_t*>(batch[0].iov_base) + done;
        batch[0].iov_len -= done;
        asked -= done;
        msghdr m{};
        m.msg_iov = batch;
        m.msg_iovlen = count;
        ssize_t sent = sendmsg(socket, &m, flags);
        if (sent < 0 && errno == EINTR) continue;
        // A full socket counts as nothing sent, which leads to the wait below.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait) sent = 0;
        else if (sent < 0) return errno;
        else if (sent == 0) return EIO;
        // Spreads the sent bytes over the pieces. In the example above, 16 sent finish the first
        // piece with 6 and leave first at 1 and done at 10.
        for (auto left = static_cast<size_t>(sent); left > 0;) {
            const size_t k = std::min(left, pieces[first].iov_len - done);
            done += k;
            left -= k;
            if (done == pieces[first].iov_len) {
                ++first;
                done = 0;
            }
        }
        // A non-blocking socket that took less than it was given is full now.
        if (wait && static_cast<size_t>(sent) < asked) {
            // A non-zero answer ends the send with that code; the bytes sent before it stay sent,
            // so the peer may hold part of the message.
            const int rc = wait();
            if (rc != 0) return rc;
        }
    }
}

read_result read_full(int fd, void* bytes, size_t n, const wait_for_data& wait) {
    return take_all(bytes, n, [fd](uint8_t* p, size_t k, size_t) { return read(fd, p, k); }, wait);
}

read_result pread_full(int fd, void* bytes, size_t n, off_t offset) {
    return take_all(bytes, n, [fd, offset](uint8_t* p, size_t k, size_t done) {
        return pread(fd, p, k, offset + static_cast<off_t>(done));
    });
}

read_result read_some(int fd, void* bytes, size_t n) {
    // A read of 0 bytes returns 0, which would be taken for the end of the file below.
    if (n == 0) return {};
    ssize_t k;
    do k = read(fd, bytes, n);
    while (k < 0 && errno == EINTR);
    if (k < 0) return {read_end::error, 0, errno};
    if (k == 0) return {read_end::end_of_file, 0, 0};
    return {read_end::full, static_cast<size_t>(k), 0};
}

int pwrite_all(int fd, const void* bytes, size_t n, off_t offset) {
    const auto* start = static_cast<const uint8_t*>(bytes);
    return put_all(bytes, n, [fd, start, offset](const uint8_t* p, size_t k) {
        // p moves on as bytes are taken, so its distance from start is also the distance from
        // offset.
        return pwrite(fd, p, k, offset + (p - start));
    });
}

// The whole line goes in a single write, so on a descriptor opened with O_APPEND other writers'
// lines do not land inside it. Only when that write falls short does the rest follow separately.
int append_line(int fd, std::string_view line) {
    ssize_t w;
    do w = write(fd, line.data(), line.size());
    while (w < 0 && errno == EINTR);
    if (w < 0) return errno;
    return write_all(fd, line.substr(static_cast<size_t>(w)));
}

int append_line(const std::string& path, std::string_view line, mode_t mode) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path; mode counts only when the
    // file is created here.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return errno;
    const int rc = append_line(fd, line);
    close(fd);
    return rc;
}

int move_name(const std::string& from, const std::string& to, take_name how) {
    return rename_in(AT_FDCWD, from.c_str(), to.c_str(), how);
}

void count_sync() { syncs.fetch_add(1, std::memory_order_relaxed); }

// Returns an empty string when the kernel's file cannot be read, so callers must expect one.
std::string boot_id() {
    if (const char* fake = ZEL_TEST_HOOK("ZEL_BOOT_ID"); fake && *fake) return fake;
    std::string s;
    if (FILE* f = fopen("/proc/sys/kernel/random/boot_id", "re")) {
        char buf[64] = {};
        if (fgets(buf, sizeof buf, f)) s = buf;
        fclose(f);
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The usual reflected CRC-32, a byte at a time: "123456789" from 0 gives 0xCBF43926. The
// inversions at start and end cancel between calls, so passing one block's result as previous for
// the next gives the CRC of both joined.
uint32_t crc32(const void* bytes, size_t n, uint32_t previous) {
    static constexpr std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t c = previous ^ 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

namespace {

// Writes beside, syncs what `f` asks, renames, syncs the folder if asked.
int write_here(const durable_file& f, const std::function<int(int fd)>& fill) {
    // Unique to the call: threads of one process may write beside one name.
    static std::atomic<uint32_t> calls{0};
    // The first call for "a" in process 12 writes "a.tmp.12.0". It lies in the target's own
    // folder, as a rename cannot cross file systems.
    const std::string temp = f.temp.empty() ? f.name + ".tmp." + std::to_string(getpid()) + "." +
                                                  std::to_string(calls.fetch_add(1, std::memory_order_relaxed))
                                            : f.temp;
    // Made new, never opened through what is at its name: a link planted
    // there, or one a killed writer of the same process id left, is removed.
    unlinkat(f.dir_fd, temp.c_str(), 0);
    const int fd = openat(f.dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, f.mode);
    if (fd < 0) return errno;
    // The umask may take bits from the mode given to openat; fchmod sets it exactly.
    int rc = f.exact_mode && fchmod(fd, f.mode) != 0 ? errno : 0;
    if (rc == 0) rc = fill(fd);
    // Synced before the rename: otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (rc == 0 && f.sync_file) rc = sync_file(fd);
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0) rc = publish(f, temp.c_str());
    // Until publish succeeds, whatever had the final name is untouched, so a failure needs only
    // the temporary file removed.
    if (rc != 0) {
        unlinkat(f.dir_fd, temp.c_str(), 0);
        return rc;
    }
    // From here the new file has its name, so an error from the folder's sync means it may not
    // outlast a crash, not that it is absent.
    if (!f.sync_folder) return 0;
    // AT_FDCWD is no open descriptor and cannot be synced, so that folder is opened by path.
    if (f.dir_fd != AT_FDCWD) return sync_folder(f.dir_fd);
    return sync_folder_of(f.name);
}

}  // namespace

int write_durably(const durable_file& f, const std::function<int(int fd)>& fill) { return write_here(f, fill); }

int write_durably(const durable_file& f, std::span<const uint8_t> bytes) {
    return write_here(f, [bytes](int fd) { return write_all(fd, bytes); });
}

// A missing name is an error, ENOENT. An error from the sync comes after the name is already gone.
int remove_durably(int dir_fd, const std::string& name, bool sync) {
    if (unlinkat(dir_fd, name.c_str(), 0) != 0) return errno;
    if (!sync) return 0;
    return dir_fd != AT_FDCWD ? sync_folder(dir_fd) : sync_folder_of(name);
}

int sync_file(int fd) { return counted_fsync(fd) == 0 ? 0 : errno; }

// base must lie on a page boundary, as msync demands.
int sync_mapping(void* base, size_t n) {
    count_sync();
    return msync(base, n, MS_SYNC) == 0 ? 0 : errno;
}

// fdatasync may leave out metadata not needed to read the data back, such as the modification
// time.
int sync_data(int fd) {
    count_sync();
    return fdatasync(fd) == 0 ? 0 : errno;
}

int sync_folder(int dir_fd) { return sync_file(dir_fd); }

uint64_t syncs_made() { return syncs.load(std::memory_order_relaxed); }

namespace {
std::atomic<pid_t> g_own_pid{0};
}  // namespace

// Caches getpid, with 0 for not known yet. The handler, registered once on the first call, clears
// the cache in a forked child, which would otherwise go on using its parent's id. Threads that
// meet here at first store the same value, so no lock is needed.
pid_t own_pid() {
    static const bool forgotten_in_child = [] {
        pthread_atfork(nullptr, nullptr, [] { g_own_pid.store(0, std::memory_order_relaxed); });
        return true;
    }();
    (void)forgotten_in_child;
    pid_t pid = g_own_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        g_own_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int sync_folder_of(const std::string& path) {
    const int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = sync_folder(fd);
    close(fd);
    return rc;
}

int sync_file_and_folder(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = sync_file(fd);
    close(fd);
    // The folder is synced only after the file itself succeeded, and the first error is the one
    // returned.
    return rc != 0 ? rc : sync_folder_of(path);
}

}  // namespace zel
