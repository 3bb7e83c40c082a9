// The receive exceptions on a node made by zelnode: real secure-list
// entries with real agent files and server objects being written, the
// MU_ID registry, the control-MU queue (full too), and the error signalled
// on a conversation of the emulated LU 6.2 whose partner end the test holds.
// Every queued control MU is compared with bytes written from its layout.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cpic.h"
#include "platform/cpic/lu62_wire.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/receive/moxtrexp.h"
#include "tc/receive/tests/support/kill_round.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"
#include "tc/receive/tr_handlers.h"
#include "tests/support/raw_bytes.h"
#include "tests/support/test_seed.h"
#include "zelfs.h"

namespace {

using namespace rcv_feed;

// Report codes as the receiving TP classifies them when it detects them.
constexpr uint32_t kRestart = 0x08120011;      // retriable with restart (37)
constexpr uint32_t kNoRestart = 0x08790001;    // retriable from the start (36)
constexpr uint32_t kNotRetriable = 0x08790002; // not retriable (35)
constexpr int32_t kMuId = 5;
constexpr uint16_t kLength = static_cast<uint16_t>(ds_cb_distribution_size(1));
const std::string kAgentBytes = "agent object, first part";
const std::string kServerBytes = "server object, first part of it";

enum class conv { signalled, failed, partner_gone };   // Send_Error gives 5, 26, 32
enum class open_object { none, agent, server };
enum class fault { none, close_fails, term_write_fails, queue_full };
enum class entry_kind { distribution, report, not_yet_added };

// Units compare as hexadecimal text, so that a mismatch reads as bytes.
std::string hex_of(const bytes& b) { return lu62::to_hex(b); }

// One attach field: a length byte and the ASCII bytes.
bytes field(const std::string& text) {
    bytes out;
    out.push_back(static_cast<uint8_t>(text.size()));
    for (char ch : text) out.push_back(static_cast<uint8_t>(ch));
    return out;
}

bytes report_of(uint32_t code) {
    char text[40];
    std::snprintf(text, sizeof text, "000A 1532 067D %08X", code);
    return hex(text);
}

// The REMU this node (NETA.NODEA) sends, from its byte layout, with the
// condition report behind it.
bytes golden_remu(uint8_t retry, int32_t mu_id, int16_t instance, uint32_t code) {
    char text[120];
    if (mu_id != 0)
        std::snprintf(text, sizeof text, "0020 1577 0301 %02X 0603 %08X 0406 %04X", retry, static_cast<uint32_t>(mu_id),
                      static_cast<uint16_t>(instance));
    else
        std::snprintf(text, sizeof text, "0016 1577 0301 %02X", retry);
    return cat(cat(hex(text), hex("0F 16 0601 D5C5E3C1 0702 D5D6C4C5C1")), report_of(code));
}

// The CRMU of an MU_ID's state, from its byte layout.
bytes golden_crmu(uint8_t flags, int32_t mu_id, int16_t instance) {
    char text[80];
    std::snprintf(text, sizeof text, "0011 157A 0301 %02X 0603 %08X 0406 %04X", flags, static_cast<uint32_t>(mu_id),
                  static_cast<uint16_t>(instance));
    return hex(text);
}

// Where a receiving task is killed, in the order it gets there.
enum class kill_point {
    none, in_transit, added, linked, written, discard_marked, discarded, hand_over_marked, hand_over_released,
    hand_over_routed
};

struct exception_test : rcv_parse_fixture {
    kill_point kill_at = kill_point::none;
    int partner = -1;   // the partner's end of the conversation
    fs_ufid agent = fs_ufid_none(), server = fs_ufid_none(), data = fs_ufid_none();

    void SetUp() override {
        rcv_parse_fixture::SetUp();
        ASSERT_EQ(gs_initiate_svr(ws, &common->gs_handle), 0);
        tu_muid_reset(common, kConn, 1, common->table_sema, 1, nullptr);
    }
    void TearDown() override {
        if (partner >= 0) close(partner);
        rcv_parse_fixture::TearDown();
    }

    // The conversation as the SNA-server stand-in hands it to the agent,
    // receiving, or its end as Send_Error meets it.
    void converse(conv how) {
        if (how == conv::partner_gone) {
            ws->tr.pending_rcv_event = TC_PARTNER_DEALLOC;   // the partner's deallocation arrived with data
            return;
        }
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        const bytes attach = cat(cat(field("SNAD007"), field("MODE1")), cat(field("NETC.LU1"), field("")));
        setenv("ZEL_CPIC_ATTACH_FD", std::to_string(sv[0]).c_str(), 1);
        setenv("ZEL_CPIC_ATTACH", hex_of(attach).c_str(), 1);
        CM_INT32 rc = -1;
        cmaccp(ws->tr.conv_id, &rc);
        ASSERT_EQ(rc, CM_OK);
        common->conv_allocated = 1;
        ws->tr.pending_rcv_event = TC_CONV_OK;
        partner = sv[1];
        if (how == conv::failed) {
            close(partner);   // the partner's node went away
            partner = -1;
        }
    }
    // The frame header the partner received, or empty.
    bytes partner_frame() {
        if (partner < 0) return {};
        bytes header(8);
        const ssize_t n = recv(partner, header.data(), header.size(), MSG_DONTWAIT);
        header.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return header;
    }

