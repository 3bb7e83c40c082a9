// The control-MU handlers on a real node: the receive registry with entries
// in every state, suspended distributions with real agent objects on the
// secure list, the control-MU queue (full too). Each answer is compared with
// bytes written from the units' layouts, and the registry, the secure list
// and the log are read back afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/cpic/lu62_wire.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/receive/moxtrmid.h"
#include "tc/receive/tests/support/kill_round.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"
#include "tc/receive/tr_handlers.h"
#include "tests/support/test_seed.h"
#include "zelfs.h"

namespace {

using namespace rcv_feed;

constexpr uint16_t kRcv = 1;
constexpr uint16_t kLength = static_cast<uint16_t>(ds_cb_distribution_size(1));
// Report codes of a SEMU as the receiving TP classifies them when the
// partner detected them: resumable (37) and not retriable (35).
constexpr uint32_t kResumable = 0x08120011;
constexpr uint32_t kNotRetriable = 0x08790001;

std::string hex_of(const bytes& b) { return lu62::to_hex(b); }

// The CRMU of a state, from its layout; SUSPENDED ones with the restart
// point (last byte 0xFFFFFFFF: the structure is complete).
bytes crmu(uint8_t flags, int32_t mu_id, int16_t instance) {
    char text[80];
    std::snprintf(text, sizeof text, "0011 157A 0301 %02X 0603 %08X 0406 %04X", flags, static_cast<uint32_t>(mu_id),
                  static_cast<uint16_t>(instance));
    return hex(text);
}
bytes suspended_crmu(int32_t mu_id, int16_t instance, uint16_t structure, uint32_t last_byte) {
    char text[120];
    if (last_byte == 0xFFFFFFFFu)
        std::snprintf(text, sizeof text, "0015 157A 0301 02 0603 %08X 0406 %04X 0404 %04X",
                      static_cast<uint32_t>(mu_id), static_cast<uint16_t>(instance), structure);
    else
        std::snprintf(text, sizeof text, "001F 157A 0301 02 0603 %08X 0406 %04X 0404 %04X 0A05 00000000 %08X",
                      static_cast<uint32_t>(mu_id), static_cast<uint16_t>(instance), structure, last_byte);
    return hex(text);
}
// The REMU asking the partner to reset the registry: no MU_ID, retry
// action 2, this node's NETA.NODEA, report 0x085D0005.
const bytes kRegistryRemu = hex("0016 1577 0301 02 0F 16 0601 D5C5E3C1 0702 D5D6C4C5C1 000A 1532 067D 085D0005");

constexpr uint8_t kNotReceived = 0x00, kPurged = 0x80, kCompleted = 0x03, kTerminated = 0x05;

struct cmu_handler_test : rcv_parse_fixture {
    void SetUp() override {
        rcv_parse_fixture::SetUp();
        ASSERT_EQ(gs_initiate_svr(ws, &common->gs_handle), 0);
    }

