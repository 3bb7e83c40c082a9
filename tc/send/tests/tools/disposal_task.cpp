// A send task of the test node in OSTMBASE that disposes of distributions
// as the send engine does after the partner's answers, for the tests that
// run the node check beside it or kill it:
//   disposal_task <rounds (0: for ever)>
//   disposal_task dies-after-discard | dies-before-delete | terminates
// Each round queues a distribution for CONN0 with zelnode queue (with an
// agent object, asking for a report), takes it on under a MU_ID, retains it
// as after a complete send, and then, round by round in turn:
//   completed   a CRMU "completed" while TRANSFER PENDING: discarded, the
//               MU_ID purged, a PRMU queued
//   terminated  a CRMU "terminated" while TERMINATION PENDING: the report
//               entry and its routing notice made, the MU_ID purged, a PRMU
//   restarted   a CRMU "terminated" while TRANSFER PENDING: the MU_ID purged
//               and the control block cleared for a new send, then the
//               distribution discarded
// dies-after-discard takes one distribution on and ends itself with SIGKILL
// where a "completed" disposal has discarded it but not yet purged its
// MU_ID, and prints the discarded entry's id first; dies-before-delete
// where the disposal has marked the entry and removed its transmission
// entry but not yet deleted it. terminates runs one "terminated" round and
// prints the distribution's entry id first (with ZEL_CO_DIE_AFTER, a test
// kills it inside the report's making).
// The queued control MUs are taken off again (all of them at the start, so
// that units a killed run left read do not fill the pool). Prints
// "round <n>" before each round and "done" at the end; exit code 0, 2 for
// wrong arguments, 3 when the node cannot be attached or a queue fails.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/moxtscrm.h"
#include "tc/send/moxtsdsp.h"
#include "tc/send/tests/support/take_on.h"

namespace {

void drain_queue(tws* ws) {
    for (;;) {
        uint8_t unit[TC_CMU_MAX];
        uint16_t length = 0;
        int32_t index = TC_NO_ENTRY;
        if (tu_cmuq_read(ws, 0, 0, ws->table_sema, &length, unit, &index) != TC_STEP_DONE) return;
        tu_cmuq_remove(ws, 0, 0, ws->table_sema, 0, index);
    }
}

void set_state(tws* ws, const zeltest::taken_dist& d, MUID_STATE state) {
    tc_muid_entry image{};
    image.state = static_cast<uint16_t>(state);
    tu_muid_update(ws, 0, 0, ws->table_sema, d.mu_id, d.muid_index, MUID_UPD_STATE, &image);
}

// The partner's CRMU for the distribution, as the parser leaves it.
TC_EVENT crmu(ts_tws* sw, const zeltest::taken_dist& d, MUID_STATE reported) {
    tws* ws = ts_common(sw);
    ws->cur_sl_id = TC_NO_ELEMENT;
    ws->sl_entry_len = 0;
    ws->mu_id = d.mu_id;
    ws->mu_instance = 1;
    ws->muid_index = d.muid_index;
    ws->tx_index = d.tx;
    sw->ts.cmu_kind = TC_GOT_CRMU;
    sw->ts.crmu_state = static_cast<uint16_t>(reported);
    return ts_crmu_handler(sw, TC_START);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const bool dies_after_discard = std::strcmp(argv[1], "dies-after-discard") == 0;
    const bool dies_before_delete = std::strcmp(argv[1], "dies-before-delete") == 0;
    const bool terminates = std::strcmp(argv[1], "terminates") == 0;
    const long rounds =
        dies_after_discard || dies_before_delete || terminates ? 1 : std::strtol(argv[1], nullptr, 10);
    tws* ws = zeltest::attach_task(0, 0, sizeof(ts_tws));
    if (!ws || gs_initiate_svr(ws, &ws->gs_handle) != 0) return 3;
    ts_tws* sw = ts_of(ws);
    tu_cmuq_purge(ws, 0, 0, ws->table_sema);
    // A new node's registry as its first resynchronisation leaves it.
    uint16_t flags = 0;
    tu_muid_reg_flag(ws, 0, 0, ws->table_sema, 0, 0, &flags);
    if (flags & REG_NOT_INITIALISED) tu_muid_reset(ws, 0, 0, ws->table_sema, 1, nullptr);
    const std::string agent = std::string(std::getenv("OSTMBASE")) + "/disposal.agent";
    std::ofstream(agent) << "AGENT OBJECT OF THE DISPOSAL TASK";

    for (long n = 0; rounds == 0 || n < rounds; ++n) {
        std::printf("round %ld\n", n);
        std::fflush(stdout);
        const uint16_t sl_id = zeltest::zelnode_queue({"CONN0", "--agent", agent, "--dest", "NETB.NODEB", "--report"});
        zeltest::taken_dist d;
        if (sl_id == TC_NO_ELEMENT || !zeltest::take_on(ws, 0, sl_id, d)) return 3;
        // Sent completely: retained for the partner's answer.
        ws->tx_index = d.tx;
        ws->cur_sl_id = d.sl_id;
        ws->sl_entry_len = 0;
        set_state(ws, d, MUID_STATE::TRANSFER_PENDING);
        // A test task killed at random: the disposal's effects are what the test looks at.
        (void)ts_retain_dist(sw, TC_RETAIN);
        if (dies_after_discard || dies_before_delete) {
            // As the purge after a completion begins: disposition, discard.
            ws->mu_id = d.mu_id;
            ws->muid_index = d.muid_index;
            ws->tx_index = d.tx;
            ws->cur_sl_id = d.sl_id;
            ws->sl_entry_len = 0;
            tc_muid_set_disposition(ws, MU_DISPOSITION::PURGED);
            if (dies_before_delete) {
                tc_sl_load(ws, d.sl_id, "disposal_task", "test");
                tc_sl_cb(ws)->discard_mark = 1;
                tu_sl_update(ws, ws->seq_queue, ws->sl_entry_buf, ws->sl_entry_len, d.sl_id);
                tu_tx_remove(ws, 0, ws->table_sema, 0, d.tx);
            } else {
                (void)ts_discard_dist(sw, TC_START);
            }
            std::printf("discarded %u\n", unsigned{d.sl_id});
            std::fflush(stdout);
            raise(SIGKILL);
        }
        if (terminates) {
            std::printf("taken on %u\n", unsigned{d.sl_id});
            std::fflush(stdout);
        }
        switch (terminates ? 1 : n % 3) {
            case 0:
                crmu(sw, d, MUID_STATE::COMPLETED);
                break;
            case 1:
                set_state(ws, d, MUID_STATE::TERMINATION_PENDING);
                crmu(sw, d, MUID_STATE::TERMINATED);
                break;
            default:
                crmu(sw, d, MUID_STATE::TERMINATED);
                ws->tx_index = d.tx;
                ws->cur_sl_id = d.sl_id;
                ws->sl_entry_len = 0;
                (void)ts_discard_dist(sw, TC_START);
                break;
        }
        tu_muid_unlock(ws, 0, 0, ws->table_sema, d.mu_id);
        drain_queue(ws);
    }
    std::printf("done\n");
    zeltest::detach_task(ws);
    return 0;
}
