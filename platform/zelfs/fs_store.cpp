// The file server's descriptor store: records, object numbers, lock.
#include "platform/zelfs/fs_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/zelco/faults.h"
#include "platform/zelco/generation.h"
#include "platform/zelco/node_files.h"
#include "zel_cause.h"
#include "zel_cursor.h"
#include "zel_node.h"
#include "zel_node_file.h"

namespace zelfs {

namespace {

[[maybe_unused]] const bool g_keeps_generation = zelco::keep_generation_in_segments();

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

std::string node_of(const std::string& objects) {
    const size_t slash = objects.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : objects.substr(0, slash ? slash : 1);
}

std::string data_name(uint32_t number, obj_type type) {
    char name[20];
    std::snprintf(name, sizeof name, "%08X.%s", number, type_name(type));
    return name;
}

std::string data_path(const std::string& objects, uint32_t number, obj_type type) {
    return objects + "/" + data_name(number, type);
}

uint32_t number_in_name(const std::string& name, obj_type* type) {
    if (name.size() != 12 || name[8] != '.') return 0;
    for (size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::islower(static_cast<unsigned char>(name[i])))
            return 0;
    const std::string suffix = name.substr(9);
    obj_type t;
    if (suffix == FS_TYPE_AGENT)
        t = obj_type::agent;
    else if (suffix == FS_TYPE_SERVER)
        t = obj_type::server;
    else if (suffix == FS_TYPE_DATA)
        t = obj_type::data;
    else
        return 0;
    if (type) *type = t;
    return static_cast<uint32_t>(std::strtoul(name.substr(0, 8).c_str(), nullptr, 16));
}

namespace {

constexpr const char* kCounter = NEXT_NUMBER_COUNTER;

// The counter's row: the next number to issue, 1 when there is none yet;
// 0 when it cannot be read (a value that is no integer, such as 'abc' or
// '5abc', is none: SQLite would read the digits it starts with).
uint32_t counter_in(zel::records_tx& db) {
    zel::statement get(db, "SELECT CASE WHEN typeof(value) = 'integer' THEN value ELSE 0 END FROM counters "
                           "WHERE name = ?");
    get.bind(1, std::string(kCounter));
    const zel::stepped rc = get.step();
    if (rc == zel::stepped::done) return 1;
    if (rc != zel::stepped::row) return 0;
    const int64_t v = get.integer(0);
    return v > 0 && v < NO_NUMBER ? static_cast<uint32_t>(v) : 0;
}

// The highest number a record is filed under, 0 for none. A row whose
// number no object can have (damaged: negative, or past 32 bits) is not
// one: it would hide every other row.
uint32_t highest_record(zel::records_tx& db) {
    zel::statement get(db, "SELECT max(number) FROM fs_objects WHERE number > 0 AND number < 4294967295");
    if (get.step() != zel::stepped::row) return 0;
    const int64_t v = get.integer(0);
    return v > 0 && v < NO_NUMBER ? static_cast<uint32_t>(v) : 0;
}

}  // namespace

zel::records& records_of(const std::string& objects) { return zel::records::of(node_of(objects)); }

namespace {

// The highest number a data file in the objects folder uses, 0 for none.
uint32_t highest_file(const std::string& objects) {
    uint32_t highest = 0;
    if (DIR* dir = opendir(objects.c_str())) {
        while (const dirent* e = readdir(dir)) {
            const uint32_t number = number_in_name(e->d_name, nullptr);
            if (number > highest) highest = number;
        }
        closedir(dir);
    }
    return highest;
}

// Whether a data file of any type has the number (or it cannot be told).
bool number_has_file(const std::string& objects, uint32_t number) {
    for (obj_type type : {obj_type::agent, obj_type::server, obj_type::data}) {
        struct stat st {};
        if (lstat(data_path(objects, number, type).c_str(), &st) == 0 || errno != ENOENT) return true;
    }
    return false;
}

}  // namespace

uint32_t highest_number_in_use(const std::string& objects) {
    uint32_t highest = 0;
    (void)records_of(objects).read([&](zel::records_tx& db) {
        highest = highest_record(db);
        return 0;
    });
    const uint32_t file = highest_file(objects);
    return file > highest ? file : highest;
}

uint32_t read_counter(const std::string& objects) {
    uint32_t next = 0;
    (void)records_of(objects).read([&](zel::records_tx& db) {
        next = counter_in(db);
        return 0;
    });
    return next;
}

uint32_t next_number(const std::string& objects) {
    const uint32_t next = read_counter(objects);
    const uint32_t highest = highest_number_in_use(objects);
    // A counter that cannot be read is passed by, as create() does.
    if (highest >= NO_NUMBER - 1) return 0;
    return next > highest ? next : highest + 1;
}

int write_counter(const std::string& objects, uint32_t next) {
    const zel::records_result r = records_of(objects).commit(zel::durability::now, [next](zel::records_tx& db) {
        zel::statement put(db, "INSERT OR REPLACE INTO counters (name, value) VALUES (?, ?)");
        put.bind(1, std::string(kCounter)).bind(2, int64_t{next});
        return put.run();
    });
    return zelco::note_records_cause(r.code, r.cause);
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

namespace {

// The lock file stays open for the process: opening it is most of what a
// lock costs. The threads of a process take turns by the mutex, since they
// share the one open file description, whose lock excludes other processes
// only.
struct lock_file {
    std::mutex turn;
    std::string objects;   // the objects folder it is in
    int fd = -1;
};
lock_file g_lock;

// A forked child shares the parent's description and with it any lock on
// it: it opens its own.
void forget_parents_lock_file() {
    if (g_lock.fd >= 0) close(g_lock.fd);
    g_lock.fd = -1;
    g_lock.objects.clear();
}

// The lock file of `objects`, open; -1 with errno on failure. A file whose
// folder went (tests make nodes again at one path) is opened anew.
int lock_file_of(const std::string& objects) {
    struct stat st {};
    if (g_lock.fd >= 0 && (g_lock.objects != objects || fstat(g_lock.fd, &st) != 0 || st.st_nlink == 0))
        forget_parents_lock_file();
    if (g_lock.fd < 0) {
        static const bool registered = pthread_atfork(nullptr, nullptr, forget_parents_lock_file) == 0;
        (void)registered;
        g_lock.fd = zelco::open_file_at(objects + "/.lock", zel::node_write(O_RDWR | O_CREAT));
        if (g_lock.fd >= 0) g_lock.objects = objects;
    }
    return g_lock.fd;
}

// How many times this thread holds the store lock.
thread_local int t_lock_depth = 0;

}  // namespace

store_lock::store_lock(const std::string& objects) {
    if (t_lock_depth > 0 && g_lock.objects == objects && g_lock.fd >= 0) {
        again_ = true;
        fd_ = g_lock.fd;
        ++t_lock_depth;
        return;
    }
    g_lock.turn.lock();
    const int fd = lock_file_of(objects);
    int err = fd < 0 ? errno : zel::wait_for_write_lock(fd);
    if (err == 0) {
        fd_ = fd;
        t_lock_depth = 1;
        return;
    }
    g_lock.turn.unlock();
    zelco::note_cause(err, objects + "/.lock");
    errno = err;
}

store_lock::~store_lock() {
    if (fd_ < 0) return;
    if (again_) {
        --t_lock_depth;
        return;
    }
    t_lock_depth = 0;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    // Should the unlock fail, the description is closed, which releases it.
    if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) forget_parents_lock_file();
    g_lock.turn.unlock();
}

namespace {

constexpr const char* kMakers = "/.makers";

// The makers' lock files this process holds its read lock on, by objects
// folder: never closed, so that the lock lasts as long as the process.
std::mutex g_makers_turn;
std::map<std::string, int> g_makers;

// Joins the makers of `objects` once per process (again when the folder was
// made anew at the same path). 0 or an errno value.
int join_makers(const std::string& objects) {
    std::lock_guard<std::mutex> guard(g_makers_turn);
    struct stat st {};
    auto it = g_makers.find(objects);
    if (it != g_makers.end() && fstat(it->second, &st) == 0 && st.st_nlink > 0) return 0;
    const int fd = zelco::open_file_at(objects + kMakers, zel::node_write(O_RDWR | O_CREAT));
    if (fd < 0) return errno;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // No wait in practice: the write lock is taken under the store lock,
    // which the caller holds.
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        close(fd);
        return err;
    }
    if (it != g_makers.end()) it->second = fd;   // the old file is gone with its folder; its lock says nothing
    else g_makers.emplace(objects, fd);
    return 0;
}

}  // namespace

makers_ended::makers_ended(const std::string& objects) {
    const int fd = zelco::open_file_at(objects + kMakers, zel::node_write(O_RDWR | O_CREAT));
    if (fd < 0) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) fd_ = fd;
    else close(fd);
}

