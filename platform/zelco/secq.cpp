// Secure queues: durable sets of numbered elements in the node's records
// database (zel_records.h).
//
// Each queue is a table "secq_<NAME>" of (id, key, element bytes), and a row
// of secq_queues holds the last key it gave. An add takes the lowest free id
// and the next key in the transaction that stores the element, so ids and
// keys never depend on hints that a crash could leave behind. A row of
// counters, "secq_low:<NAME>", changed in the same transactions, says below
// which id every id is in use, so that an add looks for a free id from
// there and not through every element. Each call is
// one transaction: once it returned, the element survives the death of any
// process; it survives a power cut once synced, at once with
// co_secq_sync::now, else with the next co_sync_secq of the task (a lazy one
// with any later sync of the node). A reader sees a committed element whole
// or not at all.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zelco/faults.h"
#include "platform/zelco/generation.h"
#include "platform/zelco/secq_place.h"
#include "zel_cause.h"
#include "zel_cursor.h"
#include "zel_node.h"
#include "zel_records.h"
#include "zelco.h"

namespace {

[[maybe_unused]] const bool g_keeps_generation = zelco::keep_generation_in_segments();

constexpr uint32_t MAX_ID = 0xFFFE;  // 0xFFFF means "no element" to the callers

// The statements of one queue's table, made once when it is opened rather
// than at every call.
struct queue_sql {
    std::string free_id, below, put, get_element, set_element, get, drop, list;
    explicit queue_sql(const std::string& table)
        : free_id("SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM " + table +
                  " WHERE id = ?1) THEN ?1 ELSE (SELECT a.id + 1 FROM " + table +
                  " a WHERE a.id >= ?1 AND NOT EXISTS (SELECT 1 FROM " + table +
                  " b WHERE b.id = a.id + 1) ORDER BY a.id LIMIT 1) END"),
          below("SELECT 1 FROM " + table + " WHERE id = ?"),
          put("INSERT INTO " + table + " (id, key, element) VALUES (?, ?, ?)"),
          get_element("SELECT element FROM " + table + " WHERE id = ?"),
          set_element("UPDATE " + table + " SET element = ? WHERE id = ?"),
          get("SELECT key, element FROM " + table + " WHERE id = ?"),
          drop("DELETE FROM " + table + " WHERE id = ?"),
          list("SELECT id FROM " + table + " ORDER BY id") {}
};

struct queue {
    std::string node;           // the node folder the queue is in
    std::string name;
    std::string table;          // quoted for SQL
    std::string low_mark;       // its row in counters
    queue_sql sql;
    uint16_t count = 0;         // kept as given; the table sets no such limit
    uint16_t element_size = 0;  // kept as given; elements may be longer
    std::string mode;
    void* owner = nullptr;      // the task that opened it: its end closes it
};

// Handle n is slot n - 1, so that a zero-filled handle field is never valid.
std::mutex table_mutex;
std::vector<std::shared_ptr<queue>> table;

std::shared_ptr<queue> find_queue(co_secq_handle handle) {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (handle == 0 || handle > table.size()) return nullptr;
    return table[handle - 1];
}

struct key_value {
    uint32_t seconds = 0;
    uint32_t sequence = 0;
};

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

zel::durability durability_of(co_secq_sync sync) {
    switch (sync) {
    case co_secq_sync::now: return zel::durability::now;
    case co_secq_sync::later: return zel::durability::later;
    case co_secq_sync::lazy: break;
    }
    return zel::durability::lazy;
}

// What a transaction's body found, beside the errno value it returns.
constexpr int kNotFound = -2;
constexpr int kFull = -3;
constexpr int kSame = -4;

// The result of a call: the queue's code, the cause noted for a failure.
uint16_t result_of(const queue& q, const zel::records_result& r) {
    switch (r.code) {
    case 0: return 0;
    case kNotFound: return CO_SECQ_NOT_FOUND;
    case kFull: return CO_SECQ_FULL;
    default: break;
    }
    zelco::note_records_cause(r.code > 0 ? r.code : EIO, r.cause.empty() ? zel::records::of(q.node).path() : r.cause);
    return CO_SECQ_IO_ERROR;
}

std::string low_mark_of(std::string_view name) { return "secq_low:" + std::string(name); }

// The lowest free id of the queue's table at or above `from`, MAX_ID + 1
// when there is none; -1 when the table cannot be read.
int64_t free_id_from(zel::records_tx& db, const queue& q, int64_t from) {
    zel::statement first(db, q.sql.free_id);
    first.bind(1, from);
    if (first.step() != zel::stepped::row) return -1;
    const int64_t found = first.integer(0);
    return found < 0 || found > MAX_ID ? MAX_ID + 1 : found;
}

// The lowest free id of the queue, MAX_ID + 1 for none, -1 on a failure:
// looked for from the queue's mark, where every id below it is in use and
// the one just below it is there; from 0 when the mark is missing or fails
// that check (an element removed other than by co_delelt_secq).
int64_t lowest_free_id(zel::records_tx& db, const queue& q) {
    zel::statement mark(db, "SELECT value FROM counters WHERE name = ?");
    mark.bind(1, q.low_mark);
    const zel::stepped got = mark.step();
    if (got != zel::stepped::row && got != zel::stepped::done) return -1;
    int64_t from = got == zel::stepped::row ? mark.integer(0) : 0;
    if (from < 0 || from > MAX_ID + 1) from = 0;
    if (from > 0) {
        zel::statement below(db, q.sql.below);
        below.bind(1, from - 1);
        const zel::stepped seen = below.step();
        if (seen != zel::stepped::row && seen != zel::stepped::done) return -1;
        if (seen == zel::stepped::done) from = 0;
    }
    const int64_t found = free_id_from(db, q, from);
    return found > MAX_ID && from > 0 ? free_id_from(db, q, 0) : found;
}

// Sets the queue's mark to `low`: 0 or an errno value.
int set_low_mark(zel::records_tx& db, const queue& q, int64_t low) {
    zel::statement put(db, "INSERT OR REPLACE INTO counters (name, value) VALUES (?, ?)");
    put.bind(1, q.low_mark).bind(2, low);
    return put.run();
}

}  // namespace

