// The CPI-C return-code tables of the conversation layer, row by row: the
// emulation is told to give a return code (and outputs) at the n-th call
// of a verb, on a real attached or allocated conversation, and the layer's
// result, workspace, logs and the partner's view are checked.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tc/cpic/tests/support/cpic_support.h"

namespace {

using cpictest::has_line;
using cpictest::joined;
using cpictest::logged;
using cpictest::outcome;

struct rc_case {
    rc_case(std::string f, std::string l, std::vector<uint32_t> m, bool s = false, std::string p = "",
            std::string c = "")
        : faults(std::move(f)), line(std::move(l)), logs(std::move(m)), stamped(s), partner_line(std::move(p)),
          code(std::move(c)) {}
    std::string faults;             // ZEL_CPIC_FAULTS
    std::string line;               // the step's line; empty: the node is ended (tu_shutdown)
    std::vector<uint32_t> logs;     // the layer's failure messages, in the order logged
    bool stamped;                   // CONN's failed-allocation time (receive direction) was written
    std::string partner_line;       // a line the partner recorded; empty: not checked
    std::string code;               // the code in 40571-40573 (8 hex digits); empty: the line's sense
};

// The layer's messages about failures and the partner.
constexpr uint32_t watched[] = {40495, 40564, 40566, 40568, 40570, 40571, 40572,
                                40573, 40604, 40605, 40606, 40607, 40649, 40650};
bool is_watched(uint32_t msg) {
    for (uint32_t m : watched)
        if (m == msg) return true;
    return false;
}

// The layer's messages about failures and the partner, in the order logged.
std::vector<uint32_t> layer_messages(const outcome& o) {
    std::vector<uint32_t> seq;
    std::istringstream lines(o.log);
    for (std::string line; std::getline(lines, line);)
        for (uint32_t m : watched)
            if (line.find("] " + std::to_string(m) + " ") != std::string::npos) seq.push_back(m);
    return seq;
}

// The insert that names the call whose code a row forces.
std::string call_insert(const std::string& faults) {
    std::string call = faults.substr(0, faults.find('@'));
    for (char& ch : call) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return call == "XCSCST" ? "CXSCST" : call;
}

// The line of a receive that left nothing in the buffer.
std::string recv_line(unsigned rc, unsigned pending, unsigned allocated, const char* sense = "00000000") {
    char text[128];
    std::snprintf(text, sizeof text, "recv %u len=0 ll=0000 sum=00000000 pending=%u allocated=%u sense=%s", rc, pending,
                  allocated, sense);
    return text;
}
std::string send_line(unsigned rc, unsigned allocated, const char* sense = "00000000") {
    return "send " + std::to_string(rc) + " len=0 allocated=" + std::to_string(allocated) + " sense=" + sense;
}
std::string error_line(unsigned rc, unsigned allocated) {
    return "error " + std::to_string(rc) + " pending=5 allocated=" + std::to_string(allocated) + " sense=00000000";
}

// Rows for every code of a group that the layer treats alike.
void add_group(std::vector<rc_case>& rows, const char* verb, std::initializer_list<int> codes, const char* outputs,
               const std::string& line, std::vector<uint32_t> logs, bool stamped, const std::string& partner = "",
               const std::string& code = "") {
    for (int rc : codes)
        rows.push_back({std::string(verb) + "@1=" + std::to_string(rc) + outputs, line, logs, stamped, partner, code});
}

class cpic_return_codes : public cpictest::cpic_node {
protected:
    // Runs each row; the step under test is the task's line at `index`.
    void check(const rc_case& c, const outcome& o, size_t index, uint16_t conn, const std::string& conn_insert) {
        if (c.line.empty()) {
            EXPECT_GE(logged(o, 40494), 1u) << o.log;   // all transmission tasks end
            EXPECT_LE(o.task.size(), index) << joined(o.task);
        } else {
            ASSERT_GT(o.task.size(), index) << joined(o.task) << o.log;
            EXPECT_EQ(o.task[index], c.line);
            EXPECT_EQ(o.task.back(), "end") << joined(o.task);
            EXPECT_EQ(logged(o, 40494), 0u) << o.log;
        }
        std::vector<uint32_t> failures;
        for (uint32_t msg : c.logs) {
            if (is_watched(msg))
                failures.push_back(msg);
            else
                EXPECT_GE(logged(o, msg), 1u) << msg << "\n" << o.log;
        }
        EXPECT_EQ(layer_messages(o), failures) << o.log;
        // The failed call's message names the call and the connection (none
        // before one is bound); the code message carries the row's code.
        const std::string named = conn_insert.empty() ? "(connection )" : "connection " + conn_insert;
        for (uint32_t msg : {40570u, 40649u, 40650u}) {
            const std::string text = tcptest::msg_lines(o.log, msg);
            if (text.empty()) continue;
            const std::string first = text.substr(0, text.find('\n'));
            EXPECT_NE(first.find(" " + call_insert(c.faults) + " "), std::string::npos) << first;
            EXPECT_NE(first.find(named), std::string::npos) << first;
        }
        const size_t sense_at = c.line.find("sense=");
        const std::string code = !c.code.empty() ? c.code : sense_at == std::string::npos ? "" : c.line.substr(sense_at + 6, 8);
        for (uint32_t msg : {40571u, 40572u, 40573u}) {
            const std::string text = tcptest::msg_lines(o.log, msg);
            if (!text.empty()) {
                EXPECT_NE(text.find("code " + code + "."), std::string::npos) << text;
            }
        }
        EXPECT_EQ(node.failed_alloc_time(conn, 1) != 0, c.stamped);
        if (!c.partner_line.empty()) {
            EXPECT_TRUE(has_line(o.partner, c.partner_line)) << joined(o.partner);
        }
        EXPECT_EQ(logged(o, 35845), 0u) << o.log;
    }
    // An attached conversation on CONN1: the task accepts and runs `steps`;
    // the partner attaches, runs `partner` and records what comes back.
    void run_attached(const std::vector<rc_case>& rows, const std::string& steps,
                      const std::vector<std::string>& partner, size_t index) {
        std::vector<std::string> partner_steps = {"attach:SNAD007"};
        partner_steps.insert(partner_steps.end(), partner.begin(), partner.end());
        for (const rc_case& c : rows) {
            SCOPED_TRACE(c.faults);
            check(c, attach("- " + steps, partner_steps, c.faults), index, 1, "CONN1");
        }
    }
};

// Receive: every outcome row of the receive manager's classification.
TEST_F(cpic_return_codes, receive_table) {
    std::vector<rc_case> rows = {
        {"cmrcv@1=0/2/0/0", recv_line(5, 5, 1), {}},
        {"cmrcv@1=0/3/0/0 cmrcv@2=0/2/0/0", recv_line(5, 5, 1), {}},   // a part: received again at once
        {"cmrcv@1=0/0/1/0", recv_line(225, 5, 1), {}},
        {"cmrcv@1=0/2/1/0", recv_line(5, 225, 1), {}},
        {"cmrcv@1=0/2/0/1", recv_line(8, 5, 1, "100f0001"), {40495, 40571}},
        {"cmrcv@1=0/3/1/0", recv_line(8, 5, 1, "100f0001"), {40495, 40571}},
        {"cmrcv@1=0/2/2/0", recv_line(8, 5, 1, "100f0001"), {40495, 40571}},
        {"cmrcv@1=0/0/3/1", recv_line(8, 5, 1, "100f0001"), {40495, 40571}},
        {"cmrcv@1=0/0/4/0", recv_line(8, 5, 1, "100f0001"), {40495, 40571}},
        {"cmrcv@1=0/0/0/0", "", {40495}},
        {"cmrcv@1=0/1/0/0", "", {40495}},
        {"cmrcv@1=0/1/1/0", "", {40495}},
        {"cmrcv@1=0/2/5/0", "", {40495}},
        {"cmrcv@1=18/0/0/0", recv_line(32, 5, 0), {40605}},
        {"cmrcv@1=18/2/0/0", recv_line(5, 32, 0), {40605}},
        {"cmrcv@1=18/3/0/0", recv_line(32, 5, 0), {40605, 40495}},
        {"cmrcv@1=18/1/0/0", "", {40605, 40495}},
        {"cmrcv@1=20", recv_line(6, 5, 0, "10086047"), {40649, 40571}, false, "dealloc 1"},
    };
    add_group(rows, "cmrcv", {3, 5, 6, 8, 9, 10, 11}, "", recv_line(6, 5, 0, "10086046"), {40570, 40571}, true);
    add_group(rows, "cmrcv", {17, 30, 31}, "", recv_line(6, 5, 0, "10086048"), {40570, 40606, 40571}, true);
    add_group(rows, "cmrcv", {21, 22, 23}, "", recv_line(7, 5, 1), {40650}, false);
    add_group(rows, "cmrcv", {26, 27}, "", recv_line(6, 5, 0, "10086047"), {40570, 40571}, false);
    add_group(rows, "cmrcv", {32, 33, 34}, "", recv_line(8, 5, 1, "100f0001"), {40570, 40571}, false);
    add_group(rows, "cmrcv", {1, 7, 19, 24, 25, 35}, "", "", {40570}, false);
    run_attached(rows, "accept recv1", {"recv"}, 1);
}

// Send_Data: every row of the send manager's classification; the data
// length is 0 afterwards whatever happened.
TEST_F(cpic_return_codes, send_table) {
    std::vector<rc_case> rows = {
        {"cmsend@1=0", send_line(5, 1), {}},
        {"cmsend@1=0/0/0/1", send_line(8, 1), {40604}},
        {"cmsend@1=22", send_line(7, 1), {40650}},
        {"cmsend@1=33", send_line(8, 1, "100f0001"), {40570, 40572}},
        {"cmsend@1=20", send_line(6, 0, "10086047"), {40649, 40572}, false, "dealloc 1"},
    };
    add_group(rows, "cmsend", {3, 5, 6, 8, 9, 10, 11}, "", send_line(6, 0, "10086046"), {40570, 40572}, true);
    add_group(rows, "cmsend", {17, 30, 31}, "", send_line(6, 0, "10086048"), {40570, 40606, 40572}, true);
    add_group(rows, "cmsend", {26, 27}, "", send_line(6, 0, "10086047"), {40570, 40572}, false);
    add_group(rows, "cmsend", {18, 21, 24, 25, 32}, "", "", {40570}, false);
    run_attached(rows, "accept recv1 recv1 send:10", {"rec:4", "send::turn", "recv"}, 3);
}

// Send_Error: results 7, 27, 28 and 29 end the conversation (abnormally
// where it is still held) and come back as a failed signal; the
// workspace's sense code is never touched.
TEST_F(cpic_return_codes, send_error_table) {
    std::vector<rc_case> rows = {
        {"cmserr@1=0", error_line(5, 1), {}},
        {"cmserr@1=18", error_line(32, 0), {40605}},
        {"cmserr@1=20", error_line(26, 0), {40649, 40573}, false, "dealloc 1", "10086047"},
        {"cmserr@1=22", error_line(26, 0), {40650}, false, "dealloc 1"},
        {"cmserr@1=33", error_line(26, 0), {40570, 40573}, false, "dealloc 1", "100f0001"},
    };
    add_group(rows, "cmserr", {3, 5, 6, 8, 9, 10, 11}, "", error_line(26, 0), {40570, 40573}, true, "", "10086046");
    add_group(rows, "cmserr", {17, 30, 31}, "", error_line(26, 0), {40570, 40606, 40573}, true, "", "10086048");
    add_group(rows, "cmserr", {26, 27}, "", error_line(26, 0), {40570, 40573}, false, "", "10086047");
    add_group(rows, "cmserr", {21, 23, 24, 25, 32, 34}, "", "", {40570}, false);
    run_attached(rows, "accept recv1 error", {"rec:4", "send", "recv"}, 2);
}

// Accepting: the accept's own outcome (also after CM_OPERATION_INCOMPLETE),
// and an accepted conversation that cannot be bound is ended abnormally.
TEST_F(cpic_return_codes, accept_table) {
    const std::vector<rc_case> rows = {
        {"cmaccp@1=35", "accept 5 conn=1 allocated=1", {40565}},
        {"cmaccp@1=20", "accept 67 conn=65535 allocated=0", {40649}, false, "eof"},
        {"cmaccp@1=25", "accept 67 conn=65535 allocated=0", {40570, 40564}, false, "eof"},
        {"cmaccp@1=9", "accept 67 conn=65535 allocated=0", {40570}, false, "eof"},
        {"cmepln@1=20", "accept 67 conn=65535 allocated=0", {40649}, false, "dealloc 1"},
        {"cmepln@1=24", "accept 67 conn=65535 allocated=0", {40570}, false, "dealloc 1"},
        {"cmemn@1=25", "accept 67 conn=65535 allocated=0", {40570}, false, "dealloc 1"},
    };
    for (const rc_case& c : rows) {
        SCOPED_TRACE(c.faults);
        check(c, attach("- accept", {"attach:SNAD007", "recv"}, c.faults), 0, 1, "");
    }
}

// Allocating: each call of the chain failing, and the deallocation that
// follows a failure that leaves an identifier.
TEST_F(cpic_return_codes, allocate_and_deallocate_tables) {
    const std::string alloc28 = "alloc 28 allocated=0 sense=10086046";
    const std::string alloc29 = "alloc 29 allocated=1 sense=10086046";
    std::vector<rc_case> rows = {
        {"cminit@1=24", alloc28, {40570, 40568}, true},
        {"cminit@1=20", alloc28, {40649, 40568}, true},
        {"cmsct@1=24", alloc29, {40570, 40568}, true},
        {"xcscst@1=24", alloc29, {40570, 40568}, true},
        {"cmallc@1=19", alloc29, {40570, 40607, 40568}, true},
        {"cmallc@1=20", alloc29, {40649, 40568}, true},
        // A resource failure takes the identifier away: the deallocation's
        // two calls answer with a parameter check.
        {"cmallc@1=27", alloc29, {40570, 40568, 40570, 40570}, true},
        {"cmflus@1=27", alloc29, {40570, 40568, 40570, 40570}, true},
    };
    add_group(rows, "cmallc", {1, 2, 7}, "", alloc28, {40570, 40568}, true);
    for (const rc_case& c : rows) {
        SCOPED_TRACE(c.faults);
        // An identifier that is held is deallocated abnormally; one that the
        // failure took away answers the deallocation with a parameter check,
        // which ends the conversation quietly after a failed allocation.
        const bool held = c.line == alloc29;
        // Only a real Allocate reaches the partner.
        const bool reaches_partner = c.faults.rfind("cmflus", 0) == 0;
        const outcome o = allocate(held ? "1 alloc dealloc:29" : "1 alloc", {"expect-attach", "recv"}, c.faults,
                                   reaches_partner);
        check(c, o, 0, 1, "CONN1");
        if (held) {
            ASSERT_EQ(o.task.size(), 3u) << joined(o.task);
            EXPECT_EQ(o.task[1], "dealloc 5 pending=5 allocated=0");
        }
    }
    // Deallocate's own return codes: 20 ends the conversation, 24 outside a
    // failed allocation ends every transmission task.
    const std::vector<rc_case> deallocs = {
        {"cmdeal@1=20", "dealloc 5 pending=5 allocated=0", {40649}},
        {"cmdeal@1=24", "", {40570}},
        {"cmdeal@1=25", "", {40570}},
    };
    for (const rc_case& c : deallocs) {
        SCOPED_TRACE(c.faults);
        check(c, attach("- accept dealloc:29", {"attach:SNAD007", "recv"}, c.faults), 1, 1, "CONN1");
    }
}

}  // namespace
