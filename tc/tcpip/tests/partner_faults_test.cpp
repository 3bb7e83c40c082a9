// A task of the layer against a partner double that misbehaves: it stalls
// past the time-out, closes or aborts the connection at any point, sends
// units that break the protocol, and paces slowly. The task always ends by
// itself, with exit code 0, and reports what it met.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tc/tcpip/tests/support/conv_support.h"

namespace {

using tcptest::count_msg;
using tcptest::msg_lines;
using tcptest::process;

// process::wait returns -1 when it had to kill the process, which is no wait status, so the sign
// is tested before the macros.
bool ended_normally(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// What remains of one run: everything is copied out before the node's folder and the record file
// are deleted.
struct outcome {
    std::string task;            // the task's output
    std::vector<std::string> record;   // the partner's record
    std::string log;
    // Measured from just before the task is started until its exit has been collected; the pacing
    // test derives its limit on CHECKs from it.
    double seconds = 0;          // how long the task ran
};

// Node A (NETA.NODEA, connection TOB with select_timeout `timeout`); its
// direction-0 task allocates to the listening partner and runs `steps`.
outcome allocate_against(const std::vector<std::string>& partner_steps, const std::vector<std::string>& steps,
                         int timeout = 5) {
    // Declared before the two processes and so destroyed after them: a process still running is
    // killed before its node folder is removed.
    tcptest::node_dir a;
    // The record lies beside the node folder, not in it, so the folder's removal does not cover it
    // and it is unlinked below.
    const std::string rec = a.path() + ".rec";
    std::vector<std::string> args = {tcptest::bin("tcp_receiver_partner"), "--listen", "0", "--record", rec,
                                     "--timeout", "8", "--names", "NETB.NODEB/NETA.NODEA"};
    args.insert(args.end(), partner_steps.begin(), partner_steps.end());
    process partner(args, {});
    // The partner has to be up before the node is configured, because its port, known only from
    // its "port " line, goes into the configuration.
    const int port = tcptest::partner_port(partner);
    EXPECT_NE(port, 0) << partner.output();
    // The time-out is set twice, for the node and for the connection, so both agree here. The test
    // of the accepting task makes them differ on purpose.
    EXPECT_TRUE(a.init(tcptest::node_config("NETA.NODEA", timeout, port, port,
                                            {tcptest::tcp_conn("TOB", "NETB.NODEB", "127.0.0.1", timeout)})));
    std::vector<std::string> task_args = {tcptest::bin("tcp_conv_task"), "0", "0", "alloc"};
    task_args.insert(task_args.end(), steps.begin(), steps.end());
    const auto start = std::chrono::steady_clock::now();
    process task(task_args, tcptest::task_env(a));
    // A task that hangs is killed after 15 seconds and yields -1, which fails the check below
    // instead of blocking the test run.
    const int status = task.wait(15000);
    outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // EXPECT, not ASSERT: the ASSERT macros return without a value, which a function returning an
    // outcome cannot do.
    EXPECT_TRUE(ended_normally(status)) << "status " << status << "\n" << task.output();
    EXPECT_NE(tcptest::line_of(task.output(), "end "), "") << task.output();
    // The partner must have ended before its record is read, or the last lines could be missing.
    partner.wait(15000);
    o.task = task.output();
    o.record = tcptest::record_lines(rec);
    o.log = a.log();
    unlink(rec.c_str());
    return o;
}

TEST(partner_faults, a_partner_that_pauses_past_select_timeout_is_given_up_with_40664) {
    struct stall_case {
        const char* name;
        std::vector<std::string> partner_steps, steps;
        // Compared as the beginning of a line, so a case names only as much of the result as it
        // wants to fix.
        const char* task_line;
    };
    // A length (LL) counts its own two bytes. In "raw:0100aabb" it announces 256 bytes, so 254 of
    // data, of which two come. The largest segment holds 32767 - 2 = 32765 bytes, which is why the
    // 100000-byte sends stop at bytes=32765: one segment is out and the CHECK after it gets no
    // answer. "raw:800000008000000080000000" is three four-byte OKs in a row.
    const stall_case cases[] = {
        {"no answer to the ALLOC", {"recv-init", "sleep:1800"}, {}, "alloc 28"},
        {"nothing after the turn-around", {"recv-init", "accept", "expect:REVERSE", "sleep:1800"}, {"recv"},
         "recv 6 segments=0 bytes=0 sum=811c9dc5 cont=0 state=0 sense=10086047"},
        {"a CHECK left unanswered", {"recv-init", "accept", "sleep:1800"}, {"send:100000"},
         "send 6 bytes=32765"},
        {"a CHECK left unanswered behind pieces held back", {"recv-init", "accept", "sleep:1800"},
         {"sendmore:100000"}, "sendmore 6 bytes=32765"},
        {"half a segment, then silence", {"recv-init", "accept", "expect:REVERSE", "raw:0100aabb", "sleep:1800"},
         {"recv"}, "recv 6"},
        // Three OKs ready in advance let the sends run until the unread
        // partner's buffers are full; the urgent byte must not keep the wait
        // to send from ever timing out.
        {"urgent data, then the task's sends are not read",
         {"recv-init", "accept", "raw:800000008000000080000000", "urgent", "sleep:2500"}, {"send:16000000"},
         "send 6"},
    };
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The task waits 1 second and the partner sleeps at least 1.8, so the connection is still
        // open when the task gives up. With a shorter sleep the task could meet the close instead
        // of the time-out.
        outcome o = allocate_against(c.partner_steps, c.steps, 1);
        EXPECT_NE(tcptest::line_of(o.task, c.task_line), "") << o.task;
        // Only the lines of message 40664 are searched, so the same text under another number
        // would not count.
        EXPECT_NE(msg_lines(o.log, 40664).find("Connection TOB: timed out waiting to send or receive."),
                  std::string::npos)
            << o.log;
    }
}

TEST(partner_faults, an_accepting_task_waits_for_the_alloc_no_longer_than_the_nodes_select_timeout) {
    tcptest::node_dir a;
    const int port = tcptest::free_port();
    // The node's time-out is 1 second, the connection's 5. The partner is silent for 1.8 seconds,
    // between the two, so a time-out can only come from the node's value.
    ASSERT_TRUE(a.init(tcptest::node_config("NETA.NODEA", 1, 0, port,
                                            {tcptest::tcp_conn("TOB", "NETB.NODEB", "127.0.0.1", 5)})));
    // With --once the listener exits with the status of the program it starts, and the program's
    // output arrives through the same pipe. The checks on the listener below are therefore checks
    // on the accepting task.
    process listener({tcptest::bin("zelnode"), "--node", a.path(), "listen", "--once", tcptest::bin("tcp_conv_task"),
                      "0", "-", "accept"},
                     tcptest::task_env(a));
    ASSERT_NE(listener.wait_line("zelnode: listening", 10000), "") << listener.output();
    process partner({tcptest::bin("tcp_receiver_partner"), "--connect", std::to_string(port), "sleep:1800"}, {});
    EXPECT_TRUE(ended_normally(listener.wait(15000))) << listener.output();
    partner.wait(15000);
    EXPECT_NE(tcptest::line_of(listener.output(), "accept 67 conn=65535"), "") << listener.output();
    // No ALLOC has come that could name the partner, and the message gives the address where the
    // other tests see TOB.
    EXPECT_NE(msg_lines(a.log(), 40664).find("Connection 127.0.0.1: timed out"), std::string::npos) << a.log();
}

TEST(partner_faults, a_partner_that_closes_or_aborts_at_any_point_never_kills_or_hangs_the_task) {
    struct close_case {
        const char* name;
        std::vector<std::string> partner_steps, steps;
        const char* task_line;
        std::vector<uint32_t> any_of;   // at least one of these messages is logged
    };
    // Which message appears can depend on whether the task meets the end while reading or while
    // sending, so most cases accept several numbers. "raw:7fff0000" announces 32767 bytes and
    // delivers four, so the end falls inside a segment. Closing a socket with unread input makes
    // TCP send a reset, hence the same numbers for "closed, unread" as for an abort during
    // sending. The sleep:100 among the task's own steps gives the partner's close or reset time to
    // arrive first.
    const close_case cases[] = {
        {"closed before the answer", {"recv-init", "close"}, {}, "alloc 28", {40666}},
        {"aborted before the answer", {"recv-init", "reset"}, {}, "alloc 28", {40665, 40666}},
        {"closed after the accept, while the task receives", {"recv-init", "accept", "close"}, {"recv"}, "recv 6",
         {40666, 40665, 40667}},
        {"closed inside a segment", {"recv-init", "accept", "expect:REVERSE", "raw:7fff0000", "close"}, {"recv"},
         "recv 6", {40666}},
        {"aborted inside a segment", {"recv-init", "accept", "expect:REVERSE", "raw:7fff0000", "reset"}, {"recv"},
         "recv 6", {40665, 40666}},
        {"aborted while the task sends megabytes", {"recv-init", "accept", "sleep:100", "reset"}, {"send:4000000"},
         "send 6", {40665, 40666, 40667}},
        {"aborted while the task holds a piece back", {"recv-init", "accept", "reset"},
         {"sleep:100", "sendmore:1000", "flush"}, "flush 6 state=0 sense=10086047", {40665, 40666, 40667}},
        {"closed, unread, while the task waits for OK", {"recv-init", "accept", "sleep:300", "close"},
         {"send:100000"}, "send 6", {40665, 40666, 40667}},
        {"closed while the task signals an error", {"recv-init", "accept", "expect:ERROR", "close"}, {"error"},
         "error 26 state=0", {40666}},
        {"closed before the task's DEALLOC", {"recv-init", "accept", "close"}, {"sleep:100", "dealloc:31"},
         "dealloc 5 allocated=0", {}},
    };
    for (const close_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default of 5 seconds is far longer than any sleep in the table, so the task meets
        // the close itself and not a time-out.
        outcome o = allocate_against(c.partner_steps, c.steps);
        EXPECT_NE(tcptest::line_of(o.task, c.task_line), "") << o.task;
        size_t logged = 0;
        for (uint32_t msg : c.any_of) logged += count_msg(o.log, msg);
        // Cases with a list need at least one hit. For the DEALLOC case the list is empty and the
        // sum stays 0, so that case rests on its step line and on the check below.
        EXPECT_EQ(logged == 0, c.any_of.empty()) << o.log;
        EXPECT_EQ(count_msg(o.log, 35845), 0u) << o.log;
    }
}

TEST(partner_faults, a_unit_that_breaks_the_protocol_ends_the_conversation_with_40685) {
    struct bad_case {
        const char* name;
        std::vector<std::string> partner_steps, steps;
        const char* task_line;
        const char* text;   // "point N (value V)"
    };
    // Waiting for REVERSE makes sure that the task is already receiving when the bad unit arrives.
    const std::vector<std::string> turned = {"recv-init", "accept", "expect:REVERSE"};
    // Works on a copy, so the steps added for one case do not leak into the next.
    auto after_turn = [&](std::vector<std::string> more) {
        std::vector<std::string> s = turned;
        s.insert(s.end(), more.begin(), more.end());
        return s;
    };
    // An LL below 2 cannot even cover itself; bit 15 does not count, so 8001 is a length of 1 as
    // well. Only 8000 is special: it is the prefix of a control message, followed by its code. The
    // value reported is the half that is wrong: 80000005 has a good prefix and gives 0005, while
    // 12340000 fails at the prefix and gives 1234. In the last two cases the task sends ERROR
    // while the partner holds the turn, and only REVERSE is a valid answer to that.
    const bad_case cases[] = {
        {"an LL of 1", after_turn({"raw:0001"}), {"recv"}, "recv 6", "point 10 (value 0001)"},
        {"an LL of 1 with bit 15", after_turn({"raw:8001"}), {"recv"}, "recv 6", "point 10 (value 8001)"},
        {"an LL of 0", after_turn({"raw:0000"}), {"recv"}, "recv 6", "point 10 (value 0000)"},
        {"OK to a receiver", after_turn({"ctl:OK"}), {"recv"}, "recv 6", "point 9 (value 0000)"},
        {"an ALLOC inside the conversation", after_turn({"ctl:ALLOC"}), {"recv"}, "recv 6", "point 9 (value 0001)"},
        {"an unknown control message", after_turn({"ctl:9"}), {"recv"}, "recv 6", "point 9 (value 0009)"},
        {"REVERSE as the answer to CHECK", {"recv-init", "accept", "serve:check=80000005"}, {"send:100000"},
         "send 6 bytes=32765", "point 7 (value 0005)"},
        {"an answer to CHECK without the prefix", {"recv-init", "accept", "serve:check=12340000"}, {"send:100000"},
         "send 6 bytes=32765", "point 6 (value 1234)"},
        {"OK to an ERROR sent from the receive state",
         after_turn({"data:100", "ctl:CHECK", "expect:ERROR", "ctl:OK", "wait-close"}), {"recv1", "error"},
         "error 26 state=0", "point 8 (value 0000)"},
        {"CHECK, not REVERSE, to an ERROR sent from the receive state",
         after_turn({"data:100", "ctl:CHECK", "expect:ERROR", "ctl:CHECK", "wait-close"}), {"recv1", "error"},
         "error 26 state=0", "point 5 (value 0004)"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        outcome o = allocate_against(c.partner_steps, c.steps);
        EXPECT_NE(tcptest::line_of(o.task, c.task_line), "") << o.task;
        // The point number tells which check refused the unit. Without it, a unit refused for the
        // wrong reason would pass the test.
        EXPECT_NE(msg_lines(o.log, 40685).find(std::string("Conversation with TOB: a unit breaks the protocol at ") +
                                               c.text),
                  std::string::npos)
            << o.log;
    }
}

TEST(partner_faults, segments_of_every_size_arrive_as_sent) {
    // X'FFFF': 32767 bytes with bit 15 kept; X'0002': an empty segment.
    const std::string biggest = "raw:ffff" + std::string(2 * 32765, 'a');
    // The data add up to 32765 + 0 + 1 = 32766 bytes in three segments. The first receive ends at
    // the ERROR and the second at the REVERSE. The third hands the turn back and meets the
    // DEALLOC, after which the fourth has no conversation left.
    outcome o = allocate_against({"recv-init", "accept", "expect:REVERSE", biggest, "raw:0002", "raw:000300",
                                  "ctl:CHECK", "expect:OK", "ctl:ERROR", "expect:OK", "ctl:REVERSE", "ctl:DEALLOC",
                                  "wait-close"},
                                 {"recv", "recv", "recv", "recv"});
    const auto lines = tcptest::step_lines(o.task);
    // One line for the alloc and one for each of the four receives. This must be an ASSERT because
    // the lines are indexed below.
    ASSERT_EQ(lines.size(), 5u) << o.task;
    // The CHECK is answered inside the receive call, which goes on receiving.
    EXPECT_EQ(lines[1].rfind("recv 7 segments=3 bytes=32766 ", 0), 0u) << o.task;
    EXPECT_NE(lines[1].find(" cont=1 "), std::string::npos) << o.task;
    EXPECT_EQ(lines[2].rfind("recv 225 segments=0", 0), 0u) << o.task;
    // Receiving in the send state turns the conversation around first.
    EXPECT_EQ(lines[3].rfind("recv 32 segments=0 bytes=0 sum=811c9dc5 cont=0 state=0", 0), 0u) << o.task;
    EXPECT_EQ(lines[4].rfind("skip recv", 0), 0u) << o.task;
    EXPECT_EQ(count_msg(o.log, 40605), 1u) << o.log;
}

TEST(partner_faults, pacing_checks_after_4096_bytes_and_before_the_next_buffer) {
    // 4000 bytes, then 200 (no CHECK: 4000 < 4096), then a CHECK before the
    // next buffer, and one more before an empty buffer once a second passed.
    outcome o = allocate_against({"recv-init", "accept", "serve", "ctl:DEALLOC"},
                                 {"send:3998", "send:198", "send:10", "sleep:1100", "send:4100", "sendraw:", "recv"});
    std::vector<std::string> units;
    for (const std::string& line : o.record)
        if (line.rfind("init", 0) != 0 && line.rfind("served", 0) != 0) units.push_back(line.substr(0, 9));
    // The data lines carry the LL in hex: 0fa0 is 4000, 00c8 is 200, 000c is 12 and 1006 is 4102.
    // Units are cut to nine characters, which turns "ctl REVERSE" into "ctl REVER"; that one comes
    // from the final recv, which gives up the turn.
    const std::vector<std::string> expected = {"data 0fa0", "data 00c8", "ctl CHECK", "data 000c",
                                               "data 1006", "ctl CHECK", "ctl REVER"};
    EXPECT_EQ(units, expected) << o.task;
    EXPECT_NE(tcptest::line_of(o.task, "sendraw 5"), "") << o.task;
    EXPECT_NE(tcptest::line_of(o.task, "recv 32"), "") << o.task;
}

TEST(partner_faults, pacing_over_megabytes_asks_at_most_once_a_second) {
    // The partner reads slowly, so the transfer takes a few seconds.
    outcome o = allocate_against({"recv-init", "accept", "serve:delay=25", "wait-close"}, {"send:4000000", "dealloc:31"});
    // The space at the end of the prefix makes sure that the byte count is compared whole.
    const std::string sent = tcptest::line_of(o.task, "send 5 bytes=4000000 ");
    // An ASSERT, since taking the sum out of an empty line would throw.
    ASSERT_NE(sent, "") << o.task;
    std::string served;
    for (const std::string& line : o.record)
        if (line.rfind("served ", 0) == 0) served = line;
    ASSERT_NE(served, "");
    // 122 full segments of 32765 bytes carry 3997330, and the remaining 2670 need one more, so
    // 123. Comparing the task's sum with the partner's shows that the content arrived unchanged,
    // not just the amount.
    EXPECT_EQ(served.substr(0, served.find(" checks=")),
              "served segments=123 bytes=4000000 sum=" + sent.substr(sent.find("sum=") + 4, 8));
    // How many CHECKs there are depends on how much the sockets buffer;
    // without the one-second rule there would be one per buffer.
    const int checks = std::atoi(served.c_str() + served.find("checks=") + 7);
    EXPECT_GE(checks, 1);
    // Two are allowed on top of the whole seconds: one for the first CHECK, which waits for no
    // second to pass, and one for the fraction cut off. A run of 3.4 seconds may have up to 5.
    EXPECT_LE(checks, static_cast<int>(o.seconds) + 2) << o.seconds << " s";
}

TEST(partner_faults, an_error_answer_to_check_gives_the_partner_the_turn) {
    outcome o = allocate_against({"recv-init", "accept", "serve:error", "ctl:DEALLOC"}, {"send:100000", "recv"});
    // Only the first segment went out: the ERROR in answer to the CHECK after it ends the send,
    // and the rest of the 100000 bytes stays unsent.
    EXPECT_NE(tcptest::line_of(o.task, "send 7 bytes=32765 sum="), "") << o.task;
    EXPECT_NE(tcptest::line_of(o.task, "recv 32"), "") << o.task;
    std::vector<std::string> units;
    for (const std::string& line : o.record)
        if (line.rfind("ctl ", 0) == 0) units.push_back(line);
    // The task answers the ERROR with REVERSE, which leaves it receiving, so the partner may send
    // its DEALLOC and the recv reports it. A second REVERSE here would mean that the recv had
    // turned the conversation around again.
    EXPECT_EQ(units, (std::vector<std::string>{"ctl CHECK", "ctl REVERSE"}));
}

}  // namespace
