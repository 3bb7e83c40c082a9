// zeltr's start-up as real processes on a test node: the router's starts
// that it refuses, with their messages and the counts given back; the name
// check of the frame; and the exit routine.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/zelnode.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/receive/moxtrtop.h"
#include "tc/zeltr/tests/missing_resource.h"

namespace {

using zeltest::bin_path;
using zeltest::run_program;

constexpr uint16_t kLu62Conn = 1;   // CONN1 of the small node
constexpr uint16_t kRcv = 1;

struct zeltr_start_test : zeltest::node_task_test<kRcv> {
    int exit_code(const std::vector<std::string>& argv) {
        const int status = run_program(argv);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int run_zeltr(const std::vector<std::string>& args) {
        std::vector<std::string> argv{bin_path("zeltr")};
        argv.insert(argv.end(), args.begin(), args.end());
        return exit_code(argv);
    }
    int start_by_router(const std::string& program = bin_path("zeltr")) {
        return exit_code({bin_path("zelnode"), "start", program, "CONN1"});
    }
    uint16_t conn_tasks() const { return ws->ctl->conn[kLu62Conn].counts[kRcv].tasks; }
    uint16_t conn_conversations() const { return ws->ctl->conn[kLu62Conn].counts[kRcv].conversations; }
    uint16_t total(uint16_t dir) const { return ws->ctl->task_total[dir]; }
    uint16_t tokens_in_use() const {
        uint16_t n = 0;
        for (const tc_token_slot& s : ws->ctl->token) n = static_cast<uint16_t>(n + (s.in_use != 0));
        return n;
    }
};

// Command lines of router starts that name no LU 6.2 connection of the node:
// refused with their message before anything is counted or claimed.
TEST_F(zeltr_start_test, a_router_start_for_no_lu62_connection_is_refused_before_counting) {
    const struct {
        std::vector<std::string> args;
        uint32_t msg;
        const char* inserts;
    } cases[] = {
        {{"AZ09", "800"}, TR_MSG_BAD_CONN_INDEX, "800 is out of range"},
        {{"AZ09", "65537"}, TR_MSG_BAD_CONN_INDEX, "65535 is out of range"},   // not wrapped to connection 1
        {{"AZ09", "1x"}, TR_MSG_BAD_CONN_INDEX, "65535 is out of range"},      // not read as connection 1
        {{"AZ09", ""}, TR_MSG_BAD_CONN_INDEX, "65535 is out of range"},
        {{"AZ09", "0"}, TR_MSG_NOT_LU62, "connection 0 is not"},               // CONN0 is TCP/IP
        {{"AZ09", "799"}, TR_MSG_NOT_LU62, "connection 799 is not"},           // beyond the node's connections
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const size_t before = logged(c.msg);
        EXPECT_EQ(run_zeltr(c.args), TR_RESULT_REFUSED);
        EXPECT_EQ(logged(c.msg), before + 1) << log();
        EXPECT_NE(log().find(c.inserts), std::string::npos) << log();
        EXPECT_EQ(total(kRcv), 0);
        EXPECT_EQ(tokens_in_use(), 0);
    }
}

// Only "AZ09" and an index make a router start; any other command line is
// an attach. Started without one, the accept finds none and the task ends
// normally, having counted nothing of a connection.
TEST_F(zeltr_start_test, any_other_command_line_is_an_attach) {
    const std::vector<std::string> lines[] = {{"az09", "1"}, {"AZ09"}, {"AZ09", "1", "x"}, {}};
    for (const auto& args : lines) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " (" + std::to_string(args.size()) + " arguments)");
        const size_t before = logged(40570);
        EXPECT_EQ(run_zeltr(args), TR_RESULT_DONE);
        EXPECT_EQ(logged(40570), before + 1) << log();   // CMACCP: no attach to accept
        EXPECT_EQ(logged(TR_MSG_BAD_CONN_INDEX) + logged(TR_MSG_NOT_LU62), 0u) << log();
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(conn_conversations(), 0);
        EXPECT_EQ(total(kRcv), 0);
        EXPECT_EQ(tokens_in_use(), 0);
    }
}

