// The routines that lose data when they are wrong, written once for the
// whole system: reading and writing every byte of a buffer, and replacing a
// file durably (written beside its name, made durable, switched to in one
// rename, the folder made durable), so that a reader, a writer killed at any
// moment or a power cut finds the old file or the new one, never half of
// either.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zel {

// Writes all n bytes to fd, again after a signal or a short write; 0 or the
// errno value (EIO for a write that took nothing).
[[nodiscard]] int write_all(int fd, const void* bytes, size_t n);
[[nodiscard]] inline int write_all(int fd, std::span<const uint8_t> bytes) {
    return write_all(fd, bytes.data(), bytes.size());
}
[[nodiscard]] inline int write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }
// What a gathered send does when the socket takes nothing more for now:
// waits for room and gives 0 to send again, or gives what ends the send (an
// errno value or the caller's own code, returned as it is).
using wait_for_room = std::function<int()>;
// The pieces' bytes over a socket in order, gathered into as few sends as the
// socket takes, again after a signal or a partial send, without SIGPIPE when
// the peer has gone. With `wait` no send blocks: a full socket calls it.
// Without, the socket's own blocking applies (EAGAIN ends a full
// non-blocking one). 0 or the errno value.
[[nodiscard]] int send_all(int socket, std::span<const iovec> pieces, const wait_for_room& wait = {});
[[nodiscard]] inline int send_all(int socket, const void* bytes, size_t n) {
    const iovec one{const_cast<void*>(bytes), n};
    return send_all(socket, std::span<const iovec>(&one, 1));
}
[[nodiscard]] inline int send_all(int socket, std::span<const uint8_t> bytes) {
    return send_all(socket, bytes.data(), bytes.size());
}
// The same at an offset of the file, leaving its position alone.
[[nodiscard]] int pwrite_all(int fd, const void* bytes, size_t n, off_t offset);

// How a read ended. One convention for every read of a file, pipe or
// socket, so that no caller takes an early end for an error or the reverse.
enum class read_end : uint8_t {
    full,          // every byte asked for (read_some: at least one)
    end_of_file,   // the input ended before the first byte
    short_read,    // the input ended after `got` bytes, fewer than asked
    error,         // a read failed after `got` bytes; `error` holds its errno
};
struct read_result {
    read_end end = read_end::full;
    size_t got = 0;   // the bytes placed, whatever the end
    int error = 0;    // the errno of a failed read, else 0
    [[nodiscard]] bool full() const { return end == read_end::full; }
};
// What a read does before each piece: 0 to read it (waiting for data first
// as it likes), or an errno value (ETIMEDOUT for a deadline) that ends the
// read as an error.
using wait_for_data = std::function<int()>;
// Reads n bytes from fd, again after a signal or a short read, until all
// are placed, the input ends or a read fails. With `wait`, it is asked
// before each read and again when a non-blocking fd has nothing yet.
[[nodiscard]] read_result read_full(int fd, void* bytes, size_t n, const wait_for_data& wait = {});
// The same at an offset of the file, leaving its position alone.
[[nodiscard]] read_result pread_full(int fd, void* bytes, size_t n, off_t offset);
// One read of at most n bytes, again after a signal: what the input holds
// now (a terminal gives a line), for readers that must not wait for more.
[[nodiscard]] read_result read_some(int fd, void* bytes, size_t n);

// Appends a line (its text with its '\n') to a file opened with O_APPEND in
// one write, so that the lines of writers sharing the file never mix; the
// rest of a line cut short (a full disk) follows it. 0 or the errno value.
[[nodiscard]] int append_line(int fd, std::string_view line);
// The same to the file at `path`, made with `mode` (less the umask) when
// missing; a symbolic link at the name is refused.
[[nodiscard]] int append_line(const std::string& path, std::string_view line, mode_t mode = 0660);

// How the new file takes its name.
enum class take_name {
    replace,        // over whatever has the name
    only_if_free,   // never over another file (EEXIST then)
};

