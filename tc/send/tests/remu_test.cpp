// The REMU handler on a real node, as one table: for each state the send
// side holds a MU_ID in (with a transmission entry, or none at all), each
// error action the partner's report leads to, and the reports about the two
// registries being out of step (with the partner's registry time equal to
// this side's, different, missing or not a time), what the handler returns
// and leaves: the registry's reset flag (in the segment and its record),
// the MU_ID's state, the transmission entry's ready state, the control
// block, the control MU queued (bytes written from the unit layouts), the
// report and its routing notice, the hold, the report code and the
// messages with their inserts. The node check finds every outcome
// consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tc/send/moxtscrm.h"
#include "tc/send/moxtsdsp.h"
#include "tc/send/moxtsrem.h"
#include "tc/send/tests/sent_node.h"

namespace {

using zeltest::bytes;
using zeltest::hex;

using S = MUID_STATE;
constexpr S kNone = S::INVALID;   // no entry (as state after: the entry is gone)

constexpr S TP = S::TRANSFER_PENDING, CQ = S::CQMU_PENDING, TM = S::TERMINATION_PENDING, RT = S::RETRY_PENDING,
            SP = S::SUSPENDED;

// What becomes of the distribution's control block.
enum class block { unchanged, mu_id_cleared, gone };

// The partner's registry time, its third supplemental report, against this
// registry's reset stamp.
enum class stamp { none, equal, equal_but_zone, later, earlier, two_reports, not_a_time };

// Report codes, by their classification for a REMU that asks the sender to
// decide (sender retry action 2): not retriable, retriable from the start,
// retriable in the middle.
constexpr uint32_t kNotRetriable = 0x10030000;
constexpr uint32_t kFromStart = 0x08790001;
constexpr uint32_t kMiddle = 0x08120011;
constexpr uint32_t kConvFailed = TU_SENSE_CONV_FAILED;   // in the middle as well

struct remu_case {
    const char* name;
    // The send side: the distribution's MU_ID in `send`; kNone names a MU_ID
    // without an entry instead: 3 (below next_mu_id, PURGED), 77 (NOT
    // ASSIGNED), or none at all (-1).
    S send;
    uint32_t code;
    uint8_t retry_action = 2;
    int32_t named = 0;                // 0: the distribution's MU_ID
    int16_t entry_instance = 1;
    int16_t remu_instance = 1;
    uint16_t conv_failed = 0;
    uint16_t attempts = 0;            // of the transmission entry (retry limit 3)
    stamp time = stamp::none;
    uint16_t registry_flags = 0;      // set before the REMU arrives
    bool report = false;              // the distribution asks for a report on termination
    bool stale_index = false;         // the parser's entry index names another MU_ID's entry
    bool cmu_pool_full = false;
    // Expected.
    TC_EVENT result = TC_REMU_DONE;
    S after = kNone;                  // kNone: no entry for the MU_ID
    int ready = 0;                    // the transmission entry's ready state, -1 gone
    block cb = block::unchanged;
    const char* unit = "";            // hex; MMMMMMMM is the named MU_ID
    uint16_t hold = 0;
    bool flagged = false;             // the registry waits for a reset
    uint16_t resets = 0;              // lines of 40507
    uint32_t sense = 0;               // sense_code afterwards, 0: the REMU's
    std::vector<uint32_t> logs = {};
    const char* step = "";            // the machine, action, state and input of its 40496
};

constexpr const char* kPrmu = "000A 157E 0603 MMMMMMMM";
constexpr const char* kCqmu = "000E 1579 0603 MMMMMMMM 0406 0001";

constexpr uint32_t M_ERR = TC_MSG_FSM_ACTION_ERROR;
constexpr const char* kRetried = "DS_SEND_RETRY_ON_REMU ended with an error: action 6, state 5, input 2";
constexpr const char* kQueried = "DS_SEND_QUERY_ON_REMU ended with an error: action 4, state 4, input 2";
constexpr uint32_t M_GOT = TS_MSG_REMU_RECEIVED;

// The outcomes that several cells share.
remu_case ignored(const char* n, S s, uint32_t code, uint8_t action = 2) {
    return {.name = n, .send = s, .code = code, .retry_action = action, .after = s, .ready = s == SP ? 2 : 0,
            .logs = {M_GOT}};
}
remu_case terminated(const char* n, S s, uint32_t code, uint8_t action = 2) {
    return {.name = n, .send = s, .code = code, .retry_action = action, .ready = -1, .cb = block::gone, .unit = kPrmu,
            .logs = {M_GOT, TS_MSG_TERMINATED, TC_MSG_MUID_PURGED}};
}
remu_case from_start(const char* n, S s, uint32_t code = kFromStart) {
    return {.name = n, .send = s, .code = code, .cb = block::mu_id_cleared, .unit = kPrmu,
            .logs = {M_GOT, M_ERR, TC_MSG_MUID_PURGED}, .step = kRetried};
}
remu_case query(const char* n, S s, uint32_t code = kMiddle, uint8_t action = 2) {
    return {.name = n, .send = s, .code = code, .retry_action = action, .after = CQ, .unit = kCqmu,
            .logs = {M_GOT, M_ERR}, .step = kQueried};
}
remu_case exhausted(const char* n, S s) {
    remu_case c = terminated(n, s, kFromStart);
    c.attempts = 3;
    return c;
}
// The partner's registry and this one are out of step: flagged, ignored.
remu_case reset(const char* n, uint32_t code, stamp time, uint16_t resets, uint16_t hold = 0) {
    return {.name = n, .send = TP, .code = code, .time = time, .after = TP, .hold = hold, .flagged = true,
            .resets = resets, .logs = {TS_MSG_REGISTRY_RESET}};
}

const remu_case kCases[] = {
    // TRANSFER PENDING against each error action.
    terminated("transfer_pending_not_retriable", TP, kNotRetriable),
    from_start("transfer_pending_retry_from_start", TP),
    query("transfer_pending_retry_in_the_middle", TP),
    exhausted("transfer_pending_retries_exhausted", TP),
    // The partner's advice: do not retry; retry in the middle.
    terminated("transfer_pending_partner_says_no_retry", TP, kFromStart, 1),
    query("transfer_pending_partner_says_restart", TP, kNotRetriable, 3),
    // CQMU PENDING: the query is out already.
    terminated("cqmu_pending_not_retriable", CQ, kNotRetriable),
    from_start("cqmu_pending_retry_from_start", CQ),
    ignored("cqmu_pending_retry_in_the_middle", CQ, kMiddle),
    exhausted("cqmu_pending_retries_exhausted", CQ),
    // TERMINATION PENDING: whatever the error action, terminated ...
    terminated("termination_pending_not_retriable", TM, kNotRetriable),
    terminated("termination_pending_retry_from_start", TM, kFromStart),
    terminated("termination_pending_retry_in_the_middle", TM, kMiddle),
    // A conversation failure not handled yet goes through the error action.
    terminated("termination_pending_new_conversation_failure", TM, kConvFailed),
    exhausted("termination_pending_retries_exhausted", TM),
    // ... unless it only repeats the conversation failure handled already.
    {.name = "termination_pending_repeated_conversation_failure", .send = TM, .code = kConvFailed, .conv_failed = 1,
     .after = TM, .logs = {M_GOT}},
    // RETRY PENDING.
    terminated("retry_pending_not_retriable", RT, kNotRetriable),
    from_start("retry_pending_retry_from_start", RT),
    query("retry_pending_retry_in_the_middle", RT),
    exhausted("retry_pending_retries_exhausted", RT),
    {.name = "retry_pending_repeated_conversation_failure", .send = RT, .code = kConvFailed, .conv_failed = 1,
     .after = RT, .logs = {M_GOT}},
    // A conversation failure handled already does not hide another report.
    [] {
        remu_case c = from_start("retry_pending_other_report_after_conversation_failure", RT);
        c.conv_failed = 1;
        return c;
    }(),
    // A conversation failure not handled yet goes through the error action.
    {.name = "retry_pending_new_conversation_failure", .send = RT, .code = kConvFailed, .after = CQ, .unit = kCqmu,
     .logs = {M_GOT, M_ERR}, .step = kQueried},
    // SUSPENDED: ignored.
    ignored("suspended_is_ignored", SP, kNotRetriable),
    // The query carries the instance stored with the MU_ID.
    {.name = "query_with_the_stored_instance", .send = TP, .code = kMiddle, .entry_instance = 2,
     .remu_instance = 2, .after = CQ, .unit = "000E 1579 0603 MMMMMMMM 0406 0002", .logs = {M_GOT, M_ERR},
     .step = kQueried},
    // A newer instance is the current one; the query still names the
    // instance stored with the MU_ID, not the one the partner reported.
    {.name = "newer_instance_queries_with_the_stored_one", .send = TP, .code = kMiddle, .entry_instance = 2,
     .remu_instance = 3, .after = CQ, .unit = "000E 1579 0603 MMMMMMMM 0406 0002", .logs = {M_GOT, M_ERR},
     .step = kQueried},
    // An older instance than the stored one changes nothing.
    {.name = "older_instance_is_ignored", .send = TP, .code = kNotRetriable, .entry_instance = 2, .remu_instance = 1,
     .after = TP, .logs = {M_GOT}},
    // A terminated distribution that asks for a report becomes one, with
    // the partner's condition report.
    {.name = "terminated_with_a_report", .send = TP, .code = kNotRetriable, .report = true, .ready = -1,
     .cb = block::gone, .unit = kPrmu, .logs = {M_GOT, TS_MSG_TERMINATED, TC_MSG_MUID_PURGED}},

    // No transmission entry: a MU_ID this side never assigned is held ...
    {.name = "never_assigned", .send = kNone, .code = kNotRetriable, .named = 77, .hold = 2,
     .sense = TS_SENSE_MU_ID_UNASSIGNED, .logs = {M_GOT, TS_MSG_REMU_UNASSIGNED, M_ERR},
     .step = "DS_SEND_REMU_HANDLER ended with an error: action 16, state 13, input 2"},
    // ... one purged long ago, and a REMU without MU_ID, are ignored.
    {.name = "purged_is_ignored", .send = kNone, .code = kNotRetriable, .named = 3, .logs = {M_GOT}},
    {.name = "no_mu_id_is_ignored", .send = kNone, .code = kNotRetriable, .named = -1, .after = TP,
     .logs = {TS_MSG_REMU_NO_MU_ID}},
    // The entry the parser found was purged and reused before the lock:
    // looked up again, the MU_ID has none.
    {.name = "stale_entry_index_is_looked_up_again", .send = kNone, .code = kNotRetriable, .named = 3,
     .stale_index = true, .logs = {M_GOT}},

    // The registries out of step. The partner asks for a reset ...
    reset("reset_asked", TS_SENSE_RESET_ASKED, stamp::none, 1),
    {.name = "reset_asked_without_mu_id", .send = kNone, .code = TS_SENSE_RESET_ASKED, .named = -1, .after = TP,
     .flagged = true, .resets = 1, .logs = {TS_MSG_REGISTRY_RESET}},
    // ... or reports the MU_ID below its window: a reset when the registries
    // were reset at different times, else an ordinary error (the zone does
    // not count).
    reset("below_window_later_time", TS_SENSE_BELOW_WINDOW, stamp::later, 1),
    reset("below_window_earlier_time", TS_SENSE_BELOW_WINDOW, stamp::earlier, 1),
    [] {
        remu_case c = terminated("below_window_equal_time", TP, TS_SENSE_BELOW_WINDOW);
        c.time = stamp::equal;
        return c;
    }(),
    [] {
        remu_case c = terminated("below_window_equal_time_other_zone", TP, TS_SENSE_BELOW_WINDOW);
        c.time = stamp::equal_but_zone;
        return c;
    }(),
    [] {
        remu_case c = terminated("below_window_without_a_time", TP, TS_SENSE_BELOW_WINDOW);
        c.time = stamp::two_reports;
        c.logs.push_back(TS_MSG_REMU_NO_TIME);
        return c;
    }(),
    [] {
        remu_case c = terminated("below_window_not_a_time", TP, TS_SENSE_BELOW_WINDOW);
        c.time = stamp::not_a_time;
        c.logs.push_back(TS_MSG_REMU_NO_TIME);
        return c;
    }(),
    // Above the window: always flagged and held; with a different time
    // ignored, else handled as well.
    reset("above_window_different_time", TS_SENSE_ABOVE_WINDOW, stamp::later, 2, 1),
    [] {
        remu_case c = from_start("above_window_equal_time", TP, TS_SENSE_ABOVE_WINDOW);
        c.time = stamp::equal;
        c.hold = 1;
        c.flagged = true;
        c.resets = 1;
        return c;
    }(),
    [] {
        remu_case c = from_start("above_window_without_a_time", TP, TS_SENSE_ABOVE_WINDOW);
        c.time = stamp::two_reports;
        c.hold = 1;
        c.flagged = true;
        c.resets = 1;
        c.logs.push_back(TS_MSG_REMU_NO_TIME);
        return c;
    }(),
    // A registry that waits for a reset (or was never reset) takes no REMU,
    // whatever its report code.
    {.name = "registry_waiting_for_a_reset", .send = TP, .code = TS_SENSE_ABOVE_WINDOW, .time = stamp::later,
     .registry_flags = REG_RESYNCH_NEEDED, .after = TP, .flagged = true, .logs = {TS_MSG_REMU_REGISTRY_BUSY}},
    {.name = "registry_never_reset", .send = TP, .code = kNotRetriable, .registry_flags = REG_NOT_INITIALISED,
     .after = TP, .logs = {TS_MSG_REMU_REGISTRY_BUSY}},

    // The control-MU pool is full: what was done before the queueing stays.
    {.name = "query_full_control_mu_pool", .send = TP, .code = kMiddle, .cmu_pool_full = true,
     .result = TC_SUB_FAILED, .after = CQ, .logs = {M_GOT, M_ERR, TC_MSG_CMUQ_FULL},
     .step = "DS_SEND_QUERY_ON_REMU ended with an error: action 5, state 4, input 3"},
    {.name = "retry_full_control_mu_pool", .send = RT, .code = kFromStart, .cmu_pool_full = true,
     .result = TC_SUB_FAILED, .cb = block::mu_id_cleared, .logs = {M_GOT, M_ERR, TC_MSG_CMUQ_FULL},
     .step = "DS_SEND_RETRY_ON_REMU ended with an error: action 3, state 5, input 3"},
    {.name = "terminate_full_control_mu_pool", .send = TM, .code = kNotRetriable, .cmu_pool_full = true,
     .result = TC_SUB_FAILED, .ready = -1, .cb = block::gone, .logs = {M_GOT, TS_MSG_TERMINATED, TC_MSG_CMUQ_FULL}},
};

// A condition report of an earlier unit that the handler must leave alone
// unless it sets its own report code.
constexpr uint16_t kEarlierSnacrLength = 22;

// This registry's reset stamp: 2026-03-04 05:06:07.08, one hour east of
// UTC; nine little-endian 16-bit fields and two bytes.
constexpr uint16_t kStamp[10] = {2026, 3, 4, 5, 6, 7, 8, 1, 0, 0};
// The partner's registry time as a supplemental report carries it.
const char* partner_time(stamp s) {
    switch (s) {
        case stamp::equal: return "07EA 03 04 05 06 07 08 E9";
        case stamp::equal_but_zone: return "07EA 03 04 05 06 07 08 60 0500";
        case stamp::later: return "07EA 03 04 05 06 07 09 E9";
        case stamp::earlier: return "07E9 0C 1F 17 3B 3B 63 E9";
        case stamp::not_a_time: return "07EA 03 04 05 06 07 08 00";
        default: return "";
    }
}

std::string code_text(uint32_t code) {
    char t[9];
    std::snprintf(t, sizeof t, "%04x%04x", code >> 16, code & 0xFFFF);
    return t;
}

// What the handler's own messages must say with their inserts, written
// from the case's inputs; "" for messages not checked this way.
std::string expected_text(uint32_t msg, const remu_case& c, int32_t named) {
    const std::string code = code_text(c.code);
    const std::string n = std::to_string(named);
    switch (msg) {
        case TS_MSG_REMU_RECEIVED:
            return "report code " + code + " received on connection CONN0 for MU_ID " + n + " instance " +
                   std::to_string(c.remu_instance);
        case TS_MSG_REMU_NO_MU_ID: return "received on connection CONN0: report code " + code;
        case TS_MSG_REMU_UNASSIGNED: return "on connection CONN0 for MU_ID " + n + ", which was never assigned";
        case TS_MSG_REGISTRY_RESET: return "registry of connection CONN0 must be reset";
        case TS_MSG_REMU_NO_TIME: return "report code " + code + " on connection CONN0 carries no valid registry time";
        case M_ERR: return c.step;
        case TS_MSG_REMU_REGISTRY_BUSY:
            return "REMU for MU_ID " + n + " on connection CONN0 with report code " + code + " ignored";
        default: return "";
    }
}

struct remu_test : zeltest::sent_node_test, ::testing::WithParamInterface<remu_case> {
    // The registry record of CONN0's send side says it waits for a reset.
    int record_flagged() {
        for (const auto& el : zeltest::all_mui_elements(ws))
            if (el.bytes.size() >= 52 && zeltest::get32(el.bytes, 20) == 0 && zeltest::get16(el.bytes, 16) == 0 &&
                std::string(reinterpret_cast<const char*>(el.bytes.data())) == "CONN0")
                return zeltest::get16(el.bytes, 44);
        return -1;
    }
    uint16_t registry_flags() {
        uint16_t flags = 0;
        tu_muid_reg_flag(ws, 0, 0, ws->table_sema, 0, 0, &flags);
        return flags;
    }
};

TEST_P(remu_test, error_report_against_the_send_sides_state) {
    const remu_case& c = GetParam();
    // MU_IDs 1 to 4 were used and purged long ago: the distribution gets 5.
    uint8_t stamp_bytes[20];
    std::memcpy(stamp_bytes, kStamp, sizeof stamp_bytes);
    ASSERT_EQ(tu_muid_reset(ws, 0, 0, ws->table_sema, 5, stamp_bytes), 0);
    const dist d = send(true, c.report);
    release(d.tx);
    if (c.send != kNone) {
        tc_muid_entry image{};
        image.state = static_cast<uint16_t>(c.send);
        image.instance = c.entry_instance;
        image.conv_failed = c.conv_failed;
        ASSERT_EQ(tu_muid_update(ws, 0, 0, ws->table_sema, d.mu_id, d.muid_index,
                                 MUID_UPD_STATE | MUID_UPD_INSTANCE | MUID_UPD_CONV_FAILED, &image),
                  0);
    } else {
        set_muid(d, MUID_UPD_STATE, TP);
    }
    tx(d.tx).attempts = c.attempts;
    if (c.registry_flags != 0) {
        uint16_t old = 0;
        ASSERT_EQ(tu_muid_reg_flag(ws, 0, 0, ws->table_sema, c.registry_flags, 0, &old), 0);
    }
    if (c.cmu_pool_full) fill_cmu_pool();
    const bytes cb_before = element(ws->seq_queue, d.sl_id);
    const size_t full_before = logged(TC_MSG_CMUQ_FULL);
    const std::vector<uint16_t> notices_before = element_ids("ZELNGRTQ");

    // As the parser leaves the REMU and its condition report.
    const int32_t named = c.named == 0 ? d.mu_id : c.named < 0 ? 0 : c.named;
    ws->mu_id = named;
    ws->mu_instance = named == 0 ? int16_t{0} : c.remu_instance;
    const bool own = named == d.mu_id || c.stale_index;
    ws->muid_index = own ? d.muid_index : TC_NO_ENTRY;
    ws->tx_index = own ? d.tx : TC_NO_ENTRY;
    ws->cur_sl_id = TC_NO_ELEMENT;
    ws->sl_entry_len = 0;
    ws->sense_code = c.code;
    ws->snacr_len = kEarlierSnacrLength;
    sw->ts.cmu_kind = TC_GOT_REMU;
    sw->ts.remu_retry_action = c.retry_action;
    const bytes snacr = hex("0016 1532 067D " + code_text(c.code) + " 0601 0A0B0C0D 0603 AABBCCDD");
    std::memcpy(sw->ts.remu_snacr, snacr.data(), snacr.size());
    sw->ts.remu_snacr_length = static_cast<uint16_t>(snacr.size());
    sw->ts.remu_suppl_count = 0;
    if (c.time != stamp::none) {
        // Two reports before the time; "two reports" stops there.
        for (uint16_t i = 0; i < 2; ++i) {
            sw->ts.remu_suppl_report[i][0] = 0x0A;
            sw->ts.remu_suppl_length[i] = 1;
        }
        sw->ts.remu_suppl_count = 2;
        if (c.time != stamp::two_reports) {
            const bytes t = hex(partner_time(c.time));
            std::memcpy(sw->ts.remu_suppl_report[2], t.data(), t.size());
            sw->ts.remu_suppl_length[2] = static_cast<uint16_t>(t.size());
            sw->ts.remu_suppl_count = 3;
        }
    }

    EXPECT_EQ(ts_remu_handler(sw, TC_START), c.result);

    // The registry.
    EXPECT_EQ((registry_flags() & REG_RESYNCH_NEEDED) != 0, c.flagged);
    EXPECT_EQ(record_flagged(), c.flagged ? 1 : 0);
    EXPECT_EQ(logged(TS_MSG_REGISTRY_RESET), c.resets);
    // The MU_ID the REMU named (or the distribution's).
    const int32_t looked_at = named != 0 ? named : d.mu_id;
    expect_mu_id_state(looked_at, c.after);
    // The transmission entry.
    expect_tx_entry(d, c.ready);
    // The control block.
    const bytes cb = element(ws->seq_queue, d.sl_id);
    bytes want = cb_before;
    switch (c.cb) {
        case block::unchanged: break;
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
    // The report and its routing notice: the partner's condition report,
    // the partner as the node that reported the error.
    const std::vector<uint16_t> notices = element_ids("ZELNGRTQ");
    if (c.report) {
        const std::vector<uint16_t> left = element_ids("ZELNGSEQ");
        ASSERT_EQ(left.size(), 1u);
        const bytes r = element(ws->seq_queue, left[0]);
        EXPECT_EQ(zeltest::get16(r, 0x08C), 2);
        EXPECT_EQ(zeltest::get16(r, 0x03A), d.sl_id);
        ASSERT_EQ(r.size(), 0x3B0u + zeltest::get16(r, 0x3AC));
        EXPECT_EQ(bytes(r.begin() + 0x3B2, r.begin() + 0x3C0), bytes(snacr.begin() + 2, snacr.begin() + 16));
        EXPECT_EQ(bytes(r.end() - 6, r.end()), hex("0603 AABBCCDD"));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 0x39C)), "NETB");
        ASSERT_EQ(notices.size(), notices_before.size() + 1);
        const bytes notice = element(ws->rtq_queue, notices.back());
        ASSERT_EQ(notice.size(), 12u);
        EXPECT_EQ(zeltest::get16(notice, 0), left[0]);
    } else {
        EXPECT_EQ(notices, notices_before);
    }
    // The control MU for the partner.
    expect_unit(c.unit, named);
    EXPECT_EQ(hold_type(), c.hold);
    EXPECT_EQ(ws->sense_code, c.sense != 0 ? c.sense : c.code);
    // Only the handler's own report code drops the condition report it held.
    EXPECT_EQ(ws->snacr_len, c.sense != 0 ? 0 : kEarlierSnacrLength);
    for (uint32_t msg : c.logs) {
        EXPECT_GE(logged(msg), msg == TC_MSG_CMUQ_FULL ? full_before + 1 : 1u) << msg << "\n" << log();
        const std::string text = expected_text(msg, c, named);
        if (!text.empty()) {
            EXPECT_NE(log_line(msg).find(text), std::string::npos) << text << "\n" << log_line(msg);
        }
    }
    // The messages of the paths not taken.
    for (uint32_t msg :
         {TS_MSG_REMU_NO_TIME, TS_MSG_REMU_UNASSIGNED, TS_MSG_REMU_REGISTRY_BUSY, TS_MSG_TERMINATED, M_ERR, M_GOT,
          TS_MSG_REMU_NO_MU_ID}) {
        if (std::find(c.logs.begin(), c.logs.end(), msg) == c.logs.end()) {
            EXPECT_EQ(logged(msg), 0u) << msg;
        }
    }
    EXPECT_EQ(logged(TC_MSG_FSM_INVALID), 0u);
    EXPECT_EQ(logged(TC_MSG_FATAL), 0u);
    // The caller unlocks the MU_ID, as the receiving machine does.
    EXPECT_EQ(tu_muid_unlock(ws, 0, 0, ws->table_sema, d.mu_id), 0);
    // A registry never reset holds no MU_IDs on a sound node; the flag was
    // only set to show that the REMU is not looked at.
    if ((c.registry_flags & REG_NOT_INITIALISED) != 0) {
        uint16_t old = 0;
        ASSERT_EQ(tu_muid_reg_flag(ws, 0, 0, ws->table_sema, 0, REG_NOT_INITIALISED, &old), 0);
    }
    expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(matrix, remu_test, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- out of line

struct remu_guard_test : zeltest::sent_node_test {};

// A send-side state the table does not list ends the tasks as a broken
// machine, and a control block other than the MU_ID's already loaded is a
// broken invariant: never an action on the wrong distribution.
TEST_F(remu_guard_test, a_state_outside_the_tables_ends_the_tasks) {
    const dist d = send();
    release(d.tx);
    ws->mu_id = d.mu_id;
    ws->mu_instance = 1;
    ws->muid_index = d.muid_index;
    ws->sense_code = kNotRetriable;
    sw->ts.cmu_kind = TC_GOT_REMU;
    sw->ts.remu_retry_action = 2;
    // IN TRANSIT with a transmission entry: a bad combination.
    EXPECT_EXIT((void)ts_remu_handler(sw, TC_START), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(logged(TC_MSG_FSM_INVALID), 1u);
    EXPECT_NE(log_line(TC_MSG_FSM_INVALID)
                  .find("State machine DS_SEND_REMU_HANDLER met invalid action 0 in state 4 for input 403"),
              std::string::npos)
        << log();
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
    tc_set_shutdown(ws->ctl, 0);
    // The conversation-failure check meets a MU_ID in another state.
    tc_muid_entry image{};
    image.state = static_cast<uint16_t>(TP);
    ASSERT_EQ(tu_muid_update(ws, 0, 0, ws->table_sema, d.mu_id, d.muid_index, MUID_UPD_STATE, &image), 0);
    ws->sense_code = kConvFailed;
    EXPECT_EXIT((void)ts_dup_conv_rpt(sw), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log_line(TC_MSG_FATAL).find("ts_dup_conv_rpt"), std::string::npos) << log();
    // Nothing of the distribution was touched.
    EXPECT_EQ(tx_naming(d.sl_id), d.tx);
    EXPECT_STREQ(muid_state_name(muid(d.mu_id).state), "TRANSFER PENDING");
    EXPECT_TRUE(queued_units().empty());
    EXPECT_EQ(tu_enquire_tx(ws, 0, nullptr), 0);
}

}  // namespace
