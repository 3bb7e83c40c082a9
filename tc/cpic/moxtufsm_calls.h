// What the two halves of the CPI-C layer share: the traces and logs around
// each CPI-C call, the failed-allocation stamp, and the layer's memory of a
// partner that holds the send right after its own error signal.
#pragma once

#include <cstdint>

#include "tc/cpic/moxtufsm.h"

// Traces a CPI-C call before it is made, and its return code after it.
void cpic_trace_call(tr_tws* ws, const char* fn, const char* call);
void cpic_trace_rc(tr_tws* ws, const char* fn, CM_INT32 rc);

// Logs a failed call: 40649 (product-specific error, with errno) or 40570
// (any other code) with the call's insert and the given third insert.
void cpic_log_failure(tr_tws* ws, const char* call, CM_INT32 rc, int err, const char* third);

// Sets the conversation's deallocate type to abnormal and deallocates it;
// each failure logged with the third insert. Deallocate's return code.
[[nodiscard]] CM_INT32 cpic_abend(tr_tws* ws, const char* fn, const unsigned char* conv_id, const char* third);

// Writes now as the connection entry's failed-allocation time of the
// workspace's direction, under the direction's table semaphore.
void cpic_stamp_failed_alloc(tr_tws* ws, const char* fn);

// The connection entry's LU 6.2 block of the workspace's direction.
tc_lu62_block& cpic_lu62_block(tr_tws* ws, const char* fn);

// After the partner's error signal the partner holds the send right: a
// normal deallocation is then impossible until the send right comes back.
void cpic_note_partner_sends(tr_tws* ws, bool partner_sends);
[[nodiscard]] bool cpic_partner_sends(tr_tws* ws);
