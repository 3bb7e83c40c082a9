// The node's records database: see zel_records.h.
#include "zel_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zel_durable.h"
#include "zel_node_modes.h"
#include "zel_shown.h"
#include "zel_test_hooks.h"

namespace zel {

// A statement kept prepared for the next use of its SQL text. in_use is
// given back without the cache's lock: a kept statement is never dropped
// while a statement object holds it.
struct cached_statement {
    sqlite3_stmt* stmt = nullptr;
    std::atomic<bool> in_use{false};
};

// What only the records layer sees of a body's connection.
struct records_access {
    static sqlite3* db(const records_tx& tx) { return tx.db_; }
};

namespace {

// "ZELR": tells the node's records from any other SQLite database.
constexpr uint32_t kApplicationId = RECORDS_APPLICATION_ID;
constexpr uint32_t kSchemaVersion = RECORDS_SCHEMA_VERSION;
// The bound of a wait for the node's locks when ZEL_RECORDS_WAIT_MS does not
// set one: long beside any commit, short beside a partner's patience.
constexpr int kDefaultWaitMs = 10000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS secq_queues ("
    " name TEXT PRIMARY KEY, last_seconds INTEGER NOT NULL DEFAULT 0, last_sequence INTEGER NOT NULL DEFAULT 0"
    ") WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS fs_objects ("
    " number INTEGER PRIMARY KEY, provisional INTEGER NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS local_deaths ("
    " queue TEXT NOT NULL, id INTEGER NOT NULL, key BLOB NOT NULL, mu_id INTEGER NOT NULL,"
    " count INTEGER NOT NULL, instance INTEGER NOT NULL, PRIMARY KEY (queue, id)) WITHOUT ROWID;";

// The statement that makes a secure queue's table, named as `quoted_table` gives.
std::string queue_table_schema(const std::string& quoted_table) {
    return "CREATE TABLE " + quoted_table +
           " (id INTEGER PRIMARY KEY CHECK (id BETWEEN 0 AND 65534),"
           " key BLOB NOT NULL CHECK (length(key) = 8), element BLOB NOT NULL)";
}

// The statements that set the application id and the version.
std::string records_marks() {
    return "PRAGMA application_id=" + std::to_string(kApplicationId) +
           "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
}

// A name quoted for SQL ("...", inner quotes doubled).
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "the node's records database %s cannot be used: %s\n", zel::shown(path).c_str(),
                 zel::shown(why).c_str());
    std::fflush(stderr);
    // At once: nothing of the program runs on after this, its exit handlers neither.
    _exit(RECORDS_REFUSED);
}

// A sync that failed: the kernel reports a writeback error once per open
// file, so a later sync would pass and count commits (or bytes) that the
// disk may not hold. Nothing of the program may run on. `data_file`: the
// file is one whose bytes a commit was about to count, not the records'.
[[noreturn]] void stop_after_failed_sync(const char* path, int err, const char* sqlite_text, bool data_file = false) {
    std::fprintf(stderr,
                 data_file ? "the data file %s cannot be made durable before the node's records count it: its sync "
                             "failed: %s; the program stops, since no later sync could tell what the disk lost\n"
                           : "the node's records cannot be made durable: the sync of %s failed: %s; the program "
                             "stops, since no later sync could tell what the disk lost\n",
                 path ? path : "a temporary file of the node's records database",
                 err != 0 ? std::strerror(err) : sqlite_text);
    std::fflush(stderr);
    _exit(RECORDS_REFUSED);
}

// A disk that fails one sync, for the tests (ZEL_FAIL_SYNC_SUFFIX): the
// first sync in this process of a file whose path ends with the suffix
// fails with EIO, as a writeback error reaches a program once. Every sync
// of the records and of a data file before its commit asks here first.
bool sync_fails_for_test(const char* path) {
    const char* suffix = ZEL_TEST_HOOK("ZEL_FAIL_SYNC_SUFFIX");
    if (!suffix || !*suffix || !path) return false;
    static std::atomic<bool> failed{false};
    const std::string_view p(path), end(suffix);
    return p.size() >= end.size() && p.substr(p.size() - end.size()) == end && !failed.exchange(true);
}

// Why the file at `path` may not be trusted, "" when it may (or is missing).
std::string file_fault(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : std::string("cannot be examined: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_uid != geteuid())
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ", this program runs as " +
               std::to_string(geteuid()) + ")";
    if (st.st_nlink > 1) return "has other hard links";
    return {};
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The statements of the node's connections, each prepared once rather than
// parsed again at every use. Bounded, in case a caller builds texts without
// end; past the bound statements are prepared for one use. Looked up by the
// text as the caller has it (most are literals): no string is made for it.
constexpr size_t kCachedStatements = 256;
struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using kept_statements = std::unordered_map<std::string, cached_statement, text_hash, std::equal_to<>>;
std::mutex g_cache_mutex;
std::unordered_map<sqlite3*, kept_statements>& caches() {
    static auto* c = new std::unordered_map<sqlite3*, kept_statements>;
    return *c;
}

void keep_statements(sqlite3* db) {
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    caches()[db];
}

// Before the connection closes: a statement left unfinalized would keep it open.
void drop_statements(sqlite3* db) {
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    const auto it = caches().find(db);
    if (it == caches().end()) return;
    for (auto& [sql, cached] : it->second) sqlite3_finalize(cached.stmt);
    caches().erase(it);
}

// The kept statement for `sql` on `db`, prepared at its first use and marked
// in use; null where the connection keeps none, the text is in use already,
// the bound is reached or it does not prepare (the caller prepares its own).
cached_statement* take_statement(sqlite3* db, std::string_view sql) {
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    const auto conn = caches().find(db);
    if (conn == caches().end()) return nullptr;
    auto& kept = conn->second;
    auto it = kept.find(sql);
    if (it == kept.end()) {
        if (kept.size() >= kCachedStatements) return nullptr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                               nullptr) != SQLITE_OK ||
            !st) {
            sqlite3_finalize(st);
            return nullptr;
        }
        it = kept.try_emplace(std::string(sql)).first;
        it->second.stmt = st;
    }
    if (it->second.in_use.load(std::memory_order_acquire)) return nullptr;
    it->second.in_use.store(true, std::memory_order_relaxed);
    return &it->second;
}

void give_back(cached_statement* cached) {
    sqlite3_reset(cached->stmt);
    sqlite3_clear_bindings(cached->stmt);
    cached->in_use.store(false, std::memory_order_release);
}

// The statements that open and close every transaction, and the sync's
// look at the data version, prepared once per connection and held by its
// state: each transaction runs two of them, and finding them among the kept
// statements by their text cost more than running them.
struct own_statements {
    sqlite3_stmt* begin_read = nullptr;
    sqlite3_stmt* begin_write = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
    sqlite3_stmt* data_version = nullptr;
    sqlite3_stmt* savepoint = nullptr;     // a nested commit's own part of the transaction
    sqlite3_stmt* release = nullptr;
    sqlite3_stmt* rollback_to = nullptr;