makers_ended::~makers_ended() {
    if (fd_ >= 0) close(fd_);   // which releases the lock
}

namespace {

// The data file a record may name: its own number and type in the node's
// objects folder, written relative to the node ("objects/<number>.<type>").
// A record written before records named their file relative to the node
// holds the absolute path of this same node's objects folder, which is read
// as the same. Empty when the record names anything else.
std::string own_file(const std::string& objects, const object_record& rec, const std::string& stored) {
    const std::string name = data_name(object_number(rec.ufid), rec.type);
    if (stored == std::string(OBJECTS_FOLDER) + "/" + name || stored == objects + "/" + name)
        return objects + "/" + name;
    return {};
}

enum class read_result { ok, missing, damaged, foreign, error };

// Reads the record of `number`: a lasting one before a provisional one.
read_result read_record(const std::string& objects, uint32_t number, object_record* rec) {
    std::vector<uint8_t> bytes;
    bool provisional = false;
    const zel::records_result got_record = records_of(objects).read([&](zel::records_tx& db) {
        zel::statement get(db, "SELECT provisional, record FROM fs_objects WHERE number = ?");
        get.bind(1, int64_t{number});
        const zel::stepped got = get.step();
        if (got == zel::stepped::done) return ENOENT;
        if (got != zel::stepped::row) return db.error();
        provisional = get.integer(0) != 0;
        bytes = get.blob(1);
        return 0;
    });
    if (got_record.code == ENOENT) return read_result::missing;
    if (!got_record.ok()) {
        zelco::note_records_cause(got_record.code, got_record.cause);
        return read_result::error;
    }
    object_record r;
    if (!decode_record(bytes, &r) || object_number(r.ufid) != number) {
        // A provisional record held nothing durable: what is left of it is none.
        if (provisional) return read_result::missing;
        zelco::note_cause(EIO, records_of(objects).path() + ": the record of object " + data_name(number, r.type) +
                                   " is garbled");
        return read_result::damaged;
    }
    const std::string file = own_file(objects, r, r.path);
    if (file.empty()) {
        zelco::note_cause(EPERM, "the record of object " + data_name(number, r.type) + " names " + r.path +
                                     ", not its own file in " + OBJECTS_FOLDER);
        return read_result::foreign;
    }
    r.path = file;
    r.provisional = provisional;
    *rec = std::move(r);
    return read_result::ok;
}

// one_transaction of this thread under way, and whether a store in it owes
// the sync that store() promises.
struct step_state {
    int depth = 0;
    bool owes_sync = false;
};
thread_local step_state t_step;

// Writes the record in one transaction: provisional ones and the rest alike
// commit at once, durable `when` (in one_transaction, when it has committed).
int put_record(const std::string& objects, const object_record& rec, bool provisional, zel::durability when) {
    if (t_step.depth > 0 && when == zel::durability::now) t_step.owes_sync = true;
    const uint32_t number = object_number(rec.ufid);
    object_record stored = rec;
    stored.path = std::string(OBJECTS_FOLDER) + "/" + data_name(number, rec.type);
    uint8_t buf[RECORD_SIZE];
    encode_record(stored, buf);
    if (zelco::disk_full()) return zelco::note_cause(ENOSPC, records_of(objects).path());
    zel::records& db = records_of(objects);
    const zel::records_result r = db.commit(when, [&](zel::records_tx& sql) {
        zel::statement put(sql, "INSERT OR REPLACE INTO fs_objects (number, provisional, record) VALUES (?, ?, ?)");
        put.bind(1, int64_t{number}).bind(2, int64_t{provisional ? 1 : 0}).bind(3, std::span<const uint8_t>(buf));
        return put.run();
    });
    return zelco::note_records_cause(r.code, r.cause);
}

}  // namespace

