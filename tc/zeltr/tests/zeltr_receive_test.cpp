// Distributions into a node, end to end: the sending-role partner double
// attaches through the SNA-server stand-in and sends real units built from
// their byte tables; zeltr writes the objects, records the entry on the
// secure list, hands it to routing and answers with its control MUs at the
// next send turn. The tests read back the stored records at the offsets of
// their layouts, the objects' files, the routing notices, the MU_ID registry
// and the bytes the partner received.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/receive/moxtrtop.h"
#include "tc/zeltr/tests/zeltr_receive_node_test.h"
#include "tests/support/raw_bytes.h"
#include "tests/support/test_seed.h"
#include "zelco.h"
#include "zelfs.h"

namespace {

// A distribution refused because this node has asked the partner to end.
constexpr uint32_t kMsgRefusedAfterTerminate = 40535;

// "ORIGAGT", "DSTAGT", "RPTAGT" as the partner sends them (code page 037),
// and the one server this node serves; agent and server names are stored as
// received.
const std::string kOrigAgt = "\xD6\xD9\xC9\xC7\xC1\xC7\xE3";
const std::string kDstAgt = "\xC4\xE2\xE3\xC1\xC7\xE3";
const std::string kOurServer = "\x24\xF0\xF0\xF0";
const std::string kRptAgt = "\xD9\xD7\xE3\xC1\xC7\xE3";

std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), '\0'); }
// A ds_agent_name: length, two zero bytes, the name zero-padded to 8.
std::string agent_name(const std::string& s) {
    return std::string{static_cast<char>(s.size()), 0, 0, 0} + padded(s, 8);
}