    // Each with its text: the one list that prepare and finalize walk.
    std::array<std::pair<sqlite3_stmt**, const char*>, 8> all() {
        return {{{&begin_read, "BEGIN"},
                 {&begin_write, "BEGIN IMMEDIATE"},
                 {&commit, "COMMIT"},
                 {&rollback, "ROLLBACK"},
                 {&data_version, "PRAGMA data_version"},
                 {&savepoint, "SAVEPOINT nested"},
                 {&release, "RELEASE nested"},
                 {&rollback_to, "ROLLBACK TO nested"}}};
    }
    bool prepare(sqlite3* db) {
        for (const auto& [st, sql] : all())
            if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) != SQLITE_OK || !*st)
                return false;
        return true;
    }
    void finalize() {
        for (const auto& [st, sql] : all()) {
            sqlite3_finalize(*st);
            *st = nullptr;
        }
    }
};

// Runs one without rows: SQLITE_OK or the error.
int run(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// The first column of the first row of a pragma, as text.
std::string pragma(sqlite3* db, const char* sql, int* rc) {
    sqlite3_stmt* st = nullptr;
    *rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string out;
    if (*rc == SQLITE_OK) {
        *rc = sqlite3_step(st);
        if (*rc == SQLITE_ROW) {
            if (const unsigned char* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
            *rc = SQLITE_OK;
        } else if (*rc == SQLITE_DONE) {
            *rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return out;
}

int errno_of(int sqlite_rc) {
    switch (sqlite_rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ETIMEDOUT;
    case SQLITE_FULL: return ENOSPC;
    case SQLITE_READONLY:
    case SQLITE_PERM: return EACCES;
    default: return EIO;
    }
}

using wait_clock = std::chrono::steady_clock;

// Wakes this thread from a blocking lock wait at every tick while it lives
// (a signal of its own, whose handler does nothing, sent by a timer of the
// monotonic clock to this thread alone), so that the wait can look at its
// deadline: fcntl's lock waits have no time-out. Not ok() where the signal
// is someone else's or no timer can be had: the waiter polls instead.
class wait_ticks {
public:
    wait_ticks() {
        const int signo = tick_signal();
        if (signo == 0) return;
        sigevent ev {};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = signo;
        ev._sigev_un._tid = gettid();   // this C library names the field only so
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        pthread_sigmask(SIG_UNBLOCK, &set, &old_mask_);
        const itimerspec every{{0, kTickNs}, {0, kTickNs}};
        ok_ = timer_settime(timer_, 0, &every, nullptr) == 0;
        if (!ok_) release();
    }
    ~wait_ticks() {
        if (ok_) release();
    }
    wait_ticks(const wait_ticks&) = delete;
    wait_ticks& operator=(const wait_ticks&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    static constexpr long kTickNs = 20'000'000;
    // A real-time signal that nothing else of the process handles, given a
    // handler that does nothing and no SA_RESTART; 0 when there is none.
    static int tick_signal() {
        static const int signo = [] {
            const int s = SIGRTMIN + 4;
            struct sigaction old {};
            if (s > SIGRTMAX || sigaction(s, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return 0;
            struct sigaction sa {};
            sa.sa_handler = [](int) {};
            sigemptyset(&sa.sa_mask);
            return sigaction(s, &sa, nullptr) == 0 ? s : 0;
        }();
        return signo;
    }
    // The timer first, while the signal is still unblocked: a tick already
    // sent is taken here rather than left pending behind the old mask.
    void release() {
        timer_delete(timer_);
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    timer_t timer_ {};
    sigset_t old_mask_ {};
    bool ok_ = false;
};

// Takes its turn among the node's writers: a waiter first holds the
// entry byte, then the work byte, and lets the entry go; so at most one
// process waits for the work byte, and a writer that has just finished
// queues at the entry with the rest instead of taking the work byte again
// before the woken waiter can.
//
// A writer that finds neither byte held may skip the turn and ask for the
// write lock at once (`none_waiting`, then `enter` only if that lock is
// busy): with nobody queued there is nobody to pass, and an uncontended
// commit is spared three of its four lock calls. Once anyone queues, every
// newcomer sees the held bytes and queues behind.
//
// The wait ends at the deadline (ETIMEDOUT): a writer stopped in its
// transaction (a debugger, Ctrl-Z) fails the others' changes, never hangs
// them.
class writer_turn {
public:
    explicit writer_turn(int fd) : fd_(fd) {}
    ~writer_turn() {
        if (held_) (void)try_set(F_UNLCK, 1);
    }
    writer_turn(const writer_turn&) = delete;
    writer_turn& operator=(const writer_turn&) = delete;
    [[nodiscard]] bool none_waiting() const {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 2;
        return fcntl(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
    }
    // 0, ETIMEDOUT, or the errno value of a lock call that failed.
    [[nodiscard]] int enter(wait_clock::time_point deadline) {
        if (const int rc = wait_for(0, deadline); rc != 0) return rc;
        const int rc = wait_for(1, deadline);
        held_ = rc == 0;
        (void)try_set(F_UNLCK, 0);
        return rc;
    }

private:
    [[nodiscard]] bool try_set(short type, off_t byte) const { return lock_call(type, byte, F_OFD_SETLK); }
    bool lock_call(short type, off_t byte, int how) const {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = byte;
        fl.l_len = 1;
        return fcntl(fd_, how, &fl) == 0;
    }
    int wait_for(off_t byte, wait_clock::time_point deadline) const {
        if (try_set(F_WRLCK, byte)) return 0;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
        const wait_ticks ticks;
        for (;;) {
            if (ticks.ok() ? lock_call(F_WRLCK, byte, F_OFD_SETLKW) : try_set(F_WRLCK, byte)) return 0;
            if (errno != EINTR && errno != EAGAIN && errno != EACCES) return errno;
            if (wait_clock::now() >= deadline) return ETIMEDOUT;
            if (!ticks.ok()) {
                const timespec poll{0, 1'000'000};
                nanosleep(&poll, nullptr);
            }
        }
    }
    int fd_;
    bool held_ = false;
};

}  // namespace

// A log as its salts tell it: SQLite draws them anew each time it starts
// the log again from its beginning, and a log made anew has others.
using log_salts = std::array<uint8_t, 8>;

struct records::state {
    std::string node, path;         // as named, for messages
    sqlite3* db = nullptr;
    int lock_fd = -1;
    pid_t pid = 0;
    std::recursive_mutex mutex;
    bool busy_waits = true;         // false: a busy database fails at once
    wait_clock::time_point busy_deadline{};   // of the statement waiting now
    wait_clock::time_point turn_deadline{};   // a commit's, once it queued for its turn
    int depth = 0;                  // write transactions open in this thread's call chain
    durability joined = durability::lazy;   // the most durable asked of the open transaction
    uint64_t commits = 0;           // made by this process, lazy ones left out
    uint64_t synced_commits = 0;    // ... of which a sync covered
    int64_t synced_version = -1;    // the data version at this process's last sync
    log_salts bumped_log{};   // the log in which this process last advanced the generation
    std::atomic<int> syncing{0};    // syncs of the log under way outside the mutex
    dev_t checked_dev = 0;          // the file whose quick check passed
    ino_t checked_ino = 0;
    own_statements own;

    // Closes what the open made (a state whose open failed, or at the end).
    void close_all() {
        drop_statements(db);
        own.finalize();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        if (lock_fd >= 0) close(lock_fd);
        lock_fd = -1;
    }
    records_result failed(int code, const std::string& file) const {
        return {code, file + ": " + (db ? sqlite3_errmsg(db) : "the database is not open")};
    }
};

namespace {

std::mutex g_table_mutex;
std::map<std::string, std::unique_ptr<records>>& table() {
    static auto* t = new std::map<std::string, std::unique_ptr<records>>;   // outlives every thread
    return *t;
}

// Connections of this process's parent, inherited across fork: never used
// nor closed here, and kept reachable so that a leak checker does not take
// them for lost.
std::vector<std::unique_ptr<records>>& inherited() {
    static auto* v = new std::vector<std::unique_ptr<records>>;
    return *v;
}

[[noreturn]] void refuse_in_forked_child(const std::string& path) {
    refuse(path, "this process was forked from one that had it open: SQLite's locks are the parent's, so a commit "
                 "made here could be lost; a forked child uses the records only after exec");
}

// Whether the node keeps its records in files, as nodes made before the
// database did: the object counter, the journal, or a queue's folder.
bool old_records(const std::string& node) {
    struct stat st {};
    if (lstat((node + "/objects/counter").c_str(), &st) == 0 || lstat((node + "/journal").c_str(), &st) == 0)
        return true;
    DIR* d = opendir((node + "/secq").c_str());
    if (!d) return false;
    bool any = false;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') any = true;
    closedir(d);
    return any;
}

// True for a database with no schema object and neither application id nor
// user version set: what SQLite leaves of a database made no further.
bool blank_database(sqlite3* db) {
    int rc = SQLITE_OK;
    if (pragma(db, "PRAGMA application_id", &rc) != "0" || rc != SQLITE_OK) return false;
    if (pragma(db, "PRAGMA user_version", &rc) != "0" || rc != SQLITE_OK) return false;
    const std::string objects = pragma(db, "SELECT count(*) FROM sqlite_schema", &rc);
    return rc == SQLITE_OK && objects == "0";
}

// The database's busy handler: short polls, so that a writer whose turn
// has come is not put to sleep for a millisecond or more (as SQLite's own
// handler would) behind a commit that takes tens of microseconds; it gives
// up at the wait's bound, in time of the monotonic clock. None while a
// writer tries to skip the turn: that one queues instead.
int wait_while_busy(void* context, int count) {
    auto* s = static_cast<records::state*>(context);
    if (!s->busy_waits) return 0;
    const wait_clock::time_point now = wait_clock::now();
    if (count == 0)
        s->busy_deadline = s->turn_deadline != wait_clock::time_point{}
                               ? s->turn_deadline
                               : now + std::chrono::milliseconds(records_wait_ms());
    else if (now >= s->busy_deadline)
        return 0;
    const timespec poll{0, 100'000};
    nanosleep(&poll, nullptr);
    return 1;
}

// ------------------------------------------------------------ watched syncs
//
// The size of a log frame's header, written before each page; the largest
// page. The log's shared index begins with two copies of its header (the
// frames in the log at kIndexFrames, its salts at kIndexSalts of each) and
// then the checkpoint's state (the frames copied into the database, at
// kIndexCopied).
constexpr int kFrameHeader = 24;
constexpr int kMaxPage = 65536;
constexpr int kIndexHeader = 48;
constexpr int kIndexFrames = 16;
constexpr int kIndexSalts = 32;
constexpr int kIndexCopied = 2 * kIndexHeader;
constexpr int kIndexRead = kIndexCopied + 4;   // the bytes of it read here
//
// Every file of the node's database is opened through a VFS of our own that
// hands each call to SQLite's own VFS and watches the syncs: SQLite's (a
// checkpoint syncs the log and the database) and ours (records::sync) alike.
// One that fails stops the program: a checkpoint whose sync failed is
// passed over by SQLite, and the log's next sync would then succeed over
// frames the disk lost.
struct watched_file {
    sqlite3_file base;
    sqlite3_file* real;   // the root VFS's file, in the same block after this
    const char* name;     // SQLite keeps it until the file is closed; null for a temporary file
    bool log;             // the write-ahead log
    // A frame's header held back until its page follows it (log only):
    // SQLite writes the two apart, and one write costs one call less.
    int64_t held_at;      // -1: none held
    uint8_t held[kFrameHeader];
    // The first region of the database's shared memory, once mapped: the
    // log's index header, which every commit updates (database only).
    const volatile uint8_t* shared_index;
};
constexpr int kRealAt = (sizeof(watched_file) + 15) & ~15;
constexpr const char* kWatchedVfs = "zel-records";
sqlite3_vfs* g_root_vfs = nullptr;
sqlite3_vfs g_watched_vfs;
std::array<sqlite3_io_methods, 3> g_watched_methods;

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<watched_file*>(f)->real; }

int watched_sync(sqlite3_file* f, int flags) {
    sqlite3_file* real = real_of(f);
    errno = 0;
    const char* name = reinterpret_cast<watched_file*>(f)->name;
    const int rc = sync_fails_for_test(name) ? (errno = EIO, SQLITE_IOERR_FSYNC) : real->pMethods->xSync(real, flags);
    // SQLite's VFS leaves the system's errno as the failed call set it.
    if (rc != SQLITE_OK) stop_after_failed_sync(name, errno, sqlite3_errstr(rc));
    return rc;
}

// Writes the frame header held back, if any, on its own: before any other
// call on the file, so that SQLite never finds it unwritten.
int write_held(sqlite3_file* f) {
    auto* w = reinterpret_cast<watched_file*>(f);
    if (w->held_at < 0) return SQLITE_OK;
    const int64_t at = w->held_at;
    w->held_at = -1;
    return real_of(f)->pMethods->xWrite(real_of(f), w->held, kFrameHeader, at);
}

// A write to the log: a frame's header is held back, and goes out in one
// write with the page that follows it.
int watched_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
    auto* w = reinterpret_cast<watched_file*>(f);
    sqlite3_file* real = real_of(f);
    if (!w->log) return real->pMethods->xWrite(real, b, n, at);
    if (w->held_at >= 0 && at == w->held_at + kFrameHeader && n > 0 && n <= kMaxPage) {
        thread_local std::vector<uint8_t> frame;
        frame.resize(static_cast<size_t>(kFrameHeader + n));
        std::memcpy(frame.data(), w->held, kFrameHeader);
        std::memcpy(frame.data() + kFrameHeader, b, static_cast<size_t>(n));
        const int64_t from = w->held_at;
        w->held_at = -1;
        return real->pMethods->xWrite(real, frame.data(), kFrameHeader + n, from);
    }
    if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
    if (n == kFrameHeader) {
        std::memcpy(w->held, b, kFrameHeader);
        w->held_at = at;
        return SQLITE_OK;
    }
    return real->pMethods->xWrite(real, b, n, at);
}

// The root VFS's `Method` on the file, after the frame header held back.
template <auto Method, typename... Args>
int after_held(sqlite3_file* f, Args... args) {
    if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
    return (real_of(f)->pMethods->*Method)(real_of(f), args...);
}

void make_watched_methods() {
    using io = sqlite3_io_methods;
    sqlite3_io_methods m {};
    m.xClose = [](sqlite3_file* f) {
        const int held = write_held(f);
        const int rc = real_of(f)->pMethods->xClose(real_of(f));
        return held != SQLITE_OK ? held : rc;
    };
    m.xRead = after_held<&io::xRead, void*, int, sqlite3_int64>;
    m.xWrite = watched_write;
    m.xTruncate = after_held<&io::xTruncate, sqlite3_int64>;
    m.xSync = [](sqlite3_file* f, int flags) {
        if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
        return watched_sync(f, flags);
    };
    m.xFileSize = after_held<&io::xFileSize, sqlite3_int64*>;
    m.xLock = after_held<&io::xLock, int>;
    m.xUnlock = after_held<&io::xUnlock, int>;
    m.xCheckReservedLock = after_held<&io::xCheckReservedLock, int*>;
    m.xFileControl = after_held<&io::xFileControl, int, void*>;
    m.xSectorSize = [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
        return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
    };
    m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
        const int rc = real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, p);
        if (region == 0 && rc == SQLITE_OK && *p && size >= kIndexRead)
            reinterpret_cast<watched_file*>(f)->shared_index = static_cast<const volatile uint8_t*>(*p);
        return rc;
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int remove) {
        reinterpret_cast<watched_file*>(f)->shared_index = nullptr;
        return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
    };
    m.xFetch = after_held<&io::xFetch, sqlite3_int64, int, void**>;
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
        return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
    };
    // One table per version of the root's files: SQLite asks a file of
    // version 1 for no shared memory, of version 2 for no mapping.
    for (int v = 1; v <= 3; ++v) {
        g_watched_methods[static_cast<size_t>(v - 1)] = m;
        g_watched_methods[static_cast<size_t>(v - 1)].iVersion = v;
    }
}

int watched_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* w = reinterpret_cast<watched_file*>(file);
    w->base.pMethods = nullptr;
    w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealAt);
    w->real->pMethods = nullptr;
    w->name = name;
    w->log = (flags & SQLITE_OPEN_WAL) != 0;
    w->held_at = -1;
    w->shared_index = nullptr;
    const int rc = g_root_vfs->xOpen(g_root_vfs, name, w->real, flags, out_flags);
    // A file the root left methods for is closed through them, even after a failure.
    if (const sqlite3_io_methods* real = w->real->pMethods)
        w->base.pMethods = &g_watched_methods[static_cast<size_t>(std::clamp(real->iVersion, 1, 3) - 1)];
    return rc;
}

// Registers the watched VFS (not as the default) once per process.
void register_watched_vfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_root_vfs = sqlite3_vfs_find(nullptr);
        make_watched_methods();
        g_watched_vfs = *g_root_vfs;
        g_watched_vfs.pNext = nullptr;
        g_watched_vfs.zName = kWatchedVfs;
        g_watched_vfs.szOsFile = kRealAt + g_root_vfs->szOsFile;
        g_watched_vfs.xOpen = watched_open;
        sqlite3_vfs_register(&g_watched_vfs, 0);
    });
}

