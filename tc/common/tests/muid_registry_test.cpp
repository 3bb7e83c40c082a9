// The MU_ID registry in one task: the request handlers of both sides as a
// table of cases, the edge cases of next_mu_id, purging, timers, ready
// states, locks and resets, and the ZELTCMUI mirror after every step.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tc/common/moxtucmn_cmuq.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucmn_muid_record.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"
#include "zel_durable.h"

namespace {

// Drives the registry of a small node through a send-side and a receive-side task that live in one
// process and work on the same segments. A parameterised table sends single requests through the
// two handlers, and separate tests call the registry functions directly for sequences, damage and
// failures. Both kinds share one base that starts the node, builds entries in a wanted state and
// compares lists, timers and stored records with each other. A registry has to be reset before
// entries are added to it, since the reset sets next_mu_id and creates the header's record.
constexpr uint16_t kSend = 0;
constexpr uint16_t kRcv = 1;
constexpr uint8_t kKey[8] = {'K', 'E', 'Y', '0', '0', '0', '0', '1'};
constexpr int16_t kAnyInstance = INT16_MIN;

// Takes a copy, so that a snapshot of a segment keeps its old content while the calls under test
// change the original.
std::vector<uint8_t> bytes_of(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    return {b, b + n};
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One node with a task of each side on connection 0 (CONN0).
struct registry_base {
    zeltest::temp_node node;
    tws* ws[2] = {nullptr, nullptr};

    // Stops at the first step that fails, so either workspace can still be null after a false
    // return. SetUp asserts on the result, and gtest then skips the test body, which uses both
    // without a check.
    bool start() {
        if (!zeltest::init_node(zeltest::kSmallNode) || !zeltest::ensure_lock_owner_segment()) return false;
        ws[kSend] = zeltest::attach_task(kSend, 0);
        ws[kRcv] = zeltest::attach_task(kRcv, 0);
        return ws[kSend] && ws[kRcv];
    }
    void stop() {
        for (tws* w : ws) zeltest::detach_task(w);
    }

    std::string log() { return zeltest::read_file(node.path("log/node.log")); }
    // The accessors return references into the shared segments, not copies: a test sees a change
    // at once and can also set or damage a field by hand. Both tasks use the same segments, so
    // ws[0] serves for either direction. The direction comes first here and the connection second,
    // the reverse of the array's order.
    tc_muid_registry& reg(uint16_t dir, uint16_t conn = 0) { return ws[0]->muid_seg->registry[conn][dir]; }
    tc_muid_entry& entry(int32_t index) { return *tc_muid_entry_at(ws[0]->muid_seg, index); }
    tc_tx_entry& tx(int32_t index) { return *tc_tx_entry_at(ws[0]->txlist, index); }
    tc_tx_prty_queue& prty0() { return ws[0]->txlist->conn[0].prty[0]; }

    // The index starts at -2, which no pool entry can have, so a lookup that reports success
    // without storing an index does not pass for a hit. A MU_ID without an entry gives
    // TC_NO_ENTRY.
    int32_t find(uint16_t dir, int32_t mu_id) {
        int32_t index = -2;
        EXPECT_EQ(tu_muid_find(ws[dir], 0, dir, ws[dir]->table_sema, mu_id, &index), 0);
        return index;
    }
    // Looks the index up first and hands over whatever it finds, even TC_NO_ENTRY. The state then
    // comes from the MU_ID's place: with next_mu_id 5 and no entries, MU_ID 3 is reported as state
    // 4 and MU_ID 7 as state 1.
    tc_muid_entry inspect(uint16_t dir, int32_t mu_id) {
        tc_muid_entry copy;
        tu_muid_inspect(ws[dir], 0, dir, ws[dir]->table_sema, mu_id, find(dir, mu_id), &copy);
        return copy;
    }
    // A failing ASSERT leaves this helper alone, not the calling test, which runs on with the
    // failure recorded. The same holds for update_state and check_registry.
    void reset(uint16_t dir, int32_t next, const uint8_t* stamp = nullptr) {
        ASSERT_EQ(tu_muid_reset(ws[dir], 0, dir, ws[dir]->table_sema, next, stamp), 0);
    }
    // The mask selects the state alone, so the zeros in the rest of the image do not reach the
    // entry's other fields.
    void update_state(uint16_t dir, int32_t mu_id, uint16_t state) {
        tc_muid_entry image{};
        image.state = state;
        ASSERT_EQ(tu_muid_update(ws[dir], 0, dir, ws[dir]->table_sema, mu_id, find(dir, mu_id), MUID_UPD_STATE, &image),
                  0);
    }

    // An entry for mu_id (at or above next_mu_id) in `state`, made the way
    // the registry makes one: added IN TRANSIT (on the send side with its own
    // taken transmission entry), next_mu_id moved past it when it was next,
    // then updated or, for PURGED, purged.
    int32_t make_entry(uint16_t dir, int32_t mu_id, uint16_t state) {
        tws* w = ws[dir];
        // On the send side an entry belongs to a distribution waiting in the transmission list,
        // and check_registry verifies the link back from there. The receive side has no such
        // partner, so it passes TC_NO_ENTRY.
        int32_t tx_index = dir == kSend ? zeltest::add_tx_entry(w, 0, 0, 0) : TC_NO_ENTRY;
        int32_t index = TC_NO_ENTRY;
        // tu_muid_add and tu_muid_inc_next get no semaphore argument, so the caller has to hold
        // the table semaphore around both. It is given back before the purge or the update below,
        // which are handed the semaphore themselves.
        tc_sema_take(w, w->table_sema, "make_entry", "test");
        tu_muid_add(w, 0, dir, mu_id, static_cast<uint16_t>(MUID_STATE::IN_TRANSIT), 1, tx_index,
                    dir == kSend ? 7 : TC_NO_ELEMENT, kKey, &index);
        // With next_mu_id 5, adding MU_ID 5 moves it to 6, while adding MU_ID 7 leaves it at 5 and
        // the new entry stands ahead of it.
        if (mu_id == reg(dir).next_mu_id) tu_muid_inc_next(w, 0, dir);
        tc_sema_give(w, w->table_sema, "make_entry", "test");
        // A PURGED entry can be made ahead of next_mu_id alone. Purging MU_ID 5 when next_mu_id is
        // already 6 deletes the entry, and the index returned here would then name a free pool
        // slot.
        if (state == static_cast<uint16_t>(MUID_STATE::PURGED))
            tu_muid_purge(w, 0, dir, w->table_sema, 0, mu_id, index);
        else if (state != static_cast<uint16_t>(MUID_STATE::IN_TRANSIT))
            update_state(dir, mu_id, state);
        return index;
    }

    // The registry of (conn, dir) and its ZELTCMUI records agree: the list is
    // ascending and doubly linked, the timer list holds exactly the entries
    // with a timer, every entry's record repeats its fields, the header's
    // record repeats the header, and the queue holds no other record of it.
    void check_registry(uint16_t dir, uint16_t conn = 0) {
        SCOPED_TRACE("registry conn " + std::to_string(conn) + " dir " + std::to_string(dir));
        tws* w = ws[dir];
        const tc_muid_registry& r = reg(dir, conn);
        const auto& name = w->ctl->conn[conn].name;
        // Counts the records the queue should hold: one for an initialised header and one for each
        // listed entry. A registry that was never reset has no header record, so its expected
        // count starts and stays at 0 while its list is empty.
        size_t expected_records = 0;
        if (!(r.registry_flags & REG_NOT_INITIALISED)) {
            ASSERT_NE(r.registry_record_id, TC_NO_ELEMENT);
            EXPECT_EQ(zeltest::read_mui(w, r.registry_record_id), zeltest::registry_record_bytes(name, dir, r));
            ++expected_records;
        }
        int32_t prev = TC_NO_ENTRY;
        // Starting at 0 and asking for a strictly greater MU_ID each time rejects zero, negative
        // and duplicate MU_IDs as well as a wrong order.
        int32_t last_mu = 0;
        size_t timers = 0;
        for (int32_t i = r.first; i >= 0; i = entry(i).next) {
            const tc_muid_entry& e = entry(i);
            ASSERT_EQ(e.in_use, 1);
            EXPECT_EQ(e.prev, prev);
            EXPECT_GT(e.mu_id, last_mu);
            ASSERT_NE(e.record_id, TC_NO_ELEMENT) << "MU_ID " << e.mu_id;
            EXPECT_EQ(zeltest::read_mui(w, e.record_id), zeltest::muid_record_bytes(name, dir, e))
                << "MU_ID " << e.mu_id;
            // The distribution has to point back to this very entry. A one-sided link would let a
            // purge or a delete change a distribution that belongs to another MU_ID.
            if (dir == kSend && e.tx_index >= 0) {
                EXPECT_EQ(tx(e.tx_index).muid_index, i);
            }
            timers += e.timer_start != 0;
            prev = i;
            last_mu = e.mu_id;
            ++expected_records;
        }
        // On an empty list the loop leaves prev at TC_NO_ENTRY, so this also demands that last is
        // cleared together with first.
        EXPECT_EQ(r.last, prev);
        size_t listed = 0;
        // p trails one entry behind i to check the backward links. Each listed entry must have a
        // running timer, and comparing the two counts below then catches an entry whose timer was
        // started without being linked into the list.
        for (int32_t i = r.timer_head, p = TC_NO_ENTRY; i >= 0; p = i, i = entry(i).timer_next) {
            EXPECT_NE(entry(i).timer_start, 0u);
            EXPECT_EQ(entry(i).timer_prev, p);
            ++listed;
        }
        EXPECT_EQ(listed, timers);
        // Counts the queue's elements that carry this connection's name in their first 16 bytes
        // and this direction in the 16 bits after it. Two entries and a header make 3; a record
        // left behind by a deleted entry would make 4, which the walk over the list above could
        // not notice.
        size_t found = 0;
        for (const auto& el : zeltest::all_mui_elements(w, 256)) {
            ASSERT_EQ(el.rc, 0) << "element " << el.id;
            if (std::memcmp(el.bytes.data(), name, 16) == 0 && zeltest::get16(el.bytes, 16) == dir) ++found;
        }
        EXPECT_EQ(found, expected_records);
    }
};

// ---------------------------------------------------------------- request table

enum class start { none_below, none_at, none_above, entry };

// One row of the table: the starting point, the request, and what must be true afterwards. Rows
// are filled by position, so a new member needs a value in each row. When fatal is true the test
// returns after its exit checks, and the members from result onwards are not read.
struct request_case {
    const char* name;
    uint16_t dir;
    start from;
    uint16_t from_state;          // for start::entry
    TC_EVENT request;
    int16_t instance;             // mu_instance of the workspace
    bool fatal;
    TC_EVENT result;
    uint16_t state;               // inspected afterwards
    bool has_entry;               // an entry exists afterwards
    int16_t new_instance;         // kAnyInstance: not checked
    int timer;                    // -1 not checked, else whether the entry's timer runs
    // Each number is expected once per mention, and a registry message that is not listed fails
    // the case. The order in the log is not checked.
    std::vector<uint32_t> msgs;   // the registry messages the request logs
};

// next_mu_id is 5 before the request. MU_IDs: 3 below it, 5 at it, 7 above
// it; an entry is MU_ID 5 (next_mu_id then 6), a PURGED entry MU_ID 7.
int32_t case_mu_id(const request_case& c) {
    switch (c.from) {
        case start::none_below: return 3;
        case start::none_at: return 5;
        case start::none_above: return 7;
        // State 4 gets MU_ID 7 because a PURGED entry lasts just as long as it is ahead of
        // next_mu_id; for MU_ID 5 make_entry would move next_mu_id to 6 and the purge would remove
        // the entry.
        case start::entry: return c.from_state == 4 ? 7 : 5;
    }
    return 0;
}

// gtest builds the test's name from this, so a row's name has to be unique in the table and made
// of letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<request_case>& info) { return info.param.name; }
// gtest finds this overload by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const request_case& c, std::ostream* os) { *os << c.name; }

constexpr uint16_t S = kSend, R = kRcv;
constexpr int16_t X = kAnyInstance;

// To read a row, take rcv_in_transit_new_at_next: the receive side has no entry for MU_ID 5, which
// is next_mu_id, and gets request 403 with instance 2. The handler must return 17, and afterwards
// there is an entry in state 2 with instance 2, its timer stopped, and message 40468 logged once.
// Suspension shows a difference between the sides: the timer column is 0 after send_suspended and
// 1 after rcv_suspended.
const request_case kCases[] = {
    // Inspection: no entry is PURGED below next_mu_id, else not assigned or received.
    {"send_inspect_below", S, start::none_below, 0, 401, 0, false, 414, 4, false, X, -1, {}},
    {"send_inspect_at", S, start::none_at, 0, 401, 0, false, 408, 1, false, X, -1, {}},
    {"send_inspect_above", S, start::none_above, 0, 401, 0, false, 408, 1, false, X, -1, {}},
    {"send_inspect_in_transit", S, start::entry, 2, 401, 0, false, 403, 2, true, 1, 0, {}},
    {"send_inspect_suspended", S, start::entry, 3, 401, 0, false, 413, 3, true, 1, 0, {}},
    {"send_inspect_purged", S, start::entry, 4, 401, 0, false, 414, 4, true, 1, 0, {}},
    {"send_inspect_transfer_pending", S, start::entry, 5, 401, 0, false, 409, 5, true, 1, 1, {}},
    {"send_inspect_termination_pending", S, start::entry, 6, 401, 0, false, 411, 6, true, 1, 1, {}},
    {"send_inspect_retry_pending", S, start::entry, 7, 401, 0, false, 412, 7, true, 1, 1, {}},
    {"send_inspect_cqmu_pending", S, start::entry, 8, 401, 0, false, 410, 8, true, 1, 1, {}},
    {"send_inspect_completed", S, start::entry, 9, 401, 0, false, 415, 9, true, 1, 1, {}},
    {"send_inspect_terminated", S, start::entry, 10, 401, 0, false, 416, 10, true, 1, 1, {}},
    {"rcv_inspect_below", R, start::none_below, 0, 401, 0, false, 414, 4, false, X, -1, {}},
    {"rcv_inspect_at", R, start::none_at, 0, 401, 0, false, 407, 1, false, X, -1, {}},
    {"rcv_inspect_above", R, start::none_above, 0, 401, 0, false, 407, 1, false, X, -1, {}},
    {"rcv_inspect_in_transit", R, start::entry, 2, 401, 0, false, 403, 2, true, 1, 0, {}},
    {"rcv_inspect_suspended", R, start::entry, 3, 401, 0, false, 413, 3, true, 1, 1, {}},
    {"rcv_inspect_purged", R, start::entry, 4, 401, 0, false, 414, 4, true, 1, 0, {}},
    {"rcv_inspect_completed", R, start::entry, 9, 401, 0, false, 415, 9, true, 1, 1, {}},
    {"rcv_inspect_terminated", R, start::entry, 10, 401, 0, false, 416, 10, true, 1, 1, {}},

    // Send side: assignment, restart, instances, state changes.
    {"send_assign", S, start::none_at, 0, 402, 0, false, 17, 2, true, 1, 0, {40467}},
    {"send_restart_suspended", S, start::entry, 3, 403, 0, false, 17, 2, true, 2, 0, {40473}},
    {"send_instance_same", S, start::entry, 2, 404, 1, false, 405, 2, true, 1, -1, {}},
    {"send_instance_newer_not_stored", S, start::entry, 2, 404, 2, false, 405, 2, true, 1, -1, {}},
    {"send_instance_older", S, start::entry, 2, 404, 0, false, 406, 2, true, 1, -1, {40478}},
    {"send_instance_without_entry", S, start::none_above, 0, 404, 3, false, 405, 1, false, X, -1, {}},
    {"send_transfer_pending", S, start::entry, 2, 409, 0, false, 17, 5, true, 1, 1, {40470}},
    {"send_cqmu_pending", S, start::entry, 2, 410, 0, false, 17, 8, true, 1, 1, {40470}},
    {"send_termination_pending", S, start::entry, 2, 411, 0, false, 17, 6, true, 1, 1, {40470}},
    {"send_retry_pending", S, start::entry, 2, 412, 0, false, 17, 7, true, 1, 1, {40470}},
    {"send_suspended", S, start::entry, 5, 413, 0, false, 17, 3, true, 1, 0, {40470}},

    // Purging on either side, by the MU_ID's place.
    {"send_purge_entry_below_next", S, start::entry, 5, 414, 0, false, 17, 4, false, X, -1, {40471}},
    {"send_purge_at_next", S, start::none_at, 0, 414, 0, false, 17, 1, false, X, -1, {40479, 40471}},
    {"send_purge_none_above", S, start::none_above, 0, 414, 0, false, 17, 1, false, X, -1, {40479, 40471}},
    {"send_purge_none_below", S, start::none_below, 0, 414, 0, false, 17, 4, false, X, -1, {40471}},
    {"rcv_purge_entry_below_next", R, start::entry, 10, 414, 0, false, 17, 4, false, X, -1, {40471}},
    {"rcv_purge_at_next", R, start::none_at, 0, 414, 0, false, 17, 1, false, X, -1, {40479, 40471}},
    {"rcv_purge_purged_entry_above", R, start::entry, 4, 414, 0, false, 17, 4, true, 1, 0, {40471}},

    // Receive side: registration, instances, suspension, termination.
    {"rcv_in_transit_new_at_next", R, start::none_at, 0, 403, 2, false, 17, 2, true, 2, 0, {40468}},
    {"rcv_in_transit_new_above", R, start::none_above, 0, 403, 1, false, 17, 2, true, 1, 0, {40468}},
    {"rcv_in_transit_suspended", R, start::entry, 3, 403, 4, false, 17, 2, true, 4, 0, {40470}},
    {"rcv_instance_without_entry", R, start::none_above, 0, 404, 3, false, 417, 1, false, X, -1, {}},
    {"rcv_instance_same", R, start::entry, 2, 404, 1, false, 418, 2, true, 1, -1, {}},
    {"rcv_instance_newer_stored", R, start::entry, 2, 404, 2, false, 417, 2, true, 2, -1, {40472}},
    {"rcv_instance_older", R, start::entry, 2, 404, 0, false, 419, 2, true, 1, -1, {40478}},
    {"rcv_suspended", R, start::entry, 2, 413, 0, false, 17, 3, true, 1, 1, {40470}},
    {"rcv_terminated_new_at_next", R, start::none_at, 0, 416, 3, false, 17, 10, true, 3, 1, {40469}},
    {"rcv_terminated_new_above", R, start::none_above, 0, 416, 1, false, 17, 10, true, 1, 1, {40469}},
    {"rcv_terminated_in_transit", R, start::entry, 2, 416, 0, false, 17, 10, true, 1, 1, {40470}},

    // Requests outside the handler's set or its states end the task.
    {"send_fatal_405", S, start::entry, 2, 405, 0, true, 0, 0, false, X, -1, {}},
    {"send_fatal_406", S, start::entry, 2, 406, 0, true, 0, 0, false, X, -1, {}},
    {"send_fatal_407", S, start::entry, 2, 407, 0, true, 0, 0, false, X, -1, {}},
    {"send_fatal_408", S, start::entry, 2, 408, 0, true, 0, 0, false, X, -1, {}},
    {"send_fatal_415", S, start::entry, 2, 415, 0, true, 0, 0, false, X, -1, {}},
    {"send_fatal_416", S, start::entry, 2, 416, 0, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_402", R, start::none_at, 0, 402, 0, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_405", R, start::entry, 2, 405, 0, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_409", R, start::entry, 2, 409, 0, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_412", R, start::entry, 2, 412, 0, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_415", R, start::entry, 2, 415, 0, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_in_transit_of_in_transit", R, start::entry, 2, 403, 1, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_in_transit_of_terminated", R, start::entry, 10, 403, 1, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_in_transit_below_next", R, start::none_below, 0, 403, 1, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_terminated_purged_entry", R, start::entry, 4, 416, 1, true, 0, 0, false, X, -1, {}},
    {"rcv_fatal_terminated_below_next", R, start::none_below, 0, 416, 1, true, 0, 0, false, X, -1, {}},
};

// gtest makes a new fixture object for each row, so each request starts on a node and two tasks of
// its own and no row depends on the one before it.
struct request_test : ::testing::TestWithParam<request_case>, registry_base {
    void SetUp() override { ASSERT_TRUE(start()); }
    void TearDown() override { stop(); }
};

TEST_P(request_test, gives_the_result_state_record_and_messages) {
    const request_case& c = GetParam();
    tws* w = ws[c.dir];
    // Comes before make_entry, which needs the initialised header and compares its MU_ID with
    // next_mu_id.
    reset(c.dir, 5);
    const int32_t mu_id = case_mu_id(c);
    if (c.from == start::entry) make_entry(c.dir, mu_id, c.from_state);
    // The handlers take their MU_ID, index and instance from the workspace, not from arguments.
    // For the rows without an entry the lookup stores TC_NO_ENTRY, which tells the handler that
    // there is none.
    w->mu_id = mu_id;
    w->muid_index = find(c.dir, mu_id);
    w->mu_instance = c.instance;
    // An assignment chooses the MU_ID itself and needs the distribution it is for: a transmission
    // entry and the secure-list id and key that the new entry will carry. The id 9 differs from
    // the 7 that make_entry uses.
    if (c.request == TC_REG_ASSIGN) {
        w->tx_index = zeltest::add_tx_entry(w, 0, 0, 0);
        w->cur_sl_id = 9;
        std::memcpy(w->cur_sl_key, kKey, 8);
    }
    // The reset and make_entry above log registry messages too. Cutting the log at its present
    // length leaves what the request adds.
    const size_t mark = log().size();
    auto handler = c.dir == kSend ? ts_mu_id_reg : tr_muid_reg;

    if (c.fatal) {
        // The handler ends the process, so it runs in a child. What it wrote to the log and to the
        // shared segments is still there for the parent to check.
        EXPECT_EXIT((void)handler(w, c.request), ::testing::ExitedWithCode(0), "");
        const std::string added = log().substr(mark);
        EXPECT_NE(added.find("] 35845 "), std::string::npos) << added;
        EXPECT_NE(added.find(c.dir == kSend ? "DS_SEND_MU_ID_REGISTRY" : "DS_RCV_MU_ID_REGISTRY"), std::string::npos)
            << added;
        EXPECT_NE(added.find("moxtucmn"), std::string::npos) << added;
        // An invalid request ends the task that made it and leaves the node running, so the
        // shutdown flag has to stay 0.
        EXPECT_EQ(tc_get_shutdown(w->ctl), 0);
        // The child worked on the same segments, so this shows that the refused request left no
        // entry, link or record half changed.
        check_registry(c.dir);
        return;
    }

    EXPECT_EQ(handler(w, c.request), c.result);
    const tc_muid_entry after = inspect(c.dir, mu_id);
    EXPECT_EQ(after.state, c.state);
    // Looked up again, since the request may have created the entry or deleted it; the index
    // stored in the workspace before the call proves neither.
    const int32_t index = find(c.dir, mu_id);
    EXPECT_EQ(index >= 0, c.has_entry);
    if (index >= 0) {
        if (c.new_instance != kAnyInstance) {
            EXPECT_EQ(after.instance, c.new_instance);
        }
        if (c.timer >= 0) {
            EXPECT_EQ(after.timer_start != 0, c.timer == 1);
        }
        // These requests can create the entry, so the handler has to leave its index in the
        // workspace for the steps that follow.
        if (c.request == TC_REG_IN_TRANSIT || c.request == TC_REG_TERMINATED || c.request == TC_REG_ASSIGN) {
            EXPECT_EQ(w->muid_index, index);
        }
    }
    // A terminated MU_ID keeps no link to a secure-list entry. The row rcv_terminated_in_transit
    // starts from an entry that make_entry gave kKey, so there the termination itself has to drop
    // it.
    if (c.dir == kRcv && c.request == TC_REG_TERMINATED) {
        EXPECT_EQ(after.sl_entry_id, TC_NO_ELEMENT);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.sl_entry_key), 8), std::string(8, '\0'));
    }
    // Assigning from next_mu_id 5 gives MU_ID 5 and moves the header to 6. The new entry and the
    // transmission entry must name each other, and the entry must carry the secure-list id 9 from
    // the workspace.
    if (c.request == TC_REG_ASSIGN) {
        EXPECT_EQ(w->mu_id, 5);
        EXPECT_EQ(reg(kSend).next_mu_id, 6);
        EXPECT_EQ(after.sl_entry_id, 9);
        EXPECT_EQ(tx(w->tx_index).muid_index, index);
        EXPECT_EQ(tu_muid_chk_lock(w, 0, kSend, 5), 1);   // the caller unlocks it
    }
    check_registry(c.dir);

