// The shared segments after a reboot.
//
// The segments are files mapped shared and never synced: a `kill -9` leaves
// them as the killed task left them, but after a power cut they hold
// whatever pages the kernel had written back, older than the records or
// torn between pages. The records in the secure queues are what a power
// cut keeps. So the first program of the node after a reboot builds again
// what the segments hold of them before anyone reads the segments:
//
// - the connections' holds from the ZELTCHLD records (a hold of the
//   lightest type, which is not recorded, ended with the tasks);
// - the MU_ID registries and their entries from the ZELTCMUI records (a
//   registry without a record was never initialised, one recorded before a
//   MU_ID it had already given moves past it), with the timers their states
//   run, no MU_ID locked and no lock owner;
// - the transmission lists from the secure list: each distribution queued
//   for a connection gets an entry again, linked to the MU_ID of the send
//   direction whose record names the entry by id and key (also when the
//   control block does not name it yet: its task died before it did); a
//   linked entry waits for its partner, a SUSPENDED one is ready to resume;
//   one taken on under a MU_ID that has no record any more is left to the
//   node check, as after any task's end;
// - the control-MU queues empty: a query lost with them is queued again
//   for every MU_ID in doubt by the node's services, a report lost with
//   them is asked for again by the partner, and a purge left over from
//   before could make the partner forget a MU_ID that the records still
//   wait on.
//
// No task of the last boot lives: the control segment counts no task or
// conversation and no token slot is claimed; its connections and flags are
// left as they are.
//
// The boot the segments were last built for is kept in shm/.boot, which
// `zelnode init` writes. A node without it (made before it was kept) takes
// the current boot as its own. The file's lock makes every other program
// wait while the segments are built; a program killed while it builds them
// leaves the old boot in the file, and the next one builds them again.
#pragma once

#include <string>

#include "tc/common/tws.h"

// The name of the mark inside the node folder.
inline constexpr char TC_BOOT_MARK[] = "shm/.boot";

// Builds the segments again when this is the first program of the node
// since a reboot. The segments must be found (ws->ctl, txlist, muid_seg,
// cmuq_seg); the queues it reads are opened and closed here. Returns "" or
// why the segments could not be built (they are then left as they are);
// a node whose mark cannot be written (a read-only node) is left as it is.
[[nodiscard]] std::string tc_segments_after_boot(tws* ws);

// Records older than the segments: the segments keep the records'
// generation (co_generation), which the commits that change rows of the
// records advance, once in each log; records whose generation is below the segments' lost
// commits that the segments were built on (their log discarded, damaged or
// replaced), and are never built upon. "" when the records are as new as
// the segments, else the refusal, naming both generations and the commands
// that reconcile them. Segments that keep no generation yet are given the
// records'.
[[nodiscard]] std::string tc_records_older(tws* ws);

// Builds the segments again from the records whatever the boot, as after a
// reboot, and gives them the records' generation: for records older than
// the segments (zelnode recover), with no task of the node running. "" or
// what failed.
[[nodiscard]] std::string tc_segments_from_records(tws* ws);

// Writes the mark of the current boot into `node_dir`: 0 or an errno value.
// The node's creator makes it `durable`; written after a rebuild it need
// not be, as a power cut that takes it back starts a new boot anyway.
[[nodiscard]] int tc_mark_boot(const std::string& node_dir, bool durable);

// Writes a mark that names no boot: the next program of the node builds the
// segments again from the records as after a reboot (segments made again at
// another build's size). 0 or an errno value; not synced, since a power cut
// that takes it back starts a new boot anyway.
[[nodiscard]] int tc_mark_no_boot(const std::string& node_dir);
