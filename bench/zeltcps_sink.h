// The receiving node zeltcps sends to in the benchmarks, in a child process
// that speaks just enough of the protocol to be fast: it accepts the ALLOC,
// answers every CHECK with OK, acknowledges a registry reset (RRMU) with its
// RAMU and, at each REVERSE, reports every distribution MU it received since
// its last turn as completed (CRMU) before it turns the conversation back;
// it ends at DEALLOC. (The partner double digests and files every byte, and
// is slower than the sender.) Also the node the benchmarks make for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace zelbench {

// What a sink saw of its conversation.
struct sink_report {
    double transfer_seconds = 0;   // its first distribution MU on the wire: first data byte to the turn after it
    double run_seconds = 0;        // the first data byte to the DEALLOC: the agent's start and end left out
    uint64_t completed = 0;        // distributions it reported completed
};

// A sink for one conversation, listening on `host` (a loopback address)
// at `port`; it ends when the conversation does and then writes its
// sink_report to `report`.
pid_t start_zeltcps_sink(const std::string& host, int port, int report);

// Reads what the sink wrote to `report` and waits for it; false when it
// failed or said nothing.
bool end_zeltcps_sink(pid_t sink, int report, sink_report& out);

// A node's configuration for zeltcps against sinks: `connections` TCP
// connections CONN0, CONN1, ..., the i-th to partner NETB.NODEBi at
// 127.0.0.(i+1), all at `port`; pools that hold `distributions` queued at
// once.
std::string zeltcps_node_config(int connections, int port, int distributions);

// The host of connection i in that configuration.
std::string sink_host(int connection);

}  // namespace zelbench
