// Secure queues: durable sets of numbered elements under <node>/secq/<NAME>/.
//
// Each element is one file named by its id in five decimal digits: a 20-byte
// header (u32 magic, u32 data length, 8-byte key, u32 CRC-32 of the header's
// first 16 bytes and the data, all little-endian) and then the data. A write
// goes to a temporary file of the writer, is made durable, renamed over the
// element's name in one step and the folder is made durable too: a reader or
// a crash sees the old element or the new one, never part of one, and an
// element reported written survives the death of any process and a power cut.
//
// Adds, updates and deletes of one queue are serialised between processes by
// an open-file-description lock on <queue>/.lock, which the kernel releases
// when its holder dies. Reads take no lock: a rename never exposes half a
// file. While it holds the lock a process keeps two hints in the lock file
// (valid for the current boot only): every id below `hint` is in use, and the
// last key handed out. Neither needs to be durable: after a reboot, or when
// the record does not check, they are rebuilt from the elements themselves.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/zelco/faults.h"
#include "zel_cause.h"
#include "zel_cursor.h"
#include "platform/zelco/task_state.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

constexpr uint32_t ELEMENT_MAGIC = 0x31515345;  // "ESQ1"
constexpr size_t HEADER_SIZE = 20;
constexpr uint32_t MAX_ID = 0xFFFE;  // 0xFFFF means "no element" to the callers
constexpr uint32_t NO_FREE_ID = 0xFFFF;

constexpr uint32_t STATE_MAGIC = 0x53515345;  // "ESQS"
constexpr size_t BOOT_ID_SIZE = 40;
constexpr size_t STATE_SIZE = 60;  // magic, boot id, hint, key seconds, key sequence, CRC

// ---------------------------------------------------------------- bytes

// CRC-32 (IEEE) over two ranges, as if they were one.
uint32_t crc32(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
    return zel::crc32(b, nb, zel::crc32(a, na));
}

// Reads exactly n bytes at offset; false on error or end of file.
bool read_all(int fd, uint8_t* p, size_t n, off_t offset) {
    while (n > 0) {
        ssize_t r = pread(fd, p, n, offset);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        offset += r;
    }
    return true;
}

struct element_name {
    char text[8];
    explicit element_name(uint32_t id) { snprintf(text, sizeof text, "%05u", id); }
};

// The id an element file name stands for, or -1 for any other name.
long id_of_name(const char* name) {
    if (strlen(name) != 5) return -1;
    long id = 0;
    for (int i = 0; i < 5; ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        id = id * 10 + (name[i] - '0');
    }
    return id <= static_cast<long>(MAX_ID) ? id : -1;
}

const std::string& boot_id() {
    static const std::string id = zel::boot_id().substr(0, BOOT_ID_SIZE);
    return id;
}

// ---------------------------------------------------------------- queues

struct queue {
    int dir_fd = -1;
    int lock_fd = -1;
    std::string path;           // the queue's folder, for the causes of failures
    uint16_t count = 0;         // kept as given; the files set no such limit
    uint16_t element_size = 0;  // kept as given; elements may be longer
    std::string mode;
    void* owner = nullptr;      // the task that opened it: its end closes it
    // The elements this handle gave their names, by id: the file (inode
    // and change time, so that a number the kernel gave again is not taken
    // for it) and the write's number, against the number of the last write
    // whose folder sync covered it. An element still that very file is
    // known to be durable under its name.
    struct written {
        ino_t ino = 0;
        timespec changed{};
        uint64_t number = 0;
    };
    std::unordered_map<uint32_t, written> published;
    uint64_t writes = 0;
    uint64_t synced_through = 0;
    // Threads that share a handle share its lock description, which does not
    // exclude them from each other.
    std::mutex mutex;

    ~queue() {
        if (lock_fd >= 0) close(lock_fd);
        if (dir_fd >= 0) close(dir_fd);
    }
};

// Handle n is slot n - 1, so that a zero-filled handle field is never valid.
std::mutex table_mutex;
std::vector<std::shared_ptr<queue>> table;

