// The node's journal: see zel_durable.h.
//
// The file <root>/journal is a 64-byte header (u32 magic, the boot id the
// entries were written under, u64 the end of the last whole entry, u32
// CRC-32 of the rest) and then the entries, each a u32 magic, u32 body
// length, u32 CRC-32 of the body and the body:
// u8 operation, u8 how a write takes its name, u16 its mode, u32 length of
// the path, u32 length of the contents, the absolute path, the contents.
// All little-endian. A replay stops at the first entry that does not check:
// a power cut can only have cut the journal's end.
//
// A journaled change is made first (written beside and renamed, or removed,
// nothing synced) and then appended, both under a shared lock of the journal
// that a checkpoint takes exclusively. The appends themselves take turns
// under a lock of the header and each writes at the end the header names:
// an entry cut short by its writer's kill (or a failed write) is written
// over by the next one, where it would hide every entry after it from a
// replay. So a checkpoint, which syncs the whole file system and then
// empties the journal, never drops the entry of a change that its sync did
// not cover. A writer killed between its change and its entry leaves a
// change that only the next checkpoint makes durable; the node services
// take one before they take over a gone task's work.
//
// A replay makes the journal's changes over whatever the disk holds, so a
// file the journal names is changed only through it until the next
// checkpoint: the node's records always are (a record's size is far below
// the largest entry), and an object's data file, written in place or
// renamed in, is named by the journal only for its removal, when its number
// is not given out again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/durable/internal.h"
#include "zel_durable.h"