    // Exactly the registry messages of the case, each once.
    const std::string added = log().substr(mark);
    // Runs over all 19 numbers of the range, so that unexpected messages fail as well as missing
    // ones. For send_purge_at_next, 40479 and 40471 are each wanted once and the other 17 not at
    // all.
    for (uint32_t msg = 40467; msg <= 40485; ++msg) {
        size_t expected = 0;
        for (uint32_t m : c.msgs) expected += m == msg;
        EXPECT_EQ(count_of(added, "] " + std::to_string(msg) + " "), expected) << msg << "\n" << added;
    }
    EXPECT_EQ(added.find("<?>"), std::string::npos) << added;
}

INSTANTIATE_TEST_SUITE_P(registry, request_test, ::testing::ValuesIn(kCases), case_name);

// ---------------------------------------------------------------- edge cases

struct muid_registry_test : ::testing::Test, registry_base {
    void SetUp() override { ASSERT_TRUE(start()); }
    void TearDown() override { stop(); }
    // Registers an arrived MU_ID and checks the whole registry at once, so a test that uses it
    // needs no check of its own after each arrival. The returned index names the pool entry and is
    // good until that entry is deleted.
    int32_t receive(int32_t mu_id, int16_t instance = 1) {
        int32_t index = -2;
        EXPECT_EQ(tu_muid_receive(ws[kRcv], 0, kRcv, ws[kRcv]->table_sema, mu_id, instance, &index), 0);
        check_registry(kRcv);
        return index;
    }
};

