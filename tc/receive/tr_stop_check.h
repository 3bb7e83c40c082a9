// The stop check of the receive engine's machines, made before each receive
// and each send: ends the process when the node's shutdown flag is set, and
// answers TC_STOP when the node stops now (exit flag 2) or the
// common-services library asked this task to stop, else TC_GO_ON.
#pragma once

#include "tc/cpic/tr_workspace.h"

TC_EVENT tr_stop_check(tr_tws* ws);