// Syncs the connection's log, through the watched VFS: a failure stops the
// program. Nothing to sync where the connection has no log open.
void sync_log(sqlite3* db) {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log || !log->pMethods)
        return;
    count_sync();
    (void)log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
}

// ------------------------------------------------------------ the open

// What the database file's first 100 bytes say, read without SQLite, which
// would write to a database before its application id could be read.
struct header_look {
    enum { missing, empty, not_sqlite, sqlite } kind = missing;
    uint32_t application_id = 0;
    uint32_t version = 0;
    bool wal = false;   // the file format bytes of WAL mode
};

uint32_t big_endian(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// "" with *look filled, or why the file cannot be read.
std::string look_at_header(const std::string& path, header_look* look) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? std::string() : std::string("cannot be opened: ") + std::strerror(errno);
    std::string why;
    struct stat st {};
    uint8_t header[100];
    if (fstat(fd, &st) != 0) {
        why = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
    } else if (st.st_size == 0) {
        look->kind = header_look::empty;
    } else if (const read_result got = pread_full(fd, header, sizeof header, 0); got.error != 0) {
        why = std::string("cannot be read: ") + std::strerror(got.error);
    } else if (!got.full() || std::memcmp(header, "SQLite format 3", 16) != 0) {
        look->kind = header_look::not_sqlite;
    } else {
        look->kind = header_look::sqlite;
        look->version = big_endian(header + 60);
        look->application_id = big_endian(header + 68);
        look->wal = header[18] == 2 && header[19] == 2;
    }
    close(fd);
    return why;
}