TEST_F(muid_registry_test, next_mu_id_moves_past_the_entries_that_follow_it_without_a_gap) {
    reset(kRcv, 5);
    receive(7);
    receive(6);
    EXPECT_EQ(reg(kRcv).next_mu_id, 5);
    receive(5);
    // The arrival of 5 passes 5, 6 and 7 in one go, as the other two were already listed, and
    // stops at 8.
    EXPECT_EQ(reg(kRcv).next_mu_id, 8);

    // 5 and 7: the gap at 6 stops it.
    tws* w = ws[kRcv];
    // Uses connection 1 with a task attached to connection 0: the functions go by the connection
    // they are handed. Its registry has not been reset yet, so it needs its own reset first.
    ASSERT_EQ(tu_muid_reset(w, 1, kRcv, w->table_sema, 5, nullptr), 0);
    int32_t index = 0;
    ASSERT_EQ(tu_muid_receive(w, 1, kRcv, w->table_sema, 7, 1, &index), 0);
    ASSERT_EQ(tu_muid_receive(w, 1, kRcv, w->table_sema, 5, 1, &index), 0);
    EXPECT_EQ(reg(kRcv, 1).next_mu_id, 6);
    check_registry(kRcv, 1);
    // Connection 0 is checked again to show that the work on connection 1 left it alone.
    check_registry(kRcv, 0);
}

