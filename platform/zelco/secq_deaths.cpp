// The local deaths of a secure queue's element, kept in the node's records
// beside the element rather than in its bytes, whose format is shared with
// services that know nothing of them (see co_local_deaths in zelco.h).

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

// Negative, so it cannot be mistaken for the errno values that the same transaction bodies return.
constexpr int kNotFound = -2;

// Turns a failed transaction into the caller's code and notes its cause. A code of zero or below
// is no errno value and is noted as EIO; a non-empty `what` replaces the cause that the records
// gave.
uint16_t failed(const zel::records_result& r, const std::string& what) {
    zelco::note_records_cause(r.code > 0 ? r.code : EIO, what.empty() ? r.cause : what);
    return CO_SECQ_IO_ERROR;
}

}  // namespace

// Succeeds with all fields zero when nothing is kept for this element, so a caller cannot tell "no
// row" from "no deaths". A stale row is passed over here, not removed.
uint16_t co_get_deaths_secq(void*, co_secq_handle handle, uint16_t id, const uint8_t key[8], int32_t mu_id,
                            co_local_deaths* deaths) {
    zelco::clear_cause();
    zelco::secq_place q;
    if (!deaths || !key || !zelco::secq_place_of(handle, &q)) return CO_SECQ_BAD_HANDLE;
    *deaths = co_local_deaths{};
    zel::records& records = zel::records::of(q.node);
    std::string why;
    const zel::records_result rc = records.read([&](zel::records_tx& db) {
        zel::statement get(db, "SELECT key, mu_id, count, instance FROM local_deaths WHERE queue = ? AND id = ?");
        get.bind(1, q.name).bind(2, int64_t{id});
        const zel::stepped got = get.step();
        if (got == zel::stepped::done) return 0;
        if (got != zel::stepped::row) {
            // Taken while the statement still exists; `why` outlives the body and reaches failed()
            // below.
            why = get.cause();
            return get.error();
        }
        // A row of an element that had the id before, or of an earlier
        // MU_ID of this one, counts nothing now.
        const std::span<const uint8_t> stored = get.blob_view(0);
        // The size is tested first because memcmp reads 8 bytes. If element 5 is deleted and
        // another add gets id 5, the new element has a new key, so a row left under id 5 does not
        // match.
        if (stored.size() != 8 || std::memcmp(stored.data(), key, 8) != 0 || get.integer(1) != mu_id) return 0;
        const int64_t count = get.integer(2), instance = get.integer(3);
        // Checked before the casts below, which would wrap: a stored count of 65536 would
        // otherwise read as 0 deaths.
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

// The key is compared in the same transaction that writes the row, so deaths meant for a deleted
// element cannot be attached to a later one that took over its id.
uint16_t co_put_deaths_secq(void*, co_secq_handle handle, uint16_t id, const uint8_t key[8],
                            const co_local_deaths& deaths) {
    zelco::clear_cause();
    zelco::secq_place q;
    if (!key || !zelco::secq_place_of(handle, &q)) return CO_SECQ_BAD_HANDLE;
    zel::records& records = zel::records::of(q.node);
    const std::string select = "SELECT key FROM " + zel::queue_table(q.name) + " WHERE id = ?";
    const zel::records_result rc = records.commit(zel::durability::now, [&](zel::records_tx& db) {
        zel::statement element(db, select);
        element.bind(1, int64_t{id});
        const zel::stepped got = element.step();
        if (got == zel::stepped::done) return kNotFound;
        if (got != zel::stepped::row) return db.error();
        const std::span<const uint8_t> stored = element.blob_view(0);
        if (stored.size() != 8 || std::memcmp(stored.data(), key, 8) != 0) return kNotFound;
        // Zero deaths are kept as no row at all, which co_get_deaths_secq reads back as zeros; the
        // instance given with a zero count is dropped too.
        if (deaths.count == 0) {
            zel::statement drop(db, zelco::DEATHS_DROP);
            drop.bind(1, q.name).bind(2, int64_t{id});
            return drop.run();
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
        return put.run();
    });
    // Tested before failed(), which would report the missing element as an I/O error.
    if (rc.code == kNotFound) return CO_SECQ_NOT_FOUND;
    return rc.ok() ? 0 : failed(rc, "");
}

// Moves deaths out of the element bytes: a 16-bit count and a 16-bit instance at offset `at`, and
// the MU_ID they belong to at `mu_id_at`. The table's existence is the sign that there is nothing
// to do. The calls above use the table without checking for it, so on a node that lacks it this
// one has to come first.
uint16_t co_move_deaths_secq(void*, co_secq_handle handle, uint32_t at, uint32_t mu_id_at) {
    zelco::clear_cause();
    zelco::secq_place q;
    if (!zelco::secq_place_of(handle, &q)) return CO_SECQ_BAD_HANDLE;
    zel::records& records = zel::records::of(q.node);
    bool kept = false;
    zel::records_result rc = records.read([&](zel::records_tx& db) {
        kept = zel::table_exists(db, zelco::DEATHS_TABLE);
        return 0;
    });
    if (!rc.ok()) return failed(rc, "");
    if (kept) return 0;
    // Added as size_t so that a large offset does not wrap in 32 bits. With `at` 40 and `mu_id_at`
    // 8 this is 44, and an element of 43 bytes is left alone.
    const size_t reaches = std::max(size_t{at} + 4, size_t{mu_id_at} + 4);
    const std::string all = "SELECT id, key, element FROM " + zel::queue_table(q.name);
    const std::string rewrite = "UPDATE " + zel::queue_table(q.name) + " SET element = ? WHERE id = ?";
    std::string why;
    rc = records.commit(zel::durability::now, [&](zel::records_tx& db) {
        // The table as every node now has it, made where the node lacks it.
        if (const int err = zel::make_fixed_tables(db); err != 0) {
            why = db.cause();
            return err;
        }
        struct moved {
            int64_t id;
            std::vector<uint8_t> key, element;
        };
        // Rows are copied out first, so the SELECT is finished before the loop below updates the
        // table it reads.
        std::vector<moved> found;
        {
            zel::statement each(db, all);
            zel::stepped got;
            while ((got = each.step()) == zel::stepped::row) {
                const std::span<const uint8_t> element = each.blob_view(2);
                if (element.size() < reaches) continue;
                uint32_t counted = 0;
                (void)zel::byte_reader(element.subspan(at, 4)).get_u32_le(counted);
                // Both 16-bit fields are tested as one number: bytes 02 00 01 00 (count 2,
                // instance 1) read as 0x00010002. Elements with both at zero need no row.
                if (counted != 0) found.push_back({each.integer(0), each.blob(1), each.blob(2)});
            }
            if (got != zel::stepped::done) return db.error();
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
            // The MU_ID is stored signed because co_get_deaths_secq compares it with an int32_t:
            // 0xFFFFFFFF has to be kept as -1 to match.
            put.bind(1, q.name)
                .bind(2, m.id)
                .bind(3, std::span<const uint8_t>(m.key))
                .bind(4, int64_t{static_cast<int32_t>(mu_id)})
                .bind(5, int64_t{count})
                .bind(6, int64_t{instance});
            if (put.step() != zel::stepped::done) return db.error();
            // Clears only the count and instance; the element keeps its length and its MU_ID. An
            // element already moved then reads as zero and is skipped if the scan runs again.
            std::memset(m.element.data() + at, 0, 4);
            zel::statement zeroed(db, rewrite);
            zeroed.bind(1, std::span<const uint8_t>(m.element)).bind(2, m.id);
            if (zeroed.step() != zel::stepped::done) return db.error();
        }
        return 0;
    });
    return rc.ok() ? 0 : failed(rc, why);
}
