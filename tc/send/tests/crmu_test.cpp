// The CRMU handler on a real node, as one table: for each state the send
// side holds a MU_ID in (with a transmission entry, or none at all) against
// each state a partner's CRMU reports, and for the cases that vary them
// (instances, stored report codes, the error action's answers, a registry
// waiting for a reset, a full control-MU pool), what the handler returns and
// leaves: the MU_ID's state, the transmission entry's ready state, the
// control block, the control MU queued (bytes written from the unit
// layouts), the hold, the report code and the messages. The node check
// finds every outcome consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tc/send/moxtscrm.h"
#include "tc/send/moxtsdsp.h"
#include "tc/send/tests/sent_node.h"
#include "zel_durable.h"

namespace {

using zeltest::bytes;
using zeltest::hex;

using S = MUID_STATE;
constexpr S kNone = S::INVALID;   // no entry (as state after: the entry is gone)

// What becomes of the distribution's control block.
enum class block { unchanged, restart_point, mu_id_cleared, gone };

struct crmu_case {
    const char* name;
    // The send side: the distribution's MU_ID in `send`; kNone names a MU_ID
    // without an entry instead: 3 (below next_mu_id, PURGED) or 77 (NOT
    // ASSIGNED), or none at all (0).
    S send;
    S reported;                       // the CRMU's state
    int32_t named = 0;                // 0: the distribution's MU_ID
    int16_t entry_instance = 1;
    int16_t crmu_instance = 1;
    uint32_t entry_sense = 0;
    uint16_t last_structure = 0x1573;   // of a CRMU reporting SUSPENDED
    uint32_t last_byte = 0xFFFFFFFF;    // that structure complete
    uint16_t attempts = 0;              // of the transmission entry (retry limit 3)
    bool registry_busy = false;
    bool stale_index = false;           // the parser's entry index names another MU_ID's entry
    bool correlator = false;
    bool cmu_pool_full = false;
    // Expected.
    TC_EVENT result = TC_CRMU_DONE;
    S after = kNone;                  // kNone: no entry for the MU_ID
    int ready = 0;                    // the transmission entry's ready state, -1 gone
    block cb = block::unchanged;
    const char* unit = "";            // hex; MMMMMMMM is the named MU_ID
    uint16_t hold = 0;
    uint32_t sense = 0;               // sense_code afterwards, 0 not looked at
    std::vector<uint32_t> logs = {};
};

constexpr const char* kPrmu = "000A 157E 0603 MMMMMMMM";
constexpr const char* kCqmu = "000E 1579 0603 MMMMMMMM 0406 0001";
constexpr const char* kSemuNotReceived = "0014 1578 067D 085C0001 0603 MMMMMMMM 0406 0001";

constexpr S TP = S::TRANSFER_PENDING, CQ = S::CQMU_PENDING, TM = S::TERMINATION_PENDING, RT = S::RETRY_PENDING,
            SP = S::SUSPENDED;
constexpr S NR = S::NOT_ASSIGNED, IT = S::IN_TRANSIT, PU = S::PURGED, CO = S::COMPLETED, TE = S::TERMINATED;

constexpr uint32_t M_ERR = TC_MSG_FSM_ACTION_ERROR;

// The outcomes that several cells share.
crmu_case resent(const char* n, S s) { return {.name = n, .send = s, .reported = NR, .after = s, .ready = 3, .logs = {TS_MSG_CRMU_RESEND}}; }
crmu_case in_transit(const char* n, S s) { return {.name = n, .send = s, .reported = IT, .after = s, .logs = {TS_MSG_CRMU_IN_TRANSIT}}; }
crmu_case restarted(const char* n, S s) {
    return {.name = n, .send = s, .reported = SP, .after = SP, .ready = 2, .cb = block::restart_point, .logs = {M_ERR}};
}
crmu_case from_start(const char* n, S s) {
    return {.name = n, .send = s, .reported = TE, .cb = block::mu_id_cleared, .unit = kPrmu, .logs = {M_ERR, TC_MSG_MUID_PURGED}};
}
crmu_case completed(const char* n, S s) {
    return {.name = n, .send = s, .reported = CO, .ready = -1, .cb = block::gone, .unit = kPrmu, .logs = {TC_MSG_MUID_PURGED}};
}
crmu_case contradicts(const char* n, S s, S reported) {
    return {.name = n, .send = s, .reported = reported, .result = TC_SUB_FAILED, .after = s, .ready = s == SP ? 2 : 0, .hold = 2,
            .logs = {TS_MSG_CRMU_CONTRADICTS}};
}
crmu_case semu(const char* n, S s) {
    return {.name = n, .send = s, .reported = NR, .after = s, .unit = kSemuNotReceived, .sense = TS_SENSE_NOT_RECEIVED, .logs = {M_ERR}};
}
crmu_case query(const char* n, S s) {
    return {.name = n, .send = s, .reported = IT, .after = s, .unit = kCqmu, .logs = {TS_MSG_CRMU_IN_TRANSIT}};
}
crmu_case terminated(const char* n, S s, S reported) {
    return {.name = n, .send = s, .reported = reported, .ready = -1, .cb = block::gone, .unit = kPrmu, .sense = TS_SENSE_TERMINATED,
            .logs = {TS_MSG_TERMINATED, TC_MSG_MUID_PURGED}};
}
crmu_case unassigned(const char* n, S reported) {
    return {.name = n, .send = kNone, .reported = reported, .named = 77, .hold = 2, .sense = TS_SENSE_MU_ID_UNASSIGNED,
            .logs = {TS_MSG_CRMU_UNASSIGNED}};
}
crmu_case purged_again(const char* n, S reported) {
    return {.name = n, .send = kNone, .reported = reported, .named = 3, .unit = kPrmu, .logs = {TC_MSG_MUID_PURGED}};
}

const crmu_case kCases[] = {
    // TRANSFER PENDING against each reported state.
    resent("transfer_pending_not_received", TP),
    in_transit("transfer_pending_in_transit", TP),
    restarted("transfer_pending_suspended", TP),
    from_start("transfer_pending_terminated", TP),
    completed("transfer_pending_completed", TP),
    contradicts("transfer_pending_purged", TP, PU),
    // CQMU PENDING.
    semu("cqmu_pending_not_received", CQ),
    in_transit("cqmu_pending_in_transit", CQ),
    restarted("cqmu_pending_suspended", CQ),
    from_start("cqmu_pending_terminated", CQ),
    completed("cqmu_pending_completed", CQ),
    contradicts("cqmu_pending_purged", CQ, PU),
    // TERMINATION PENDING.
    semu("termination_pending_not_received", TM),
    query("termination_pending_in_transit", TM),
    terminated("termination_pending_suspended", TM, SP),
    terminated("termination_pending_terminated", TM, TE),
    completed("termination_pending_completed", TM),
    contradicts("termination_pending_purged", TM, PU),
    // RETRY PENDING.
    semu("retry_pending_not_received", RT),
    query("retry_pending_in_transit", RT),
    restarted("retry_pending_suspended", RT),
    from_start("retry_pending_terminated", RT),
    completed("retry_pending_completed", RT),
    contradicts("retry_pending_purged", RT, PU),
    // SUSPENDED.
    contradicts("suspended_not_received", SP, NR),
    contradicts("suspended_in_transit", SP, IT),
    restarted("suspended_suspended", SP),
    from_start("suspended_terminated", SP),
    completed("suspended_completed", SP),
    contradicts("suspended_purged", SP, PU),
    // No transmission entry: a MU_ID this side never assigned ...
    {.name = "unassigned_not_received", .send = kNone, .reported = NR, .named = 77},
    unassigned("unassigned_in_transit", IT),
    unassigned("unassigned_suspended", SP),
    {.name = "unassigned_terminated", .send = kNone, .reported = TE, .named = 77, .unit = kPrmu,
     .logs = {TC_MSG_MUID_PURGE_NONE, TC_MSG_MUID_PURGED}},
    unassigned("unassigned_completed", CO),
    unassigned("unassigned_purged", PU),
    // ... and one purged long ago, whatever the partner says.
    purged_again("purged_not_received", NR),
    purged_again("purged_in_transit", IT),
    purged_again("purged_suspended", SP),
    purged_again("purged_terminated", TE),
    purged_again("purged_completed", CO),
    purged_again("purged_purged", PU),

    // Instances: not received, but sent more than once: nothing is resent.
    {.name = "later_instance_not_received", .send = TP, .reported = NR, .entry_instance = 2, .crmu_instance = 3, .after = TP,
     .logs = {TS_MSG_CRMU_NOT_FIRST}},
    // A report about an older instance changes nothing.
    {.name = "older_instance_is_ignored", .send = TP, .reported = CO, .entry_instance = 2, .crmu_instance = 1, .after = TP},
    // The report code stored with the MU_ID is sent again.
    {.name = "stored_code_is_sent_again", .send = CQ, .reported = NR, .entry_sense = 0x08790002, .after = CQ,
     .unit = "0014 1578 067D 08790002 0603 MMMMMMMM 0406 0001", .sense = 0x08790002, .logs = {M_ERR}},
    {.name = "terminated_with_the_stored_code", .send = TM, .reported = SP, .entry_sense = 0x08790002, .ready = -1, .cb = block::gone,
     .unit = kPrmu, .sense = 0x08790002, .logs = {TS_MSG_TERMINATED}},
    // The error action: too little received to restart; retries used up.
    {.name = "suspended_too_early_to_restart", .send = RT, .reported = SP, .last_structure = 0x1572, .last_byte = 100, .cb = block::mu_id_cleared, .unit = kPrmu,
     .logs = {M_ERR}},
    {.name = "retries_exhausted_terminate", .send = RT, .reported = SP, .last_structure = 0x1572, .last_byte = 100, .attempts = 3, .ready = -1, .cb = block::gone,
     .unit = kPrmu, .sense = TS_SENSE_TERMINATED, .logs = {TS_MSG_TERMINATED}},
    // The completed distribution's correlation goes with its message.
    {.name = "completed_with_a_correlator", .send = TP, .reported = CO, .correlator = true, .ready = -1, .cb = block::gone, .unit = kPrmu,
     .logs = {TS_MSG_COMPLETED}},
    // Ignored: the registry waits for a reset; the CRMU names no MU_ID.
    {.name = "registry_waiting_for_a_reset", .send = TP, .reported = CO, .registry_busy = true, .after = TP,
     .logs = {TS_MSG_CRMU_REGISTRY_BUSY}},
    {.name = "no_mu_id", .send = kNone, .reported = CO, .named = -1, .after = TP, .logs = {TS_MSG_CRMU_NO_MU_ID}},
    // The entry the parser found was purged and reused before the lock:
    // looked up again, the MU_ID has none.
    {.name = "stale_entry_index_is_looked_up_again", .send = kNone, .reported = CO, .named = 3,
     .stale_index = true, .unit = kPrmu, .logs = {TC_MSG_MUID_PURGED}},
    // The control-MU pool is full: the purge stays done.
    {.name = "completed_full_control_mu_pool", .send = TP, .reported = CO, .cmu_pool_full = true, .result = TC_SUB_FAILED, .ready = -1,
     .cb = block::gone, .logs = {TC_MSG_CMUQ_FULL}},
    {.name = "query_full_control_mu_pool", .send = TM, .reported = IT, .cmu_pool_full = true, .result = TC_SUB_FAILED, .after = TM,
     .logs = {TC_MSG_CMUQ_FULL}},
};

// What the handler's own messages must say with their inserts, written
// from the case's inputs; "" for messages not checked this way.
std::string expected_text(uint32_t msg, const crmu_case& c, int32_t named) {
    char t[160] = "";
    const unsigned reported = static_cast<unsigned>(c.reported);
    const int n = static_cast<int>(named);
    switch (msg) {
        case TS_MSG_CRMU_IN_TRANSIT: return "on connection CONN0 direction 0 reports the distribution still in transit";
        case TS_MSG_CRMU_UNASSIGNED:
            std::snprintf(t, sizeof t, "on connection CONN0 reports state %u for MU_ID %d, which was never", reported, n);
            break;
        case TS_MSG_CRMU_CONTRADICTS:
            std::snprintf(t, sizeof t, "on connection CONN0 reports state %u for MU_ID %d, which contradicts", reported, n);
            break;
        case TS_MSG_CRMU_NO_MU_ID: return "received on connection CONN0;";
        case TS_MSG_CRMU_RESEND:
            std::snprintf(t, sizeof t, "on connection CONN0 has not received MU_ID %d; it is sent again", n);
            break;
        case TS_MSG_CRMU_NOT_FIRST:
            std::snprintf(t, sizeof t, "on connection CONN0 has not received MU_ID %d (instance here %d, reported %d)", n,
                          c.entry_instance, c.crmu_instance);
            break;
        case TS_MSG_CRMU_REGISTRY_BUSY:
            std::snprintf(t, sizeof t, "CRMU for MU_ID %d on connection CONN0 ignored", n);
            break;
        default: break;
    }
    return t;
}

struct crmu_test : zeltest::sent_node_test, ::testing::WithParamInterface<crmu_case> {};

TEST_P(crmu_test, completion_report_against_the_send_sides_state) {
    const crmu_case& c = GetParam();
    // MU_IDs 1 to 4 were used and purged long ago: the distribution gets 5.
    ASSERT_EQ(tu_muid_reset(ws, 0, 0, ws->table_sema, 5, nullptr), 0);
    const dist d = send();
    release(d.tx);
    if (c.correlator) {
        bytes cb = element(ws->seq_queue, d.sl_id);
        cb[0x2A8] = 0xC3;
        cb[0x2B8] = 0x01;
        ASSERT_EQ(co_update_secq(ws, ws->seq_queue, cb.data(), static_cast<uint32_t>(cb.size()), d.sl_id), 0);
    }
    if (c.send != kNone)
        set_muid(d, MUID_UPD_STATE | MUID_UPD_INSTANCE | MUID_UPD_SENSE, c.send, c.entry_instance, c.entry_sense);
    else
        set_muid(d, MUID_UPD_STATE, TP);
    tx(d.tx).attempts = c.attempts;
    if (c.registry_busy) {
        uint16_t old = 0;
        ASSERT_EQ(tu_muid_reg_flag(ws, 0, 0, ws->table_sema, REG_RESYNCH_NEEDED, 0, &old), 0);
    }
    if (c.cmu_pool_full) fill_cmu_pool();
    const bytes cb_before = element(ws->seq_queue, d.sl_id);
    const size_t full_before = logged(TC_MSG_CMUQ_FULL);

    // As the parser leaves the CRMU.
    const int32_t named = c.named == 0 ? d.mu_id : c.named < 0 ? 0 : c.named;
    ws->mu_id = named;
    ws->mu_instance = named == 0 ? int16_t{0} : c.crmu_instance;
    const bool own = named == d.mu_id || c.stale_index;
    ws->muid_index = own ? d.muid_index : TC_NO_ENTRY;
    ws->tx_index = own ? d.tx : TC_NO_ENTRY;
    sw->ts.cmu_kind = TC_GOT_CRMU;
    sw->ts.crmu_state = static_cast<uint16_t>(c.reported);
    sw->ts.crmu_last_structure = c.reported == SP ? c.last_structure : 0;
    sw->ts.crmu_last_byte = c.last_byte;

    EXPECT_EQ(ts_crmu_handler(sw, TC_START), c.result);

    // The registry: the MU_ID the CRMU named (or the distribution's).
    const int32_t looked_at = named != 0 ? named : d.mu_id;
    expect_mu_id_state(looked_at, c.after);
    // The transmission entry.
    expect_tx_entry(d, c.ready);
    // The control block.
    const bytes cb = element(ws->seq_queue, d.sl_id);
    bytes want = cb_before;
    switch (c.cb) {
        case block::unchanged: break;
        case block::restart_point:
            zeltest::put16(want, 0x062, c.last_structure);
            zeltest::put32(want, 0x064, c.last_byte);
            break;
        case block::mu_id_cleared:
            clear_mu_id(want);
            break;
        case block::gone: want.clear(); break;
    }
    EXPECT_EQ(cb, want);
    if (c.cb == block::gone) {
        EXPECT_FALSE(object_held(d.agent));
        EXPECT_FALSE(object_held(d.server));
    }
    // The control MU for the partner.
    expect_unit(c.unit, named);
    EXPECT_EQ(hold_type(), c.hold);
    if (c.sense != 0) {
        EXPECT_EQ(ws->sense_code, c.sense);
    }
    if (c.send == CQ && c.reported == NR) {
        EXPECT_EQ(muid(d.mu_id).sense_code, c.sense);   // kept for the next SEMU
    }
    for (uint32_t msg : c.logs) {
        EXPECT_GE(logged(msg), msg == TC_MSG_CMUQ_FULL ? full_before + 1 : 1u) << msg << "\n" << log();
        const std::string text = expected_text(msg, c, named);
        if (!text.empty()) {
            EXPECT_NE(log_line(msg).find(text), std::string::npos) << text << "\n" << log_line(msg);
        }
    }
    if (c.correlator) {
        EXPECT_NE(log_line(TS_MSG_COMPLETED).find("[correlator C3"), std::string::npos) << log_line(TS_MSG_COMPLETED);
    }
    EXPECT_EQ(logged(TC_MSG_FSM_INVALID), 0u);
    EXPECT_EQ(logged(TC_MSG_FATAL), 0u);
    // Done with the distribution: the workspace holds none.
    EXPECT_EQ(ws->cur_sl_id, c.cb == block::gone || c.cb == block::unchanged ? TC_NO_ELEMENT : d.sl_id);
    expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(matrix, crmu_test, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- out of line

struct crmu_guard_test : zeltest::sent_node_test {};

// A state the partner's unit cannot have reached the handler with, and a
// send-side state the table does not list, end the tasks as a broken
// machine: never a read past a table or an action taken at random.
TEST_F(crmu_guard_test, a_state_outside_the_tables_ends_the_tasks) {
    const dist d = send();
    release(d.tx);
    ws->mu_id = d.mu_id;
    ws->mu_instance = 1;
    ws->muid_index = d.muid_index;
    sw->ts.crmu_state = static_cast<uint16_t>(CO);
    // IN TRANSIT with a transmission entry: a bad combination.
    EXPECT_EXIT((void)ts_crmu_handler(sw, TC_START), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(logged(TC_MSG_FSM_INVALID), 1u);
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
    tc_set_shutdown(ws->ctl, 0);
    // A reported state outside the column table: fatal.
    set_muid(d, MUID_UPD_STATE, TP);
    sw->ts.crmu_state = 5;
    EXPECT_EXIT((void)ts_crmu_handler(sw, TC_START), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log_line(TC_MSG_FATAL).find("ts_crmu_handler"), std::string::npos) << log();
    // Nothing of the distribution was touched.
    EXPECT_EQ(tx_naming(d.sl_id), d.tx);
    EXPECT_STREQ(muid_state_name(muid(d.mu_id).state), "TRANSFER PENDING");
    EXPECT_TRUE(queued_units().empty());
}

}  // namespace

struct crmu_sync_test : zeltest::sent_node_test {};

// A completion: the disposition is synced before the secure list changes
// and before the PRMU is queued; the discard mark is synced under its file
// only, and the entry's and the MU_ID record's removals wait for the next
// synced change of their folders. At most the disposition (2), the mark
// (1) and the removals of the agent and the server object (1 each) sync.
TEST_F(crmu_sync_test, a_completion_syncs_the_disposition_and_leaves_the_removals_for_later) {
    const dist d = send();
    release(d.tx);
    set_muid(d, MUID_UPD_STATE, TP);
    const uint16_t record = muid(d.mu_id).record_id;
    ws->mu_id = d.mu_id;
    ws->mu_instance = 1;
    ws->muid_index = d.muid_index;
    ws->tx_index = d.tx;
    sw->ts.crmu_state = static_cast<uint16_t>(CO);
    const uint64_t before = zel::syncs_made();
    EXPECT_EQ(ts_crmu_handler(sw, TC_START), TC_CRMU_DONE);
    EXPECT_LE(zel::syncs_made() - before, 5u);
    EXPECT_EQ(muid_index_of(d.mu_id), TC_NO_ENTRY);
    const auto gone = [](const std::vector<uint16_t>& ids, uint16_t id) {
        return std::find(ids.begin(), ids.end(), id) == ids.end();
    };
    EXPECT_TRUE(gone(element_ids("ZELNGSEQ"), d.sl_id));
    EXPECT_TRUE(gone(element_ids("ZELTCMUI"), record));
    const std::vector<bytes> units = queued_units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], zeltest::prmu_bytes(static_cast<uint32_t>(d.mu_id)));
}