std::shared_ptr<queue> find_queue(co_secq_handle handle) {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (handle == 0 || handle > table.size()) return nullptr;
    return table[handle - 1];
}

// Holds the queue's cross-process lock for its scope; waits for it, or
// with `try_only` takes it only when it is free now.
class queue_lock {
public:
    explicit queue_lock(queue& q, bool try_only = false) : q_(q), guard_(q.mutex) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        while (!(ok_ = fcntl(q_.lock_fd, try_only ? F_OFD_SETLK : F_OFD_SETLKW, &fl) == 0))
            if (errno != EINTR) break;
    }
    ~queue_lock() {
        if (!ok_) return;
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fcntl(q_.lock_fd, F_OFD_SETLK, &fl);
    }
    queue_lock(const queue_lock&) = delete;
    queue_lock& operator=(const queue_lock&) = delete;
    bool ok() const { return ok_; }

private:
    queue& q_;
    std::lock_guard<std::mutex> guard_;
    bool ok_ = false;
};

struct key_value {
    uint32_t seconds = 0;
    uint32_t sequence = 0;
    uint64_t order() const { return static_cast<uint64_t>(seconds) << 32 | sequence; }
};

struct queue_state {
    uint32_t hint = 0;  // every id below it is in use
    key_value last;     // the last key handed out
};

