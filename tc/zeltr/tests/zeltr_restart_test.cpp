// Distributions restarted after they were cut off: by the partner's error
// signal, by the partner going away, by zeltr's death. The partner double
// plays a sending node that asks with a CQMU how far a distribution got and
// continues it with a DCMU from the last byte held; the tests read back the
// routing notices, the stored entries and their objects byte for byte, the
// MU_ID states, and what the node services gave back after each kill.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/zeltr/tests/zeltr_receive_node_test.h"
#include "tests/support/raw_bytes.h"
#include "tests/support/test_seed.h"
#include "zelco.h"
#include "zelfs.h"

namespace {

// What a CRMU reports of one MU_ID, read from the partner's record of it.
struct crmu_report {
    uint8_t flags = 0;              // Indicator_Flags: X'02' SUSPENDED, X'03' COMPLETED, ...
    int16_t instance = 0;
    uint16_t last_structure = 0;    // SUSPENDED only; 0 when absent
    int64_t last_byte = -1;         // -1 when absent
};

// Partner nodes that restart what zeltr could not finish: each asks with a
// CQMU how far a distribution got and continues it with a DCMU, as a
// sending node does after a lost conversation.
struct zeltr_restart_test : zeltr_receive_test {
    // The last CRMU about `mu_id` among the units the partner received;
    // false when there is none.
    bool last_crmu(int32_t mu_id, crmu_report* out) {
        bool found = false;
        for (const std::string& hex : units()) {
            raw r;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) r.bytes += char(std::stoul(hex.substr(i, 2), nullptr, 16));
            const std::string& b = r.bytes;
            // LL, X'157A', X'0301' flags, X'0603' MU_ID, X'0406' instance,
            // then for SUSPENDED X'0404' structure and X'0A05' 0 and byte.
            if (b.size() < 17 || r.be16(2) != 0x157A || r.be16(7) != 0x0603 || int32_t(r.be32(9)) != mu_id) continue;
            crmu_report c;
            c.flags = r.u8(6);
            c.instance = int16_t(r.be16(15));
            if (b.size() >= 21 && r.be16(17) == 0x0404) c.last_structure = r.be16(19);
            if (b.size() >= 31 && r.be16(21) == 0x0A05) c.last_byte = r.be32(27);
            *out = c;
            found = true;
        }
        return found;
    }

    // One conversation: the partner's query about `mu_id`, answered at
    // zeltr's send turn.
    crmu_report query(int32_t mu_id, int16_t instance) {
        crmu_report c;
        EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cqmu:" + std::to_string(mu_id) + ":" + std::to_string(instance),
                           "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                          units_option()),
                  0)
            << partner_output << record() << log();
        EXPECT_TRUE(last_crmu(mu_id, &c)) << record();
        return c;
    }

    // The DCMU step that continues a distribution with only a server object
    // where the CRMU says it stopped; as a sending node does, it goes on with
    // the suffix when all of the object is held.
    static std::string continuation(int32_t mu_id, int16_t instance, const crmu_report& at, const std::string& server) {
        const std::string head = "dcmu:" + std::to_string(mu_id) + ":" + std::to_string(instance) + ":";
        if (at.last_structure == 0x1574 && at.last_byte >= int64_t(std::filesystem::file_size(server)))
            return head + "-:-:-";
        if (at.last_structure == 0x1574 && at.last_byte >= 0)
            return head + std::to_string(at.last_byte + 1) + ":-:" + server + "@" + std::to_string(at.last_byte);
        return head + "-:-:" + server;   // nothing of the object held: from its start
    }

    // The partner's continuation of MU_ID 1 from where `at` says, as
    // instance `instance`: completed, one entry handed over once, its
    // object byte for byte the file's, and the node left sound.
    void continue_to_the_end(int16_t instance, const crmu_report& at, const std::string& server) {
        EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:32000", continuation(1, instance, at, server),
                           "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                          units_option()),
                  0)
            << partner_output << record() << log();
        EXPECT_EQ(units().back(), completed_crmu(1, instance));
        EXPECT_EQ(elements(ws->rtq_queue).size(), 1u);
        const auto sl = elements(ws->seq_queue);
        ASSERT_EQ(sl.size(), 1u);
        EXPECT_TRUE(object(sl[0].bytes, kServerUfid) == zeltest::read_file(server));
        expect_all_given_back();
        const auto check = zeltest::zelnode({"check"});
        EXPECT_EQ(check.code, 0) << check.out;
    }

    // The size of the data file being written, 0 when there is none.
    uintmax_t data_file_bytes() const {
        uintmax_t size = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(node.path("objects"), ec))
            if (e.path().extension() == ".sdf") size = std::max(size, e.file_size(ec));
        return size;
    }
    // The file server's records, each by its bytes: a checkpoint that
    // settles writes its object's record again with the bytes it holds.
    std::map<uint32_t, std::vector<uint8_t>> server_records() const {
        std::map<uint32_t, std::vector<uint8_t>> out;
        for (const uint32_t number : zeltest::object_numbers(node.dir()))
            out[number] = zeltest::object_record_bytes(node.dir(), number);
        return out;
    }

    // Waits for the node services' recovery after each zeltr that ended
    // abnormally, `ended` of them so far.
    void await_recoveries(size_t ended) {
        ASSERT_EQ(sna->wait_lines("recovered ", ended, kWaitMs), ended) << sna->output();
    }
};