    // A distribution (or report) under kMuId as the reception machine has
    // it when a failure strikes: MU_ID IN TRANSIT, the control block on the
    // secure list and loaded, linked both ways, the object being written
    // open.
    void receiving(entry_kind kind, open_object open, int16_t instance = 1, int32_t mu_id = kMuId) {
        common->mu_id = mu_id;
        common->mu_instance = instance;
        common->muid_index = TC_NO_ENTRY;
        ASSERT_EQ(tr_muid_reg(common, TC_REG_IN_TRANSIT), TC_REGISTRY_DONE);
        reached(kill_point::in_transit);
        if (kind == entry_kind::not_yet_added) return;

        ds_control_block cb{};
        cb.entry_word = DS_ENTRY_WORD;
        cb.tc_hold = static_cast<uint16_t>(DS_TC_HOLD::RECEIVING);
        cb.other_object = DS_NO_OTHER_OBJECT;
        cb.related_sl_id = TC_NO_ELEMENT;
        cb.restart_structure = DS_STRUCT_HEADER;
        cb.restart_bytes = DS_BYTES_COMPLETE;
        cb.agent_ufid = cb.server_ufid = cb.data_ufid = fs_ufid_none();
        cb.entry_type = static_cast<uint16_t>(kind == entry_kind::report ? DS_ENTRY_TYPE::REPORT
                                                                          : DS_ENTRY_TYPE::DISTRIBUTION);
        cb.dest_count = 1;
        // The link back to the MU_ID, as the reception writes it before the add.
        cb.entry_mu_id = mu_id;
        cb.muid_record_id = registered(mu_id).record_id;
        std::memcpy(cb.arrival_conn, "CONN1", 5);
        if (open == open_object::agent) {
            ASSERT_EQ(db_ufid_get(ws, &agent, 0, 0, FS_TYPE_AGENT, nullptr, 0, ws->tr.agent_path), 0);
            ASSERT_EQ(db_ufid_add_use(ws, &agent, 0, 0), 0);
            cb.agent_ufid = agent;
            cb.restart_structure = DS_STRUCT_AGENT;
            cb.restart_bytes = 0;
        }
        if (open == open_object::server) {
            ASSERT_EQ(db_ufid_get(ws, &server, 0, 0, FS_TYPE_SERVER, nullptr, 0, ws->tr.server_path), 0);
            ASSERT_EQ(db_ufid_get(ws, &data, 0, 0, FS_TYPE_DATA, nullptr, 0, nullptr), 0);
            ASSERT_EQ(db_ufid_add_use(ws, &server, 0, 0), 0);
            ASSERT_EQ(db_ufid_add_use(ws, &data, 0, 0), 0);
            cb.server_ufid = server;
            cb.data_ufid = data;
            cb.restart_structure = DS_STRUCT_SERVER;
            cb.restart_bytes = 0;
        }
        std::vector<uint8_t> element(kLength, 0);
        std::memcpy(element.data(), &cb, sizeof cb);
        ASSERT_EQ(tu_sl_add(common, common->seq_queue, element.data(), kLength, &common->cur_sl_id,
                            common->cur_sl_key),
                  0);
        reached(kill_point::added);
        std::memcpy(common->sl_entry_buf, element.data(), kLength);
        common->sl_entry_len = kLength;
        tc_muid_entry link{};
        link.sl_entry_id = common->cur_sl_id;
        std::memcpy(link.sl_entry_key, common->cur_sl_key, 8);
        tu_muid_update(common, kConn, 1, common->table_sema, mu_id, common->muid_index, MUID_UPD_SL_ENTRY, &link);
        reached(kill_point::linked);

        if (open == open_object::agent) {
            ASSERT_EQ(co_open(ws, ws->tr.agent_path, 0x1301, &ws->tr.agent_file), 0);
            ASSERT_EQ(co_write(ws, ws->tr.agent_file, kAgentBytes.data(), static_cast<uint32_t>(kAgentBytes.size())),
                      0);
            ws->tr.agent_file_open = 1;
        }
        if (open == open_object::server) {
            ASSERT_EQ(gs_init_write(ws, common->gs_handle, 1, &server, &data, common->cur_sl_key), 0);
            ASSERT_EQ(gs_write(ws, common->gs_handle, kServerBytes.data(), static_cast<uint32_t>(kServerBytes.size()),
                               &server, &data),
                      0);
            ws->tr.server_write_open = 1;
        }
        reached(kill_point::written);
    }

    // This task takes a new unit of `mu_id` and locks it (waiting for, or
    // taking over, the lock of a task that holds it): true once locked.
    bool next_unit_locks(int32_t mu_id) {
        common->mu_id = mu_id;
        common->mu_instance = 1;
        common->muid_index = TC_NO_ENTRY;
        common->cur_sl_id = TC_NO_ELEMENT;
        common->sl_entry_len = 0;
        return tu_muid_lock(common, kConn, 1, common->table_sema, mu_id, 1) == 0;
    }

    void reached(kill_point p) {
        if (p == kill_at) raise(SIGKILL);
    }

    // The failure the reception met, as its condition report.
    void failed_with(uint32_t code) {
        const bytes report = report_of(code);
        std::memcpy(common->snacr_buf, report.data(), report.size());
        common->snacr_len = static_cast<uint16_t>(report.size());
        common->sense_code = code;
    }

    void inject(fault f) {
        if (f == fault::close_fails) {
            EXPECT_EQ(co_close(ws, ws->tr.agent_file), 0);   // the handle the agent holds no longer closes
        } else if (f == fault::term_write_fails) {
            // Another task of the node backs the object out beneath the
            // open write: the file server refuses to end it.
            uint32_t other = 0;
            ASSERT_EQ(gs_initiate_svr(ws, &other), 0);
            ASSERT_EQ(gs_backout(ws, other, &server, &data, common->cur_sl_key), 0);
        } else if (f == fault::queue_full) {
            const uint8_t unit[7] = {0x00, 0x07, 0x15, 0x7A, 0x03, 0x01, 0x00};
            while (tu_cmuq_write(common, 0, 1, common->table_sema, 0, sizeof unit, unit, TC_NO_ENTRY) == TC_STEP_DONE) {
            }
        }
    }

    std::vector<bytes> queued() {
        std::vector<bytes> units;
        uint8_t buffer[TC_CMU_MAX];
        uint16_t length = 0;
        int32_t index = TC_NO_ENTRY;
        while (tu_cmuq_read(common, kConn, 1, common->table_sema, &length, buffer, &index) == TC_STEP_DONE)
            units.emplace_back(buffer, buffer + length);
        return units;
    }
    tc_muid_entry registered(int32_t mu_id = kMuId) {
        int32_t index = TC_NO_ENTRY;
        tu_muid_find(common, kConn, 1, common->table_sema, mu_id, &index);
        tc_muid_entry e{};
        tu_muid_inspect(common, kConn, 1, common->table_sema, mu_id, index, &e);
        return e;
    }
    bool element_exists(uint16_t id) {
        std::vector<uint8_t> e(DS_CB_MAX_SIZE);
        uint32_t len = static_cast<uint32_t>(e.size());
        uint8_t key[8];
        return co_getelt_secq(ws, common->seq_queue, e.data(), &len, id, key) == 0;
    }
    bool exists(const fs_ufid& u) { return db_ufid_test_use(ws, &u, 0, 0) == FS_UFID_EXISTS; }
    // Routing takes the notice of a handed-over entry and, done with it, the
    // entry itself.
    void routing_takes(uint16_t sl_id) {
        uint16_t ids[16];
        uint32_t count = 0;
        ASSERT_EQ(co_list_secq(ws, common->rtq_queue, ids, 16, &count), 0);
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t notice[32];
            uint32_t length = sizeof notice;
            uint8_t key[8];
            ASSERT_EQ(co_getelt_secq(ws, common->rtq_queue, notice, &length, ids[i], key), 0);
            if (zeltest::raw::of(notice, length).u16(0) == sl_id) {
                ASSERT_EQ(co_delelt_secq(ws, common->rtq_queue, ids[i]), 0);
            }
        }
        ASSERT_EQ(co_delelt_secq(ws, common->seq_queue, sl_id), 0);
    }
};

