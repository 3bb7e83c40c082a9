// The record of a power-cut run: every operation that changed the disk
// state under a node folder, in the order the processes of the node made
// them (the recording shim takes one lock across them around each
// operation). One file per run, appended to by every process; each entry
// is a fixed head and then its first path, its second path and its bytes.
// Paths are relative to the node folder ("" is the folder itself). Written
// by the shim, read by the disk-state builder and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace powercut {

constexpr uint32_t kOpMagic = 0x504F4350;   // "PCOP"

enum class op_kind : uint16_t {
    open = 1,         // a: flags, b: bit 0 set when the open created the file, the mode from bit 8; ino
    write = 2,        // a: offset; data; ino (and path of the descriptor)
    truncate = 3,     // a: new size; ino
    allocate = 4,     // a: offset, b: length (the size grows to cover it); ino
    rename = 5,       // path -> path2; a: renameat2 flags
    unlink = 6,       // path
    rmdir = 7,        // path
    mkdir = 8,        // path; a: the folder's mode
    link = 9,         // path (existing) -> path2 (new name)
    symlink = 10,     // path (the new link), path2 (its target, as given)
    fsync = 11,       // ino (a file or a folder), path
    fdatasync = 12,   // ino, path
    syncfs = 13,      // the whole file system
    sync_range = 14,  // sync_file_range: no barrier (writes back no metadata, flushes no disk cache)
    msync = 15,       // ino of the mapping when known; a: flags
    mmap = 16,        // a shared writable mapping of ino: writes through it are not recorded
    close = 17,       // ino
};

struct op_head {
    uint32_t magic;
    uint32_t size;       // the whole entry
    uint64_t seq;        // the operation's index in the run, from 0
    uint32_t pid;
    uint16_t kind;
    uint16_t unused;
    int64_t a, b;
    uint64_t ino;
    uint32_t path_len, path2_len, data_len, unused2;
};
static_assert(sizeof(op_head) == 64);

struct op {
    uint64_t seq = 0;
    uint32_t pid = 0;
    op_kind kind{};
    int64_t a = 0, b = 0;
    uint64_t ino = 0;
    std::string path, path2, data;
};

// The operations of a record file in order; false (with why) when it
// cannot be read or an entry is damaged.
bool read_record(const std::string& file, std::vector<op>* out, std::string* why);
// Appends one operation to a record file (the builder's tests make theirs).
bool append_record(const std::string& file, const op& o);

const char* kind_name(op_kind k);

}  // namespace powercut
