// What goes wrong on the way in, end to end: malformed units, objects this
// node cannot take, continuations it cannot honour and a full control-MU
// queue. The partner double sends real units built from their byte tables
// (with the faults its script asks for); the tests compare the error signal,
// the error and completion reports it received with bytes written from the
// units' byte tables, and read back what the node kept: MU_ID states, the
// secure list, the routing notices, the objects and the node's log.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/zeltr/tests/zeltr_receive_node_test.h"
#include "zelfs.h"

namespace {

// Log messages the faults bring.
constexpr uint32_t kMsgMissingStructure = 40451, kMsgShortStructure = 40453, kMsgLengthOutOfRange = 40454,
                   kMsgHeaderRefused = 40610, kMsgServerNotServed = 40552, kMsgInstanceNotNewer = 40554,
                   kMsgBadRestartPosition = 40550, kMsgServerNotStored = 40548, kMsgServerRefused = 40549,
                   kMsgMachineEnded = 40496, kMsgQueueFull = 40486, kMsgMuIdStateForbids = 40555,
                   kMsgMuIdTerminated = 40556, kMsgMuIdFinished = 40557, kMsgBelowWindow = 40558,
                   kMsgAboveWindow = 40559;

// The REMU from its byte table: LL 32, X'1577', the sender retry action,
// MU_ID, instance, and the reporting node NETA.NODEA in code set 0xF110.
std::string remu(int32_t mu_id, int16_t instance, uint8_t retry) {
    std::vector<uint8_t> b{0x00, 0x20, 0x15, 0x77, 0x03, 0x01, retry, 0x06, 0x03};
    for (uint8_t c : be32(uint32_t(mu_id))) b.push_back(c);
    for (uint8_t c : {0x04, 0x06, int(uint16_t(instance) >> 8), int(uint8_t(instance))}) b.push_back(uint8_t(c));
    return hex_of(b) + "0f16" "0601d5c5e3c1" "0702d5d6c4c5c1";
}

// The SNA condition report that follows it: LL, X'1532', the report code,
// then each supplemental item as its length + 2, X'03' and its bytes.
std::string report(uint32_t code, std::initializer_list<std::vector<uint8_t>> items = {}) {
    std::vector<uint8_t> b{0x00, 0x00, 0x15, 0x32, 0x06, 0x7D};
    for (uint8_t c : be32(code)) b.push_back(c);
    for (const auto& item : items) {
        b.push_back(uint8_t(item.size() + 2));
        b.push_back(0x03);
        b.insert(b.end(), item.begin(), item.end());
    }
    b[1] = uint8_t(b.size());
    return hex_of(b);
}
std::vector<uint8_t> be64(uint32_t v) {
    std::vector<uint8_t> b{0, 0, 0, 0};
    for (uint8_t c : be32(v)) b.push_back(c);
    return b;
}

struct zeltr_exception_test : zeltr_receive_test {
    // The bytes of the server object the file server holds for a stored
    // control block.
    uint32_t server_bytes_held(const raw& cb) {
        uint32_t handle = 0, held = 0;
        EXPECT_EQ(gs_initiate_svr(ws, &handle), 0);
        fs_ufid svo{};
        std::memcpy(svo.bytes, cb.text(kServerUfid, 12).data(), 12);
        EXPECT_EQ(gs_query_last_b(ws, handle, &svo, &held), 0);
        return held;
    }
};

// A unit the parser refuses, or a distribution whose objects this node
// cannot take, is answered with an error signal and, at the next send turn,
// an error report with the condition report naming the fault. Not
// retriable: the distribution leaves nothing behind and its MU_ID is
// TERMINATED. Retriable in the middle (the file server cannot store for
// now): the distribution is kept, its objects so far with it, and its MU_ID
// SUSPENDED. Either way the conversation goes on: the partner's next
// distribution in it arrives and goes to routing.
TEST_F(zeltr_exception_test, a_refused_unit_gets_an_error_report_and_the_conversation_goes_on) {
    const std::string agent = object_file(node, "agent.in", 300, 3);
    const std::string server = object_file(node, "server.in", 200, 4);
    const struct {
        const char* name;
        std::vector<std::string> unit;      // steps that queue the refused unit; MUID stands for its MU_ID
        std::vector<std::string> options;
        std::map<std::string, std::string> env;   // for zeltr
        uint32_t message;
        std::string report;
        uint8_t retry;   // 3: the distribution is kept for a restart
    } cases[] = {
        {"a structure shorter than its LL and ID", {"omit:157F", "dtmu:MUID:1:-:-", "rec:3"}, {}, {},
         kMsgShortStructure, report(0x100B0007), 1},
        {"an agent object before the destination list", {"omit:1572", "dtmu:MUID:1:" + agent + ":-"}, {}, {},
         kMsgMissingStructure, report(0x100B0001), 1},
        {"a transport command without its origin agent", {"omit:1571.04", "dtmu:MUID:1:-:-"}, {}, {},
         kMsgHeaderRefused, report(0x100B0001, {{0x00, 0x04}}), 1},
        {"an agent object of no bytes", {"dtmu:MUID:1:zeros=0:-"}, {}, {}, kMsgLengthOutOfRange, report(0x100B0006),
         1},
        {"a server object for a server this node does not serve", {"dtmu:MUID:1:-:" + server},
         {"--server-name", "24F0F0F1"}, {}, kMsgServerNotServed, report(0x085B0001, {{0x24, 0xF0, 0xF0, 0xF1}}), 1},
        {"a server object the file server refuses", {"dtmu:MUID:1:" + agent + ":" + server}, {},
         {{"ZEL_CO_CALL_FAIL", "gs_write:40"}}, kMsgServerRefused, report(0x085A0000), 1},
        {"a server object the file server cannot store for now", {"dtmu:MUID:1:" + agent + ":" + server}, {},
         {{"ZEL_CO_CALL_FAIL", "gs_write:6"}}, kMsgServerNotStored, report(0x08120011), 3},
    };
    int32_t mu_id = 0;
    size_t conversations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_sna(c.env);
        const int32_t refused = ++mu_id, good = ++mu_id;
        const bool kept = c.retry == 3;
        std::vector<std::string> steps{"attach:SNAD007:MODE1"};
        for (std::string s : c.unit) {
            if (const size_t at = s.find("MUID"); at != std::string::npos) s.replace(at, 4, std::to_string(refused));
            steps.push_back(s);
        }
        steps.insert(steps.end(), {"send:65536:turn", "expect:error:0", "recv",
                                   "dtmu:" + std::to_string(good) + ":1:" + agent + ":-", "send:65536:turn", "recv",
                                   "turn", "expect:dealloc:0"});
        std::vector<std::string> options = units_option();
        options.insert(options.end(), c.options.begin(), c.options.end());

        const size_t sl_before = elements(ws->seq_queue).size(), logged_before = logged(c.message);
        EXPECT_EQ(partner(steps, options), 0) << partner_output << record() << log();
        EXPECT_EQ(zeltr_exits(++conversations).back(), 0) << log();
        EXPECT_EQ(units(), (std::vector<std::string>{remu(refused, 1, c.retry), c.report, completed_crmu(good, 1)}));
        EXPECT_EQ(logged(c.message), logged_before + 1) << log();
        EXPECT_EQ(muid_state(refused), uint16_t(kept ? MUID_STATE::SUSPENDED : MUID_STATE::TERMINATED));
        EXPECT_EQ(muid_state(good), uint16_t(MUID_STATE::COMPLETED));

        // The good distribution is kept whole and named by a notice; the
        // refused one only when it waits for a restart, still held by
        // transmission control, its agent object whole.
        std::map<int32_t, element> by_sequence;
        for (const element& e : elements(ws->seq_queue)) by_sequence.emplace(e.bytes.i32(kSequence), e);
        EXPECT_EQ(by_sequence.size(), sl_before + (kept ? 2 : 1));
        ASSERT_TRUE(by_sequence.count(good));
        EXPECT_EQ(by_sequence.at(good).bytes.u16(kHold), 0);
        EXPECT_EQ(object(by_sequence.at(good).bytes, kAgentUfid), zeltest::read_file(agent));
        ASSERT_EQ(by_sequence.count(refused), kept ? 1u : 0u);
        if (kept) {
            EXPECT_EQ(by_sequence.at(refused).bytes.u16(kHold), 1);
            EXPECT_EQ(object(by_sequence.at(refused).bytes, kAgentUfid), zeltest::read_file(agent));
        }
        const auto notices = elements(ws->rtq_queue);
        ASSERT_EQ(notices.size(), size_t(good / 2));
        EXPECT_EQ(notices.back().bytes.u16(0), by_sequence.at(good).id);
        expect_all_given_back();
    }
}

