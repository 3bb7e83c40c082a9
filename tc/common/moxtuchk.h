// The node's consistency check (module moxtuchk), as a file-system check is
// to a disk: it verifies the three pools with their free chains and counts,
// the transmission lists, the MU_ID registries with their timer lists and
// lock tables, the control-MU queues, the links between them, the ZELTCMUI
// records and the secure list; with repair it rebuilds what is wrong from
// what is sound and from the durable records. A task that ends in the middle
// of an update (killed, or ended by a failure) leaves exactly the damage this
// finds; the recovery after a task's death runs it with repair.
//
// It holds MOXNGSND and then MOXNGRCV for the whole run, and takes MOXNGFRS
// inside them while it checks the pools: no task holds a receive table
// semaphore while it waits for the send one, so the order cannot deadlock.
// Whatever a live task changes under its semaphores is therefore complete
// when it is checked. Updates that span the
// secure list and the shared segments are made in one hold of the table
// semaphore (zelnode queue adds the control block and its transmission entry
// so), or else the check would take a task's unfinished work for damage.
//
// The rules of repair:
// - A list keeps the entries that its forward links reach soundly (inside
//   the pool, in use, on no other list, of its connection and order); its
//   backward links, tail and counts are rebuilt from them.
// - An entry in use that no list keeps goes back to its pool: its task ended
//   before the entry was linked, or while it was unlinked. Every free chain
//   that is not sound is rebuilt from the entries' in-use marks.
// - A transmission entry is kept only while the secure-list entry it names
//   exists; a distribution on the secure list that was queued for a
//   connection and that no transmission entry names is queued again (ready
//   as new), unless a send task had taken it on under a MU_ID: it may then
//   be complete at the partner, and its MU_ID decides, which is the send
//   engine's to read. The secure list is never changed: no distribution is
//   dropped.
// - Links between MU_ID entries and transmission or queue entries are kept
//   when both ends agree; a link made on one side only is completed when the
//   other side names nothing and holds the same distribution, else cleared.
// - next_mu_id is moved past listed MU_IDs as an addition would have moved
//   it; ZELTCMUI records are rewritten from the entries, those of no entry
//   deleted; lock tables are packed again without repeats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tc/common/tws.h"

// Checks the node that the workspace is attached to: its four segments,
// seq_queue, mui_queue and frs_sema must be set; table_sema holds the send
// and the receive table semaphore, by TC_DIRECTION. One line per fault goes
// to findings (and, with repair, one per change made). Returns the number of
// faults found, 0 for a consistent node. A repair run's own result counts
// what it found; a second run tells whether anything is left.
uint32_t tc_check_node(tws* ws, const co_sema_handle table_sema[TC_DIRECTIONS], bool repair,
                       std::vector<std::string>& findings);