std::string state_name(uint16_t state) { return muid_state_name(state); }
constexpr uint16_t kSuspended = static_cast<uint16_t>(MUID_STATE::SUSPENDED);
constexpr uint16_t kTerminated = static_cast<uint16_t>(MUID_STATE::TERMINATED);
constexpr uint16_t kInTransit = static_cast<uint16_t>(MUID_STATE::IN_TRANSIT);

// The decisions of the two machines that suspend or discard, register and
// answer with a REMU: with the Send_Error before (tr_err_sptm_remu) and
// without it (tr_remu_sp_tm). Each case on a node of its own.
enum class machine { with_send_error, without };
struct remu_case {
    const char* name;
    machine m;
    conv how;
    entry_kind kind;
    open_object open;
    uint32_t code;
    fault f;
    TC_EVENT result;
    uint16_t state;
    uint8_t retry;   // 0: no REMU queued
    bool kept;       // secure-list entry and objects kept for a restart
    uint32_t log;    // a message this case logs, 0 none
};
const remu_case kRemuCases[] = {
    {"restart: agent file closed, kept", machine::with_send_error, conv::signalled, entry_kind::distribution,
     open_object::agent, kRestart, fault::none, TC_RCV_REMU_QUEUED, kSuspended, 3, true, 0},
    {"restart: server write ended, bytes kept", machine::with_send_error, conv::signalled, entry_kind::distribution,
     open_object::server, kRestart, fault::none, TC_RCV_REMU_QUEUED, kSuspended, 3, true, 0},
    {"a report is never restarted", machine::with_send_error, conv::signalled, entry_kind::report, open_object::none,
     kRestart, fault::none, TC_RCV_REMU_QUEUED, kTerminated, 2, false, 0},
    {"nothing on the secure list yet", machine::with_send_error, conv::signalled, entry_kind::not_yet_added,
     open_object::none, kRestart, fault::none, TC_RCV_REMU_QUEUED, kTerminated, 2, false, 0},
    {"not retriable", machine::with_send_error, conv::signalled, entry_kind::distribution, open_object::agent,
     kNotRetriable, fault::none, TC_RCV_REMU_QUEUED, kTerminated, 1, false, 0},
    {"retriable from the start", machine::with_send_error, conv::signalled, entry_kind::distribution,
     open_object::server, kNoRestart, fault::none, TC_RCV_REMU_QUEUED, kTerminated, 2, false, 0},
    {"agent file does not close: discarded", machine::with_send_error, conv::signalled, entry_kind::distribution,
     open_object::agent, kRestart, fault::close_fails, TC_RCV_REMU_QUEUED, kTerminated, 2, false, 40541},
    {"not retriable, agent file does not close", machine::with_send_error, conv::signalled,
     entry_kind::distribution, open_object::agent, kNotRetriable, fault::close_fails, TC_RCV_REMU_QUEUED, kTerminated,
     1, false, 40541},
    {"server write cannot be ended: discarded", machine::with_send_error, conv::signalled, entry_kind::distribution,
     open_object::server, kRestart, fault::term_write_fails, TC_RCV_REMU_QUEUED, kTerminated, 2, false, 40545},
    {"Send_Error failed: cleaned up all the same", machine::with_send_error, conv::failed, entry_kind::distribution,
     open_object::agent, kRestart, fault::none, TC_CONV_FAILED, kSuspended, 3, true, 0},
    {"partner already gone", machine::with_send_error, conv::partner_gone, entry_kind::distribution,
     open_object::server, kNotRetriable, fault::none, TC_CONV_FAILED, kTerminated, 1, false, 0},
    {"queue full after the suspend", machine::with_send_error, conv::signalled, entry_kind::distribution,
     open_object::agent, kRestart, fault::queue_full, TC_RCV_ABEND, kSuspended, 0, true, 0},
    {"queue full without Send_Error", machine::with_send_error, conv::failed, entry_kind::distribution,
     open_object::agent, kNoRestart, fault::queue_full, TC_CONV_FAILED, kTerminated, 0, false, 40496},
    {"no Send_Error: suspended", machine::without, conv::signalled, entry_kind::distribution, open_object::server,
     kRestart, fault::none, TC_RCV_SUSP_TERM_DONE, kSuspended, 3, true, 0},
    {"no Send_Error: discarded", machine::without, conv::signalled, entry_kind::distribution, open_object::agent,
     kNotRetriable, fault::none, TC_RCV_SUSP_TERM_DONE, kTerminated, 1, false, 0},
    {"no Send_Error: queue full", machine::without, conv::signalled, entry_kind::distribution, open_object::agent,
     kRestart, fault::queue_full, TC_RCV_SUSP_TERM_DONE, kSuspended, 0, true, 40496},
};

void PrintTo(const remu_case& c, std::ostream* os) { *os << c.name; }
struct remu_decision : exception_test, ::testing::WithParamInterface<remu_case> {};