// A large unit refused at its header while the partner, which has not yet
// seen the error signal, goes on writing its 4 MB server object in 4 KB
// frames after zeltr has passed the send right: everything it wrote before
// it saw the signal is dropped up to its purge mark, and its next
// distribution in the same conversation arrives whole. When the partner
// meanwhile signals an error of its own, the two cross and zeltr's, the
// accepting side's, stands.
TEST_F(zeltr_exception_test, a_large_unit_refused_early_is_purged_and_the_next_distribution_completes) {
    const std::string server = object_file(node, "server.in", 300000, 8);
    const struct {
        const char* name;
        std::vector<std::string> meanwhile;   // the partner's steps after the unit's first MiB
        const char* partner_saw;              // a line of its record
    } cases[] = {
        {"the partner goes on writing", {}, "error 0"},
        {"the partner signals its own error", {"error:0"}, "purged"},
    };
    size_t conversations = 0;
    int32_t mu_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t refused = ++mu_id, good = ++mu_id;
        std::vector<std::string> steps = {"attach:SNAD007:MODE1", "frames:4096", "omit:1571.04", "await-turn-after:1",
                                          "dtmu:" + std::to_string(refused) + ":1:-:pattern=4194304"};
        steps.insert(steps.end(), c.meanwhile.begin(), c.meanwhile.end());
        steps.insert(steps.end(), {"send::turn", "expect:error:0", "recv", "dtmu:" + std::to_string(good) + ":1:-:" + server,
                                   "send::turn", "recv", "turn", "expect:dealloc:0"});
        const size_t sl_before = elements(ws->seq_queue).size(), logged_before = logged(kMsgHeaderRefused);
        EXPECT_EQ(partner(steps, units_option()), 0) << partner_output << record() << log();
        EXPECT_EQ(zeltr_exits(++conversations).back(), 0) << log();
        EXPECT_NE(record().find(c.partner_saw), std::string::npos) << record();
        EXPECT_EQ(units(), (std::vector<std::string>{remu(refused, 1, 1), report(0x100B0001, {{0x00, 0x04}}),
                                                     completed_crmu(good, 1)}));
        EXPECT_EQ(logged(kMsgHeaderRefused), logged_before + 1) << log();
        EXPECT_EQ(muid_state(refused), uint16_t(MUID_STATE::TERMINATED));
        EXPECT_EQ(muid_state(good), uint16_t(MUID_STATE::COMPLETED));
        const auto sl = elements(ws->seq_queue);
        ASSERT_EQ(sl.size(), sl_before + 1);
        EXPECT_EQ(sl.back().bytes.i32(kSequence), good);
        EXPECT_EQ(object(sl.back().bytes, kServerUfid), zeltest::read_file(server));
        expect_all_given_back();
    }
}