// A distribution interrupted in its server object, by the partner's error
// signal, by the partner going away, or by zeltr's own death: what the file
// server holds of the object is kept and the MU_ID is SUSPENDED; the
// partner's query is answered with the last structure and byte held, and
// its DCMU from the next byte completes the object byte for byte under the
// same one entry. Bytes count as held once the file server has them
// durably, at the end of each piece of work on the object (and at its
// checkpoints, every 4 MiB, which these objects stay below): zeltr is killed
// in the middle of a continuation, after a first interruption left 700000
// bytes held, and those are what the partner is told to go on from.
TEST_F(zeltr_restart_test, an_interrupted_distribution_is_queried_and_continued_where_it_stopped) {
    constexpr uint32_t kHeld = 700000;
    const std::string go = node.path("go");
    const struct {
        const char* name;
        std::vector<std::string> interruption;   // after the cut-off unit is sent
        bool kill;   // zeltr killed during a continuation after a dropped socket
    } cases[] = {
        {"the partner's error signal", {"error:0", "turn", "recv", "turn", "expect:dealloc:0"}, false},
        {"the socket dropped", {"close"}, false},
        {"zeltr killed", {"wait-file:" + go, "close"}, true},
    };
    int32_t mu_id = 0;
    size_t conversations = 0, killed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++mu_id;
        int16_t instance = 1;
        const std::string server = object_file(node, "server." + std::to_string(mu_id), 2000000, uint8_t(mu_id));
        const std::string muid = std::to_string(mu_id);
        std::remove(node.path("partner.units").c_str());
        // The partner goes away after kHeld bytes of the object.
        std::string unit = "dtmu:" + muid + ":1:-:" + server;
        if (c.kill) {
            EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:100:20000", "stop-after:" + std::to_string(kHeld), unit,
                               "send:65536", "close"}),
                      0)
                << partner_output;
            ++conversations;
            EXPECT_EQ(zeltr_exits(conversations).back(), 0) << log();
            // Its continuation stops after a further 300000 bytes, and zeltr
            // dies while it writes them or waits for more.
            instance = 2;
            unit = "dcmu:" + muid + ":2:" + std::to_string(kHeld + 1) + ":-:" + server + "@" + std::to_string(kHeld);
            std::remove(go.c_str());
        }
        std::vector<std::string> argv{tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec"),
                                      "--units", node.path("partner.units"), "attach:SNAD007:MODE1", "cut:100:20000",
                                      "stop-after:" + std::to_string(c.kill ? 300000 : kHeld), unit, "send:65536"};
        argv.insert(argv.end(), c.interruption.begin(), c.interruption.end());
        process p(argv, {node.dir(), {}, ""});
        if (c.kill) {
            const pid_t zeltr = zeltr_pid(conversations);
            ASSERT_NE(zeltr, 0);
            tc_muid_entry e{};
            for (int i = 0; i < kWaitMs / 10 && e.instance != 2; ++i) {
                int32_t index = -1;
                tu_muid_find(ws, kConn, kRcv, ws->table_sema, mu_id, &index);
                if (index >= 0) tu_muid_inspect(ws, kConn, kRcv, ws->table_sema, mu_id, index, &e);
                ::usleep(10000);
            }
            ::usleep(50000);
            ::kill(zeltr, SIGKILL);
            std::ofstream{go};
        }
        p.wait(kWaitMs);
        ++conversations;
        const int exit_code = zeltr_exits(conversations).back();
        if (exit_code != 0) await_recoveries(++killed);
        EXPECT_EQ(exit_code, c.kill ? 137 : 0) << log();
        // A killed task leaves its MU_ID IN TRANSIT: the node services'
        // recovery suspends it where the durable bytes reach.
        EXPECT_EQ(muid_state(mu_id), uint16_t(MUID_STATE::SUSPENDED)) << log() << sna->output();
        if (c.kill) {
            EXPECT_NE(sna->output().find("connection 1 receive MU_ID " + muid + ": the unit its task was in finished"),
                      std::string::npos)
                << sna->output();
        }
        EXPECT_EQ(elements(ws->seq_queue).size(), size_t(mu_id));
        EXPECT_EQ(elements(ws->rtq_queue).size(), size_t(mu_id - 1));
        expect_all_given_back();

        const crmu_report at = query(mu_id, instance);
        ++conversations;
        EXPECT_EQ(at.flags, 0x02) << record();   // SUSPENDED
        EXPECT_EQ(at.instance, instance);
        EXPECT_EQ(at.last_structure, 0x1574);
        EXPECT_EQ(at.last_byte, kHeld);

        ++instance;
        EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:32000", continuation(mu_id, instance, at, server),
                           "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                          units_option()),
                  0)
            << partner_output << record() << log();
        ++conversations;
        EXPECT_EQ(zeltr_exits(conversations).back(), 0) << log();
        EXPECT_EQ(units().back(), completed_crmu(mu_id, instance));
        const auto sl = elements(ws->seq_queue);
        ASSERT_EQ(sl.size(), size_t(mu_id));
        EXPECT_EQ(sl.back().bytes.u16(kHold), 0);
        EXPECT_EQ(object(sl.back().bytes, kServerUfid), zeltest::read_file(server));
        const auto notices = elements(ws->rtq_queue);
        ASSERT_EQ(notices.size(), size_t(mu_id));
        EXPECT_EQ(notices.back().bytes.u16(0), sl.back().id);
        EXPECT_EQ(muid_state(mu_id), uint16_t(MUID_STATE::COMPLETED));
        expect_all_given_back();
    }
}