TEST_P(remu_decision, suspends_or_discards_registers_and_queues_the_remu) {
    const remu_case& c = GetParam();
    SCOPED_TRACE(c.name);
    receiving(c.kind, c.open);
    failed_with(c.code);
    if (c.m == machine::with_send_error) converse(c.how);
    inject(c.f);
    const uint16_t sl_id = common->cur_sl_id;
    const size_t log_at = log_size();

    const TC_EVENT result = c.m == machine::with_send_error ? tr_err_sptm_remu(ws, TC_START) : tr_remu_sp_tm(ws, TC_START);
    EXPECT_EQ(result, c.result);

    // The partner was told of the error exactly when the signal could go.
    if (c.m == machine::with_send_error && c.how == conv::signalled) {
        EXPECT_EQ(partner_frame(), hex("06 00 0000 00000000"));
    }
    // The objects being written are ended in every case.
    EXPECT_EQ(ws->tr.agent_file_open, 0);
    EXPECT_EQ(ws->tr.server_write_open, 0);

    const tc_muid_entry e = registered();
    EXPECT_EQ(state_name(e.state), state_name(c.state));
    EXPECT_EQ(e.disposition, 0);
    EXPECT_EQ(e.conv_failed, 0);
    if (c.state == kTerminated) {
        EXPECT_EQ(e.sl_entry_id, TC_NO_ELEMENT);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.sl_entry_key), 8), std::string(8, '\0'));
    } else {
        EXPECT_EQ(e.sl_entry_id, sl_id);
    }
    if (sl_id != TC_NO_ELEMENT) {
        EXPECT_EQ(element_exists(sl_id), c.kept);
    }
    if (c.open == open_object::agent) {
        EXPECT_EQ(exists(agent), c.kept);
        if (c.kept) {
            EXPECT_EQ(zeltest::read_file(ws->tr.agent_path), kAgentBytes);
        }
    }
    if (c.open == open_object::server) {
        EXPECT_EQ(exists(server), c.kept);
        EXPECT_EQ(exists(data), c.kept);
        uint32_t held = 0;
        if (c.kept) {
            EXPECT_EQ(gs_query_last_b(ws, common->gs_handle, &server, &held), 0);
            EXPECT_EQ(held, kServerBytes.size());
        }
    }

    const std::vector<bytes> units = queued();
    if (c.retry == 0) {
        EXPECT_TRUE(units.empty());
    } else {
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(hex_of(units[0]), hex_of(golden_remu(c.retry, kMuId, 1, c.code)));
    }
    if (c.log != 0) {
        EXPECT_TRUE(logged_since(log_at, c.log)) << log_since(log_at);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, remu_decision, ::testing::ValuesIn(kRemuCases));

// The error report alone: the registry and the distribution stay as they
// are; a unit without MU_ID gets a REMU without one, and the instance is the
// registered one unless the registry holds none above 0.
struct send_err_remu_case {
    const char* name;
    TC_EVENT entry;
    bool with_mu_id;           // an MU_ID entry IN TRANSIT (else MU_ID 0, no entry)
    int16_t registered;        // the entry's instance
    int16_t unit_instance;     // the workspace's instance when the machine runs
    uint32_t code;
    conv how;
    bool queue_full;
    TC_EVENT result;
    uint8_t retry;
    int16_t remu_instance;
};
const send_err_remu_case kSendErrRemuCases[] = {
    {"unit without MU_ID", TC_RCV_ERR_NO_MU_ID, false, 0, 0, 0x10030000, conv::signalled, false, TC_RCV_ERR_NO_MU_ID,
     1, 0},
    {"DTMU with MU_ID 0", TC_RCV_MU_ID_ZERO, false, 0, 0, 0x10030000, conv::signalled, false, TC_RCV_MU_ID_ZERO, 1, 0},
    {"state forbids the unit", TC_RCV_MU_ID_STATE_ERROR, true, 2, 2, 0x10180002, conv::signalled, false,
     TC_RCV_MU_ID_STATE_ERROR, 2, 2},
    {"MU_ID terminated", TC_RCV_MU_ID_TERMINATED, true, 1, 1, 0x10180001, conv::signalled, false,
     TC_RCV_MU_ID_TERMINATED, 2, 1},
    {"registry not reset, instance 0 registered", TC_RCV_SEND_REMU, true, 0, 3, 0x085D0005, conv::signalled, false,
     TC_RCV_SEND_REMU, 2, 3},
    {"the registered instance, not the unit's", TC_RCV_MU_ID_STATE_ERROR, true, 2, 5, 0x10180002, conv::signalled,
     false, TC_RCV_MU_ID_STATE_ERROR, 2, 2},
    {"Send_Error failed: REMU queued all the same", TC_RCV_MU_ID_TERMINATED, true, 1, 1, 0x10180001, conv::failed,
     false, TC_CONV_FAILED, 2, 1},
    {"partner gone", TC_RCV_ERR_NO_MU_ID, false, 0, 0, 0x10030000, conv::partner_gone, false, TC_CONV_FAILED, 1, 0},
    {"queue full", TC_RCV_SEND_REMU, true, 1, 1, 0x085D0002, conv::signalled, true, TC_RCV_ABEND, 0, 0},
    {"queue full after a failed Send_Error", TC_RCV_MU_ID_ZERO, false, 0, 0, 0x10030000, conv::failed, true,
     TC_CONV_FAILED, 0, 0},
};

void PrintTo(const send_err_remu_case& c, std::ostream* os) { *os << c.name; }
struct send_err_remu : exception_test, ::testing::WithParamInterface<send_err_remu_case> {};

