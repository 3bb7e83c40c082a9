// zeltr serving real conversations: a sending-role partner double attaches
// through the node's SNA-server stand-in (or waits for zeltr's allocation),
// and the tests read what the partner saw, zeltr's exit code, the node's log
// and the counts, token slots and flags left in the control segment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "admin/zelnode.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/receive/moxtrtop.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "tc/zeltr/tests/missing_resource.h"
#include "tc/zeltr/tests/zeltr_node_test.h"
#include "tests/support/test_seed.h"

namespace {

using tcptest::process;

// Records the partner sends (the double puts the LL in front): a PRMU
// (X'157E' with a MU_ID subfield), which this agent takes without answering.
const std::string kPrmu5 = "rec:=157e060300000005";
const std::string kPrmu6 = "rec:=157e060300000006";

using zeltr_conversation_test = zeltr_node_test;

// Records arrive with the send right in both forms, turns alternate, and a
// cycle without traffic ends the conversation normally.
TEST_F(zeltr_conversation_test, an_attach_is_bound_by_its_mode_served_and_ended_normally_when_idle) {
    EXPECT_EQ(partner({"attach:SNAD007:MODE1:NETC.LU1",
                       kPrmu5, "send:64:turn", "expect:turn",      // record with the send right
                       kPrmu6, "send:4", "turn", "expect:turn",    // record cut in three, then the send right
                       "turn", "expect:dealloc:0", "wait-close"}),  // a cycle without traffic
              0)
        << partner_output << record();
    EXPECT_EQ(zeltr_exits(1), std::vector<int>{0});
    EXPECT_EQ(logged(40565), 1u) << log();               // bound to CONN1
    EXPECT_NE(log().find("Conversation for connection CONN1 accepted"), std::string::npos) << log();
    EXPECT_EQ(logged(TR_MSG_TASK_STARTED), 1u) << log();
    EXPECT_EQ(logged(40569), 1u) << log();               // deallocated
    EXPECT_EQ(logged(TR_MSG_TASK_ENDED), 1u) << log();
    EXPECT_EQ(logged(40496), 0u) << log();
    expect_all_given_back();
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
}

TEST_F(zeltr_conversation_test, the_partners_normal_deallocation_ends_the_task_in_both_forms) {
    const struct {
        const char* name;
        std::vector<std::string> ending;
    } cases[] = {
        {"with the last record", {"send:64:dealloc"}},
        {"after the last record", {"send:64", "dealloc:0"}},
        {"after the send right came back", {"send:64:turn", "expect:turn", "dealloc:0"}},
    };
    size_t ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps{"attach:SNAD008:MODE1", kPrmu5};
        steps.insert(steps.end(), c.ending.begin(), c.ending.end());
        EXPECT_EQ(partner(steps), 0) << partner_output << record();
        EXPECT_EQ(zeltr_exits(++ended).back(), 0);
        EXPECT_EQ(logged(40605), ended) << log();   // the partner deallocated
        EXPECT_EQ(logged(40569), 0u) << log();      // and zeltr sent nothing more
        expect_all_given_back();
    }
}

// Starts refused by the node: the partner sees an abnormal deallocation, the
// task ends with its code and gives back all it took.
TEST_F(zeltr_conversation_test, an_attach_the_node_refuses_is_deallocated_abnormally_and_gives_all_back) {
    const struct {
        const char* name;
        int16_t exit_flag;
        uint16_t send_tasks, receive_tasks;
        uint16_t shutdown;
        const char* mode;
        int code;
        uint32_t msg;
    } cases[] = {
        {"no connection has the mode", 0, 0, 0, 0, "OTHER", 0, 40566},
        {"quiesce", 1, 0, 0, 0, "MODE1", TR_RESULT_REFUSED, TR_MSG_EXIT_FLAG},
        {"stop now", 2, 0, 0, 0, "MODE1", TR_RESULT_REFUSED, TR_MSG_EXIT_FLAG},
        {"task limit", 0, 60, 40, 0, "MODE1", TR_RESULT_REFUSED, TR_MSG_TOO_MANY_TASKS},
        {"shutdown", 0, 0, 0, 1, "MODE1", 0, 40520},
    };
    size_t ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tc_set_exit_flag(ws->ctl, c.exit_flag);
        tc_set_shutdown(ws->ctl, c.shutdown);
        ws->ctl->task_total[0] = c.send_tasks;
        ws->ctl->task_total[kRcv] = c.receive_tasks;
        const size_t before = logged(c.msg);
        EXPECT_EQ(partner({"attach:SNAD007:" + std::string(c.mode), "expect:dealloc:1", "wait-close"}), 0)
            << partner_output << record();
        EXPECT_EQ(zeltr_exits(++ended).back(), c.code);
        EXPECT_EQ(logged(c.msg), before + 1) << log();
        ws->ctl->task_total[0] = 0;
        EXPECT_EQ(ws->ctl->task_total[kRcv], c.receive_tasks);
        ws->ctl->task_total[kRcv] = 0;
        expect_all_given_back();
    }
    EXPECT_EQ(logged(TR_MSG_TASK_STARTED), 0u) << log();
}

