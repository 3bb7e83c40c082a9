// The file server's descriptor store: records, object numbers, lock.
#include "platform/zelfs/fs_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/zelco/faults.h"
#include "platform/zelco/node_files.h"
#include "zel_cause.h"
#include "zel_cursor.h"
#include "zel_node.h"

namespace zelfs {

namespace {

constexpr uint8_t RECORD_MAGIC[4] = {'Z', 'F', 'S', 'R'};
constexpr uint8_t COUNTER_MAGIC[4] = {'Z', 'F', 'S', 'C'};
constexpr uint16_t RECORD_VERSION = 1;
constexpr size_t PATH_FIELD = FS_NAME_SIZE;
constexpr size_t COUNTER_SIZE = 12;
constexpr uint32_t NO_NUMBER = 0xFFFFFFFF;

// A UFID is three little-endian words: object number, type, check value.
uint32_t ufid_word(const fs_ufid& u, size_t i) {
    zel::byte_reader in(u.bytes, sizeof u.bytes);
    uint32_t word = 0;
    (void)(in.skip(4 * i) && in.get_u32_le(word));
    return word;
}

fs_ufid make_ufid(uint32_t number, obj_type type, uint32_t check) {
    fs_ufid u;
    zel::byte_writer out(u.bytes, sizeof u.bytes);
    out.put_u32_le(number);
    out.put_u32_le(static_cast<uint32_t>(type));
    out.put_u32_le(check);
    return u;
}

// A check value that tells this node's UFIDs from another node's with the
// same object number.
uint32_t new_check() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<uint32_t>(t) ^ (static_cast<uint32_t>(getpid()) << 16);
}

}  // namespace

namespace {

std::string numbered_path(const std::string& objects, uint32_t number, const char* suffix) {
    char name[20];
    std::snprintf(name, sizeof name, "%08X.%s", number, suffix);
    return objects + "/" + name;
}

}  // namespace

std::string record_path(const std::string& objects, uint32_t number) { return numbered_path(objects, number, "rec"); }

std::string provisional_path(const std::string& objects, uint32_t number) {
    return numbered_path(objects, number, "new");
}

uint32_t number_in_name(const std::string& name, bool* record) {
    if (name.size() < 10 || name[8] != '.') return 0;
    for (size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::islower(static_cast<unsigned char>(name[i])))
            return 0;
    const std::string suffix = name.substr(9);
    *record = suffix == "rec" || suffix == "new";
    if (!*record && suffix != FS_TYPE_AGENT && suffix != FS_TYPE_SERVER && suffix != FS_TYPE_DATA) return 0;
    return static_cast<uint32_t>(std::strtoul(name.substr(0, 8).c_str(), nullptr, 16));
}

uint32_t highest_number_in_use(const std::string& objects) {
    DIR* dir = opendir(objects.c_str());
    if (!dir) return 0;
    uint32_t highest = 0;
    while (const dirent* e = readdir(dir)) {
        bool record = false;
        const uint32_t number = number_in_name(e->d_name, &record);
        if (number > highest) highest = number;
    }
    closedir(dir);
    return highest;
}

