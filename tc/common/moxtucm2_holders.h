// What tasks hold in the segments, each with its holder's token (module
// moxtucm2): the claim of a registry's resynchronisation, and the task and
// conversation counts. A holder is named by its lock-owner token
// (moxtucmn_lockown.h), whose file the kernel unlocks when it dies however it
// dies; whoever finds a holder ended gives back what it held: the services'
// recovery, a new SNA-server stand-in at its start, an agent before it
// refuses for lack of room. A killed holder never returns, so what the
// agents clear "on every return" is cleared by the recovery after a death.
//
// The counts keep their places and meanings in the control segment; the
// holdings beside them (segment MOXTCMLO) say which holder each unit of a
// count is for. Without that segment the counts are kept alone, as before.
#pragma once

#include <cstdint>

#include "tc/common/tws.h"

// ---------------------------------------------------------------- the resynchronisation claim

// Claims the resynchronisation of (conn, dir) under the table semaphore: the
// claimer's token is written, then REG_RESYNCH_CLAIMED set. A claim whose
// claimer has ended is taken over (*taken_over). Returns the flags before;
// CLAIMED in them means a live task holds the claim and this one has none.
uint16_t tc_resynch_claim(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema, bool* taken_over);
// Gives the claim back (the flag, then the token), under the table semaphore.
void tc_resynch_unclaim(tws* ws, uint16_t conn, uint16_t dir, co_sema_handle sema);
// The process id of the registry's claimer as recorded (0: none); for messages.
[[nodiscard]] int32_t tc_resynch_claimer_pid(tws* ws, uint16_t conn, uint16_t dir);
// Whether the registry is claimed by a holder that has ended. Inner.
[[nodiscard]] bool tc_resynch_claim_dead(tws* ws, uint16_t conn, uint16_t dir);
// Clears a claim whose holder has ended; true when there was one. Inner.
bool tc_resynch_free_dead_claim(tws* ws, uint16_t conn, uint16_t dir);

// ---------------------------------------------------------------- counts

// Each call runs under the semaphore of the counts it changes: MOXNGSSS for
// TC_HELD_TOTAL, the direction's table semaphore for TC_HELD_TASK and
// TC_HELD_CONVERSATION (never both kinds in one call).

// Whether the node keeps holdings beside its counts (its MOXTCMLO segment
// has room for them).
[[nodiscard]] bool tc_holdings_kept(tws* ws);
// Raises the counts of `bits` for this process as holder on (conn, dir).
void tc_count_raise(tws* ws, uint16_t conn, uint16_t dir, uint16_t bits);
// Lowers the counts of `bits` on (conn, dir). A count this process holds is
// lowered with its holding; one it does not hold (raised by a program that
// records no holder) is lowered alone, never below zero; one that was
// recorded for this process and given back already is left.
// Returns the units lowered.
uint16_t tc_count_lower(tws* ws, uint16_t conn, uint16_t dir, uint16_t bits);
// The router's counts for the task it started, taken over by that task
// (this process, the router's child) as their holder: from here on they
// live and die with the task. Under MOXNGSSS.
void tc_count_adopt_router(tws* ws, uint16_t conn, uint16_t dir);
// Gives back the counts of `bits` that ended holders of direction `dir`
// (TC_DIRECTIONS: both) hold; the number of units given back.
uint32_t tc_count_give_back_dead(tws* ws, uint16_t dir, uint16_t bits);
// Units of a count that no live holder accounts for: the count less what
// live holders hold (a count raised by a program that records no holder is
// among them). `conn` TC_NO_CONN for the node's total of `dir`.
[[nodiscard]] uint32_t tc_count_unheld(tws* ws, uint16_t conn, uint16_t dir, uint16_t bit);
// Holdings of ended holders that still hold something (not given back yet).
[[nodiscard]] uint32_t tc_count_dead_holdings(tws* ws);