// MU_IDs received in a random order, some purged ahead of next_mu_id: the
// list stays ascending, next_mu_id is the first MU_ID not yet received, and a
// lookup finds each MU_ID listed and none other, whichever end it walks from.
TEST_F(muid_registry_test, mu_ids_in_any_order_are_listed_counted_and_found) {
    std::mt19937 random(zeltest::test_seed());
    // The MU_IDs run from 3 to 42. Starting above 1 leaves a MU_ID below the range, which the
    // lookups further down ask for.
    constexpr int32_t kFirst = 3, kCount = 40;
    reset(kRcv, kFirst);
    std::vector<int32_t> order;
    for (int32_t m = kFirst; m < kFirst + kCount; ++m) order.push_back(m);
    std::shuffle(order.begin(), order.end(), random);
    // A model of the registry kept beside it: listed holds the MU_IDs that should have an entry,
    // purged those that were purged while ahead, and next what next_mu_id should be.
    std::set<int32_t> listed, purged;
    int32_t next = kFirst;
    for (const int32_t m : order) {
        SCOPED_TRACE("MU_ID " + std::to_string(m));
        const int32_t index = receive(m);
        listed.insert(m);
        // Here next still has its value from before this arrival. A MU_ID equal to it has just
        // been passed by the registry, so purging it would delete its entry at once instead of
        // leaving it PURGED.
        if (m > next && random() % 4 == 0) {   // purged ahead: goes when next_mu_id passes it
            ASSERT_EQ(tu_muid_purge(ws[kRcv], 0, kRcv, ws[kRcv]->table_sema, 0, m, index), 0);
            purged.insert(m);
        }
        // The model first moves next over the listed MU_IDs, purged ones included, and then drops
        // the purged ones it passed. With next 3 and a purged 4, receiving 3 moves next to 5; 4
        // leaves the list and 3 stays. Dropping 4 first would stop next at 4.
        const int32_t old_next = next;
        while (listed.count(next)) ++next;
        for (int32_t p = old_next; p < next; ++p)
            if (purged.count(p)) listed.erase(p);
        EXPECT_EQ(reg(kRcv).next_mu_id, next);
        check_registry(kRcv);
        // Asks for 2 to 43, one MU_ID beyond each end of the range, so the lookup is also tried
        // before the first entry and after the last.
        for (int32_t q = kFirst - 1; q <= kFirst + kCount; ++q) {
            const int32_t at = find(kRcv, q);
            if (listed.count(q)) {
                ASSERT_GE(at, 0) << q;
                EXPECT_EQ(entry(at).mu_id, q);
            } else {
                EXPECT_EQ(at, TC_NO_ENTRY) << q;
            }
        }
        // Stops at the first arrival that goes wrong, because the later ones would build on a
        // registry that already differs from the model.
        if (HasFailure()) return;
    }
}

TEST_F(muid_registry_test, a_purged_entry_ahead_stays_until_next_mu_id_passes_it) {
    reset(kRcv, 8);
    int32_t nine = receive(9);
    // Noted now, because the entry is freed further down and its record_id can then no longer be
    // relied on.
    const uint16_t nine_record = entry(nine).record_id;
    ASSERT_EQ(tu_muid_purge(ws[kRcv], 0, kRcv, ws[kRcv]->table_sema, 0, 9, nine), 0);
    check_registry(kRcv);
    EXPECT_EQ(find(kRcv, 9), nine);
    EXPECT_EQ(entry(nine).state, 4);
    EXPECT_EQ(entry(nine).sl_entry_id, TC_NO_ELEMENT);

    receive(8);   // next_mu_id moves over 8 and 9 to 10, and 9 goes with its record
    EXPECT_EQ(reg(kRcv).next_mu_id, 10);
    EXPECT_EQ(find(kRcv, 9), TC_NO_ENTRY);
    // rc starts at 0, so the expected result can come from the read alone and shows that the
    // record left the queue with its entry.
    uint16_t rc = 0;
    zeltest::read_mui(ws[kRcv], nine_record, &rc);
    EXPECT_EQ(rc, CO_SECQ_NOT_FOUND);
    // MU_ID 9 has no entry any more but is below next_mu_id 10, so its state is still PURGED: the
    // answer is the same before and after the entry goes.
    EXPECT_EQ(inspect(kRcv, 9).state, 4);
}

// What each step of a MU_ID sent and completed makes durable, counted in
// syncs of the node's records: the MU_ID's record and the registry record
// (the next MU_ID) are owed to the sync before a byte goes out; TRANSFER
// PENDING owes nothing (a power cut may leave IN TRANSIT, which the recovery
// queries alike); the disposition is owed to the sync before the partner
// hears of the purge, the record's removal after it to none. A purge without
// a disposition is durable at once: a query after a power cut would find the
// partner purged.
TEST_F(muid_registry_test, each_step_of_a_sent_mu_id_syncs_what_a_power_cut_needs) {
    reset(kSend, 5);
    tws* w = ws[kSend];
    uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Filled by the assigning steps and read by the later ones through the lambdas' references, so
    // the steps have to run in the order of the table.
    int32_t mu_id = 0, index = TC_NO_ENTRY, other = TC_NO_ENTRY, other_mu_id = 0;
    tc_muid_entry image{};
    image.disposition = static_cast<uint16_t>(MU_DISPOSITION::PURGED);
    const auto before_the_partner_hears = [&] { ASSERT_EQ(tu_sl_sync(w), 0); };
    const struct {
        const char* step;
        std::function<void()> run;
        uint64_t syncs;
    } steps[] = {
        {"assigned", [&] { ASSERT_EQ(tu_muid_assign(w, 0, kSend, w->table_sema, zeltest::add_tx_entry(w, 0, 0, 0), 7,
                                                    key, &mu_id, &index), 0); }, 0},
        {"the distribution's first byte", before_the_partner_hears, 1},
        {"TRANSFER PENDING", [&] { update_state(kSend, mu_id, static_cast<uint16_t>(MUID_STATE::TRANSFER_PENDING)); },
         0},
        {"the distribution's last byte", before_the_partner_hears, 0},
        {"disposal begun", [&] { ASSERT_EQ(tu_muid_update(w, 0, kSend, w->table_sema, mu_id, index,
                                                          MUID_UPD_DISPOSITION, &image), 0); }, 0},
        {"purged after its disposal", [&] { ASSERT_EQ(tu_muid_purge(w, 0, kSend, w->table_sema, 0, mu_id, index), 0); },
         0},
        {"the purge told", before_the_partner_hears, 1},
        {"another assigned", [&] { ASSERT_EQ(tu_muid_assign(w, 0, kSend, w->table_sema,
                                                            zeltest::add_tx_entry(w, 0, 0, 0), 8, key, &other_mu_id,
                                                            &other), 0); }, 0},
        {"purged without a disposition",
         [&] { ASSERT_EQ(tu_muid_purge(w, 0, kSend, w->table_sema, 0, other_mu_id, other), 0); }, 1},
        {"nothing owed", before_the_partner_hears, 0},
    };
    for (const auto& s : steps) {
        // The counter is read directly before and after the step, so neither the setup nor
        // check_registry has a part in the difference.
        const uint64_t before = zel::syncs_made();
        s.run();
        EXPECT_EQ(zel::syncs_made() - before, s.syncs) << s.step;
        check_registry(kSend);
    }
    EXPECT_EQ(mu_id, 5);
    EXPECT_EQ(other_mu_id, 6);
    EXPECT_EQ(reg(kSend).next_mu_id, 7);
}