// zeltr killed just after an object is complete and lasting, before the
// stored entry says so: the entry still counts the object short. The
// partner's query learns that all of the object is held, and the partner
// goes on with what follows it, as a sending node does. Killed after the
// server object's data file took the object's name but before its record
// said committed, the object counts as whole too, whether a checkpoint had
// counted bytes of it or not (the query finishes the commit), and the
// partner does not send it again. Either way the distribution reaches
// routing once, its object byte for byte, and the node check finds the
// node consistent after the kill and at the end.
TEST_F(zeltr_restart_test, a_kill_between_an_objects_end_and_its_entry_update_is_completed_by_the_continuation) {
    const std::string armed = node.path("die.armed");
    const struct {
        const char* call;      // zeltr dies once this has done its work
        bool agent;            // an agent object (small, as they are), else a server object
        size_t size;
        uint16_t structure;    // the last structure the query reports, with all of its bytes
    } cases[] = {
        {"gs_term_write", false, 300007, 0x1574},
        {"co_close_sync", true, 20011, 0x1573},
        // Past a checkpoint: the record counts 4 MiB held of a data file that
        // is gone, and the object's own file holds all of it.
        {"gs_term_write.renamed", false, (5u << 20) + 7, 0x1574},
        // Before the first checkpoint: the record counts nothing held.
        {"gs_term_write.renamed", false, 300011, 0x1574},
    };
    int32_t mu_id = 0;
    size_t conversations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        ++mu_id;
        start_sna({{"ZEL_CO_DIE_AFTER", std::string(c.call) + ":" + armed}});
        std::ofstream{armed};
        const std::string file = object_file(node, "object." + std::to_string(mu_id), c.size, uint8_t(mu_id * 5));
        const int64_t size = int64_t(std::filesystem::file_size(file));
        const std::string muid = std::to_string(mu_id);
        EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:32000",
                           "dtmu:" + muid + ":1:" + (c.agent ? file + ":-" : "-:" + file), "send:65536:turn", "recv",
                           "turn", "expect:dealloc:0"},
                          units_option()),
                  1)
            << partner_output << record();
        ++conversations;
        EXPECT_EQ(zeltr_exits(conversations).back(), 137) << log();
        await_recoveries(1);   // the first of this stand-in
        std::remove(armed.c_str());
        EXPECT_EQ(muid_state(mu_id), uint16_t(MUID_STATE::SUSPENDED)) << log() << sna->output();
        ASSERT_EQ(elements(ws->seq_queue).size(), size_t(mu_id));
        // The entry counts the object short of complete.
        const raw entry = elements(ws->seq_queue).back().bytes;
        EXPECT_EQ(entry.u16(kRestartStruct), c.structure);
        EXPECT_NE(entry.u32(kRestartBytes), 0xFFFFFFFFu);
        const auto after_kill = zeltest::zelnode({"check"});
        EXPECT_EQ(after_kill.code, 0) << after_kill.out;

        const crmu_report at = query(mu_id, 1);
        ++conversations;
        ASSERT_EQ(at.flags, 0x02) << record() << log();   // SUSPENDED
        EXPECT_EQ(at.last_structure, c.structure);
        EXPECT_EQ(at.last_byte, size);

        // All of an agent object held: the continuation carries the suffix.
        EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:32000",
                           c.agent ? "dcmu:" + muid + ":2:-:-:-" : continuation(mu_id, 2, at, file),
                           "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                          units_option()),
                  0)
            << partner_output << record() << log();
        ++conversations;
        EXPECT_EQ(zeltr_exits(conversations).back(), 0) << log();
        EXPECT_EQ(units().back(), completed_crmu(mu_id, 2));
        const auto sl = elements(ws->seq_queue);
        ASSERT_EQ(sl.size(), size_t(mu_id));
        EXPECT_EQ(sl.back().bytes.u16(kHold), 0);
        EXPECT_EQ(sl.back().bytes.u16(kRestartStruct), 0x157F);
        EXPECT_TRUE(object(sl.back().bytes, c.agent ? kAgentUfid : kServerUfid) == zeltest::read_file(file));
        const auto notices = elements(ws->rtq_queue);
        ASSERT_EQ(notices.size(), size_t(mu_id));
        EXPECT_EQ(notices.back().bytes.u16(0), sl.back().id);
        EXPECT_EQ(muid_state(mu_id), uint16_t(MUID_STATE::COMPLETED));
        expect_all_given_back();
        const auto check = zeltest::zelnode({"check"});
        EXPECT_EQ(check.code, 0) << check.out;
    }
}

// A disk that fails the sync of a server object's data file just before its
// record counts the bytes: zeltr stops at once with exit 74, naming the data
// file and the system's cause; the node's services recover after it as
// after a killed one, and nothing of the object counts as held (the
// partner's query is told so). Once the disk is sound the partner's
// continuation sends the object again from its start and the distribution
// reaches routing once, byte for byte.
TEST_F(zeltr_restart_test, a_failed_sync_of_a_data_file_stops_zeltr_and_the_partner_sends_the_object_again) {
    const std::string data_file = std::string(".") + FS_TYPE_DATA;
    start_sna({{"ZEL_FAIL_SYNC_SUFFIX", data_file}});
    const std::string server = object_file(node, "object.1", 300007, 7);
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:32000", "dtmu:1:1:-:" + server, "send:65536:turn", "recv", "turn",
                       "expect:dealloc:0"},
                      units_option()),
              1)
        << partner_output << record();
    ASSERT_EQ(zeltr_exits(1), std::vector<int>{74}) << log();
    await_recoveries(1);
    EXPECT_NE(sna->output().find(node.path("objects/")), std::string::npos) << sna->output();
    EXPECT_NE(sna->output().find("the data file "), std::string::npos) << sna->output();
    EXPECT_NE(sna->output().find(data_file + " cannot be made durable before the node's records count it: its sync "
                                             "failed: " +
                                 std::strerror(EIO)),
              std::string::npos)
        << sna->output();
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::SUSPENDED)) << log() << sna->output();
    EXPECT_TRUE(elements(ws->rtq_queue).empty()) << log();
    const auto after_stop = zeltest::zelnode({"check"});
    EXPECT_EQ(after_stop.code, 0) << after_stop.out;

    start_sna({});   // the disk sound again: no sync fails
    const crmu_report at = query(1, 1);
    ASSERT_EQ(at.flags, 0x02) << record() << log();   // SUSPENDED
    EXPECT_EQ(at.last_byte, -1);                        // nothing of the object held
    continue_to_the_end(2, at, server);
}