found load(const std::string& objects, const fs_ufid& ufid, object_record* rec) {
    if (objects.empty()) return found::error;
    uint32_t number = ufid_word(ufid, 0);
    if (number == 0 || number == NO_NUMBER) return found::unknown;
    object_record r;
    switch (read_record(objects, number, &r)) {
    case read_result::ok: break;
    case read_result::missing: {
        const uint32_t next = next_number(objects);
        if (next == 0) return found::error;
        return number < next ? found::gone : found::unknown;
    }
    case read_result::damaged:
    case read_result::foreign:
    case read_result::error: return found::error;
    }
    if (!fs_ufid_equal(r.ufid, ufid)) return found::unknown;
    *rec = std::move(r);
    return found::yes;
}

int store(const std::string& objects, const object_record& rec) {
    return put_record(objects, rec, rec.provisional, rec.provisional ? zel::durability::later : zel::durability::now);
}

int store_folder_later(const std::string& objects, object_record* rec) {
    if (const int rc = put_record(objects, *rec, false, zel::durability::later); rc != 0) return rc;
    rec->provisional = false;
    return 0;
}

int one_transaction(const std::string& objects, const std::function<int()>& body) {
    zel::records& db = records_of(objects);
    const step_state outer = t_step;
    t_step = {outer.depth + 1, false};
    int body_rc = 0;
    const zel::records_result done =
        db.commit(zel::durability::later, [&](zel::records_tx&) { return body_rc = body(); });
    const bool owes_sync = t_step.owes_sync;
    t_step = {outer.depth, outer.owes_sync || owes_sync};
    // A body that failed noted its own cause; a transaction that could not
    // begin or commit notes the records'.
    if (done.code != 0 && body_rc == 0) zelco::note_records_cause(done.code, done.cause);
    if (done.code != 0 || !owes_sync || outer.depth > 0) return done.code;
    const zel::records_result r = db.sync();
    return zelco::note_records_cause(r.code, r.cause);
}

