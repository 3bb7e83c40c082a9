// A node with the emulated LU 6.2 for the CPI-C layer's tests: the
// SNA-server stand-in started for one attach at a time with a scripted task
// (cpic_conv_task) as the TP it starts, the sending partner double, and the
// task started directly for allocations.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tc/tcpip/tests/support/conv_support.h"

namespace cpictest {

// Connections: CONN0 TCP/IP (mode field MODE2 in its bytes would never
// count), CONN1 LU 6.2 MODE1 (SYM1), CONN2 and CONN3 LU 6.2 MODE2, CONN4
// LU 6.2 with the 8-character mode EIGHTCHR.
extern const char kNodeConfig[];

struct outcome {
    int partner_status = 0;                 // the partner double's exit status (0: as scripted)
    std::vector<std::string> task;          // the task's step lines ("end" last when it ran to its end)
    std::vector<std::string> partner;       // the partner's record lines
    std::vector<std::string> allocator;     // attach_by_task: the allocating task's step lines
    std::string log;                        // the node log
    bool started = false;                   // the stand-in started the TP
};

class cpic_node : public ::testing::Test {
protected:
    void SetUp() override;

    // The stand-in's address and that of a partner that is allocated to:
    // socket paths in the node, or loopback TCP after use_tcp().
    const std::string& address() const { return address_; }
    const std::string& partner_address() const { return partner_address_; }
    void use_tcp();
    std::string task_out() const { return node.path() + "/task.out"; }
    std::string record() const { return node.path() + "/partner.rec"; }

    // One attach: the stand-in starts the task with `steps` (and the forced
    // return codes `faults`) for the partner's conversation, which runs
    // `partner_steps`; both ends are waited for.
    outcome attach(const std::string& steps, const std::vector<std::string>& partner_steps,
                   const std::string& faults = "");
    // Both ends through our CPI-C: a task allocates on CONN1 (`alloc_steps`,
    // "1 alloc ...") through side information that names the stand-in, which
    // starts the accepting task with `steps`.
    outcome attach_by_task(const std::string& steps, const std::string& alloc_steps);
    // A router start: the task runs `steps` on CONN (alloc first) while the
    // partner listens at partner_address() and runs `partner_steps`.
    outcome allocate(const std::string& steps, const std::vector<std::string>& partner_steps,
                     const std::string& faults = "", bool partner_listens = true);

    tcptest::node_dir node;

private:
    void write_addresses() const;
    // The stand-in serves one attach made by the program `argv`.
    outcome serve_one(const std::string& steps, const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& faults);
    std::string address_, partner_address_;
};

// Number of log lines of message `msg`.
size_t logged(const outcome& o, uint32_t msg);
// Whether `lines` holds `line`.
bool has_line(const std::vector<std::string>& lines, const std::string& line);
std::string joined(const std::vector<std::string>& lines);

}  // namespace cpictest
