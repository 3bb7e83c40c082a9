// Reading and writing the record of a power-cut run: see op_record.h.
#include "tests/powercut/op_record.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace powercut {

// Loads the whole file, then walks it entry by entry. On a failure partway, `out` keeps the
// entries read before the bad one; if the file cannot be opened, `out` is left untouched.
bool read_record(const std::string& file, std::vector<op>* out, std::string* why) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *why = "cannot read " + file;
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out->clear();
    // An empty file gives no operations and still succeeds.
    for (size_t at = 0; at < bytes.size();) {
        op_head h{};
        if (bytes.size() - at < sizeof h) {
            *why = "an entry cut short at byte " + std::to_string(at);
            return false;
        }
        // Copied rather than cast in place: the strings vary in length, so an entry may start at
        // any byte offset.
        std::memcpy(&h, bytes.data() + at, sizeof h);
        // Summed in 64 bits, so three large 32-bit lengths cannot wrap to a small total.
        const uint64_t body = uint64_t{h.path_len} + h.path2_len + h.data_len;
        // A 3-byte path with 10 data bytes must give size 64 + 13 = 77. This keeps the substr
        // calls below inside the entry, and `at` moves on by at least a head.
        if (h.magic != kOpMagic || h.size != sizeof h + body || bytes.size() - at < h.size) {
            *why = "a damaged entry at byte " + std::to_string(at);
            return false;
        }
        op o;
        o.seq = h.seq;
        o.pid = h.pid;
        // Not checked against the enumerators; an unknown number is kept and kind_name prints it
        // as "?".
        o.kind = static_cast<op_kind>(h.kind);
        o.a = h.a;
        o.b = h.b;
        o.ino = h.ino;
        size_t p = at + sizeof h;
        o.path = bytes.substr(p, h.path_len);
        o.path2 = bytes.substr(p += h.path_len, h.path2_len);
        o.data = bytes.substr(p += h.path2_len, h.data_len);
        // The sequence must match the position, so a missing or repeated entry is caught here.
        if (o.seq != out->size()) {
            *why = "entry " + std::to_string(out->size()) + " says it is " + std::to_string(o.seq);
            return false;
        }
        out->push_back(std::move(o));
        at += h.size;
    }
    return true;
}

// Writes o.seq as given; read_record accepts the file only if it equals the number of entries
// already there.
bool append_record(const std::string& file, const op& o) {
    op_head h{};
    h.magic = kOpMagic;
    h.size = static_cast<uint32_t>(sizeof h + o.path.size() + o.path2.size() + o.data.size());
    h.seq = o.seq;
    h.pid = o.pid;
    h.kind = static_cast<uint16_t>(o.kind);
    h.a = o.a;
    h.b = o.b;
    h.ino = o.ino;
    h.path_len = static_cast<uint32_t>(o.path.size());
    h.path2_len = static_cast<uint32_t>(o.path2.size());
    h.data_len = static_cast<uint32_t>(o.data.size());
    std::ofstream f(file, std::ios::binary | std::ios::app);
    f.write(reinterpret_cast<const char*>(&h), sizeof h);
    f << o.path << o.path2 << o.data;
    return bool(f);
}

const char* kind_name(op_kind k) {
    switch (k) {
    case op_kind::open: return "open";
    case op_kind::write: return "write";
    case op_kind::truncate: return "truncate";
    case op_kind::allocate: return "allocate";
    case op_kind::rename: return "rename";
    case op_kind::unlink: return "unlink";
    case op_kind::rmdir: return "rmdir";
    case op_kind::mkdir: return "mkdir";
    case op_kind::link: return "link";
    case op_kind::symlink: return "symlink";
    case op_kind::fsync: return "fsync";
    case op_kind::fdatasync: return "fdatasync";
    case op_kind::syncfs: return "syncfs";
    case op_kind::sync_range: return "sync_file_range";
    case op_kind::msync: return "msync";
    case op_kind::mmap: return "mmap";
    case op_kind::close: return "close";
    }
    return "?";
}

}  // namespace powercut
