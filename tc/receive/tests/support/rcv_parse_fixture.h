// A receive task on a fresh test node for the parser's tests: a workspace
// attached to the node's segments, queues and semaphores on connection
// CONN1 (receive direction) with the header area the start-up allocates,
// and readers of the node's log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tc/common/tests/support/tc_task.h"
#include "tc/cpic/tr_workspace.h"
#include "tests/support/node_fixture.h"
#include "zelco.h"

namespace rcv_feed {

struct rcv_parse_fixture : ::testing::Test {
    static constexpr uint16_t kConn = 1;   // CONN1 of the small node
    zeltest::temp_node node;
    tws* common = nullptr;
    tr_tws* ws = nullptr;

    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        common = zeltest::attach_task(1, kConn, sizeof(tr_tws));
        ASSERT_NE(common, nullptr);
        ws = tr_of(common);
        ws->tr.header_area = static_cast<uint8_t*>(co_malloc(ws, TR_HEADER_AREA_SIZE, 1, TR_HEADER_AREA_TAG));
        ASSERT_NE(ws->tr.header_area, nullptr);
        ws->tr.pending_rcv_event = 5;
    }
    void TearDown() override {
        if (ws) co_free_int(ws, ws->tr.header_area, "rcv_parse_fixture");
        zeltest::detach_task(common);
    }

    std::string log() { return zeltest::read_file(node.path("log/node.log")); }
    size_t log_size() { return log().size(); }
    // The lines logged after position `from`.
    std::string log_since(size_t from) {
        const std::string l = log();
        return l.size() > from ? l.substr(from) : "";
    }
    // Whether message `msg` was logged after `from`, with `inserts` (the
    // inserts as the log line shows them) when given.
    bool logged_since(size_t from, uint32_t msg, const std::string& inserts = "") {
        const std::string l = log_since(from);
        const size_t at = l.find("] " + std::to_string(msg) + " ");
        if (at == std::string::npos) return false;
        if (inserts.empty()) return true;
        const size_t end = l.find('\n', at);
        return l.substr(at, end - at).find(inserts) != std::string::npos;
    }
};

}  // namespace rcv_feed
