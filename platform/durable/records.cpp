// The node's records database: see zel_records.h.
#include "zel_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/durable/internal.h"
#include "zel_durable.h"
#include "zel_node_modes.h"
#include "zel_shown.h"

namespace zel {

// A statement kept prepared for the next use of its SQL text. in_use is
// given back without the cache's lock: a kept statement is never dropped
// while a statement object holds it.
struct cached_statement {
    sqlite3_stmt* stmt = nullptr;
    std::atomic<bool> in_use{false};
};

namespace {

// "ZELR": tells the node's records from any other SQLite database.
constexpr int kApplicationId = 0x5A454C52;
constexpr int kSchemaVersion = 1;
// How long a statement waits for SQLite's own locks (a checkpoint, the
// log's recovery): writers take turns on the node's lock first, so this is
// only a backstop.
constexpr int kBusyMs = 10000;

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

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "the node's records database %s cannot be used: %s\n", zel::shown(path).c_str(),
                 zel::shown(why).c_str());
    std::fflush(stderr);
    // At once: nothing of the program runs on after this, its exit handlers neither.
    _exit(RECORDS_REFUSED);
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
    case SQLITE_FULL: return ENOSPC;
    case SQLITE_READONLY:
    case SQLITE_PERM: return EACCES;
    default: return EIO;
    }
}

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
class writer_turn {
public:
    explicit writer_turn(int fd) : fd_(fd) {}
    ~writer_turn() {
        if (held_) set(F_UNLCK, 1, false);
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
    [[nodiscard]] bool enter() {
        if (!set(F_WRLCK, 0, true)) return false;
        held_ = set(F_WRLCK, 1, true);
        set(F_UNLCK, 0, false);
        return held_;
    }

private:
    bool set(short type, off_t byte, bool wait) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = byte;
        fl.l_len = 1;
        while (fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    int fd_;
    bool held_ = false;
};

}  // namespace

struct records::state {
    std::string node, path;
    sqlite3* db = nullptr;
    int lock_fd = -1;
    pid_t pid = 0;
    std::recursive_mutex mutex;
    bool busy_waits = true;         // false: a busy database fails at once
    int depth = 0;                  // write transactions open in this thread's call chain
    durability joined = durability::lazy;   // the most durable asked of the open transaction
    uint64_t commits = 0;           // made by this process, lazy ones left out
    uint64_t synced_commits = 0;    // ... of which a sync covered
    int64_t synced_version = -1;    // the data version at this process's last sync
    own_statements own;
    std::string error;
};

namespace {

std::mutex g_table_mutex;
std::map<std::string, std::unique_ptr<records>>& table() {
    static auto* t = new std::map<std::string, std::unique_ptr<records>>;   // outlives every thread
    return *t;
}

std::string records_path(const std::string& node) { return node + "/" + RECORDS_FILE; }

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
// up after kBusyMs. None while a writer tries to skip the turn: that one
// queues instead.
int wait_while_busy(void* context, int count) {
    constexpr int kPollUs = 100;
    if (!static_cast<const records::state*>(context)->busy_waits || count >= kBusyMs * (1000 / kPollUs)) return 0;
    const timespec poll{0, kPollUs * 1000};
    nanosleep(&poll, nullptr);
    return 1;
}

// Opens, checks and (with `create`) makes the node's database; stops the
// program on any failure.
std::unique_ptr<records::state> open_checked(const std::string& node, bool create) {
    auto s = std::make_unique<records::state>();
    s->node = node;
    s->path = records_path(node);
    s->pid = own_pid();
    const std::string& path = s->path;
    for (const char* suffix : {"", "-wal", "-shm"})
        if (const std::string fault = file_fault(path + suffix); !fault.empty()) refuse(path + suffix, fault);
    if (const std::string fault = node_writable_by_others(node); !fault.empty()) refuse(path, fault);
    struct stat st {};
    const bool missing = lstat(path.c_str(), &st) != 0;
    // A node whose records are still files, from before the database: never
    // given an empty database beside them.
    if (missing && old_records(node))
        refuse(path, "is missing: this node keeps its records in files; convert it with: zelrecords convert " + node);
    if (missing && !create) refuse(path, "is missing");
    // SQLite keeps no memory statistics here (nothing reads them): they take
    // a lock of its own on every allocation. Only possible before SQLite's
    // first use in the process; later it is refused and changes nothing.
    static std::once_flag no_statistics;
    std::call_once(no_statistics, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    // Without SQLite's own lock per call: the connection is reached only
    // through commit, read and sync, which hold the state's mutex while they
    // use it (a body gets the connection only while it runs), and its kept
    // statements are used only inside those bodies.
    // Made as private as the node's other files (SQLite's own mode is
    // 0644); its log and index files take the database's mode.
    if (missing) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0 && errno != EEXIST) refuse(path, std::string("cannot be created: ") + std::strerror(errno));
        if (fd >= 0) ::close(fd);
    }
    int rc = sqlite3_open_v2(path.c_str(), &s->db,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOFOLLOW |
                                 SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) refuse(path, s->db ? sqlite3_errmsg(s->db) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(s->db, 1);
    sqlite3_busy_handler(s->db, wait_while_busy, s.get());
    const std::string mode = pragma(s->db, "PRAGMA journal_mode=WAL", &rc);
    if (rc != SQLITE_OK) refuse(path, sqlite3_errmsg(s->db));
    if (mode != "wal") refuse(path, "cannot be put in WAL mode (journal mode " + mode + ")");
    // Commits are not synced one by one: sync() makes the log durable where
    // a step needs it. NORMAL keeps a checkpoint's own syncs, so a power cut
    // loses at most the commits after the last sync.
    if (exec(s->db, "PRAGMA synchronous=NORMAL") != SQLITE_OK) refuse(path, sqlite3_errmsg(s->db));
    // A database whose making was cut short before its first commit (the
    // process killed after SQLite wrote the file's header) holds nothing, no
    // table, no mark: made again where a database may be made, rather than
    // stopping every later start on it.
    const bool blank = !missing && create && blank_database(s->db);
    if (missing || blank) {
        rc = exec(s->db, "BEGIN IMMEDIATE");
        if (rc == SQLITE_OK) {
            const std::string set_id = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                       "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
            rc = exec(s->db, set_id.c_str());
            if (rc == SQLITE_OK) rc = exec(s->db, kSchema);
            rc = rc == SQLITE_OK ? exec(s->db, "COMMIT") : (exec(s->db, "ROLLBACK"), rc);
        }
        if (rc != SQLITE_OK) refuse(path, sqlite3_errmsg(s->db));
    }
    const std::string id = pragma(s->db, "PRAGMA application_id", &rc);
    if (rc != SQLITE_OK) refuse(path, sqlite3_errmsg(s->db));
    if (id != std::to_string(kApplicationId)) refuse(path, "is not a node's records database (application id " + id + ")");
    const std::string version = pragma(s->db, "PRAGMA user_version", &rc);
    if (rc != SQLITE_OK) refuse(path, sqlite3_errmsg(s->db));
    if (version != std::to_string(kSchemaVersion)) refuse(path, "has records of version " + version + ", not " +
                                                                    std::to_string(kSchemaVersion));
    const std::string check = pragma(s->db, "PRAGMA quick_check", &rc);
    if (rc != SQLITE_OK) refuse(path, sqlite3_errmsg(s->db));
    if (check != "ok") refuse(path, "fails its check: " + check);
    keep_statements(s->db);
    if (!s->own.prepare(s->db)) refuse(path, sqlite3_errmsg(s->db));
    const std::string lock = node + "/" + RECORDS_LOCK;
    if (const std::string fault = file_fault(lock); !fault.empty()) refuse(lock, fault);
    s->lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0660);
    if (s->lock_fd < 0) refuse(lock, std::strerror(errno));
    if (fstat(s->lock_fd, &st) != 0 || !S_ISREG(st.st_mode)) refuse(lock, "is not a regular file");
    // A new database's name and its first commit are durable before any
    // record is given to it.
    if ((missing || blank) && (sync_folder_of(path) != 0)) refuse(path, std::string("its folder cannot be synced: ") +
                                                             std::strerror(errno));
    return s;
}

// The data version: changed by every commit of another process, read in a
// transaction of its own or in the one open. 0, or the failure's errno value.
int data_version_of(records::state& s, int64_t* version) {
    sqlite3_stmt* st = s.own.data_version;
    const bool read = sqlite3_step(st) == SQLITE_ROW;
    *version = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (read) return 0;
    s.error = s.path + ": " + sqlite3_errmsg(s.db);
    return EIO;
}

// records::sync, with the data version already read where the caller read
// it last in its own write transaction (`known`): nothing but this process's
// commit came between, so it is the version that reading it now would give.
int sync_state(records::state& s, const int64_t* known) {
    sqlite3_file* log = nullptr;
    uint64_t target = 0;
    int64_t version = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(s.mutex);
        // Read first: what others commit after this is not this sync's.
        if (known)
            version = *known;
        else if (const int rc = data_version_of(s, &version); rc != 0)
            return rc;
        target = s.commits;
        if (target == s.synced_commits && version == s.synced_version) return 0;
        if (sqlite3_file_control(s.db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK) log = nullptr;
    }
    // Outside the process's lock and the node's write turn: other writers
    // commit meanwhile, and the log's one sync covers every commit before it.
    if (log && log->pMethods) {
        detail::count_sync();
        if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
            std::lock_guard<std::recursive_mutex> guard(s.mutex);
            s.error = s.path + "-wal: " + sqlite3_errstr(rc);
            return errno_of(rc);
        }
    }
    std::lock_guard<std::recursive_mutex> guard(s.mutex);
    if (s.synced_commits < target) s.synced_commits = target;
    s.synced_version = version;
    return 0;
}

}  // namespace

