// The administration side of the scheduled-work stand-in: what the
// product's scheduler does to the segment (create it, define connections,
// schedule requests, hold, quiesce, move entries) and a readable dump of it.
// Used by zelswadm, by the library's test script and by tests.
#pragma once

#include <cstdint>
#include <string>

#include "zelsw.h"

namespace zelsw {

// Bytes of a segment with these counts.
[[nodiscard]] uint32_t segment_size(uint16_t queues, uint16_t entries);

// Creates the segment, its lock and the schedule queue ZELSHSCH in the node
// folder `dir` (the node named by OSTMBASE). 0 or an errno value.
[[nodiscard]] int create(const std::string& dir, uint16_t queues, uint16_t entries, uint16_t sts_max, uint16_t lock_wait);

// The rest work on an open context whose lock the caller holds; each gives
// 0 or an errno-like value (EEXIST, ENOENT, ENOSPC, EINVAL).
[[nodiscard]] sw_conn_queue* queue_at(sw_context* context, uint16_t index);
[[nodiscard]] sw_work_entry* entry_at(sw_context* context, uint16_t work_id);
// Takes a free work entry (zero-filled, unlinked), SW_NONE when none is left;
// gives one back to the free list.
[[nodiscard]] uint16_t alloc_entry(sw_context* context);
void free_entry(sw_context* context, uint16_t work_id);
// The index of the connection called `name`, SW_NONE when none.
[[nodiscard]] uint16_t find_queue(sw_context* context, const std::string& name);
[[nodiscard]] int add_queue(sw_context* context, const std::string& name, uint16_t* index);
[[nodiscard]] int remove_queue(sw_context* context, const std::string& name);
// Links a new entry for the request record `recptr` at the tail of the
// connection's chain (SW_CHAIN_MAX, _HIGH or _LOW).
[[nodiscard]] int schedule(sw_context* context, const std::string& conn, uint16_t chain, uint16_t recptr,
             const sw_exec_window& window, uint16_t* work_id);
[[nodiscard]] int set_held(sw_context* context, const std::string& conn, bool held);
// Moves every entry on a priority chain to another slot of the pool, as the
// library may do whenever the lock is free.
[[nodiscard]] int move_entries(sw_context* context);
[[nodiscard]] std::string show(sw_context* context);

}  // namespace zelsw
