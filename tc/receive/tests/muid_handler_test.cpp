// The MU_ID handler on a real node's receive registry: every MU_ID state
// below, inside and above the window, for DTMU, DRMU and DCMU, with the
// result, the report left in the workspace, the message logged and the
// registry entry afterwards; the window at the top of the 31-bit range; and
// a partner that names MU_IDs far above the window cannot fill the node's
// MU_ID pool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/receive/moxtrmid.h"
#include "tc/receive/moxtrsna.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"

namespace {

using namespace rcv_feed;

constexpr uint16_t kRcv = 1;
constexpr uint16_t kNone = 0;   // no entry expected

// The reset time 2024-02-29 23:59:59.99 -05:00 as the registry keeps it,
// and as the window reports carry it.
bytes stamp(int16_t zone_hours, int16_t zone_minutes) {
    const int16_t f[10] = {2024, 2, 29, 23, 59, 59, 99, zone_hours, zone_minutes, 0};
    bytes out(20);
    std::memcpy(out.data(), f, sizeof f);
    return out;
}
const bytes kMinusFiveWire = hex("07E8 02 1D 17 3B 3B 63 60 05 00");
const bytes kUtcWire = hex("07E8 02 1D 17 3B 3B 63 E9");

// A condition report as the partner reads it: LL, X'1532', the report code
// and each item as [L][X'03'][data].
bytes report(uint32_t code, const std::vector<bytes>& items = {}) {
    bytes body = join(hex("067D"), be32(code));
    for (const bytes& i : items) body = join(body, bytes{static_cast<uint8_t>(i.size() + 2), 0x03}, i);
    return gds(0x1532, body);
}
bytes window_report(uint32_t code, uint32_t n, const bytes& when) {
    return report(code, {be32(n), be32(n + 255), when});
}

struct muid_handler_test : rcv_parse_fixture {
    tws* t() { return common; }

