// Secure-list access (module moxtucm2): the distributions' control blocks in
// the secure queue ZELNGSEQ, and the services that look after the objects a
// control block names (agent-object size, file-server result check, restart
// point of a partly received distribution).
//
// The workspace holds at most one control block (sl_entry_buf, sl_entry_len,
// cur_sl_id, cur_sl_key). A failing secure-queue call ends every
// transmission task of the node (tu_shutdown); a shutdown flag already set
// ends this task before the queue is touched.
#pragma once

#include <cstdint>

#include "tc/common/tws.h"
#include "tc/formats/ds_control_block.h"
#include "zelfs.h"

constexpr uint32_t TC_MSG_SL_ADD = 40487;
constexpr uint32_t TC_MSG_SL_DELETE = 40488;
constexpr uint32_t TC_MSG_SL_READ = 40489;
constexpr uint32_t TC_MSG_SL_UPDATE = 40490;
constexpr uint32_t TC_MSG_AGENT_RELEASE = 40491;
constexpr uint32_t TC_MSG_SERVER_RELEASE = 40492;
constexpr uint32_t TC_MSG_SERVER_BACKOUT = 40493;
constexpr uint32_t TC_MSG_UFID_FAILED = 40533;
constexpr uint32_t TC_MSG_AGENT_OPEN = 40537;
constexpr uint32_t TC_MSG_AGENT_SEEK = 40538;
constexpr uint32_t TC_MSG_AGENT_CLOSE = 40541;
constexpr uint32_t TC_MSG_SERVER_QUERY = 40547;
constexpr uint32_t TC_MSG_ROUTING_NOTICE_FAILED = 40560;   // "%hx"

// The control block loaded in the workspace.
[[nodiscard]] inline ds_control_block* tc_sl_cb(tws* ws) { return ds_cb(ws->sl_entry_buf); }

// The load rule: makes entry `sl_entry_id` the workspace's current control
// block, reading it unless it is loaded already. Asking for another entry
// while one is held, or an element shorter than its header, is a fatal
// internal error of `function` in `module`.
void tc_sl_load(tws* ws, uint16_t sl_entry_id, const char* function, const char* module);

uint16_t tu_sl_add(tws* ws, co_secq_handle queue, const void* block, uint16_t length, uint16_t* sl_entry_id,
                   uint8_t sl_entry_key[8], co_secq_sync sync = co_secq_sync::now);
// Makes every secure-queue change the task left for later durable; a
// failure stops the task as a failed write does.
uint16_t tu_sl_sync(tws* ws);
uint16_t tu_sl_delelt(tws* ws, co_secq_handle queue, uint16_t sl_entry_id, co_secq_sync sync = co_secq_sync::now);
// length: the buffer's size in, the element's length out.
uint16_t tu_sl_getelt(tws* ws, co_secq_handle queue, void* buffer, uint16_t* length, uint16_t sl_entry_id,
                      uint8_t sl_entry_key[8]);
uint16_t tu_sl_update(tws* ws, co_secq_handle queue, const void* block, uint16_t length, uint16_t sl_entry_id,
                      co_secq_sync sync = co_secq_sync::now);

// Hands entry `sl_entry_id` to routing: its routing notice added to
// ZELNGRTQ. A failure ends every transmission task. 0.
uint16_t tu_sl_route(tws* ws, uint16_t sl_entry_id, const uint8_t sl_entry_key[8]);

// Gives the entry's agent and server objects up (backout 1: the server
// object is backed out, 0: its use released) and deletes the element. 0.
uint16_t tu_sl_discard(tws* ws, uint16_t sl_entry_id, uint16_t backout);
// The same, its discard mark and its deletion left to the next synced change
// of ZELNGSEQ: for a distribution whose MU_ID record already says on disk
// that its disposal was begun, so that a power cut that brings the entry
// back has it disposed of again.
uint16_t tc_sl_discard(tws* ws, uint16_t sl_entry_id, uint16_t backout, co_secq_sync sync);

// Asked after a call on one of a distribution's objects failed: returns
// when the node's store still serves objects, so that the failure is that
// object's own; otherwise the failure is the node's (its objects folder,
// its records, its counter), which ends every transmission task as a failed
// file-server call does and leaves every distribution queued.
void tc_chk_store(tws* ws);

// The loaded distribution's local deaths under its MU_ID (entry_mu_id), as
// the node's records keep them beside its entry; a failed read ends every
// transmission task as a failed read of the secure list does.
[[nodiscard]] co_local_deaths tc_sl_deaths(tws* ws);
// Keeps `deaths` for the loaded entry (durable on return); a failure ends
// every transmission task as a failed rewrite of the entry does.
void tc_sl_put_deaths(tws* ws, const co_local_deaths& deaths);
// Moves the local deaths that control blocks of a node made before they
// lived in the records still carry in their bytes X'1C'-X'1F' (which the
// format reserves as zero) into the records, zeroing the bytes, in one
// transaction; done once, when the secure list is opened. 0 or the queue's
// result.
[[nodiscard]] uint16_t tc_sl_move_deaths(tws* ws);

// Size of the agent object's file: 0, or the failing open or seek result.
[[nodiscard]] uint16_t tu_agt_obj_size(tws* ws, const fs_ufid* agent, uint32_t* size);

// Returns (0) only for a result the callers accept: 0, -518, -519, and 516
// when allow_516 is set; any other ends every transmission task.
uint16_t tu_chk_ufid_rc(tws* ws, int16_t result, uint16_t allow_516);

// Recomputes the restart point (last structure, bytes held) of a partly
// received distribution from its objects and stores a changed one: 0, 2 (the
// file server answered 2 for the server object), or the failing result of
// tu_agt_obj_size.
[[nodiscard]] uint16_t tu_last_stuff_rcvd(tws* ws, uint16_t sl_entry_id, uint16_t* structure, uint32_t* bytes);