// What to write where: durable_file(path) or durable_file(name, folder_fd),
// then what differs from the usual.
struct durable_file {
    explicit durable_file(std::string file_name, int folder_fd = AT_FDCWD)
        : dir_fd(folder_fd), name(std::move(file_name)) {}
    durable_file& beside(std::string temp_name) {
        temp = std::move(temp_name);
        return *this;
    }
    // The mode whatever the umask.
    durable_file& exactly(mode_t file_mode) {
        mode = file_mode;
        exact_mode = true;
        return *this;
    }
    durable_file& taking(take_name h) {
        how = h;
        return *this;
    }
    // Neither the file nor its folder synced: still replaced whole for a
    // reader and against a kill (the kernel holds what was written), but a
    // power cut may leave the old file, the new one or a damaged one at the
    // name. For records that a later step writes again durably before
    // anything depends on them, and whose readers take a damaged one for none.
    durable_file& unsynced() {
        sync_file = false;
        sync_folder = false;
        return *this;
    }

    int dir_fd;              // the folder `name` and `temp` are relative to
    std::string name;        // the file's name
    std::string temp;        // the writer's name beside it; empty: name + ".tmp.<pid>.<n>"
    mode_t mode = 0660;      // less the umask, unless exact_mode
    bool exact_mode = false;
    take_name how = take_name::replace;
    bool sync_file = true;
    bool sync_folder = true;
};

// Writes the file with fill(fd) (0 or an errno value) and switches to it
// durably. 0, or the errno value of the step that failed; the old file is
// then left as it was and the temporary file removed.
[[nodiscard]] int write_durably(const durable_file& file, const std::function<int(int fd)>& fill);
[[nodiscard]] int write_durably(const durable_file& file, std::span<const uint8_t> bytes);
[[nodiscard]] inline int write_durably(const durable_file& file, std::string_view text) {
    return write_durably(file, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Removes the file `name` (relative to dir_fd), durable at once with
// `sync` (its folder synced). 0 or the errno value (ENOENT when there was
// none).
[[nodiscard]] int remove_durably(int dir_fd, const std::string& name, bool sync);

// Gives the file or folder `from` the name `to` (a folder replaces only an
// empty one); durable once the folders of both are synced. 0 or errno.
[[nodiscard]] int move_name(const std::string& from, const std::string& to, take_name how = take_name::replace);

// msync of a shared mapping (n bytes from base, page-aligned), so that its
// file holds what was stored through it; 0 or errno.
[[nodiscard]] int sync_mapping(void* base, size_t n);
// fsync of an open file (its bytes, size and times); 0 or errno.
[[nodiscard]] int sync_file(int fd);
// fdatasync of an open file (its bytes and size): for data whose times
// nothing reads; 0 or errno.
[[nodiscard]] int sync_data(int fd);
// fsync of a folder (its entries: names made, renamed or removed); 0 or errno.
[[nodiscard]] int sync_folder(int dir_fd);
// The same for the folder holding `path` ("." for a bare name).
[[nodiscard]] int sync_folder_of(const std::string& path);
// fsync of the file at `path`, then of its folder.
[[nodiscard]] int sync_file_and_folder(const std::string& path);

// This boot's id, which changes with every start of the machine: what lives
// only until a reboot is marked with it. ZEL_BOOT_ID stands in for it in
// tests of a reboot. Empty when it cannot be read: a caller cannot then
// tell this boot from another and must not take it for the same.
[[nodiscard]] std::string boot_id();

// CRC-32 (IEEE) of n bytes, continuing `previous` (the CRC of the bytes
// before them, 0 to start): how stored records tell whole from damaged.
[[nodiscard]] uint32_t crc32(const void* bytes, size_t n, uint32_t previous = 0);

// This process's id, asked of the kernel once (and again in a forked
// child): the records and the log check it at every step.
[[nodiscard]] pid_t own_pid();

// The fsyncs of files and folders these routines have made in this process:
// for tests that hold a step to the syncs it needs.
[[nodiscard]] uint64_t syncs_made();
// Counts a sync made through another file layer (the records' log, synced
// through SQLite's), so that syncs_made() holds it too.
void count_sync();

}  // namespace zel
