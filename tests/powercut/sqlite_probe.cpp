// powercut_sqlite_probe: SQLite as the node's records use it, for the
// builder's tests: WAL, synchronous=NORMAL, SQLite's own checkpoint after
// its default 1000 pages, and after each commit the explicit sync of the log
// that the node makes before acting on a commit. Under the recording shim it
// shows that SQLite's own calls are recorded, and on a built disk state that
// the builder never makes a state SQLite's crash safety does not promise to
// survive. A run of a few hundred commits crosses checkpoints and log
// restarts, where the log is written again from its start, over itself.
//   powercut_sqlite_probe write DB N   N transactions: the i-th adds row i
//                                      and sets the head row to i; once its
//                                      log sync returned, i is written at
//                                      the start of DB.marks (no sync)
//   powercut_sqlite_probe read DB      "ok ROWS" when the database checks,
//                                      holds rows 1..ROWS and its head row
//                                      says ROWS, else why not
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(sqlite3* db, const char* what) {
    std::printf("%s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
    sqlite3_close(db);
    return 1;
}

bool exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

// One integer a query gives; -1 when it gives none.
long long one(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

// The log's sync, as the node makes it: through SQLite's own file of it.
bool sync_log(sqlite3* db) {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log || !log->pMethods)
        return false;
    return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) == SQLITE_OK;
}

int write(sqlite3* db, const std::string& path, long n) {
    if (!exec(db, "CREATE TABLE IF NOT EXISTS t(i INTEGER PRIMARY KEY, v BLOB);"
                  "CREATE TABLE IF NOT EXISTS head(k INTEGER PRIMARY KEY, n INTEGER);"
                  "INSERT OR IGNORE INTO head VALUES(1, 0)"))
        return fail(db, "create");
    const int marks = open((path + ".marks").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marks < 0) return fail(db, "marks");
    for (long i = 1; i <= n; ++i) {
        const std::string sql = "BEGIN IMMEDIATE; INSERT INTO t VALUES(" + std::to_string(i) +
                                ", randomblob(1000)); UPDATE head SET n = " + std::to_string(i) + " WHERE k = 1; COMMIT";
        if (!exec(db, sql)) return fail(db, "commit");
        if (!sync_log(db)) return fail(db, "sync of the log");
        std::string mark = std::to_string(i);
        mark.resize(16, ' ');
        if (pwrite(marks, mark.data(), mark.size(), 0) != static_cast<ssize_t>(mark.size())) return fail(db, "mark");
    }
    close(marks);
    sqlite3_close(db);
    return 0;
}

int read(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    std::string check;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) return fail(db, "check");
    while (sqlite3_step(st) == SQLITE_ROW) check += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (check != "ok") {
        std::printf("integrity: %s\n", check.c_str());
        sqlite3_close(db);
        return 1;
    }
    const long long rows = one(db, "SELECT count(*) FROM t"), top = one(db, "SELECT coalesce(max(i), 0) FROM t"),
                    head = one(db, "SELECT n FROM head WHERE k = 1");
    sqlite3_close(db);
    if (rows == -1 && top == -1 && head == -1) {   // no table made yet
        std::printf("ok 0\n");
        return 0;
    }
    if (rows != top) {
        std::printf("rows 1..%lld with %lld missing\n", top, top - rows);
        return 1;
    }
    if (head != top && !(head == -1 && top == 0)) {
        std::printf("rows 1..%lld, the head row says %lld\n", top, head);
        return 1;
    }
    std::printf("ok %lld\n", rows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (!((mode == "write" && argc == 4) || (mode == "read" && argc == 3))) {
        std::fprintf(stderr, "usage: powercut_sqlite_probe write DB N | read DB\n");
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[2], &db, mode == "write" ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK)
        return fail(db, "open");
    if (!exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) return fail(db, "pragma");
    return mode == "write" ? write(db, argv[2], std::atol(argv[3])) : read(db);
}