// Why an open was refused: the file and the cause.
struct refusal {
    std::string path, why;
    [[nodiscard]] std::string text() const {
        return "the node's records database " + path + " cannot be used: " + why;
    }
};

// Opens, checks and (with `create`) makes the node's database: the state,
// or why it cannot be used (nothing of the open is left then).
// Opens into `state` (closed, its node and path set): true, or false with
// why and nothing of the open left.
bool open_into(records::state* s, bool create, refusal* no) {
    const std::string& node = s->node;
    const std::string& path = s->path;
    s->pid = own_pid();
    s->synced_version = -1;   // a new connection's first sync always syncs
    const auto refused = [&](const std::string& file, const std::string& why) {
        s->close_all();
        *no = {file, why};
        return false;
    };
    // Through the folder's resolved path: a link above the node is its
    // operator's, while SQLite, told not to follow links, still refuses one
    // at the records' own names.
    char resolved[PATH_MAX];
    if (!realpath(node.c_str(), resolved))
        return refused(path, std::string("its folder cannot be reached: ") + std::strerror(errno));
    const std::string real = std::string(resolved) + "/" + RECORDS_FILE;
    // Every file SQLite may open beside the database, before it opens any.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        if (const std::string fault = file_fault(real + suffix); !fault.empty())
            return refused(path + suffix, fault);
    if (const std::string fault = node_writable_by_others(resolved); !fault.empty()) return refused(path, fault);
    struct stat st {};
    if (lstat((real + "-journal").c_str(), &st) == 0)
        return refused(path + "-journal",
                       "is a rollback journal, which the node's records (kept in WAL mode) never make: SQLite would "
                       "play it back into them; it is another database's, to be removed by whoever put it there");
    header_look look;
    if (const std::string why = look_at_header(real, &look); !why.empty()) return refused(path, why);
    // Whether SQLite is to look for what the header cannot tell: a
    // database whose making was cut short before its first commit (the
    // process killed after SQLite wrote the file's header) holds nothing,
    // no table, no mark, and is made again where a database may be made.
    bool maybe_blank = false;
    switch (look.kind) {
    case header_look::missing:
        // A node whose records are still files, from before the database:
        // never given an empty database beside them.
        if (old_records(node))
            return refused(path, "is missing: this node keeps its records in files; convert it with: zelrecords "
                                 "convert " + node);
        if (!create) return refused(path, "is missing");
        break;
    case header_look::empty:
        if (!create) return refused(path, "is empty: it holds no database (only zelnode init makes one)");
        break;
    case header_look::not_sqlite: return refused(path, "is not a database: its first bytes are not SQLite's");
    case header_look::sqlite:
        if (look.application_id != kApplicationId) {
            // A database in WAL mode whose making committed its marks to the
            // log, and was killed before a checkpoint brought them into the
            // file: the marks are read through the log below.
            struct stat log {};
            const bool marks_in_log = look.wal && look.application_id == 0 && look.version == 0 &&
                                      lstat((real + "-wal").c_str(), &log) == 0 && log.st_size > 0;
            if (marks_in_log) break;
            if (!create || look.application_id != 0 || look.version != 0)
                return refused(path, "is not a node's records database (application id " +
                                         std::to_string(look.application_id) + ")");
            maybe_blank = true;
        } else if (look.version != kSchemaVersion) {
            return refused(path, "has records of version " + std::to_string(look.version) + ", and this program " +
                                     (look.version > kSchemaVersion ? "is older: it reads version "
                                                                    : "reads only version ") +
                                     std::to_string(kSchemaVersion));
        } else if (!look.wal && !create) {
            // Only a maker turns one into WAL mode (the converter builds
            // its database with a rollback journal).
            return refused(path, "is not in WAL mode, as every node's records database is");
        }
        break;
    }
    const bool make = look.kind != header_look::sqlite || maybe_blank;
    // SQLite keeps no memory statistics here (nothing reads them): they take
    // a lock of its own on every allocation. Only possible before SQLite's
    // first use in the process; later it is refused and changes nothing.
    static std::once_flag no_statistics;
    std::call_once(no_statistics, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    register_watched_vfs();
    // Without SQLite's own lock per call: the connection is reached only
    // through commit, read and sync, which hold the state's mutex while they
    // use it (a body gets the connection only while it runs), and its kept
    // statements are used only inside those bodies.
    // Made as private as the node's other files (SQLite's own mode is
    // 0644); its log and index files take the database's mode.
    if (look.kind == header_look::missing) {
        const int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 && errno != EEXIST) return refused(path, std::string("cannot be created: ") + std::strerror(errno));
        if (fd >= 0) ::close(fd);
    }
    int rc = sqlite3_open_v2(real.c_str(), &s->db,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOFOLLOW |
                                 SQLITE_OPEN_NOMUTEX,
                             kWatchedVfs);
    if (rc != SQLITE_OK) return refused(path, s->db ? sqlite3_errmsg(s->db) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(s->db, 1);
    sqlite3_busy_handler(s->db, wait_while_busy, s);
    if (maybe_blank && !blank_database(s->db)) return refused(path, "is not a node's records database (application id 0)");
    if (!make) {
        // Read again through the log, which may hold a newer first page.
        const std::string id = pragma(s->db, "PRAGMA application_id", &rc);
        if (rc != SQLITE_OK) return refused(path, sqlite3_errmsg(s->db));
        if (id != std::to_string(kApplicationId))
            return refused(path, "is not a node's records database (application id " + id + ")");
        const std::string version = pragma(s->db, "PRAGMA user_version", &rc);
        if (rc != SQLITE_OK) return refused(path, sqlite3_errmsg(s->db));
        if (version != std::to_string(kSchemaVersion))
            return refused(path, "has records of version " + version + ", and this program reads version " +
                                     std::to_string(kSchemaVersion));
    }
    // Writes come only now, to the node's own database or to one being made.
    const bool to_wal = make || !look.wal;
    const std::string mode = pragma(s->db, to_wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode", &rc);
    if (rc != SQLITE_OK) return refused(path, sqlite3_errmsg(s->db));
    if (mode != "wal") return refused(path, "cannot be put in WAL mode (journal mode " + mode + ")");
    // Commits are not synced one by one: sync() makes the log durable where
    // a step needs it. NORMAL keeps a checkpoint's own syncs, so a power cut
    // loses at most the commits after the last sync.
    if (exec(s->db, "PRAGMA synchronous=NORMAL") != SQLITE_OK) return refused(path, sqlite3_errmsg(s->db));
    if (make) {
        rc = exec(s->db, "BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) {
            rc = exec(s->db, records_marks().c_str());
            if (rc == SQLITE_OK) rc = exec(s->db, kSchema);
            rc = rc == SQLITE_OK ? exec(s->db, "COMMIT") : (exec(s->db, "ROLLBACK"), rc);
        }
        if (rc != SQLITE_OK) return refused(path, sqlite3_errmsg(s->db));
    }
    // Checked once per process and file: a connection opened again after a
    // fork finds the file it checked (a node busy with forks, as a listener
    // is, would else read the whole database at each).
    struct stat file {};
    const bool checked = s->checked_ino != 0 && stat(real.c_str(), &file) == 0 && file.st_dev == s->checked_dev &&
                         file.st_ino == s->checked_ino;
    if (!checked) {
        const std::string check = pragma(s->db, "PRAGMA quick_check", &rc);
        if (rc != SQLITE_OK) return refused(path, sqlite3_errmsg(s->db));
        if (check != "ok") return refused(path, "fails its check: " + check);
        if (stat(real.c_str(), &file) == 0) {
            s->checked_dev = file.st_dev;
            s->checked_ino = file.st_ino;
        }
    }
    keep_statements(s->db);
    if (!s->own.prepare(s->db)) return refused(path, sqlite3_errmsg(s->db));
    const std::string lock = std::string(resolved) + "/" + RECORDS_LOCK;
    const std::string lock_shown = node + "/" + RECORDS_LOCK;
    if (const std::string fault = file_fault(lock); !fault.empty()) return refused(lock_shown, fault);
    s->lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0660);
    if (s->lock_fd < 0) return refused(lock_shown, std::strerror(errno));
    if (fstat(s->lock_fd, &st) != 0 || !S_ISREG(st.st_mode)) return refused(lock_shown, "is not a regular file");
    // A new database's first commit and its name are durable before any
    // record is given to it.
    if (make) sync_log(s->db);
    if (make && sync_folder_of(real) != 0)
        return refused(path, std::string("its folder cannot be synced: ") + std::strerror(errno));
    return true;
}

std::unique_ptr<records::state> open_checked(const std::string& node, bool create, refusal* no) {
    auto s = std::make_unique<records::state>();
    s->node = node;
    s->path = node + "/" + RECORDS_FILE;
    if (!open_into(s.get(), create, no)) return nullptr;
    return s;
}

// A connection a forked child inherited open: stopped before anything is
// touched (its mutex may be held by a thread of the parent, which the child
// lacks).
void refuse_if_inherited(const records::state& s) {
    if (s.pid != own_pid() && s.db) refuse_in_forked_child(s.path);
}

// The connection of `s` for this process: one closed before a fork (see
// close_before_fork) is opened again, here or in the child; one a forked
// child inherited open stops it. Called with the state's mutex held.
void ready_for_use(records::state& s) {
    if (s.db && s.pid == own_pid()) return;
    if (s.db) refuse_in_forked_child(s.path);
    refusal no;
    if (!open_into(&s, false, &no)) refuse(no.path, no.why);
}

// Before every fork of the process: each connection that no thread is
// using is closed (its unsynced commits stay owed: the next sync after it
// is opened again syncs the log), so that the child inherits none and may
// open its own, and the parent opens it again at its next use. One in use
// at the fork is left open, and the child is stopped at its first use.
void close_before_fork() {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    for (auto& [node, r] : table()) {
        records::state& s = r->state_of();
        if (!s.mutex.try_lock()) continue;
        if (s.depth == 0 && s.syncing == 0 && s.db && s.pid == own_pid()) s.close_all();
        s.mutex.unlock();
    }
}

// The data version: changed by every commit of another process, read in a
// transaction of its own or in the one open; -1 when it cannot be read.
int64_t data_version_of(records::state& s) {
    sqlite3_stmt* st = s.own.data_version;
    const bool read = sqlite3_step(st) == SQLITE_ROW;
    const int64_t version = read ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_reset(st);
    return version;
}

// records::sync, with the data version already read where the caller read
// it last in its own write transaction (`known`): nothing but this process's
// commit came between, so it is the version that reading it now would give.
// A version that cannot be read is taken for a change: the log is synced.
// The sync itself does not fail: a failure stops the program.
void sync_state(records::state& s, const int64_t* known) {
    uint64_t target = 0;
    int64_t version = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(s.mutex);
        ready_for_use(s);
        // Read first: what others commit after this is not this sync's.
        version = known ? *known : data_version_of(s);
        target = s.commits;
        if (target == s.synced_commits && version == s.synced_version && version >= 0) return;
        ++s.syncing;   // the connection is not closed for a fork meanwhile
    }
    // Outside the process's lock and the node's write turn: other writers
    // commit meanwhile, and the log's one sync covers every commit before it.
    sync_log(s.db);
    --s.syncing;
    std::lock_guard<std::recursive_mutex> guard(s.mutex);
    if (s.synced_commits < target) s.synced_commits = target;
    s.synced_version = version;
}

}  // namespace