namespace {

std::string counter_path(const std::string& objects) { return objects + "/counter"; }

// Reads a small file whole, at most `limit` bytes (one more is read to see
// that it is not longer). 0, ENOENT, or another errno value.
int read_small_file(const std::string& path, size_t limit, std::vector<uint8_t>* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out->assign(limit + 1, 0);
    size_t got = 0;
    int rc = 0;
    while (got < out->size()) {
        ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    out->resize(got);
    return rc;
}

}  // namespace

uint32_t read_counter(const std::string& objects) {
    std::vector<uint8_t> buf;
    int rc = read_small_file(counter_path(objects), COUNTER_SIZE, &buf);
    if (rc == ENOENT) return 1;
    if (rc != 0 || buf.size() != COUNTER_SIZE || std::memcmp(buf.data(), COUNTER_MAGIC, 4) != 0)
        return 0;
    zel::byte_reader r(buf);
    uint32_t next = 0, sum = 0;
    if (!r.skip(4) || !r.get_u32_le(next) || !r.get_u32_le(sum)) return 0;
    if (sum != zel::fnv1a(std::span<const uint8_t>(buf.data(), 8))) return 0;
    if (next == 0) return 0;
    return next;
}

uint32_t next_number(const std::string& objects) {
    if (const uint32_t next = read_counter(objects); next != 0) return next;
    struct stat st {};
    if (stat(objects.c_str(), &st) != 0) return 0;
    const uint32_t highest = highest_number_in_use(objects);
    return highest < NO_NUMBER - 1 ? highest + 1 : 0;
}

int write_counter(const std::string& objects, uint32_t next) {
    uint8_t buf[COUNTER_SIZE];
    zel::byte_writer w(buf, sizeof buf);
    w.put_bytes(COUNTER_MAGIC, 4);
    w.put_u32_le(next);
    w.put_u32_le(zel::fnv1a(std::span<const uint8_t>(buf, w.size())));
    if (!w.ok()) return EINVAL;
    return zel::write_durably(zel::durable_file(counter_path(objects)).exactly(0660).unsynced(), buf);
}

uint32_t object_number(const fs_ufid& ufid) { return ufid_word(ufid, 0); }

const char* type_name(obj_type type) {
    switch (type) {
    case obj_type::agent: return FS_TYPE_AGENT;
    case obj_type::server: return FS_TYPE_SERVER;
    case obj_type::data: return FS_TYPE_DATA;
    }
    return "";
}

void encode_record(const object_record& rec, std::span<uint8_t, RECORD_SIZE> out) {
    zel::byte_writer w(out);
    w.put_bytes(RECORD_MAGIC, 4);
    w.put_u16_le(RECORD_VERSION);
    w.put_u16_le(static_cast<uint16_t>(rec.type));
    w.put_bytes(rec.ufid.bytes, 12);
    w.put_u32_le(rec.uses);
    size_t n = rec.path.size() < PATH_FIELD ? rec.path.size() : PATH_FIELD - 1;
    w.put_u16_le(static_cast<uint16_t>(n));
    w.put_bytes(rec.path.data(), n);
    w.put_zeros(PATH_FIELD - n);
    w.put_u16_le(static_cast<uint16_t>(rec.state));
    w.put_u32_le(rec.length);
    w.put_u32_le(rec.held);
    w.put_bytes(rec.link.bytes, 12);
    w.put_u16_le(rec.owned ? 1 : 0);
    w.put_bytes(rec.key, 8);
    w.put_u16_le(0);
    w.put_u32_le(zel::fnv1a(out.first(w.size())));
    static_assert(4 + 2 + 2 + 12 + 4 + 2 + PATH_FIELD + 2 + 4 + 4 + 12 + 2 + 8 + 2 + 4 == RECORD_SIZE);
}

bool decode_record(std::span<const uint8_t> in, object_record* rec) {
    if (in.size() != RECORD_SIZE) return false;
    // The last word sums every byte before it.
    zel::byte_reader whole(in);
    std::span<const uint8_t> summed;
    uint32_t sum = 0;
    if (!whole.get_bytes(RECORD_SIZE - 4, summed) || !whole.get_u32_le(sum) || zel::fnv1a(summed) != sum) return false;
    zel::byte_reader r(in);
    std::span<const uint8_t> magic, path;
    uint16_t version = 0, type = 0, path_len = 0, state = 0, owned = 0, reserved = 0;
    object_record out;
    if (!r.get_bytes(4, magic) || std::memcmp(magic.data(), RECORD_MAGIC, 4) != 0) return false;
    if (!r.get_u16_le(version) || version != RECORD_VERSION) return false;
    if (!r.get_u16_le(type) || type < 1 || type > 3) return false;
    out.type = static_cast<obj_type>(type);
    if (!r.copy_bytes(out.ufid.bytes, 12)) return false;
    if (ufid_word(out.ufid, 1) != type) return false;
    uint32_t number = ufid_word(out.ufid, 0);
    if (number == 0 || number == NO_NUMBER) return false;
    if (!r.get_u32_le(out.uses)) return false;
    if (!r.get_u16_le(path_len) || path_len == 0 || path_len >= PATH_FIELD) return false;
    if (!r.get_bytes(PATH_FIELD, path)) return false;
    for (size_t i = 0; i < path_len; ++i)
        if (path[i] == 0) return false;
    out.path.assign(reinterpret_cast<const char*>(path.data()), path_len);
    if (!r.get_u16_le(state) || state > 2) return false;
    out.state = static_cast<svr_state>(state);
    if (!r.get_u32_le(out.length) || !r.get_u32_le(out.held)) return false;
    if (out.length > FS_SERVER_MAX_BYTES || out.held > FS_SERVER_MAX_BYTES) return false;
    if (!r.copy_bytes(out.link.bytes, 12)) return false;
    if (!r.get_u16_le(owned) || owned > 1) return false;
    out.owned = owned == 1;
    if (!r.copy_bytes(out.key, 8) || !r.get_u16_le(reserved)) return false;
    *rec = std::move(out);
    return true;
}

// Paths are stored in descriptors and kept by handles, so they must not
// depend on the working folder of the process that made them.
std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out(real);
    free(real);
    return out;
}