namespace zelco {

int create_secure_queue(const std::string& dir, std::string_view name) {
    if (!zelco::valid_object_name(name)) return EINVAL;
    const std::string n(name);
    const zel::records_result r = zel::records::of(dir, true).commit(zel::durability::now, [&](zel::records_tx& db) {
        zel::statement have(db, "SELECT 1 FROM secq_queues WHERE name=?");
        have.bind(1, n);
        if (have.step() == zel::stepped::row) return EEXIST;
        if (const int err = zel::make_queue_table(db, n); err != 0) return err;
        zel::statement add(db, "INSERT INTO secq_queues (name) VALUES (?)");
        add.bind(1, n);
        if (add.step() != zel::stepped::done) return db.error();
        zel::statement old_mark(db, "DELETE FROM counters WHERE name = ?");
        old_mark.bind(1, low_mark_of(n));
        return old_mark.run();
    });
    if (r.code != 0 && r.code != EEXIST) zelco::note_records_cause(r.code, r.cause);
    return r.code;
}

bool secure_queue_exists(const std::string& dir, std::string_view name) {
    bool found = false;
    const std::string n(name);
    (void)zel::records::of(dir).read([&](zel::records_tx& db) {
        zel::statement have(db, "SELECT 1 FROM secq_queues WHERE name=?");
        have.bind(1, n);
        found = have.step() == zel::stepped::row && zel::table_exists(db, "secq_" + n);
        return 0;
    });
    return found;
}

}  // namespace zelco

uint16_t co_open_secq(void* ws, const char* name, co_secq_handle* handle, uint16_t count,
                      uint16_t element_size, const char* mode) {
    if (!handle) return CO_SECQ_BAD_HANDLE;
    if (!name || !zelco::valid_object_name(name)) return CO_SECQ_NO_QUEUE;
    const std::string node = zelco::node_dir();
    if (node.empty()) {
        // The message about the missing queue says why.
        zelco::note_cause_text("no node folder: set OSTMBASE");
        return CO_SECQ_NO_QUEUE;
    }
    if (!zelco::secure_queue_exists(node, name)) return CO_SECQ_NO_QUEUE;

    const std::string table_name = zel::queue_table(name);
    auto q = std::make_shared<queue>(queue{node, name, table_name, low_mark_of(name), queue_sql(table_name), count,
                                           element_size, mode ? mode : "", ws});

    std::lock_guard<std::mutex> lock(table_mutex);
    size_t slot = 0;
    while (slot < table.size() && table[slot]) ++slot;
    if (slot == table.size()) table.emplace_back();
    table[slot] = std::move(q);
    *handle = static_cast<co_secq_handle>(slot + 1);
    return 0;
}

