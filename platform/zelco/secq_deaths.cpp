// The local deaths of a secure queue's element, kept in the node's records
// beside the element rather than in its bytes, whose format is shared with
// services that know nothing of them (see co_local_deaths in zelco.h).
#include <sqlite3.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/zelco/secq_place.h"
#include "zel_cause.h"
#include "zel_cursor.h"
#include "zel_records.h"
#include "zelco.h"

namespace {

constexpr int kNotFound = -2;

int sql_failed(sqlite3* db) { return (sqlite3_errcode(db) & 0xFF) == SQLITE_FULL ? ENOSPC : EIO; }

std::string queue_table(const zelco::secq_place& q) { return zel::quoted("secq_" + q.name); }

uint16_t failed(const zel::records_result& r, const std::string& what) {
    zelco::note_records_cause(r.code > 0 ? r.code : EIO, what.empty() ? r.cause : what);
    return CO_SECQ_IO_ERROR;
}

}  // namespace

uint16_t co_get_deaths_secq(void*, co_secq_handle handle, uint16_t id, const uint8_t key[8], int32_t mu_id,
                            co_local_deaths* deaths) {
    zelco::clear_cause();
    zelco::secq_place q;
    if (!deaths || !key || !zelco::secq_place_of(handle, &q)) return CO_SECQ_BAD_HANDLE;
    *deaths = co_local_deaths{};
    zel::records& records = zel::records::of(q.node);
    std::string why;
    const zel::records_result rc = records.read([&](sqlite3* db) {
        zel::statement get(db, "SELECT key, mu_id, count, instance FROM local_deaths WHERE queue = ? AND id = ?");
        get.bind(1, q.name).bind(2, int64_t{id});
        const int got = get.step();
        if (got == SQLITE_DONE) return 0;
        if (got != SQLITE_ROW) {
            why = records.path() + ": " + sqlite3_errmsg(db);
            return sql_failed(db);
        }
        // A row of an element that had the id before, or of an earlier
        // MU_ID of this one, counts nothing now.
        const std::span<const uint8_t> stored = get.blob_view(0);
        if (stored.size() != 8 || std::memcmp(stored.data(), key, 8) != 0 || get.integer(1) != mu_id) return 0;
        const int64_t count = get.integer(2), instance = get.integer(3);
        if (count < 0 || count > UINT16_MAX || instance < 0 || instance > UINT16_MAX) {
            why = records.path() + ": the local deaths kept for element " + std::to_string(id) + " of " + q.name +
                  " are out of range";
            return EIO;
        }
        *deaths = {mu_id, static_cast<uint16_t>(count), static_cast<uint16_t>(instance)};
        return 0;
    });
    return rc.ok() ? 0 : failed(rc, why);
}

uint16_t co_put_deaths_secq(void*, co_secq_handle handle, uint16_t id, const uint8_t key[8],
                            const co_local_deaths& deaths) {
    zelco::clear_cause();
    zelco::secq_place q;
    if (!key || !zelco::secq_place_of(handle, &q)) return CO_SECQ_BAD_HANDLE;
    zel::records& records = zel::records::of(q.node);
    const std::string select = "SELECT key FROM " + queue_table(q) + " WHERE id = ?";
    const zel::records_result rc = records.commit(zel::durability::now, [&](sqlite3* db) {
        zel::statement element(db, select);
        element.bind(1, int64_t{id});
        const int got = element.step();
        if (got == SQLITE_DONE) return kNotFound;
        if (got != SQLITE_ROW) return sql_failed(db);
        const std::span<const uint8_t> stored = element.blob_view(0);
        if (stored.size() != 8 || std::memcmp(stored.data(), key, 8) != 0) return kNotFound;
        if (deaths.count == 0) {
            zel::statement drop(db, zelco::DEATHS_DROP);
            drop.bind(1, q.name).bind(2, int64_t{id});
            return drop.step() == SQLITE_DONE ? 0 : sql_failed(db);
        }
        zel::statement put(db,
                           "INSERT OR REPLACE INTO local_deaths (queue, id, key, mu_id, count, instance)"
                           " VALUES (?, ?, ?, ?, ?, ?)");
        put.bind(1, q.name)
            .bind(2, int64_t{id})
            .bind(3, std::span<const uint8_t>(key, 8))
            .bind(4, int64_t{deaths.mu_id})
            .bind(5, int64_t{deaths.count})
            .bind(6, int64_t{deaths.instance});
        return put.step() == SQLITE_DONE ? 0 : sql_failed(db);
    });
    if (rc.code == kNotFound) return CO_SECQ_NOT_FOUND;
    return rc.ok() ? 0 : failed(rc, "");
}