// zeltr killed at random moments of several distributions, round after
// round, and the partner restarting each as a sending node does: it asks
// with a CQMU how far the distribution got, then continues it with a DCMU
// from the last byte held, sends it again when it never arrived, or sends
// it under a new MU_ID when it was given up. Every distribution reaches
// routing exactly once, its object byte for byte, and the node is left
// whole: nothing held, nothing on the secure list that routing was not
// given, the node check clean.
TEST_F(zeltr_restart_test, zeltr_killed_at_random_moments_hands_every_distribution_to_routing_once) {
    const int kKills = zeltest::soak_rounds_from("ZEL_RESTART_KILLS", 24);
    std::mt19937 rng(zeltest::test_seed());
    struct distribution {
        std::string server;
        int32_t mu_id;
        int16_t instance = 1;
        bool sent = false, done = false;
    };
    // A new distribution whenever the others are done, until the kills are.
    std::vector<distribution> dists;
    int32_t next_mu_id = 1;
    auto add = [&] {
        const size_t n = dists.size();
        dists.push_back({object_file(node, "server." + std::to_string(n), 300000 + 97 * n, uint8_t(n * 11)),
                         next_mu_id++});
    };
    size_t conversations = 0, abnormal = 0;
    int kills = 0;
    // Each zeltr that ended abnormally is followed by the node services'
    // recovery before the partner tries again.
    auto ended = [&] {
        ++conversations;
        if (zeltr_exits(conversations).back() != 0) await_recoveries(++abnormal);
    };
    for (int round = 0; round < 300; ++round) {
        auto open = std::find_if(dists.begin(), dists.end(), [](const distribution& d) { return !d.done; });
        if (open == dists.end() && kills < kKills) {
            add();
            open = dists.end() - 1;
        }
        if (open == dists.end()) break;
        distribution& d = *open;
        std::string unit = "dtmu:" + std::to_string(d.mu_id) + ":1:-:" + d.server;
        if (d.sent) {
            const crmu_report at = query(d.mu_id, d.instance);
            ended();
            if (at.flags == 0x03) {   // COMPLETED
                d.done = true;
                continue;
            }
            if (at.flags == 0x02) {   // SUSPENDED
                unit = continuation(d.mu_id, ++d.instance, at, d.server);
            } else if (at.flags == 0x05 || at.flags == 0x80) {   // TERMINATED, PURGED: a new MU_ID
                d.mu_id = next_mu_id++;
                d.instance = 1;
                unit = "dtmu:" + std::to_string(d.mu_id) + ":1:-:" + d.server;
            } else {
                ASSERT_EQ(at.flags, 0x00) << "MU_ID " << d.mu_id << "\n" << record() << log();   // NOT RECEIVED
            }
        }
        d.sent = true;
        SCOPED_TRACE(unit);
        std::vector<std::string> argv{tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec"),
                                      "--units", node.path("partner.units"), "attach:SNAD007:MODE1", "cut:32000"};
        // Now and then the partner goes away in the middle of the object, so
        // that later rounds continue from bytes held.
        if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
            argv.insert(argv.end(), {"stop-after:" + std::to_string(std::uniform_int_distribution<int>(1, 200000)(rng)),
                                     unit, "send:65536", "close"});
        } else {
            argv.insert(argv.end(), {unit, "send:65536:turn", "recv", "turn", "expect:dealloc:0"});
        }
        process p(argv, {node.dir(), {}, ""});
        if (kills < kKills && std::uniform_int_distribution<int>(0, 2)(rng) > 0) {
            const pid_t zeltr = zeltr_pid(conversations);
            ASSERT_NE(zeltr, 0);
            // From its start-up to past its end (a distribution takes it
            // some 10 to 30 ms here): some rounds finish first.
            ::usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(rng));
            if (zeltest::read_file("/proc/" + std::to_string(zeltr) + "/comm") == "zeltr\n" &&
                ::kill(zeltr, SIGKILL) == 0)
                ++kills;
        }
        p.wait(kWaitMs);
        ended();
    }
    ASSERT_EQ(kills, kKills);
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0) << log();
    for (const distribution& d : dists) EXPECT_TRUE(d.done) << d.server;

    // Routing has each distribution once, and nothing else is left.
    std::map<uint16_t, raw> entries;
    for (const auto& e : elements(ws->seq_queue)) entries[e.id] = e.bytes;
    std::map<std::string, int> routed;   // object content -> notices
    std::set<uint16_t> named;
    for (const auto& n : elements(ws->rtq_queue)) {
        const uint16_t id = n.bytes.u16(0);
        EXPECT_TRUE(named.insert(id).second) << "two notices for entry " << id;
        ASSERT_TRUE(entries.count(id)) << "a notice for entry " << id << " that is not there";
        EXPECT_EQ(entries[id].u16(kHold), 0);
        EXPECT_EQ(entries[id].u16(kRestartStruct), 0x157F);
        ++routed[object(entries[id], kServerUfid)];
    }
    EXPECT_EQ(named.size(), entries.size()) << "entries that routing was not given";
    for (const distribution& d : dists) EXPECT_EQ(routed[zeltest::read_file(d.server)], 1) << d.server;
    EXPECT_EQ(routed.size(), dists.size());
    expect_all_given_back();
    const auto check = zeltest::zelnode({"check"});
    EXPECT_EQ(check.code, 0) << check.out;
}