std::string objects_dir_from_env() {
    std::string node = zelco::node_dir();
    if (node.empty()) return {};
    return absolute(node + "/objects");
}

store_lock::store_lock(const std::string& objects) {
    std::string path = objects + "/.lock";
    fd_ = zelco::open_file_at(path, zel::node_write(O_RDWR | O_CREAT));
    if (fd_ < 0) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
        if (errno == EINTR) continue;
        close(fd_);
        fd_ = -1;
        return;
    }
}

store_lock::~store_lock() {
    if (fd_ >= 0) close(fd_);  // closing the description releases the lock
}

namespace {

enum class read_result { ok, missing, damaged, error };

read_result read_record(const std::string& path, object_record* rec) {
    std::vector<uint8_t> buf;
    const int rc = read_small_file(path, RECORD_SIZE, &buf);
    if (rc == ENOENT) return read_result::missing;
    if (rc != 0) return read_result::error;
    return decode_record(buf, rec) ? read_result::ok : read_result::damaged;
}

}  // namespace

found load(const std::string& objects, const fs_ufid& ufid, object_record* rec) {
    if (objects.empty()) return found::error;
    uint32_t number = ufid_word(ufid, 0);
    if (number == 0 || number == NO_NUMBER) return found::unknown;
    object_record r;
    read_result got = read_record(record_path(objects, number), &r);
    if (got == read_result::missing) {
        got = read_record(provisional_path(objects, number), &r);
        if (got == read_result::ok)
            r.provisional = true;
        else if (got == read_result::missing)   // made lasting meanwhile: the .rec is written first
            got = read_record(record_path(objects, number), &r);
        else if (got == read_result::damaged)   // never durable: what a power cut left of it is none
            got = read_result::missing;
    }
    switch (got) {
    case read_result::ok: break;
    case read_result::missing: {
        const uint32_t next = next_number(objects);
        if (next == 0) return found::error;
        return number < next ? found::gone : found::unknown;
    }
    case read_result::damaged:
    case read_result::error: return found::error;
    }
    if (!fs_ufid_equal(r.ufid, ufid)) return found::unknown;
    *rec = std::move(r);
    return found::yes;
}

int store(const std::string& objects, const object_record& rec) {
    uint8_t buf[RECORD_SIZE];
    encode_record(rec, buf);
    const uint32_t number = ufid_word(rec.ufid, 0);
    if (!rec.provisional) {
        const std::string path = record_path(objects, number);
        if (zelco::disk_full()) return zelco::note_cause(ENOSPC, path);
        zel::durable_file f(path);
        f.exactly(0660);
        // A damaged lasting record is refused: a new one's bytes are synced
        // before it takes its name, even through the node's journal.
        if (access(path.c_str(), F_OK) != 0) f.bytes_before_name();
        return zelco::note_cause(zel::write_durably(f, buf), path);
    }
    const std::string path = provisional_path(objects, number);
    if (zelco::disk_full()) return zelco::note_cause(ENOSPC, path);
    return zelco::note_cause(zel::write_durably(zel::durable_file(path).exactly(0660).unsynced(), buf), path);
}

int store_folder_later(const std::string& objects, object_record* rec) {
    uint8_t buf[RECORD_SIZE];
    encode_record(*rec, buf);
    const uint32_t number = ufid_word(rec->ufid, 0);
    const std::string path = record_path(objects, number);
    if (zelco::disk_full()) return zelco::note_cause(ENOSPC, path);
    zel::durable_file f(path);
    f.exactly(0660).folder_synced_later();
    if (rec->provisional) f.bytes_before_name();   // as in store
    const int rc = zel::write_durably(f, buf);
    if (rc != 0) return zelco::note_cause(rc, path);
    if (rec->provisional && unlink(provisional_path(objects, number).c_str()) != 0 && errno != ENOENT)
        return zelco::note_cause(errno, provisional_path(objects, number));
    rec->provisional = false;
    return 0;
}