namespace zel {
namespace {

constexpr uint32_t kHeaderMagic = 0x314A4E5A;  // "ZNJ1"
constexpr uint32_t kEntryMagic = 0x454A4E5A;   // "ZNJE"
constexpr size_t kHeaderSize = 64;
constexpr size_t kBootIdSize = 40;
constexpr size_t kEntryHead = 12;
constexpr size_t kBodyHead = 12;
// Larger contents are written the usual way: the journal is for records.
constexpr size_t kLargest = 256 * 1024;
// The journal's length at which the writer that passes it takes a checkpoint.
constexpr off_t kCheckpointAt = 8 << 20;

enum class op : uint8_t { write = 1, remove = 2 };

// File systems that replace a file whole by a rename (statfs f_type).
constexpr decltype(statfs::f_type) kExt4 = 0xEF53, kBtrfs = 0x9123683E, kTmpfs = 0x01021994;

uint32_t crc32(const uint8_t* p, size_t n) { return zel::crc32(p, n); }

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::vector<uint8_t> header_bytes(const std::string& boot, uint64_t end = kHeaderSize) {
    std::vector<uint8_t> b;
    put_u32(b, kHeaderMagic);
    b.insert(b.end(), boot.begin(), boot.end());
    b.resize(4 + kBootIdSize, 0);
    put_u32(b, static_cast<uint32_t>(end));
    put_u32(b, static_cast<uint32_t>(end >> 32));
    b.resize(kHeaderSize - 4, 0);
    put_u32(b, crc32(b.data(), b.size()));
    return b;
}

// Reads the header: false when there is none that checks.
bool read_header(int fd, uint8_t (&h)[kHeaderSize]) {
    return pread(fd, h, kHeaderSize, 0) == static_cast<ssize_t>(kHeaderSize) && get_u32(h) == kHeaderMagic &&
           get_u32(h + kHeaderSize - 4) == crc32(h, kHeaderSize - 4);
}
std::string boot_of(const uint8_t* h) {
    const char* id = reinterpret_cast<const char*>(h + 4);
    return std::string(id, strnlen(id, kBootIdSize));
}
uint64_t end_of(const uint8_t* h) {
    return uint64_t{get_u32(h + 4 + kBootIdSize)} | uint64_t{get_u32(h + 8 + kBootIdSize)} << 32;
}

// The boot id the header names; empty when there is no header that checks.
std::string header_boot(int fd) {
    uint8_t h[kHeaderSize];
    return read_header(fd, h) ? boot_of(h) : std::string();
}

struct journal_state {
    std::mutex mutex;        // one change and its entry at a time in this process
    int fd = -1;             // its description holds the shared lock
    std::string path;
    std::string root;        // with a '/' at its end, as the kernel names it
    dev_t device = 0;        // the file system a checkpoint syncs
    pid_t owner = 0;         // the process that opened fd: a child opens its own
    uint64_t appended = 0;   // entries this process appended
    std::atomic<uint64_t> synced{0};   // ... of which made durable
    off_t synced_length = 0;           // the journal's length at this process's last sync
};

journal_state& state() {
    static journal_state* s = new journal_state;   // outlives every thread
    return *s;
}

// The journal's lock on a description of its own: shared while a change and
// its entry are made, exclusive for a checkpoint or a replay.
class journal_lock {
public:
    journal_lock(int fd, int how) : fd_(fd) {
        while (flock(fd_, how) != 0)
            if (errno != EINTR) {
                fd_ = -1;
                break;
            }
    }
    ~journal_lock() {
        if (fd_ >= 0) flock(fd_, LOCK_UN);
    }
    journal_lock(const journal_lock&) = delete;
    journal_lock& operator=(const journal_lock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// ZEL_JOURNAL_SYNCED (zel_durable.h): what a power cut would keep.
void note_synced(const std::string& what) {
    if (const char* to = std::getenv("ZEL_JOURNAL_SYNCED"); to && *to) static_cast<void>(append_line(to, what + "\n"));
}

int syncfs_counted(int fd) {
    detail::count_sync();
    return syncfs(fd) == 0 ? 0 : errno;
}

// Appends the entry at the end the header names, the appends of every
// writer taking turns under an open-file-description lock of the header
// (apart from the flock), and moves that end past it once it is whole.
// Bytes beyond that end are what a writer killed while appending left.
int append_entry(int fd, const std::vector<uint8_t>& record) {
    struct flock header {};
    header.l_type = F_WRLCK;
    header.l_whence = SEEK_SET;
    header.l_len = kHeaderSize;
    while (fcntl(fd, F_OFD_SETLKW, &header) != 0)
        if (errno != EINTR) return errno;
    uint8_t h[kHeaderSize] = {};
    int rc = read_header(fd, h) ? 0 : EIO;
    const uint64_t end = end_of(h);
    struct stat st {};
    if (rc == 0) rc = fstat(fd, &st) == 0 ? 0 : errno;
    if (rc == 0 && static_cast<uint64_t>(st.st_size) > end) rc = ftruncate(fd, static_cast<off_t>(end)) == 0 ? 0 : errno;
    if (rc == 0) rc = pwrite_all(fd, record.data(), record.size(), static_cast<off_t>(end));
    if (rc == 0) {
        const std::vector<uint8_t> moved = header_bytes(boot_of(h), end + record.size());
        rc = pwrite_all(fd, moved.data(), moved.size(), 0);
    }
    header.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &header);
    return rc;
}

// Empties the journal under its exclusive lock, after the file system is
// synced: always for a checkpoint (a change may lack its entry), else when
// the journal names anything. The header, naming `boot`, goes first: a
// process killed before the cut leaves entries past the end it names, which
// neither an append nor a replay takes (the other way round, the entries
// appended meanwhile would follow no header and a replay would take none).
int empty_journal(int fd, const std::string& boot, bool checkpoint) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (checkpoint || st.st_size > static_cast<off_t>(kHeaderSize)) {
        if (int rc = syncfs_counted(fd); rc != 0) return rc;
        note_synced("checkpoint");
    }
    const std::vector<uint8_t> h = header_bytes(boot);
    if (const int rc = pwrite_all(fd, h.data(), h.size(), 0); rc != 0) return rc;
    return ftruncate(fd, kHeaderSize) == 0 ? 0 : errno;
}

// Carries out every entry that checks, in order: the changes the journal
// holds are made again, nothing synced (the caller syncs once).
int replay(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    // Up to the end the header names, when it checks: past it lies what a
    // killed writer or checkpoint left.
    uint8_t h[kHeaderSize];
    const off_t limit = read_header(fd, h) ? std::min(st.st_size, static_cast<off_t>(end_of(h))) : st.st_size;
    off_t at = kHeaderSize;
    std::vector<uint8_t> body;
    while (at + static_cast<off_t>(kEntryHead) <= limit) {
        uint8_t head[kEntryHead];
        if (pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) break;
        const uint32_t length = get_u32(head + 4);
        if (get_u32(head) != kEntryMagic || length < kBodyHead || length > kLargest + 2 * PATH_MAX ||
            at + static_cast<off_t>(kEntryHead + length) > limit)
            break;
        body.resize(length);
        if (pread(fd, body.data(), length, at + static_cast<off_t>(kEntryHead)) != static_cast<ssize_t>(length) ||
            crc32(body.data(), length) != get_u32(head + 8))
            break;
        const auto what = static_cast<op>(body[0]);
        const mode_t mode = body[2] | body[3] << 8;
        const bool exact = body[1] & 1;
        const uint32_t path_length = get_u32(body.data() + 4), data_length = get_u32(body.data() + 8);
        if (size_t{kBodyHead} + path_length + data_length != length) break;
        const std::string path(reinterpret_cast<const char*>(body.data() + kBodyHead), path_length);
        if (what == op::write) {
            durable_file f(path);
            f.unsynced();
            f.mode = mode;
            f.exact_mode = exact;
            const int rc = write_durably(f, std::span<const uint8_t>(body.data() + kBodyHead + path_length, data_length));
            // A folder removed since with the file: the later entries still
            // count, and a journal that cannot be replayed would never empty.
            if (rc != 0 && rc != ENOENT && rc != ENOTDIR) return rc;
        } else if (what == op::remove) {
            if (unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return errno;
        } else {
            break;
        }
        at += static_cast<off_t>(kEntryHead + length);
    }
    return 0;
}

// The folder's path as the kernel names it, with a '/' at its end: `folder`
// relative to dir_fd ("." for dir_fd itself). Empty when it has none.
std::string real_folder(int dir_fd, const std::string& folder) {
    std::string base;
    if (folder.empty()) return {};
    if (dir_fd != AT_FDCWD && folder.front() != '/') {
        char buf[PATH_MAX];
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dir_fd)).c_str(), buf, sizeof buf);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return {};
        base.assign(buf, static_cast<size_t>(n));
        if (folder == ".") return base.back() == '/' ? base : base + '/';
        base += '/';
    }
    char* r = realpath((base + folder).c_str(), nullptr);
    if (!r) return {};
    std::string real = r;
    free(r);
    if (real.back() != '/') real += '/';
    return real;
}

}  // namespace