int records_wait_ms() {
    static const int ms = [] {
        const char* set = std::getenv("ZEL_RECORDS_WAIT_MS");
        char* end = nullptr;
        const long v = set ? std::strtol(set, &end, 10) : 0;
        return set && *set && end && *end == '\0' && v > 0 && v <= 24L * 3600 * 1000 ? static_cast<int>(v)
                                                                                      : kDefaultWaitMs;
    }();
    return ms;
}

void sync_before_commit(int fd, const std::string& path) {
    const int err = sync_fails_for_test(path.c_str()) ? EIO : sync_data(fd);
    if (err != 0) stop_after_failed_sync(path.c_str(), err, "", true);
}

records::records(std::unique_ptr<state> s) : s_(std::move(s)) {}

records::~records() {
    // A connection inherited across fork belongs to the parent: left alone.
    if (s_ && s_->pid == own_pid()) s_->close_all();
}

records& records::of(const std::string& node, bool create) {
    static const bool closed_at_fork = [] { return pthread_atfork(close_before_fork, nullptr, nullptr) == 0; }();
    (void)closed_at_fork;
    std::lock_guard<std::mutex> guard(g_table_mutex);
    auto& t = table();
    auto it = t.find(node);
    if (it != t.end()) {
        // SQLite keeps one lock record per file and process: a child that
        // inherited the connection open shares it with the parent's and
        // holds none of its locks.
        state& s = *it->second->s_;
        if (s.db && s.pid != own_pid()) {
            inherited().push_back(std::move(it->second));
            t.erase(it);
            refuse_in_forked_child(s.path);
        }
        return *it->second;
    }
    refusal no;
    std::unique_ptr<state> s = open_checked(node, create, &no);
    if (!s) refuse(no.path, no.why);
    return *t.emplace(node, std::make_unique<records>(std::move(s))).first->second;
}