// A server object of 64 MB sent to zeltr over a link of 64 MB/s, and zeltr
// killed every few hundred milliseconds of the transfer; the partner keeps its MU_ID, instance and
// restart point across the runs, asks with a CQMU where the distribution
// stands and continues it with a DCMU from there. Every restart point lies
// beyond the one before (the file server's checkpoints make the bytes
// durable while they arrive), and the object reaches routing once, byte for
// byte, within a bounded number of rounds: each round gains at least one
// checkpoint. ZEL_TEST_SEED replays the kill times; ZEL_RESTART_SOAK_OBJECTS
// sends more objects (default 1).
TEST_F(zeltr_restart_test, a_large_object_cut_by_kills_gains_ground_every_round_and_arrives_once) {
    constexpr size_t kSize = 64u << 20;
    constexpr size_t kCheckpoint = 4u << 20;   // the file server's interval
    constexpr int kMaxRounds = int(kSize / kCheckpoint) + 2;
    constexpr uintmax_t kGround = 8u << 20;   // the least written past the last point before a kill
    constexpr int kPace = 64;                  // MB/s: the object takes the partner a second
    const char* seed_env = std::getenv("ZEL_TEST_SEED");
    const unsigned seed = seed_env ? unsigned(std::strtoul(seed_env, nullptr, 0)) : std::random_device{}();
    std::printf("ZEL_TEST_SEED=%u\n", seed);
    std::mt19937 rng(seed);
    const char* objects_env = std::getenv("ZEL_RESTART_SOAK_OBJECTS");
    const int objects = objects_env ? std::max(1, std::atoi(objects_env)) : 1;

    const auto receiving = [&] { return data_file_bytes(); };
    const auto records = [&] { return server_records(); };
    size_t conversations = 0, abnormal = 0;
    for (int k = 0; k < objects; ++k) {
        const int32_t mu_id = k + 1;
        const std::string server = object_file(node, "big." + std::to_string(k), kSize, uint8_t(seed + k));
        int16_t instance = 1;
        int64_t last = -1;
        std::string unit = "dtmu:" + std::to_string(mu_id) + ":1:-:" + server;
        bool done = false;
        int round = 0;
        for (; round < kMaxRounds && !done; ++round) {
            SCOPED_TRACE("object " + std::to_string(k) + " round " + std::to_string(round));
            process p({tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec"), "--units",
                       node.path("partner.units"), "attach:SNAD007:MODE1", "pace:" + std::to_string(kPace), "cut:32000",
                       unit, "send:65536:turn",
                       "recv", "turn", "expect:dealloc:0"},
                      {node.dir(), {}, ""});
            const pid_t zeltr = zeltr_pid(conversations);
            ASSERT_NE(zeltr, 0);
            // Killed a random 200 to 500 ms after the transfer went past the
            // last restart point, and not before 8 MiB more have arrived
            // (a busy machine may be slow to get there).
            const uintmax_t from = last < 0 ? 0 : uintmax_t(last);
            const auto alive = [&] { return zeltest::read_file("/proc/" + std::to_string(zeltr) + "/comm") == "zeltr\n"; };
            for (int i = 0; i < kWaitMs && receiving() <= from && alive(); ++i) ::usleep(1000);
            ::usleep(std::uniform_int_distribution<useconds_t>(200000, 500000)(rng));
            for (int i = 0; i < kWaitMs && receiving() < from + kGround && alive(); ++i) ::usleep(1000);
            // And two checkpoints settled since: the second began after the
            // first ended, so after the bytes above had arrived (a busy disk
            // may lag far behind the data).
            auto seen = records();
            for (int i = 0, settled = 0; i < kWaitMs && settled < 2 && alive(); ++i) {
                const auto now = records();
                for (const auto& [number, bytes] : now) settled += seen.count(number) && seen.at(number) != bytes;
                seen = now;
                if (settled < 2) ::usleep(1000);
            }
            // Within the last checkpoint of the end, or with the data file
            // already committed (gone under its writing name), it is left to
            // finish: the rounds are about restarts from the middle.
            if (const uintmax_t held = receiving(); alive() && held > 0 && held + kCheckpoint < kSize)
                ::kill(zeltr, SIGKILL);
            p.wait(kWaitMs);
            ++conversations;
            if (zeltr_exits(conversations).back() == 0) {   // it finished first
                EXPECT_EQ(units().back(), completed_crmu(mu_id, instance)) << record() << log();
                done = true;
                break;
            }
            await_recoveries(++abnormal);
            const crmu_report at = query(mu_id, instance);
            ++conversations;
            if (at.flags == 0x03) {   // COMPLETED: the kill came after the hand-over
                done = true;
                break;
            }
            ASSERT_EQ(at.flags, 0x02) << record() << log();   // SUSPENDED
            ASSERT_EQ(at.last_structure, 0x1574);
            EXPECT_GT(at.last_byte, last) << "no ground gained";
            EXPECT_LT(at.last_byte, int64_t(kSize));
            last = at.last_byte;
            std::printf("object %d round %d: restart after byte %lld\n", k, round, static_cast<long long>(last));
            unit = continuation(mu_id, ++instance, at, server);
        }
        ASSERT_TRUE(done) << "object " << k << " not complete after " << round << " rounds";
        EXPECT_EQ(muid_state(mu_id), uint16_t(MUID_STATE::COMPLETED));
        const auto sl = elements(ws->seq_queue);
        ASSERT_EQ(sl.size(), size_t(k + 1));
        EXPECT_TRUE(object(sl.back().bytes, kServerUfid) == zeltest::read_file(server)) << "object " << k;
        EXPECT_EQ(elements(ws->rtq_queue).size(), size_t(k + 1));
        std::remove(server.c_str());
    }
    expect_all_given_back();
    const auto check = zeltest::zelnode({"check"});
    EXPECT_EQ(check.code, 0) << check.out;
}