records::records(std::unique_ptr<state> s) : s_(std::move(s)) {}

records::~records() {
    // A connection inherited across fork belongs to the parent: left alone.
    if (s_->pid == own_pid()) {
        drop_statements(s_->db);
        s_->own.finalize();
        if (s_->db) sqlite3_close_v2(s_->db);
        if (s_->lock_fd >= 0) close(s_->lock_fd);
    }
}

records& records::of(const std::string& node, bool create) {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    auto& t = table();
    auto it = t.find(node);
    if (it != t.end() && it->second->s_->pid != own_pid()) {
        // The parent's connection: never closed here, and kept reachable so
        // that a leak checker does not take it for lost.
        static auto* inherited = new std::vector<std::unique_ptr<records>>;
        inherited->push_back(std::move(it->second));
        t.erase(it);
        it = t.end();
    }
    if (it == t.end()) {
        auto r = std::make_unique<records>(open_checked(node, create));
        it = t.emplace(node, std::move(r)).first;
    }
    return *it->second;
}

void records::make(const std::string& node) {
    std::unique_ptr<state> s = open_checked(node, true);
    drop_statements(s->db);
    s->own.finalize();
    sqlite3_close_v2(s->db);
    close(s->lock_fd);
}

void records::forget(const std::string& node) {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    table().erase(node);
}

