// zel_records: the node's records in one SQLite database, <node>/records.db.
//
// The one place that speaks SQLite: the connection, the writers' turn, the
// checks before the open, the syncs, every table definition, the
// application id and the version, and the builder of a database for the
// converter of old nodes. The secure queues (platform/zelco/secq*.cpp) and
// the file server (platform/zelfs/fs_*.cpp) keep only their queries: a body
// given to commit or read gets a records_tx, makes its statements from it,
// and learns from a failed one its code and cause.
// The database runs in WAL mode. Every change is a short write transaction:
// once committed it survives the death of any process (the kernel holds the
// log), and a power cut keeps a prefix of the commits. What must survive a
// power cut is made durable by sync(): one sync of the log, taken after the
// commit and outside the write lock, so that the writers of other processes
// go on meanwhile and one sync covers every commit before it (a group
// commit). Writers take turns in order of arrival through the node's lock
// file <node>/records.lock, so that none waits behind a stream of others; a
// writer that finds nobody queued there goes straight to the write lock.
//
// Fail closed: a database that is missing (where it is not being made), a
// link, another user's, not a database, not a node's records database, of
// another version, or that fails SQLite's quick check stops the program:
// the path and the cause go to standard error and it exits with
// RECORDS_REFUSED. The application id, the version and the journal mode are
// read from the file's header before SQLite opens it, so that a database
// that is not the node's is left byte for byte, with no -wal or -shm made
// beside it; only a program that makes a node (records::make, and `of` with
// `create`) ever turns an empty or missing file into a database. Every
// companion file SQLite may open (-wal, -shm, -journal) is checked as
// records.db is; a -journal is never the node's (its records run in WAL
// mode) and is refused, since SQLite would play it back into them. The
// database is opened through the node folder's resolved path: links above
// the node are the operator's choice, a link at the records' own names is
// refused.
//
// Which failure stops the program and which fails the call:
//   at the open: any of the above                  stops, RECORDS_REFUSED
//   a sync of the log or the database fails         stops, RECORDS_REFUSED (a
//       failed sync is reported once by the kernel: no later sync may count
//       the commits before it, and a commit made durable "now" never returns
//       as an ordinary failure)
//   sync_before_commit of a data file fails         stops, RECORDS_REFUSED
//   used in a forked child that inherited the
//       connection (see records::of)                stops, RECORDS_REFUSED
//   the node's lock not had within records_wait()   the call fails, ETIMEDOUT
//   a full disk                                     the call fails, ENOSPC
//   a read-only file or folder                      the call fails, EACCES
//   any other failure of a statement or commit      the call fails, EIO
//   the body's own value (not 0)                    rolled back, returned as is
// A failed call changed nothing: its transaction is rolled back.
//
// Tables: secq_queues (name, last_seconds, last_sequence: each queue and the
// last key it gave), one table per queue "secq_<NAME>" (id, key, element),
// fs_objects (number, provisional, record), counters (name, value) and
// local_deaths (queue, id, key, mu_id, count, instance: what the node keeps
// beside a queue's element, dropped with it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zel {

// The exit status of a program stopped by its node's records database.
constexpr int RECORDS_REFUSED = 74;
// The bound of every wait for the node's locks, in milliseconds of the
// monotonic clock: ZEL_RECORDS_WAIT_MS when set (a positive number), else
// 10 seconds. A change that cannot have the lock within it fails with
// ETIMEDOUT; the node goes on.
[[nodiscard]] int records_wait_ms();
// The database's name in the node folder, and its lock beside it.
constexpr const char* RECORDS_FILE = "records.db";
constexpr const char* RECORDS_LOCK = "records.lock";

// When a committed change becomes durable against a power cut.
enum class durability : uint8_t {
    now,     // synced before the call returns
    later,   // owed: by this process's next sync() (kill-safe at once)
    lazy,    // with any later sync, owed by none: a power cut may take it back
};

struct cached_statement;
struct records_access;

// What commit, read and sync give: 0, or the failure's code (an errno value
// as the table above gives, or the body's own value) with its cause, which
// names the file.
struct records_result {
    int code = 0;
    std::string cause;
    [[nodiscard]] bool ok() const { return code == 0; }
};

