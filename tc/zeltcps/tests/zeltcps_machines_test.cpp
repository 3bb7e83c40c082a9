// The send and receive turns in the test's own task, against the partner
// double where they talk: the stops they find, a registry that needs a
// reset, and a completion report whose MU_ID is in another's hands.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/zelco/task_state.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_fsm.h"
#include "tc/send/moxtstop.h"
#include "tc/send/moxtstop_cc.h"
#include "tc/send/moxtuhld.h"
#include "tc/zeltcps/tests/zeltcps_node.h"

namespace {

struct zeltcps_machines_test : zeltcpstest::zeltcps_node {
    void SetUp() override {
        zeltcps_node::SetUp();
        t->conv_control_state = 1;
        t->idle_state = 1;
        t->mu_id = 0;
    }
    void trace_state(bool on) {
        if (on)
            setenv("ZEL_TRACE", "29:3", 1);
        else
            unsetenv("ZEL_TRACE");
        zelco::reload_trace_settings();
    }
    std::string traces() {
        std::string text;
        for (const auto& f : std::filesystem::directory_iterator(node.path("trace")))
            text += zeltest::read_file(f.path());
        return text;
    }
};

// Stops found at the start of a turn end it abnormally before anything
// goes on the conversation: the node's exit flag 2 (with 40521, and on the
// receive side 40496 for the step) or the task's own stop request.
TEST_F(zeltcps_machines_test, a_stop_at_the_start_of_a_turn_ends_it_abnormally) {
    const struct {
        const char* name;
        bool receiving;
        bool exit_flag;   // else the task's stop request
        size_t flag_logs, machine_logs;
    } cases[] = {
        {"send turn, exit flag 2", false, true, 1, 0},
        {"send turn, stop request", false, false, 0, 0},
        {"receive turn, exit flag 2", true, true, 1, 1},
        {"receive turn, stop request", true, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exit_flag)
            tc_set_exit_flag(t->ctl, 2);
        else
            co_header(t)->stop_request = 1;
        const size_t flags = logged(TS_MSG_EXIT_FLAG_STOP), machines = logged(TC_MSG_FSM_ACTION_ERROR);
        EXPECT_EQ(c.receiving ? ts_receiving(ws, TC_START) : ts_sending(ws, TC_START), TC_END_ABEND);
        EXPECT_EQ(logged(TS_MSG_EXIT_FLAG_STOP), flags + c.flag_logs) << log();
        EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), machines + c.machine_logs) << log();
        tc_set_exit_flag(t->ctl, 0);
        co_header(t)->stop_request = 0;
    }
    EXPECT_NE(log().find("DS_SEND_RECEIVING ended with an error: action 5, state 8, input 43"), std::string::npos)
        << log();
}

// A registry flagged for a reset ends the send turn at its first check,
// before any control MU or distribution is looked at.
TEST_F(zeltcps_machines_test, a_flagged_registry_ends_the_send_turn_for_a_resynchronisation) {
    queue({});
    for (const uint16_t flag : {REG_NOT_INITIALISED, REG_RESYNCH_NEEDED}) {
        SCOPED_TRACE(flag);
        ASSERT_EQ(tu_muid_reg_flag(t, 0, 0, t->table_sema, flag, 0, nullptr), 0);
        EXPECT_EQ(ts_sending(ws, TC_START), TC_RESYNCH_NEEDED);
        ASSERT_EQ(tu_muid_reg_flag(t, 0, 0, t->table_sema, 0, flag, nullptr), 0);
    }
    EXPECT_EQ(muid(1).in_use, 0);   // nothing was assigned
}