int journal_attach(const std::string& root) {
    journal_state& j = state();
    const std::string real = real_folder(AT_FDCWD, root);
    if (real.empty()) return errno ? errno : ENOENT;
    {
        std::lock_guard<std::mutex> guard(j.mutex);
        if (j.fd >= 0 && j.root == real) return 0;
    }
    // Another node's journal: its entries are made durable and left.
    if (detail::attached()) {
        if (const int rc = journal_sync(); rc != 0) return rc;
        journal_detach();
    }
    // The journal leaves a changed file's bytes unsynced before its rename:
    // only where the file system writes them before the rename over an
    // older file is durable, so that a power cut finds the older file or
    // the newer one whole, as ext4 (by default) and btrfs do; tmpfs loses
    // everything anyway. Elsewhere every change keeps its own syncs.
    struct statfs fs {};
    if (statfs(real.c_str(), &fs) != 0) return errno;
    if (fs.f_type != kExt4 && fs.f_type != kBtrfs && fs.f_type != kTmpfs) return ENOTSUP;
    const std::string path = real + "journal";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int rc = errno ? errno : EINVAL;
        close(fd);
        return rc;
    }
    // A journal written under another boot holds changes a power cut may
    // have taken back: made again, before this process reads or writes.
    const std::string boot = zel::boot_id().substr(0, kBootIdSize);
    if (header_boot(fd) != boot) {
        const int own = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        int rc = own < 0 ? errno : 0;
        if (rc == 0) {
            journal_lock lock(own, LOCK_EX);
            rc = !lock.held() ? errno : header_boot(own) == boot ? 0 : replay(own);
            if (rc == 0 && header_boot(own) != boot) rc = empty_journal(own, boot, false);
        }
        if (own >= 0) close(own);
        if (rc != 0) {
            close(fd);
            return rc;
        }
    }
    std::lock_guard<std::mutex> guard(j.mutex);
    if (j.fd >= 0) {   // another thread attached meanwhile
        close(fd);
        return 0;
    }
    j.fd = fd;
    j.path = path;
    j.root = real;
    j.device = st.st_dev;
    j.owner = getpid();
    return 0;
}

void journal_detach() {
    journal_state& j = state();
    std::lock_guard<std::mutex> guard(j.mutex);
    if (j.fd >= 0) close(j.fd);
    j.fd = -1;
    j.root.clear();
    j.path.clear();
    j.appended = 0;
    j.synced = 0;
    j.synced_length = 0;
}

