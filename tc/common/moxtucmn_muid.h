// The MU_ID registry of every connection and direction (module moxtucmn):
// the ascending list of MU_ID entries with next_mu_id. On direction 0 it
// keeps each MU_ID's transmission entry in step with the MU_ID's state. Its
// parts have their own headers: the ten-slot lock table
// (moxtucmn_muid_lock.h) and the timers (moxtucmn_muid_timer.h), included
// here for the engines; the mirror of every entry and header as a record in
// ZELTCMUI (moxtucmn_muid_record.h) and the linked transmission entries
// (moxtucmn_muid_tx.h), private to this library. The preconditions below
// hold for the parts too.
//
// "sema" is always the workspace's table_sema; "held" says the caller holds
// it already. The operations marked inner run under the caller's table
// semaphore and take none of their own.
//
// Preconditions. A broken one is a fatal internal error (message 35845), so
// the engines check what a partner sent before they call:
// - conn below 800 and dir 0 or 1; an entry index other than -1 names an
//   entry in use that holds the MU_ID given with it.
// - tu_muid_inspect, tu_muid_try_lock and tu_muid_lock: MU_ID 1 or more.
// - tu_muid_receive, tu_muid_term_nr (and tu_muid_add): the MU_ID is at or
//   above next_mu_id and has no entry, i.e. inspection reported it NOT
//   ASSIGNED/RECEIVED.
// - tu_muid_restart: the entry has a transmission entry and neither timer
//   runs (a SUSPENDED MU_ID on the send side).
// - tu_muid_update: a state, when the mask holds it, from 1 to 10; on the
//   send side not together with a tx index, and SUSPENDED only for an entry
//   with a transmission entry.
// - tu_muid_unlock: the MU_ID is locked.
// - tu_muid_reset: a next MU_ID of 0 or more and, unless it is 0, every
//   entry PURGED.
// - tu_muid_reg_flag: bit 0x2 changed only once the registry was reset
//   (its record cannot be written before).
// - tu_muid_assign: tx index of an entry in use.
// - tr_muid_reg: 403 only for NOT ASSIGNED/RECEIVED or SUSPENDED, 416 not
//   for a PURGED MU_ID (inspect with 401 first).
#pragma once

#include <cstdint>

#include "tc/common/moxtucmn_muid_lock.h"
#include "tc/common/moxtucmn_muid_timer.h"
#include "tc/common/tc_event.h"
#include "tc/common/tws.h"

// tu_muid_update mask bits.
constexpr uint16_t MUID_UPD_STATE = 0x01;
constexpr uint16_t MUID_UPD_INSTANCE = 0x02;
constexpr uint16_t MUID_UPD_TX_INDEX = 0x04;
constexpr uint16_t MUID_UPD_SL_ENTRY = 0x08;    // sl_entry_id with sl_entry_key
constexpr uint16_t MUID_UPD_SENSE = 0x10;
constexpr uint16_t MUID_UPD_CONV_FAILED = 0x20;
constexpr uint16_t MUID_UPD_DISPOSITION = 0x40;

// Messages of the registry.
constexpr uint32_t TC_MSG_MUID_ASSIGNED = 40467;
constexpr uint32_t TC_MSG_MUID_RECEIVED = 40468;
constexpr uint32_t TC_MSG_MUID_TERM_NR = 40469;
constexpr uint32_t TC_MSG_MUID_STATE = 40470;
constexpr uint32_t TC_MSG_MUID_PURGED = 40471;
constexpr uint32_t TC_MSG_MUID_INSTANCE_STORED = 40472;
constexpr uint32_t TC_MSG_MUID_RESTARTED = 40473;
constexpr uint32_t TC_MSG_REG_INITIALISED = 40474;
constexpr uint32_t TC_MSG_REG_CLEARED = 40475;
constexpr uint32_t TC_MSG_REG_RESET_NO_NEXT = 40476;
constexpr uint32_t TC_MSG_REG_RESET = 40477;
constexpr uint32_t TC_MSG_MUID_INSTANCE_OLD = 40478;
constexpr uint32_t TC_MSG_MUID_PURGE_NONE = 40479;
constexpr uint32_t TC_MSG_MUID_POOL_FULL = 40480;
constexpr uint32_t TC_MSG_MUID_REC_ADD = 40481;
constexpr uint32_t TC_MSG_MUID_REC_UPDATE = 40482;
constexpr uint32_t TC_MSG_MUID_REC_DELETE = 40483;
constexpr uint32_t TC_MSG_REG_REC_ADD = 40484;
constexpr uint32_t TC_MSG_REG_REC_UPDATE = 40485;

