// Distribution disposal on a real node: distributions queued by zelnode and
// taken on under a MU_ID are discarded, retained and terminated; what is
// left on the transmission list, the secure list (report entries read back
// at their published offsets), the routing notices, the file server, the
// MU_ID registry, the hold and the control-MU queue is checked, and the node
// check finds the node consistent afterwards. A full control-MU pool and a
// full secure list end as designed, with nothing half changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tc/send/moxtsdsp.h"
#include "tc/send/tests/sent_node.h"

namespace {

using zeltest::bytes;
using zeltest::get16;
using zeltest::hex;
using zeltest::prmu_bytes;

struct disposal_test : zeltest::sent_node_test {
    // Opens the server object's read as the distribution build does.
    void open_read(const dist& d) {
        ASSERT_EQ(gs_init_read(ws, ws->gs_handle, &d.server, 1), 0);
        sw->ts.server_read_open = 1;
    }
    // The distribution and its objects are gone; the MU_ID is as it was.
    void expect_discarded(const dist& d) {
        EXPECT_EQ(tx_naming(d.sl_id), TC_NO_ENTRY);
        EXPECT_EQ(ws->txlist->pool.pool_used, 0);
        EXPECT_TRUE(element(ws->seq_queue, d.sl_id).empty());
        EXPECT_FALSE(object_held(d.agent));
        EXPECT_FALSE(object_held(d.server));
        EXPECT_EQ(ws->tx_index, TC_NO_ENTRY);
        EXPECT_EQ(ws->cur_sl_id, TC_NO_ELEMENT);
    }
};

// ---------------------------------------------------------------- discard and retain

// How the server object's read stands when the distribution is disposed of.
enum class read_state { closed, open, flagged_only };

struct end_read_case {
    const char* name;
    bool objects;
    read_state read;
    TC_EVENT discard_result, retain_result;
    bool read_end_error;      // 40496 from the machine's action 6
};
const end_read_case kEndReadCases[] = {
    {"no_read_open", true, read_state::closed, TC_DISCARDED, TC_RETAINED, false},
    {"read_open_is_ended", true, read_state::open, TC_DISCARDED, TC_RETAINED, false},
    // The flag says open, the file server knows no read: the end is refused.
    {"read_end_refused", true, read_state::flagged_only, TC_DISCARD_READ_FAILED, TC_RETAIN_READ_FAILED, true},
    // Without a server object there is no read to end, whatever the flag says.
    {"no_server_object", false, read_state::flagged_only, TC_DISCARDED, TC_RETAINED, false},
};

struct end_read_test : disposal_test, ::testing::WithParamInterface<end_read_case> {
    dist prepare() {
        const end_read_case& c = GetParam();
        dist d = send(c.objects);
        load_current(d);
        if (c.read == read_state::open) open_read(d);
        if (c.read == read_state::flagged_only) sw->ts.server_read_open = 1;
        return d;
    }
    void expect_read_ended(const dist& d) {
        const end_read_case& c = GetParam();
        // The read was ended: the file server has none open any more.
        EXPECT_NE(gs_term_read(ws, ws->gs_handle), 0);
        EXPECT_EQ(sw->ts.server_read_open, c.objects ? 0 : 1);
        // The MU_ID is the caller's to purge or keep.
        const tc_muid_entry e = muid(d.mu_id);
        EXPECT_EQ(e.state, static_cast<uint16_t>(MUID_STATE::IN_TRANSIT));
        EXPECT_EQ(e.sl_entry_id, d.sl_id);
    }
    void expect_error_logged(const char* machine) {
        const end_read_case& c = GetParam();
        if (!c.read_end_error) {
            EXPECT_EQ(logged(TC_MSG_FSM_ACTION_ERROR), 0u) << log();
        } else {
            const std::string line = log_line(TC_MSG_FSM_ACTION_ERROR);
            EXPECT_NE(line.find(machine), std::string::npos) << line;
            EXPECT_NE(line.find("action 6,"), std::string::npos) << line;
        }
    }
};

TEST_P(end_read_test, discard_removes_entry_block_and_objects_and_leaves_the_mu_id) {
    const dist d = prepare();
    release(d.tx);
    EXPECT_EQ(ts_discard_dist(sw, TC_START), GetParam().discard_result);
    expect_discarded(d);
    expect_read_ended(d);
    expect_error_logged("DS_SEND_DISCARD_DIST");
    EXPECT_EQ(hold_type(), 0);
    EXPECT_TRUE(queued_units().empty());
    expect_consistent();
}

TEST_P(end_read_test, retain_keeps_the_distribution_listed_for_a_later_attempt) {
    for (TC_EVENT input : {TC_RETAIN, TC_RETAIN_HOLD}) {
        SCOPED_TRACE(input);
        const dist d = prepare();
        const bytes before = element(ws->seq_queue, d.sl_id);
        EXPECT_EQ(ts_retain_dist(sw, input), GetParam().retain_result);
        // Listed, released and not ready until the registry readies it.
        ASSERT_EQ(tx_naming(d.sl_id), d.tx);
        EXPECT_EQ(tx(d.tx).taken, 0);
        EXPECT_EQ(tx(d.tx).ready_state, 0);
        EXPECT_EQ(tx(d.tx).muid_index, d.muid_index);
        EXPECT_EQ(element(ws->seq_queue, d.sl_id), before);
        EXPECT_EQ(object_held(d.agent), GetParam().objects);
        EXPECT_EQ(ws->tx_index, TC_NO_ENTRY);
        EXPECT_EQ(ws->cur_sl_id, TC_NO_ELEMENT);
        expect_read_ended(d);
        expect_error_logged("DS_SEND_RETAIN_DIST");
        // The hold is raised with 121 only, and stays.
        EXPECT_EQ(hold_type(), input == TC_RETAIN_HOLD ? 2 : 0);
        expect_consistent();
        ASSERT_EQ(tu_muid_unlock(ws, 0, 0, ws->table_sema, d.mu_id), 0);
    }
    EXPECT_EQ(hold_type(), 2);
}

INSTANTIATE_TEST_SUITE_P(read, end_read_test, ::testing::ValuesIn(kEndReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(disposal_test, release_and_remove_end_the_tasks_use_of_its_entry) {
    const dist d = send();
    load_current(d);
    EXPECT_EQ(ts_dist_release(sw), TC_STEP_DONE);
    EXPECT_EQ(tx(d.tx).taken, 0);
    EXPECT_EQ(ws->tx_index, TC_NO_ENTRY);
    EXPECT_EQ(ws->cur_sl_id, TC_NO_ELEMENT);

    // Remove without discard: the control block and the current entry stay.
    make_current(d);
    EXPECT_EQ(ts_dist_remove(sw, 0), TC_STEP_DONE);
    EXPECT_EQ(tx_naming(d.sl_id), TC_NO_ENTRY);
    EXPECT_EQ(muid(d.mu_id).tx_index, TC_NO_ENTRY);
    EXPECT_EQ(ws->cur_sl_id, d.sl_id);
    EXPECT_FALSE(element(ws->seq_queue, d.sl_id).empty());
    EXPECT_TRUE(object_held(d.agent));

    // With discard: both go, with the use of the objects.
    const dist e = send();
    make_current(e);
    EXPECT_EQ(ts_dist_remove(sw, 1), TC_STEP_DONE);
    EXPECT_EQ(tx_naming(e.sl_id), TC_NO_ENTRY);
    EXPECT_TRUE(element(ws->seq_queue, e.sl_id).empty());
    EXPECT_FALSE(object_held(e.agent));
    EXPECT_FALSE(object_held(e.server));
    EXPECT_EQ(ws->cur_sl_id, TC_NO_ELEMENT);
}

// ---------------------------------------------------------------- terminate

struct term_case {
    const char* name;
    bool report_asked;
    uint16_t entry_type;      // 2: a report entry being sent
    TC_EVENT cmu_kind;        // the unit the termination was decided on
    bool partner_report;      // a REMU's condition report is kept
    bool loaded;              // the caller loaded the control block
    bool cmu_pool_full;
    TC_EVENT result;
    bool report_made;
};
const term_case kTermCases[] = {
    {"report_of_the_report_code", true, 1, TC_GOT_CRMU, false, false, false, TC_SUB_DONE, true},
    {"report_with_the_partners_condition_report", true, 1, TC_GOT_REMU, true, true, false, TC_SUB_DONE, true},
    // A condition report kept from an earlier REMU is not this termination's.
    {"report_on_a_crmu_after_a_remu", true, 1, TC_GOT_CRMU, true, false, false, TC_SUB_DONE, true},
    {"report_on_a_remu_without_condition_report", true, 1, TC_GOT_REMU, false, false, false, TC_SUB_DONE, true},
    {"no_report_asked_is_discarded", false, 1, TC_GOT_CRMU, false, true, false, TC_SUB_DONE, false},
    {"a_report_entry_is_discarded", true, 2, TC_GOT_CRMU, false, false, false, TC_SUB_DONE, false},
    {"full_control_mu_pool", true, 1, TC_GOT_CRMU, false, false, true, TC_SUB_FAILED, true},
};

// The partner's condition report: a leading X'01' subfield, then a
// supplemental report.
const char kPartnerReport[] = "0016 1532 067D 08790002 0601 0A0B0C0D 0603 AABBCCDD";

struct term_test : disposal_test, ::testing::WithParamInterface<term_case> {};

TEST_P(term_test, terminated_distribution_is_reported_or_discarded_purged_and_the_partner_told) {
    const term_case& c = GetParam();
    const bool objects = c.entry_type == 1;   // a report entry names no objects
    const dist d = send(objects, c.report_asked);
    release(d.tx);
    if (c.entry_type != 1) {
        bytes cb = element(ws->seq_queue, d.sl_id);
        zeltest::put16(cb, 0x08C, c.entry_type);
        ASSERT_EQ(co_update_secq(ws, ws->seq_queue, cb.data(), static_cast<uint32_t>(cb.size()), d.sl_id), 0);
    }
    // A correlator, with its presence byte.
    {
        bytes cb = element(ws->seq_queue, d.sl_id);
        cb[0x2A8] = 0xC1;
        cb[0x2A9] = 0xC2;
        cb[0x2B8] = 0x01;
        ASSERT_EQ(co_update_secq(ws, ws->seq_queue, cb.data(), static_cast<uint32_t>(cb.size()), d.sl_id), 0);
    }
    if (c.loaded)
        load_current(d);
    else
        make_current(d);
    ws->sense_code = 0x08790002;
    const bytes partner = hex(kPartnerReport);
    sw->ts.cmu_kind = c.cmu_kind;
    if (c.partner_report) {
        std::memcpy(sw->ts.remu_snacr, partner.data(), partner.size());
        sw->ts.remu_snacr_length = static_cast<uint16_t>(partner.size());
    }
    const bool partners_report = c.cmu_kind == TC_GOT_REMU && c.partner_report;
    if (c.cmu_pool_full) fill_cmu_pool();
    const size_t full_before = logged(TC_MSG_CMUQ_FULL);
    const std::vector<uint16_t> notices_before = element_ids("ZELNGRTQ");

    EXPECT_EQ(ts_term_dist(sw, TC_TERMINATE), c.result);

    // The distribution is gone either way, with its objects.
    EXPECT_TRUE(element(ws->seq_queue, d.sl_id).empty());
    EXPECT_EQ(tx_naming(d.sl_id), TC_NO_ENTRY);
    EXPECT_FALSE(object_held(d.agent));
    EXPECT_FALSE(object_held(d.server));
    EXPECT_EQ(ws->tx_index, TC_NO_ENTRY);
    EXPECT_EQ(ws->cur_sl_id, TC_NO_ELEMENT);
    // The MU_ID is purged: its entry and its record are gone.
    EXPECT_EQ(muid_index_of(d.mu_id), TC_NO_ENTRY);
    EXPECT_EQ(ws->muid_index, TC_NO_ENTRY);
    for (const auto& el : zeltest::all_mui_elements(ws))
        EXPECT_NE(zeltest::get32(el.bytes, 20), static_cast<uint32_t>(d.mu_id));
    // Logged once, with the distribution's correlation.
    EXPECT_EQ(logged(TS_MSG_TERMINATED), 1u);
    EXPECT_NE(log_line(TS_MSG_TERMINATED).find("[correlator C1C2"), std::string::npos) << log_line(TS_MSG_TERMINATED);

    // The report: the only entry left, handed to routing.
    const std::vector<uint16_t> left = element_ids("ZELNGSEQ");
    const std::vector<uint16_t> notices = element_ids("ZELNGRTQ");
    if (c.report_made) {
        ASSERT_EQ(left.size(), 1u);
        const bytes r = element(ws->seq_queue, left[0]);
        EXPECT_EQ(get16(r, 0x08C), 2);
        EXPECT_EQ(get16(r, 0x03A), d.sl_id);
        const uint16_t length = get16(r, 0x3AC);
        ASSERT_EQ(r.size(), 0x3B0u + length);
        const bytes report(r.begin() + 0x3B0, r.end());
        ASSERT_GE(report.size(), 10u);
        EXPECT_EQ(report[0] << 8 | report[1], length);
        if (partners_report) {
            // The partner's report around the destinations, the partner as
            // the node that reported the error.
            EXPECT_EQ(bytes(report.begin() + 2, report.begin() + 16), bytes(partner.begin() + 2, partner.begin() + 16));
            EXPECT_EQ(bytes(report.end() - 6, report.end()), hex("0603 AABBCCDD"));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 0x39C)), "NETB");
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 0x3A4), 5), "NODEB");
        } else {
            EXPECT_EQ(bytes(report.begin() + 2, report.begin() + 10), hex("1532 067D 08790002"));
            EXPECT_EQ(bytes(r.begin() + 0x39C, r.begin() + 0x3AC), bytes(16, 0));
            EXPECT_EQ(ws->snacr_len, 10);
            EXPECT_EQ(bytes(ws->snacr_buf, ws->snacr_buf + 10), hex("000A 1532 067D 08790002"));
        }
        ASSERT_EQ(notices.size(), notices_before.size() + 1);
        const bytes notice = element(ws->rtq_queue, notices.back());
        ASSERT_EQ(notice.size(), 12u);
        EXPECT_EQ(get16(notice, 0), left[0]);
        EXPECT_EQ(get16(notice, 2), 0);
    } else {
        EXPECT_TRUE(left.empty());
        EXPECT_EQ(notices, notices_before);
    }

    // The partner is told to purge, unless the queue had no room.
    const std::vector<bytes> units = queued_units();
    if (c.cmu_pool_full) {
        EXPECT_TRUE(units.empty());
        EXPECT_EQ(logged(TC_MSG_CMUQ_FULL), full_before + 1);
    } else {
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0], prmu_bytes(static_cast<uint32_t>(d.mu_id)));
    }
    EXPECT_EQ(hold_type(), 0);
    EXPECT_EQ(tu_muid_unlock(ws, 0, 0, ws->table_sema, d.mu_id), 0);
    expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(term, term_test, ::testing::ValuesIn(kTermCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The secure list has no room for the report: every transmission task ends,
// and the distribution stays queued under its MU_ID, marked as being
// reported, with nothing else changed.
TEST_F(disposal_test, a_full_secure_list_ends_the_tasks_with_the_distribution_still_queued) {
    const dist d = send(true, true);
    release(d.tx);
    const bytes cb_before = element(ws->seq_queue, d.sl_id);
    const tc_muid_entry mu_before = muid(d.mu_id);
    // Every other element id in use, by copies of the distribution's element.
    zeltest::fill_queue(node.dir(), "ZELNGSEQ", cb_before);
    EXPECT_EXIT(
        {
            // A task of its own, so that its semaphores go with it.
            tws* own = zeltest::attach_task(0, 0, sizeof(ts_tws));
            ASSERT_EQ(gs_initiate_svr(own, &own->gs_handle), 0);
            ts_tws* w = ts_of(own);
            w->ts.cmu_kind = TC_GOT_CRMU;
            own->tx_index = d.tx;
            own->cur_sl_id = d.sl_id;
            own->mu_id = d.mu_id;
            own->muid_index = d.muid_index;
            own->sense_code = 0x08790002;
            // What it leaves behind is what the test looks at.
            (void)ts_term_dist(w, TC_TERMINATE);
        },
        ::testing::ExitedWithCode(0), "");
    zeltest::records_sql(node.dir(), "DELETE FROM \"secq_ZELNGSEQ\" WHERE id <> " + std::to_string(d.sl_id));

    EXPECT_EQ(logged(TC_MSG_SL_ADD), 1u) << log();
    EXPECT_EQ(logged(TC_MSG_SHUTDOWN), 1u);
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
    tc_set_shutdown(ws->ctl, 0);
    EXPECT_EQ(element_ids("ZELNGSEQ"), std::vector<uint16_t>{d.sl_id});
    EXPECT_EQ(element(ws->seq_queue, d.sl_id), cb_before);
    EXPECT_TRUE(element_ids("ZELNGRTQ").empty());
    EXPECT_EQ(tx_naming(d.sl_id), d.tx);
    EXPECT_TRUE(object_held(d.agent));
    EXPECT_TRUE(object_held(d.server));
    const tc_muid_entry mu_after = muid(d.mu_id);
    EXPECT_EQ(mu_after.state, mu_before.state);
    EXPECT_EQ(mu_after.tx_index, d.tx);
    EXPECT_EQ(mu_after.disposition, static_cast<uint16_t>(MU_DISPOSITION::REPORTED));
    EXPECT_TRUE(queued_units().empty());
    expect_consistent();
}

}  // namespace