// Refusals after the token was claimed: the router's counts and the token
// are given back.
TEST_F(zeltr_start_test, a_router_start_refused_by_the_node_gives_counts_and_token_back) {
    const struct {
        const char* name;
        int16_t exit_flag;
        uint16_t send_total;
        uint32_t msg;
        int code;   // of the router's start: the exit flag's own, else the agent's
    } cases[] = {
        {"quiesce", 1, 0, TR_MSG_EXIT_FLAG_CONN, zelnode::EXIT_EXIT_FLAG},
        {"stop now", 2, 0, TR_MSG_EXIT_FLAG_CONN, zelnode::EXIT_EXIT_FLAG},
        // 60 send tasks and this one, counted by the router, with 39 others.
        {"task limit", 0, 60, TR_MSG_TOO_MANY_TASKS, TR_RESULT_REFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tc_set_exit_flag(ws->ctl, c.exit_flag);
        ws->ctl->task_total[0] = c.send_total;
        ws->ctl->task_total[kRcv] = c.send_total ? 39 : 0;
        const size_t before = logged(c.msg);
        EXPECT_EQ(start_by_router(), c.code);
        EXPECT_EQ(logged(c.msg), before + 1) << log();
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(total(kRcv), c.send_total ? 39 : 0);
        EXPECT_EQ(total(0), c.send_total);
        EXPECT_EQ(tokens_in_use(), 0);
    }
    EXPECT_NE(log().find("CONN1"), std::string::npos) << log();
}

// Refusals for want of a resource of the node: the router's counts go back
// whatever the refusal (before the semaphores are open the task cannot give
// them back, and the router, still their holder, does at its end), and the
// token once it is held.
TEST_F(zeltr_start_test, a_router_start_refused_for_want_of_a_resource_gives_back_what_it_can) {
    for (const zeltest::missing_resource& r : zeltest::kMissingResources) {
        SCOPED_TRACE(r.name);
        ws->ctl->conn[kLu62Conn].counts[kRcv].tasks = 0;
        ws->ctl->task_total[kRcv] = 0;
        const size_t before = r.msg ? logged(r.msg) : 0;
        {
            zeltest::resource_taken taken(node.dir(), ws->ctl, r);
            EXPECT_EQ(start_by_router(), TR_RESULT_REFUSED);
        }
        if (r.msg) {
            EXPECT_EQ(logged(r.msg), before + 1) << log();
        }
        EXPECT_EQ(conn_tasks(), 0);
        EXPECT_EQ(total(kRcv), 0);
        EXPECT_EQ(tokens_in_use(), 0);
    }
    EXPECT_NE(log().find("(start mode 1, connection 1): no free token"), std::string::npos) << log();
    EXPECT_EQ(logged(TR_MSG_TASK_STARTED), 0u) << log();
}

// The task ends at once with exit code 0; the router's start says it did
// nothing and fails.
TEST_F(zeltr_start_test, a_set_shutdown_flag_ends_the_task_at_once_with_counts_given_back_and_the_start_fails) {
    tc_set_shutdown(ws->ctl, 1);
    EXPECT_EQ(start_by_router(), zelnode::EXIT_NODE_STOPPED);
    EXPECT_EQ(logged(40520), 1u) << log();
    EXPECT_EQ(logged(TR_MSG_TASK_STARTED), 0u) << log();
    EXPECT_EQ(conn_tasks(), 0);
    EXPECT_EQ(total(kRcv), 0);
    EXPECT_EQ(tokens_in_use(), 0);
}

TEST_F(zeltr_start_test, zelnode_start_gives_the_counts_back_when_the_program_cannot_run) {
    EXPECT_EQ(start_by_router(node.path("no/such/zeltr")), zelnode::EXIT_FAILED);
    EXPECT_EQ(conn_tasks(), 0);
    EXPECT_EQ(total(kRcv), 0);
    // Only the agents the router starts, for a connection the node has.
    EXPECT_EQ(exit_code({bin_path("zelnode"), "start", bin_path("zelnode"), "CONN1"}), zelnode::EXIT_USAGE);
    EXPECT_EQ(exit_code({bin_path("zelnode"), "start", bin_path("zeltr"), "NOSUCH"}), zelnode::EXIT_USAGE);
    EXPECT_EQ(total(kRcv), 0);
}

TEST_F(zeltr_start_test, a_program_name_not_in_the_task_table_exits_99) {
    const std::string other = node.path("zeltrx");
    std::filesystem::copy_file(bin_path("zeltr"), other);
    EXPECT_EQ(exit_code({other, "AZ09", "1"}), 99);
    EXPECT_NE(log().find("ZELCO014E: Task zeltrx not found."), std::string::npos) << log();
    EXPECT_EQ(total(kRcv), 0);
}

// The exit routine, called as the common-services library calls it at the
// end of the task.
TEST_F(zeltr_start_test, tr_exit_sets_the_shutdown_flag_on_every_non_zero_reason) {
    const struct {
        uint32_t reason;
        uint16_t flag;
        size_t logs;
    } cases[] = {{0, 0, 0}, {2, 1, 0}, {15, 1, 0}, {3, 1, 1}, {11, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        tc_set_shutdown(ws->ctl, 0);
        const size_t before = logged(TR_MSG_EXIT_REASON);
        EXPECT_EQ(tr_exit(ws, c.reason), 0);
        EXPECT_EQ(tc_get_shutdown(ws->ctl), c.flag);
        EXPECT_EQ(logged(TR_MSG_EXIT_REASON), before + c.logs);
    }
    EXPECT_EQ(tr_exit(nullptr, 3), 0);   // no workspace yet: nothing to set
}

}  // namespace
