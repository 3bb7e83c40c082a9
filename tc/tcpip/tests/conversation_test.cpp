// Two tasks of the conversation layer converse, each in its own process and
// on its own node: node A (NETA.NODEA) with connection TOB, node B
// (NETB.NODEB) with connection TOA. One task allocates; the other is started
// by the node's listener with the accepted socket, as the product starts it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tc/tcpip/tests/support/conv_support.h"

namespace {

using tcptest::count_msg;
using tcptest::process;
using tcptest::step_lines;

// Runs one scripted conversation at a time between two real processes, one per node, and checks it
// from three places: the step lines the tasks print, their exit statuses and the node logs. The
// fixture writes both node configurations, converse starts the listener before the allocating task
// and collects both outputs, and expect_steps compares them line by line with expected prefixes.
// In those lines state=1 is the side that may send, state=2 the side that receives and state=0 no
// conversation. Result 5 is success, 225 the partner handing over the turn, 32 its normal end, 7
// its error signal and 6 a failed connection.
struct run_result {
    std::string allocator, acceptor;   // the tasks' outputs
    int allocator_status = -1, acceptor_status = -1;
};

// A conversation scripted on both sides, and the lines each side prints.
struct script_case {
    const char* name;
    std::vector<std::string> alloc_steps, accept_steps;
    std::vector<std::string> alloc_expect, accept_expect;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own node
// directories and port. Loops inside one test share them, which is why some loops delete the logs
// between passes.
struct two_nodes : ::testing::Test {
    tcptest::node_dir a, b;
    int port = tcptest::free_port();

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no process is started
        // without a port.
        ASSERT_NE(port, 0);
        // One port serves both services: each test connects one way only.
        ASSERT_TRUE(a.init(tcptest::node_config("NETA.NODEA", 5, port, port,
                                                {tcptest::tcp_conn("TOB", "NETB.NODEB", "127.0.0.1")})));
        // The two configurations mirror each other: the accepting node looks the caller up by the
        // names it sends, so B must list NETA.NODEA and A must list NETB.NODEB.
        ASSERT_TRUE(b.init(tcptest::node_config("NETB.NODEB", 5, port, port,
                                                {tcptest::tcp_conn("TOA", "NETA.NODEA", "127.0.0.1")})));
    }

    // A's task allocates in direction 0 (B's listener starts a direction-1
    // task), or B's task allocates in direction 1 (A's listener starts a
    // direction-0 task, as the product starts its send agent).
    run_result converse(bool a_allocates, const std::vector<std::string>& alloc_steps,
                        const std::vector<std::string>& accept_steps) {
        // The accepting side always gets the opposite direction digit from the allocating side.
        // Its second argument is \"-\" where the allocator passes connection 0, because the
        // acceptor learns its connection from the partner's names.
        const tcptest::node_dir& acc = a_allocates ? b : a;
        const tcptest::node_dir& all = a_allocates ? a : b;
        std::vector<std::string> listen = {tcptest::bin("zelnode"), "--node", acc.path(), "listen", "--once",
                                           tcptest::bin("tcp_conv_task"), a_allocates ? "1" : "0", "-"};
        listen.insert(listen.end(), accept_steps.begin(), accept_steps.end());
        process acceptor(listen, tcptest::task_env(acc));
        // The allocator connects as soon as it starts, so it must not be launched until the
        // listener reports that it is listening; otherwise the connection could be refused.
        EXPECT_NE(acceptor.wait_line("zelnode: listening", 10000), "") << acceptor.output();
        std::vector<std::string> task = {tcptest::bin("tcp_conv_task"), a_allocates ? "0" : "1", "0"};
        task.insert(task.end(), alloc_steps.begin(), alloc_steps.end());
        process allocator(task, tcptest::task_env(all));
        run_result r;
        // Both processes are waited for before their outputs are read, so the step lines compared
        // later come from finished tasks.
        r.allocator_status = allocator.wait(15000);
        r.acceptor_status = acceptor.wait(15000);
        r.allocator = allocator.output();
        r.acceptor = acceptor.output();
        return r;
    }