std::string records::make(const std::string& node) {
    refusal no;
    std::unique_ptr<state> s = open_checked(node, true, &no);
    if (!s) return no.text();
    s->close_all();
    return {};
}

void records::forget(const std::string& node) {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    table().erase(node);
}

namespace {

std::atomic<generation_watcher> g_generation_watcher{nullptr};

// Which log the connection's commits go to now; all zero while no log has
// been written. With `starts_again`, whether the next commit starts it
// again: every frame of it is copied into the database, so SQLite writes
// that commit from the log's start under new salts (the writer's lock
// held, nobody else can start it again meanwhile, and a copy finished
// since this transaction began is taken for one, which at worst advances
// the generation where it need not). Read from the log's index in shared
// memory, as SQLite's readers read it (the two copies of its header alike,
// or not to be trusted), else the salts from the log's own header.
log_salts current_log(sqlite3* db, bool* starts_again = nullptr) {
    log_salts log{};
    if (starts_again) *starts_again = false;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
        file->pMethods && file->pMethods->xShmMap == g_watched_methods[2].xShmMap) {
        if (const volatile uint8_t* index = reinterpret_cast<watched_file*>(file)->shared_index) {
            uint8_t first[kIndexHeader], second[kIndexHeader];
            for (int i = 0; i < kIndexHeader; ++i) first[i] = index[i];
            std::atomic_thread_fence(std::memory_order_seq_cst);
            for (int i = 0; i < kIndexHeader; ++i) second[i] = index[kIndexHeader + i];
            std::atomic_thread_fence(std::memory_order_seq_cst);
            uint32_t frames = 0, copied = 0;
            uint8_t copied_bytes[4];
            for (int i = 0; i < 4; ++i) copied_bytes[i] = index[kIndexCopied + i];
            std::memcpy(&frames, first + kIndexFrames, 4);
            std::memcpy(&copied, copied_bytes, 4);
            constexpr int kInitialised = 12;
            if (std::memcmp(first, second, kIndexHeader) == 0 && first[kInitialised] != 0) {
                std::memcpy(log.data(), first + kIndexSalts, log.size());
                if (starts_again) *starts_again = frames > 0 && copied == frames;
                return log;
            }
        }
    }
    uint8_t header[24];
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) == SQLITE_OK && file &&
        file->pMethods && file->pMethods->xRead(file, header, sizeof header, 0) == SQLITE_OK)
        std::memcpy(log.data(), header + 16, log.size());
    // Not known: taken for a log started again.
    if (starts_again) *starts_again = true;
    return log;
}