int16_t create(const std::string& objects, obj_type type, const std::string& folder, bool provisional,
               object_record* rec) {
    if (objects.empty()) return FS_UFID_STORE_ERROR;
    std::string dir = absolute(folder.empty() ? objects : folder);
    if (dir.empty()) return FS_UFID_BAD_REQUEST;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FS_UFID_BAD_REQUEST;
    // "/" + 8 digits + "." + type
    if (dir.size() + 13 >= FS_NAME_SIZE) return FS_UFID_BAD_REQUEST;

    uint32_t number = next_number(objects);
    // The counter is never synced: after a power cut it may be behind a
    // record that exists, so a number whose record (of either kind) exists
    // is passed over.
    const auto taken = [&objects](uint32_t n) {
        struct stat st {};
        return lstat(record_path(objects, n).c_str(), &st) == 0 || lstat(provisional_path(objects, n).c_str(), &st) == 0;
    };
    while (number != 0 && number != NO_NUMBER && taken(number)) ++number;
    if (number == 0 || number == NO_NUMBER) return FS_UFID_STORE_ERROR;
    // A number whose record cannot be looked at may be in use: refused.
    for (const std::string& p : {record_path(objects, number), provisional_path(objects, number)})
        if (access(p.c_str(), F_OK) == 0 || errno != ENOENT) return FS_UFID_STORE_ERROR;
    if (write_counter(objects, number + 1) != 0) return FS_UFID_STORE_ERROR;

    char name[24];
    std::snprintf(name, sizeof name, "/%08X.%s", number, type_name(type));
    object_record r;
    r.type = type;
    r.ufid = make_ufid(number, type, new_check());
    r.path = (dir == "/" ? std::string() : dir) + name;
    r.provisional = provisional;
    if (store(objects, r) != 0) return FS_UFID_STORE_ERROR;
    *rec = std::move(r);
    return FS_UFID_OK;
}

// The records go first, a provisional one before a lasting one (which would
// otherwise bring back the older .new): a deletion cut short leaves at most
// a file that no record names, never a record that names a file which is gone.
int remove_object(const std::string& objects, const object_record& rec) {
    const uint32_t number = ufid_word(rec.ufid, 0);
    const std::string rp = record_path(objects, number);
    for (const std::string& path : {provisional_path(objects, number), rp, rec.path})
        if (const int rc = zel::remove_durably(AT_FDCWD, path, false); rc != 0 && rc != ENOENT) return rc;
    // Both names are usually in the one objects folder: one sync for both.
    int rc = zel::sync_changes_of(rec.path);
    const auto folder = [](const std::string& p) { return p.substr(0, p.find_last_of('/') + 1); };
    int rc2 = folder(rec.path) == folder(rp) ? 0 : zel::sync_changes_of(rp);
    return rc ? rc : rc2;
}

int16_t drop_use(const std::string& objects, const fs_ufid& ufid) {
    if (objects.empty()) return FS_UFID_STORE_ERROR;
    store_lock lock(objects);
    if (!lock.held()) return FS_UFID_STORE_ERROR;
    object_record rec;
    switch (load(objects, ufid, &rec)) {
    case found::yes: break;
    case found::gone: return FS_UFID_GONE;
    case found::unknown: return FS_UFID_UNKNOWN;
    case found::error: return FS_UFID_STORE_ERROR;
    }
    // An object made but never counted (its maker died before counting the
    // use) has no users either: dropping a use removes it.
    if (rec.uses <= 1) return remove_object(objects, rec) == 0 ? FS_UFID_OK : FS_UFID_STORE_ERROR;
    rec.uses -= 1;
    return store(objects, rec) == 0 ? FS_UFID_OK : FS_UFID_STORE_ERROR;
}

int write_file_durably(const std::string& path, std::span<const uint8_t> bytes) {
    if (zelco::disk_full()) return zelco::note_cause(ENOSPC, path);
    return zelco::note_cause(zel::write_durably(zel::durable_file(path).exactly(0660), bytes), path);
}

}  // namespace zelfs