int records::commit(durability when, const std::function<int(sqlite3*)>& body) {
    int rc = 0;
    int64_t version = 0;
    bool known = false;
    {
        std::lock_guard<std::recursive_mutex> guard(s_->mutex);
        if (s_->depth > 0) {
            // Joins the open transaction: a savepoint takes back only this
            // body's changes when it fails, and the transaction commits as
            // durably as the most durable commit joined to it asks.
            if (const int src = run(s_->own.savepoint); src != SQLITE_OK) {
                s_->error = s_->path + ": " + sqlite3_errmsg(s_->db);
                return errno_of(src);
            }
            ++s_->depth;
            rc = body(s_->db);
            --s_->depth;
            if (rc != 0) (void)run(s_->own.rollback_to);
            (void)run(s_->own.release);
            if (rc == 0 && when < s_->joined) s_->joined = when;
            return rc;
        }
        writer_turn turn(s_->lock_fd);
        int src = SQLITE_BUSY;
        if (turn.none_waiting()) {
            s_->busy_waits = false;
            src = run(s_->own.begin_write);
            s_->busy_waits = true;
        }
        if ((src & 0xFF) == SQLITE_BUSY) {
            if (!turn.enter()) {
                s_->error = s_->node + "/" + RECORDS_LOCK + ": " + std::strerror(errno);
                return EIO;
            }
            src = run(s_->own.begin_write);
        }
        if (src != SQLITE_OK) {
            s_->error = s_->path + ": " + sqlite3_errmsg(s_->db);
            return errno_of(src);
        }
        s_->depth = 1;
        s_->joined = when;
        rc = body(s_->db);
        s_->depth = 0;
        if (rc != 0) {
            s_->error = s_->path + ": " + sqlite3_errmsg(s_->db);
            (void)run(s_->own.rollback);
            return rc;
        }
        when = s_->joined;
        // The sync that follows needs the data version as it is before
        // this commit: read here, it costs no transaction of its own.
        known = when == durability::now && data_version_of(*s_, &version) == 0;
        src = run(s_->own.commit);
        if (src != SQLITE_OK) {
            s_->error = s_->path + ": " + sqlite3_errmsg(s_->db);
            (void)run(s_->own.rollback);
            return errno_of(src);
        }
        if (when != durability::lazy) ++s_->commits;
    }
    return when == durability::now ? sync_state(*s_, known ? &version : nullptr) : 0;
}

int records::read(const std::function<int(sqlite3*)>& body) {
    std::lock_guard<std::recursive_mutex> guard(s_->mutex);
    if (s_->depth > 0) return body(s_->db);
    int src = run(s_->own.begin_read);
    if (src != SQLITE_OK) {
        s_->error = s_->path + ": " + sqlite3_errmsg(s_->db);
        return errno_of(src);
    }
    s_->depth = 1;
    const int rc = body(s_->db);
    s_->depth = 0;
    if (rc != 0) s_->error = s_->path + ": " + sqlite3_errmsg(s_->db);
    (void)run(s_->own.commit);
    return rc;
}

int records::sync() { return sync_state(*s_, nullptr); }

std::string records::last_error() const { return s_->error; }
const std::string& records::path() const { return s_->path; }

statement::statement(sqlite3* db, std::string_view sql) {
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

int statement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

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

const char* records_schema() { return kSchema; }

bool table_exists(sqlite3* db, const std::string& name) {
    statement st(db, "SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?");
    st.bind(1, name);
    return st.step() == SQLITE_ROW;
}

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace zel