int sync_records(const std::string& objects) {
    zel::records& db = records_of(objects);
    const zel::records_result r = db.sync();
    return zelco::note_records_cause(r.code, r.cause);
}

int16_t create(const std::string& objects, obj_type type, const std::string& folder, bool provisional,
               object_record* rec) {
    if (objects.empty()) return FS_UFID_STORE_ERROR;
    // Objects live in the node's objects folder and nowhere else.
    if (!folder.empty()) {
        std::string dir = absolute(folder);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (dir != objects) return FS_UFID_BAD_REQUEST;
    }
    if (zelco::disk_full()) {
        zelco::note_cause(ENOSPC, records_of(objects).path());
        return FS_UFID_STORE_ERROR;
    }
    // A maker that cannot say it lives makes nothing: its objects could be
    // taken for a dead maker's before an entry names them.
    if (const int err = join_makers(objects)) {
        zelco::note_cause(err, objects + kMakers);
        return FS_UFID_STORE_ERROR;
    }
    // The number, the record and the counter past it in one transaction.
    object_record r;
    bool refused = false;
    zel::records& db = records_of(objects);
    const zel::durability when = provisional ? zel::durability::later : zel::durability::now;
    const zel::records_result made = db.commit(when, [&](zel::records_tx& sql) {
        const uint32_t next = counter_in(sql), highest = highest_record(sql);
        uint32_t number = next > highest ? next : highest + 1;
        // A file is left without its record where a power cut took back the
        // commit that made the record (or the counter was put back): such a
        // file is never taken over, and its number is passed, with every
        // other number a file in the folder has. Reading the folder only
        // then keeps making an object independent of the folder's size. A
        // counter that cannot be read (damaged) is passed by the same way:
        // the number goes past every number a record or a file uses, and
        // the counter is written right below.
        bool taken = number >= NO_NUMBER - 1 || next == 0 || number_has_file(objects, number);
        if (taken && number < NO_NUMBER - 1) {
            const uint32_t file = highest_file(objects);
            if (file >= number) number = file + 1;
            taken = number >= NO_NUMBER - 1 || number_has_file(objects, number);
        }
        if (taken) {
            refused = true;
            return EEXIST;
        }
        r.type = type;
        r.ufid = make_ufid(number, type, new_check());
        r.path = data_path(objects, number, type);
        r.provisional = provisional;
        uint8_t buf[RECORD_SIZE];
        object_record stored = r;
        stored.path = std::string(OBJECTS_FOLDER) + "/" + data_name(number, type);
        encode_record(stored, buf);
        zel::statement put(sql, "INSERT INTO fs_objects (number, provisional, record) VALUES (?, ?, ?)");
        put.bind(1, int64_t{number}).bind(2, int64_t{provisional ? 1 : 0}).bind(3, std::span<const uint8_t>(buf));
        if (put.step() != zel::stepped::done) return sql.error();
        zel::statement counter(sql, "INSERT OR REPLACE INTO counters (name, value) VALUES (?, ?)");
        counter.bind(1, std::string(kCounter)).bind(2, int64_t{number} + 1);
        return counter.run();
    });
    if (refused) {
        zelco::note_cause_text("no object number is left past the numbers in use in " + objects);
        return FS_UFID_STORE_ERROR;
    }
    if (!made.ok()) {
        zelco::note_records_cause(made.code, made.cause);
        return FS_UFID_STORE_ERROR;
    }
    zelco::die_after("fs_create");
    *rec = std::move(r);
    return FS_UFID_OK;
}

// The record goes first, durably, and then the file: a removal cut short
// leaves at most a file that no record names (the node check's to remove),
// never a record that names a file which is gone.
int remove_object(const std::string& objects, const object_record& rec) {
    const uint32_t number = ufid_word(rec.ufid, 0);
    zel::records& db = records_of(objects);
    const zel::records_result r = db.commit(zel::durability::now, [number](zel::records_tx& sql) {
        zel::statement drop(sql, "DELETE FROM fs_objects WHERE number = ?");
        drop.bind(1, int64_t{number});
        return drop.run();
    });
    if (!r.ok()) return zelco::note_records_cause(r.code, r.cause);
    const std::string file = data_path(objects, number, rec.type);
    const int rc = zel::remove_durably(AT_FDCWD, file, false);
    return rc == 0 || rc == ENOENT ? 0 : zelco::note_cause(rc, file);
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

}  // namespace zelfs