// A distribution interrupted in its server object waits SUSPENDED. A DCMU
// of an instance that is not newer gets the error signal alone (no report
// is queued) and changes nothing, and the conversation goes on; a DCMU that
// restarts beyond the bytes held is refused with the restart report,
// retriable from the start: the distribution is discarded with its objects
// and its MU_ID TERMINATED.
TEST_F(zeltr_exception_test, a_dcmu_of_an_old_instance_or_beyond_the_bytes_held_is_refused) {
    const std::string server = object_file(node, "server.in", 1000, 5);
    const std::string agent = object_file(node, "agent.in", 300, 6);
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:100", "stop-after:400", "dtmu:1:1:-:" + server, "send:65536",
                       "close"}),
              0)
        << partner_output << record();
    EXPECT_EQ(zeltr_exits(1).back(), 0) << log();
    ASSERT_EQ(muid_state(1), uint16_t(MUID_STATE::SUSPENDED));
    auto sl = elements(ws->seq_queue);
    ASSERT_EQ(sl.size(), 1u);
    const auto suspended = sl[0];
    EXPECT_EQ(server_bytes_held(suspended.bytes), 400u);

    // The lost conversation's error report goes first (restart in the
    // middle), then the old instance is refused.
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "turn", "recv", "dcmu:1:1:401:-:" + server + "@400",
                       "send:65536:turn", "expect:error:0", "recv", "dtmu:2:1:" + agent + ":-", "send:65536:turn",
                       "recv", "turn", "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(2).back(), 0) << log();
    EXPECT_EQ(units(), (std::vector<std::string>{remu(1, 1, 3), report(0x10086047), completed_crmu(2, 1)}));
    EXPECT_EQ(logged(kMsgInstanceNotNewer), 1u) << log();
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::SUSPENDED));
    sl = elements(ws->seq_queue);
    ASSERT_EQ(sl.size(), 2u);
    EXPECT_EQ(sl[0].id, suspended.id);
    EXPECT_EQ(sl[0].bytes.bytes, suspended.bytes.bytes);
    EXPECT_EQ(server_bytes_held(sl[0].bytes), 400u);
    EXPECT_EQ(elements(ws->rtq_queue).size(), 1u);

    // Position 402 while 400 bytes are held: the report carries the
    // position, the structure reached and the bytes held as the control
    // block records them (0 until the server object is complete; the count
    // of an object in progress is the file server's).
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "dcmu:1:2:402:-:" + server + "@401", "send:65536:turn",
                       "expect:error:0", "recv", "turn", "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(3).back(), 0) << log();
    EXPECT_EQ(units(), (std::vector<std::string>{
                           remu(1, 2, 2), report(0x10190001, {be64(402), {0x15, 0x74}, be64(0)})}));
    EXPECT_EQ(logged(kMsgBadRestartPosition), 1u) << log();
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::TERMINATED));
    sl = elements(ws->seq_queue);
    ASSERT_EQ(sl.size(), 1u);
    EXPECT_EQ(sl[0].bytes.i32(kSequence), 2);
    EXPECT_EQ(object(suspended.bytes, kServerUfid), "<missing>");
    EXPECT_EQ(elements(ws->rtq_queue).size(), 1u);
    expect_all_given_back();
}