// The receive side: a received MU_ID's records (its own, the registry's,
// the link to its secure-list entry) are left to a later sync, which the
// receive engine makes before it tells the partner anything: one for all.
TEST_F(muid_registry_test, each_step_of_a_received_mu_id_syncs_what_a_power_cut_needs) {
    reset(kRcv, 5);
    tws* w = ws[kRcv];
    int32_t ahead = TC_NO_ENTRY, next = TC_NO_ENTRY;
    tc_muid_entry link{};
    link.sl_entry_id = 9;
    const struct {
        const char* step;
        std::function<void()> run;
        uint64_t syncs;
    } steps[] = {
        {"received ahead of next_mu_id", [&] { ahead = receive(7); }, 0},
        {"received as next_mu_id", [&] { next = receive(5); }, 0},
        {"linked to its secure-list entry", [&] { ASSERT_EQ(tu_muid_update(w, 0, kRcv, w->table_sema, 5, next,
                                                                         MUID_UPD_SL_ENTRY, &link), 0); }, 0},
        {"before the partner hears", [&] { ASSERT_EQ(tu_sl_sync(w), 0); }, 1},
    };
    for (const auto& s : steps) {
        // The two arrivals and the link leave three steps with a difference of 0; the single
        // tu_sl_sync after them then counts as 1 for all they left open.
        const uint64_t before = zel::syncs_made();
        s.run();
        EXPECT_EQ(zel::syncs_made() - before, s.syncs) << s.step;
        check_registry(kRcv);
    }
    EXPECT_NE(ahead, TC_NO_ENTRY);
    EXPECT_EQ(entry(next).sl_entry_id, 9);
}

TEST_F(muid_registry_test, purging_next_mu_id_changes_nothing) {
    reset(kSend, 5);
    // State 5 gives the entry a running timer, so the snapshot covers an entry, a transmission
    // link and a timer list that the purge of MU_ID 6 might disturb.
    make_entry(kSend, 5, 5);   // next 6
    // The segment's size depends on its pool, so it is worked out from pool_max. The comparison
    // covers headers, entries and lock table alike, byte by byte.
    const auto seg_before = bytes_of(ws[0]->muid_seg, tc_muid_segment_size(ws[0]->muid_seg->pool.pool_max));
    const auto records_before = zeltest::all_mui_elements(ws[0], 256);
    const size_t mark = log().size();
    ASSERT_EQ(tu_muid_purge(ws[kSend], 0, kSend, ws[kSend]->table_sema, 0, 6, TC_NO_ENTRY), 0);
    EXPECT_EQ(bytes_of(ws[0]->muid_seg, seg_before.size()), seg_before);
    const auto records_after = zeltest::all_mui_elements(ws[0], 256);
    ASSERT_EQ(records_after.size(), records_before.size());
    for (size_t i = 0; i < records_after.size(); ++i) EXPECT_EQ(records_after[i].bytes, records_before[i].bytes);
    const std::string added = log().substr(mark);
    EXPECT_NE(added.find("] 40479 ZELTC031W: MU_ID 6 of connection CONN0 direction 0"), std::string::npos) << added;
    EXPECT_NE(added.find("] 40471 ZELTC023I: MU_ID 6 of connection CONN0 direction 0 purged."), std::string::npos)
        << added;
}

TEST_F(muid_registry_test, purging_below_next_sends_the_distribution_back_to_wait_with_its_timer) {
    reset(kSend, 5);
    int32_t index = make_entry(kSend, 5, 5);
    int32_t t = entry(index).tx_index;
    const uint16_t record = entry(index).record_id;
    // The ready state and the count of ready entries belong together: one ready distribution in
    // the queue means ready_count 1. Both are set by hand, as no resend runs in this test.
    tx(t).ready_state = 3;   // as a resend leaves it
    prty0().ready_count = 1;
    ASSERT_EQ(tu_muid_purge(ws[kSend], 0, kSend, ws[kSend]->table_sema, 0, 5, index), 0);
    // The distribution stays queued (count 1) but is no longer ready (ready_count 0), and its own
    // timer starts. It is the one entry on the connection's timer list, hence both head and tail.
    EXPECT_EQ(tx(t).ready_state, 0);
    EXPECT_EQ(prty0().ready_count, 0);
    EXPECT_EQ(prty0().count, 1);
    EXPECT_EQ(tx(t).muid_index, TC_NO_ENTRY);
    EXPECT_NE(tx(t).timer_start, 0u);
    EXPECT_EQ(ws[0]->txlist->conn[0].timer_head, t);
    EXPECT_EQ(ws[0]->txlist->conn[0].timer_tail, t);
    EXPECT_EQ(find(kSend, 5), TC_NO_ENTRY);
    // The entry goes back to the pool at once, since MU_ID 5 is below next_mu_id 6.
    EXPECT_EQ(ws[0]->muid_seg->pool.pool_used, 0);
    uint16_t rc = 0;
    zeltest::read_mui(ws[0], record, &rc);
    EXPECT_EQ(rc, CO_SECQ_NOT_FOUND);
    check_registry(kSend);
}

TEST_F(muid_registry_test, an_update_to_the_same_state_restarts_the_timer_and_logs_again) {
    reset(kRcv, 5);
    int32_t a = receive(5);
    int32_t b = receive(6);
    update_state(kRcv, 5, 5);
    update_state(kRcv, 6, 5);
    EXPECT_EQ(reg(kRcv).timer_head, a);
    // Put far into the past by hand, so that the restart shows even when both updates fall into
    // the same tick of the clock.
    entry(a).timer_start = 1;   // started long ago
    update_state(kRcv, 5, 5);
    EXPECT_GT(entry(a).timer_start, 1u);
    // Timers are listed in the order they were started. The restart takes the entry of MU_ID 5
    // from the head and puts it at the tail, leaving MU_ID 6 as the oldest.
    EXPECT_EQ(reg(kRcv).timer_head, b);
    EXPECT_EQ(reg(kRcv).timer_tail, a);
    EXPECT_EQ(count_of(log(), "MU_ID 5 of connection CONN0 direction 1 is now in state TRANSFER PENDING."), 2u);
    check_registry(kRcv);
}

TEST_F(muid_registry_test, suspending_a_resend_on_the_send_side_makes_it_a_resume) {
    reset(kSend, 5);
    int32_t index = make_entry(kSend, 5, 5);
    int32_t t = entry(index).tx_index;
    // Ready state 3 stands for a resend, again with the matching ready_count. Suspension turns it
    // into 2, and the count must stay 1 because the distribution is still ready, just for another
    // kind of sending.
    tx(t).ready_state = 3;
    prty0().ready_count = 1;
    tx(t).timer_start = 0;
    ws[kSend]->mu_id = 5;
    ws[kSend]->muid_index = index;
    EXPECT_EQ(ts_mu_id_reg(ws[kSend], TC_REG_SUSPENDED), TC_REGISTRY_DONE);
    EXPECT_EQ(tx(t).ready_state, 2);
    EXPECT_EQ(prty0().ready_count, 1);
    EXPECT_EQ(entry(index).timer_start, 0u);   // no timer while suspended on the send side
    check_registry(kSend);

    // A restart needs no timers, and gives the next instance.
    EXPECT_EQ(ts_mu_id_reg(ws[kSend], TC_REG_IN_TRANSIT), TC_REGISTRY_DONE);
    EXPECT_EQ(entry(index).instance, 2);
    EXPECT_NE(log().find("] 40473 ZELTC025I: MU_ID 5 on connection CONN0 restarted with MU instance 2."),
              std::string::npos);
    check_registry(kSend);
}