// The hundredth task of the node is served: an attach with 60 send and 39
// receive tasks counted takes the last place, and gives it back at the end.
TEST_F(zeltr_conversation_test, an_attach_takes_the_last_free_task_place_of_the_node) {
    ws->ctl->task_total[0] = 60;
    ws->ctl->task_total[kRcv] = 39;
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", kPrmu5, "send:64:turn", "expect:turn", "turn", "expect:dealloc:0",
                       "wait-close"}),
              0)
        << partner_output << record();
    EXPECT_EQ(zeltr_exits(1), std::vector<int>{0});
    EXPECT_EQ(logged(TR_MSG_TOO_MANY_TASKS), 0u) << log();
    EXPECT_EQ(logged(TR_MSG_TASK_STARTED), 1u) << log();
    EXPECT_EQ(ws->ctl->task_total[0], 60);
    EXPECT_EQ(ws->ctl->task_total[kRcv], 39);
    ws->ctl->task_total[0] = 0;
    ws->ctl->task_total[kRcv] = 0;
    expect_all_given_back();
}

// Counts never go below zero, which would hide a count given back twice
// when nothing else is counted: here other receive tasks of the connection
// hold counts too, and every way through the task leaves theirs as they were.
TEST_F(zeltr_conversation_test, a_task_gives_back_its_own_counts_once_whatever_ends_it) {
    std::ofstream(node.path("cpic/sideinfo")) << "SYM1 NETC.LU1 MODE1 SNAD007 " << node.path("cpic/nobody.sock")
                                              << "\n";
    const std::vector<std::string> served{"attach:SNAD007:MODE1", kPrmu5, "send:64:turn", "expect:turn", "turn",
                                          "expect:dealloc:0", "wait-close"};
    const struct {
        const char* name;
        int16_t exit_flag;
        std::vector<std::string> attach;   // none: a router start
    } cases[] = {
        {"attach served", 0, served},
        {"attach whose mode no connection has", 0, {"attach:SNAD007:OTHER", "expect:dealloc:1", "wait-close"}},
        {"attach refused by the exit flag", 1, {"attach:SNAD007:MODE1", "expect:dealloc:1", "wait-close"}},
        {"router start whose allocation fails", 0, {}},
        {"router start refused by the exit flag", 1, {}},
    };
    size_t attached = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tc_conn_counts& counts = ws->ctl->conn[kConn].counts[kRcv];
        counts = {2, 2};
        ws->ctl->task_total[kRcv] = 2;
        tc_set_exit_flag(ws->ctl, c.exit_flag);
        if (c.attach.empty()) {
            zeltest::run_program({tcptest::bin("zelnode"), "start", tcptest::bin("zeltr"), "CONN1"});
        } else {
            EXPECT_EQ(partner(c.attach), 0) << partner_output << record();
            zeltr_exits(++attached);
        }
        EXPECT_EQ(counts.tasks, 2) << log();
        EXPECT_EQ(counts.conversations, 2) << log();
        EXPECT_EQ(ws->ctl->task_total[kRcv], 2) << log();
    }
    tc_set_exit_flag(ws->ctl, 0);
}

// An attach refused for want of a resource of the node: the partner sees an
// abnormal deallocation, and the task gives back the token it held.
TEST_F(zeltr_conversation_test, an_attach_refused_for_want_of_a_resource_is_deallocated_abnormally) {
    size_t ended = 0;
    for (const zeltest::missing_resource& r : zeltest::kMissingResources) {
        SCOPED_TRACE(r.name);
        const size_t before = r.msg ? logged(r.msg) : 0;
        {
            zeltest::resource_taken taken(node.dir(), ws->ctl, r);
            EXPECT_EQ(partner({"attach:SNAD007:MODE1", "expect:dealloc:1", "wait-close"}), 0)
                << partner_output << record();
            EXPECT_EQ(zeltr_exits(++ended).back(), TR_RESULT_REFUSED);
        }
        if (r.msg) {
            EXPECT_EQ(logged(r.msg), before + 1) << log();
        }
        expect_all_given_back();
    }
    EXPECT_NE(log().find("(start mode 2, connection 65535): no free token"), std::string::npos) << log();
    EXPECT_EQ(logged(TR_MSG_TASK_STARTED), 0u) << log();
}

