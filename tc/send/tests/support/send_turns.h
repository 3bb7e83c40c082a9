// The send turns of the test tools' send tasks: the queued control MUs, then
// one distribution, again until no work is left or the conversation is gone;
// then the conversation ends normally. One line "dist <result>" per
// distribution.
#pragma once

#include <cstdio>

#include "tc/send/moxtsdmu.h"
#include "tc/send/moxtsexc.h"
#include "tc/send/moxtstop_cc.h"

namespace sendtest {

inline void send_every_turn(ts_tws* ws) {
    tws* t = ts_common(ws);
    for (;;) {
        while (ts_send_cmu(ws, TC_SEND_CMUS) == TC_CMU_SENT) {
        }
        const TC_EVENT rc = ts_send_dist(ws, TC_START);
        std::printf("dist %u\n", rc);
        std::fflush(stdout);
        if (rc == TC_NO_WORK || !t->conv_allocated) break;
        // A new send turn may send the next distribution.
        // This input only moves the state and answers 0.
        (void)ts_conv_control(ws, TC_CC_RECEIVE);
    }
    if (t->conv_allocated) (void)tu_dealloc_conv(&ws->conv, TC_END_NORMAL);
}

}  // namespace sendtest