TEST_F(muid_registry_test, a_reset_with_an_entry_in_transit_ends_the_task_and_deletes_nothing) {
    reset(kRcv, 5);
    receive(6);
    receive(5);
    EXPECT_EXIT((void)tu_muid_reset(ws[kRcv], 0, kRcv, ws[kRcv]->table_sema, 1, nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("] 35845 "), std::string::npos);
    EXPECT_NE(log().find("tu_muid_reset"), std::string::npos);
    // The child shares the segment with this process, so an entry it had deleted before noticing
    // the one in transit would be missing here.
    EXPECT_NE(find(kRcv, 5), TC_NO_ENTRY);
    EXPECT_NE(find(kRcv, 6), TC_NO_ENTRY);
    check_registry(kRcv);
}

// A broken link found while deleting leaves both links of the entry as they
// were, so that no other task follows a half-cleared pair.
TEST_F(muid_registry_test, a_delete_that_finds_a_broken_queue_link_clears_no_link) {
    reset(kSend, 5);
    int32_t index = make_entry(kSend, 5, static_cast<uint16_t>(MUID_STATE::IN_TRANSIT));
    int32_t tx_index = entry(index).tx_index;
    ASSERT_GE(tx_index, 0);
    const uint8_t unit[4] = {1, 2, 3, 4};
    // Puts a unit on the queue without tying it to a MU_ID entry: the last argument is
    // TC_NO_ENTRY. That gives a valid queue index whose link back is wrong, once the entry is made
    // to point to it.
    ASSERT_EQ(tu_cmuq_write(ws[kSend], 0, kSend, ws[kSend]->table_sema, 0, sizeof unit, unit, TC_NO_ENTRY),
              TC_STEP_DONE);
    int32_t queued = ws[kSend]->cmuq_seg->head[0][kSend].first;
    ASSERT_GE(queued, 0);
    entry(index).cmuq_index = queued;   // the queue entry does not point back
    tws* w = ws[kSend];
    // The delete has no semaphore argument, so the statement takes the table semaphore first. The
    // child ends inside the delete; the checks after the log read the entries directly and do not
    // ask for that semaphore.
    EXPECT_EXIT(
        {
            tc_sema_take(w, w->table_sema, "test", "test");
            tu_muid_del(w, 0, kSend, 5, index);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("tu_muid_del"), std::string::npos);
    // The transmission link itself was in order. That it still stands shows that the delete checks
    // both links before it clears either.
    EXPECT_EQ(tx(tx_index).muid_index, index);
    EXPECT_EQ(entry(index).in_use, 1);
}

TEST_F(muid_registry_test, resets_initialise_mark_and_clear_the_registry_with_its_record) {
    const uint8_t stamp[20] = {0xE8, 0x07, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0, 1, 0, 0, 0, 0, 0};   // 2024-05-06 07:08:09
    EXPECT_EQ(reg(kSend).registry_flags, REG_NOT_INITIALISED);
    // No record may be written for a registry that was never reset.
    EXPECT_EXIT((void)tu_muid_reg_flag(ws[kSend], 0, kSend, ws[kSend]->table_sema, REG_RESYNCH_NEEDED, 0, nullptr),
                ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("tu_muid_wr_reg"), std::string::npos);

    size_t mark = log().size();
    // A reset with 0 clears the uninitialised flag, leaves the registry waiting for
    // resynchronisation and starts next_mu_id at 1. As it is the first reset, it also creates the
    // header's record.
    reset(kSend, 0, stamp);
    std::string added = log().substr(mark);
    EXPECT_NE(added.find("] 40474 "), std::string::npos) << added;
    EXPECT_NE(added.find("] 40476 ZELTC028I: MU_ID registry of connection CONN0 direction 0 reset; resynchronisation "
                         "time 2024-5-6 7:8:9."),
              std::string::npos)
        << added;
    EXPECT_EQ(reg(kSend).registry_flags, REG_RESYNCH_NEEDED);
    EXPECT_EQ(reg(kSend).next_mu_id, 1);
    const uint16_t record = reg(kSend).registry_record_id;
    EXPECT_EQ(zeltest::get16(zeltest::read_mui(ws[0], record), 44), 1);
    check_registry(kSend);

    mark = log().size();
    // A reset with a MU_ID above 0 ends the need to resynchronise. No stamp is passed, and the
    // message still shows the first one, so the earlier time is kept.
    reset(kSend, 1);
    added = log().substr(mark);
    EXPECT_EQ(added.find("] 40474 "), std::string::npos) << added;
    EXPECT_NE(added.find("] 40475 "), std::string::npos) << added;
    EXPECT_NE(added.find("] 40477 ZELTC029I: MU_ID registry of connection CONN0 direction 0 reset with next MU_ID 1; "
                         "resynchronisation time 2024-5-6 7:8:9."),
              std::string::npos)
        << added;
    EXPECT_EQ(reg(kSend).registry_flags, 0);
    EXPECT_EQ(reg(kSend).registry_record_id, record);   // rewritten in place
    check_registry(kSend);

    // Flags: only a change of 0x2 is mirrored; the old flags come back.
    uint16_t old = 0xFFFF;
    ASSERT_EQ(tu_muid_reg_flag(ws[kSend], 0, kSend, ws[kSend]->table_sema, REG_RESYNCH_CLAIMED, 0, &old), 0);
    EXPECT_EQ(old, 0);
    // The flags to set come first and those to clear second: the registry goes from CLAIMED to
    // NEEDED in one call, and old receives CLAIMED, the value before both changes.
    ASSERT_EQ(tu_muid_reg_flag(ws[kSend], 0, kSend, ws[kSend]->table_sema, REG_RESYNCH_NEEDED, REG_RESYNCH_CLAIMED,
                               &old),
              0);
    EXPECT_EQ(old, REG_RESYNCH_CLAIMED);
    EXPECT_EQ(reg(kSend).registry_flags, REG_RESYNCH_NEEDED);
    tc_muid_registry copy;
    ASSERT_EQ(tu_muid_reg_insp(ws[kSend], 0, kSend, ws[kSend]->table_sema, &copy), 0);
    EXPECT_EQ(bytes_of(&copy, sizeof copy), bytes_of(&reg(kSend), sizeof copy));
    check_registry(kSend);
}

TEST_F(muid_registry_test, ten_locks_fit_an_eleventh_ends_the_task) {
    tws* w = ws[kSend];
    // Fills the ten slots of this connection and direction with MU_IDs 10 to 100. The owner is
    // this live process, so no slot can be freed to make room for the eleventh.
    for (int32_t m = 1; m <= 10; ++m) EXPECT_EQ(tu_muid_lock(w, 0, kSend, w->table_sema, m * 10, 0), 0);
    EXPECT_EQ(tu_muid_lock(w, 0, kSend, w->table_sema, 30, 0), 1);   // already locked: refused at once
    EXPECT_EQ(tu_muid_lock(ws[kRcv], 0, kRcv, ws[kRcv]->table_sema, 30, 0), 0);   // the other direction is apart
    EXPECT_EXIT((void)tu_muid_lock(w, 0, kSend, w->table_sema, 110, 0), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("function tu_muid_try_lock, module moxtucmn"), std::string::npos) << log();
}

TEST_F(muid_registry_test, a_full_lock_table_first_frees_the_locks_of_ended_processes) {
    tws* w = ws[kSend];
    for (int32_t m = 1; m <= 10; ++m) ASSERT_EQ(tu_muid_lock(w, 0, kSend, w->table_sema, m * 10, 0), 0);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaps the child, so that the pid used below belongs to a process that has ended and is gone.
    waitpid(gone, nullptr, 0);
    tc_lock_owner* owners = zeltest::lock_owners(0, kSend);
    owners[2] = zeltest::ended_owner(gone);   // MU_IDs 30 and 70 were locked by a task that was killed since
    // A matching pid is not enough to keep a lock: this owner has the pid of the running test and
    // still has to count as ended.
    owners[6] = zeltest::ended_owner(getpid());   // ... and one whose pid a live process has now
    EXPECT_EQ(tu_muid_lock(w, 0, kSend, w->table_sema, 110, 0), 0);
    const int32_t* slots = w->muid_seg->lock_table.slot[0][kSend];
    // Slots 2 and 6 are taken out and the rest move down without a gap, which leaves eight locks.
    // 110 takes the ninth slot and the tenth stays empty.
    const int32_t expected[10] = {10, 20, 40, 50, 60, 80, 90, 100, 110, 0};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(slots[k], expected[k]) << k;
}

TEST_F(muid_registry_test, unlocking_moves_the_later_slots_and_their_owners_down) {
    tws* w = ws[kSend];
    for (int32_t m = 1; m <= 10; ++m) ASSERT_EQ(tu_muid_lock(w, 0, kSend, w->table_sema, m, 0), 0);
    int32_t* slots = w->muid_seg->lock_table.slot[0][kSend];
    tc_lock_owner* owners = zeltest::lock_owners(0, kSend);
    ASSERT_NE(owners, nullptr);
    const tc_lock_owner me = zeltest::own_lock_owner();
    EXPECT_EQ(me.pid, getpid());
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(zeltest::same_owner(owners[k], me)) << k;
    // The ten slots all belong to this process and would look alike after a move. Numbering the
    // pids 1000 to 1009 shows which owner went where, while the tokens stay as they were.
    for (int k = 0; k < 10; ++k) owners[k].pid = 1000 + k;   // tell the owners apart
    // Removes the fourth slot: MU_ID 5 must arrive there with owner 1004, not with 1003, and the
    // freed last slot must lose its owner too. A slot that moved without its owner would tie a
    // lock to the wrong process.
    ASSERT_EQ(tu_muid_unlock(w, 0, kSend, w->table_sema, 4), 0);
    const int32_t want_slots[10] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 0};
    const int32_t want_owners[10] = {1000, 1001, 1002, 1004, 1005, 1006, 1007, 1008, 1009, 0};
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(slots[k], want_slots[k]) << k;
        EXPECT_EQ(owners[k].pid, want_owners[k]) << k;
        EXPECT_EQ(owners[k].token, k < 9 ? me.token : 0u) << k;
    }
    EXPECT_EQ(tu_muid_chk_lock(w, 0, kSend, 4), 0);
    EXPECT_EQ(tu_muid_chk_lock(w, 0, kSend, 5), 1);
    // The slots follow the order of locking, not of the MU_IDs: 4 goes behind 10 into the last
    // slot.
    ASSERT_EQ(tu_muid_lock(w, 0, kSend, w->table_sema, 4, 0), 0);   // back into the free slot
    EXPECT_EQ(slots[9], 4);
    EXPECT_TRUE(zeltest::same_owner(owners[9], me));
    // Unlocking a MU_ID that is not locked counts as an internal error and ends the task, so
    // callers unlock what they hold and no more.
    EXPECT_EXIT((void)tu_muid_unlock(w, 0, kSend, w->table_sema, 77), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("function tu_muid_unlock, module moxtucmn"), std::string::npos) << log();
}