// What a step of a statement gave.
enum class stepped : uint8_t { row, done, failed };

// The node's connection as a body of commit or read has it, for as long as
// the body runs: statements are made from it, and it tells why the last of
// them failed.
class records_tx {
public:
    records_tx(const records_tx&) = delete;
    records_tx& operator=(const records_tx&) = delete;
    // The code of the last failure on the connection: ENOSPC for a full
    // disk, EIO for any other.
    [[nodiscard]] int error() const;
    // Its cause: the database's file and SQLite's message.
    [[nodiscard]] std::string cause() const;

private:
    friend class records;
    friend class records_builder;
    friend struct records_access;
    records_tx(sqlite3* db, const std::string& path) : db_(db), path_(path) {}
    sqlite3* db_;
    const std::string& path_;
};

// A prepared statement of a body's connection, reset when it goes out of
// scope. Columns and binds count from 0 and 1 as in SQLite. On the node's
// connection (records::of) a statement is prepared once per SQL text and
// kept for the next use; one whose text is already in use (nested) is
// prepared anew and finalized after. One that does not prepare fails its
// first step, with the cause.
class statement {
public:
    statement(records_tx& tx, std::string_view sql);
    ~statement();
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    [[nodiscard]] bool ok() const { return stmt_ != nullptr; }
    statement& bind(int i, int64_t v);
    statement& bind(int i, const std::string& text);
    statement& bind(int i, std::span<const uint8_t> blob);
    stepped step();
    // Steps a statement that gives no row: 0 once it is done, else the
    // failure's code (as error() gives it).
    [[nodiscard]] int run() { return step() == stepped::done ? 0 : error(); }
    // The rows its last step inserted, changed or deleted.
    [[nodiscard]] int64_t changes() const;
    // Why a step failed (or the statement did not prepare): as the
    // connection's error() and cause() give.
    [[nodiscard]] int error() const { return tx_.error(); }
    [[nodiscard]] std::string cause() const { return tx_.cause(); }
    [[nodiscard]] int64_t integer(int column) const;
    [[nodiscard]] std::string text(int column) const;
    [[nodiscard]] std::vector<uint8_t> blob(int column) const;
    // The column's bytes where SQLite holds them: valid until the next step
    // or the statement's end.
    [[nodiscard]] std::span<const uint8_t> blob_view(int column) const;

private:
    records_tx& tx_;
    sqlite3_stmt* stmt_ = nullptr;
    cached_statement* cached_ = nullptr;
};

class records {
public:
    // The database of the node folder `node`, opened once per process. With
    // `create` a missing or empty database is made with the node's tables;
    // without, it stops the program as any other that cannot be used. Never
    // null: a failure does not return.
    //
    // A forked child never uses a connection its parent had open at the
    // fork: SQLite keeps its locks per process and per file, and the child
    // holds none of the parent's, so its commits could be lost when the
    // parent closes. So every connection that no thread is using is closed
    // before a fork (the parent opens it again at its next use, the child
    // its own); a child that inherited one open (a fork from inside a
    // transaction, or while another thread used it) is stopped
    // (RECORDS_REFUSED) at its first use: it must exec first.
    static records& of(const std::string& node, bool create = false);
    // Opens, checks and makes the node's database apart from the one the
    // process keeps, and closes it again: for making a node in a folder that
    // is renamed after (zelnode init). An empty result, or why the database
    // cannot be made or used (the caller removes what it made and says so).
    [[nodiscard]] static std::string make(const std::string& node);
    // Forgets the process's connection to the node's database (tests that
    // remove a node and make another at its path, and init's stage).
    static void forget(const std::string& node);