// A distribution whose MU_ID's state forbids it is refused with an error
// signal and answered at the next send turn: one already COMPLETED with its
// completion report again, one beyond the receive window with the window
// report (the window and the time of the last reset; the MU_ID is then
// TERMINATED), one TERMINATED with its report, the reports retriable from
// the start. The conversation goes on after each; a continuation for an MU_ID
// never received is refused too, and then the conversation ends normally
// after one more send turn.
TEST_F(zeltr_exception_test, a_distribution_its_mu_ids_state_forbids_is_refused_as_that_state_says) {
    // Reset at 2026-01-02 03:04:05.06, five hours behind UTC.
    const int16_t stamp[10] = {2026, 1, 2, 3, 4, 5, 6, -5, 0, 0};
    ASSERT_EQ(tu_muid_reset(ws, kConn, kRcv, ws->table_sema, 1, reinterpret_cast<const uint8_t*>(stamp)), 0);
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "dtmu:1:1:-:-", "send:65536:turn", "recv",
                       "dtmu:1:2:-:-", "send:65536:turn", "expect:error:0", "recv",
                       "dtmu:300:1:-:-", "send:65536:turn", "expect:error:0", "recv",
                       "dtmu:300:2:-:-", "send:65536:turn", "expect:error:0", "recv",
                       "dcmu:5:1:-:-:-", "send:65536:turn", "expect:error:0", "recv"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(1).back(), 0) << log();
    // Its report with the normal deallocation: LL 32 + 10, the flag X'02'.
    EXPECT_NE(record().find("data 42 2\n"), std::string::npos) << record();
    const std::vector<uint8_t> reset_time{0x07, 0xEA, 1, 2, 3, 4, 5, 6, 0x60, 5, 0};
    EXPECT_EQ(units(), (std::vector<std::string>{
                           completed_crmu(1, 1),
                           completed_crmu(1, 1),
                           remu(300, 1, 2), report(0x085D0002, {be32(2), be32(257), reset_time}),
                           remu(300, 1, 2), report(0x10180001),   // the instance the entry holds
                           remu(5, 1, 2), report(0x10180002)}))
        << log();
    // MU_ID 1 lies below the window once it was received, MU_ID 300 above
    // it both times.
    for (auto [message, times] : {std::pair{kMsgBelowWindow, 1u}, {kMsgMuIdFinished, 1u}, {kMsgAboveWindow, 2u},
                                  {kMsgMuIdTerminated, 1u}, {kMsgMuIdStateForbids, 1u}})
        EXPECT_EQ(logged(message), times) << message << "\n" << log();
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::COMPLETED));
    EXPECT_EQ(muid_state(300), uint16_t(MUID_STATE::TERMINATED));
    EXPECT_EQ(muid_state(5), 0);   // no entry
    EXPECT_EQ(elements(ws->seq_queue).size(), 1u);
    EXPECT_EQ(elements(ws->rtq_queue).size(), 1u);
    expect_all_given_back();
}

