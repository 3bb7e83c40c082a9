// A transmission task's view of a test node: a workspace attached to the
// node's segments, secure queues and semaphores as an agent's start-up
// attaches them, for tests and the small task programs they run.
#pragma once

#include <cstdint>
#include <string>

#include "tc/common/tws.h"
#include "tc/formats/ds_control_block.h"

namespace zeltest {

// Creates the node in OSTMBASE from configuration text with zelnode init;
// true when it was created.
bool init_node(const std::string& config_text);

// A zero-filled workspace of `size` bytes (at least sizeof(tws)) for
// direction `dir`, bound to connection `conn`, attached to the node; null
// when the node lacks a segment, queue or semaphore.
tws* attach_task(uint16_t dir, uint16_t conn, uint32_t size = sizeof(tws));
void detach_task(tws* ws);

// The control block of secure-list element `id` as it is stored; false when
// the queue has no such element.
bool stored_cb(tws* ws, uint16_t id, ds_control_block* cb);

// A small node: local NETA.NODEA, connections CONN0 (tcpip) and CONN1 (lu62).
extern const char kSmallNode[];

}  // namespace zeltest