// A completion report for a MU_ID that another task holds locked is
// skipped: the turn goes on, the skip is traced under the receive turn's
// name, and the report changes nothing here.
TEST_F(zeltcps_machines_test, a_crmu_whose_mu_id_is_locked_elsewhere_is_skipped) {
    trace_state(true);
    ASSERT_TRUE(start_partner({"expect:REVERSE", "crmu:0x03:7:1", "ctl:REVERSE", "expect:DEALLOC", "wait-close"}));
    open_conversation();
    ASSERT_EQ(tu_muid_lock(t, 0, 0, t->table_sema, 7, 0), 0);   // as another task of the connection would
    EXPECT_EQ(ts_receiving(ws, TC_START), TC_TURN_AROUND) << log();
    ASSERT_EQ(tu_muid_unlock(t, 0, 0, t->table_sema, 7), 0);
    trace_state(false);
    EXPECT_EQ(tu_dealloc_conv(&ws->conv, TC_END_NORMAL), TC_CONV_OK);
    ASSERT_TRUE(partner_done()) << partner->output() << log();
    const std::string text = traces();
    EXPECT_NE(text.find("ts_receiving: CRMU ignored - lock in use : conn 0 dir 0 MU_ID 7"), std::string::npos)
        << text;
    // Handled, the report of a MU_ID never assigned here would hold the
    // connection; skipped, it leaves it as it was.
    EXPECT_EQ(tu_enquire_tx(t, 0, nullptr), 0);
    EXPECT_EQ(t->cmuq_seg->pool.pool_used, 0);   // no PRMU, no CQMU
    EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), 0u) << log();
}

// An error report for a MU_ID that another task holds locked is not
// skipped: the turn waits for the lock (here until its holder is killed and
// the lock is taken over), acts on the report, and leaves the MU_ID unlocked.
TEST_F(zeltcps_machines_test, a_remu_waits_for_its_mu_id_locked_elsewhere) {
    auto holder = std::make_unique<tcptest::process>(
        std::vector<std::string>{tcptest::bin("muid_task"), "lock", "0", "0", "7", "60000"},
        tcptest::process::options{node.dir(), {}, ""});
    ASSERT_FALSE(holder->wait_line("locked", 10000).empty()) << holder->output();
    ASSERT_TRUE(start_partner({"expect:REVERSE", "remu:2:7:1:0x08790001:NETB.NODEB", "ctl:REVERSE", "expect:DEALLOC",
                               "wait-close"}));
    open_conversation();
    ws->ts.remu_snacr = static_cast<uint8_t*>(co_malloc(ws, TC_SNACR_BUFFER_SIZE, 1, TS_REMU_SNACR_TAG));
    ASSERT_NE(ws->ts.remu_snacr, nullptr);
    const std::unique_ptr<uint8_t, std::function<void(uint8_t*)>> snacr(
        ws->ts.remu_snacr, [w = ws](uint8_t* block) { co_free_int(w, block, "a_remu_waits_for_its_mu_id_locked_elsewhere"); });
    trace_state(true);
    std::atomic<bool> waited = false;
    std::thread killer([&] {
        for (int i = 0; i < 3000 && !waited; ++i) {
            waited = traces().find("Waiting to lock MU_ID : conn 0 dir 0 MU_ID 7") != std::string::npos;
            if (!waited) usleep(10000);
        }
        holder.reset();   // SIGKILL: its lock is left for the waiter to take over
    });
    const TC_EVENT result = ts_receiving(ws, TC_START);
    killer.join();
    trace_state(false);
    EXPECT_EQ(result, TC_TURN_AROUND) << log();
    EXPECT_TRUE(waited) << traces();
    EXPECT_NE(log().find("REMU with report code 08790001 received on connection CONN0 for MU_ID 7"), std::string::npos)
        << log();
    ASSERT_EQ(tu_muid_lock(t, 0, 0, t->table_sema, 7, 0), 0);   // unlocked after the report
    ASSERT_EQ(tu_muid_unlock(t, 0, 0, t->table_sema, 7), 0);
    EXPECT_EQ(tu_dealloc_conv(&ws->conv, TC_END_NORMAL), TC_CONV_OK);
    ASSERT_TRUE(partner_done()) << partner->output() << log();
}

}  // namespace