uint16_t co_move_deaths_secq(void*, co_secq_handle handle, uint32_t at, uint32_t mu_id_at) {
    zelco::clear_cause();
    zelco::secq_place q;
    if (!zelco::secq_place_of(handle, &q)) return CO_SECQ_BAD_HANDLE;
    zel::records& records = zel::records::of(q.node);
    bool kept = false;
    zel::records_result rc = records.read([&](sqlite3* db) {
        kept = zel::table_exists(db, zelco::DEATHS_TABLE);
        return 0;
    });
    if (!rc.ok()) return failed(rc, "");
    if (kept) return 0;
    const size_t reaches = std::max(size_t{at} + 4, size_t{mu_id_at} + 4);
    const std::string all = "SELECT id, key, element FROM " + queue_table(q);
    const std::string rewrite = "UPDATE " + queue_table(q) + " SET element = ? WHERE id = ?";
    std::string why;
    rc = records.commit(zel::durability::now, [&](sqlite3* db) {
        // The table as every node now has it, made where the node lacks it.
        if (sqlite3_exec(db, zel::records_schema(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            why = records.path() + ": " + sqlite3_errmsg(db);
            return sql_failed(db);
        }
        struct moved {
            int64_t id;
            std::vector<uint8_t> key, element;
        };
        std::vector<moved> found;
        {
            zel::statement each(db, all);
            int got;
            while ((got = each.step()) == SQLITE_ROW) {
                const std::span<const uint8_t> element = each.blob_view(2);
                if (element.size() < reaches) continue;
                uint32_t counted = 0;
                (void)zel::byte_reader(element.subspan(at, 4)).get_u32_le(counted);
                if (counted != 0) found.push_back({each.integer(0), each.blob(1), each.blob(2)});
            }
            if (got != SQLITE_DONE) return sql_failed(db);
        }
        for (moved& m : found) {
            zel::byte_reader fields(std::span<const uint8_t>(m.element).subspan(at, 4));
            uint16_t count = 0, instance = 0;
            uint32_t mu_id = 0;
            (void)(fields.get_u16_le(count) && fields.get_u16_le(instance));
            (void)zel::byte_reader(std::span<const uint8_t>(m.element).subspan(mu_id_at, 4)).get_u32_le(mu_id);
            zel::statement put(db,
                               "INSERT OR REPLACE INTO local_deaths (queue, id, key, mu_id, count, instance)"
                               " VALUES (?, ?, ?, ?, ?, ?)");
            put.bind(1, q.name)
                .bind(2, m.id)
                .bind(3, std::span<const uint8_t>(m.key))
                .bind(4, int64_t{static_cast<int32_t>(mu_id)})
                .bind(5, int64_t{count})
                .bind(6, int64_t{instance});
            if (put.step() != SQLITE_DONE) return sql_failed(db);
            std::memset(m.element.data() + at, 0, 4);
            zel::statement zeroed(db, rewrite);
            zeroed.bind(1, std::span<const uint8_t>(m.element)).bind(2, m.id);
            if (zeroed.step() != SQLITE_DONE) return sql_failed(db);
        }
        return 0;
    });
    return rc.ok() ? 0 : failed(rc, why);
}