// zeltr killed before the first checkpoint of a server object: nothing of
// it is held, so the partner's query is answered with the object's start.
// The continuation that follows writes checkpoints, and once it too is
// killed the next query must give the point they reached: the first answer
// must not stay the answer for good.
TEST_F(zeltr_restart_test, a_kill_before_the_first_checkpoint_leaves_later_checkpoints_counted) {
    constexpr size_t kSize = 24u << 20;
    constexpr uintmax_t kCheckpoint = 4u << 20;   // the file server's interval
    const std::string server = object_file(node, "early", kSize, 41);
    const auto receiving = [&] { return data_file_bytes(); };
    // One run of the partner with `unit` at `pace` (KB a millisecond),
    // zeltr killed once `at_least` bytes of the data file are written (and,
    // with `checkpoints`, once that many of the file server's records
    // settled after that).
    size_t conversations = 0, abnormal = 0;
    const auto cut = [&](const std::string& unit, int pace, uintmax_t at_least, int checkpoints) {
        process p({tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec"), "--units",
                   node.path("partner.units"), "attach:SNAD007:MODE1", "pace:" + std::to_string(pace), "cut:32000",
                   unit,
                   "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                  {node.dir(), {}, ""});
        const pid_t zeltr = zeltr_pid(conversations);
        ASSERT_NE(zeltr, 0);
        const auto alive = [&] { return zeltest::read_file("/proc/" + std::to_string(zeltr) + "/comm") == "zeltr\n"; };
        // Its wrapper notes the process before it is zeltr.
        for (int i = 0; i < kWaitMs && !alive(); ++i) ::usleep(1000);
        for (int i = 0; i < kWaitMs && receiving() < at_least && alive(); ++i) ::usleep(1000);
        const auto records = [&] { return server_records(); };
        auto seen = records();
        for (int i = 0, settled = 0; i < kWaitMs && settled < checkpoints && alive(); ++i) {
            const auto now = records();
            for (const auto& [name, inode] : now) settled += seen.count(name) && seen.at(name) != inode;
            seen = now;
            if (settled < checkpoints) ::usleep(1000);
        }
        ASSERT_TRUE(alive()) << "zeltr " << zeltr << " ended before the kill\n" << log();
        ASSERT_LT(receiving(), uintmax_t(kSize)) << "zeltr got too far for the kill";
        ::kill(zeltr, SIGKILL);
        p.wait(kWaitMs);
        ++conversations;
        await_recoveries(++abnormal);
    };

    // Killed with part of the object written, before its first checkpoint:
    // slowly enough that a busy machine's late kill still comes before it.
    cut("dtmu:1:1:-:" + server, 16, 256u << 10, 0);
    crmu_report at = query(1, 1);
    ++conversations;
    ASSERT_EQ(at.flags, 0x02) << record() << log();   // SUSPENDED, nothing of the object held
    ASSERT_NE(at.last_structure, 0x1574) << "the kill came after a checkpoint: the case is not shown";
    // The continuation from the object's start, killed after checkpoints.
    cut(continuation(1, 2, at, server), 64, 2 * kCheckpoint + (1u << 20), 2);
    at = query(1, 2);
    ++conversations;
    ASSERT_EQ(at.flags, 0x02) << record() << log();
    EXPECT_EQ(at.last_structure, 0x1574) << "the restart point did not move past the object's start";
    EXPECT_GE(at.last_byte, int64_t(kCheckpoint));
    // And the next continuation completes it from there.
    continue_to_the_end(3, at, server);
}

// More queries in one turn than the control-MU pool (16 on this node) has
// entries for answers: those beyond it are left unanswered and the
// conversation goes on to its send turn, which empties the pool. A
// distribution whose completion report finds the pool full is not taken:
// the partner hears nothing of it, asks again, and completes it then, once.
// While unsent answers fill the pool the node check names it.
TEST_F(zeltr_restart_test, queries_beyond_the_answer_pool_leave_it_drained_and_a_distribution_is_completed_once) {
    constexpr int kQueries = 20;
    const std::string server = object_file(node, "pooled", 70000, 5);
    std::vector<std::string> queries{"attach:SNAD007:MODE1"};
    for (int i = 0; i < kQueries; ++i) queries.push_back("cqmu:" + std::to_string(100 + i) + ":1");
    const auto with = [&](std::vector<std::string> steps, const std::vector<std::string>& more) {
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    // The queries alone: answered up to the pool, and the turn comes.
    ASSERT_EQ(partner(with(queries, {"send:65536:turn", "recv", "turn", "expect:dealloc:0"}), units_option()), 0)
        << partner_output << record() << log();
    EXPECT_EQ(units().size(), size_t(ws->cmuq_seg->pool.pool_max)) << record();
    EXPECT_EQ(ws->cmuq_seg->pool.pool_used, 0);
    // The queries and a distribution in one turn: its report finds the pool
    // full, so it is not taken.
    (void)partner(with(queries, {"dtmu:1:1:-:" + server, "send:65536:turn", "recv", "turn", "expect:dealloc:0"}),
                  units_option());
    ASSERT_EQ(zeltr_exits(2).size(), 2u);
    EXPECT_TRUE(elements(ws->rtq_queue).empty()) << "taken although its report could not be queued\n" << log();
    const auto full = zeltest::zelnode({"check"});
    EXPECT_NE(full.out.find("the control-MU pool is full"), std::string::npos) << full.out;
    // The partner asks, with the pool full: its turn empties the pool. It
    // asks again, and goes on from where the node stands.
    ASSERT_EQ(partner({"attach:SNAD007:MODE1", "cqmu:1:1", "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(ws->cmuq_seg->pool.pool_used, 0);
    const crmu_report at = query(1, 1);
    ASSERT_EQ(at.flags, 0x02) << record() << log();   // SUSPENDED
    continue_to_the_end(2, at, server);
}

// The disk fills up in the middle of a large server object: the node stops
// every transmission task, as a failed durable write demands, and neither
// the log nor zelnode show leaves the operator guessing: both name the
// system's reason with the path, and show prints the commands that resume
// the node. Once space is back those commands, run as printed, resume it,
// and the partner's query and continuation complete the distribution from
// its last checkpoint; nothing was acknowledged before, it arrives once.
TEST_F(zeltr_restart_test, a_full_disk_stops_the_node_with_its_cause_and_the_printed_commands_resume_it) {
    const std::string full = node.path("disk.full");
    start_sna({{"ZEL_CO_FULL_DISK", full}});
    const std::string server = object_file(node, "server.full", 24u << 20, 9);
    {
        process p({tcptest::bin("lu62_sender_partner"), "--record", node.path("partner.rec"), "--units",
                   node.path("partner.units"), "attach:SNAD007:MODE1", "pace:64", "cut:32000",
                   "dtmu:1:1:-:" + server, "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                  {node.dir(), {}, ""});
        // The disk fills once the file server holds a checkpoint of the object.
        uint32_t gs = 0;
        ASSERT_EQ(gs_initiate_svr(nullptr, &gs), FS_GS_OK);
        uint32_t held = 0;
        for (int i = 0; i < kWaitMs && held < (4u << 20); ++i) {
            ::usleep(1000);
            const auto sl = elements(ws->seq_queue);
            fs_ufid svo{};
            if (sl.size() != 1 || sl[0].bytes.u32(kServerUfid) == 0xFFFFFFFF) continue;
            std::memcpy(svo.bytes, sl[0].bytes.text(kServerUfid, 12).data(), 12);
            if (gs_query_last_b(nullptr, gs, &svo, &held) != FS_GS_OK) held = 0;
        }
        ASSERT_GE(held, 4u << 20);
        std::ofstream{full};   // no space left from here on
        p.wait(kWaitMs);
    }
    ASSERT_EQ(zeltr_exits(1).size(), 1u);
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1) << log();
    EXPECT_EQ(units().size(), 0u) << "nothing may be acknowledged";
    // The failure's line names the reason and the node's file it hit; the
    // stop's line the commands.
    const std::string reason = "No space left on device: " + node.dir() + "/";
    EXPECT_NE(log().find(reason), std::string::npos) << log();
    EXPECT_NE(log().find(std::string("once the cause is removed: ") + TC_RESUME_COMMANDS), std::string::npos) << log();
    const auto show = zeltest::zelnode({"show"});
    EXPECT_NE(show.out.find("cause, as logged: "), std::string::npos) << show.out;
    EXPECT_NE(show.out.find(reason), std::string::npos) << show.out;
    const std::string lead = "resume the node with: ";
    const size_t at = show.out.find(lead);
    ASSERT_NE(at, std::string::npos) << show.out;
    const std::string commands = show.out.substr(at + lead.size(), show.out.find('\n', at) - at - lead.size());

    std::remove(full.c_str());   // space is back
    std::istringstream list(commands);
    for (std::string command; std::getline(list, command, ';');) {
        std::istringstream words(command);
        std::vector<std::string> args;
        for (std::string w; words >> w;) args.push_back(w);
        ASSERT_FALSE(args.empty());
        ASSERT_EQ(args[0], "zelnode") << commands;
        args.erase(args.begin());
        const auto r = zeltest::zelnode(args);
        ASSERT_EQ(r.code, 0) << command << "\n" << r.out;
    }
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
    expect_all_given_back();

    // The partner asks where the distribution stands and goes on from its
    // last checkpoint.
    const crmu_report where = query(1, 1);
    ASSERT_EQ(where.flags, 0x02) << record() << log();   // SUSPENDED
    EXPECT_EQ(where.last_structure, 0x1574) << log() << record();
    EXPECT_GE(where.last_byte, int64_t(4u << 20));
    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "cut:32000", continuation(1, 2, where, server), "send:65536:turn",
                       "recv", "turn", "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(units().back(), completed_crmu(1, 2));
    const auto notices = elements(ws->rtq_queue);
    ASSERT_EQ(notices.size(), 1u);
    for (const auto& e : elements(ws->seq_queue)) {
        if (e.id == notices[0].bytes.u16(0)) {
            EXPECT_TRUE(object(e.bytes, kServerUfid) == zeltest::read_file(server));
        }
    }
    const auto check = zeltest::zelnode({"check"});
    EXPECT_EQ(check.code, 0) << check.out;
}

// zeltr killed while another conversation of the connection runs: the
// node services cannot tell then what the dead task had counted (it counted
// itself on its attach), and left counted it would make every later reset
// request of the connection look like one beside another conversation. Once
// the other conversation has ended, the services recover the idle node once
// more: every count is given back, and the partner's reset is answered.
TEST_F(zeltr_restart_test, zeltr_killed_beside_another_conversation_leaves_nothing_counted_once_that_ends) {
    const std::string go = node.path("go");
    const auto accepted = [&](size_t n) {
        for (int i = 0; i < kWaitMs / 10 && logged(40565) < n; ++i) ::usleep(10000);
        return logged(40565);
    };
    process other({tcptest::bin("lu62_sender_partner"), "--record", node.path("other.rec"), "attach:SNAD007:MODE1",
                   "wait-file:" + go, "turn", "recv", "turn", "expect:dealloc:0"},
                  {node.dir(), {}, ""});
    ASSERT_EQ(accepted(1), 1u) << log();
    process killed({tcptest::bin("lu62_sender_partner"), "--record", node.path("killed.rec"), "attach:SNAD007:MODE1",
                    "wait-close"},
                   {node.dir(), {}, ""});
    ASSERT_EQ(accepted(2), 2u) << log();
    const pid_t zeltr = zeltr_pid(1);
    ASSERT_NE(zeltr, 0);
    ASSERT_EQ(::kill(zeltr, SIGKILL), 0);
    killed.wait(kWaitMs);
    await_recoveries(1);

    std::ofstream{go};
    const int status = other.wait(kWaitMs);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << other.output() << log();
    EXPECT_EQ(zeltr_exits(2).size(), 2u);
    await_recoveries(2);
    expect_all_given_back();

    EXPECT_EQ(partner({"attach:SNAD007:MODE1", "rrmu:20", "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                      units_option()),
              0)
        << partner_output << record() << log();
    EXPECT_EQ(logged(40563), 0u) << log();
    tc_muid_registry reg{};
    tu_muid_reg_insp(ws, kConn, kRcv, ws->table_sema, &reg);
    EXPECT_EQ(reg.next_mu_id, 20);
}

// A partner that stalls in the middle of a unit, for three times the bound
// the SNA server gives its conversations: its zeltr ends the conversation
// as a lost one within the bound, the MU_ID suspended at its last
// checkpoint and free, and the partner's query from a new conversation,
// while the stalled one still holds its socket open, is answered from there;
// its continuation then completes the distribution.
TEST_F(zeltr_restart_test, a_partner_stalled_in_the_middle_of_a_unit_loses_its_conversation_within_the_bound) {
    constexpr int kBoundMs = 1000;
    constexpr uint32_t kSent = 150000;
    start_sna({{"ZEL_SNA_STALL_MS", std::to_string(kBoundMs)}});
    const std::string server = object_file(node, "server.1", 400000, 7);
    process stalled({tcptest::bin("lu62_sender_partner"), "--record", node.path("stalled.rec"), "--timeout", "30",
                     "attach:SNAD007:MODE1", "cut:100:20000", "stop-after:" + std::to_string(kSent), "dtmu:1:1:-:" + server,
                     "send:65536", "sleep:" + std::to_string(3 * kBoundMs), "expect:dealloc:3"},
                    {node.dir(), {}, ""});
    // The stall begins once the unit's bytes sent are in.
    using clock = std::chrono::steady_clock;
    clock::time_point began{};
    for (int i = 0; i < kWaitMs / 5; ++i) {
        if (muid_state(1) == uint16_t(MUID_STATE::IN_TRANSIT)) {
            began = clock::now();
            break;
        }
        ::usleep(5000);
    }
    ASSERT_NE(began, clock::time_point{}) << log() << sna->output();
    while (muid_state(1) == uint16_t(MUID_STATE::IN_TRANSIT) && clock::now() - began < std::chrono::seconds(30))
        ::usleep(5000);
    const auto freed_after = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - began).count();
    EXPECT_EQ(muid_state(1), uint16_t(MUID_STATE::SUSPENDED)) << log();
    // Within the bound (and the time the unit's bytes took), long before the
    // partner's stall ends.
    EXPECT_LT(freed_after, 2 * kBoundMs) << log();
    EXPECT_EQ(zeltr_exits(1).front(), 0) << log();
    EXPECT_NE(log().find("ZEL_SNA_STALL_MS"), std::string::npos) << log();
    expect_all_given_back();

    const crmu_report at = query(1, 1);
    EXPECT_EQ(at.flags, 0x02) << record();   // SUSPENDED
    EXPECT_EQ(at.last_structure, 0x1574);
    EXPECT_GT(at.last_byte, 0);
    EXPECT_LE(at.last_byte, int64_t(kSent));
    // The stalled partner, once it looks again, finds its conversation
    // ended by the timer.
    const int status = stalled.wait(kWaitMs);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << stalled.output();
    continue_to_the_end(2, at, server);
}

}  // namespace