// A distribution whose header and objects come in many records arrives
// whole: its objects byte for byte, one entry with the header fields the
// units carried, one routing notice naming it, the MU_ID COMPLETED, the
// completion report at the partner at the next send turn, and a normal end
// after a cycle without traffic.
TEST_F(zeltr_receive_test, a_dtmu_in_many_records_arrives_whole_and_is_handed_to_routing) {
    const struct {
        const char* name;
        size_t agent_size, server_size;   // SIZE_MAX: no such object
        const char* cut;
    } cases[] = {
        {"a few agent bytes, several million server bytes; header cut at 7", 300, 3000000, "cut:7:32000"},
        {"no objects; header whole", SIZE_MAX, SIZE_MAX, "cut:32000"},
        {"the largest agent object, no server object; every piece 4096", 32763, SIZE_MAX, "cut:4096"},
        {"no agent object, a few server bytes cut at 1", SIZE_MAX, 50, "cut:3:1"},
    };
    int32_t mu_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        const std::string agent =
            c.agent_size == SIZE_MAX ? "-" : object_file(node, "agent.in", c.agent_size, uint8_t(mu_id));
        const std::string server =
            c.server_size == SIZE_MAX ? "-" : object_file(node, "server.in", c.server_size, uint8_t(mu_id + 50));
        const size_t sl_before = elements(ws->seq_queue).size();
        const size_t notices_before = elements(ws->rtq_queue).size();
        // The partner keeps its next MU_ID from run to run, as a node does.
        std::vector<std::string> options = units_option();
        options.insert(options.end(), {"--state", node.path("partner.state")});
        EXPECT_EQ(partner({"attach:SNAD007:MODE1", c.cut, "dtmu:next:1:" + agent + ":" + server, "send:65536:turn",
                           "recv", "turn", "expect:dealloc:0"},
                          options),
                  0)
            << partner_output << record() << log();
        EXPECT_EQ(zeltr_exits(size_t(mu_id)).back(), 0) << log();
        EXPECT_EQ(units(), std::vector<std::string>{completed_crmu(mu_id, 1)});

        const auto sl = elements(ws->seq_queue);
        ASSERT_EQ(sl.size(), sl_before + 1);
        const raw& cb = sl.back().bytes;
        EXPECT_EQ(cb.bytes.size(), 944u + 32u);
        EXPECT_EQ(cb.u16(0), 1);
        EXPECT_EQ(cb.u16(kHold), 0);   // handed over: free for routing
        EXPECT_EQ(cb.u32(kAttached), 0xFFFFFFFFu);
        EXPECT_EQ(cb.u16(kOriginatedHere), 0);
        EXPECT_EQ(cb.u16(kRelatedId), 0xFFFF);
        EXPECT_EQ(cb.text(kArrival, 16), padded("CONN1", 16));
        EXPECT_EQ(cb.i32(kMuId), 0);
        EXPECT_EQ(cb.u16(kMuidRecord), 0xFFFF);
        EXPECT_EQ(cb.u16(kRestartStruct), 0x157F);
        EXPECT_EQ(cb.u32(kRestartBytes), 0xFFFFFFFFu);
        EXPECT_EQ(cb.u16(kEntryType), 1);
        EXPECT_EQ(cb.u16(kPresence), c.server_size == SIZE_MAX ? 0x4 : 0x6);
        EXPECT_EQ(cb.i16(kHop), 1);
        // Priority X'70' brings its protection and capacity, and report
        // defaults, with it.
        EXPECT_EQ(cb.text(kPriority, 4), std::string("\x70\x30\x18\x01", 4));
        EXPECT_EQ(cb.text(kOrigin, 32), padded("NETC", 8) + padded("NODEC", 8) + padded("GRP1", 8) + padded("USER1", 8));
        EXPECT_EQ(cb.text(kOriginAgent, 12), agent_name(kOrigAgt));
        EXPECT_EQ(cb.i32(kSequence), mu_id);
        for (auto [i, v] : {std::pair{0, 2026}, {1, 3}, {2, 14}, {3, 15}, {4, 9}, {5, 26}, {6, 53}, {7, 0}, {8, 0}})
            EXPECT_EQ(cb.u16(kOriginTime + 2 * size_t(i)), v) << "date-time field " << i;
        EXPECT_EQ(cb.text(kDestAgent, 12), agent_name(kDstAgt));
        EXPECT_EQ(cb.text(kReportTo, 32), std::string(32, '\0'));
        EXPECT_EQ(cb.text(kReportSvc, 3), std::string("\xD0\x30\x01", 3));
        EXPECT_EQ(cb.text(kServer, 12), c.server_size == SIZE_MAX ? std::string(12, '\0') : agent_name(kOurServer));
        EXPECT_EQ(cb.u32(kDestCount), 1u);
        EXPECT_EQ(cb.text(kVariable, 32), padded("NETA", 8) + padded("NODEA", 8) + padded("G1", 8) + padded("U1", 8));
        EXPECT_EQ(object(cb, kAgentUfid), agent == "-" ? "<none>" : zeltest::read_file(agent));
        EXPECT_EQ(object(cb, kServerUfid), server == "-" ? "<none>" : zeltest::read_file(server));

        const auto notices = elements(ws->rtq_queue);
        ASSERT_EQ(notices.size(), notices_before + 1);
        const raw& n = notices.back().bytes;
        ASSERT_EQ(n.bytes.size(), 12u);
        EXPECT_EQ(n.u16(0), sl.back().id);
        EXPECT_EQ(n.u16(2), 0);
        EXPECT_EQ(n.text(4, 8), sl.back().key);

        EXPECT_EQ(muid_state(mu_id), uint16_t(MUID_STATE::COMPLETED));
    }
    expect_all_given_back();
    // What routing finds, as a person sees it.
    const std::string shown = zeltest::zelnode({"routing"}).out;
    EXPECT_NE(shown.find("routing notices (ZELNGRTQ): 4\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("      arrived on CONN1, restart point X'157F' complete\n"), std::string::npos) << shown;
}

// A partner that goes away in the middle of a server object: the
// distribution is kept with the bytes written so far, and a DCMU from the
// next byte on, in a later conversation, finishes it byte for byte.
TEST_F(zeltr_receive_test, a_distribution_cut_off_in_its_server_object_is_finished_by_a_dcmu) {
    const std::string server = object_file(node, "server.in", 3000000, 77);
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:100:20000", "stop-after:1000000", "dtmu:1:1:-:" + server,
                       "send:65536", "close"}),
              0)
        << partner_output << record();
    EXPECT_EQ(zeltr_exits(1).back(), 0) << log();
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::SUSPENDED));
    auto sl = elements(ws->seq_queue);
    ASSERT_EQ(sl.size(), 1u);
    EXPECT_EQ(sl[0].bytes.u16(kHold), 1);   // still the receiving agent's
    EXPECT_TRUE(elements(ws->rtq_queue).empty());

    // Where the partner goes on, as the file server holds it.
    uint32_t handle = 0, held = 0;
    ASSERT_EQ(gs_initiate_svr(ws, &handle), 0);
    fs_ufid svo{};
    std::memcpy(svo.bytes, sl[0].bytes.text(kServerUfid, 12).data(), 12);
    ASSERT_EQ(gs_query_last_b(ws, handle, &svo, &held), 0);
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, 1000000u);

    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:32000",
                       "dcmu:1:2:" + std::to_string(held + 1) + ":-:" + server + "@" + std::to_string(held),
                       "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(2).back(), 0) << log();
    // The error report the lost conversation left queued comes first (retry
    // action 3: restart in the middle; report 0x10086047), then the
    // completion report of the finished distribution.
    EXPECT_EQ(units(), (std::vector<std::string>{
                           "002015770301030603" + hex_of(be32(1)) + "040600010f160601d5c5e3c10702d5d6c4c5c1",
                           "000a1532067d10086047", completed_crmu(1, 2)}));
    expect_one_handed_over(kServerUfid, zeltest::read_file(server));
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::COMPLETED));
    expect_all_given_back();
}