    // Runs `body` in one write transaction, in turn with every other writer
    // of the node, and commits when it gives 0 (else rolls back and gives
    // its value); with durability::now the commit is durable before this
    // returns. A body may call commit again: it joins the transaction, a
    // failure of its body takes back only that body's changes, and the
    // transaction is made as durable as the most durable commit joined to
    // it asks, when it commits (not before the joined commit returns).
    [[nodiscard]] records_result commit(durability when, const std::function<int(records_tx&)>& body);
    // Runs `body` with the connection for reads (a consistent snapshot).
    [[nodiscard]] records_result read(const std::function<int(records_tx&)>& body);
    // Makes every commit made before it durable, this process's and the
    // others' it may have read: one sync of the log, none when this process
    // owes nothing (it made no commit but lazy ones since its last sync) and
    // no other process committed since. A failed sync stops the program.
    [[nodiscard]] records_result sync();
    [[nodiscard]] const std::string& path() const;

    struct state;
    explicit records(std::unique_ptr<state> s);
    ~records();
    state& state_of() { return *s_; }

private:
    std::unique_ptr<state> s_;
};

// fdatasync of a data file whose bytes a commit is about to count (named
// `path` in the message): a failure stops the program as a failed sync of
// the log does, since the kernel reports it once and a later sync of the
// same file would pass over the lost bytes.
void sync_before_commit(int fd, const std::string& path);

// The records' generation, a row of the counters, so that records which
// lost commits (their log discarded or replaced) are told from what was
// built on them. A lost log takes every commit since the last checkpoint,
// so one advance in each log is enough: a process's first commit there that
// changes a row advances it inside its own transaction (a commit that
// starts the log again is the first there), and a commit that started the
// log again unforeseen is followed by an advance. After each advance the
// watcher, where one is set, is told the node (as named to records::of) and
// the generation committed: the secure queues keep the highest in the
// node's segments.
constexpr const char* RECORDS_GENERATION_ROW = "records_generation";
using generation_watcher = void (*)(const std::string& node, int64_t generation);
void watch_generation(generation_watcher watcher);

// What tells the node's records from any other SQLite database ("ZELR"),
// and the version of their tables: both set by whatever makes a database.
constexpr uint32_t RECORDS_APPLICATION_ID = 0x5A454C52;
constexpr uint32_t RECORDS_SCHEMA_VERSION = 1;
// The table of the secure queue `name`, quoted for SQL ("secq_<NAME>").
[[nodiscard]] std::string queue_table(std::string_view name);
// Makes the table of the secure queue `name`: 0, or the failure's code
// (its cause as the connection gives it).
[[nodiscard]] int make_queue_table(records_tx& tx, std::string_view name);
// Makes whichever of the node's fixed tables the database lacks (a node
// made before one of them was): 0, or the failure's code.
[[nodiscard]] int make_fixed_tables(records_tx& tx);
// Whether a table exists in the database.
[[nodiscard]] bool table_exists(records_tx& tx, const std::string& name);

// Builds a node's records database whole at `path` (a name of its own,
// given the database's name once closed), in one transaction: for the
// converter of nodes made before the database. It runs with a rollback
// journal and full syncs while it is built, so that the file is whole once
// closed; the database takes WAL mode at its first open as the node's. Each
// call gives "" or why it failed (the file, or the statement, and SQLite's
// message); after a failure the builder takes nothing more.
class records_builder {
public:
    // Makes the database at `path` (a file there is built upon), its marks
    // and its fixed tables.
    explicit records_builder(const std::string& path);
    ~records_builder();   // a database not finished is rolled back and closed
    records_builder(const records_builder&) = delete;
    records_builder& operator=(const records_builder&) = delete;
    struct element {
        uint16_t id;
        std::span<const uint8_t> key, bytes;
    };
    // A secure queue, its elements and the last key it gave.
    [[nodiscard]] std::string queue(const std::string& name, std::span<const element> elements,
                                    uint32_t last_seconds, uint32_t last_sequence);
    // A file server's object record, as the file server keeps it.
    [[nodiscard]] std::string object(uint32_t number, bool provisional, std::span<const uint8_t> record);
    // A counter, as the file server's next object number.
    [[nodiscard]] std::string counter(const std::string& name, int64_t value);
    // Commits and closes the database.
    [[nodiscard]] std::string finish();
    // Why the database could not be made ("" when it was).
    [[nodiscard]] const std::string& made() const { return failed_; }

private:
    std::string fail(const std::string& why);
    std::string path_;
    sqlite3* db_ = nullptr;
    std::string failed_;
};

}  // namespace zel
