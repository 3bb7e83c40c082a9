// IDLE_DETECTOR: decides at each turn-around whether the conversation still
// carries traffic. Both transmission agents use it, over either transport,
// so it works on the common workspace prefix alone and needs no sockets.
#pragma once

#include "tc/common/tc_event.h"
#include "tc/common/tws.h"

// TC_SENT or TC_RECEIVED mark traffic (their result means nothing);
// TC_TURN_AROUND returns TC_TURN_AROUND, or TC_END_NORMAL when nothing was
// marked since the previous turn-around. Any other input, or a state the
// machine does not have, ends every transmission task of the node. The
// state lives in ws->idle_state.
TC_EVENT tu_idle_detector(tws* ws, TC_EVENT input);
