// The ZELTCMUI mirror of the MU_ID registry: one record per entry and one
// per registry header, written through at every change.
#include <cstring>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucmn_muid_record.h"
#include "tc/common/moxtucm2_services.h"

namespace {

// Turns registry data in shared memory into zero-filled, whole records and writes them to the
// queue ws->mui_queue. The entry or registry header itself remembers the id of its record, and
// TC_NO_ELEMENT there means that none exists yet. So the first write adds a record and keeps the
// id, and later writes replace that same record. A queue call that fails is logged with its return
// code and leads to tu_shutdown.
constexpr char kModule[] = "moxtucmn";

}  // namespace

using tc_muid_access::entry_of;
using tc_muid_access::registry_of;

// ---------------------------------------------------------------- records

tc_muid_record tc_muid_record_of(const char (&conn_name)[16], uint16_t dir, const tc_muid_entry& e) {
    tc_muid_record rec;
    // The queue is given all sizeof rec bytes, padding included, so they are cleared first;
    // without this, stack leftovers would go into the record.
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.conn_name, conn_name, sizeof rec.conn_name);
    rec.direction = dir;
    rec.mu_id = e.mu_id;
    rec.state = e.state;
    rec.instance = e.instance;
    rec.sl_entry_id = e.sl_entry_id;
    std::memcpy(rec.sl_entry_key, e.sl_entry_key, sizeof rec.sl_entry_key);
    rec.sense_code = e.sense_code;
    rec.conv_failed = e.conv_failed;
    rec.disposition = e.disposition;
    return rec;
}

tc_registry_record tc_registry_record_of(const char (&conn_name)[16], uint16_t dir, const tc_muid_registry& reg) {
    tc_registry_record rec;
    std::memset(&rec, 0, sizeof rec);
    std::memcpy(rec.conn_name, conn_name, sizeof rec.conn_name);
    rec.direction = dir;
    rec.mu_id_zero = 0;
    std::memcpy(rec.resynch_stamp, reg.resynch_stamp, sizeof rec.resynch_stamp);
    // Just this one bit of registry_flags reaches the record, reduced to 0 or 1 whatever its
    // position in the word; the other flags are not stored.
    rec.resynch_needed = (reg.registry_flags & REG_RESYNCH_NEEDED) ? 1 : 0;
    rec.next_mu_id = reg.next_mu_id;
    return rec;
}

void tu_muid_write(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id, int32_t index, co_secq_sync sync) {
    tc_scope fn(ws, "tu_muid_write");
    tc_muid_entry* e = entry_of(ws, index, mu_id, fn);
    tc_connection_entry& ce = tc_conn_entry(ws, conn, fn, kModule);
    const tc_muid_record rec = tc_muid_record_of(ce.name, dir, *e);
    tu_chk_shutdown(ws);
    // The choice between add and update rests on the entry's own record_id, not on a search of the
    // queue.
    if (e->record_id == TC_NO_ELEMENT) {
        tc_trace(ws, TC_TRC_STATE, fn, "Adding MU_ID record : conn %hu dir %hu MU_ID %ld", conn, dir, mu_id);
        uint16_t id = TC_NO_ELEMENT;
        uint8_t key[8];
        uint16_t rc = co_add_secq(ws, ws->mui_queue, &rec, sizeof rec, &id, key, sync);
        if (rc != 0) {
            co_log2(ws, TC_MSG_MUID_REC_ADD, 0, 0, nullptr, "%hx|%s|%hu|%ld", rc, tc_conn_name(ws, conn), dir, mu_id);
            tu_shutdown(ws);
        }
        // Stored in the shared entry so that the next write for this MU_ID takes the update
        // branch; if it were lost, that write would add a second record for the same entry.
        e->record_id = id;
        tc_trace(ws, TC_TRC_STATE, fn, "Record added : rec %hu", id);
    } else {
        tc_trace(ws, TC_TRC_STATE, fn, "Updating MU_ID record : conn %hu dir %hu MU_ID %ld rec %hu", conn, dir, mu_id,
                 e->record_id);
        // The whole record is replaced, so a caller that changed one field, such as the state,
        // still writes the current values of the others.
        uint16_t rc = co_update_secq(ws, ws->mui_queue, &rec, sizeof rec, e->record_id, sync);
        if (rc != 0) {
            co_log2(ws, TC_MSG_MUID_REC_UPDATE, 0, 0, nullptr, "%hx|%s|%hu|%ld|%hu", rc, tc_conn_name(ws, conn), dir,
                    mu_id, e->record_id);
            tu_shutdown(ws);
        }
    }
}

void tu_muid_wr_reg(tws* ws, uint16_t conn, uint16_t dir, co_secq_sync sync) {
    tc_scope fn(ws, "tu_muid_wr_reg");
    tc_muid_registry& reg = registry_of(ws, conn, dir, fn);
    // A registry not yet initialised must not be written, as its stamp and next_mu_id would go
    // into the record as if they were valid.
    if (reg.registry_flags & REG_NOT_INITIALISED) TU_FATAL(ws, fn, kModule);
    tc_connection_entry& ce = tc_conn_entry(ws, conn, fn, kModule);
    const tc_registry_record rec = tc_registry_record_of(ce.name, dir, reg);
    tu_chk_shutdown(ws);
    if (reg.registry_record_id == TC_NO_ELEMENT) {
        tc_trace(ws, TC_TRC_STATE, fn, "Adding MU_ID registry record : conn %hu dir %hu", conn, dir);
        uint16_t id = TC_NO_ELEMENT;
        uint8_t key[8];
        uint16_t rc = co_add_secq(ws, ws->mui_queue, &rec, sizeof rec, &id, key, sync);
        if (rc != 0) {
            co_log2(ws, TC_MSG_REG_REC_ADD, 0, 0, nullptr, "%hx|%s|%hu", rc, tc_conn_name(ws, conn), dir);
            tu_shutdown(ws);
        }
        // Same rule as for entries: this id makes the next header write an update instead of a
        // second add.
        reg.registry_record_id = id;
        tc_trace(ws, TC_TRC_STATE, fn, "Record added : rec %hu", id);
    } else {
        tc_trace(ws, TC_TRC_STATE, fn, "Updating MU_ID registry record : conn %hu dir %hu rec %hu", conn, dir,
                 reg.registry_record_id);
        uint16_t rc = co_update_secq(ws, ws->mui_queue, &rec, sizeof rec, reg.registry_record_id, sync);
        if (rc != 0) {
            co_log2(ws, TC_MSG_REG_REC_UPDATE, 0, 0, nullptr, "%hx|%s|%hu|%hu", rc, tc_conn_name(ws, conn), dir,
                    reg.registry_record_id);
            tu_shutdown(ws);
        }
    }
}