TEST_F(muid_registry_test, records_follow_every_change_of_entries_and_headers) {
    tws* s = ws[kSend];
    tws* r = ws[kRcv];
    reset(kSend, 1);
    check_registry(kSend);
    reset(kRcv, 1);
    check_registry(kRcv);

    // Send side: three assignments with their own distributions.
    int32_t mu[3], index[3], t[3];
    for (int i = 0; i < 3; ++i) {
        // Each assignment gets a distribution of its own, because a transmission entry can name
        // one MU_ID entry.
        t[i] = zeltest::add_tx_entry(s, 0, 0, 0);
        const uint8_t key[8] = {'S', 'L', 'K', 'E', 'Y', '0', '0', static_cast<uint8_t>('1' + i)};
        ASSERT_EQ(tu_muid_assign(s, 0, kSend, s->table_sema, t[i], static_cast<uint16_t>(20 + i), key, &mu[i],
                                 &index[i]),
                  0);
        EXPECT_EQ(mu[i], i + 1);
        check_registry(kSend);
        // The assignment returns with its MU_ID locked, and releasing it is the caller's part.
        // Without this the three locks would stay in the table for the rest of the test.
        ASSERT_EQ(tu_muid_unlock(s, 0, kSend, s->table_sema, mu[i]), 0);
    }
    EXPECT_EQ(reg(kSend).next_mu_id, 4);
    EXPECT_EQ(tu_muid_active(s, 0, kSend, s->table_sema, 0), 3);

    // Every field the update mask selects reaches the record.
    tc_muid_entry image{};
    image.state = 5;
    image.instance = 9;
    image.sl_entry_id = 0x1234;
    std::memcpy(image.sl_entry_key, "ABCDEFGH", 8);
    image.sense_code = 0x08640000;
    image.conv_failed = 1;
    image.disposition = 4;
    // One image serves all masks, as each call copies the selected field and leaves the others.
    // State comes last; checking after each call points to the field whose record was not
    // rewritten.
    for (uint16_t mask : {MUID_UPD_INSTANCE, MUID_UPD_SL_ENTRY, MUID_UPD_SENSE, MUID_UPD_CONV_FAILED,
                          MUID_UPD_DISPOSITION, MUID_UPD_STATE}) {
        ASSERT_EQ(tu_muid_update(s, 0, kSend, s->table_sema, mu[0], index[0], mask, &image), 0);
        check_registry(kSend);
    }
    EXPECT_EQ(entry(index[0]).instance, 9);
    EXPECT_EQ(entry(index[0]).sense_code, 0x08640000u);
    EXPECT_EQ(entry(index[0]).disposition, 4);

    int16_t diff = 0;
    ASSERT_EQ(tu_muid_instance(s, 0, kSend, s->table_sema, mu[1], index[1], 5, &diff), 0);
    // The difference is the given instance less the stored one, 5 - 1 = 4; above 0 means newer.
    EXPECT_EQ(diff, 4);
    EXPECT_EQ(entry(index[1]).instance, 1);   // the send side never stores it
    // The restart is for a suspended MU_ID, so the state is set to 3 first.
    update_state(kSend, mu[1], 3);
    check_registry(kSend);
    ASSERT_EQ(tu_muid_restart(s, 0, kSend, s->table_sema, mu[1], index[1]), 0);
    check_registry(kSend);
    ASSERT_EQ(tu_muid_purge(s, 0, kSend, s->table_sema, 0, mu[2], index[2]), 0);
    check_registry(kSend);
    // The same kind of purge as the line before, now through the handler, which reads the MU_ID
    // and index from the workspace. With MU_IDs 1 and 3 gone, MU_ID 2 is the one still active.
    s->mu_id = mu[0];
    s->muid_index = index[0];
    EXPECT_EQ(ts_mu_id_reg(s, TC_REG_PURGED), TC_REGISTRY_DONE);
    check_registry(kSend);
    EXPECT_EQ(tu_muid_active(s, 0, kSend, s->table_sema, 0), 1);

    // Receive side: arrivals out of order, terminations, a newer instance.
    int32_t ri = 0;
    // A termination for a MU_ID that never arrived makes an entry for it. MU_ID 3 is ahead of
    // next_mu_id 1, which therefore does not move until 1 and 2 have come; the arrival of 2 then
    // passes 3 as well and gives 4.
    ASSERT_EQ(tu_muid_term_nr(r, 0, kRcv, r->table_sema, 3, 1, &ri), 0);
    check_registry(kRcv);
    EXPECT_EQ(reg(kRcv).next_mu_id, 1);
    EXPECT_NE(entry(ri).timer_start, 0u);
    receive(1);
    receive(2, 2);
    EXPECT_EQ(reg(kRcv).next_mu_id, 4);
    // The stored instance is 2 and the given one 3, so the difference is 1. The receive side
    // stores the newer instance, and the record has to follow it.
    ASSERT_EQ(tu_muid_instance(r, 0, kRcv, r->table_sema, 2, find(kRcv, 2), 3, &diff), 0);
    EXPECT_EQ(diff, 1);
    check_registry(kRcv);
    r->mu_id = 1;
    r->muid_index = find(kRcv, 1);
    EXPECT_EQ(tr_muid_reg(r, TC_REG_SUSPENDED), TC_REGISTRY_DONE);
    check_registry(kRcv);
    receive(6);
    // MU_ID 6 is ahead of next_mu_id 4 and keeps its entry as PURGED, while 1, 2 and 3 in the loop
    // below are behind it and lose theirs.
    ASSERT_EQ(tu_muid_purge(r, 0, kRcv, r->table_sema, 0, 6, find(kRcv, 6)), 0);   // stays, PURGED
    check_registry(kRcv);
    for (int32_t m : {1, 2, 3}) {
        ASSERT_EQ(tu_muid_purge(r, 0, kRcv, r->table_sema, 0, m, find(kRcv, m)), 0);
        check_registry(kRcv);
    }
    reset(kRcv, 0);
    check_registry(kRcv);
    reset(kRcv, 1);   // the PURGED 6 goes now
    EXPECT_EQ(find(kRcv, 6), TC_NO_ENTRY);
    check_registry(kRcv);

    // The held flag: purging inside the caller's semaphore.
    tc_sema_take(s, s->table_sema, "test", "test");
    EXPECT_EQ(tu_muid_active(s, 0, kSend, s->table_sema, 1), 1);
    // The 1 tells the purge that the caller holds the table semaphore already, as in the count
    // before it. With 0 it would try to take the semaphore a second time.
    ASSERT_EQ(tu_muid_purge(s, 0, kSend, s->table_sema, 1, mu[1], index[1]), 0);
    tc_sema_give(s, s->table_sema, "test", "test");
    check_registry(kSend);
    // Both directions draw from one pool, so a 0 shows that neither side left an entry behind.
    EXPECT_EQ(ws[0]->muid_seg->pool.pool_used, 0);
    EXPECT_EQ(log().find("<?>"), std::string::npos);
}