    void reset(int32_t next) { ASSERT_EQ(tu_muid_reset(common, kConn, kRcv, common->table_sema, next, nullptr), 0); }
    int32_t find(int32_t mu_id) {
        int32_t index = TC_NO_ENTRY;
        tu_muid_find(common, kConn, kRcv, common->table_sema, mu_id, &index);
        return index;
    }
    tc_muid_entry entry(int32_t mu_id) {
        tc_muid_entry e{};
        tu_muid_inspect(common, kConn, kRcv, common->table_sema, mu_id, find(mu_id), &e);
        return e;
    }
    void set_state(int32_t mu_id, MUID_STATE state) {
        tc_muid_entry image{};
        image.state = static_cast<uint16_t>(state);
        tu_muid_update(common, kConn, kRcv, common->table_sema, mu_id, find(mu_id), MUID_UPD_STATE, &image);
    }
    // An MU_ID received (IN TRANSIT), then moved to `state`.
    void make(int32_t mu_id, MUID_STATE state, int16_t instance = 1) {
        int32_t index = TC_NO_ENTRY;
        ASSERT_EQ(tu_muid_receive(common, kConn, kRcv, common->table_sema, mu_id, instance, &index), 0);
        if (state == MUID_STATE::PURGED)
            tu_muid_purge(common, kConn, kRcv, common->table_sema, 0, mu_id, index);
        else if (state != MUID_STATE::IN_TRANSIT)
            set_state(mu_id, state);
    }
    // A distribution suspended with `held` bytes of its agent object
    // written (or a report), the agent file in `folder` (the file server's
    // own when null); its secure-list entry id.
    uint16_t suspended(int32_t mu_id, size_t held, DS_ENTRY_TYPE type = DS_ENTRY_TYPE::DISTRIBUTION,
                       const char* folder = nullptr) {
        make(mu_id, MUID_STATE::IN_TRANSIT);
        ds_control_block cb{};
        cb.entry_word = DS_ENTRY_WORD;
        cb.tc_hold = static_cast<uint16_t>(DS_TC_HOLD::RECEIVING);
        cb.other_object = DS_NO_OTHER_OBJECT;
        cb.related_sl_id = TC_NO_ELEMENT;
        cb.agent_ufid = cb.server_ufid = cb.data_ufid = fs_ufid_none();
        cb.entry_type = static_cast<uint16_t>(type);
        cb.dest_count = 1;
        cb.entry_mu_id = mu_id;
        // A report carries no objects: it is held complete up to its header.
        cb.restart_structure = DS_STRUCT_HEADER;
        cb.restart_bytes = DS_BYTES_COMPLETE;
        if (type == DS_ENTRY_TYPE::DISTRIBUTION) {
            cb.restart_structure = DS_STRUCT_AGENT;
            cb.restart_bytes = 0;
            char path[TR_PATH_SIZE] = {};
            EXPECT_EQ(db_ufid_get(ws, &cb.agent_ufid, 0, 0, FS_TYPE_AGENT, folder, 0, path), 0);
            EXPECT_EQ(db_ufid_add_use(ws, &cb.agent_ufid, 0, 0), 0);
            uint32_t file = 0;
            EXPECT_EQ(co_open(ws, path, 0x1301, &file), 0);
            const std::string data(held, 'a');
            EXPECT_EQ(co_write(ws, file, data.data(), static_cast<uint32_t>(data.size())), 0);
            EXPECT_EQ(co_close(ws, file), 0);
        }
        std::vector<uint8_t> element(kLength, 0);
        std::memcpy(element.data(), &cb, sizeof cb);
        tc_muid_entry link{};
        EXPECT_EQ(tu_sl_add(common, common->seq_queue, element.data(), kLength, &link.sl_entry_id, link.sl_entry_key),
                  0);
        tu_muid_update(common, kConn, kRcv, common->table_sema, mu_id, find(mu_id), MUID_UPD_SL_ENTRY, &link);
        set_state(mu_id, MUID_STATE::SUSPENDED);
        return link.sl_entry_id;
    }
    // The control block of element `id`, read as it is stored.
    ds_control_block block(uint16_t id) {
        ds_control_block cb{};
        EXPECT_TRUE(zeltest::stored_cb(common, id, &cb)) << "element " << id;
        return cb;
    }
    bool object_exists(const fs_ufid& u) { return db_ufid_test_use(ws, &u, 0, 0) == FS_UFID_EXISTS; }
    bool element_exists(uint16_t id) {
        std::vector<uint8_t> e(DS_CB_MAX_SIZE);
        uint32_t len = static_cast<uint32_t>(e.size());
        uint8_t key[8];
        return co_getelt_secq(ws, common->seq_queue, e.data(), &len, id, key) == 0;
    }

    // The unit as the preparser leaves it, then its handler.
    void unit(RCV_MU_TYPE type, int32_t mu_id, int16_t instance, uint32_t report = 0) {
        ws->tr.mu_type = type;
        common->mu_id = mu_id;
        common->mu_instance = instance;
        common->muid_index = mu_id > 0 ? find(mu_id) : TC_NO_ENTRY;
        common->cur_sl_id = TC_NO_ELEMENT;
        common->sl_entry_len = 0;
        common->sense_code = report;
        common->snacr_len = 0;
    }
    TC_EVENT cqmu(int32_t mu_id, int16_t instance) {
        unit(RCV_MU_CQMU, mu_id, instance);
        return tr_cqmu_handler(ws, TC_START);
    }
    TC_EVENT prmu(int32_t mu_id) {
        unit(RCV_MU_PRMU, mu_id, 0);
        return tr_prmu_handler(ws, TC_START);
    }
    TC_EVENT semu(int32_t mu_id, int16_t instance, uint32_t report) {
        unit(RCV_MU_SEMU, mu_id, instance, report);
        return tr_semu_handler(ws, TC_START);
    }
    // The RRMU for next MU_ID `next`, reset time 2026-12-16 22:05:30.25 UTC.
    bytes reset_time = hex("07EA 0C 10 16 05 1E 19 E9");
    TC_EVENT rrmu(int32_t next) {
        unit(RCV_MU_RRMU, next, 0);
        const int16_t fields[10] = {2026, 12, 16, 22, 5, 30, 25, 0, 0, 0};
        std::memcpy(ws->tr.resynch_time, fields, sizeof fields);
        std::memset(ws->tr.raw_resynch_time, 0, sizeof ws->tr.raw_resynch_time);
        std::memcpy(ws->tr.raw_resynch_time, reset_time.data(), reset_time.size());
        ws->tr.raw_resynch_length = static_cast<uint16_t>(reset_time.size());
        return tr_rrmu_handler(ws);
    }
    bytes ramu(int32_t next) {
        char text[40];
        std::snprintf(text, sizeof text, "0006 1586 0603 %08X %02X09", static_cast<uint32_t>(next),
                      static_cast<unsigned>(reset_time.size() + 2));
        bytes out = cat(hex(text), reset_time);
        out[1] = static_cast<uint8_t>(out.size());
        return out;
    }

