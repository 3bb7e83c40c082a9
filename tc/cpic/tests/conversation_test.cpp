// The CPI-C conversation layer over real conversations of the emulated
// LU 6.2: the SNA-server stand-in starts the task for an attach, the partner
// double speaks the frames from their byte layout, and the task drives the
// layer step by step.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tc/cpic/tests/support/cpic_support.h"

namespace {

using cpictest::has_line;
using cpictest::joined;
using cpictest::logged;
using cpictest::outcome;

// The FNV-1a sum of a record of `total` bytes (LL included) whose payload
// byte i is i mod 251: what both doubles fill records with.
std::string pattern_sum(unsigned total) {
    uint32_t h = 2166136261u;
    for (unsigned i = 0; i + 2 < total; ++i) h = (h ^ static_cast<uint8_t>(i % 251)) * 16777619u;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", h);
    return text;
}

// The task's line for a receive that left a record of `total` bytes
// (`more`: its LL's top bit is set).
std::string recv_line(unsigned rc, unsigned total, unsigned pending, unsigned allocated,
                      const char* sense = "00000000", bool more = false) {
    char text[160];
    std::snprintf(text, sizeof text, "recv %u len=%u ll=%04x sum=%s pending=%u allocated=%u sense=%s", rc, total,
                  total | (more ? 0x8000u : 0u), pattern_sum(total).c_str(), pending, allocated, sense);
    return text;
}
std::string recv_empty(unsigned rc, unsigned pending, unsigned allocated, const char* sense = "00000000") {
    char text[160];
    std::snprintf(text, sizeof text, "recv %u len=0 ll=0000 sum=00000000 pending=%u allocated=%u sense=%s", rc, pending,
                  allocated, sense);
    return text;
}

std::string partner_record(unsigned total) {
    char text[40];
    std::snprintf(text, sizeof text, "record %04x %s", total, pattern_sum(total).c_str());
    return text;
}

// A raw DATA frame holding the first 4 bytes of a 16-byte record, with the
// given code, as hex for the partner's raw step.
std::string part_record_frame(const char* code) { return std::string("raw:03") + code + "0000000000040010AAAA"; }

struct rcv_case {
    const char* name;
    std::vector<std::string> partner;   // after the attach
    std::string task;                   // after "- accept"
    std::vector<std::string> task_lines;
    std::vector<std::string> partner_lines;
    std::vector<uint32_t> logs;         // messages logged at least once
    bool stamped;                       // the failed-allocation time of CONN1 was written
};

class cpic_conversation : public cpictest::cpic_node {
protected:
    // Each case on its own attach: the task accepts and runs its steps, the
    // partner attaches for SNAD007 and runs its own; no case ends the node.
    template <size_t N>
    void run_cases(const rcv_case (&cases)[N]) {
        for (const rcv_case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> partner = {"attach:SNAD007"};
            partner.insert(partner.end(), c.partner.begin(), c.partner.end());
            const outcome o = attach("- accept " + c.task, partner);
            ASSERT_TRUE(o.started);
            EXPECT_EQ(o.partner_status, 0) << joined(o.partner);
            ASSERT_EQ(o.task.size(), c.task_lines.size() + 2) << joined(o.task);
            EXPECT_EQ(o.task[0], "accept 5 conn=1 allocated=1");
            for (size_t i = 0; i < c.task_lines.size(); ++i) EXPECT_EQ(o.task[i + 1], c.task_lines[i]);
            EXPECT_EQ(o.task.back(), "end");
            for (const std::string& line : c.partner_lines)
                EXPECT_TRUE(has_line(o.partner, line)) << joined(o.partner);
            for (uint32_t msg : c.logs) EXPECT_GE(logged(o, msg), 1u) << msg << "\n" << o.log;
            EXPECT_EQ(node.failed_alloc_time(1, 1) != 0, c.stamped);
            EXPECT_EQ(logged(o, 35845), 0u) << o.log;
            EXPECT_EQ(logged(o, 40494), 0u) << o.log;
        }
    }
};

// Receive outcomes of the layer: records whole and in pieces, the send
// right and the partner's deallocation with the last record and apart from
// it, and every way a partner can fail or break the protocol.
TEST_F(cpic_conversation, receive_gives_records_indications_and_failures) {
    const std::string rts = "raw:0500000000000000";
    const rcv_case cases[] = {
        {"send right with the last record", {"rec:10", "send::turn", "expect:dealloc:1"}, "recv1 recv1 dealloc:29",
         {recv_line(5, 10, 225, 1), recv_line(225, 10, 5, 1), "dealloc 5 pending=5 allocated=0"}, {"dealloc 1"}, {}, false},
        {"a held send right is dropped by an abnormal end", {"rec:10", "send::turn", "expect:dealloc:1"},
         "recv1 dealloc:29", {recv_line(5, 10, 225, 1), "dealloc 5 pending=5 allocated=0"}, {"dealloc 1"}, {}, false},
        {"send right apart", {"rec:10", "send", "turn", "expect:dealloc:1"}, "recv1 recv1 dealloc:29",
         {recv_line(5, 10, 5, 1), recv_empty(225, 5, 1), "dealloc 5 pending=5 allocated=0"}, {"dealloc 1"}, {}, false},
        {"deallocation with the last record", {"rec:10", "send::dealloc", "wait-close"}, "recv1 recv1",
         {recv_line(5, 10, 32, 0), recv_line(32, 10, 5, 0)}, {"eof"}, {40605}, false},
        {"held deallocation sends nothing", {"rec:10", "send::dealloc", "wait-close"}, "recv1 dealloc:29",
         {recv_line(5, 10, 32, 0), "dealloc 5 pending=5 allocated=0"}, {"eof"}, {40605}, false},
        {"deallocation apart", {"rec:10", "send", "dealloc", "wait-close"}, "recv1 recv1",
         {recv_line(5, 10, 5, 1), recv_empty(32, 5, 0)}, {"eof"}, {40605}, false},
        {"a record cut over many frames", {"rec:300", "rec:5", "send:7:turn", "expect:dealloc:1"},
         "recv1 recv1 recv1 dealloc:29",
         {recv_line(5, 300, 5, 1), recv_line(5, 5, 225, 1), recv_line(225, 5, 5, 1), "dealloc 5 pending=5 allocated=0"},
         {"dealloc 1"}, {}, false},
        {"deallocation inside a record", {part_record_frame("02"), "wait-close"}, "recv1",
         {"recv 32 len=4 ll=0010 sum=a6a07335 pending=5 allocated=0 sense=00000000"}, {"eof"}, {40605, 40495}, false},
        {"send right inside a record", {part_record_frame("01"), "expect:dealloc:1"}, "recv1 dealloc:29",
         {"recv 8 len=4 ll=0010 sum=a6a07335 pending=5 allocated=1 sense=100f0001", "dealloc 5 pending=5 allocated=0"},
         {"dealloc 1"}, {40495, 40571}, false},
        // The partner holds the send right from its attach on.
        {"a request to send from the side that holds the send right breaks the protocol",
         {rts, "rec:10", "send::turn", "expect:dealloc:2"}, "recv1", {recv_empty(6, 5, 0, "10086047")}, {"dealloc 2"},
         {40571}, false},
        {"partner's error, then a normal end is made abnormal", {"error", "expect:dealloc:1"}, "recv1 dealloc:31",
         {recv_empty(7, 5, 1), "dealloc 5 pending=5 allocated=0"}, {"dealloc 1"}, {40650}, false},
        {"partner's error cuts a record", {part_record_frame("00"), "error:1", "expect:dealloc:1"}, "recv1 dealloc:29",
         {recv_empty(7, 5, 1), "dealloc 5 pending=5 allocated=0"}, {"dealloc 1"}, {40650}, false},
        {"partner's service error", {"error:2", "expect:dealloc:1"}, "recv1 dealloc:29",
         {recv_empty(8, 5, 1, "100f0001"), "dealloc 5 pending=5 allocated=0"}, {"dealloc 1"}, {40570, 40571}, false},
        {"partner's service error, then a normal end is made abnormal", {"error:2", "expect:dealloc:1"},
         "recv1 dealloc:31", {recv_empty(8, 5, 1, "100f0001"), "dealloc 5 pending=5 allocated=0"}, {"dealloc 1"},
         {40570, 40571}, false},
        {"partner ends abnormally", {"dealloc:1", "wait-close"}, "recv1", {recv_empty(6, 5, 0, "10086048")}, {"eof"},
         {40606, 40571}, true},
        {"partner ends on a timer", {"dealloc:3", "wait-close"}, "recv1", {recv_empty(6, 5, 0, "10086048")}, {"eof"},
         {40606, 40570}, true},
        {"socket dropped", {"close"}, "recv1", {recv_empty(6, 5, 0, "10086047")}, {}, {40570, 40571}, false},
        {"a second attach breaks the protocol", {"frame:1:0:0", "expect:dealloc:2"}, "recv1",
         {recv_empty(6, 5, 0, "10086047")}, {"dealloc 2"}, {40571}, false},
        {"an oversized frame breaks the protocol", {"raw:0300000000010001", "expect:dealloc:2"}, "recv1",
         {recv_empty(6, 5, 0, "10086047")}, {"dealloc 2"}, {40571}, false},
        {"a record length below 2 breaks the protocol", {"raw:03000000000000020001", "expect:dealloc:2"}, "recv1",
         {recv_empty(6, 5, 0, "10086047")}, {"dealloc 2"}, {40571}, false},
        {"a continued record's length below 2 breaks the protocol", {"raw:03000000000000028001", "expect:dealloc:2"},
         "recv1", {recv_empty(6, 5, 0, "10086047")}, {"dealloc 2"}, {40571}, false},
        {"a record whose GDS variable goes on in the next", {"rec:300:more", "rec:6", "send:7:turn", "expect:dealloc:1"},
         "recv1 recv1 recv1 dealloc:29",
         {recv_line(5, 300, 5, 1, "00000000", true), recv_line(5, 6, 225, 1), recv_line(225, 6, 5, 1),
          "dealloc 5 pending=5 allocated=0"},
         {"dealloc 1"}, {}, false},
    };
    run_cases(cases);
}

// Sending: the held data travels with the send right or the normal
// deallocation, and what the partner says while this side sends is
// reported on the send.
TEST_F(cpic_conversation, send_carries_indications_and_reports_the_partner) {
    // The partner's turn-around and its next frame in one write, so that the
    // next frame is there when the task sends.
    const std::string turn_with = "raw:030100000000000400040001";
    const rcv_case cases[] = {
        {"normal end flushes the records", {"rec:4", "send::turn", "recv"}, "recv1 recv1 send:10,20 dealloc:31",
         {recv_line(5, 4, 225, 1), recv_line(225, 4, 5, 1), "send 5 len=0 allocated=1 sense=00000000",
          "dealloc 5 pending=5 allocated=0"},
         {"data 30 2", partner_record(10), partner_record(20)}, {40569}, false},
        {"the send right goes with the data", {"rec:4", "send::turn", "recv", "rec:6", "send::dealloc", "wait-close"},
         "recv1 recv1 send:10 recv1 recv1",
         {recv_line(5, 4, 225, 1), recv_line(225, 4, 5, 1), "send 5 len=0 allocated=1 sense=00000000",
          recv_line(5, 6, 32, 0), recv_line(32, 6, 5, 0)},
         {"data 10 1", partner_record(10)}, {40605}, false},
        // Written before the partner saw the turn, which answers it.
        {"a request to send that crossed the turn is dropped",
         {"rec:4", "send::turn", "wait-readable", "rts", "recv", "rec:6", "send::dealloc", "wait-close"},
         "recv1 recv1 send:10 recv1 recv1",
         {recv_line(5, 4, 225, 1), recv_line(225, 4, 5, 1), "send 5 len=0 allocated=1 sense=00000000",
          recv_line(5, 6, 32, 0), recv_line(32, 6, 5, 0)},
         {"data 10 1", partner_record(10)}, {40605}, false},
        {"request to send while sending", {turn_with + "0500000000000000", "recv"}, "recv1 recv1 send:10 dealloc:31",
         {recv_line(5, 4, 225, 1), recv_line(225, 4, 5, 1), "send 8 len=0 allocated=1 sense=00000000",
          "dealloc 5 pending=5 allocated=0"},
         {"data 10 2", partner_record(10)}, {40604}, false},
        {"partner's error while sending", {turn_with + "0600000000000000", "expect:dealloc:1"},
         "recv1 recv1 send:10 dealloc:31",
         {recv_line(5, 4, 225, 1), recv_line(225, 4, 5, 1), "send 7 len=0 allocated=1 sense=00000000",
          "dealloc 5 pending=5 allocated=0"},
         {"dealloc 1"}, {40650}, false},
        {"partner ends abnormally while this side sends", {turn_with + "0701000000000000", "wait-close"},
         "recv1 recv1 send:10",
         {recv_line(5, 4, 225, 1), recv_line(225, 4, 5, 1), "send 6 len=0 allocated=0 sense=10086048"}, {"eof"},
         {40606, 40572}, true},
        {"an abnormal end still delivers what was sent before it", {"rec:4", "send::turn", "recv"},
         "recv1 recv1 send:10 dealloc:29",
         {recv_line(5, 4, 225, 1), recv_line(225, 4, 5, 1), "send 5 len=0 allocated=1 sense=00000000",
          "dealloc 5 pending=5 allocated=0"},
         {"data 10 0", partner_record(10), "dealloc 1"}, {}, false},
        {"partner's service error while sending, then a normal end is made abnormal",
         {turn_with + "0602000000000000", "expect:dealloc:1"}, "recv1 recv1 send:10 dealloc:31",
         {recv_line(5, 4, 225, 1), recv_line(225, 4, 5, 1), "send 8 len=0 allocated=1 sense=100f0001",
          "dealloc 5 pending=5 allocated=0"},
         {"dealloc 1"}, {40570, 40572}, false},
    };
    run_cases(cases);
}

// A normal deallocation (flush) is this side's alone: what the partner said
// since this side got the send right is not reported on it.
TEST_F(cpic_conversation, normal_end_is_not_refused_by_the_partner) {
    const std::string turn_with = "raw:030100000000000400040001";
    const std::vector<std::string> ended = {recv_line(5, 4, 225, 1), recv_line(225, 4, 5, 1),
                                            "dealloc 5 pending=5 allocated=0"};
    const rcv_case cases[] = {
        {"the partner's error", {turn_with + "0600000000000000", "expect:dealloc:0"}, "recv1 recv1 dealloc:31", ended,
         {"dealloc 0"}, {40569}, false},
        {"the partner's service error", {turn_with + "0602000000000000", "expect:dealloc:0"}, "recv1 recv1 dealloc:31",
         ended, {"dealloc 0"}, {40569}, false},
        {"the partner's abnormal end", {turn_with + "0701000000000000", "wait-close"}, "recv1 recv1 dealloc:31", ended,
         {"eof"}, {40569}, false},
        {"a partner that breaks the protocol", {turn_with + "0700000000000000", "expect:dealloc:2"},
         "recv1 recv1 dealloc:31", ended, {"dealloc 2"}, {40569}, false},
    };
    run_cases(cases);
}

// The error signal: signalled, omitted after the partner's deallocation,
// and ending the conversation (not the node) when the partner was itself
// signalling an error.
TEST_F(cpic_conversation, error_signal) {
    const rcv_case cases[] = {
        {"signalled while receiving", {"rec:4", "send", "expect:error:0", "expect:dealloc:0"},
         "recv1 error dealloc:31",
         {recv_line(5, 4, 5, 1), "error 5 pending=5 allocated=1 sense=00000000", "dealloc 5 pending=5 allocated=0"},
         {"error 0", "dealloc 0"}, {40569}, false},
        {"omitted after the deallocation came with the record", {"rec:4", "send::dealloc", "wait-close"}, "recv1 error",
         {recv_line(5, 4, 32, 0), "error 32 pending=5 allocated=0 sense=00000000"}, {"eof"}, {40605}, false},
        {"meets the partner's deallocation", {"raw:030000000000000400040001" "0700000000000000", "wait-close"},
         "recv1 error", {recv_line(5, 4, 5, 1), "error 32 pending=5 allocated=0 sense=00000000"}, {"eof"}, {40605},
         false},
        {"meets the partner's own error", {"raw:030000000000000400040001" "0600000000000000", "expect:dealloc:1"},
         "recv1 error", {recv_line(5, 4, 5, 1), "error 26 pending=5 allocated=0 sense=00000000"}, {"dealloc 1"},
         {40650}, false},
    };
    run_cases(cases);
}

// The stand-in starts the task for the two TP names and refuses others;
// the accept binds the first LU 6.2 connection with the attach's mode name.
TEST_F(cpic_conversation, stand_in_starts_the_tp_and_accept_binds_by_mode_name) {
    struct bind_case {
        const char* tp;
        const char* mode;
        bool started;
        std::string accept_line;   // empty: not started
    };
    const bind_case cases[] = {
        {"SNAD007", "MODE1", true, "accept 5 conn=1 allocated=1"},
        {"SNAD008", "MODE2", true, "accept 5 conn=2 allocated=1"},   // CONN2 before CONN3
        {"SNAD007", "EIGHTCHR", true, "accept 5 conn=4 allocated=1"},
        {"SNAD007", "NOMODE", true, "accept 67 conn=0 allocated=0"},
        {"SNAD009", "MODE1", false, ""},
        {"snad007", "MODE1", false, ""},
    };
    for (const bind_case& c : cases) {
        SCOPED_TRACE(std::string(c.tp) + " " + c.mode);
        const std::string attach_step = std::string("attach:") + c.tp + ":" + c.mode;
        const outcome o = attach("- accept exit", {attach_step, c.started ? "expect:dealloc:1" : "expect:reject:9"});
        EXPECT_EQ(o.partner_status, 0) << joined(o.partner);
        EXPECT_EQ(o.started, c.started);
        if (!c.started) continue;
        ASSERT_FALSE(o.task.empty());
        EXPECT_EQ(o.task[0], c.accept_line);
        EXPECT_EQ(o.task.back(), "end");
        if (c.accept_line.rfind("accept 67", 0) == 0) {
            EXPECT_NE(tcptest::msg_lines(o.log, 40566).find("partner LU NETC.LU1 with mode NOMODE"), std::string::npos) << o.log;
        } else {
            EXPECT_EQ(logged(o, 40565), 1u);
        }
    }
    // A first frame that is not an ATTACH: the connection is closed.
    const outcome bad = attach("- accept", {"frame:3:0:4", "expect:eof"});
    EXPECT_FALSE(bad.started);
    EXPECT_EQ(bad.partner_status, 0) << joined(bad.partner);
}

// A refused attach is answered with an abnormal deallocation, also while
// the workspace is still being created; a task started without an attach
// accepts nothing.
TEST_F(cpic_conversation, refusals_end_the_attach_abnormally) {
    for (const char* refusal : {"reject", "reject-early"}) {
        SCOPED_TRACE(refusal);
        const outcome o = attach(std::string("- ") + refusal, {"attach:SNAD008:MODE2", "expect:dealloc:1"});
        EXPECT_EQ(o.partner_status, 0) << joined(o.partner);
        ASSERT_FALSE(o.task.empty());
        if (std::string(refusal) == "reject") {
            EXPECT_EQ(o.task[0], "reject conn=65535 allocated=0");
        }
    }
    const outcome none = allocate("- accept reject", {}, "", false);
    ASSERT_EQ(none.task.size(), 3u) << joined(none.task);
    EXPECT_EQ(none.task[0], "accept 67 conn=65535 allocated=0");
    EXPECT_NE(tcptest::msg_lines(none.log, 40570).find("CMACCP failed with return code CM_PROGRAM_STATE_CHECK"), std::string::npos)
        << none.log;
    EXPECT_EQ(logged(none, 40564), 2u);   // the accept and the refusal both found no attach
}

// A router start allocates through the side information and sends first;
// a failed allocation stamps the connection's failed-allocation time.
TEST_F(cpic_conversation, allocation_through_side_information) {
    const outcome ok = allocate("1 alloc send:10 recv1 recv1 dealloc:31",
                                {"expect-attach", "recv", "rec:4", "send::turn", "expect:dealloc:0"});
    EXPECT_EQ(ok.partner_status, 0) << joined(ok.partner);
    ASSERT_EQ(ok.task.size(), 6u) << joined(ok.task);
    EXPECT_EQ(ok.task[0], "alloc 5 allocated=1 sense=00000000");
    EXPECT_EQ(ok.task[2], recv_line(5, 4, 225, 1));
    EXPECT_EQ(ok.task[4], "dealloc 5 pending=5 allocated=0");
    EXPECT_TRUE(has_line(ok.partner, "dealloc 0")) << joined(ok.partner);
    EXPECT_TRUE(has_line(ok.partner, "attach SNAD007 MODE1 NETA.LUA")) << joined(ok.partner);
    EXPECT_TRUE(has_line(ok.partner, "data 10 1")) << joined(ok.partner);
    EXPECT_EQ(logged(ok, 40567), 1u);
    EXPECT_EQ(node.failed_alloc_time(1, 1), 0u);

    struct fail_case {
        const char* name;
        uint16_t conn;
        std::vector<std::string> partner;   // empty: nobody listens
        std::string steps;
        std::string first_line;
        std::string call;          // the failing call in 40570
        std::string second_line;   // empty: none
    };
    const fail_case failures[] = {
        {"nobody at the address", 2, {}, "alloc", "alloc 28 allocated=0 sense=10086046",
         "CMALLC failed with return code CM_ALLOCATE_FAILURE_RETRY (connection CONN2)", ""},
        {"no side information", 4, {}, "alloc", "alloc 28 allocated=0 sense=10086046",
         "CMINIT failed with return code CM_PROGRAM_PARAMETER_CHECK (connection CONN4)", ""},
        {"the partner refuses the attach", 1, {"expect-attach", "reject:10", "wait-close"}, "alloc recv1",
         "alloc 5 allocated=1 sense=00000000", "CMRCV failed with return code CM_TP_NOT_AVAILABLE_NO_RETRY (connection CONN1)",
         recv_empty(6, 5, 0, "10086046")},
    };
    for (const fail_case& f : failures) {
        SCOPED_TRACE(f.name);
        const outcome o = allocate(std::to_string(f.conn) + " " + f.steps, f.partner, "", !f.partner.empty());
        ASSERT_FALSE(o.task.empty());
        EXPECT_EQ(o.task[0], f.first_line);
        if (!f.second_line.empty()) {
            EXPECT_EQ(o.task.at(1), f.second_line);
        }
        EXPECT_NE(tcptest::msg_lines(o.log, 40570).find(f.call), std::string::npos) << o.log;
        EXPECT_NE(node.failed_alloc_time(f.conn, 1), 0u);
        EXPECT_EQ(node.failed_alloc_time(f.conn, 0), 0u);
    }
}

// Calls the layer's callers must never make end the process as a fatal
// internal error that names the function.
TEST_F(cpic_conversation, misuse_is_a_fatal_internal_error) {
    struct misuse {
        const char* steps;
        std::vector<std::string> partner;
        const char* function;
    };
    const misuse cases[] = {
        {"- accept accept", {"attach:SNAD007", "recv"}, "tu_accept_conv"},
        {"- accept recv1 dealloc:31", {"attach:SNAD007", "rec:10", "send::turn", "recv"}, "tu_dealloc_conv"},
        {"- accept recv1 recv1 dealloc:29 dealloc:29", {"attach:SNAD007", "rec:10", "send::turn", "recv"},
         "tu_dealloc_conv"},
        {"- accept recv1 send:10", {"attach:SNAD007", "rec:10", "send::turn", "recv"}, "tu_send_conv_mgr"},
        // The partner's deallocation, held back and then consumed, leaves nothing to signal on.
        {"- accept recv1 recv1 error", {"attach:SNAD007", "rec:10", "send::dealloc", "recv"}, "tu_send_error"},
    };
    for (const misuse& c : cases) {
        SCOPED_TRACE(c.steps);
        const outcome o = attach(c.steps, c.partner);
        EXPECT_NE(tcptest::msg_lines(o.log, 35845).find(std::string(c.function) + ", module moxtufsm"),
                  std::string::npos)
            << o.log;
        ASSERT_FALSE(o.task.empty());
        EXPECT_NE(o.task.back(), "end");
    }
    const outcome tcp = allocate("0 alloc", {}, "", false);
    EXPECT_NE(tcptest::msg_lines(tcp.log, 35845).find("tu_allocate_conv, module moxtufsm"), std::string::npos)
        << tcp.log;
}

// The same conversations over loopback TCP: the stand-in listening at
// host:port, and a partner allocated to through side information naming one.
TEST_F(cpic_conversation, conversations_over_tcp) {
    use_tcp();
    const outcome attached = attach("- accept recv1 recv1 send:10 dealloc:31",
                                    {"attach:SNAD008:MODE2", "rec:4", "send::turn", "recv"});
    EXPECT_EQ(attached.partner_status, 0) << joined(attached.partner);
    const std::vector<std::string> want = {"accept 5 conn=2 allocated=1", recv_line(5, 4, 225, 1),
                                           recv_line(225, 4, 5, 1), "send 5 len=0 allocated=1 sense=00000000",
                                           "dealloc 5 pending=5 allocated=0", "end"};
    EXPECT_EQ(attached.task, want);
    EXPECT_TRUE(has_line(attached.partner, "data 10 2")) << joined(attached.partner);

    const outcome allocated = allocate("1 alloc send:10 dealloc:31", {"expect-attach", "recv"});
    EXPECT_EQ(allocated.partner_status, 0) << joined(allocated.partner);
    ASSERT_FALSE(allocated.task.empty());
    EXPECT_EQ(allocated.task[0], "alloc 5 allocated=1 sense=00000000");
    EXPECT_TRUE(has_line(allocated.partner, "attach SNAD007 MODE1 NETA.LUA")) << joined(allocated.partner);
    EXPECT_TRUE(has_line(allocated.partner, "data 10 2")) << joined(allocated.partner);
}

// Both ends speak through our CPI-C: the turns, the combined indications
// and the normal end that one side's layer gives are what the other's sees.
TEST_F(cpic_conversation, both_ends_through_the_layer) {
    const outcome o = attach_by_task("- accept recv1 recv1 send:6 recv1 recv1",
                                     "1 alloc send:10 recv1 recv1 send:20 dealloc:31");
    const std::vector<std::string> accepted = {"accept 5 conn=1 allocated=1",
                                               recv_line(5, 10, 225, 1),
                                               recv_line(225, 10, 5, 1),
                                               "send 5 len=0 allocated=1 sense=00000000",
                                               recv_line(5, 20, 32, 0),
                                               recv_line(32, 20, 5, 0),
                                               "end"};
    const std::vector<std::string> allocated = {"alloc 5 allocated=1 sense=00000000",
                                                "send 5 len=0 allocated=1 sense=00000000",
                                                recv_line(5, 6, 225, 1),
                                                recv_line(225, 6, 5, 1),
                                                "send 5 len=0 allocated=1 sense=00000000",
                                                "dealloc 5 pending=5 allocated=0",
                                                "end"};
    EXPECT_TRUE(o.started);
    EXPECT_EQ(o.task, accepted);
    EXPECT_EQ(o.allocator, allocated);
    EXPECT_EQ(logged(o, 40565), 1u);
    EXPECT_EQ(logged(o, 40567), 1u);
}

TEST_F(cpic_conversation, side_information_and_return_code_names) {
    const outcome o = allocate("1 info rc:0 rc:61440 rc:35 rc:-1 rc:134", {}, "", false);
    const std::vector<std::string> want = {"info 0 lu=NETC.LU1 mode=MODE1", "rc CM_OK", "rc WCPICALREADY", "rc 35",
                                           "rc -1", "rc CM_RESOURCE_FAILURE_RETRY_BO", "end"};
    EXPECT_EQ(o.task, want);
    const outcome missing = allocate("4 info", {}, "", false);
    ASSERT_FALSE(missing.task.empty());
    EXPECT_EQ(missing.task[0], "info 1 lu= mode=");
    EXPECT_NE(tcptest::msg_lines(missing.log, 40597).find("NOSUCH for connection CONN "), std::string::npos) << missing.log;
}

}  // namespace