// Advances the generation inside the open transaction: the new generation,
// or -1 when it cannot be written.
int64_t advance_generation(records_tx& tx) {
    statement bump(tx,
                   "INSERT INTO counters (name, value) VALUES (?, 1)"
                   " ON CONFLICT (name) DO UPDATE SET value = value + 1 RETURNING value");
    bump.bind(1, std::string(RECORDS_GENERATION_ROW));
    if (bump.step() != stepped::row) return -1;
    const int64_t generation = bump.integer(0);
    // Stepped to its end: a statement reset before it is undone.
    return bump.step() == stepped::done && generation > 0 ? generation : -1;
}

}  // namespace

void watch_generation(generation_watcher watcher) { g_generation_watcher.store(watcher); }

records_result records::commit(durability when, const std::function<int(records_tx&)>& body) {
    refuse_if_inherited(*s_);
    int64_t version = -1, generation = 0;
    bool changed = false;
    log_salts log{};
    {
        std::lock_guard<std::recursive_mutex> guard(s_->mutex);
        ready_for_use(*s_);
        if (s_->depth > 0) {
            // Joins the open transaction: a savepoint takes back only this
            // body's changes when it fails, and the transaction commits as
            // durably as the most durable commit joined to it asks.
            if (const int src = run(s_->own.savepoint); src != SQLITE_OK) return s_->failed(errno_of(src), s_->path);
            ++s_->depth;
            records_tx tx(s_->db, s_->path);
            const int rc = body(tx);
            --s_->depth;
            const records_result out = rc == 0 ? records_result{} : s_->failed(rc, s_->path);
            if (rc != 0) (void)run(s_->own.rollback_to);
            (void)run(s_->own.release);
            if (rc == 0 && when < s_->joined) s_->joined = when;
            return out;
        }
        writer_turn turn(s_->lock_fd);
        int src = SQLITE_BUSY;
        if (turn.none_waiting()) {
            s_->busy_waits = false;
            src = run(s_->own.begin_write);
            s_->busy_waits = true;
        }
        if ((src & 0xFF) == SQLITE_BUSY) {
            const wait_clock::time_point deadline = wait_clock::now() + std::chrono::milliseconds(records_wait_ms());
            if (const int err = turn.enter(deadline); err != 0)
                return {err, s_->node + "/" + RECORDS_LOCK + ": " +
                                 (err == ETIMEDOUT ? "another program held the node's records past the wait's bound (" +
                                                         std::to_string(records_wait_ms()) + " ms)"
                                                   : std::string(std::strerror(err)))};
            s_->turn_deadline = deadline;   // one bound for the turn and the write lock
            src = run(s_->own.begin_write);
            s_->turn_deadline = {};
        }
        if (src != SQLITE_OK) {
            if ((src & 0xFF) == SQLITE_BUSY)
                return {ETIMEDOUT, s_->path + ": another program held its write lock past the wait's bound (" +
                                       std::to_string(records_wait_ms()) + " ms)"};
            return s_->failed(errno_of(src), s_->path);
        }
        s_->depth = 1;
        s_->joined = when;
        const int64_t changes = sqlite3_total_changes64(s_->db);
        records_tx tx(s_->db, s_->path);
        int rc = body(tx);
        s_->depth = 0;
        // Records that lose their log (discarded, damaged, another's in its
        // place) lose every commit since the last checkpoint: one advance of
        // the generation in each log, by the first commit of this process
        // that changes a row there (a commit that will start the log again
        // is the first in the new one), is enough for the segments to tell.
        changed = sqlite3_total_changes64(s_->db) != changes;
        bool starts_again = false;
        if (changed) log = current_log(s_->db, &starts_again);
        const bool advance = changed && (log == log_salts{} || log != s_->bumped_log || starts_again);
        if (rc == 0 && advance && (generation = advance_generation(tx)) < 0) rc = EIO;
        if (rc != 0) {
            records_result out = s_->failed(rc, s_->path);
            (void)run(s_->own.rollback);
            return out;
        }
        when = s_->joined;
        // The sync that follows needs the data version as it is before
        // this commit: read here, it costs no transaction of its own.
        if (when == durability::now) version = data_version_of(*s_);
        src = run(s_->own.commit);
        if (src != SQLITE_OK) {
            records_result out = s_->failed(errno_of(src), s_->path);
            (void)run(s_->own.rollback);
            return out;
        }
        if (when != durability::lazy) ++s_->commits;
    }
    // Committed: from here nothing fails but by stopping the program.
    if (when == durability::now) sync_state(*s_, version >= 0 ? &version : nullptr);
    const generation_watcher watcher = g_generation_watcher.load();
    if (watcher && generation > 0) watcher(s_->node, generation);
    if (!changed) return {};
    // A commit that started the log again unforeseen, without an advance,
    // is followed by one, so that the new log holds an advance too.
    const log_salts after = current_log(s_->db);
    const bool restarted = generation == 0 && after != log;
    if (generation > 0 || restarted) s_->bumped_log = after;
    if (restarted) {
        int64_t again = 0;
        const records_result r = commit(durability::lazy, [&again](records_tx& tx) {
            again = advance_generation(tx);
            return again > 0 ? 0 : EIO;
        });
        if (!r.ok()) s_->bumped_log = {};   // the next change advances it
        else if (watcher) watcher(s_->node, again);
    }
    return {};
}

