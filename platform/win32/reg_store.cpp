// The registry store: one file, replaced as a whole at every change.
#include "platform/win32/reg_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/durable_file.h"
#include "zel_durable.h"
#include "zel_node_file.h"
#include "win_registry.h"
#include "zel_cursor.h"

namespace winreg {
namespace {

// Keeps the registry as a flat list of keys in memory and as one binary file on disk. load() reads
// the file whole and hands the bytes to decode(). update() takes a lock file, loads, runs the
// caller's function on the loaded store and, if that reports a change, passes the store through
// encode() to a durable replacement of the file. No store is kept between calls, so a load sees
// what another process wrote last. The reason for a failure on the file is held per thread, and
// load() and update() clear it when they start.
constexpr uint32_t STORE_MAGIC = 0x4745525A;  // "ZREG"
constexpr uint32_t STORE_VERSION = 1;

thread_local std::string g_fault;

// A failure on the store file: the Windows code the callers print says
// nothing of the file, so the stand-in says on standard error which and why.
int32_t refused(int32_t rc, std::string why) {
    // An empty reason replaces the old one too, but prints nothing. The code is handed back
    // unchanged so that a caller can report and return in one statement.
    g_fault = std::move(why);
    if (!g_fault.empty()) std::fprintf(stderr, "registry: %s\n", g_fault.c_str());
    return rc;
}

int32_t save(const store& s) {
    const std::string path = store_path();
    const std::vector<uint8_t> bytes = encode(s);
    // A store that load() would refuse would lose every key in it.
    if (bytes.size() > MAX_STORE_SIZE) return ERROR_NOT_ENOUGH_MEMORY;
    // The store holds the passwords of TP users: its owner alone may read it.
    int rc = win32::replace_file_durably(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
    if (rc == 0) return ERROR_SUCCESS;
    // Missing permission and a read-only file system count as access denied; other failures, such
    // as a full disk, are I/O failures.
    return refused(rc == EACCES || rc == EPERM || rc == EROFS ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED,
                   std::string(std::strerror(rc)) + ": " + path);
}

// What a fresh system's registry holds before any program ran: the keys the
// system provides and the programs here open rather than create.
void add_system_keys(store& s) {
    // make_key() adds the missing ancestors too: the first path alone gives six keys, from
    // HKEY_LOCAL_MACHINE down to Environment, and the second then adds just Services.
    for (const char* path : {"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                             "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services"})
        make_key(s, path, nullptr);
    // The reference points into s.keys, so the value is added before another key could move the
    // vector's elements.
    key& options = make_key(s, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions", nullptr);
    options.values.push_back(value{"ProductType", REG_SZ, text_data(product_type_text())});
}

}  // namespace

std::string last_fault() { return g_fault; }

std::string store_path() {
    // A variable that is set but empty counts as unset. When neither variable helps, the path is
    // "", which load() takes for a new store and update() refuses.
    if (const char* p = std::getenv("ZEL_REGISTRY"); p && *p) return p;
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.zel-registry";
    return "";
}

bool split_path(std::string_view path, std::vector<std::string>& parts) {
    parts.clear();
    if (path.empty()) return true;
    size_t start = 0;
    for (;;) {
        // For "A\B" the first pass finds end 1 and takes "A"; the second starts at 2, finds no
        // backslash and takes "B". A leading, doubled or trailing backslash gives an empty part
        // and so false, with the parts found before it left in the vector.
        const size_t end = path.find('\\', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (part.empty() || part.size() > MAX_KEY_PART) return false;
        parts.emplace_back(part);
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string_view root_name(uintptr_t handle) {
    switch (handle) {
        case 0x80000000: return "HKEY_CLASSES_ROOT";
        case 0x80000001: return "HKEY_CURRENT_USER";
        case 0x80000002: return "HKEY_LOCAL_MACHINE";
        case 0x80000003: return "HKEY_USERS";
        default: return "";
    }
}

bool writable() {
    const std::string path = store_path();
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        // The owner's write bit decides even for a superuser, whom access()
        // never refuses.
        if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR) || access(path.c_str(), W_OK) != 0) return false;
    } else if (errno != ENOENT) {
        // Only a missing file is acceptable here, since the first change creates it; after another
        // error nothing is known of what stands at the path.
        return false;
    }
    // The file is replaced by renaming a new one over it, so the folder needs write and search
    // permission even when the file itself is writable.
    return access(win32::folder_of(path).c_str(), W_OK | X_OK) == 0;
}

int32_t load(store& s) {
    s.keys.clear();
    g_fault.clear();
    const std::string path = store_path();
    std::string why;
    // Never waiting on a FIFO, nor reading through a link at its name.
    const int fd = path.empty() ? -1 : zel::open_named_file(path, zel::node_read(), &why);
    // The empty path is tested first because no open was tried for it, and errno would then be
    // left over from some earlier call.
    if (path.empty() || (fd < 0 && errno == ENOENT)) {
        add_system_keys(s);   // a new store: written with the first change
        return ERROR_SUCCESS;
    }
    if (fd < 0) {
        // A folder, a FIFO or a link in the store's place is no store.
        const int err = errno;
        return refused(err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED, why);
    }
    struct stat st {};
    std::vector<uint8_t> bytes;
    bool ok = fstat(fd, &st) == 0;
    int err = ok ? 0 : errno;
    // The size is checked before the buffer is made, so that a huge file is refused without asking
    // for that much memory.
    if (ok && static_cast<uint64_t>(st.st_size) > MAX_STORE_SIZE) {
        close(fd);
        return refused(ERROR_REGISTRY_IO_FAILED, "holds more than " + std::to_string(MAX_STORE_SIZE) +
                                                     " bytes, more than a store takes: " + path);
    }
    if (ok) {
        bytes.resize(static_cast<size_t>(st.st_size));
        const zel::read_result r = zel::read_full(fd, bytes.data(), bytes.size());
        ok = r.full();
        // A file that became shorter after fstat() ends early with no error number of its own, so
        // EIO is reported for it.
        if (!ok) err = r.end == zel::read_end::error ? r.error : EIO;
    }
    close(fd);
    if (!ok) return refused(ERROR_REGISTRY_IO_FAILED, std::string(std::strerror(err)) + ": " + path);
    if (!decode(bytes, s)) return refused(ERROR_BADDB, "is not a registry store (damaged or another file): " + path);
    return ERROR_SUCCESS;
}

int32_t update(const std::function<int32_t(store&, bool& changed)>& change) {
    g_fault.clear();
    if (store_path().empty()) return ERROR_ACCESS_DENIED;
    // The lock is on a file of its own because save() puts a new file in the store's place: a lock
    // on the old file would not hold off a process that opens the new one. It is taken before
    // load() and held until return, or two processes could load the same state and the later save
    // would drop the earlier one's change.
    const win32::file_lock lock(store_path() + ".lock");
    if (!lock.held()) return refused(ERROR_ACCESS_DENIED, lock.why());
    if (!writable()) return refused(ERROR_ACCESS_DENIED, "cannot be written (its mode or its folder's): " + store_path());
    store s;
    if (int32_t rc = load(s); rc != ERROR_SUCCESS) return rc;
    bool changed = false;
    const int32_t rc = change(s, changed);
    // The change may have altered s before it failed; since s is local and is not saved, the file
    // keeps its former content.
    if (rc != ERROR_SUCCESS || !changed) return rc;
    return save(s);
}

// A linear search. The pointer leads into s.keys and is good only until a key is added to or
// removed from that vector.
key* find_key(store& s, std::string_view path) {
    for (key& k : s.keys)
        if (same_name(k.path, path)) return &k;
    return nullptr;
}

value* find_value(key& k, std::string_view name) {
    for (value& v : k.values)
        if (same_name(v.name, name)) return &v;
    return nullptr;
}

key& make_key(store& s, std::string_view path, bool* created) {
    if (created) *created = false;
    // Every key above it exists too, down from the root.
    for (size_t end = path.find('\\');; end = path.find('\\', end + 1)) {
        const std::string_view upper = path.substr(0, end);
        if (!find_key(s, upper)) {
            s.keys.push_back(key{std::string(upper), {}});
            if (created && end == std::string_view::npos) *created = true;
        }
        if (end == std::string_view::npos) break;
    }
    // The key is looked up again rather than remembered, as push_back() may have moved the
    // elements.
    return *find_key(s, path);
}

// Least significant byte first whatever the machine's order: 1 becomes 01 00 00 00.
std::vector<uint8_t> dword_data(uint32_t v) {
    std::vector<uint8_t> data(4);
    zel::byte_writer(data.data(), data.size()).put_u32_le(v);
    return data;
}

bool dword_of(const std::vector<uint8_t>& data, uint32_t& v) {
    zel::byte_reader r(data.data(), data.size());
    // Exactly four bytes are accepted: fewer fail the read, and more leave the reader with a rest.
    return r.get_u32_le(v) && r.empty();
}

std::vector<uint8_t> text_data(std::string_view text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

std::vector<uint8_t> encode(const store& s) {
    // The buffer gets its exact size before writing starts, so these sums must match the writes
    // below. The 12 is the header's three 32-bit numbers. One key "A" with one unnamed value of
    // four bytes takes 12 + (2 + 1 + 4) + (2 + 0 + 8 + 4) = 33.
    size_t size = 12;
    for (const key& k : s.keys) {
        size += 2 + k.path.size() + 4;
        for (const value& v : k.values) size += 2 + v.name.size() + 8 + v.data.size();
    }
    std::vector<uint8_t> bytes(size);
    zel::byte_writer w(bytes.data(), bytes.size());
    w.put_u32_le(STORE_MAGIC);
    w.put_u32_le(STORE_VERSION);
    w.put_u32_le(static_cast<uint32_t>(s.keys.size()));
    for (const key& k : s.keys) {
        // The cast keeps 16 bits, so callers must hold paths to MAX_KEY_PATH; a longer one would
        // be written with a length that does not match its bytes.
        w.put_u16_le(static_cast<uint16_t>(k.path.size()));
        w.put_bytes(k.path.data(), k.path.size());
        w.put_u32_le(static_cast<uint32_t>(k.values.size()));
        for (const value& v : k.values) {
            w.put_u16_le(static_cast<uint16_t>(v.name.size()));
            w.put_bytes(v.name.data(), v.name.size());
            w.put_u32_le(v.type);
            w.put_u32_le(static_cast<uint32_t>(v.data.size()));
            w.put_bytes(v.data.data(), v.data.size());
        }
    }
    return bytes;
}

namespace {

bool get_text(zel::byte_reader& r, std::string& out) {
    uint16_t n = 0;
    std::span<const uint8_t> bytes;
    if (!r.get_u16_le(n) || !r.get_bytes(n, bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

bool decode(const std::vector<uint8_t>& bytes, store& s) {
    s.keys.clear();
    // An empty file is a valid store without keys; it does not get the system keys that a missing
    // file does.
    if (bytes.empty()) return true;
    zel::byte_reader r(bytes.data(), bytes.size());
    uint32_t magic = 0, version = 0, keys = 0;
    if (!r.get_u32_le(magic) || !r.get_u32_le(version) || !r.get_u32_le(keys) || magic != STORE_MAGIC ||
        version != STORE_VERSION)
        return false;
    // The counts come from the file, so the vectors grow entry by entry: a count that is too large
    // ends at the first read past the end instead of reserving memory. On false, s may hold the
    // keys parsed so far.
    for (uint32_t i = 0; i < keys; ++i) {
        key k;
        uint32_t values = 0;
        if (!get_text(r, k.path) || k.path.empty() || !r.get_u32_le(values)) return false;
        for (uint32_t j = 0; j < values; ++j) {
            value v;
            uint32_t length = 0;
            std::span<const uint8_t> data;
            if (!get_text(r, v.name) || !r.get_u32_le(v.type) || !r.get_u32_le(length) ||
                !r.get_bytes(length, data))
                return false;
            v.data.assign(data.begin(), data.end());
            k.values.push_back(std::move(v));
        }
        s.keys.push_back(std::move(k));
    }
    // Bytes after the last key mean that the counts and the content disagree, so the file is
    // refused.
    return r.empty();
}

}  // namespace winreg