TEST_F(muid_registry_test, a_full_pool_logs_40480_and_ends_every_task) {
    tws* r = ws[kRcv];
    reset(kRcv, 1);
    const uint16_t pool_max = r->muid_seg->pool.pool_max;
    // Receives MU_IDs in order until one more than the pool holds. The loop runs in the child, and
    // the message must name MU_ID pool_max + 1, which shows that the whole pool could be used
    // before the failure.
    EXPECT_EXIT(
        {
            int32_t index = 0;
            for (int32_t m = 1; m <= pool_max + 1; ++m) tu_muid_receive(r, 0, kRcv, r->table_sema, m, 1, &index);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(log().find("] 40480 ZELTC032E: MU_ID pool full: MU_ID " + std::to_string(pool_max + 1) +
                         " of connection CONN0 direction 1"),
              std::string::npos);
    EXPECT_NE(log().find("] 40494 "), std::string::npos);
    // A full pool concerns all tasks, unlike an invalid request, so here the shutdown flag has to
    // be set.
    EXPECT_EQ(tc_get_shutdown(r->ctl), 1);
}

TEST_F(muid_registry_test, a_failed_record_write_logs_its_message_and_ends_every_task) {
    tws* r = ws[kRcv];
    tws* s = ws[kSend];
    reset(kRcv, 5);
    const int32_t five = receive(5);
    // The messages name the record by its id, so the ids are read while the entry and the header
    // are intact.
    const std::string rec = std::to_string(entry(five).record_id);
    const std::string reg_rec = std::to_string(reg(kRcv).registry_record_id);
    struct failing {
        tws* w;
        std::string expected;
        std::function<void()> op;
    };
    // Five ways to write a record: add, update and delete one of a MU_ID, update a header's and
    // add a header's. The last needs a registry without a record, which is why it uses the send
    // side, not reset in this test.
    const failing cases[] = {
        {r, "] 40481 ZELTC033E: Adding the MU_ID record of MU_ID 7, connection CONN0 direction 1 failed with result 6",
         [&] {
             int32_t index = 0;
             tu_muid_receive(r, 0, kRcv, r->table_sema, 7, 1, &index);
         }},
        {r, "] 40482 ZELTC034E: Updating MU_ID record " + rec + " of MU_ID 5, connection CONN0 direction 1 failed "
            "with result 6", [&] { update_state(kRcv, 5, 3); }},
        {r, "] 40483 ZELTC035E: Deleting MU_ID record " + rec + " of MU_ID 5, connection CONN0 direction 1 failed "
            "with result 6", [&] { tu_muid_purge(r, 0, kRcv, r->table_sema, 0, 5, five); }},
        {r, "] 40485 ZELTC037E: Updating MU_ID registry record " + reg_rec + " of connection CONN0 direction 1 "
            "failed with result 6", [&] { tu_muid_reg_flag(r, 0, kRcv, r->table_sema, REG_RESYNCH_NEEDED, 0, nullptr); }},
        {s, "] 40484 ZELTC036E: Adding the MU_ID registry record of connection CONN0 direction 0 failed with result 6",
         [&] { tu_muid_reset(s, 0, kSend, s->table_sema, 1, nullptr); }},
    };
    for (const failing& c : cases) {
        const size_t mark = log().size();
        EXPECT_EXIT(
            {
                c.w->mui_queue = 0;   // no such queue: every write fails
                c.op();
            },
            ::testing::ExitedWithCode(0), "");
        const std::string added = log().substr(mark);
        EXPECT_NE(added.find(c.expected), std::string::npos) << added;
        EXPECT_NE(added.find("] 40494 "), std::string::npos) << added;
        EXPECT_EQ(tc_get_shutdown(r->ctl), 1);
        // Taken back so that the next case has to set the flag itself.
        tc_set_shutdown(r->ctl, 0);
    }
}

TEST_F(muid_registry_test, states_and_events_convert_both_ways) {
    // Indexed by state. Places 0 and 1 are not used by the loop: 0 is no state, and state 1 gives
    // a different event on each side, which the checks after the loop cover.
    const TC_EVENT events[11] = {0, 0, 403, 413, 414, 409, 411, 412, 410, 415, 416};
    for (uint16_t state = 2; state <= 10; ++state) {
        EXPECT_EQ(tu_muid_toevent(ws[kSend], state), events[state]);
        EXPECT_EQ(tu_muid_toevent(ws[kRcv], state), events[state]);
        EXPECT_EQ(tu_muid_tostate(ws[kSend], events[state]), state);
    }
    // State 1 becomes not assigned for the sender and not received for the receiver. The way back
    // does not depend on the side: both events give 1, even on the send side.
    EXPECT_EQ(tu_muid_toevent(ws[kSend], 1), TC_REG_NOT_ASSIGNED);
    EXPECT_EQ(tu_muid_toevent(ws[kRcv], 1), TC_REG_NOT_RECEIVED);
    EXPECT_EQ(tu_muid_tostate(ws[kSend], TC_REG_NOT_ASSIGNED), 1);
    EXPECT_EQ(tu_muid_tostate(ws[kSend], TC_REG_NOT_RECEIVED), 1);
    EXPECT_EXIT((void)tu_muid_toevent(ws[kSend], 11), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((void)tu_muid_toevent(ws[kSend], 0), ::testing::ExitedWithCode(0), "");
    // Events about instances describe a comparison and not a state of the MU_ID, so there is
    // nothing to convert them to.
    EXPECT_EXIT((void)tu_muid_tostate(ws[kSend], TC_REG_INSTANCE), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT((void)tu_muid_tostate(ws[kSend], TC_REG_INSTANCE_NEWER), ::testing::ExitedWithCode(0), "");
}

TEST_F(muid_registry_test, damaged_links_end_the_task_instead_of_being_followed) {
    reset(kRcv, 1);
    int32_t a = receive(1);
    receive(2);
    int32_t c = receive(3);
    // Hides the fixture's find and leaves out its result check, as the call is expected to end the
    // process and not to return.
    auto find = [&](int32_t mu_id) {
        int32_t index = 0;
        tu_muid_find(ws[kRcv], 0, kRcv, ws[kRcv]->table_sema, mu_id, &index);
    };
    // A lookup walks from the end nearer its MU_ID: 2 from the head, 3 from
    // the tail, each across the damaged link.
    const int32_t next = entry(a).next;
    entry(a).next = 30000;   // outside the pool
    EXPECT_EXIT(find(2), ::testing::ExitedWithCode(0), "");
    // Mended before the next damage, so that each exit has one cause.
    entry(a).next = next;
    entry(c).prev = 30000;
    EXPECT_EXIT(find(3), ::testing::ExitedWithCode(0), "");
    // An index inside the pool but pointing to itself: a range check alone would accept it and the
    // count would go round without end. The walk starts at the head, so it meets this before the
    // damaged entry at the tail.
    entry(a).next = a;   // a cycle
    EXPECT_EXIT((void)tu_muid_active(ws[kRcv], 0, kRcv, ws[kRcv]->table_sema, 0), ::testing::ExitedWithCode(0), "");
    // One message for each of the three exits, so none of them ended for some other reason.
    EXPECT_EQ(count_of(log(), "] 35845 "), 3u);
}

}  // namespace