records_result records::read(const std::function<int(records_tx&)>& body) {
    refuse_if_inherited(*s_);
    std::lock_guard<std::recursive_mutex> guard(s_->mutex);
    ready_for_use(*s_);
    records_tx tx(s_->db, s_->path);
    if (s_->depth > 0) {
        const int rc = body(tx);
        return rc == 0 ? records_result{} : s_->failed(rc, s_->path);
    }
    const int src = run(s_->own.begin_read);
    if (src != SQLITE_OK) return s_->failed(errno_of(src), s_->path);
    s_->depth = 1;
    const int rc = body(tx);
    s_->depth = 0;
    records_result out = rc == 0 ? records_result{} : s_->failed(rc, s_->path);
    (void)run(s_->own.commit);
    return out;
}

records_result records::sync() {
    refuse_if_inherited(*s_);
    sync_state(*s_, nullptr);
    return {};
}

const std::string& records::path() const { return s_->path; }

int records_tx::error() const { return (sqlite3_errcode(db_) & 0xFF) == SQLITE_FULL ? ENOSPC : EIO; }

std::string records_tx::cause() const { return path_ + ": " + sqlite3_errmsg(db_); }

statement::statement(records_tx& tx, std::string_view sql) : tx_(tx) {
    sqlite3* db = records_access::db(tx);
    if ((cached_ = take_statement(db, sql)) != nullptr) {
        stmt_ = cached_->stmt;
        return;
    }
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

statement::~statement() {
    if (cached_)
        give_back(cached_);
    else
        sqlite3_finalize(stmt_);
}

statement& statement::bind(int i, int64_t v) {
    if (stmt_) sqlite3_bind_int64(stmt_, i, v);
    return *this;
}

statement& statement::bind(int i, const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

statement& statement::bind(int i, std::span<const uint8_t> blob) {
    // A zero-length blob stays a blob, not NULL.
    static const uint8_t none = 0;
    if (stmt_)
        sqlite3_bind_blob(stmt_, i, blob.empty() ? &none : blob.data(), static_cast<int>(blob.size()),
                          SQLITE_TRANSIENT);
    return *this;
}

stepped statement::step() {
    if (!stmt_) return stepped::failed;
    const int rc = sqlite3_step(stmt_);
    return rc == SQLITE_ROW ? stepped::row : rc == SQLITE_DONE ? stepped::done : stepped::failed;
}

int64_t statement::changes() const { return sqlite3_changes(records_access::db(tx_)); }

int64_t statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string statement::text(int column) const {
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

std::vector<uint8_t> statement::blob(int column) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

std::span<const uint8_t> statement::blob_view(int column) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::span<const uint8_t>(p, static_cast<size_t>(n)) : std::span<const uint8_t>();
}

std::string queue_table(std::string_view name) { return quoted("secq_" + std::string(name)); }

int make_queue_table(records_tx& tx, std::string_view name) {
    return exec(records_access::db(tx), queue_table_schema(queue_table(name)).c_str()) == SQLITE_OK ? 0 : tx.error();
}

int make_fixed_tables(records_tx& tx) { return exec(records_access::db(tx), kSchema) == SQLITE_OK ? 0 : tx.error(); }

records_builder::records_builder(const std::string& path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        failed_ = path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot be opened");
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return;
    }
    // A rollback journal while it is built: the file is whole when closed.
    for (const std::string& sql : {std::string("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; BEGIN IMMEDIATE"),
                                   records_marks(), std::string(kSchema)})
        if (exec(db_, sql.c_str()) != SQLITE_OK) {
            (void)fail(sql + ": " + sqlite3_errmsg(db_));
            return;
        }
}

records_builder::~records_builder() {
    if (db_) sqlite3_close_v2(db_);   // unfinished: its transaction is rolled back
}

std::string records_builder::fail(const std::string& why) {
    if (failed_.empty()) failed_ = why;
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    return failed_;
}

std::string records_builder::queue(const std::string& name, std::span<const element> elements, uint32_t last_seconds,
                                   uint32_t last_sequence) {
    if (!db_) return failed_.empty() ? path_ + ": is closed" : failed_;
    const std::string table = queue_table(name);
    const std::string make = queue_table_schema(table);
    if (exec(db_, make.c_str()) != SQLITE_OK) return fail(make + ": " + sqlite3_errmsg(db_));
    records_tx tx(db_, path_);
    for (const element& e : elements) {
        statement put(tx, "INSERT INTO " + table + " (id, key, element) VALUES (?, ?, ?)");
        put.bind(1, int64_t{e.id}).bind(2, e.key).bind(3, e.bytes);
        if (put.step() != stepped::done) return fail(put.cause());
    }
    statement q(tx, "INSERT INTO secq_queues (name, last_seconds, last_sequence) VALUES (?, ?, ?)");
    q.bind(1, name).bind(2, int64_t{last_seconds}).bind(3, int64_t{last_sequence});
    return q.step() == stepped::done ? std::string() : fail(q.cause());
}

std::string records_builder::object(uint32_t number, bool provisional, std::span<const uint8_t> record) {
    if (!db_) return failed_.empty() ? path_ + ": is closed" : failed_;
    records_tx tx(db_, path_);
    statement put(tx, "INSERT INTO fs_objects (number, provisional, record) VALUES (?, ?, ?)");
    put.bind(1, int64_t{number}).bind(2, int64_t{provisional ? 1 : 0}).bind(3, record);
    return put.step() == stepped::done ? std::string() : fail(put.cause());
}

std::string records_builder::counter(const std::string& name, int64_t value) {
    if (!db_) return failed_.empty() ? path_ + ": is closed" : failed_;
    records_tx tx(db_, path_);
    statement c(tx, "INSERT INTO counters (name, value) VALUES (?, ?)");
    c.bind(1, name).bind(2, value);
    return c.step() == stepped::done ? std::string() : fail(c.cause());
}

std::string records_builder::finish() {
    if (!db_) return failed_.empty() ? path_ + ": is closed" : failed_;
    if (exec(db_, "COMMIT") != SQLITE_OK) return fail(std::string("COMMIT: ") + sqlite3_errmsg(db_));
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    return rc == SQLITE_OK ? std::string() : fail(path_ + ": cannot be closed");
}

bool table_exists(records_tx& tx, const std::string& name) {
    statement st(tx, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?");
    st.bind(1, name);
    return st.step() == stepped::row;
}

}  // namespace zel