// zeltr killed at random moments while distributions arrive, many rounds:
// whatever routing finds is whole and there once (one notice per entry, one
// entry per distribution, each object byte for byte), every distribution
// whose completion the partner was told of is among them, and the node goes
// on taking distributions afterwards.
TEST_F(zeltr_receive_test, zeltr_killed_at_random_moments_loses_and_duplicates_nothing_acknowledged) {
    constexpr int kRounds = 12;
    std::mt19937 rng(zeltest::test_seed());
    std::vector<std::string> answers;   // every unit the partner received, all rounds
    auto take_units = [&] {
        for (const std::string& u : units()) answers.push_back(u);
    };
    auto script = [&](int mu_id) {
        return std::vector<std::string>{tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec"),
                                        "--units", node.path("partner.units"), "attach:SNAD007:MODE1", "cut:32000",
                                        "dtmu:" + std::to_string(mu_id) + ":1:-:" + node.path("server." + std::to_string(mu_id)),
                                        "send:65536:turn", "recv", "turn", "expect:dealloc:0"};
    };
    for (int round = 1; round <= kRounds + 1; ++round) {
        object_file(node, "server." + std::to_string(round), 400000, uint8_t(round));
    }
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        process p(script(round), {node.dir(), {}, ""});
        const pid_t zeltr = zeltr_pid(size_t(round - 1));
        ASSERT_NE(zeltr, 0);
        // From its start-up to past its end: some rounds finish first.
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 250000)(rng));
        if (zeltest::read_file("/proc/" + std::to_string(zeltr) + "/comm") == "zeltr\n") ::kill(zeltr, SIGKILL);
        p.wait(kWaitMs);
        zeltr_exits(size_t(round));
        take_units();
    }
    // A last conversation after the rounds: it completes, and brings what
    // killed tasks left queued.
    const int last = kRounds + 1;
    process p(script(last), {node.dir(), {}, ""});
    const int status = p.wait(kWaitMs);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.output() << record() << log();
    take_units();
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0) << log();

    std::set<int32_t> acknowledged;
    for (int m = 1; m <= last; ++m)
        for (const std::string& a : answers)
            if (a == completed_crmu(m, 1)) acknowledged.insert(m);
    EXPECT_TRUE(acknowledged.count(last)) << log();

    std::map<uint16_t, raw> entries;
    for (const auto& e : elements(ws->seq_queue)) entries[e.id] = e.bytes;
    std::set<uint16_t> named;
    std::set<int32_t> routed;
    for (const auto& n : elements(ws->rtq_queue)) {
        const uint16_t id = n.bytes.u16(0);
        EXPECT_TRUE(named.insert(id).second) << "two notices for entry " << id;
        ASSERT_TRUE(entries.count(id)) << "a notice for entry " << id << " that is not there";
        const raw& cb = entries[id];
        EXPECT_EQ(cb.u16(kHold), 0);
        EXPECT_EQ(cb.u16(kRestartStruct), 0x157F);
        const int32_t m = cb.i32(kSequence);
        EXPECT_TRUE(routed.insert(m).second) << "distribution " << m << " handed over twice";
        EXPECT_EQ(object(cb, kServerUfid), zeltest::read_file(node.path("server." + std::to_string(m))))
            << "distribution " << m;
    }
    for (int32_t m : acknowledged) EXPECT_TRUE(routed.count(m)) << "distribution " << m << " acknowledged, not routed";
    // An entry no notice names belongs to a distribution that was never
    // acknowledged: its MU_ID is not COMPLETED, and the partner's next try
    // finishes it (a task killed inside the hand-over leaves the entry
    // released but its notice unwritten).
    for (const auto& [id, cb] : entries) {
        if (named.count(id)) continue;
        const int32_t m = cb.i32(kSequence);
        EXPECT_FALSE(acknowledged.count(m)) << "entry " << id;
        EXPECT_NE(muid_state(m), uint16_t(MUID_STATE::COMPLETED)) << "entry " << id;
    }
}

// An object that carries no byte is not an object: the distribution is
// refused with an error signal and an error report (length out of range,
// not retriable), nothing is stored and nothing goes to routing.
TEST_F(zeltr_receive_test, an_object_without_bytes_is_refused_with_an_error_report) {
    const struct {
        const char* name;
        const char* objects;
    } cases[] = {
        {"agent object", ":zeros=0:-"},
        {"server object", ":-:zeros=0"},
    };
    int32_t mu_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        EXPECT_EQ(partner({"attach:SNAD007:MODE1", "dtmu:" + std::to_string(mu_id) + ":1" + c.objects,
                           "send:65536:turn", "expect:error:0", "recv", "turn", "expect:dealloc:0"},
                          units_option()),
                  0)
            << partner_output << record() << log();
        EXPECT_EQ(zeltr_exits(size_t(mu_id)).back(), 0) << log();
        // REMU: retry action 1, the MU_ID and instance, the reporting node
        // NETA.NODEA in code set 0xF110; then the condition report 0x100B0006
        // without the largest length.
        EXPECT_EQ(units(), (std::vector<std::string>{"002015770301010603" + hex_of(be32(uint32_t(mu_id))) +
                                                         "040600010f160601d5c5e3c10702d5d6c4c5c1",
                                                     "000a1532067d100b0006"}));
        EXPECT_TRUE(elements(ws->seq_queue).empty());
        EXPECT_TRUE(elements(ws->rtq_queue).empty());
    }
    expect_all_given_back();
}