// A task whose buffers cannot be had refuses its attach before anything of
// the node is touched.
TEST_F(zeltr_conversation_test, an_attach_without_memory_for_its_buffers_is_refused) {
    start_sna({{"ZEL_CO_MALLOC_FAIL", "MOXTRPRS:1"}});
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "expect:dealloc:1", "wait-close"}), 0) << partner_output << record();
    EXPECT_EQ(zeltr_exits(1), std::vector<int>{TR_RESULT_REFUSED});
    EXPECT_EQ(logged(TR_MSG_NO_MEMORY), 1u) << log();
    EXPECT_NE(log().find("(start mode 2, connection 65535)"), std::string::npos) << log();
    expect_all_given_back();
}

// A partner that breaks the protocol or goes away: the conversation ends as
// the receiving machine decides (abnormal deallocation, or nothing more when
// the conversation is gone), the task exits 0 and gives all back.
TEST_F(zeltr_conversation_test, a_partner_that_breaks_the_protocol_or_goes_away_ends_the_conversation_cleanly) {
    const struct {
        const char* name;
        std::vector<std::string> steps;
        size_t abend_logs;
        const char* ended = nullptr;   // the receiving machine's step that ended the turn
    } cases[] = {
        {"request to send while zeltr receives", {"rts", kPrmu5, "send:64", "expect:dealloc:2"}, 0},
        {"send right in the middle of a record", {"raw:0301000000000003000a15", "expect:dealloc:1"}, 1},
        {"a record too short for a unit", {"rec:=01", "send:64", "expect:dealloc:1"}, 1},
        {"a record whose LL is below 2", {"raw:03000000000000020001", "wait-close"}, 0},
        {"a distribution this build cannot take", {"rec:=157000000000", "send:64", "expect:dealloc:1"}, 1},
        {"a frame of no known type", {"frame:9:0:0", "wait-close"}, 0},
        {"an abnormal deallocation", {kPrmu5, "send:64", "dealloc:1", "wait-close"}, 0},
        {"the socket dropped", {kPrmu5, "send:64", "close"}, 0},
        {"the socket dropped inside a record", {kPrmu5, "send:4", "close"}, 0},
        // Control units on a registry never reset: each is answered at the
        // next send turn (the REMU that asks for a reset), then a normal end.
        {"a completion query", {"rec:=157906030000000504060001", "send:64:turn", "recv", "turn", "expect:dealloc:0"},
         0},
        {"an error report",
         {"rec:=1578067D085C000106030000000304060002", "send:64:turn", "recv", "turn", "expect:dealloc:0"}, 0},
        // Units this side refuses: an error signal at once, the error report
        // at the next send turn, then a normal end.
        {"a unit of no known class, reported", {"rec:=1577aaaaaaaa", "send:64", "expect:error:0", "recv"}, 1,
         "action 11, state 8, input 63"},
        {"a distribution before the registry was ever reset",
         {"rec:=15700401000206030000000504060001", "send:64:turn", "expect:error:0", "recv", "turn",
          "expect:dealloc:0"},
         0},
        // Last: it resets the registry, and the RAMU goes out at the next turn.
        {"a reset request",
         {"rec:=15850603000000100D0907E80C1F173B3B634E011E", "send:64:turn", "recv", "turn", "expect:dealloc:0"}, 0},
    };
    size_t ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = logged(40496);
        std::vector<std::string> steps{"attach:SNAD007:MODE1"};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        EXPECT_EQ(partner(steps), 0) << partner_output << record();
        EXPECT_EQ(zeltr_exits(++ended).back(), 0);
        EXPECT_GE(logged(40496), before + c.abend_logs) << log();
        if (c.ended) {
            EXPECT_NE(log().find(std::string("DS_RCV_RECEIVING ended with an error: ") + c.ended), std::string::npos)
                << log();
        }
        expect_all_given_back();
        EXPECT_EQ(tc_get_shutdown(ws->ctl), 0) << log();
    }
}

// The partner's error signal is answered with the purge mark at once and
// followed by another receive; the turns go on and an idle cycle still ends
// the conversation normally.
TEST_F(zeltr_conversation_test, after_the_partners_error_signal_receiving_goes_on) {
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "error:0", "expect:purged", "turn", "expect:turn", "turn",
                       "expect:dealloc:0", "wait-close"}),
              0)
        << partner_output << record();
    EXPECT_EQ(zeltr_exits(1), std::vector<int>{0});
    expect_all_given_back();
}

