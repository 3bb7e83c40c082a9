// Transmission hold on a real node: the hold slots of the control segment
// and the ZELTCHLD records (read back byte by byte at their published
// offsets) through raise, release and enquiry, and the failures that end the
// raising task while it holds MOXNGSSS.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/node_task_test.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/moxtuhld.h"
#include "tests/support/node_fixture.h"
#include "zel_cursor.h"

namespace {

namespace fs = std::filesystem;

struct hold_test : zeltest::node_task_test<0> {
    size_t count(uint32_t msg) { return logged(msg); }
    tc_hold_entry& slot(uint16_t conn) { return ws->ctl->hold.entry[conn]; }

    std::vector<uint16_t> records() { return zeltest::queue_ids(node.dir(), "ZELTCHLD"); }
    // The record's 24 bytes: u16 0, u16 type, name[16], u32 time.
    std::vector<uint8_t> record(uint16_t id) {
        std::vector<uint8_t> b(64);
        uint32_t len = static_cast<uint32_t>(b.size());
        uint8_t key[8];
        if (co_getelt_secq(ws, ws->hld_queue, b.data(), &len, id, key) != 0) return {};
        b.resize(len);
        return b;
    }
    static std::vector<uint8_t> expected_record(uint16_t type, const char* name, uint32_t time) {
        std::vector<uint8_t> b(24, 0);
        b[2] = static_cast<uint8_t>(type);
        std::memcpy(b.data() + 4, name, std::strlen(name));
        zel::byte_writer(b.data() + 20, 4).put_u32_le(time);
        return b;
    }
};

TEST_F(hold_test, severer_holds_are_recorded_and_released) {
    uint32_t t = 77;
    EXPECT_EQ(tu_enquire_tx(ws, 0, &t), 0);
    EXPECT_EQ(t, 0u);

    // Type 1: the slot only.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(tu_hold_tx(ws, 0, 1), 0);
    EXPECT_EQ(slot(0).hold_type, 1);
    EXPECT_EQ(slot(0).hold_record_id, TC_NO_ELEMENT);
    EXPECT_GE(slot(0).hold_time, before);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(count(TC_MSG_HOLD_1), 1u);

    // Type 2: the record is added and its id kept.
    EXPECT_EQ(tu_hold_tx(ws, 0, 2), 0);
    ASSERT_EQ(records().size(), 1u);
    const uint16_t id = records()[0];
    EXPECT_EQ(slot(0).hold_record_id, id);
    EXPECT_EQ(record(id), expected_record(2, "CONN0", slot(0).hold_time));
    EXPECT_EQ(count(TC_MSG_HOLD_2), 1u);
    EXPECT_EQ(tu_enquire_tx(ws, 0, &t), 2);
    EXPECT_EQ(t, slot(0).hold_time);
    EXPECT_EQ(tu_enquire_tx(ws, 0, nullptr), 2);

    // A lower or equal hold changes nothing.
    const tc_hold_entry kept = slot(0);
    EXPECT_EQ(tu_hold_tx(ws, 0, 1), 0);
    EXPECT_EQ(tu_hold_tx(ws, 0, 2), 0);
    EXPECT_EQ(std::memcmp(&slot(0), &kept, sizeof kept), 0);
    EXPECT_EQ(count(TC_MSG_HOLD_1), 1u);
    EXPECT_EQ(count(TC_MSG_HOLD_2), 1u);

    // Type 3 rewrites the same record.
    EXPECT_EQ(tu_hold_tx(ws, 0, 3), 0);
    EXPECT_EQ(records(), std::vector<uint16_t>{id});
    EXPECT_EQ(slot(0).hold_type, 3);
    EXPECT_EQ(record(id), expected_record(3, "CONN0", slot(0).hold_time));
    EXPECT_EQ(count(TC_MSG_HOLD_3), 1u);

    // A release below the hold does nothing; at it the slot and the record clear.
    EXPECT_EQ(tu_release_tx(ws, 0, 1), 0);
    EXPECT_EQ(slot(0).hold_type, 3);
    EXPECT_EQ(count(TC_MSG_HOLD_RELEASED_NEW), 0u);
    EXPECT_EQ(tu_release_tx(ws, 0, 3), 0);
    EXPECT_EQ(slot(0).hold_type, 0);
    EXPECT_EQ(slot(0).hold_time, 0u);
    EXPECT_EQ(slot(0).hold_record_id, id);
    EXPECT_EQ(record(id), expected_record(0, "CONN0", 0));
    EXPECT_EQ(count(TC_MSG_HOLD_RELEASED), 1u);
    EXPECT_EQ(tu_enquire_tx(ws, 0, &t), 0);

    // The next severe hold reuses the record.
    EXPECT_EQ(tu_hold_tx(ws, 0, 2), 0);
    EXPECT_EQ(records(), std::vector<uint16_t>{id});
    EXPECT_EQ(record(id), expected_record(2, "CONN0", slot(0).hold_time));

    // The block as a whole, as the node's services read it.
    tc_hold_block copy;
    std::memset(&copy, 0xAA, sizeof copy);
    tu_get_hold_state(ws, &copy);
    EXPECT_EQ(std::memcmp(&copy, &ws->ctl->hold, sizeof copy), 0);
}

TEST_F(hold_test, holds_of_type_1_never_touch_the_records) {
    EXPECT_EQ(tu_hold_tx(ws, 1, 1), 0);
    EXPECT_EQ(tu_enquire_tx(ws, 1, nullptr), 1);
    EXPECT_EQ(tu_enquire_tx(ws, 0, nullptr), 0);   // the other connection is not held
    EXPECT_EQ(tu_release_tx(ws, 1, 1), 0);
    EXPECT_EQ(tu_enquire_tx(ws, 1, nullptr), 0);
    EXPECT_EQ(count(TC_MSG_HOLD_RELEASED_NEW), 1u);
    // A connection without a hold is released as well, with its message.
    EXPECT_EQ(tu_release_tx(ws, 1, 2), 0);
    EXPECT_EQ(count(TC_MSG_HOLD_RELEASED), 1u);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(slot(1).hold_record_id, TC_NO_ELEMENT);
}

// A hold record that cannot be rewritten ends the raising task at once; the
// semaphore it held is free again for the others.
TEST_F(hold_test, a_failing_record_write_ends_the_task_and_frees_the_semaphore) {
    ASSERT_EQ(tu_hold_tx(ws, 0, 2), 0);
    ASSERT_EQ(co_delelt_secq(ws, ws->hld_queue, slot(0).hold_record_id), 0);
    EXPECT_EXIT(tu_hold_tx(ws, 0, 3), ::testing::ExitedWithCode(0), "");
    EXPECT_GE(count(TC_MSG_FATAL), 1u);
    EXPECT_NE(log().find("tu_hold_tx"), std::string::npos);
    EXPECT_EQ(tu_enquire_tx(ws, 1, nullptr), 0);   // would wait for ever on a held MOXNGSSS

    EXPECT_EXIT(tu_hold_tx(ws, TC_MAX_CONNECTIONS, 2), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(tu_hold_tx(ws, 0, 4), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(tu_get_hold_state(ws, nullptr), ::testing::ExitedWithCode(0), "");
}

}  // namespace