TEST_P(send_err_remu, queues_the_remu_and_leaves_the_registry_alone) {
    const send_err_remu_case& c = GetParam();
    SCOPED_TRACE(c.name);
    if (c.with_mu_id) {
        receiving(entry_kind::distribution, open_object::none, c.registered);
        common->mu_instance = c.unit_instance;
    } else {
        common->mu_id = 0;
        common->mu_instance = 0;
    }
    failed_with(c.code);
    converse(c.how);
    if (c.queue_full) inject(fault::queue_full);
    const uint16_t sl_id = common->cur_sl_id;

    EXPECT_EQ(tr_send_err_remu(ws, c.entry), c.result);

    if (c.how == conv::signalled) {
        EXPECT_EQ(partner_frame(), hex("06 00 0000 00000000"));
    }
    const std::vector<bytes> units = queued();
    if (c.retry == 0) {
        EXPECT_TRUE(units.empty());
    } else {
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(hex_of(units[0]), hex_of(golden_remu(c.retry, c.with_mu_id ? kMuId : 0, c.remu_instance, c.code)));
    }
    if (c.with_mu_id) {
        const tc_muid_entry e = registered();
        EXPECT_EQ(state_name(e.state), state_name(kInTransit));
        EXPECT_EQ(e.sl_entry_id, sl_id);
        EXPECT_TRUE(element_exists(sl_id));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, send_err_remu, ::testing::ValuesIn(kSendErrRemuCases));

// The completion report of a finished MU_ID after the error: the state's
// flags with the terminate bit once this task asked to end; queued even when
// the signal failed.
struct send_err_crmu_case {
    const char* name;
    bool completed;   // else the MU_ID is below the window without entry: PURGED
    uint16_t terminate_sent;
    conv how;
    bool queue_full;
    TC_EVENT result;
    const char* flags;   // empty: nothing queued
};
const send_err_crmu_case kSendErrCrmuCases[] = {
    {"completed", true, 0, conv::signalled, false, TC_RCV_MU_ID_FINISHED, "03"},
    {"completed after the terminate CRMU", true, 1, conv::signalled, false, TC_RCV_MU_ID_FINISHED, "13"},
    {"purged", false, 0, conv::signalled, false, TC_RCV_MU_ID_FINISHED, "80"},
    {"Send_Error failed", true, 0, conv::failed, false, TC_CONV_FAILED, "03"},
    {"partner gone", false, 1, conv::partner_gone, false, TC_CONV_FAILED, "90"},
    {"queue full", true, 0, conv::signalled, true, TC_RCV_ABEND, ""},
    {"queue full after a failed Send_Error", true, 0, conv::failed, true, TC_CONV_FAILED, ""},
};

void PrintTo(const send_err_crmu_case& c, std::ostream* os) { *os << c.name; }
struct send_err_crmu : exception_test, ::testing::WithParamInterface<send_err_crmu_case> {};

TEST_P(send_err_crmu, queues_the_state_of_a_finished_mu_id) {
    const send_err_crmu_case& c = GetParam();
    SCOPED_TRACE(c.name);
    common->mu_id = kMuId;
    common->mu_instance = 1;
    if (c.completed) {
        ASSERT_EQ(tr_muid_reg(common, TC_REG_IN_TRANSIT), TC_REGISTRY_DONE);
        tc_muid_entry done{};
        done.state = static_cast<uint16_t>(MUID_STATE::COMPLETED);
        tu_muid_update(common, kConn, 1, common->table_sema, kMuId, common->muid_index, MUID_UPD_STATE, &done);
    } else {
        tu_muid_reset(common, kConn, 1, common->table_sema, kMuId + 1, nullptr);
    }
    // The unit that met the finished MU_ID carries another instance: the
    // report names the registered one, the unit's only where none is.
    common->mu_instance = 7;
    const int16_t instance = c.completed ? 1 : 7;
    ws->tr.terminate_sent = c.terminate_sent;
    common->sense_code = 0x10180002;
    common->snacr_len = 0;
    converse(c.how);
    if (c.queue_full) inject(fault::queue_full);

    EXPECT_EQ(tr_send_err_crmu(ws, TC_RCV_MU_ID_FINISHED), c.result);

    if (c.how == conv::signalled) {
        EXPECT_EQ(partner_frame(), hex("06 00 0000 00000000"));
    }
    const std::vector<bytes> units = queued();
    if (*c.flags == '\0') {
        EXPECT_TRUE(units.empty());
    } else {
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(hex_of(units[0]), hex_of(golden_crmu(hex(c.flags)[0], kMuId, instance)));
    }
}

INSTANTIATE_TEST_SUITE_P(cases, send_err_crmu, ::testing::ValuesIn(kSendErrCrmuCases));

// The Send_Error alone.
TEST_F(exception_test, send_err_tells_the_partner_or_reports_the_conversation_lost) {
    const struct {
        const char* name;
        conv how;
        TC_EVENT result;
    } cases[] = {
        {"signalled", conv::signalled, TC_RCV_ERROR_SENT},
        {"conversation failed", conv::failed, TC_CONV_FAILED},
        {"partner deallocated", conv::partner_gone, TC_CONV_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        converse(c.how);
        EXPECT_EQ(tr_send_err(ws, TC_START), c.result);
        if (c.how == conv::signalled) {
            EXPECT_EQ(partner_frame(), hex("06 00 0000 00000000"));
        }
        EXPECT_TRUE(queued().empty());
        if (partner >= 0) close(partner);
        partner = -1;
    }
}

// The partner's error in the middle of a distribution, a stop, or a unit that
// ends the turn: suspended or discarded and registered, no control MU.
struct susp_term_case {
    const char* name;
    TC_EVENT entry;
    entry_kind kind;
    open_object open;
    TC_EVENT result;
    uint16_t state;
    bool kept;
};
const susp_term_case kSuspTermCases[] = {
    {"partner error: suspended", TC_PARTNER_ERROR, entry_kind::distribution, open_object::agent,
     TC_PROGRAM_ERROR_RECEIVED, kSuspended, true},
    {"partner error in the server object: suspended", TC_PARTNER_ERROR, entry_kind::distribution,
     open_object::server, TC_PROGRAM_ERROR_RECEIVED, kSuspended, true},
    {"partner error before the entry: discarded", TC_PARTNER_ERROR, entry_kind::not_yet_added, open_object::none,
     TC_PROGRAM_ERROR_RECEIVED, kTerminated, false},
    {"partner error on a report: discarded", TC_PARTNER_ERROR, entry_kind::report, open_object::none,
     TC_PROGRAM_ERROR_RECEIVED, kTerminated, false},
    {"terminate: discarded", TC_RCV_TERMINATE, entry_kind::distribution, open_object::server, TC_RCV_TERMINATED,
     kTerminated, false},
    {"terminate with the agent file open", TC_RCV_TERMINATE, entry_kind::distribution, open_object::agent,
     TC_RCV_TERMINATED, kTerminated, false},
};

void PrintTo(const susp_term_case& c, std::ostream* os) { *os << c.name; }
struct susp_term : exception_test, ::testing::WithParamInterface<susp_term_case> {};

TEST_P(susp_term, keeps_a_restartable_distribution_and_discards_the_rest) {
    const susp_term_case& c = GetParam();
    SCOPED_TRACE(c.name);
    receiving(c.kind, c.open);
    const uint16_t sl_id = common->cur_sl_id;

    EXPECT_EQ(tr_susp_term(ws, c.entry), c.result);

    EXPECT_EQ(ws->tr.agent_file_open, 0);
    EXPECT_EQ(ws->tr.server_write_open, 0);
    const tc_muid_entry e = registered();
    EXPECT_EQ(state_name(e.state), state_name(c.state));
    EXPECT_EQ(e.disposition, 0);
    EXPECT_EQ(e.sl_entry_id, c.kept ? sl_id : TC_NO_ELEMENT);
    if (sl_id != TC_NO_ELEMENT) {
        EXPECT_EQ(element_exists(sl_id), c.kept);
    }
    if (c.open == open_object::agent) {
        EXPECT_EQ(exists(agent), c.kept);
    }
    if (c.open == open_object::server) {
        EXPECT_EQ(exists(server), c.kept);
    }
    EXPECT_TRUE(queued().empty());
}

INSTANTIATE_TEST_SUITE_P(cases, susp_term, ::testing::ValuesIn(kSuspTermCases));

// A receiving task killed at each point of a reception, of a discard and of
// a hand-over, with an agent file and with a server write open. The next
// task that locks the MU_ID takes the dead holder's lock, meets the MU_ID
// IN TRANSIT and finishes what was left: the MU_ID is never left IN
// TRANSIT; a kept entry restarts where its objects reached; a discarded one
// is gone with its objects; a hand-over under way ends with its notice,
// once: one whose notice routing has taken already, with its entry, is
// completed without another.
TEST_F(exception_test, a_reception_cut_by_a_kill_is_finished_by_the_next_task_that_locks_its_mu_id) {
    const struct {
        kill_point at;
        uint16_t state;
        bool kept;
        bool restart_at_object;   // kept: the restart point is the object's durable bytes (else after the header)
    } points[] = {
        {kill_point::in_transit, kTerminated, false, false},
        {kill_point::added, kSuspended, true, false},
        {kill_point::linked, kSuspended, true, false},
        {kill_point::written, kSuspended, true, true},
        {kill_point::discard_marked, kTerminated, false, false},
        {kill_point::discarded, kTerminated, false, false},
        {kill_point::hand_over_marked, static_cast<uint16_t>(MUID_STATE::COMPLETED), true, false},
        {kill_point::hand_over_released, static_cast<uint16_t>(MUID_STATE::COMPLETED), true, false},
        {kill_point::hand_over_routed, static_cast<uint16_t>(MUID_STATE::COMPLETED), false, false},
    };
    int32_t mu_id = kMuId;
    uint32_t notices = 0;
    for (open_object open : {open_object::agent, open_object::server}) {
        for (const auto& p : points) {
            SCOPED_TRACE(testing::Message() << "object " << static_cast<int>(open) << " killed at "
                                            << static_cast<int>(p.at));
            ++mu_id;
            agent = server = data = fs_ufid_none();
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The receiving task: it locks the MU_ID for the unit and
                // dies at the chosen point.
                kill_at = p.at;
                common->mu_id = mu_id;
                // The lock is what the test needs; its answer is not.
                (void)tu_muid_lock(common, kConn, 1, common->table_sema, mu_id, 0);
                receiving(entry_kind::distribution, open, 1, mu_id);
                const bool hand_over = p.at >= kill_point::hand_over_marked;
                if (hand_over) {
                    // The suffix arrived: both objects complete.
                    if (open == open_object::agent) {
                        EXPECT_EQ(co_close_sync(ws, ws->tr.agent_file), 0);
                    }
                    if (open == open_object::server) {
                        EXPECT_EQ(gs_term_write(ws, common->gs_handle, 1, &server, &data), 0);
                    }
                }
                tc_muid_entry mark{};
                mark.disposition =
                    static_cast<uint16_t>(hand_over ? MU_DISPOSITION::ROUTED : MU_DISPOSITION::DISCARDED);
                tu_muid_update(common, kConn, 1, common->table_sema, mu_id, common->muid_index, MUID_UPD_DISPOSITION,
                               &mark);
                reached(kill_point::discard_marked);
                reached(kill_point::hand_over_marked);
                if (hand_over) {
                    // The control block already released to routing, the
                    // MU_ID not yet completed.
                    ds_control_block* cb = ds_cb(common->sl_entry_buf);
                    cb->tc_hold = static_cast<uint16_t>(DS_TC_HOLD::FREE);
                    cb->entry_mu_id = 0;
                    cb->muid_record_id = TC_NO_ELEMENT;
                    tu_sl_update(common, common->seq_queue, common->sl_entry_buf, common->sl_entry_len,
                                 common->cur_sl_id);
                    reached(kill_point::hand_over_released);
                    tu_sl_route(common, common->cur_sl_id, common->cur_sl_key);
                    reached(kill_point::hand_over_routed);
                }
                tu_sl_discard(common, common->cur_sl_id, 1);
                reached(kill_point::discarded);
                _exit(1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

            // The next task: a unit of the same MU_ID arrives.
            ASSERT_TRUE(next_unit_locks(mu_id));
            const tc_muid_entry before = registered(mu_id);
            ASSERT_EQ(state_name(before.state), state_name(kInTransit));
            if (p.at == kill_point::hand_over_routed) routing_takes(before.sl_entry_id);

            EXPECT_EQ(tr_recover_dist(ws, TC_REG_IN_TRANSIT), tu_muid_toevent(common, p.state));
            tu_muid_unlock(common, kConn, 1, common->table_sema, mu_id);

            const tc_muid_entry e = registered(mu_id);
            EXPECT_EQ(state_name(e.state), state_name(p.state));
            EXPECT_EQ(e.disposition, 0);
            EXPECT_EQ(common->cur_sl_id, TC_NO_ELEMENT);
            if (before.sl_entry_id != TC_NO_ELEMENT && p.at != kill_point::discarded) {
                EXPECT_EQ(element_exists(before.sl_entry_id), p.kept);
            }
            if (p.state == kSuspended) {
                // An element added but not yet linked is found by its link back.
                if (p.at == kill_point::added) {
                    EXPECT_NE(e.sl_entry_id, TC_NO_ELEMENT);
                } else {
                    EXPECT_EQ(e.sl_entry_id, before.sl_entry_id);
                }
                std::vector<uint8_t> element(DS_CB_MAX_SIZE);
                uint32_t length = static_cast<uint32_t>(element.size());
                uint8_t key[8];
                ASSERT_EQ(co_getelt_secq(ws, common->seq_queue, element.data(), &length, e.sl_entry_id, key), 0);
                const zeltest::raw cb = zeltest::raw::of(element.data(), length);
                const size_t at_structure = offsetof(ds_control_block, restart_structure);
                const size_t at_bytes = offsetof(ds_control_block, restart_bytes);
                // The agent file holds what was written; a server write the
                // task never ended holds nothing durable, so it starts over.
                if (p.restart_at_object && open == open_object::agent) {
                    EXPECT_EQ(cb.u16(at_structure), DS_STRUCT_AGENT);
                    EXPECT_EQ(cb.u32(at_bytes), kAgentBytes.size());
                } else {
                    EXPECT_EQ(cb.u16(at_structure), DS_STRUCT_HEADER);
                    EXPECT_EQ(cb.u32(at_bytes), DS_BYTES_COMPLETE);
                }
            } else if (p.state == kTerminated) {
                EXPECT_EQ(e.sl_entry_id, TC_NO_ELEMENT);
                if (open == open_object::agent && p.at >= kill_point::added) {
                    EXPECT_FALSE(exists(agent));
                }
                if (open == open_object::server && p.at >= kill_point::added) {
                    EXPECT_FALSE(exists(server));
                    EXPECT_FALSE(exists(data));
                }
            } else if (!p.kept) {
                // Routing has it: only the MU_ID was left to complete.
                EXPECT_EQ(e.sl_entry_id, TC_NO_ELEMENT);
                const std::vector<bytes> units = queued();
                ASSERT_EQ(units.size(), 1u);
                EXPECT_EQ(hex_of(units[0]), hex_of(golden_crmu(0x03, mu_id, 1)));
            } else {
                ++notices;
                // Handed over as the whole distribution it is, whatever the
                // dead task had last stored of its restart point.
                std::vector<uint8_t> element(DS_CB_MAX_SIZE);
                uint32_t length = static_cast<uint32_t>(element.size());
                uint8_t key[8];
                ASSERT_EQ(co_getelt_secq(ws, common->seq_queue, element.data(), &length, before.sl_entry_id, key), 0);
                const zeltest::raw cb = zeltest::raw::of(element.data(), length);
                EXPECT_EQ(cb.u16(offsetof(ds_control_block, tc_hold)), uint16_t(DS_TC_HOLD::FREE));
                EXPECT_EQ(cb.u16(offsetof(ds_control_block, restart_structure)), DS_STRUCT_SUFFIX);
                EXPECT_EQ(cb.u32(offsetof(ds_control_block, restart_bytes)), DS_BYTES_COMPLETE);
                const std::vector<bytes> units = queued();
                ASSERT_EQ(units.size(), 1u);
                EXPECT_EQ(hex_of(units[0]), hex_of(golden_crmu(0x03, mu_id, 1)));
            }
            queued();
        }
    }
    uint16_t ids[8];
    uint32_t count = 0;
    EXPECT_EQ(co_list_secq(ws, common->rtq_queue, ids, 8, &count), 0);
    EXPECT_EQ(count, notices);
}

// Each of the two object machines on its own: the open object is ended, the
// entry kept or discarded with its objects, and the MU_ID entry left as it
// was for the registration that follows. A close that fails still discards
// (46, logged) or makes the suspend fail (62), as does a server write the
// file server refuses to end.
TEST_F(exception_test, discard_and_suspend_end_the_object_and_leave_the_mu_id_entry_alone) {
    const struct {
        const char* name;
        bool discard;
        open_object open;
        fault f;
        TC_EVENT result;
        uint32_t log;         // a message this case logs, 0 none
        const char* inserts;  // how its inserts show in the log line
    } cases[] = {
        {"discard: agent file", true, open_object::agent, fault::none, TC_DISCARDED, 0, ""},
        {"discard: server write", true, open_object::server, fault::none, TC_DISCARDED, 0, ""},
        {"discard: agent file does not close", true, open_object::agent, fault::close_fails,
         TC_RCV_DISCARD_CLOSE_FAILED, 40496, "DS_RCV_DISCARD_DIST ended with an error: action 5, state 8, input 11"},
        {"suspend: agent file", false, open_object::agent, fault::none, TC_RCV_SUSPENDED, 0, ""},
        {"suspend: server write", false, open_object::server, fault::none, TC_RCV_SUSPENDED, 0, ""},
        {"suspend: agent file does not close", false, open_object::agent, fault::close_fails, TC_RCV_SUSPEND_FAILED,
         40541, ""},
        {"suspend: server write refused", false, open_object::server, fault::term_write_fails, TC_RCV_SUSPEND_FAILED,
         40545, ""},
    };
    int32_t mu_id = kMuId;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent = server = data = fs_ufid_none();
        receiving(entry_kind::distribution, c.open, 1, ++mu_id);
        inject(c.f);
        const uint16_t sl_id = common->cur_sl_id;
        const tc_muid_entry before = registered(mu_id);
        const size_t at = log_size();

        EXPECT_EQ(c.discard ? tr_discard_dist(ws, TC_START) : tr_susp_dist(ws, TC_START), c.result);

        EXPECT_EQ(ws->tr.agent_file_open, 0);
        EXPECT_EQ(ws->tr.server_write_open, 0);
        EXPECT_EQ(element_exists(sl_id), !c.discard);
        if (c.f == fault::none) {
            EXPECT_EQ(exists(c.open == open_object::agent ? agent : server), !c.discard);
        }
        const tc_muid_entry after = registered(mu_id);
        EXPECT_EQ(state_name(after.state), state_name(before.state));
        EXPECT_EQ(after.sl_entry_id, before.sl_entry_id);
        EXPECT_EQ(after.disposition, before.disposition);
        if (c.log != 0) {
            EXPECT_TRUE(logged_since(at, c.log, c.inserts)) << log_since(at);
        }
        common->cur_sl_id = TC_NO_ELEMENT;
        common->sl_entry_len = 0;
        queued();
    }
}

// Every machine that discards marks the MU_ID entry before the discard
// begins, so that a task ending in the middle of it leaves the mark for the
// next task that locks the MU_ID. Here the task ends inside the discard, on
// an entry the discard refuses (a report naming an object).
TEST_F(exception_test, the_discard_mark_is_written_before_the_discard_begins) {
    const struct {
        const char* name;
        TC_EVENT (*run)(tr_tws*);
    } cases[] = {
        {"error report after the Send_Error", [](tr_tws* w) { return tr_err_sptm_remu(w, TC_START); }},
        {"error report alone", [](tr_tws* w) { return tr_remu_sp_tm(w, TC_START); }},
        {"terminate", [](tr_tws* w) { return tr_susp_term(w, TC_RCV_TERMINATE); }},
    };
    int32_t mu_id = kMuId;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receiving(entry_kind::report, open_object::none, 1, ++mu_id);
        failed_with(kNotRetriable);
        converse(conv::partner_gone);
        ds_cb(common->sl_entry_buf)->other_object = 0;
        const uint16_t sl_id = common->cur_sl_id;

        EXPECT_EXIT(c.run(ws), ::testing::ExitedWithCode(0), "");

        const tc_muid_entry e = registered(mu_id);
        EXPECT_EQ(state_name(e.state), state_name(kInTransit));
        EXPECT_EQ(e.disposition, static_cast<uint16_t>(MU_DISPOSITION::DISCARDED));
        EXPECT_TRUE(element_exists(sl_id));
        EXPECT_TRUE(queued().empty());
        common->cur_sl_id = TC_NO_ELEMENT;
        common->sl_entry_len = 0;
    }
}

// Broken invariants end the task at once with the internal error, before
// anything is discarded or queued: an agent file and a server write open
// together, and a SUSPENDED MU_ID met where only a finished one can be.
TEST_F(exception_test, broken_invariants_end_the_task_with_the_internal_error) {
    receiving(entry_kind::distribution, open_object::agent);
    const uint16_t sl_id = common->cur_sl_id;
    ws->tr.server_write_open = 1;
    size_t at = log_size();
    EXPECT_EXIT((void)tr_discard_dist(ws, TC_START), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged_since(at, TC_MSG_FATAL, "moxtrexp")) << log_since(at);
    EXPECT_TRUE(element_exists(sl_id));

    ws->tr.server_write_open = 0;
    EXPECT_EQ(tr_susp_dist(ws, TC_START), TC_RCV_SUSPENDED);
    // Setting the state up for the test.
    (void)tr_muid_reg(common, TC_REG_SUSPENDED);
    converse(conv::partner_gone);
    at = log_size();
    EXPECT_EXIT((void)tr_send_err_crmu(ws, TC_RCV_MU_ID_FINISHED), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(logged_since(at, TC_MSG_FATAL, "moxtrexp")) << log_since(at);
    EXPECT_TRUE(queued().empty());
}

// A discard whose task ended after it deleted the element, before the MU_ID
// was registered, is found again by the next task (a purge of the SUSPENDED
// MU_ID, say): the element is gone, and the discard ends without touching
// it instead of stopping every task of the node.
TEST_F(exception_test, a_discard_finds_the_element_already_gone) {
    receiving(entry_kind::distribution, open_object::agent);
    EXPECT_EQ(tr_susp_dist(ws, TC_START), TC_RCV_SUSPENDED);
    (void)tr_muid_reg(common, TC_REG_SUSPENDED);
    const uint16_t sl_id = common->cur_sl_id;
    tu_sl_discard(common, sl_id, 1);
    ASSERT_FALSE(element_exists(sl_id));
    ASSERT_EQ(registered().sl_entry_id, sl_id);

    EXPECT_EQ(tr_discard_dist(ws, TC_START), TC_DISCARDED);
    EXPECT_EQ(tc_get_shutdown(common->ctl), 0);
    EXPECT_EQ(tr_muid_reg(common, TC_REG_TERMINATED), TC_REGISTRY_DONE);
    EXPECT_EQ(state_name(registered().state), state_name(kTerminated));
}

// A receiving task killed at random moments while it receives and while its
// exception machine suspends or discards (with the error report queued):
// whatever moment the kill hits, the next task that locks the MU_ID finds it
// finished or finishes it: never IN TRANSIT, a SUSPENDED MU_ID with its
// entry and objects, a TERMINATED one without them.
TEST_F(exception_test, tasks_killed_at_random_moments_of_an_exception_leave_every_mu_id_finished) {
    std::mt19937 random(zeltest::test_seed(20261216));
    int32_t mu_id = kMuId;
    int finished_by_the_task = 0;
    // The first round runs to its end and measures how long its task takes
    // from the start of the exception machine; the kills of the later rounds
    // fall anywhere from the reception to a little past that.
    long span_us = 0;
    for (int round = 0; round <= 30; ++round) {
        ++mu_id;
        const open_object open = round % 2 == 0 ? open_object::agent : open_object::server;
        const uint32_t code = round % 3 == 0 ? kNotRetriable : kRestart;
        const bool in_machine = round % 4 != 1;   // else the kill may hit the reception itself
        const long delay_us = round == 0 ? -1 : std::uniform_int_distribution<long>(0, span_us * 6 / 5)(random);
        SCOPED_TRACE(testing::Message() << "round " << round << " kill after " << delay_us << " us");
        agent = server = data = fs_ufid_none();
        const kill_round_end end = kill_round(
            [&](const std::function<void()>& started) {
                common->mu_id = mu_id;
                (void)tu_muid_lock(common, kConn, 1, common->table_sema, mu_id, 0);
                if (!in_machine) started();
                receiving(entry_kind::distribution, open, 1, mu_id);
                failed_with(code);
                converse(conv::partner_gone);
                if (in_machine) started();
                // What it leaves behind is what the test looks at.
                (void)tr_err_sptm_remu(ws, TC_START);
            },
            delay_us);
        ASSERT_TRUE(end.started);
        const int status = end.status;
        if (round == 0) span_us = end.elapsed_us;
        if (WIFEXITED(status)) ++finished_by_the_task;

        ASSERT_TRUE(next_unit_locks(mu_id));
        const tc_muid_entry before = registered(mu_id);
        // The objects the entry named when the task ended.
        fs_ufid named[3] = {fs_ufid_none(), fs_ufid_none(), fs_ufid_none()};
        if (before.sl_entry_id != TC_NO_ELEMENT && element_exists(before.sl_entry_id)) {
            std::vector<uint8_t> element(DS_CB_MAX_SIZE);
            uint32_t length = static_cast<uint32_t>(element.size());
            uint8_t key[8];
            ASSERT_EQ(co_getelt_secq(ws, common->seq_queue, element.data(), &length, before.sl_entry_id, key), 0);
            const ds_control_block* cb = ds_cb(element.data());
            named[0] = cb->agent_ufid;
            named[1] = cb->server_ufid;
            named[2] = cb->data_ufid;
        }
        (void)tr_recover_dist(ws, tu_muid_toevent(common, before.state));
        tu_muid_unlock(common, kConn, 1, common->table_sema, mu_id);

        const tc_muid_entry e = registered(mu_id);
        EXPECT_NE(state_name(e.state), state_name(kInTransit));
        EXPECT_EQ(e.disposition, 0);
        if (e.state == kSuspended) {
            EXPECT_TRUE(element_exists(e.sl_entry_id));
            for (const fs_ufid& u : named) {
                if (!fs_ufid_is_none(u)) {
                    EXPECT_TRUE(exists(u));
                }
            }
        } else if (e.state == kTerminated) {
            EXPECT_EQ(e.sl_entry_id, TC_NO_ELEMENT);
            if (before.sl_entry_id != TC_NO_ELEMENT) {
                EXPECT_FALSE(element_exists(before.sl_entry_id));
            }
            for (const fs_ufid& u : named) {
                if (!fs_ufid_is_none(u)) {
                    EXPECT_FALSE(exists(u));
                }
            }
        }
        queued();
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(tc_get_shutdown(common->ctl), 0);
    std::printf("%d of 30 killed tasks finished before the kill (a task takes %ld us)\n", finished_by_the_task - 1,
                span_us);
}

}  // namespace