// A router start allocates through the side information and sends first:
// with nothing queued its first send turn is empty and the send right goes
// to the partner at once.
TEST_F(zeltr_conversation_test, a_router_start_allocates_through_side_information_and_sends_first) {
    const std::string address = node.path("cpic/partner.sock");
    std::ofstream(node.path("cpic/sideinfo")) << "SYM1 NETC.LU1 MODE1 SNAD007 " << address << "\n";
    process listener({tcptest::bin("lu62_sender_partner"), "--listen", address, "--record", node.path("partner.rec"),
                      "expect-attach", "expect:turn", kPrmu5, "send:64:turn", "expect:turn", "turn",
                      "expect:dealloc:0", "wait-close"},
                     {node.dir(), {}, ""});
    ASSERT_NE(listener.wait_line("listening", kWaitMs), "") << listener.output();
    const int status = zeltest::run_program({tcptest::bin("zelnode"), "start", tcptest::bin("zeltr"), "CONN1"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log();
    const int partner_status = listener.wait(kWaitMs);
    EXPECT_TRUE(partner_status >= 0 && WIFEXITED(partner_status) && WEXITSTATUS(partner_status) == 0)
        << listener.output() << record();
    EXPECT_NE(record().find("attach SNAD007 MODE1"), std::string::npos) << record();
    EXPECT_EQ(logged(40567), 1u) << log();   // allocated
    EXPECT_EQ(logged(40569), 1u) << log();   // deallocated normally
    expect_all_given_back();
}

TEST_F(zeltr_conversation_test, a_router_start_whose_allocation_fails_gives_its_counts_back) {
    std::ofstream(node.path("cpic/sideinfo")) << "SYM1 NETC.LU1 MODE1 SNAD007 " << node.path("cpic/nobody.sock")
                                              << "\n";
    const int status = zeltest::run_program({tcptest::bin("zelnode"), "start", tcptest::bin("zeltr"), "CONN1"});
    // The start reports it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == zelnode::EXIT_NO_CONVERSATION) << status << log();
    EXPECT_EQ(logged(40568), 1u) << log();   // allocation failed
    EXPECT_EQ(logged(40496), 1u) << log();   // the manager's ending, state 2 input 28
    EXPECT_NE(ws->ctl->conn[kConn].failed_alloc_time[kRcv], 0u);
    expect_all_given_back();
}

// An interrupt ends the task through its exit routine, which stops every
// transmission task of the node.
TEST_F(zeltr_conversation_test, a_terminated_zeltr_sets_the_shutdown_flag) {
    process p({tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec"), "attach:SNAD007:MODE1",
               "wait-close"},
              {node.dir(), {}, ""});
    // Once it has bound its conversation.
    for (int i = 0; i < kWaitMs / 20 && logged(TR_MSG_TASK_STARTED) == 0; ++i) ::usleep(20000);
    const pid_t zeltr = zeltr_pid(0);
    ASSERT_NE(zeltr, 0) << log();
    ::kill(zeltr, SIGTERM);
    EXPECT_EQ(p.wait(kWaitMs) >= 0, true) << p.output();
    zeltr_exits(1);
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
    EXPECT_EQ(logged(TR_MSG_EXIT_REASON), 0u) << log();   // not logged for a termination request
}

// Receive tasks killed at random moments (holding a MU_ID lock, the
// receive table semaphore or nothing): the next task still takes every
// MU_ID, serves its conversation to the normal end and leaves no lock.
TEST_F(zeltr_conversation_test, a_receive_task_killed_at_any_moment_leaves_nothing_that_stops_the_next) {
    std::vector<std::string> units{"attach:SNAD007:MODE1"};
    for (int i = 0; i < 60; ++i) units.push_back("rec:=157e06030000000" + std::to_string(1 + i % 3));
    std::mt19937 rng(zeltest::test_seed());
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> argv{tcptest::bin("lu62_sender_partner")};
        argv.insert(argv.end(), units.begin(), units.end());
        for (const char* s : {"send:7", "turn", "expect:turn", "turn", "wait-close"}) argv.push_back(s);
        process p(argv, {node.dir(), {}, ""});
        const pid_t zeltr = zeltr_pid(size_t(round));
        ASSERT_NE(zeltr, 0);
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 4000)(rng));
        ::kill(zeltr, SIGKILL);
        p.wait(kWaitMs);
        zeltr_exits(size_t(round) + 1);
    }
    std::vector<std::string> steps = units;
    for (const char* s : {"send:7", "turn", "expect:turn", "turn", "expect:dealloc:0", "wait-close"})
        steps.push_back(s);
    EXPECT_EQ(partner(steps), 0) << partner_output << record();
    EXPECT_EQ(zeltr_exits(kRounds + 1).back(), 0) << log();
    for (int32_t m : ws->muid_seg->lock_table.slot[kConn][kRcv]) EXPECT_EQ(m, 0);
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
}

}  // namespace