// 1 when the element exists, 0 when not, -1 on error.
int element_exists(const queue& q, uint32_t id) {
    struct stat st {};
    if (fstatat(q.dir_fd, element_name(id).text, &st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
}

enum class element_check { whole, damaged, unreadable };

// Reads the element open at fd whole and checks it.
element_check check_element(int fd, std::vector<uint8_t>& data, uint8_t key[8]) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return element_check::unreadable;
    if (!S_ISREG(st.st_mode) || st.st_size <= static_cast<off_t>(HEADER_SIZE) ||
        st.st_size > static_cast<off_t>(HEADER_SIZE + CO_SECQ_MAX_ELEMENT))
        return element_check::damaged;
    std::vector<uint8_t> file(static_cast<size_t>(st.st_size));
    if (!read_all(fd, file.data(), file.size(), 0)) return element_check::unreadable;
    const uint8_t* h = file.data();
    const size_t length = file.size() - HEADER_SIZE;
    zel::byte_reader in(file.data(), file.size());
    uint32_t magic = 0, stored_length = 0, crc = 0;
    uint8_t stored_key[8];
    std::span<const uint8_t> record;
    if (!in.get_u32_le(magic) || !in.get_u32_le(stored_length) || !in.copy_bytes(stored_key, sizeof stored_key) ||
        !in.get_u32_le(crc) || !in.get_bytes(length, record))
        return element_check::damaged;
    if (magic != ELEMENT_MAGIC || stored_length != length || crc != crc32(h, 16, record.data(), record.size()))
        return element_check::damaged;
    memcpy(key, stored_key, sizeof stored_key);
    data.assign(record.begin(), record.end());
    return element_check::whole;
}

// Reads and checks a whole element: 0, CO_SECQ_NOT_FOUND or CO_SECQ_IO_ERROR.
uint16_t read_element(const queue& q, uint32_t id, std::vector<uint8_t>& data, uint8_t key[8]) {
    int fd = openat(q.dir_fd, element_name(id).text, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? CO_SECQ_NOT_FOUND : CO_SECQ_IO_ERROR;
    const element_check got = check_element(fd, data, key);
    close(fd);
    return got == element_check::whole ? 0 : CO_SECQ_IO_ERROR;
}

// Writes the element beside its name, makes it durable and switches to it.
uint16_t write_element(queue& q, uint32_t id, const uint8_t key[8], const void* record, uint32_t length,
                       bool replace, co_secq_sync sync) {
    std::vector<uint8_t> file(HEADER_SIZE + length);
    zel::byte_writer out(file.data(), file.size());
    out.put_u32_le(ELEMENT_MAGIC);
    out.put_u32_le(length);
    out.put_bytes(key, 8);
    // The CRC covers the header written so far and the data.
    out.put_u32_le(crc32(file.data(), out.size(), static_cast<const uint8_t*>(record), length));
    out.put_bytes(record, length);
    if (!out.ok() || out.size() != file.size()) return CO_SECQ_IO_ERROR;

    // The id was seen free under the lock; refusing to replace is a second
    // guard against ever overwriting another element.
    const std::string name = element_name(id).text;
    zel::durable_file target(name, q.dir_fd);
    target.beside(".tmp." + std::to_string(getpid()))
        .taking(replace ? zel::take_name::replace : zel::take_name::only_if_free);
    if (sync == co_secq_sync::later) target.folder_synced_later();
    const int rc = zelco::disk_full() ? ENOSPC : zel::write_durably(target, file);
    if (rc != 0) {
        zelco::note_cause(rc, q.path + "/" + name);
        return CO_SECQ_IO_ERROR;
    }
    struct stat st {};
    const uint64_t number = ++q.writes;
    if (fstatat(q.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        q.published[id] = {st.st_ino, st.st_ctim, number};
    else
        q.published.erase(id);
    if (sync == co_secq_sync::now) q.synced_through = number;
    return 0;
}

// Whether the element is still the file this handle wrote and then synced
// its folder: its bytes and its name are both on disk.
bool durable_here(const queue& q, uint32_t id) {
    const auto w = q.published.find(id);
    if (w == q.published.end() || w->second.number > q.synced_through) return false;
    struct stat st {};
    return fstatat(q.dir_fd, element_name(id).text, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == w->second.ino &&
           st.st_ctim.tv_sec == w->second.changed.tv_sec && st.st_ctim.tv_nsec == w->second.changed.tv_nsec;
}

// Syncs the queue's folder: every name this handle gave or removed is durable.
uint16_t sync_queue_folder(queue& q) {
    if (const int rc = zel::sync_changes(q.dir_fd); rc != 0) {
        zelco::note_cause(rc, q.path);
        return CO_SECQ_IO_ERROR;
    }
    q.synced_through = q.writes;
    return 0;
}

// Calls f(name) for each entry of the queue's folder; false on error.
template <typename F>
bool for_each_entry(const queue& q, F f) {
    int fd = dup(q.dir_fd);
    if (fd < 0) return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    rewinddir(d);
    while (dirent* e = readdir(d)) f(e->d_name);
    closedir(d);
    return true;
}

bool store_state(const queue& q, const queue_state& s) {
    uint8_t b[STATE_SIZE] = {};
    zel::byte_writer out(b, sizeof b);
    out.put_u32_le(STATE_MAGIC);
    out.put_bytes(boot_id().data(), boot_id().size());
    out.put_zeros(BOOT_ID_SIZE - boot_id().size());
    out.put_u32_le(s.hint);
    out.put_u32_le(s.last.seconds);
    out.put_u32_le(s.last.sequence);
    out.put_u32_le(crc32(b, out.size(), nullptr, 0));
    if (!out.ok() || out.size() != sizeof b) return false;
    const int err = zel::pwrite_all(q.lock_fd, b, sizeof b, 0);
    if (err == 0) return true;
    zelco::note_cause(err, q.path + "/.lock");
    return false;
}

// Rebuilds the hints from the elements: the lowest free id exactly, and a
// last key later than every stored key and every key of this boot (whose
// seconds are not past now).
bool rebuild_state(const queue& q, queue_state& s) {
    std::vector<bool> used(MAX_ID + 1, false);
    key_value newest{static_cast<uint32_t>(time(nullptr)), 0xFFFFFFFFu};
    std::vector<std::string> damaged;
    bool ok = for_each_entry(q, [&](const char* name) {
        long id = id_of_name(name);
        if (id < 0) return;
        used[static_cast<size_t>(id)] = true;
        int fd = openat(q.dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return;
        std::vector<uint8_t> data;
        uint8_t key[8];
        const element_check got = check_element(fd, data, key);
        close(fd);
        if (got == element_check::damaged) {
            damaged.emplace_back(name);
            used[static_cast<size_t>(id)] = false;
            return;
        }
        zel::byte_reader in(key, sizeof key);
        key_value k;
        if (got == element_check::whole && in.get_u32_le(k.seconds) && in.get_u32_le(k.sequence) &&
            k.order() > newest.order())
            newest = k;
    });
    if (!ok) return false;
    // Elements are replaced whole, so a damaged one is what a power cut left
    // of an element made new and not yet durable: nothing relied on it.
    for (const auto& name : damaged) unlinkat(q.dir_fd, name.c_str(), 0);
    s.hint = NO_FREE_ID;
    for (uint32_t id = 0; id <= MAX_ID; ++id)
        if (!used[id]) {
            s.hint = id;
            break;
        }
    s.last = newest;
    return store_state(q, s);
}

bool load_state(const queue& q, queue_state& s) {
    uint8_t b[STATE_SIZE] = {};
    const ssize_t n = pread(q.lock_fd, b, sizeof b, 0);
    uint8_t boot[BOOT_ID_SIZE] = {};
    memcpy(boot, boot_id().data(), boot_id().size());
    zel::byte_reader in(b, n == static_cast<ssize_t>(sizeof b) ? sizeof b : 0);
    uint32_t magic = 0, crc = 0;
    std::span<const uint8_t> stored_boot;
    queue_state stored;
    if (in.get_u32_le(magic) && in.get_bytes(BOOT_ID_SIZE, stored_boot) && in.get_u32_le(stored.hint) &&
        in.get_u32_le(stored.last.seconds) && in.get_u32_le(stored.last.sequence) && in.get_u32_le(crc) &&
        magic == STATE_MAGIC && memcmp(stored_boot.data(), boot, BOOT_ID_SIZE) == 0 &&
        crc == crc32(b, STATE_SIZE - 4, nullptr, 0) && stored.hint <= NO_FREE_ID) {
        s = stored;
        return true;
    }
    return rebuild_state(q, s);
}

// Keys only grow: seconds since 1970, then a sequence within the second.
key_value next_key(const key_value& last) {
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    if (now > last.seconds) return {now, 0};
    if (last.sequence == 0xFFFFFFFFu) return {last.seconds + 1, 0};
    return {last.seconds, last.sequence + 1};
}

void key_bytes(const key_value& k, uint8_t out[8]) {
    zel::byte_writer w(out, 8);
    w.put_u32_le(k.seconds);
    w.put_u32_le(k.sequence);
}

bool bad_length(const void* record, uint32_t length) {
    return !record || length == 0 || length > CO_SECQ_MAX_ELEMENT;
}

}  // namespace

namespace zelco {

int create_secure_queue(const std::string& dir, std::string_view name) {
    if (!zelco::valid_object_name(name)) return EINVAL;
    const std::string path = dir + "/secq/" + std::string(name);
    if (mkdir(path.c_str(), NODE_FOLDER_MODE) != 0) return errno;
    const std::string lock = path + "/.lock";
    int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) return errno;
    close(fd);
    int rc = sync_file_and_folder(lock);
    return rc ? rc : sync_file_and_folder(path);
}

}  // namespace zelco

uint16_t co_open_secq(void* ws, const char* name, co_secq_handle* handle, uint16_t count,
                      uint16_t element_size, const char* mode) {
    if (!handle) return CO_SECQ_BAD_HANDLE;
    if (!name || !zelco::valid_object_name(name)) return CO_SECQ_NO_QUEUE;
    const std::string path = zelco::node_path(std::string("secq/") + name);
    if (path.empty()) return CO_SECQ_NO_QUEUE;
    zelco::use_node_journal();

    auto q = std::make_shared<queue>();
    q->count = count;
    q->element_size = element_size;
    q->mode = mode ? mode : "";
    q->owner = ws;
    q->path = path;
    q->dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (q->dir_fd < 0) return errno == ENOENT || errno == ENOTDIR ? CO_SECQ_NO_QUEUE : CO_SECQ_IO_ERROR;
    q->lock_fd = openat(q->dir_fd, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (q->lock_fd < 0) return CO_SECQ_IO_ERROR;
    // Under the lock no write is under way, so every temporary file is left
    // over from a writer that died. The lock is only tried: opening (to read,
    // above all) never waits for a writer, and while one holds the lock the
    // leftovers wait for the next open.
    if (queue_lock lock(*q, true); lock.ok()) {
        std::vector<std::string> stale;
        if (!for_each_entry(*q, [&](const char* entry) {
                if (strncmp(entry, ".tmp.", 5) == 0) stale.emplace_back(entry);
            }))
            return CO_SECQ_IO_ERROR;
        for (const auto& entry : stale) unlinkat(q->dir_fd, entry.c_str(), 0);
        // The first open after a reboot looks at every element (see
        // rebuild_state), before anything reads one.
        if (queue_state s; !load_state(*q, s)) return CO_SECQ_IO_ERROR;
    }

    std::lock_guard<std::mutex> lock(table_mutex);
    size_t slot = 0;
    while (slot < table.size() && table[slot]) ++slot;
    if (slot == table.size()) table.emplace_back();
    table[slot] = std::move(q);
    *handle = static_cast<co_secq_handle>(slot + 1);
    return 0;
}

namespace zelco {

void close_task_queues(void* ws) {
    std::lock_guard<std::mutex> lock(table_mutex);
    for (auto& q : table)
        if (q && q->owner == ws) q.reset();
}

}  // namespace zelco

uint16_t co_close_secq(void*, co_secq_handle handle) {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (handle == 0 || handle > table.size() || !table[handle - 1]) return CO_SECQ_BAD_HANDLE;
    table[handle - 1].reset();
    return 0;
}

uint16_t co_add_secq(void*, co_secq_handle handle, const void* record, uint32_t length, uint16_t* id,
                     uint8_t key[8], co_secq_sync sync) {
    zelco::clear_cause();
    auto q = find_queue(handle);
    if (!q) return CO_SECQ_BAD_HANDLE;
    if (bad_length(record, length)) return CO_SECQ_BAD_LENGTH;
    queue_lock lock(*q);
    if (!lock.ok()) return CO_SECQ_IO_ERROR;
    queue_state s;
    if (!load_state(*q, s)) return CO_SECQ_IO_ERROR;

    uint32_t free_id = s.hint;
    for (; free_id <= MAX_ID; ++free_id) {
        int e = element_exists(*q, free_id);
        if (e < 0) return CO_SECQ_IO_ERROR;
        if (e == 0) break;
    }
    if (free_id > MAX_ID) {
        s.hint = NO_FREE_ID;
        store_state(*q, s);
        return CO_SECQ_FULL;
    }
    // The key is recorded as taken before any element carries it, so that a
    // writer that dies after the rename cannot let the next one reuse it.
    s.hint = free_id;
    s.last = next_key(s.last);
    if (!store_state(*q, s)) return CO_SECQ_IO_ERROR;
    uint8_t new_key[8];
    key_bytes(s.last, new_key);
    if (uint16_t rc = write_element(*q, free_id, new_key, record, length, false, sync)) return rc;
    s.hint = free_id + 1;
    store_state(*q, s);  // a stale hint only costs a longer search

    if (id) *id = static_cast<uint16_t>(free_id);
    if (key) memcpy(key, new_key, 8);
    return 0;
}

uint16_t co_update_secq(void*, co_secq_handle handle, const void* record, uint32_t length, uint16_t id,
                        co_secq_sync sync) {
    zelco::clear_cause();
    auto q = find_queue(handle);
    if (!q) return CO_SECQ_BAD_HANDLE;
    if (bad_length(record, length)) return CO_SECQ_BAD_LENGTH;
    if (id > MAX_ID) return CO_SECQ_NOT_FOUND;
    queue_lock lock(*q);
    if (!lock.ok()) return CO_SECQ_IO_ERROR;
    std::vector<uint8_t> old;
    uint8_t key[8];
    if (uint16_t rc = read_element(*q, id, old, key)) return rc;
    // The same record again (a state written twice in one step): the
    // element's bytes were made durable before it took its name; only the
    // name may not be yet, if its writer died before syncing the folder or
    // left that to a later change. Nothing to do when this handle synced it.
    if (old.size() == length && memcmp(old.data(), record, length) == 0)
        return sync == co_secq_sync::later || durable_here(*q, id) ? 0 : sync_queue_folder(*q);
    return write_element(*q, id, key, record, length, true, sync);
}

uint16_t co_getelt_secq(void*, co_secq_handle handle, void* buffer, uint32_t* length, uint16_t id,
                        uint8_t key[8]) {
    auto q = find_queue(handle);
    if (!q) return CO_SECQ_BAD_HANDLE;
    if (!length) return CO_SECQ_BAD_LENGTH;
    if (id > MAX_ID) return CO_SECQ_NOT_FOUND;
    std::vector<uint8_t> data;
    uint8_t stored_key[8];
    if (uint16_t rc = read_element(*q, id, data, stored_key)) return rc;
    if (!buffer || *length < data.size()) {
        *length = static_cast<uint32_t>(data.size());
        return CO_SECQ_TOO_SMALL;
    }
    memcpy(buffer, data.data(), data.size());
    *length = static_cast<uint32_t>(data.size());
    if (key) memcpy(key, stored_key, 8);
    return 0;
}

uint16_t co_delelt_secq(void*, co_secq_handle handle, uint16_t id, co_secq_sync sync) {
    zelco::clear_cause();
    auto q = find_queue(handle);
    if (!q) return CO_SECQ_BAD_HANDLE;
    if (id > MAX_ID) return CO_SECQ_NOT_FOUND;
    queue_lock lock(*q);
    if (!lock.ok()) return CO_SECQ_IO_ERROR;
    queue_state s;
    if (!load_state(*q, s)) return CO_SECQ_IO_ERROR;
    int e = element_exists(*q, id);
    if (e < 0) return CO_SECQ_IO_ERROR;
    if (e == 0) return CO_SECQ_NOT_FOUND;
    // The hint goes down before the element goes, so that it never claims a
    // free id is in use.
    if (id < s.hint) {
        s.hint = id;
        if (!store_state(*q, s)) return CO_SECQ_IO_ERROR;
    }
    if (const int rc = zel::remove_durably(q->dir_fd, element_name(id).text, false); rc != 0) {
        zelco::note_cause(rc, q->path + "/" + element_name(id).text);
        return CO_SECQ_IO_ERROR;
    }
    q->published.erase(id);
    // A removal left for later becomes durable with the next synced change
    // of the folder; a power cut before then brings the element back.
    ++q->writes;
    return sync == co_secq_sync::now ? sync_queue_folder(*q) : 0;
}

uint16_t co_sync_secq(void*) {
    zelco::clear_cause();
    std::vector<std::shared_ptr<queue>> open;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        for (const auto& q : table)
            if (q) open.push_back(q);
    }
    // Through the node's journal the first sync covers every queue's changes,
    // and the others find nothing left.
    for (const auto& q : open) {
        std::lock_guard<std::mutex> guard(q->mutex);
        if (q->synced_through < q->writes)
            if (const uint16_t rc = sync_queue_folder(*q); rc != 0) return rc;
    }
    return 0;
}

uint16_t co_list_secq(void*, co_secq_handle handle, uint16_t* ids, uint32_t capacity, uint32_t* count) {
    auto q = find_queue(handle);
    if (!q) return CO_SECQ_BAD_HANDLE;
    if (!count) return CO_SECQ_BAD_LENGTH;
    std::vector<uint16_t> found;
    if (!for_each_entry(*q, [&](const char* name) {
            const long id = id_of_name(name);
            if (id >= 0) found.push_back(static_cast<uint16_t>(id));
        }))
        return CO_SECQ_IO_ERROR;
    std::sort(found.begin(), found.end());
    *count = static_cast<uint32_t>(found.size());
    if (found.size() > capacity || (!ids && !found.empty())) return CO_SECQ_TOO_SMALL;
    std::copy(found.begin(), found.end(), ids);
    return 0;
}
