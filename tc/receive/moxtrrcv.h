// The receiving machine (DS_RCV_RECEIVING, module moxtrrcv): one receive turn
// of zeltr. Units are received one by one, classified by the preparser and
// dispatched by class under their MU_ID's lock, with a stop check before the
// first receive and after every handled unit.
#pragma once

#include "tc/cpic/tr_workspace.h"

// tr_receiving(ws, TC_START): TC_TURN_AROUND (send right back, or an error
// report waits to be sent), TC_END_FAILED (conversation gone), TC_END_ABEND
// (deallocate abnormally) or TC_RCV_END_AFTER_SEND (one more send turn, then
// a normal deallocation).
TC_EVENT tr_receiving(tr_tws* ws, TC_EVENT input);