// The node's control-MU pool holds 16 entries. 16 queries fill it with
// their answers; the distribution after them is received, but its
// completion report would find no room: it is not taken (no hand-over, its
// MU_ID not completed) and the conversation ends abnormally. While the
// queue stays full, a refused distribution ends the next conversation the
// same way, with the refusal's registry and secure-list changes kept. A
// conversation that lets this side send first gets the queued answers; its
// query about the distribution is answered SUSPENDED, and the continuation
// hands it over once.
TEST_F(zeltr_exception_test, a_full_control_mu_queue_ends_the_conversation_abnormally_and_loses_nothing) {
    const std::string agent = object_file(node, "agent.in", 300, 7);
    std::vector<std::string> steps{"attach:SNAD007:MODE1"}, not_received;
    for (int32_t m = 101; m <= 116; ++m) {
        steps.push_back("cqmu:" + std::to_string(m) + ":1");
        not_received.push_back(crmu(m, 1, 0x00));
    }
    steps.insert(steps.end(), {"dtmu:1:1:" + agent + ":-", "send:65536:turn", "expect:dealloc:1"});
    EXPECT_EQ(partner(steps, units_option()), 0) << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(1).back(), 0) << log();
    EXPECT_TRUE(units().empty());
    EXPECT_EQ(logged(kMsgQueueFull), 1u) << log();
    EXPECT_EQ(logged(kMsgMachineEnded), 2u) << log();   // the hand-over's report, then the receive turn
    EXPECT_NE(muid_state(1), uint16_t(MUID_STATE::COMPLETED));
    EXPECT_TRUE(elements(ws->rtq_queue).empty()) << "taken although its report could not be queued";
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0) << log();
    expect_all_given_back();

    // While the queue is full a malformed distribution gets its error
    // signal and is discarded, MU_ID TERMINATED, though its error report
    // finds no room.
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "omit:1572", "dtmu:2:1:" + agent + ":-", "send:65536:turn",
                       "expect:error:0", "expect:dealloc:1"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(2).back(), 0) << log();
    EXPECT_TRUE(units().empty());
    EXPECT_EQ(logged(kMsgQueueFull), 2u) << log();
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0) << log();
    expect_all_given_back();
    EXPECT_EQ(muid_state(2), uint16_t(MUID_STATE::TERMINATED));

    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "turn", "recv", "cqmu:1:1", "send:65536:turn", "recv", "turn",
                       "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(3).back(), 0) << log();
    const std::vector<std::string> answers = units();
    ASSERT_EQ(answers.size(), not_received.size() + 1);
    EXPECT_TRUE(std::equal(not_received.begin(), not_received.end(), answers.begin()));
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::SUSPENDED));
    // The agent object is held whole: the continuation carries the suffix.
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "dcmu:1:2:-:-:-", "send:65536:turn", "recv", "turn",
                       "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(units().back(), completed_crmu(1, 2));
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::COMPLETED));
    expect_one_handed_over(kAgentUfid, zeltest::read_file(agent));
    expect_all_given_back();
}

// An agent object is never written through a symbolic link planted at the
// name the file server would give it next: the number is passed over, both
// distributions arrive, the link's target stays as it was, and the node
// check names the link as a file no record names.
TEST_F(zeltr_exception_test, an_agent_object_is_not_written_through_a_link_planted_at_its_name) {
    const std::string agent = object_file(node, "agent.in", 300, 3);
    const std::string target = node.path("target");
    std::ofstream(target) << "untouched";
    // The file server names objects by the number its counter holds next.
    const int64_t counter = zeltest::object_counter(node.dir());
    const uint32_t next = counter > 0 ? static_cast<uint32_t>(counter) : 1;
    char name[32];
    std::snprintf(name, sizeof name, "objects/%08X.%s", next, FS_TYPE_AGENT);
    // Planted once the stand-in runs: its recovery at the start removes
    // files no record names.
    start_sna({});
    std::filesystem::create_symlink(target, node.path(name));
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "dtmu:1:1:" + agent + ":-", "dtmu:2:1:" + agent + ":-",
                       "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(1).back(), 0) << log();
    EXPECT_EQ(zeltest::read_file(target), "untouched");
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::COMPLETED));
    EXPECT_EQ(muid_state(2), uint16_t(MUID_STATE::COMPLETED));
    EXPECT_TRUE(std::filesystem::is_symlink(node.path(name)));
    expect_all_given_back();
}

}  // namespace

