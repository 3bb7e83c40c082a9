// zel_records: the node's records in one SQLite database, <node>/records.db.
//
// The secure queues and the file server's records live here (see
// platform/zelco/secq.cpp and platform/zelfs/fs_store.cpp for their tables).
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
// link, another user's, not a database, not a node's records database, or
// that fails SQLite's quick check stops the program: the path and SQLite's
// message go to standard error and it exits with RECORDS_REFUSED. Nothing
// runs on records it could not read.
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

// A prepared statement of the node's connection, reset when it goes out of
// scope. Columns and binds count from 0 and 1 as in SQLite. On the node's
// connection (records::of) a statement is prepared once per SQL text and
// kept for the next use; one whose text is already in use (nested) is
// prepared anew and finalized after.
class statement {
public:
    statement(sqlite3* db, std::string_view sql);
    ~statement();
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    [[nodiscard]] bool ok() const { return stmt_ != nullptr; }
    statement& bind(int i, int64_t v);
    statement& bind(int i, const std::string& text);
    statement& bind(int i, std::span<const uint8_t> blob);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    [[nodiscard]] int64_t integer(int column) const;
    [[nodiscard]] std::string text(int column) const;
    [[nodiscard]] std::vector<uint8_t> blob(int column) const;
    // The column's bytes where SQLite holds them: valid until the next step
    // or the statement's end.
    [[nodiscard]] std::span<const uint8_t> blob_view(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    cached_statement* cached_ = nullptr;
};

class records {
public:
    // The database of the node folder `node`, opened once per process (and
    // again in a forked child). With `create` a missing database is made
    // with the node's tables; without, a missing one stops the program as
    // any other that cannot be used. Never null: a failure does not return.
    static records& of(const std::string& node, bool create = false);
    // Opens and checks the node's database apart from the one the process
    // keeps, and closes it again: for making a node in a folder that is
    // renamed after (zelnode init). 0, or stops as `of`.
    static void make(const std::string& node);
    // Forgets the process's connection to the node's database (tests that
    // remove a node and make another at its path).
    static void forget(const std::string& node);

    // Runs `body` in one write transaction, in turn with every other writer
    // of the node, and commits when it gives 0 (else rolls back and gives
    // its value); with durability::now the commit is durable before this
    // returns. A failure of the database itself gives EIO, its text in
    // last_error(). A body may call commit again: it joins the transaction,
    // a failure of its body takes back only that body's changes, and the
    // transaction is made as durable as the most durable commit joined to
    // it asks, when it commits (not before the joined commit returns).
    [[nodiscard]] int commit(durability when, const std::function<int(sqlite3*)>& body);
    // Runs `body` with the connection for reads (a consistent snapshot).
    [[nodiscard]] int read(const std::function<int(sqlite3*)>& body);
    // Makes every commit made before it durable, this process's and the
    // others' it may have read: one sync of the log, none when this process
    // owes nothing (it made no commit but lazy ones since its last sync) and
    // no other process committed since. 0 or EIO.
    [[nodiscard]] int sync();
    // The text of the last failure, with the database's path.
    [[nodiscard]] std::string last_error() const;
    [[nodiscard]] const std::string& path() const;

    struct state;
    explicit records(std::unique_ptr<state> s);
    ~records();

private:
    std::unique_ptr<state> s_;
};

// The statements that make the node's fixed tables (not the queues' own).
[[nodiscard]] const char* records_schema();
// Whether a table exists in the database.
[[nodiscard]] bool table_exists(sqlite3* db, const std::string& name);
// A name quoted for SQL ("...", inner quotes doubled).
[[nodiscard]] std::string quoted(const std::string& name);

}  // namespace zel