    void reset(int32_t next, const bytes& when) {
        tu_muid_reset(t(), kConn, kRcv, t()->table_sema, next, when.data());
    }
    int32_t find(int32_t mu_id) {
        int32_t index = -1;
        tu_muid_find(t(), kConn, kRcv, t()->table_sema, mu_id, &index);
        return index;
    }
    // A suspended distribution keeps its control block on the secure list,
    // named by its MU_ID entry.
    void keep_block(int32_t mu_id) {
        std::vector<uint8_t> block(ds_cb_distribution_size(1), 0);
        tc_muid_entry link{};
        ASSERT_EQ(tu_sl_add(t(), t()->seq_queue, block.data(), static_cast<uint16_t>(block.size()), &link.sl_entry_id,
                            link.sl_entry_key),
                  0);
        tu_muid_update(t(), kConn, kRcv, t()->table_sema, mu_id, find(mu_id), MUID_UPD_SL_ENTRY, &link);
    }
    // An entry as a received MU_ID leaves it, then moved to `state`.
    void make(int32_t mu_id, MUID_STATE state, int16_t instance = 1) {
        int32_t index = -1;
        tu_muid_receive(t(), kConn, kRcv, t()->table_sema, mu_id, instance, &index);
        ASSERT_GE(index, 0);
        if (state == MUID_STATE::SUSPENDED) keep_block(mu_id);
        if (state == MUID_STATE::PURGED) {
            tu_muid_purge(t(), kConn, kRcv, t()->table_sema, 0, mu_id, index);
        } else if (state != MUID_STATE::IN_TRANSIT) {
            tc_muid_entry image{};
            image.state = static_cast<uint16_t>(state);
            tu_muid_update(t(), kConn, kRcv, t()->table_sema, mu_id, index, MUID_UPD_STATE, &image);
        }
    }
    uint16_t state_of(int32_t mu_id) {
        tc_muid_entry e{};
        tu_muid_inspect(t(), kConn, kRcv, t()->table_sema, mu_id, find(mu_id), &e);
        return e.state;
    }
    int16_t instance_of(int32_t mu_id) {
        tc_muid_entry e{};
        tu_muid_inspect(t(), kConn, kRcv, t()->table_sema, mu_id, find(mu_id), &e);
        return e.instance;
    }
    int32_t next_mu_id() {
        tc_muid_registry reg{};
        tu_muid_reg_insp(t(), kConn, kRcv, t()->table_sema, &reg);
        return reg.next_mu_id;
    }
    // The unit as the preparser leaves it: type, MU_ID, instance, entry index.
    TC_EVENT check(RCV_MU_TYPE type, int32_t mu_id, int16_t instance) {
        ws->tr.mu_type = type;
        t()->mu_id = mu_id;
        t()->mu_instance = instance;
        t()->muid_index = mu_id > 0 ? find(mu_id) : -1;
        t()->sense_code = 0;
        t()->snacr_len = 0;
        const TC_EVENT input = type == RCV_MU_DTMU   ? TC_RCV_CHECK_DTMU
                               : type == RCV_MU_DRMU ? TC_RCV_CHECK_DRMU
                                                     : TC_RCV_CHECK_DCMU;
        return tr_mu_id_handler(ws, input);
    }
    bytes snacr() { return bytes(t()->snacr_buf, t()->snacr_buf + t()->snacr_len); }
    uint16_t shutdown_flag() { return t()->ctl->shutdown_flag; }
};

TEST_F(muid_handler_test, every_state_below_inside_and_above_the_window_gives_its_result_report_and_registry_state) {
    // N = 100 after MU_IDs 90 to 99 arrived; 90 to 94 are purged (their
    // entries gone), the others left in the states the cases need.
    reset(90, stamp(-5, 0));
    for (int32_t m = 90; m <= 99; ++m) make(m, m <= 94 ? MUID_STATE::PURGED : MUID_STATE::IN_TRANSIT);
    ASSERT_EQ(next_mu_id(), 100);
    const auto set = [&](int32_t m, MUID_STATE s) {
        tc_muid_entry image{};
        image.state = static_cast<uint16_t>(s);
        tu_muid_update(t(), kConn, kRcv, t()->table_sema, m, find(m), MUID_UPD_STATE, &image);
    };
    set(95, MUID_STATE::COMPLETED);
    set(96, MUID_STATE::SUSPENDED);
    keep_block(96);
    set(97, MUID_STATE::TERMINATED);
    set(99, MUID_STATE::COMPLETED);
    make(105, MUID_STATE::IN_TRANSIT);
    make(106, MUID_STATE::SUSPENDED);
    make(107, MUID_STATE::COMPLETED);
    make(108, MUID_STATE::TERMINATED);
    make(109, MUID_STATE::PURGED);
    make(110, MUID_STATE::SUSPENDED, 1);
    make(111, MUID_STATE::SUSPENDED, 3);
    make(112, MUID_STATE::SUSPENDED, 3);
    make(113, MUID_STATE::IN_TRANSIT);
    make(400, MUID_STATE::SUSPENDED);
    make(401, MUID_STATE::COMPLETED);

    using S = MUID_STATE;
    const bytes below = window_report(0x085D0001, 100, kMinusFiveWire);
    const bytes above = window_report(0x085D0002, 100, kMinusFiveWire);
    const bytes suspended = report(0x10180002);
    const bytes terminated = report(0x10180001);
    const struct {
        const char* name;
        RCV_MU_TYPE type;
        int32_t mu_id;
        int16_t instance;
        TC_EVENT result;
        bytes snacr;             // the report left, empty: none
        uint32_t sense;          // the sense code left
        uint32_t msg;            // message logged, 0 none
        S state_after;           // the MU_ID's state afterwards (PURGED below N: no entry)
        int16_t instance_after;  // with an entry, its instance afterwards
    } cases[] = {
        {"DTMU MU_ID 0", RCV_MU_DTMU, 0, 1, TC_RCV_MU_ID_ZERO, {}, 0, 0, S::INVALID, kNone},
        {"DRMU MU_ID 0", RCV_MU_DRMU, 0, 1, TC_RCV_MU_ID_ZERO, {}, 0, 0, S::INVALID, kNone},
        {"below, no entry", RCV_MU_DTMU, 93, 1, TC_RCV_MU_ID_OUT_OF_WINDOW, below, 0x085D0001, 40558, S::PURGED, kNone},
        {"below, N - 1 COMPLETED", RCV_MU_DTMU, 99, 1, TC_RCV_MU_ID_FINISHED, {}, 0x10180002, 40557, S::COMPLETED, 1},
        {"below, COMPLETED", RCV_MU_DTMU, 95, 1, TC_RCV_MU_ID_FINISHED, {}, 0x10180002, 40557, S::COMPLETED, 1},
        // IN TRANSIT under the unit's lock: left by a task that died; without
        // a stored entry its distribution is discarded and TERMINATED.
        {"below, IN TRANSIT left behind", RCV_MU_DTMU, 98, 1, TC_RCV_MU_ID_TERMINATED, terminated, 0x10180001, 40556,
         S::TERMINATED, 1},
        {"below, SUSPENDED", RCV_MU_DTMU, 96, 1, TC_RCV_MU_ID_STATE_ERROR, suspended, 0x10180002, 40555, S::SUSPENDED, 1},
        {"below, TERMINATED", RCV_MU_DRMU, 97, 1, TC_RCV_MU_ID_TERMINATED, terminated, 0x10180001, 40556, S::TERMINATED,
         1},
        {"repeated, IN TRANSIT left behind", RCV_MU_DTMU, 105, 1, TC_RCV_MU_ID_TERMINATED, terminated, 0x10180001,
         40556, S::TERMINATED, 1},
        {"inside, SUSPENDED needs a DCMU", RCV_MU_DTMU, 106, 2, TC_RCV_MU_ID_STATE_ERROR, suspended, 0x10180002, 40555,
         S::SUSPENDED, 1},
        {"repeated, COMPLETED", RCV_MU_DRMU, 107, 1, TC_RCV_MU_ID_FINISHED, {}, 0x10180002, 40557, S::COMPLETED, 1},
        {"inside, TERMINATED", RCV_MU_DTMU, 108, 1, TC_RCV_MU_ID_TERMINATED, terminated, 0x10180001, 40556,
         S::TERMINATED, 1},
        {"inside, PURGED", RCV_MU_DTMU, 109, 1, TC_RCV_MU_ID_FINISHED, {}, 0x10180002, 40557, S::PURGED, 1},
        {"inside, top edge N + 255", RCV_MU_DTMU, 355, 4, TC_RCV_MU_ID_ACCEPTED, {}, 0, 40468, S::IN_TRANSIT, 4},
        {"DRMU inside, new", RCV_MU_DRMU, 150, 2, TC_RCV_MU_ID_ACCEPTED, {}, 0, 40468, S::IN_TRANSIT, 2},
        {"above, N + 256 new: registered TERMINATED", RCV_MU_DTMU, 356, 1, TC_RCV_MU_ID_OUT_OF_WINDOW, above,
         0x085D0002, 40469, S::TERMINATED, 1},
        {"above, the same again", RCV_MU_DTMU, 356, 1, TC_RCV_MU_ID_TERMINATED, terminated, 0x10180001, 40556,
         S::TERMINATED, 1},
        {"above, SUSPENDED", RCV_MU_DTMU, 400, 1, TC_RCV_MU_ID_STATE_ERROR, suspended, 0x10180002, 40555, S::SUSPENDED,
         1},
        {"above, COMPLETED: no report", RCV_MU_DTMU, 401, 1, TC_RCV_MU_ID_FINISHED, {}, 0x10180002, 40557,
         S::COMPLETED, 1},
        {"DCMU, SUSPENDED, newer instance", RCV_MU_DCMU, 110, 2, TC_RCV_MU_ID_ACCEPTED, {}, 0, 40472, S::IN_TRANSIT, 2},
        {"DCMU, same instance", RCV_MU_DCMU, 111, 3, TC_RCV_INSTANCE_NOT_NEWER, {}, 0, 40554, S::SUSPENDED, 3},
        {"DCMU, older instance", RCV_MU_DCMU, 112, 2, TC_RCV_INSTANCE_NOT_NEWER, {}, 0, 40478, S::SUSPENDED, 3},
        {"DCMU, NOT RECEIVED", RCV_MU_DCMU, 200, 1, TC_RCV_MU_ID_STATE_ERROR, suspended, 0x10180002, 40555,
         S::NOT_ASSIGNED, kNone},
        {"DCMU, below without entry", RCV_MU_DCMU, 94, 1, TC_RCV_MU_ID_FINISHED, {}, 0x10180002, 40557, S::PURGED,
         kNone},
        {"DCMU, IN TRANSIT left behind", RCV_MU_DCMU, 113, 2, TC_RCV_MU_ID_TERMINATED, terminated, 0x10180001, 40472,
         S::TERMINATED, 2},
        {"DCMU, TERMINATED", RCV_MU_DCMU, 108, 2, TC_RCV_MU_ID_TERMINATED, terminated, 0x10180001, 40556,
         S::TERMINATED, 2},
        {"DCMU, COMPLETED", RCV_MU_DCMU, 107, 2, TC_RCV_MU_ID_FINISHED, {}, 0x10180002, 40557, S::COMPLETED, 2},
        // Last: it moves N on.
        {"inside, bottom edge N", RCV_MU_DTMU, 100, 1, TC_RCV_MU_ID_ACCEPTED, {}, 0, 40468, S::IN_TRANSIT, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = log_size();
        EXPECT_EQ(check(c.type, c.mu_id, c.instance), c.result);
        EXPECT_EQ(snacr(), c.snacr);
        EXPECT_EQ(t()->sense_code, c.sense);
        if (c.msg) {
            EXPECT_TRUE(logged_since(from, c.msg)) << log_since(from);
        }
        if (c.mu_id == 0) continue;
        EXPECT_EQ(state_of(c.mu_id), static_cast<uint16_t>(c.state_after));
        if (c.instance_after != kNone) {
            EXPECT_EQ(instance_of(c.mu_id), c.instance_after);
        }
        if (c.result == TC_RCV_MU_ID_ACCEPTED) {
            EXPECT_EQ(t()->muid_index, find(c.mu_id));
        }
    }
    EXPECT_EQ(next_mu_id(), 101);
    // Only the accepted MU_IDs and the one above the window were added.
    EXPECT_EQ(find(93), -1);
    EXPECT_EQ(find(200), -1);
    EXPECT_EQ(shutdown_flag(), 0);
}

TEST_F(muid_handler_test, the_window_reports_carry_n_n_plus_255_and_the_reset_time_in_either_zone_form) {
    reset(1000, stamp(0, 0));
    EXPECT_EQ(check(RCV_MU_DTMU, 999, 1), TC_RCV_MU_ID_OUT_OF_WINDOW);
    EXPECT_EQ(snacr(), window_report(0x085D0001, 1000, kUtcWire));
    const size_t from = log_size();
    EXPECT_EQ(check(RCV_MU_DTMU, 1256, 1), TC_RCV_MU_ID_OUT_OF_WINDOW);
    EXPECT_EQ(snacr(), window_report(0x085D0002, 1000, kUtcWire));
    EXPECT_TRUE(logged_since(from, 40559, "DTMU for MU_ID 1256 on connection CONN1 lies above the window of expected MU_IDs 1000 to 1255")) << log_since(from);
    reset(0, stamp(2, 30));
    EXPECT_EQ(check(RCV_MU_DTMU, 1, 1), TC_RCV_MU_ID_OUT_OF_WINDOW);
    EXPECT_EQ(snacr(), window_report(0x085D0001, 1000, hex("07E8 02 1D 17 3B 3B 63 4E 02 1E")));
}

TEST_F(muid_handler_test, at_the_top_of_the_mu_id_range_the_window_does_not_wrap) {
    constexpr int32_t kN = 0x7FFFFF80;   // N + 255 lies past the largest MU_ID
    reset(kN, stamp(-5, 0));
    const size_t from = log_size();
    EXPECT_EQ(check(RCV_MU_DTMU, 0x7FFFFFFF, 1), TC_RCV_MU_ID_ACCEPTED);
    EXPECT_EQ(state_of(0x7FFFFFFF), static_cast<uint16_t>(MUID_STATE::IN_TRANSIT));
    EXPECT_EQ(check(RCV_MU_DTMU, kN, 1), TC_RCV_MU_ID_ACCEPTED);
    EXPECT_EQ(check(RCV_MU_DTMU, 5, 1), TC_RCV_MU_ID_OUT_OF_WINDOW);
    // N has moved one on; its upper bound goes out as its true 32-bit value.
    EXPECT_EQ(snacr(), window_report(0x085D0001, kN + 1, kMinusFiveWire));
    EXPECT_TRUE(logged_since(from, 40558, "MU_ID 5 on connection CONN1 lies below the window of expected MU_IDs 2147483521 to 2147483776")) << log_since(from);
    EXPECT_EQ(shutdown_flag(), 0);
}

TEST_F(muid_handler_test, mu_ids_far_above_the_window_never_fill_the_node_pool) {
    // The small node's pool holds 64 entries; registrations of refused
    // MU_IDs keep an eighth (8) free for received work.
    reset(1, stamp(0, 0));
    size_t registered = 0;
    for (int32_t m = 0; m < 70; ++m) {
        const int32_t mu_id = 1000000 + m * 1000;
        ASSERT_EQ(check(RCV_MU_DTMU, mu_id, 1), TC_RCV_MU_ID_OUT_OF_WINDOW);
        EXPECT_EQ(snacr(), window_report(0x085D0002, 1, kUtcWire));
        if (find(mu_id) >= 0) ++registered;
    }
    EXPECT_EQ(registered, 64u - 8u);
    EXPECT_EQ(shutdown_flag(), 0);
    // Received work still finds its entries, up to the full pool.
    for (int32_t m = 1; m <= 8; ++m) EXPECT_EQ(check(RCV_MU_DTMU, m, 1), TC_RCV_MU_ID_ACCEPTED) << m;
    EXPECT_EQ(shutdown_flag(), 0);
    // A unit refused again above the window still gets its answer.
    EXPECT_EQ(check(RCV_MU_DTMU, 1000000, 1), TC_RCV_MU_ID_TERMINATED);
}

// With a pool large enough for the bound of one connection to show: a
// connection holds at most 256 refused MU_IDs above its window, whatever the
// pool could still give.
struct muid_handler_big_pool : muid_handler_test {
    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(
            "local RGN=NETA REN=NODEA\n"
            "pools tx=16 muid=1024 cmuq=16\n"
            "connection NAME=CONN0 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1 RETRY_LIMIT=3\n"
            "connection NAME=CONN1 RGN=NETC REN=NODEC TYPE=lu62 SYMDEST=SYM1 PARTNER_LU=NETC.LU1 MODE=MODE1\n"));
        common = zeltest::attach_task(1, kConn, sizeof(tr_tws));
        ASSERT_NE(common, nullptr);
        ws = tr_of(common);
        ws->tr.header_area = static_cast<uint8_t*>(co_malloc(ws, TR_HEADER_AREA_SIZE, 1, TR_HEADER_AREA_TAG));
    }
};

TEST_F(muid_handler_big_pool, one_connection_keeps_at_most_256_refused_mu_ids_above_its_window) {
    reset(1, stamp(0, 0));
    size_t registered = 0;
    for (int32_t m = 0; m < 300; ++m) {
        const int32_t mu_id = 5000 + m;
        ASSERT_EQ(check(RCV_MU_DTMU, mu_id, 1), TC_RCV_MU_ID_OUT_OF_WINDOW);
        if (find(mu_id) >= 0) ++registered;
    }
    EXPECT_EQ(registered, 256u);
    EXPECT_EQ(t()->muid_seg->pool.pool_used, 256);
    EXPECT_EQ(shutdown_flag(), 0);
}

}  // namespace
