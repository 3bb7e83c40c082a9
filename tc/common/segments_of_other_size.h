// Segments made by another build.
//
// A segment file whose trailer names it with the file's own size, but whose
// record is not the size this build makes (another build grew or shrank the
// record at its end: the lock-owner segment gained its holder area so), is
// no segment this build can map. Nothing in the segments needs it: all they
// hold is built again from the records after a reboot (segments_after_boot.h),
// but for the control segment's connections, names and flags, whose offsets
// every build keeps, and the pools' sizes, which sit in their headers at
// offsets every build keeps. So such a segment is made again at this build's
// size, those bytes carried over, and the segments are then built again from
// the records by the very path a reboot takes: the boot mark is set to name
// no boot, and the next program that attaches builds them.
//
// Only while no task of the node lives: a task that maps the old file would
// go on writing into it. Whether one lives is read from the locks every
// task holds while it lives (zelco::node_in_use): on each segment it maps,
// on each semaphore it has open (tasks of earlier builds too) and on its
// token. A program of this build refuses a segment of another size when it
// maps it, so none starts to work on one while it is made again; one that
// maps the new file finds the boot mark naming no boot and waits for the
// segments' lock while they are built. A program of the earlier build
// started meanwhile is not held off (it takes the old size for its own):
// stop the old build's programs before the new one's start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tc/common/tws.h"

struct tc_segment_size {
    const char* name;
    uint32_t have = 0;   // its record's size, as its trailer gives it
    uint32_t want = 0;   // the size this build makes it; 0: it cannot be told
    std::string why;     // why not, when `want` is 0
};

// The node's segments (at `node`) whose size is not what this build makes
// of them, in `out`. Segments that are missing or whose trailer is wrong are
// not among them (a program that maps them refuses them with the cause).
void tc_segments_of_other_size(const std::string& node, std::vector<tc_segment_size>& out);

// The same for the segments this task has mapped (ws->ctl, txlist,
// muid_seg, cmuq_seg and the lock-owner segment, each when mapped): the
// refusal that an agent logs as its cause, "" when every size is this
// build's.
[[nodiscard]] std::string tc_mapped_segments_of_other_size(tws* ws);

// Why a program of this build does not use the segments of another size,
// with the command that makes them again.
[[nodiscard]] std::string tc_other_size_refusal(const std::string& node, const std::vector<tc_segment_size>& found);

// Makes every segment of another size again at this build's size and sets
// the boot mark to name no boot, so that the next program that attaches
// builds the segments from the records, as after a reboot; one line per
// segment made to `done`. "" when made or when there was none; else the
// refusal, with nothing changed: a task of the node lives (named, with the
// command to run once it has ended), or a segment's size cannot be told.
// Run before this process maps a segment of the node.
[[nodiscard]] std::string tc_remake_segments_of_other_size(const std::string& node, std::vector<std::string>& done);