    std::vector<std::string> queued() {
        std::vector<std::string> units;
        uint8_t buffer[TC_CMU_MAX];
        uint16_t length = 0;
        int32_t index = TC_NO_ENTRY;
        while (tu_cmuq_read(common, kConn, kRcv, common->table_sema, &length, buffer, &index) == TC_STEP_DONE) {
            units.push_back(hex_of(bytes(buffer, buffer + length)));
            tu_cmuq_remove(common, kConn, kRcv, common->table_sema, 0, index);
        }
        return units;
    }
    void fill_queue() {
        const uint8_t filler[7] = {0x00, 0x07, 0x15, 0x7A, 0x03, 0x01, 0x00};
        while (tu_cmuq_write(common, 0, kRcv, common->table_sema, 0, sizeof filler, filler, TC_NO_ENTRY) ==
               TC_STEP_DONE) {
        }
    }
    tc_muid_registry registry() {
        tc_muid_registry reg{};
        tu_muid_reg_insp(common, kConn, kRcv, common->table_sema, &reg);
        return reg;
    }
    tc_connection_entry& conn() { return tc_conn_entry(common, kConn, "cmu_handler_test", "test"); }
    bytes snacr() { return bytes(common->snacr_buf, common->snacr_buf + common->snacr_len); }
};

std::vector<std::string> units_of(std::initializer_list<bytes> list) {
    std::vector<std::string> out;
    for (const bytes& b : list) out.push_back(hex_of(b));
    return out;
}

constexpr uint16_t state_of(MUID_STATE s) { return static_cast<uint16_t>(s); }

TEST_F(cmu_handler_test, a_never_reset_registry_answers_cqmu_and_semu_with_the_resync_remu_and_ignores_prmu) {
    size_t from = log_size();
    EXPECT_EQ(cqmu(7, 1), TC_RCV_MU_DONE);
    EXPECT_TRUE(logged_since(from, 40536, "CQMU with MU_ID 7 instance 1 refused on connection CONN1"));
    EXPECT_EQ(semu(7, 1, kNotRetriable), TC_RCV_MU_DONE);
    EXPECT_EQ(prmu(7), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({kRegistryRemu, kRegistryRemu}));
    EXPECT_TRUE(registry().registry_flags & REG_NOT_INITIALISED);
}

TEST_F(cmu_handler_test, cqmu_is_answered_with_the_state_of_its_mu_id) {
    reset(10);
    make(10, MUID_STATE::COMPLETED, 3);
    make(11, MUID_STATE::TERMINATED);
    make(12, MUID_STATE::IN_TRANSIT);   // its task died: nobody holds the lock
    suspended(13, 300);
    suspended(14, 0);
    // Its agent file cannot be read (a folder stands in its place): the
    // restart point cannot be read, though the distribution is still there.
    const uint16_t unreadable = suspended(15, 300);
    {
        const ds_control_block cb = block(unreadable);
        char name[FS_NAME_SIZE] = {};
        ASSERT_EQ(db_ufid_getname(ws, &cb.agent_ufid, 0, 0, name), 0);
        ASSERT_EQ(unlink(name), 0);
        ASSERT_EQ(mkdir(name, 0770), 0);
    }
    make(16, MUID_STATE::PURGED);
    ASSERT_EQ(registry().next_mu_id, 17);

    const struct {
        const char* name;
        int32_t mu_id;
        int16_t instance;
        std::vector<std::string> answer;
        uint16_t state_after;
    } cases[] = {
        {"completed, same instance", 10, 3, units_of({crmu(kCompleted, 10, 3)}), state_of(MUID_STATE::COMPLETED)},
        {"completed, newer instance stored", 10, 4, units_of({crmu(kCompleted, 10, 4)}),
         state_of(MUID_STATE::COMPLETED)},
        {"completed, older instance ignored", 10, 2, {}, state_of(MUID_STATE::COMPLETED)},
        {"terminated", 11, 1, units_of({crmu(kTerminated, 11, 1)}), state_of(MUID_STATE::TERMINATED)},
        {"left in transit by a dead task", 12, 1, units_of({crmu(kTerminated, 12, 1)}),
         state_of(MUID_STATE::TERMINATED)},
        {"suspended in the agent object", 13, 1, units_of({suspended_crmu(13, 1, 0x1573, 300)}),
         state_of(MUID_STATE::SUSPENDED)},
        {"suspended before any agent byte", 14, 1, units_of({suspended_crmu(14, 1, 0x1572, 0xFFFFFFFF)}),
         state_of(MUID_STATE::SUSPENDED)},
        {"suspended without restart point", 15, 1, units_of({crmu(kTerminated, 15, 1)}),
         state_of(MUID_STATE::SUSPENDED)},
        {"purged entry", 16, 1, units_of({crmu(kPurged, 16, 1)}), state_of(MUID_STATE::PURGED)},
        {"no entry below next", 5, 2, units_of({crmu(kPurged, 5, 2)}), state_of(MUID_STATE::PURGED)},
        {"no entry from next on", 17, 1, units_of({crmu(kNotReceived, 17, 1)}), state_of(MUID_STATE::NOT_ASSIGNED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cqmu(c.mu_id, c.instance), TC_RCV_MU_DONE);
        EXPECT_EQ(queued(), c.answer);
        EXPECT_EQ(entry(c.mu_id).state, c.state_after);
    }
    EXPECT_EQ(entry(10).instance, 4);
}

TEST_F(cmu_handler_test, prmu_purges_finished_mu_ids_discards_suspended_ones_and_leaves_received_ones) {
    reset(20);
    make(20, MUID_STATE::COMPLETED);
    make(21, MUID_STATE::TERMINATED);
    const uint16_t element = suspended(22, 100);
    make(23, MUID_STATE::IN_TRANSIT);   // its task died: the PRMU's lock is free
    make(24, MUID_STATE::PURGED);

    const struct {
        const char* name;
        int32_t mu_id;
        uint16_t state_after;
        bool logged;
    } cases[] = {
        {"completed", 20, state_of(MUID_STATE::PURGED), false},
        {"terminated", 21, state_of(MUID_STATE::PURGED), false},
        {"suspended", 22, state_of(MUID_STATE::PURGED), false},
        {"left in transit by a dead task", 23, state_of(MUID_STATE::PURGED), false},
        {"already purged", 24, state_of(MUID_STATE::PURGED), false},
        {"not received", 30, state_of(MUID_STATE::NOT_ASSIGNED), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = log_size();
        EXPECT_EQ(prmu(c.mu_id), TC_RCV_MU_DONE);
        EXPECT_EQ(entry(c.mu_id).state, c.state_after);
        EXPECT_EQ(logged_since(from, 40465, "on connection CONN1 for MU_ID " + std::to_string(c.mu_id) + ","), c.logged)
            << log_since(from);
    }
    EXPECT_FALSE(element_exists(element));
    EXPECT_TRUE(queued().empty());
}

TEST_F(cmu_handler_test, semu_is_decided_by_the_error_action_and_answered_with_the_state_it_leaves) {
    reset(40);
    const uint16_t resumable = suspended(40, 300);
    const uint16_t given_up = suspended(41, 300);
    const uint16_t report = suspended(42, 0, DS_ENTRY_TYPE::REPORT);
    make(43, MUID_STATE::COMPLETED);
    make(44, MUID_STATE::TERMINATED);
    make(45, MUID_STATE::PURGED);
    make(46, MUID_STATE::IN_TRANSIT);   // its task died: the SEMU's lock is free

    const struct {
        const char* name;
        int32_t mu_id;
        int16_t instance;
        uint32_t code;
        std::vector<std::string> answer;
        uint16_t state_after;
        uint16_t element;   // kept while the state stays SUSPENDED
        uint32_t log;
        const char* inserts;
    } cases[] = {
        {"no MU_ID", 0, 0, kResumable, {}, 0, 0, 40464, "on connection CONN1: report code 08120011"},
        {"older instance", 40, 0, kResumable, {}, state_of(MUID_STATE::SUSPENDED), resumable, 40637,
         "08120011 received on connection CONN1 for MU_ID 40 instance 0"},
        {"suspended, resumable", 40, 1, kResumable, units_of({suspended_crmu(40, 1, 0x1573, 300)}),
         state_of(MUID_STATE::SUSPENDED), resumable, 40637, "08120011 received on connection CONN1 for MU_ID 40 instance 1"},
        {"suspended, not retriable", 41, 1, kNotRetriable, units_of({crmu(kTerminated, 41, 1)}),
         state_of(MUID_STATE::TERMINATED), given_up, 40637, "08790001 received on connection CONN1 for MU_ID 41 instance 1"},
        {"suspended report, resumable", 42, 1, kResumable, units_of({crmu(kTerminated, 42, 1)}),
         state_of(MUID_STATE::TERMINATED), report, 40637, "08120011 received on connection CONN1 for MU_ID 42 instance 1"},
        {"not received", 50, 2, kNotRetriable, units_of({crmu(kTerminated, 50, 2)}), state_of(MUID_STATE::TERMINATED),
         0, 40637, "08790001 received on connection CONN1 for MU_ID 50 instance 2"},
        {"completed", 43, 1, kNotRetriable, units_of({crmu(kCompleted, 43, 1)}), state_of(MUID_STATE::COMPLETED), 0,
         40637, "08790001 received on connection CONN1 for MU_ID 43 instance 1"},
        {"terminated", 44, 1, kResumable, units_of({crmu(kTerminated, 44, 1)}), state_of(MUID_STATE::TERMINATED), 0,
         40637, "08120011 received on connection CONN1 for MU_ID 44 instance 1"},
        {"purged", 45, 1, kResumable, units_of({crmu(kPurged, 45, 1)}), state_of(MUID_STATE::PURGED), 0, 40637,
         "08120011 received on connection CONN1 for MU_ID 45 instance 1"},
        {"left in transit by a dead task", 46, 1, kResumable, units_of({crmu(kTerminated, 46, 1)}),
         state_of(MUID_STATE::TERMINATED), 0, 40637, "08120011 received on connection CONN1 for MU_ID 46 instance 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = log_size();
        EXPECT_EQ(semu(c.mu_id, c.instance, c.code), TC_RCV_MU_DONE);
        EXPECT_EQ(queued(), c.answer);
        if (c.mu_id != 0) {
            EXPECT_EQ(entry(c.mu_id).state, c.state_after);
        }
        if (c.element != 0) {
            EXPECT_EQ(element_exists(c.element), c.state_after == state_of(MUID_STATE::SUSPENDED));
        }
        EXPECT_TRUE(logged_since(from, c.log, c.inserts)) << log_since(from);
    }
}

TEST_F(cmu_handler_test, rrmu_reports_unpurged_mu_ids_up_to_the_maximum_until_only_purged_ones_remain) {
    reset(60);
    make(60, MUID_STATE::COMPLETED);
    make(61, MUID_STATE::PURGED);
    make(62, MUID_STATE::TERMINATED, 2);
    suspended(63, 300);
    make(64, MUID_STATE::COMPLETED);
    conn().crmu_limit = 2;

    // Two per request, lowest first, no RAMU while any is left; the partner
    // purges each one reported.
    EXPECT_EQ(rrmu(500), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({crmu(kCompleted, 60, 1), crmu(kTerminated, 62, 2)}));
    prmu(60);
    prmu(62);
    EXPECT_EQ(rrmu(500), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({suspended_crmu(63, 1, 0x1573, 300), crmu(kCompleted, 64, 1)}));
    prmu(63);
    prmu(64);
    EXPECT_EQ(registry().next_mu_id, 65);

    // At least one per request even for a maximum of 0.
    make(65, MUID_STATE::COMPLETED);
    make(66, MUID_STATE::COMPLETED);
    conn().crmu_limit = 0;
    EXPECT_EQ(rrmu(500), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({crmu(kCompleted, 65, 1)}));
    prmu(65);
    prmu(66);

    // Only purged entries: reset to the requested next MU_ID, RAMU echoing
    // the reset time, the stamp kept.
    const size_t from = log_size();
    EXPECT_EQ(rrmu(500), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({ramu(500)}));
    EXPECT_TRUE(logged_since(from, 40512));
    const tc_muid_registry reg = registry();
    EXPECT_EQ(reg.next_mu_id, 500);
    EXPECT_EQ(reg.first, TC_NO_ENTRY);
    const int16_t stamp[10] = {2026, 12, 16, 22, 5, 30, 25, 0, 0, 0};
    EXPECT_EQ(std::memcmp(reg.resynch_stamp, stamp, sizeof stamp), 0);
}

TEST_F(cmu_handler_test, rrmu_initialises_a_never_reset_registry_and_is_refused_beside_another_conversation) {
    ASSERT_TRUE(registry().registry_flags & REG_NOT_INITIALISED);
    conn().counts[kRcv].conversations = 2;
    size_t from = log_size();
    EXPECT_EQ(rrmu(9), TC_RCV_CMU_FAILED);
    EXPECT_TRUE(logged_since(from, 40563));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(registry().registry_flags & REG_NOT_INITIALISED);

    // The same time written as +00:00: the RAMU echoes the bytes as they
    // came, not the time encoded again.
    conn().counts[kRcv].conversations = 1;
    reset_time = hex("07EA 0C 10 16 05 1E 19 4E 00 00");
    EXPECT_EQ(rrmu(9), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({ramu(9)}));
    EXPECT_FALSE(registry().registry_flags & REG_NOT_INITIALISED);
    EXPECT_EQ(registry().next_mu_id, 9);
}

// A task killed in the middle of discarding a suspended distribution (for a
// PRMU or a SEMU) leaves its MU_ID SUSPENDED without the element. Each
// control unit then finds no restart point: the MU_ID is reported
// TERMINATED, can be purged, and the registry reset goes on.
TEST_F(cmu_handler_test, a_suspended_mu_id_whose_element_a_cut_discard_removed_is_reported_terminated) {
    reset(80);
    for (int32_t m : {80, 81}) ASSERT_EQ(tu_sl_delelt(common, common->seq_queue, suspended(m, 10)), 0);
    EXPECT_EQ(cqmu(80, 1), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({crmu(kTerminated, 80, 1)}));
    EXPECT_EQ(rrmu(200), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({crmu(kTerminated, 80, 1), crmu(kTerminated, 81, 1)}));
    EXPECT_EQ(semu(81, 1, kResumable), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({crmu(kTerminated, 81, 1)}));
    EXPECT_EQ(entry(81).state, state_of(MUID_STATE::TERMINATED));
    EXPECT_EQ(prmu(80), TC_RCV_MU_DONE);
    EXPECT_EQ(prmu(81), TC_RCV_MU_DONE);
    EXPECT_EQ(rrmu(200), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({ramu(200)}));
    EXPECT_EQ(common->ctl->shutdown_flag, 0);
}

// An element that is there but cannot be read (damaged on disk) is not a
// gone one: giving its distribution up would leave the element and its
// objects behind and tell the partner TERMINATED for data still held. Each
// handler that meets it stops the node, with the MU_ID and element kept.
TEST_F(cmu_handler_test, a_suspended_mu_id_whose_element_cannot_be_read_stops_the_node_and_keeps_both) {
    reset(90);
    const uint16_t id = suspended(90, 300);
    // An element the queue cannot hand out whole: its bytes gone.
    zeltest::records_sql(node.dir(), "UPDATE \"secq_ZELNGSEQ\" SET element = x'' WHERE id = " + std::to_string(id));
    const struct {
        const char* name;
        std::function<TC_EVENT()> run;
    } cases[] = {
        {"CQMU", [&] { return cqmu(90, 1); }},
        {"SEMU, resumable", [&] { return semu(90, 1, kResumable); }},
        {"PRMU", [&] { return prmu(90); }},
        {"RRMU", [&] { return rrmu(200); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = log_size();
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(0), "");
        EXPECT_TRUE(logged_since(from, 40489)) << log_since(from);
        EXPECT_EQ(entry(90).state, state_of(MUID_STATE::SUSPENDED));
        EXPECT_EQ(entry(90).sl_entry_id, id);
        EXPECT_TRUE(queued().empty());
        common->ctl->shutdown_flag = 0;
    }
}

// A query whose answer finds no room is left unanswered and the
// conversation goes on (the partner asks again); the other answers fail.
TEST_F(cmu_handler_test, a_full_control_mu_queue_fails_each_answer_and_keeps_the_registry) {
    reset(70);
    make(70, MUID_STATE::COMPLETED);
    fill_queue();
    EXPECT_EQ(cqmu(70, 1), TC_RCV_MU_DONE);
    EXPECT_EQ(semu(71, 1, kNotRetriable), TC_RCV_CMU_FAILED);
    EXPECT_EQ(entry(71).state, state_of(MUID_STATE::TERMINATED));   // registered before the answer
    EXPECT_EQ(rrmu(100), TC_RCV_CMU_FAILED);
    EXPECT_EQ(registry().next_mu_id, 72);
    prmu(70);
    prmu(71);
    const size_t from = log_size();
    EXPECT_EQ(rrmu(100), TC_RCV_CMU_FAILED);   // the reset is done; its RAMU finds no room
    EXPECT_FALSE(logged_since(from, 40512)) << log_since(from);
    EXPECT_EQ(registry().next_mu_id, 100);
}

// A partner's SEMUs for MU_IDs far above the window, each never received:
// each is registered TERMINATED only while the node's MU_ID pool keeps an
// eighth of its entries (the small node's pool holds 64) for received work;
// past that the partner gets the same answer without an entry, and the node
// goes on.
TEST_F(cmu_handler_test, semus_far_above_the_window_never_fill_the_node_pool) {
    reset(1);
    size_t registered = 0;
    for (int32_t m = 0; m < 70; ++m) {
        const int32_t mu_id = 1000000 + m * 1000;
        SCOPED_TRACE(mu_id);
        ASSERT_EQ(semu(mu_id, 1, kNotRetriable), TC_RCV_MU_DONE);
        EXPECT_EQ(queued(), units_of({crmu(kTerminated, mu_id, 1)}));
        if (find(mu_id) >= 0) {
            EXPECT_EQ(entry(mu_id).state, state_of(MUID_STATE::TERMINATED));
            ++registered;
        }
        ASSERT_LE(registered, 64u - 8u);
    }
    EXPECT_EQ(registered, 64u - 8u);
    // Inside the window a MU_ID never received is registered as before.
    EXPECT_EQ(semu(1, 1, kNotRetriable), TC_RCV_MU_DONE);
    EXPECT_EQ(queued(), units_of({crmu(kTerminated, 1, 1)}));
    EXPECT_EQ(entry(1).state, state_of(MUID_STATE::TERMINATED));
    EXPECT_EQ(common->ctl->shutdown_flag, 0);
}

// Where a task discarding a suspended distribution (for the partner's SEMU
// or PRMU, or after an error) was killed. It marks the MU_ID entry first,
// then gives up the objects, then deletes the element, and registers the
// MU_ID last: what it leaves is a SUSPENDED MU_ID with its mark set.
enum class cut { marked, marked_for_purge, objects_released, element_deleted };

// Whatever unit of the MU_ID comes next finishes the discard under the
// MU_ID's lock (element and objects gone, MU_ID TERMINATED) and answers as
// for a TERMINATED MU_ID: the distribution is never resumed. The RRMU, which
// holds no MU_ID lock, reports it TERMINATED and the partner's PRMU then
// finishes it.
TEST_F(cmu_handler_test, a_discard_cut_short_by_a_kill_is_finished_by_the_next_unit_of_its_mu_id) {
    reset(100);
    conn().crmu_limit = 10;
    const bytes terminated_report = hex("000A 1532 067D 10180001");
    const auto mu_id_check = [&](RCV_MU_TYPE type, int32_t m, int16_t instance, TC_EVENT input) {
        unit(type, m, instance);
        EXPECT_EQ(tr_mu_id_handler(ws, input), TC_RCV_MU_ID_TERMINATED);
        EXPECT_EQ(snacr(), terminated_report);
    };
    const struct {
        const char* name;
        std::function<void(int32_t)> run;
        MUID_STATE state;
    } units[] = {
        {"CQMU",
         [&](int32_t m) {
             EXPECT_EQ(cqmu(m, 1), TC_RCV_MU_DONE);
             EXPECT_EQ(queued(), units_of({crmu(kTerminated, m, 1)}));
         },
         MUID_STATE::TERMINATED},
        {"SEMU, resumable",
         [&](int32_t m) {
             EXPECT_EQ(semu(m, 1, kResumable), TC_RCV_MU_DONE);
             EXPECT_EQ(queued(), units_of({crmu(kTerminated, m, 1)}));
         },
         MUID_STATE::TERMINATED},
        {"PRMU",
         [&](int32_t m) {
             EXPECT_EQ(prmu(m), TC_RCV_MU_DONE);
             EXPECT_TRUE(queued().empty());
         },
         MUID_STATE::PURGED},
        {"DCMU, newer instance", [&](int32_t m) { mu_id_check(RCV_MU_DCMU, m, 2, TC_RCV_CHECK_DCMU); },
         MUID_STATE::TERMINATED},
        {"DTMU", [&](int32_t m) { mu_id_check(RCV_MU_DTMU, m, 1, TC_RCV_CHECK_DTMU); }, MUID_STATE::TERMINATED},
        {"RRMU, then the partner's PRMU",
         [&](int32_t m) {
             EXPECT_EQ(rrmu(500), TC_RCV_MU_DONE);
             EXPECT_EQ(queued(), units_of({crmu(kTerminated, m, 1)}));
             EXPECT_EQ(prmu(m), TC_RCV_MU_DONE);
         },
         MUID_STATE::PURGED},
    };
    int32_t mu_id = 100;
    for (cut at : {cut::marked, cut::marked_for_purge, cut::objects_released, cut::element_deleted}) {
        for (const auto& u : units) {
            SCOPED_TRACE(testing::Message() << u.name << ", cut at " << static_cast<int>(at));
            const int32_t m = mu_id++;
            const uint16_t id = suspended(m, 300);
            const fs_ufid agent = block(id).agent_ufid;
            tc_muid_entry mark{};
            mark.disposition = static_cast<uint16_t>(at == cut::marked_for_purge ? MU_DISPOSITION::PURGED
                                                                                  : MU_DISPOSITION::DISCARDED);
            tu_muid_update(common, kConn, kRcv, common->table_sema, m, find(m), MUID_UPD_DISPOSITION, &mark);
            if (at == cut::objects_released) {
                std::vector<uint8_t> element(DS_CB_MAX_SIZE);
                uint32_t length = static_cast<uint32_t>(element.size());
                uint8_t key[8];
                ASSERT_EQ(co_getelt_secq(ws, common->seq_queue, element.data(), &length, id, key), 0);
                ds_cb(element.data())->discard_mark = 1;
                const uint16_t size = static_cast<uint16_t>(length);
                ASSERT_EQ(tu_sl_update(common, common->seq_queue, element.data(), size, id), 0);
                ASSERT_EQ(db_ufid_dec_use(ws, &agent, 0, 0), 0);
            } else if (at == cut::element_deleted) {
                common->cur_sl_id = TC_NO_ELEMENT;
                ASSERT_EQ(tu_sl_discard(common, id, 1), 0);
            }
            ASSERT_EQ(entry(m).state, state_of(MUID_STATE::SUSPENDED));
            const size_t from = log_size();

            u.run(m);

            const tc_muid_entry e = entry(m);
            EXPECT_EQ(e.state, state_of(u.state));
            EXPECT_EQ(e.disposition, 0);
            EXPECT_FALSE(element_exists(id));
            EXPECT_FALSE(object_exists(agent));
            EXPECT_FALSE(logged_since(from, 40491)) << log_since(from);
            EXPECT_EQ(common->ctl->shutdown_flag, 0);
            if (e.state != state_of(MUID_STATE::PURGED)) prmu(m);
            queued();
        }
    }
}

// A handler that discards a suspended distribution for the partner's SEMU
// (not retriable) or PRMU, killed at random moments, many rounds. The next
// unit of the MU_ID (a CQMU) takes over the dead task's lock and answers:
// SUSPENDED only while the distribution is whole and unmarked (the kill came
// before the discard began), else TERMINATED or PURGED with nothing of it
// left. The node never stops.
TEST_F(cmu_handler_test, handlers_killed_at_random_moments_of_a_discard_never_leave_it_resumable) {
    reset(300);
    std::mt19937 random(zeltest::test_seed(20261217));
    // The first round runs to its end and measures how long the handler
    // takes; the kills of the later rounds fall anywhere in a little more.
    long span_us = 0;
    int kept = 0, given_up = 0;
    for (int round = 0; round <= 24; ++round) {
        const int32_t m = 300 + round;
        const bool purge = round % 2 == 1;
        const long delay_us = round == 0 ? -1 : std::uniform_int_distribution<long>(0, span_us * 6 / 5)(random);
        SCOPED_TRACE(testing::Message() << "round " << round << (purge ? " PRMU" : " SEMU") << " kill after "
                                        << delay_us << " us");
        const uint16_t id = suspended(m, 300);
        const fs_ufid agent = block(id).agent_ufid;
        const kill_round_end end = kill_round(
            [&](const std::function<void()>& started) {
                // The lock is what the test needs; its answer is not.
                (void)tu_muid_lock(common, kConn, kRcv, common->table_sema, m, 0);
                started();
                if (purge) prmu(m);
                else semu(m, 1, kNotRetriable);
            },
            delay_us);
        ASSERT_TRUE(end.started);
        if (round == 0) span_us = end.elapsed_us;
        queued();   // the dead task's answer, if it got that far

        ASSERT_EQ(tu_muid_lock(common, kConn, kRcv, common->table_sema, m, 1), 0);
        EXPECT_EQ(cqmu(m, 1), TC_RCV_MU_DONE);
        tu_muid_unlock(common, kConn, kRcv, common->table_sema, m);
        const std::vector<std::string> answer = queued();
        const tc_muid_entry e = entry(m);
        EXPECT_EQ(e.disposition, 0);
        if (e.state == state_of(MUID_STATE::SUSPENDED)) {
            ++kept;
            EXPECT_EQ(answer, units_of({suspended_crmu(m, 1, 0x1573, 300)}));
            EXPECT_TRUE(element_exists(id));
            EXPECT_TRUE(object_exists(agent));
        } else {
            ++given_up;
            EXPECT_TRUE(e.state == state_of(MUID_STATE::TERMINATED) || e.state == state_of(MUID_STATE::PURGED))
                << e.state;
            EXPECT_EQ(answer, units_of({crmu(e.state == state_of(MUID_STATE::PURGED) ? kPurged : kTerminated, m, 1)}));
            EXPECT_FALSE(element_exists(id));
            EXPECT_FALSE(object_exists(agent));
        }
        EXPECT_EQ(common->ctl->shutdown_flag, 0);
        if (testing::Test::HasFailure()) break;
    }
    std::printf("%d kept whole, %d given up (a handler takes %ld us)\n", kept, given_up, span_us);
}

}  // namespace
