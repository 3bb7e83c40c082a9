// A test on a fresh small node (kSmallNode) with one transmission task
// attached for connection 0, in the direction the test names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"

namespace zeltest {

template <uint16_t Dir = 0>
struct node_task_test : ::testing::Test {
    temp_node node;
    tws* ws = nullptr;

    void SetUp() override {
        ASSERT_TRUE(init_node(kSmallNode));
        ws = attach_task(Dir, 0);
        ASSERT_NE(ws, nullptr);
    }
    void TearDown() override { detach_task(ws); }

    std::string log() const { return read_file(node.path("log/node.log")); }
    // Lines of the node log with message number msg.
    size_t logged(uint32_t msg) const {
        const std::string text = log(), tag = "] " + std::to_string(msg) + " ";
        size_t n = 0;
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) ++n;
        return n;
    }
};

}  // namespace zeltest