namespace zelco {

bool secq_place_of(co_secq_handle handle, secq_place* place) {
    auto q = find_queue(handle);
    if (!q) return false;
    *place = {q->node, q->name};
    return true;
}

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
    if (zelco::disk_full()) {
        zelco::note_cause(ENOSPC, zel::records::of(q->node).path());
        return CO_SECQ_IO_ERROR;
    }
    uint32_t free_id = 0;
    uint8_t new_key[8];
    const auto bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(record), length);
    const zel::records_result r = zel::records::of(q->node).commit(durability_of(sync), [&](zel::records_tx& db) {
        const int64_t found = lowest_free_id(db, *q);
        if (found < 0) return db.error();
        if (found > MAX_ID) return kFull;
        free_id = static_cast<uint32_t>(found);
        // Every id below the lowest free one is in use, and now that one too.
        if (const int err = set_low_mark(db, *q, found + 1); err != 0) return err;
        zel::statement last(db, "SELECT last_seconds, last_sequence FROM secq_queues WHERE name = ?");
        last.bind(1, q->name);
        if (last.step() != zel::stepped::row) return db.error();
        const key_value k = next_key({static_cast<uint32_t>(last.integer(0)), static_cast<uint32_t>(last.integer(1))});
        key_bytes(k, new_key);
        zel::statement keep(db, "UPDATE secq_queues SET last_seconds = ?, last_sequence = ? WHERE name = ?");
        keep.bind(1, int64_t{k.seconds}).bind(2, int64_t{k.sequence}).bind(3, q->name);
        if (keep.step() != zel::stepped::done) return db.error();
        zel::statement put(db, q->sql.put);
        put.bind(1, int64_t{free_id}).bind(2, std::span<const uint8_t>(new_key, 8)).bind(3, bytes);
        return put.run();
    });
    if (!r.ok()) return result_of(*q, r);
    if (id) *id = static_cast<uint16_t>(free_id);
    if (key) memcpy(key, new_key, 8);
    zelco::die_after("co_secq");
    return 0;
}

uint16_t co_update_secq(void*, co_secq_handle handle, const void* record, uint32_t length, uint16_t id,
                        co_secq_sync sync) {
    zelco::clear_cause();
    auto q = find_queue(handle);
    if (!q) return CO_SECQ_BAD_HANDLE;
    if (bad_length(record, length)) return CO_SECQ_BAD_LENGTH;
    if (id > MAX_ID) return CO_SECQ_NOT_FOUND;
    if (zelco::disk_full()) {
        zelco::note_cause(ENOSPC, zel::records::of(q->node).path());
        return CO_SECQ_IO_ERROR;
    }
    const auto bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(record), length);
    zel::records& records = zel::records::of(q->node);
    const zel::durability when = sync == co_secq_sync::lazy ? zel::durability::lazy : zel::durability::later;
    zel::records_result r = records.commit(when, [&](zel::records_tx& db) {
        zel::statement old(db, q->sql.get_element);
        old.bind(1, int64_t{id});
        const zel::stepped got = old.step();
        if (got == zel::stepped::done) return kNotFound;
        if (got != zel::stepped::row) return db.error();
        // The same record again (a state written twice in one step): nothing
        // to write; what the last write left unsynced is synced below.
        const std::span<const uint8_t> was = old.blob_view(0);
        if (was.size() == length && memcmp(was.data(), record, length) == 0) return kSame;
        zel::statement put(db, q->sql.set_element);
        put.bind(1, bytes).bind(2, int64_t{id});
        return put.run();
    });
    if (r.code == kSame) r = {};
    if (r.ok() && sync == co_secq_sync::now) r = records.sync();
    if (r.ok()) zelco::die_after("co_secq");
    return result_of(*q, r);
}

