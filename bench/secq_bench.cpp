// Durable secure-queue writes per second, beside the raw form of what the
// queue does, done in the same run: a commit of one row to an SQLite
// database in WAL mode with synchronous=FULL (one sync of the log per
// commit), an insert for an add and a change of an existing row for an
// update. Then an update not synced (co_secq_sync::lazy, as most of an
// agent's commits are) beside a commit with synchronous=OFF: the cost of
// one write transaction, which the agents pay several times a distribution.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tests/support/node_fixture.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

using zelbench::measured;
using zelbench::repeat;

constexpr uint64_t MIN_ROUNDS = 20;
// Raw updates cycle over as many rows as a queue of this size holds.
constexpr int64_t RAW_ROWS = 100;

// The raw queue: a table of (id, key, element) in its own database, each
// commit synced (synchronous=FULL) or none (OFF).
class raw_queue {
public:
    raw_queue(const std::string& path, bool synced) : path_(path) {
        const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                                  (synced ? "FULL" : "OFF") +
                                  "; CREATE TABLE q (id INTEGER PRIMARY KEY, key BLOB NOT NULL, element BLOB NOT NULL)";
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
            sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
            !prepare("BEGIN IMMEDIATE", &begin_) || !prepare("COMMIT", &commit_) ||
            !prepare("INSERT INTO q (id, key, element) VALUES (?1, ?2, ?3)", &put_) ||
            !prepare("UPDATE q SET element = ?3 WHERE id = ?1", &set_))
            zelbench::fail(path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot be opened"));
        // The rows the updates change, there before the clock.
        const std::vector<uint8_t> none(1);
        for (int64_t id = 1; id <= RAW_ROWS; ++id)
            if (!write(id, true, none)) zelbench::fail(path + ": " + sqlite3_errmsg(db_));
    }
    ~raw_queue() {
        for (sqlite3_stmt* st : {begin_, commit_, put_, set_}) sqlite3_finalize(st);
        sqlite3_close(db_);
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
    }
    // One row added, or row id % RAW_ROWS updated, in a commit of its own.
    bool write(int64_t id, bool add, const std::vector<uint8_t>& element) {
        sqlite3_stmt* st = add ? put_ : set_;
        const uint8_t key[8] = {};
        sqlite3_bind_int64(st, 1, add ? id : id % RAW_ROWS + 1);
        sqlite3_bind_blob(st, 2, key, sizeof key, SQLITE_STATIC);
        sqlite3_bind_blob(st, 3, element.data(), static_cast<int>(element.size()), SQLITE_STATIC);
        const bool ok = sqlite3_step(begin_) == SQLITE_DONE && sqlite3_step(st) == SQLITE_DONE &&
                        sqlite3_step(commit_) == SQLITE_DONE;
        for (sqlite3_stmt* s : {begin_, st, commit_}) sqlite3_reset(s);
        return ok;
    }

private:
    bool prepare(const char* sql, sqlite3_stmt** st) {
        return sqlite3_prepare_v2(db_, sql, -1, st, nullptr) == SQLITE_OK;
    }
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *put_ = nullptr, *set_ = nullptr;
};

}  // namespace

int main() {
    zeltest::temp_node node;
    zelbench::print_title("Secure queue: durable element writes (co_add_secq, co_update_secq), node in " +
                          node.dir());
    const uint32_t sizes[] = {100, 4096, CO_SECQ_MAX_ELEMENT};
    for (const uint32_t size : sizes) {
        std::vector<uint8_t> record(size);
        for (uint32_t i = 0; i < size; ++i) record[i] = static_cast<uint8_t>(i * 131 + size);
        const std::string sz = std::to_string(size) + " B";

        raw_queue raw(node.path("raw" + std::to_string(size) + ".db"), true);
        raw_queue raw_unsynced(node.path("raw-unsynced" + std::to_string(size) + ".db"), false);
        // A fresh queue for each size, so that every add takes a new id.
        const std::string queue = "BENCH" + std::to_string(size);
        if (zelco::create_secure_queue(node.dir(), queue) != 0) zelbench::fail("create queue " + queue);
        co_secq_handle q = 0;
        if (co_open_secq(nullptr, queue.c_str(), &q, 100, 512, "DX") != 0) zelbench::fail("open queue " + queue);

        std::vector<uint16_t> ids;
        size_t next_update = 0;
        int64_t raw_added = RAW_ROWS, raw_updated = 0;
        std::vector<double> raw_add, raw_update, add, update, raw_unsynced_update, lazy_update;
        for (int pass = 0; pass < zelbench::PASSES; ++pass) {
            raw_add.push_back(repeat("raw add", MIN_ROUNDS, [&] { return raw.write(++raw_added, true, record); })
                                  .per_second());
            add.push_back(repeat("co_add_secq", MIN_ROUNDS, [&] {
                              uint16_t id = 0;
                              uint8_t key[8];
                              if (co_add_secq(nullptr, q, record.data(), size, &id, key) != 0) return false;
                              ids.push_back(id);
                              return true;
                          }).per_second());
            // Each update changes the element (an unchanged one writes
            // nothing); synced, then not: what each of an agent's lazy
            // commits costs.
            const auto raw_updates = [&](raw_queue& into) {
                return repeat("raw update", MIN_ROUNDS, [&] {
                           std::memcpy(record.data(), &raw_updated, std::min<size_t>(size, 8));
                           return into.write(raw_updated++, false, record);
                       }).per_second();
            };
            const auto updates = [&](co_secq_sync sync) {
                return repeat("co_update_secq", MIN_ROUNDS, [&] {
                           std::memcpy(record.data(), &next_update, std::min<size_t>(size, 8));
                           const uint16_t id = ids[next_update++ % ids.size()];
                           return co_update_secq(nullptr, q, record.data(), size, id, sync) == 0;
                       }).per_second();
            };
            raw_update.push_back(raw_updates(raw));
            update.push_back(updates(co_secq_sync::now));
            raw_unsynced_update.push_back(raw_updates(raw_unsynced));
            lazy_update.push_back(updates(co_secq_sync::lazy));
        }
        (void)co_close_secq(nullptr, q);

        using zelbench::median;
        zelbench::print_row("raw: commit of a new row (synchronous=FULL), " + sz, median(raw_add), "commits/s");
        zelbench::print_row("co_add_secq, " + sz, median(add), "elts/s", median(raw_add));
        zelbench::print_row("raw: commit of a changed row (synchronous=FULL), " + sz, median(raw_update), "commits/s");
        zelbench::print_row("co_update_secq, " + sz, median(update), "elts/s", median(raw_update));
        zelbench::print_row("raw: commit of a changed row, not synced (synchronous=OFF), " + sz,
                            median(raw_unsynced_update), "commits/s");
        zelbench::print_row("co_update_secq, lazy (not synced), " + sz, median(lazy_update), "elts/s",
                            median(raw_unsynced_update));
    }
    return 0;
}
