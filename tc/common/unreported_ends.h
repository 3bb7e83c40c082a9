// The distributions that a send agent ended for good without a report (their
// originators asked for none), counted per connection in the node's file
// shm/.ended, mapped shared. Such a distribution leaves the transmission list
// as a delivered one does; the router's start reads the counts before and
// after its agent's run to tell them apart, also when the log took none of
// the agent's lines. Live counts only, like the segments: nothing relies on
// them after the run that was watched, and they are not made durable.
#pragma once

#include <cstdint>
#include <string>

// A connection's counts; they only grow (modulo 2^32), so a difference of
// two readings is what ended between them.
struct tc_unreported_ends {
    uint32_t terminated = 0;   // ended by the agent (or by the partner's completion report)
    uint32_t refused = 0;      // ended by the partner's error report
};

// The node's counts file, relative to the node's folder.
constexpr const char TC_UNREPORTED_ENDS_FILE[] = "shm/.ended";

// Counts one distribution of connection `conn` that the agent is about to
// discard without a report. 0, or an errno value when the node keeps no
// counts file or it is not one (the agent then goes on: its log says the
// same, as far as it takes lines).
[[nodiscard]] int tc_count_unreported_end(const std::string& node, uint16_t conn, bool refused);

// Reads connection `conn`'s counts into *out, making the file first when the
// node has none. "" or why they cannot be read (with the path).
[[nodiscard]] std::string tc_read_unreported_ends(const std::string& node, uint16_t conn, tc_unreported_ends* out);