uint16_t co_getelt_secq(void*, co_secq_handle handle, void* buffer, uint32_t* length, uint16_t id,
                        uint8_t key[8]) {
    auto q = find_queue(handle);
    if (!q) return CO_SECQ_BAD_HANDLE;
    if (!length) return CO_SECQ_BAD_LENGTH;
    if (id > MAX_ID) return CO_SECQ_NOT_FOUND;
    std::vector<uint8_t> data, stored_key;
    const zel::records_result r = zel::records::of(q->node).read([&](zel::records_tx& db) {
        zel::statement get(db, q->sql.get);
        get.bind(1, int64_t{id});
        const zel::stepped got = get.step();
        if (got == zel::stepped::done) return kNotFound;
        if (got != zel::stepped::row) return db.error();
        stored_key = get.blob(0);
        data = get.blob(1);
        // The table's checks keep both in bounds; a record that is not is
        // refused, never returned cut short.
        return stored_key.size() == 8 && !data.empty() && data.size() <= CO_SECQ_MAX_ELEMENT ? 0 : EIO;
    });
    if (!r.ok()) return result_of(*q, r);
    if (!buffer || *length < data.size()) {
        *length = static_cast<uint32_t>(data.size());
        return CO_SECQ_TOO_SMALL;
    }
    memcpy(buffer, data.data(), data.size());
    *length = static_cast<uint32_t>(data.size());
    if (key) memcpy(key, stored_key.data(), 8);
    return 0;
}

uint16_t co_delelt_secq(void*, co_secq_handle handle, uint16_t id, co_secq_sync sync) {
    zelco::clear_cause();
    auto q = find_queue(handle);
    if (!q) return CO_SECQ_BAD_HANDLE;
    if (id > MAX_ID) return CO_SECQ_NOT_FOUND;
    const zel::records_result r = zel::records::of(q->node).commit(durability_of(sync), [&](zel::records_tx& db) {
        zel::statement drop(db, q->sql.drop);
        drop.bind(1, int64_t{id});
        if (drop.step() != zel::stepped::done) return db.error();
        if (drop.changes() == 0) return kNotFound;
        // What the node kept beside the element goes with it (a node made
        // before it kept any has no such table).
        zel::statement annex(db, zelco::DEATHS_DROP);
        annex.bind(1, q->name).bind(2, int64_t{id});
        if (annex.ok() && annex.step() != zel::stepped::done) return db.error();
        // The freed id is the lowest free one if none below it is.
        zel::statement lower(db, "UPDATE counters SET value = ? WHERE name = ? AND value > ?");
        lower.bind(1, int64_t{id}).bind(2, q->low_mark).bind(3, int64_t{id});
        return lower.run();
    });
    if (r.ok()) zelco::die_after("co_secq");
    return result_of(*q, r);
}

uint16_t co_sync_secq(void*) {
    zelco::clear_cause();
    std::vector<std::string> nodes;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        for (const auto& q : table)
            if (q && std::find(nodes.begin(), nodes.end(), q->node) == nodes.end()) nodes.push_back(q->node);
    }
    for (const auto& node : nodes) {
        if (const zel::records_result r = zel::records::of(node).sync(); !r.ok()) {
            zelco::note_records_cause(r.code, r.cause);
            return CO_SECQ_IO_ERROR;
        }
    }
    return 0;
}

uint16_t co_list_secq(void*, co_secq_handle handle, uint16_t* ids, uint32_t capacity, uint32_t* count) {
    auto q = find_queue(handle);
    if (!q) return CO_SECQ_BAD_HANDLE;
    if (!count) return CO_SECQ_BAD_LENGTH;
    std::vector<uint16_t> found;
    const zel::records_result r = zel::records::of(q->node).read([&](zel::records_tx& db) {
        zel::statement all(db, q->sql.list);
        zel::stepped got;
        while ((got = all.step()) == zel::stepped::row) found.push_back(static_cast<uint16_t>(all.integer(0)));
        return got == zel::stepped::done ? 0 : db.error();
    });
    if (!r.ok()) return result_of(*q, r);
    *count = static_cast<uint32_t>(found.size());
    if (found.size() > capacity || (!ids && !found.empty())) return CO_SECQ_TOO_SMALL;
    std::copy(found.begin(), found.end(), ids);
    return 0;
}