namespace detail {

bool attached() {
    journal_state& j = state();
    std::lock_guard<std::mutex> guard(j.mutex);
    return j.fd >= 0;
}

bool covers(int dir_fd, const std::string& folder) {
    journal_state& j = state();
    std::lock_guard<std::mutex> guard(j.mutex);
    if (j.fd < 0) return false;
    const std::string real = real_folder(dir_fd, folder);
    struct stat st {};
    return !real.empty() && real.compare(0, j.root.size(), j.root) == 0 && stat(real.c_str(), &st) == 0 &&
           st.st_dev == j.device;
}

int journaled(int dir_fd, const std::string& name, bool sync, const std::function<int()>& change,
              const std::function<void(std::vector<uint8_t>& body, const std::string& path)>& entry) {
    journal_state& j = state();
    bool checkpoint = false;
    {
        std::lock_guard<std::mutex> guard(j.mutex);
        if (j.fd < 0) return -1;
        if (j.owner != getpid()) {
            // A forked child shares its parent's description, and with it the
            // parent's shared lock: it takes one of its own.
            const int fd = open(j.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return errno;
            close(j.fd);
            j.fd = fd;
            j.owner = getpid();
            j.appended = 0;
            j.synced = 0;
            j.synced_length = 0;
        }
        const size_t slash = name.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : name.substr(0, slash ? slash : 1);
        const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        const std::string real = real_folder(dir_fd, folder);
        if (real.empty() || real.compare(0, j.root.size(), j.root) != 0) return -1;
        struct stat st {};
        if (stat(real.c_str(), &st) != 0 || st.st_dev != j.device) return -1;
        std::vector<uint8_t> body;
        entry(body, real + leaf);
        if (body.size() > kLargest) return -1;
        journal_lock lock(j.fd, LOCK_SH);
        if (!lock.held()) return errno;
        if (const int rc = change(); rc != 0) return rc;
        std::vector<uint8_t> record;
        put_u32(record, kEntryMagic);
        put_u32(record, static_cast<uint32_t>(body.size()));
        put_u32(record, crc32(body.data(), body.size()));
        record.insert(record.end(), body.begin(), body.end());
        if (const int rc = append_entry(j.fd, record); rc != 0) return rc;
        ++j.appended;
        struct stat js {};
        checkpoint = fstat(j.fd, &js) == 0 && js.st_size >= kCheckpointAt;
    }
    if (checkpoint) return journal_checkpoint();
    return sync ? journal_sync() : 0;
}

void describe_write(std::vector<uint8_t>& body, const std::string& path, mode_t mode, bool exact,
                    std::span<const uint8_t> contents) {
    body.push_back(static_cast<uint8_t>(op::write));
    body.push_back(exact ? 1 : 0);
    body.push_back(static_cast<uint8_t>(mode & 0xFF));
    body.push_back(static_cast<uint8_t>((mode >> 8) & 0x0F));
    put_u32(body, static_cast<uint32_t>(path.size()));
    put_u32(body, static_cast<uint32_t>(contents.size()));
    body.insert(body.end(), path.begin(), path.end());
    body.insert(body.end(), contents.begin(), contents.end());
}

void describe_remove(std::vector<uint8_t>& body, const std::string& path) {
    body.push_back(static_cast<uint8_t>(op::remove));
    body.push_back(0);
    body.push_back(0);
    body.push_back(0);
    put_u32(body, static_cast<uint32_t>(path.size()));
    put_u32(body, 0);
    body.insert(body.end(), path.begin(), path.end());
}

}  // namespace detail

int journal_sync() {
    journal_state& j = state();
    uint64_t target = 0;
    int fd = -1;
    struct stat st {};
    {
        std::lock_guard<std::mutex> guard(j.mutex);
        if (j.fd < 0) return 0;
        // Nothing appended here since the last sync, and nobody else's
        // entries either: all the journal holds is durable.
        if (fstat(j.fd, &st) != 0) return errno;
        if (j.synced.load() >= j.appended && st.st_size == j.synced_length) return 0;
        target = j.appended;
        fd = j.fd;
    }
    // Outside the lock, so that the entries of other threads and processes
    // join this sync.
    detail::count_sync();
    if (fdatasync(fd) != 0) return errno;
    note_synced(std::to_string(st.st_size));
    std::lock_guard<std::mutex> guard(j.mutex);
    if (j.synced.load() < target) j.synced = target;
    j.synced_length = st.st_size;
    return 0;
}

int journal_checkpoint() {
    journal_state& j = state();
    std::string path;
    uint64_t appended = 0;
    {
        std::lock_guard<std::mutex> guard(j.mutex);
        if (j.fd < 0) return 0;
        path = j.path;
        appended = j.appended;
    }
    const int own = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (own < 0) return errno;
    int rc = 0;
    {
        journal_lock lock(own, LOCK_EX);
        rc = !lock.held() ? errno : empty_journal(own, zel::boot_id().substr(0, kBootIdSize), true);
    }
    close(own);
    if (rc == 0) {
        std::lock_guard<std::mutex> guard(j.mutex);
        if (j.synced.load() < appended) j.synced = appended;
        j.synced_length = static_cast<off_t>(kHeaderSize);
    }
    return rc;
}

}  // namespace zel
