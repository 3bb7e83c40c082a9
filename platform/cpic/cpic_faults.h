// Return codes that tests force on CPI-C verbs through the environment:
//
//   ZEL_CPIC_FAULTS="VERB@N=RC[/DATA/STATUS/RTS] ..."
//
// The Nth call (from 1) of VERB (cmrcv, cmsend, cmserr, cmaccp, cmwait,
// cmepln, cmemn, cminit, cmsct, xcscst, cmallc, cmflus, cmsdt, cmdeal,
// cmsltp) returns RC instead of doing its work; for cmrcv, DATA, STATUS and
// RTS are data_received, status_received and request_to_send_received
// (default 0, with received length 0). Entries are separated by blanks or
// commas. A forced code that means the conversation is gone (a refusal, an
// abnormal or normal end, a resource failure, an allocation failure) also
// closes its socket without a word to the partner, which sees a resource
// failure. cmaccp forced to CM_OPERATION_INCOMPLETE still accepts; the
// accept's own outcome is then given by cmwait.
#pragma once

#include <cstdint>

namespace lu62 {

struct forced_rc {
    int32_t rc = 0;
    int32_t data_received = 0;
    int32_t status_received = 0;
    int32_t rts = 0;
};

// Counts this call of `verb`; true (with the forced outputs) when a fault
// is scripted for it.
[[nodiscard]] bool fault_for(const char* verb, forced_rc* out);

}  // namespace lu62