    // A allocates; both tasks end normally with the lines expected.
    run_result converse_as_expected(const script_case& c);
};

// Each line starts with its expected prefix, and there are no more lines.
void expect_steps(const std::string& output, const std::vector<std::string>& prefixes) {
    // The count is asserted before the loop so that indexing prefixes stays in range. A fatal
    // assertion here leaves just this helper, so callers that index lines themselves have to check
    // the size again.
    const std::vector<std::string> lines = step_lines(output);
    ASSERT_EQ(lines.size(), prefixes.size()) << output;
    // rfind with position 0 can match at the start alone, which makes it a prefix test: \"alloc
    // 5\" accepts \"alloc 5 state=1\".
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << output;
}

// The sign is tested first so that -1, the initial value in run_result, is never taken apart as a
// wait status.
bool ended_normally(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Nonfatal checks are used so that a failure on one side still shows what the other side printed.
// The outputs are returned for checks that prefixes cannot express, such as equal sums.
run_result two_nodes::converse_as_expected(const script_case& c) {
    run_result r = converse(true, c.alloc_steps, c.accept_steps);
    EXPECT_TRUE(ended_normally(r.allocator_status)) << r.allocator;
    EXPECT_TRUE(ended_normally(r.acceptor_status)) << r.acceptor;
    expect_steps(r.allocator, c.alloc_expect);
    expect_steps(r.acceptor, c.accept_expect);
    return r;
}

// Takes the text between \"name=\" and the next space, or the end of the line. In \"recv 225
// segments=4 bytes=100000\" the field bytes starts at 20, its value at 26, and no space follows,
// so the result is \"100000\". A missing field gives empty text.
std::string field(const std::string& line, const std::string& name) {
    const size_t at = line.find(name + "=");
    if (at == std::string::npos) return {};
    const size_t end = line.find(' ', at);
    return line.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST_F(two_nodes, data_flows_both_ways_with_turn_around_and_a_normal_end_in_either_role) {
    for (bool a_allocates : {true, false}) {
        SCOPED_TRACE(a_allocates ? "A allocates in direction 0" : "B allocates in direction 1");
        // Segments of the most bytes a unit may have, with the continuation
        // bit; the other way small segments, five to a buffer.
        run_result r = converse(a_allocates, {"alloc", "send:100000", "recv", "dealloc:31"},
                                {"accept", "recv", "send:50000:1000:5", "recv"});
        ASSERT_TRUE(ended_normally(r.allocator_status)) << r.allocator;
        ASSERT_TRUE(ended_normally(r.acceptor_status)) << r.acceptor;
        // The 1000 in the acceptor's send step includes the two length bytes, leaving 998 for
        // data: 50 segments carry 49900 bytes and a 51st carries the last 100.
        expect_steps(r.allocator, {"alloc 5 state=1", "send 5 bytes=100000", "recv 225 segments=51 bytes=50000",
                                   "dealloc 5 allocated=0"});
        // A full segment holds 32765 data bytes, so 100000 bytes make three full ones and a fourth
        // of 1705. The sum's value is left open here because it is compared with the other side's
        // below.
        expect_steps(r.acceptor, {"accept 5 conn=0 state=2 partner=" + std::string(a_allocates ? "TOA" : "TOB"),
                                  "recv 225 segments=4 bytes=100000", "send 5 bytes=50000 sum=",
                                  "recv 32 segments=0"});
        const auto lines_all = step_lines(r.allocator);
        const auto lines_acc = step_lines(r.acceptor);
        // expect_steps may have returned early without stopping this test, so the sizes are
        // asserted again before single lines are indexed.
        ASSERT_EQ(lines_all.size(), 4u);
        ASSERT_EQ(lines_acc.size(), 4u);
        // What one side sent is what the other received, bit 15 on all but the last segment.
        EXPECT_EQ(field(lines_all[1], "sum"), field(lines_acc[1], "sum"));
        EXPECT_EQ(field(lines_acc[1], "cont"), "3");
        EXPECT_EQ(field(lines_acc[2], "sum"), field(lines_all[2], "sum"));
        EXPECT_EQ(field(lines_all[2], "cont"), "50");

        const tcptest::node_dir& all = a_allocates ? a : b;
        const tcptest::node_dir& acc = a_allocates ? b : a;
        // The allocating and the accepting node log different messages for the same conversation,
        // and each must appear exactly once, whichever node plays the role.
        EXPECT_EQ(count_msg(all.log(), 40683), 1u) << all.log();
        EXPECT_EQ(count_msg(all.log(), 40567), 1u) << all.log();
        EXPECT_EQ(count_msg(all.log(), 40569), 1u) << all.log();
        EXPECT_EQ(count_msg(acc.log(), 40684), 1u) << acc.log();
        EXPECT_EQ(count_msg(acc.log(), 40565), 1u) << acc.log();
        EXPECT_EQ(count_msg(acc.log(), 40605), 1u) << acc.log();
        // The second pass uses the same two nodes with the roles exchanged; without removing the
        // logs, messages of the first pass would spoil its counts.
        std::remove((all.path() + "/log/node.log").c_str());
        std::remove((acc.path() + "/log/node.log").c_str());
    }
}

TEST_F(two_nodes, several_megabytes_arrive_whole_through_the_pacing) {
    // 6000000 bytes fill 183 segments of 32765 (5995995 bytes) and leave 4005 for the 184th. The
    // equal sums show that the content survived, not just the length.
    run_result r = converse(true, {"alloc", "send:6000000", "dealloc:31"}, {"accept", "recv"});
    ASSERT_TRUE(ended_normally(r.allocator_status)) << r.allocator;
    ASSERT_TRUE(ended_normally(r.acceptor_status)) << r.acceptor;
    expect_steps(r.allocator, {"alloc 5", "send 5 bytes=6000000", "dealloc 5"});
    expect_steps(r.acceptor, {"accept 5", "recv 32 segments=184 bytes=6000000"});
    EXPECT_EQ(field(step_lines(r.allocator)[1], "sum"), field(step_lines(r.acceptor)[1], "sum"));
}

// Buffers sent as more of a unit are held back and go out, whole and in
// order, before whatever this side sends or receives next.
TEST_F(two_nodes, pieces_held_back_go_out_before_whatever_comes_next) {
    // In the flush case 4096 includes the two length bytes, so 170 segments of 4094 carry 695980
    // bytes and a 171st the remaining 4020. In the error case recv1 takes the 10 held bytes before
    // the next receive reports 7, which proves the data left ahead of the signal.
    const script_case cases[] = {
        {"the turn-around",
         {"alloc", "sendmore:100000", "recv"},
         {"accept", "recv", "dealloc:31"},
         {"alloc 5", "sendmore 5 bytes=100000", "recv 32"},
         {"accept 5", "recv 225 segments=4 bytes=100000", "dealloc 5"}},
        {"a flush, past the bound of what is held and through the pacing",
         {"alloc", "sendmore:700000:4096:7", "flush", "dealloc:31"},
         {"accept", "recv"},
         {"alloc 5", "sendmore 5 bytes=700000", "flush 5", "dealloc 5"},
         {"accept 5", "recv 32 segments=171 bytes=700000"}},
        {"an error signal",
         {"alloc", "sendmore:10", "error", "dealloc:31"},
         {"accept", "recv1", "recv", "recv"},
         {"alloc 5", "sendmore 5 bytes=10", "error 5 state=1", "dealloc 5"},
         {"accept 5", "recv 5 segments=1 bytes=10", "recv 7 segments=0", "recv 32 segments=0"}},
    };
    for (const script_case& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = converse_as_expected(c);
        const auto sent = step_lines(r.allocator), got = step_lines(r.acceptor);
        ASSERT_GT(sent.size(), 1u);
        ASSERT_GT(got.size(), 1u);
        EXPECT_EQ(field(sent[1], "sum"), field(got[1], "sum"));
        // tcpip_send_more moves data_buffer behind the held bytes, so the task's closing line must
        // show that it ended with its own buffer again and with no conversation left.
        EXPECT_NE(tcptest::line_of(r.allocator, "end allocated=0 conn=0 own_buffer=1"), "") << r.allocator;
    }
}

TEST_F(two_nodes, an_error_is_signalled_by_either_side_in_either_state) {
    // A successful signal leaves the signalling side with the turn (5, state=1), even if it was
    // receiving before. In the CHECK case just the first segment of 32765 bytes had gone out when
    // the signal arrived, so send stops with 7 and the other 67235 bytes stay behind. When both
    // signal, the allocator gets 7 and state=2 and must receive.
    const script_case cases[] = {
        {"the sender signals; the receiver takes note and the sender keeps the turn",
         {"alloc", "error", "dealloc:31"},
         {"accept", "recv1", "recv"},
         {"alloc 5", "error 5 state=1", "dealloc 5"},
         {"accept 5", "recv 7 segments=0", "recv 32"}},
        {"the receiver signals at the sender's CHECK; the sender's buffer waits",
         {"alloc", "send:100000", "recv"},
         {"accept", "error", "dealloc:31"},
         {"alloc 5", "send 7 bytes=32765", "recv 32"},
         {"accept 5", "error 5 state=1", "dealloc 5"}},
        {"the receiver signals when the sender turns the conversation around",
         {"alloc", "send:10", "recv", "recv"},
         {"accept", "error", "dealloc:31"},
         {"alloc 5", "send 5 bytes=10", "recv 7 segments=0", "recv 32"},
         {"accept 5", "error 5 state=1", "dealloc 5"}},
        {"both sides signal at once; the sender's partner goes first",
         {"alloc", "error", "recv"},
         {"accept", "error", "dealloc:31"},
         {"alloc 5", "error 7 state=2", "recv 32"},
         {"accept 5", "error 5 state=1", "dealloc 5"}},
        {"the receiver signals but the sender ends the conversation",
         {"alloc", "dealloc:31"},
         {"accept", "error"},
         {"alloc 5", "dealloc 5"},
         {"accept 5", "error 32 state=0"}},
    };
    for (const script_case& c : cases) {
        SCOPED_TRACE(c.name);
        converse_as_expected(c);
    }
}

TEST_F(two_nodes, an_abnormal_end_fails_the_partner_with_the_transport_sense_code) {
    run_result r = converse(true, {"alloc", "send:10", "dealloc:29"}, {"accept", "recv"});
    EXPECT_TRUE(ended_normally(r.allocator_status)) << r.allocator;
    EXPECT_TRUE(ended_normally(r.acceptor_status)) << r.acceptor;
    expect_steps(r.allocator, {"alloc 5", "send 5", "dealloc 5 allocated=0"});
    // The 10 bytes sent before the abnormal end are still delivered, in the same receive that
    // reports the failure.
    expect_steps(r.acceptor, {"accept 5", "recv 6 segments=1 bytes=10"});
    EXPECT_EQ(field(step_lines(r.acceptor)[1], "sense"), "10086047");
    EXPECT_EQ(count_msg(b.log(), 40666), 1u) << b.log();
    // 40605 belongs to a normal end, as the first test shows, so it must not appear when the
    // connection simply breaks.
    EXPECT_EQ(count_msg(b.log(), 40605), 0u) << b.log();
}

TEST_F(two_nodes, a_broken_precondition_is_a_fatal_internal_error) {
    struct fatal_case {
        const char* name;
        std::vector<std::string> alloc_steps, accept_steps;
        bool acceptor_dies;
        const char* function;
    };
    // The first case ends a conversation normally without holding the turn, so the acceptor dies.
    // In the second the allocator dies, since its two raw bytes do not form a whole unit. The
    // function named here must appear in message 35845.
    const fatal_case cases[] = {
        {"a normal end from the receive state", {"alloc", "recv"}, {"accept", "dealloc:31"}, true, "tu_dealloc_conv"},
        {"a buffer that is not whole LL units", {"alloc", "sendraw:0001"}, {"accept", "recv"}, false,
         "tu_send_conv_mgr"},
    };
    for (const fatal_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = converse(true, c.alloc_steps, c.accept_steps);
        const std::string& dying = c.acceptor_dies ? r.acceptor : r.allocator;
        const tcptest::node_dir& node = c.acceptor_dies ? b : a;
        // The process ends at once with exit code 0, without its remaining steps.
        EXPECT_TRUE(ended_normally(c.acceptor_dies ? r.acceptor_status : r.allocator_status)) << dying;
        // Exit code 0 alone cannot tell a fatal end from a finished script, so the missing \"end
        // \" line is what shows that the remaining steps did not run.
        EXPECT_EQ(tcptest::line_of(dying, "end "), "") << dying;
        EXPECT_NE(tcptest::msg_lines(node.log(), 35845).find(std::string(c.function) + ", module moxtutcp"),
                  std::string::npos)
            << node.log();
        // The partner meets a closed connection and is not hurt by it.
        const std::string& other = c.acceptor_dies ? r.allocator : r.acceptor;
        EXPECT_TRUE(ended_normally(c.acceptor_dies ? r.allocator_status : r.acceptor_status)) << other;
        EXPECT_NE(tcptest::line_of(other, "recv 6"), "") << other;
        // Every case searches the same logs for 35845; a message left from an earlier case could
        // satisfy the next one.
        std::remove((a.path() + "/log/node.log").c_str());
        std::remove((b.path() + "/log/node.log").c_str());
    }
}

}  // namespace
