// Transmission hold: raise, release and enquiry of a connection's hold.
#include "tc/send/moxtuhld.h"

#include <cstring>
#include <ctime>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_trace.h"
#include "zelco.h"

namespace {

// Holds form a ladder of severity for each connection: tu_hold_tx moves a slot up it,
// tu_release_tx drops it straight to none, and the enquiries copy it out. Each entry point that
// names a connection passes slot_of before it takes MOXNGSSS, then reads or changes the slot while
// holding it. For types 2 and 3 write_record runs inside the same hold of the semaphore, so slot
// and queue record change together for the other tasks.
constexpr char kModule[] = "moxtuhld";

// Holds of these types are kept in ZELTCHLD as well.
bool recorded(uint16_t type) {
    // Type 1 lives in the control segment alone. A release asks this of the old type, since the
    // new one is 0.
    return type == static_cast<uint16_t>(TC_HOLD_TYPE::PROTOCOL_TROUBLE) ||
           type == static_cast<uint16_t>(TC_HOLD_TYPE::MOST_SEVERE);
}

// The slot of a connection; an index outside the table is a caller's fault.
tc_hold_entry& slot_of(tws* ws, uint16_t conn, const char* fn) {
    // Checked before the semaphore is taken, and before the index can reach past the slot table.
    if (conn >= TC_MAX_CONNECTIONS || !ws->ctl) TU_FATAL(ws, fn, kModule);
    return ws->ctl->hold.entry[conn];
}

// Adds the connection's record, or rewrites the one it has. Runs under
// MOXNGSSS; a failure ends this task (the kernel frees the semaphore).
void write_record(tws* ws, uint16_t conn, tc_hold_entry& slot, uint16_t type, uint32_t time, const char* fn) {
    tc_hold_record rec{};
    rec.zero = 0;
    rec.hold_type = type;
    std::memcpy(rec.conn_name, tc_conn_entry(ws, conn, fn, kModule).name, sizeof rec.conn_name);
    rec.hold_time = time;
    // The id stays in the slot after a release, so hold 2, release, hold 3 goes on using one
    // record.
    if (slot.hold_record_id == TC_NO_ELEMENT) {
        uint16_t id = TC_NO_ELEMENT;
        uint8_t key[8];
        if (co_add_secq(ws, ws->hld_queue, &rec, sizeof rec, &id, key) != 0 || id == TC_NO_ELEMENT)
            TU_FATAL(ws, fn, kModule);
        slot.hold_record_id = id;
        tc_trace(ws, TC_TRC_STATE, fn, "hold record added : element id %hu", id);
    } else if (co_update_secq(ws, ws->hld_queue, &rec, sizeof rec, slot.hold_record_id) != 0) {
        TU_FATAL(ws, fn, kModule);
    }
}

uint32_t now_seconds() { return static_cast<uint32_t>(time(nullptr)); }

}  // namespace

uint16_t tu_hold_tx(tws* ws, uint16_t conn, uint16_t type) {
    tc_scope fn(ws, "tu_hold_tx");
    tc_trace(ws, TC_TRC_STATE, fn, "called to apply hold of type %hu to connection %hu", type, conn);
    // Type 0 passes here but is never above the current hold, so it changes nothing.
    if (type > static_cast<uint16_t>(TC_HOLD_TYPE::MOST_SEVERE)) TU_FATAL(ws, fn, kModule);
    tc_hold_entry& slot = slot_of(ws, conn, fn);
    tc_sema_take(ws, ws->sss_sema, fn, kModule);
    tc_trace(ws, TC_TRC_STATE, fn, "current hold is %hu", slot.hold_type);
    // An equal type is not a raise: a second hold of type 2 keeps the first one's time.
    if (type > slot.hold_type) {
        tc_trace(ws, TC_TRC_STATE, fn, "setting hold to %hu", type);
        // Read once, so that slot and record carry the same time.
        const uint32_t t = now_seconds();
        slot.hold_type = type;
        slot.hold_time = t;
        if (recorded(type)) write_record(ws, conn, slot, type, t, fn);
        // The type is at least 1 here, being above an unsigned value, so the last arm means 3.
        const uint32_t msg = type == 1 ? TC_MSG_HOLD_1 : type == 2 ? TC_MSG_HOLD_2 : TC_MSG_HOLD_3;
        co_log2(ws, msg, 0, 0, nullptr, "%s", tc_conn_name(ws, conn));
    }
    tc_sema_give(ws, ws->sss_sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_release_tx(tws* ws, uint16_t conn, uint16_t type) {
    tc_scope fn(ws, "tu_release_tx");
    tc_trace(ws, TC_TRC_STATE, fn, "called to release hold of type %hu from connection %hu", type, conn);
    tc_hold_entry& slot = slot_of(ws, conn, fn);
    tc_sema_take(ws, ws->sss_sema, fn, kModule);
    tc_trace(ws, TC_TRC_STATE, fn, "current hold is %hu", slot.hold_type);
    // Type 2 clears a hold of 1 or 2 but leaves 3 standing.
    if (type >= slot.hold_type) {
        // Saved before the slot is cleared, as it decides whether a record must be cleared too.
        const uint16_t old = slot.hold_type;
        slot.hold_type = static_cast<uint16_t>(TC_HOLD_TYPE::NONE);
        slot.hold_time = 0;
        // The record is rewritten with type and time 0, not removed.
        if (recorded(old)) write_record(ws, conn, slot, 0, 0, fn);
        co_log2(ws, type == 1 ? TC_MSG_HOLD_RELEASED_NEW : TC_MSG_HOLD_RELEASED, 0, 0, nullptr, "%s",
                tc_conn_name(ws, conn));
    }
    tc_sema_give(ws, ws->sss_sema, fn, kModule);
    return fn.ret(uint16_t{0});
}

uint16_t tu_enquire_tx(tws* ws, uint16_t conn, uint32_t* time) {
    tc_scope fn(ws, "tu_enquire_tx");
    tc_hold_entry& slot = slot_of(ws, conn, fn);
    tc_sema_take(ws, ws->sss_sema, fn, kModule);
    // Type and time are copied under one hold of the semaphore, so they belong to the same hold.
    const uint16_t type = slot.hold_type;
    if (time) *time = slot.hold_time;
    tc_sema_give(ws, ws->sss_sema, fn, kModule);
    tc_trace(ws, TC_TRC_STATE, fn, "current hold on connection %hu is %hu", conn, type);
    return fn.ret(type, "return data = %hu");
}

void tu_get_hold_state(tws* ws, tc_hold_block* out) {
    tc_scope fn(ws, "tu_get_hold_state");
    if (!out || !ws->ctl) TU_FATAL(ws, fn, kModule);
    tc_sema_take(ws, ws->sss_sema, fn, kModule);
    std::memcpy(out, &ws->ctl->hold, sizeof *out);
    tc_sema_give(ws, ws->sss_sema, fn, kModule);
}