namespace {

// A failure of the node's own store while an object is written stops the
// node with its cause (an objects folder that is a link is refused when the
// node is opened, before anything is received), never the distribution: nothing is refused to the
// partner, nothing terminated, and once the node is mended and resumed the
// next distribution arrives.
TEST_F(zeltr_exception_test, a_failure_of_the_nodes_store_stops_the_node_and_refuses_nothing) {
    const struct {
        const char* name;
        const char* cause;
        bool stops_node;   // else refused at the node's open
        std::function<void()> make, mend;
    } faults[] = {
        {"objects folder replaced by a link", "objects", false,
         [&] {
             std::filesystem::rename(node.path("objects"), node.path("objects.real"));
             std::filesystem::create_directory_symlink("objects.real", node.path("objects"));
         },
         [&] {
             std::filesystem::remove(node.path("objects"));
             std::filesystem::rename(node.path("objects.real"), node.path("objects"));
         }},
        {"objects' records gone", "fs_objects", true,
         [&] { zeltest::records_sql(node.dir(), "ALTER TABLE fs_objects RENAME TO fs_objects_aside"); },
         [&] { zeltest::records_sql(node.dir(), "ALTER TABLE fs_objects_aside RENAME TO fs_objects"); }},
    };
    const std::string agent = object_file(node, "agent.in", 300, 5);
    int32_t mu_id = 0;
    size_t ended = 0;
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        const size_t stops = logged(TC_MSG_SHUTDOWN);
        f.make();
        ++mu_id;
        // The partner sees the conversation end abnormally, whatever its script.
        (void)partner({"attach:SNAD007:MODE1", "dtmu:" + std::to_string(mu_id) + ":1:" + agent + ":-",
                       "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                      units_option());
        if (f.stops_node) {
            EXPECT_EQ(zeltr_exits(++ended).back(), 0) << log();
            EXPECT_NE(tc_get_shutdown(ws->ctl), 0) << log();
            EXPECT_EQ(logged(TC_MSG_SHUTDOWN), stops + 1) << log();
            const std::string l = log();
            const size_t stop = l.rfind(" " + std::to_string(TC_MSG_SHUTDOWN) + " ");
            ASSERT_NE(stop, std::string::npos) << l;
            EXPECT_NE(l.substr(stop, l.find('\n', stop) - stop).find(f.cause), std::string::npos) << l;
        } else {
            EXPECT_EQ(zeltr_exits(++ended).back(), 74) << log();
            EXPECT_EQ(tc_get_shutdown(ws->ctl), 0) << log();
        }
        // No error report refused it to the partner, and routing has nothing.
        for (const std::string& u : units()) EXPECT_EQ(u.find("1577"), std::string::npos) << u;

        // Read once mended: an objects folder that is a link is refused by
        // every open of the node's records, this test's own too.
        f.mend();
        EXPECT_TRUE(elements(ws->rtq_queue).empty());
        EXPECT_NE(muid_state(mu_id), uint16_t(MUID_STATE::TERMINATED));
        EXPECT_EQ(zeltest::zelnode({"shutdown", "clear"}).code, 0);
        const zeltest::zelnode_result recovered = zeltest::zelnode({"recover"});
        EXPECT_EQ(recovered.code, 0) << recovered.out;
    }
    ++mu_id;
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "dtmu:" + std::to_string(mu_id) + ":1:" + agent + ":-",
                       "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(++ended).back(), 0) << log();
    EXPECT_EQ(muid_state(mu_id), uint16_t(MUID_STATE::COMPLETED)) << log();
    for (int32_t m = 1; m < mu_id; ++m) EXPECT_NE(muid_state(m), uint16_t(MUID_STATE::TERMINATED)) << m;
}

}  // namespace
