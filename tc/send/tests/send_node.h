// A send task of a real node, in the test's own process, that sends over the
// real TCP/IP conversation layer to the receiving-role partner double on
// loopback. Distributions are queued with zelnode queue; the partner
// records every unit it is sent and writes the objects of every
// distribution MU to files, so that they can be compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/ts_workspace.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "tests/support/node_fixture.h"
#include "zelfs.h"

namespace sendtest {

// The partner's names and this node's, as the init messages carry them.
constexpr char kPartnerNames[] = "NETB.NODEB/NETA.NODEA";

struct send_node : ::testing::Test {
    zeltest::temp_node node;
    zeltest::temp_dir files;
    int port = 0;
    tws* t = nullptr;
    ts_tws* ws = nullptr;
    std::unique_ptr<tcptest::process> partner;
    int round = 0;   // partners started: each keeps its record and objects apart
    int select_timeout = 0;   // of CONN0, seconds; 0: the node's
    int retry_limit = 3;      // of CONN0

    void SetUp() override {
        // Ports below 1024 need root; elsewhere the task takes a high range.
        if (geteuid() != 0) setenv("ZEL_TCP_LOCAL_PORTS", "39000-39999", 1);
        port = tcptest::free_port();
        ASSERT_NE(port, 0);
        const std::string conn =
            tcptest::tcp_conn("CONN0", "NETB.NODEB", "127.0.0.1", select_timeout) +
                                 " RETRY_LIMIT=" + std::to_string(retry_limit);
        ASSERT_TRUE(zeltest::init_node(tcptest::node_config("NETA.NODEA", 10, port, 0, {conn})));
        ASSERT_TRUE(zeltest::ensure_lock_owner_segment());
        t = zeltest::attach_task(0, 0, sizeof(ts_tws));
        ASSERT_NE(t, nullptr);
        ws = ts_of(t);
        ws->conv.tcp.conv_socket = TU_NO_SOCKET;
        ws->conv.tcp.listen_socket = TU_NO_SOCKET;
        ASSERT_EQ(gs_initiate_svr(t, &t->gs_handle), 0);
        ASSERT_EQ(tu_muid_reset(t, 0, 0, t->table_sema, 1, nullptr), 0);
    }
    void TearDown() override {
        if (t && t->conv_allocated) tu_dealloc_exit(&ws->conv);
        zeltest::detach_task(t);
    }

    std::string path(const std::string& name) const { return files.dir() + "/" + name; }
    std::string objects() const { return path("objects" + std::to_string(round)); }
    std::string log() const { return zeltest::read_file(node.path("log/node.log")); }
    size_t logged(uint32_t msg) const { return tcptest::count_msg(log(), msg); }
    // How often the log holds `text`.
    size_t log_count(const std::string& text) const {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }

    // The partner, listening, with its script after it has accepted the
    // conversation; true once it listens.
    bool start_partner(const std::vector<std::string>& steps) {
        ++round;
        if (mkdir(objects().c_str(), 0700) != 0) return false;
        std::vector<std::string> argv{tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port),
                                      "--names", kPartnerNames, "--record", record_path(),
                                      "--objects", objects(), "--timeout", "20", "recv-init", "accept"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        partner = std::make_unique<tcptest::process>(argv, tcptest::process::options{});
        return tcptest::partner_port(*partner) == port;
    }
    // Waits for the partner's end: true when its script ran as written.
    bool partner_done() {
        const int status = partner->wait(30000);
        return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string record_path() const { return path("record" + std::to_string(round)); }
    std::vector<std::string> record() const { return tcptest::record_lines(record_path()); }
    // The record lines that start with `prefix`.
    std::vector<std::string> record_of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : record())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    // The conversation, counted as the manager counts it. Its pacing starts
    // afresh, as in a new task (a task has one conversation in its life;
    // these tests reuse theirs).
    void open_conversation() {
        ws->conv.tcp.bytes_since_check = 0;
        ws->conv.tcp.last_check_time = 0;
        set_conversations(1);
        ASSERT_EQ(tu_allocate_conv(&ws->conv), TC_CONV_OK) << log();
    }
    void set_conversations(uint16_t n) {
        tc_sema_take(t, t->table_sema, "test", "test");
        t->ctl->conn[0].counts[0].conversations = n;
        tc_sema_give(t, t->table_sema, "test", "test");
    }

    // zelnode queue CONN0 with the options; the secure-list id it printed.
    uint16_t queue(const std::vector<std::string>& options) {
        std::vector<std::string> args{"queue", "CONN0"};
        args.insert(args.end(), options.begin(), options.end());
        const zeltest::zelnode_result r = zeltest::zelnode(args);
        EXPECT_EQ(r.code, 0) << r.out;
        return static_cast<uint16_t>(std::strtoul(r.out.c_str(), nullptr, 10));
    }
    std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    std::vector<uint8_t> read_bytes(const std::string& p) const {
        const std::string s = zeltest::read_file(p);
        return {s.begin(), s.end()};
    }

    // The transmission entry naming secure-list entry `sl_id`, -1 none.
    int32_t tx_of(uint16_t sl_id) {
        for (uint16_t slot = 0; slot < TC_PRIORITY_SLOTS; ++slot)
            for (int32_t i = t->txlist->conn[0].prty[slot].first; i >= 0; i = tc_tx_entry_at(t->txlist, i)->next)
                if (tc_tx_entry_at(t->txlist, i)->sl_entry_id == sl_id) return i;
        return TC_NO_ENTRY;
    }
    const tc_tx_entry* tx(int32_t index) const { return tc_tx_entry_at(t->txlist, index); }
    // The registry's copy of MU_ID `mu_id` (state 0 when it has no entry).
    tc_muid_entry muid(int32_t mu_id) {
        int32_t index = TC_NO_ENTRY;
        tu_muid_find(t, 0, 0, t->table_sema, mu_id, &index);
        tc_muid_entry e{};
        if (index >= 0) tu_muid_inspect(t, 0, 0, t->table_sema, mu_id, index, &e);
        return e;
    }
    uint16_t state_of(int32_t mu_id) { return muid(mu_id).state; }
    // zelnode check finds nothing wrong with the node.
    void expect_consistent() {
        const zeltest::zelnode_result r = zeltest::zelnode({"check"});
        EXPECT_EQ(r.code, 0) << r.out;
    }
    // The control block of secure-list entry `id` as stored.
    ds_control_block stored_cb(uint16_t id) {
        ds_control_block cb{};
        EXPECT_TRUE(zeltest::stored_cb(t, id, &cb)) << "element " << id;
        return cb;
    }
    // Bytes as the partner's record prints them.
    static std::string hex(const std::vector<uint8_t>& b) {
        std::string s;
        char x[3];
        for (uint8_t c : b) {
            std::snprintf(x, sizeof x, "%02x", c);
            s += x;
        }
        return s;
    }
};

constexpr uint16_t state(MUID_STATE s) { return static_cast<uint16_t>(s); }

// Bytes that look different at every position, so that a lost, repeated
// or moved piece shows.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

}  // namespace sendtest
