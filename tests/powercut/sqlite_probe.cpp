// powercut_sqlite_probe: SQLite as the node's records use it (WAL,
// synchronous=FULL), for the builder's tests: under the recording shim it
// shows that SQLite's own calls are recorded, and on a built disk state
// that the builder never makes a state SQLite's crash safety does not
// promise to survive.
//   powercut_sqlite_probe write DB N   N transactions, row i in the i-th
//   powercut_sqlite_probe read DB      "ok ROWS" when the database checks
//                                      and holds rows 1..ROWS, else why not
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(sqlite3* db, const char* what) {
    std::printf("%s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
    sqlite3_close(db);
    return 1;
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
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(db, "pragma");
    if (mode == "write") {
        if (sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(i INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr,
                         nullptr) != SQLITE_OK)
            return fail(db, "create");
        for (int i = 1; i <= std::atoi(argv[3]); ++i) {
            const std::string sql = "INSERT INTO t VALUES(" + std::to_string(i) + ", randomblob(3000))";
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, "insert");
        }
        sqlite3_close(db);
        return 0;
    }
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
    long rows = 0, top = 0;
    if (sqlite3_prepare_v2(db, "SELECT count(*), coalesce(max(i), 0) FROM t", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        rows = sqlite3_column_int64(st, 0);
        top = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (rows != top) {
        std::printf("rows 1..%ld with %ld missing\n", top, top - rows);
        return 1;
    }
    std::printf("ok %ld\n", rows);
    return 0;
}