// A DRMU becomes a report entry handed to routing at once: type 2, the
// condition report as the variable part, the reporting node and time.
TEST_F(zeltr_receive_test, a_drmu_is_handed_to_routing_as_a_report_entry) {
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:5", "drmu:1:2", "send:100:turn", "recv", "turn",
                       "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(zeltr_exits(1).back(), 0) << log();
    EXPECT_EQ(units(), std::vector<std::string>{completed_crmu(1, 2)});
    const auto sl = elements(ws->seq_queue);
    ASSERT_EQ(sl.size(), 1u);
    const raw& cb = sl[0].bytes;
    EXPECT_EQ(cb.u16(kEntryType), 2);
    EXPECT_EQ(cb.u16(kHold), 0);
    EXPECT_EQ(cb.u16(kRestartStruct), 0x157F);
    EXPECT_EQ(cb.text(kOriginAgent, 12), agent_name(kOrigAgt));
    EXPECT_EQ(cb.text(kReportTo, 32), padded("NETA", 8) + padded("NODEA", 8) + padded("GRP1", 8) + padded("USER1", 8));
    EXPECT_EQ(cb.text(0x18C, 12), agent_name(kRptAgt));   // report agent
    EXPECT_EQ(cb.text(kReporting, 16), padded("NETC", 8) + padded("NODEC", 8));
    EXPECT_EQ(cb.u16(kReportTime), 2026);
    EXPECT_EQ(cb.text(kReceiver, 16), padded("NETC", 8) + padded("NODEC", 8));
    EXPECT_EQ(cb.u16(kReportLength), 16);
    EXPECT_EQ(cb.bytes.size(), 944u + 16u);
    EXPECT_EQ(cb.text(kVariable, 16), std::string("\x00\x10\x15\x32\x06\x7D\x08\x79\x00\x02\x06\x03\x00\x00\x00\x10", 16));
    EXPECT_EQ(cb.u32(kAgentUfid), 0xFFFFFFFFu);
    EXPECT_EQ(cb.u32(kServerUfid), 0xFFFFFFFFu);
    const auto notices = elements(ws->rtq_queue);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].bytes.u16(0), sl[0].id);
    EXPECT_EQ(notices[0].bytes.text(4, 8), sl[0].key);
    expect_all_given_back();
}

// Under quiesce the first send turn asks the partner to end with the
// 7-byte CRMU, once; a distribution sent after it is refused with an error
// signal, its MU_ID registered TERMINATED, nothing stored, and the
// conversation ends normally after one more send turn.
TEST_F(zeltr_receive_test, under_quiesce_the_terminate_crmu_goes_once_and_a_later_distribution_is_refused) {
    const std::string server = object_file(node, "server.in", 1000, 9);
    const std::string go = node.path("quiesce.set");
    // The quiesce request comes once the task runs (a task started under it
    // is refused).
    process p({tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec"), "--units",
               node.path("partner.units"), "attach:SNAD007:MODE1", "prmu:7", "send:64", "wait-file:" + go, "turn",
               "recv", "dtmu:3:1:-:" + server, "send:65536:turn", "expect:error:0", "recv"},
              {node.dir(), {}, ""});
    for (int i = 0; i < kWaitMs / 20 && logged(TR_MSG_TASK_STARTED) == 0; ++i) ::usleep(20000);
    tc_set_exit_flag(ws->ctl, 1);
    std::ofstream{go};
    const int status = p.wait(kWaitMs);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.output() << record() << log();
    EXPECT_EQ(zeltr_exits(1).back(), 0) << log();
    EXPECT_EQ(units(), std::vector<std::string>{"0007157a030110"});
    EXPECT_NE(record().find("dealloc 0"), std::string::npos) << record();
    EXPECT_TRUE(elements(ws->seq_queue).empty());
    EXPECT_TRUE(elements(ws->rtq_queue).empty());
    EXPECT_EQ(muid_state(3), uint16_t(MUID_STATE::TERMINATED));
    EXPECT_EQ(logged(kMsgRefusedAfterTerminate), 1u) << log();
    expect_all_given_back();
}

}  // namespace
