// zeltcps's start-up as real processes on a test node: the command lines
// and router starts it refuses, with their messages, exit codes and what is
// given back; the name check of the frame; and the exit routine.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/zelnode.h"
#include "tc/common/moxtucm2_holders.h"
#include "tc/common/moxtucm2_start.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/send/moxtstop.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

using zeltest::bin_path;

constexpr uint16_t kTcpConn = 0;   // CONN0 of the small node; CONN1 is LU 6.2

struct zeltcps_start_test : zeltest::node_task_test<0> {
    static int exit_code(const std::vector<std::string>& argv) {
        const int status = zeltest::run_program(argv);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static int run_zeltcps(const std::vector<std::string>& args) {
        std::vector<std::string> argv{bin_path("zeltcps")};
        argv.insert(argv.end(), args.begin(), args.end());
        return exit_code(argv);
    }
    static int start_by_router(const std::string& program = bin_path("zeltcps")) {
        return exit_code({bin_path("zelnode"), "start", program, "CONN0"});
    }
    uint16_t conn_tasks() const { return ws->ctl->conn[kTcpConn].counts[0].tasks; }
    uint16_t total(uint16_t dir) const { return ws->ctl->task_total[dir]; }
    uint16_t tokens_in_use() const { return zeltcpstest::tokens_in_use(ws->ctl); }
};

// Command lines that are neither form, and router starts naming no TCP/IP
// connection of the node: refused with their message before anything is
// counted or claimed.
TEST_F(zeltcps_start_test, command_lines_naming_no_tcp_connection_are_refused_before_counting) {
    const struct {
        std::vector<std::string> args;
        uint32_t msg;
        const char* text;   // part of the logged line, "" none
    } cases[] = {
        {{"yi81", "0"}, TS_MSG_BAD_COMMAND, ""},   // keywords are compared exactly
        {{"YI81"}, TS_MSG_BAD_COMMAND, ""},
        {{"YI81", "0", "x"}, TS_MSG_BAD_COMMAND, ""},
        {{"ACCEPT", "3"}, TS_MSG_BAD_COMMAND, ""},
        {{"accept", "3", "4"}, TS_MSG_BAD_COMMAND, ""},
        {{}, TS_MSG_BAD_COMMAND, ""},
        {{"YI81", "800"}, TS_MSG_BAD_CONN_INDEX, "connection index 800 is out of range (start mode 1)"},
        {{"YI81", "-1"}, TS_MSG_BAD_CONN_INDEX, "connection index 65535 is out of range"},
        // Not wrapped onto connection 0 (65536) or 1 (65537).
        {{"YI81", "65536"}, TS_MSG_BAD_CONN_INDEX, "connection index 65535 is out of range"},
        {{"YI81", "65537"}, TS_MSG_BAD_CONN_INDEX, "connection index 65535 is out of range"},
        {{"YI81", "1"}, TS_MSG_NOT_TCPIP, "connection 1 is not a TCP/IP connection"},   // LU 6.2
        {{"YI81", "2"}, TS_MSG_NOT_TCPIP, "connection 2 is not a TCP/IP connection"},   // beyond the node's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const size_t before = logged(c.msg);
        EXPECT_EQ(run_zeltcps(c.args), TS_RESULT_REFUSED);
        EXPECT_EQ(logged(c.msg), before + 1) << log();
        EXPECT_NE(log().find(c.text), std::string::npos) << log();
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(total(0), 0);
        EXPECT_EQ(tokens_in_use(), 0);
    }
    EXPECT_EQ(logged(TS_MSG_TASK_STARTED) + logged(TS_MSG_TASK_ENDED), 0u) << log();
}

// A connection argument that is not a number reads as connection 0: the
// start goes on to the exit flag, which refuses it naming CONN0.
TEST_F(zeltcps_start_test, a_connection_argument_that_is_not_a_number_reads_as_connection_0) {
    tc_set_exit_flag(ws->ctl, 1);
    EXPECT_EQ(run_zeltcps({"YI81", "abc"}), TS_RESULT_REFUSED);
    EXPECT_NE(log().find("exit flag 1 is set: connection CONN0 direction 0 stops"), std::string::npos) << log();
    EXPECT_EQ(tokens_in_use(), 0);
}

// Refusals after the token was claimed: the router's counts and the token
// are given back.
TEST_F(zeltcps_start_test, a_router_start_refused_by_the_node_gives_counts_and_token_back) {
    const struct {
        const char* name;
        int16_t exit_flag;
        uint16_t send_total, receive_total;   // besides this task
        bool no_token;
        uint32_t msg;
        const char* text;
        int code;   // of the router's start
    } cases[] = {
        {"quiesce", 1, 0, 0, false, TC_MSG_EXIT_FLAG_CONN, "exit flag 1 is set: connection CONN0 direction 0",
         zelnode::EXIT_EXIT_FLAG},
        {"stop now", 2, 0, 0, false, TC_MSG_EXIT_FLAG_CONN, "exit flag 2 is set: connection CONN0 direction 0",
         zelnode::EXIT_EXIT_FLAG},
        // 59 other send tasks and this one, counted by the router, with 40
        // receive tasks make 100.
        {"task limit", 0, 59, 40, false, TC_MSG_TOO_MANY_TASKS, "Too many transmission tasks", TS_RESULT_REFUSED},
        {"no free token", 0, 0, 0, true, TS_MSG_NO_TOKEN, "(start mode 1, connection 0): no free token",
         TS_RESULT_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tc_set_exit_flag(ws->ctl, c.exit_flag);
        ws->ctl->task_total[0] = c.send_total;
        ws->ctl->task_total[1] = c.receive_total;
        if (c.no_token)
            for (tc_token_slot& s : ws->ctl->token) s.in_use = 1;
        const size_t before = logged(c.msg), ended = logged(TS_MSG_TASK_ENDED);
        // The exit flag's refusal is the start's own code; the others are
        // the agent's.
        EXPECT_EQ(start_by_router(), c.code);
        if (c.no_token)
            for (tc_token_slot& s : ws->ctl->token) s.in_use = 0;
        EXPECT_EQ(logged(c.msg), before + 1) << log();
        EXPECT_NE(log().find(c.text), std::string::npos) << log();
        EXPECT_EQ(logged(TS_MSG_TASK_ENDED), ended + 1) << log();
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(total(0), c.send_total);
        EXPECT_EQ(total(1), c.receive_total);
        EXPECT_EQ(tokens_in_use(), 0);
    }
    EXPECT_EQ(logged(TS_MSG_TASK_STARTED), 0u) << log();
}

// At the limit a start first gives back what ended tasks hold: 99 units of
// the send total held by tasks that have ended leave room for it. Units
// that no holder accounts for stay, and the refusal names them with the
// command that gives counts back.
TEST_F(zeltcps_start_test, a_start_at_the_limit_gives_back_what_ended_tasks_hold_and_names_the_rest) {
    auto* owners = static_cast<tc_muid_lock_owners*>(co_shmfind(ws, TC_LOCK_OWNER_SEGMENT));
    ASSERT_NE(owners, nullptr);
    const struct {
        const char* name;
        bool held_by_ended;   // else counted with no holder
    } cases[] = {{"held by ended tasks", true}, {"held by nobody", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ws->ctl->task_total[0] = 99;
        ws->ctl->task_total[1] = 0;
        for (uint16_t i = 0; i < 99 && c.held_by_ended; ++i) {
            tc_count_holding& h = owners->holding[i];
            h = tc_count_holding{};
            h.owner.pid = 1;
            h.owner.token = 0x5eed0000u + i;   // no lock-owner file: ended
            h.conn = TC_NO_CONN;
            h.dir = 0;
            h.held = h.recorded = TC_HELD_TOTAL;
        }
        const size_t refused = logged(TC_MSG_TOO_MANY_TASKS), unheld = logged(TC_MSG_TASKS_UNHELD);
        // No Ostrel-rcv service: a task that runs ends at its allocation.
        const int code = start_by_router();
        if (c.held_by_ended) {
            EXPECT_EQ(code, zelnode::EXIT_NO_CONVERSATION);
            EXPECT_EQ(logged(TC_MSG_TOO_MANY_TASKS), refused) << log();
            EXPECT_EQ(total(0), 0);
        } else {
            EXPECT_EQ(code, TS_RESULT_REFUSED);
            EXPECT_EQ(logged(TC_MSG_TOO_MANY_TASKS), refused + 1) << log();
            EXPECT_EQ(logged(TC_MSG_TASKS_UNHELD), unheld + 1) << log();
            EXPECT_NE(log().find("99 of the 100 counted transmission tasks are held by no live task; zelnode "
                                 "recover"),
                      std::string::npos)
                << log();
            EXPECT_EQ(total(0), 99);
        }
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(tokens_in_use(), 0);
    }
}

// With one place left under the limit a router start runs (the router
// counted it already): it is refused only at 100.
TEST_F(zeltcps_start_test, the_task_limit_counts_the_routers_own_count) {
    ws->ctl->task_total[0] = 58;   // 59 with this task
    ws->ctl->task_total[1] = 40;
    // No Ostrel-rcv service: the allocation fails, and the task ends normally
    // (exit code 0), which the router's start reports as a failure.
    EXPECT_EQ(start_by_router(), zelnode::EXIT_NO_CONVERSATION);
    EXPECT_EQ(logged(TS_MSG_TASK_STARTED), 1u) << log();
    EXPECT_EQ(logged(TC_MSG_TOO_MANY_TASKS), 0u) << log();
    EXPECT_NE(log().find("DS_SEND_MANAGER ended with an error: action 4, state 2, input 28"), std::string::npos)
        << log();
    EXPECT_EQ(conn_tasks(), 0);
    EXPECT_EQ(ws->ctl->conn[kTcpConn].counts[0].conversations, 0);
    EXPECT_EQ(total(0), 58);
    EXPECT_EQ(tokens_in_use(), 0);
}

// Refusals before the token check, once the segments are found, give the
// router's counts back as the later refusals do: left, they would pass for
// a live task of the connection.
TEST_F(zeltcps_start_test, a_router_start_refused_before_its_token_check_gives_the_counts_back) {
    const struct {
        const char* name;
        const char* queue;   // a secure queue made missing, or null
        uint32_t msg;
        const char* text;
    } cases[] = {
        {"a secure queue missing", "ZELTCHLD", TS_MSG_NO_SECQ, "(start mode 1, connection 0): a secure queue"},
        {"control segment not ready", nullptr, TS_MSG_CTL_NOT_READY, "the control segment is not ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ws->ctl->conn[kTcpConn].counts[0].tasks = 0;
        ws->ctl->task_total[0] = 0;
        if (c.queue) zeltest::rename_queue(node.dir(), c.queue, std::string(c.queue) + ".aside");
        if (!c.queue) tc_set_ready(ws->ctl, 0);
        EXPECT_EQ(start_by_router(), TS_RESULT_REFUSED);
        if (c.queue) zeltest::rename_queue(node.dir(), std::string(c.queue) + ".aside", c.queue);
        tc_set_ready(ws->ctl, 1);
        EXPECT_NE(log().find(c.text), std::string::npos) << log();
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(total(0), 0);
        EXPECT_EQ(tokens_in_use(), 0);
    }
}

// The node's transmission is ending: the task ends at once with exit code 0
// (40520), having given back the router's counts and its token; the
// router's start says it did nothing and fails.
TEST_F(zeltcps_start_test, a_set_shutdown_flag_ends_the_task_at_once_and_the_start_fails) {
    tc_set_shutdown(ws->ctl, 1);
    EXPECT_EQ(start_by_router(), zelnode::EXIT_NODE_STOPPED);
    EXPECT_EQ(logged(40520), 1u) << log();
    EXPECT_EQ(logged(TS_MSG_TASK_STARTED), 0u) << log();
    EXPECT_EQ(conn_tasks(), 0);
    EXPECT_EQ(total(0), 0);
    EXPECT_EQ(tokens_in_use(), 0);
}

TEST_F(zeltcps_start_test, a_program_name_not_in_the_task_table_exits_99) {
    const std::string other = node.path("zeltcpsx");
    std::filesystem::copy_file(bin_path("zeltcps"), other);
    EXPECT_EQ(exit_code({other, "YI81", "0"}), 99);
    EXPECT_NE(log().find("ZELCO014E: Task zeltcpsx not found."), std::string::npos) << log();
    EXPECT_EQ(total(0), 0);
    EXPECT_EQ(tokens_in_use(), 0);
}

// The exit routine, called as the common-services library calls it at the
// end of the task.
TEST_F(zeltcps_start_test, ts_exit_sets_the_shutdown_flag_on_every_non_zero_reason) {
    const struct {
        uint32_t reason;
        uint16_t flag;
        size_t logs;
    } cases[] = {{0, 0, 0}, {2, 1, 0}, {15, 1, 0}, {9, 1, 1}, {11, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        tc_set_shutdown(ws->ctl, 0);
        const size_t before = logged(TS_MSG_EXIT_REASON);
        EXPECT_EQ(ts_exit(ws, c.reason), 0);
        EXPECT_EQ(tc_get_shutdown(ws->ctl), c.flag);
        EXPECT_EQ(logged(TS_MSG_EXIT_REASON), before + c.logs);
    }
    // No workspace yet: no flag to set, and the reason is still logged.
    tc_set_shutdown(ws->ctl, 0);
    const size_t before = logged(TS_MSG_EXIT_REASON);
    EXPECT_EQ(ts_exit(nullptr, 9), 0);
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
    EXPECT_EQ(logged(TS_MSG_EXIT_REASON), before + 1);
    EXPECT_NE(log().find("Send task ended with exit reason 9"), std::string::npos) << log();
}

}  // namespace