[[nodiscard]] uint16_t tu_muid_active(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t held);
uint16_t tu_muid_assign(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t tx_index,
                        uint16_t sl_entry_id, const uint8_t sl_entry_key[8], int32_t* mu_id, int32_t* index);
uint16_t tu_muid_find(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t* index);
void tu_muid_inspect(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t index,
                         tc_muid_entry* copy);
uint16_t tu_muid_instance(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t index,
                          int16_t instance, int16_t* difference);
uint16_t tu_muid_purge(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t held, int32_t mu_id,
                       int32_t index);
uint16_t tu_muid_receive(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int16_t instance,
                         int32_t* index);
uint16_t tu_muid_reg_flag(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, uint16_t set_bits,
                          uint16_t clear_bits, uint16_t* old_flags);
// The registry's flags as they are now, read without the table semaphore:
// for checks made at every step, where a flag set a moment later is seen
// at the next one.
[[nodiscard]] uint16_t tc_muid_reg_flags_now(tws* ws, uint16_t conn, uint16_t dir);
uint16_t tu_muid_reg_insp(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, tc_muid_registry* copy);
uint16_t tu_muid_reset(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t next_mu_id,
                       const uint8_t reset_time[20]);
uint16_t tu_muid_restart(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t index);
uint16_t tu_muid_term_nr(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int16_t instance,
                         int32_t* index);
uint16_t tu_muid_update(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, int32_t mu_id, int32_t index,
                        uint16_t mask, const tc_muid_entry* source);
// record_sync later: the caller moves next_mu_id at once, whose registry
// record's write syncs ZELTCMUI for both.
void tu_muid_add(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id, uint16_t state, int16_t instance,
                     int32_t tx_index, uint16_t sl_entry_id, const uint8_t sl_entry_key[8], int32_t* index,
                     co_secq_sync record_sync = co_secq_sync::now);                                    // inner
void tu_muid_del(tws* ws, uint16_t conn, uint16_t dir, int32_t mu_id, int32_t index);              // inner
void tu_muid_inc_next(tws* ws, uint16_t conn, uint16_t dir, co_secq_sync sync = co_secq_sync::now);                                 // inner
[[nodiscard]] TC_EVENT tu_muid_toevent(tws* ws, uint16_t state);
[[nodiscard]] uint16_t tu_muid_tostate(tws* ws, TC_EVENT event);

// The registry request handlers: one request (401-416) on the workspace's
// current MU_ID per call; the result is the caller's next input.
[[nodiscard]] TC_EVENT ts_mu_id_reg(tws* ws, TC_EVENT request);
[[nodiscard]] TC_EVENT tr_muid_reg(tws* ws, TC_EVENT request);
// Marks the workspace's current MU_ID with what its task has begun to do
// with the distribution (discard, purge, report, route), written through
// before the work, so that a later task can finish it.
void tc_muid_set_disposition(tws* ws, MU_DISPOSITION disposition);

// For the registry's own parts: the bounds-checked accessors of a registry
// and of the entry at a caller's index (a fatal internal error otherwise).
namespace tc_muid_access {
tc_muid_registry& registry_of(tws* ws, uint16_t conn, uint16_t dir, const char* fn);
tc_muid_entry* entry_of(tws* ws, int32_t index, int32_t mu_id, const char* fn);
}  // namespace tc_muid_access
