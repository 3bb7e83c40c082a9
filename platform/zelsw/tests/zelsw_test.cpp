// The scheduled-work stand-in: segment, lock, connection passes, chains and
// moves, through the library's calls and its administration program.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zelsw/sw_admin.h"
#include "platform/zelsw/tests/sw_lock_holder.h"
#include "tests/support/node_fixture.h"
#include "zel_node.h"
#include "zelco.h"

#include "zelsw.h"

namespace {

// Exercises the scheduled-work segment from three sides: the library's calls, the administration
// functions in this process, and the zelswadm program run as a child. The fixture creates a small
// segment in a temporary node, opens it and enters each test with the lock already held. A test
// that lets a program or another process work on the segment must therefore unlock first, and lock
// again before it reads chains through the library. The tests outside the fixture build their own
// node and hold no lock, so they can run the program straight away.
struct sw_test : ::testing::Test {
    zeltest::temp_node node;
    // Declared after node, so the node exists before the task starts and is still there when the
    // destructor ends the task.
    void* ws = co_init_task("zelsts", 64, 0);
    sw_context c{};

    // 4 queues, 8 entries, 2 tasks and a lock wait of 0 s. Later checks count free entries from
    // the 8, and with no wait an attempt on a held lock fails at once instead of stalling the
    // test.
    void SetUp() override {
        ASSERT_EQ(zelsw::create(node.dir(), 4, 8, 2, 0), 0);
        ASSERT_EQ(sw_open(ws, &c), SW_OK);
        ASSERT_EQ(sw_lock(ws, &c), SW_OK);
    }
    ~sw_test() override { (void)coi_term_task(ws, 0); }  // the test is over

    // Gives the program's exit code, or -1 when a signal ended it, which matches no expected code.
    // The caller must have released the lock, as the program takes it itself and would time out.
    int admin(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::vector<std::string> argv{zeltest::bin_path("zelswadm")};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = zeltest::run_program(argv, out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // With the default index the library has only the name to find the queue by.
    static sw_conn_id id_of(const char* name, uint16_t index = SW_NONE) {
        sw_conn_id id{};
        std::strncpy(id.name, name, sizeof id.name);
        id.index = index;
        return id;
    }
    // The record ids along a chain.
    std::vector<uint16_t> records(const sw_chain_head& chain) {
        // Needs the lock: without it sw_get_ptr gives null, which is used unchecked here. The ids
        // come out in chain order, so comparing them checks the links as well as the contents.
        std::vector<uint16_t> out;
        for (uint16_t w = sw_get_head(ws, &c, &chain); w != SW_NONE; w = sw_get_next(ws, &c, &chain, w))
            out.push_back(sw_get_ptr(ws, &c, 0, w)->recptr);
        return out;
    }
};

// A record that the STS sender could never read is refused with the size it
// needs, and leaves nothing behind.
TEST_F(sw_test, the_administration_program_refuses_a_record_too_short_for_its_fields) {
    EXPECT_EQ(sw_unlock(ws, &c), SW_OK);
    ASSERT_EQ(admin({"conn", "PARTNER1"}), 0);
    // Long enough for the fixed fields but not for the data it announces: 548 + 64 = 612 bytes, 12
    // more than the file has.
    std::string no_room(600, '\0');
    no_room[412] = 64;   // 64 bytes of correlation data from byte 548
    const std::string file = node.path("no_room");
    std::ofstream(file, std::ios::binary) << no_room;
    struct row {
        std::vector<std::string> how;
        int exit;
        const char* says;
    };
    // 547 and 548 are the two sides of the limit. The accepted row comes last on purpose: it still
    // gets work 0 and record 0, so the refused ones used up neither an entry nor a record.
    const row rows[] = {
        {{"--size", "100"}, 1, "a request record of 100 bytes is too short for its fields: it needs 548 bytes"},
        {{"--size", "547"}, 1, "a request record of 547 bytes is too short for its fields: it needs 548 bytes"},
        {{"--record", file}, 1, "a request record of 600 bytes is too short for its fields: it needs 612 bytes"},
        {{"--size", "548"}, 0, "work 0 record 0"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args{"schedule", "PARTNER1", "high"};
        args.insert(args.end(), r.how.begin(), r.how.end());
        std::string out;
        EXPECT_EQ(admin(args, &out), r.exit) << out;
        EXPECT_NE(out.find(r.says), std::string::npos) << out;
    }
    ASSERT_EQ(sw_lock(ws, &c), SW_OK);
    const sw_conn_id id = id_of("PARTNER1");
    // chain[1] is the HIGH chain.
    EXPECT_EQ(records(sw_get_q_ptr(ws, &c, &id)->chain[1]), std::vector<uint16_t>{0});
}

TEST_F(sw_test, the_administration_program_schedules_and_shows_the_queues) {
    EXPECT_EQ(sw_unlock(ws, &c), SW_OK);
    ASSERT_EQ(admin({"conn", "PARTNER1", "--rb", "RB.ONE"}), 0);
    ASSERT_EQ(admin({"conn", "PARTNER1"}), 1);                      // already there
    ASSERT_EQ(admin({"conn", "WAY/TOO/LONG/A/NAME"}), 1);
    // The low request goes first and so gets entry 0 and record 0, although show lists the MAX
    // chain before it.
    ASSERT_EQ(admin({"schedule", "PARTNER1", "low", "--size", "600"}), 0);
    ASSERT_EQ(admin({"schedule", "PARTNER1", "max", "--end", "-5"}), 0);
    ASSERT_EQ(admin({"schedule", "NOSUCH", "max"}), 1);
    co_secq_handle queue = 0;
    ASSERT_EQ(co_open_secq(ws, "ZELSHSCH", &queue, 128, 512, "D "), 0);
    // Room for every possible id, so the listing cannot be cut short.
    std::vector<uint16_t> kept(CO_SECQ_ID_COUNT);
    uint32_t count = 0;
    ASSERT_EQ(co_list_secq(ws, queue, kept.data(), CO_SECQ_ID_COUNT, &count), 0);
    EXPECT_EQ(co_close_secq(ws, queue), 0);
    // Without this the unused slots would take part in the comparison as zeros.
    kept.resize(count);
    EXPECT_EQ(kept, (std::vector<uint16_t>{0, 1}));   // no record left behind for the refused request
    ASSERT_EQ(admin({"hold", "PARTNER1", "on"}), 0);
    ASSERT_EQ(admin({"quiesce", "on"}), 0);
    std::string out;
    ASSERT_EQ(admin({"show"}, &out), 0);
    EXPECT_NE(out.find("STS state 2 (quiesced), tasks running 0 of 2"), std::string::npos) << out;
    EXPECT_NE(out.find("connection PARTNER1 (queue 0) state 3 flags 0004"), std::string::npos) << out;
    // The end time depends on the clock, so the expected text stops right after the dots. The
    // missing start shows as a dash.
    EXPECT_NE(out.find("  MAX (1)\n    entry 1 record 1 flags 0000 window -.."), std::string::npos) << out;
    EXPECT_NE(out.find("  LOW (1)\n    entry 0 record 0 flags 0000 window -..-"), std::string::npos) << out;
    // One line only: the repeated name and the overlong one left no record.
    EXPECT_EQ(zeltest::read_file(node.path("db/connections")), "PARTNER1 RB.ONE\n");
}

TEST_F(sw_test, each_pass_offers_every_connection_once_and_skips_live_servers) {
    for (const char* name : {"A", "B", "C", "D"}) ASSERT_EQ(zelsw::add_queue(&c, name, nullptr), 0);
    // B is served by this (live) process; C's server died.
    sw_conn_id bid = id_of("B");
    // The pointer leads into the segment itself, so the changes below are what the library sees.
    sw_conn_queue* b = sw_get_q_ptr(ws, &c, &bid);
    b->flags |= SW_Q_ACTIVE;
    b->owner_pid = static_cast<uint32_t>(getpid());
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    // The wait matters: until it is reaped, an ended child still occupies its process id and could
    // pass for a live one.
    waitpid(dead, nullptr, 0);
    sw_conn_id cid = id_of("C");
    sw_conn_queue* cq = sw_get_q_ptr(ws, &c, &cid);
    cq->flags |= SW_Q_ACTIVE | SW_Q_FAILED;
    cq->owner_pid = static_cast<uint32_t>(dead);
    // D's server died too, and its process id came back to another process.
    sw_conn_id did = id_of("D");
    sw_conn_queue* dq = sw_get_q_ptr(ws, &c, &did);
    dq->flags |= SW_Q_ACTIVE;
    // Records this process as the owner together with its start time.
    ASSERT_EQ(sw_state_change(ws, &c, &did), SW_OK);
    ASSERT_NE(dq->owner_start, 0u);
    // The process id still belongs to a live process, this one, so only the start time can show
    // that the server is gone.
    dq->owner_start -= 1;

    // The second pass must offer the same three again, which shows that being offered changes
    // nothing in a queue. B is left out because its owner is alive.
    for (int pass = 0; pass < 2; ++pass) {
        std::string offered;
        sw_conn_id id{};
        while (sw_what_q_next(ws, &c, &id) == SW_OK) offered += id.name;
        EXPECT_EQ(offered, "ACD") << pass;
        EXPECT_EQ(id.index, SW_NONE);
    }
    // A new server takes C over: the failure mark goes.
    ASSERT_EQ(sw_state_change(ws, &c, &cid), SW_OK);
    EXPECT_EQ(cq->flags & SW_Q_FAILED, 0);
    // The dead server's process id was replaced by that of the caller.
    EXPECT_EQ(cq->owner_pid, static_cast<uint32_t>(getpid()));
}

TEST_F(sw_test, chains_keep_order_through_unlink_complete_and_moves) {
    ASSERT_EQ(zelsw::add_queue(&c, "A", nullptr), 0);
    const sw_exec_window open{};
    sw_exec_window later{};
    // An hour ahead, so the window stays shut for the whole test.
    later.start = static_cast<uint32_t>(time(nullptr) + 3600);
    uint16_t w[4];
    ASSERT_EQ(zelsw::schedule(&c, "A", SW_CHAIN_HIGH, 10, later, &w[0]), 0);
    // Entry w[i] carries record 10 + i, which lets the checks below follow an entry by its record
    // after its index has changed.
    for (uint16_t i = 1; i < 4; ++i) ASSERT_EQ(zelsw::schedule(&c, "A", SW_CHAIN_HIGH, uint16_t(10 + i), open, &w[i]), 0);
    sw_conn_id id = id_of("A");
    sw_conn_queue* q = sw_get_q_ptr(ws, &c, &id);
    EXPECT_EQ(records(q->chain[1]), (std::vector<uint16_t>{10, 11, 12, 13}));
    EXPECT_EQ(sw_geth_q(ws, &c, &id), w[1]);   // the first entry's window has not opened

    ASSERT_EQ(sw_unlnk_q_entry(ws, &c, w[2]), SW_OK);
    EXPECT_EQ(sw_unlnk_q_entry(ws, &c, w[2]), SW_BAD_ID);   // no longer on a chain
    // An entry can be on one chain at a time, so it goes to the completed chain only after the
    // unlink.
    ASSERT_EQ(sw_add_to_tail(ws, &c, &c.header->completed, w[2]), SW_OK);
    EXPECT_EQ(records(q->chain[1]), (std::vector<uint16_t>{10, 11, 13}));
    EXPECT_EQ(records(c.header->completed), (std::vector<uint16_t>{12}));

    // An index held outside the chains has to follow the entry when it moves. The slot number must
    // change below while the record stays 13.
    q->current_work = w[3];
    ASSERT_EQ(zelsw::move_entries(&c), 0);
    EXPECT_EQ(records(q->chain[1]), (std::vector<uint16_t>{10, 11, 13}));
    EXPECT_NE(q->current_work, w[3]);
    EXPECT_EQ(sw_get_ptr(ws, &c, 0, q->current_work)->recptr, 13);
    // Three entries on the HIGH chain and one completed are in use. The move took new slots and
    // gave the old ones back, so the count is the same as before it.
    EXPECT_EQ(c.header->free_count, 8 - 4);

    // Nothing is handed out without the lock.
    EXPECT_EQ(sw_unlock(ws, &c), SW_OK);
    EXPECT_EQ(sw_get_q_ptr(ws, &c, &id), nullptr);
    EXPECT_EQ(sw_get_ptr(ws, &c, 0, w[1]), nullptr);
}

TEST_F(sw_test, a_dead_holder_leaves_entries_it_took_off_their_chains_for_good_where_they_are) {
    // A holder unlinks one entry and discards it, or unlinks one and lets the
    // lock go; then it (or the next holder) dies with the lock. Neither entry
    // was in the middle of a move: the next holder puts neither back.
    ASSERT_EQ(zelsw::add_queue(&c, "A", nullptr), 0);
    uint16_t w[3];
    for (uint16_t i = 0; i < 3; ++i) ASSERT_EQ(zelsw::schedule(&c, "A", SW_CHAIN_HIGH, uint16_t(20 + i), {}, &w[i]), 0);
    // The children below take the lock themselves, and with a wait of 0 s they would fail if it
    // were still held here.
    EXPECT_EQ(sw_unlock(ws, &c), SW_OK);
    // Runs fn in a child that has its own task and context and holds the lock, then lets it end
    // without closing anything. True means that the child opened, locked and ran fn to its end;
    // the other exit codes tell which step failed. The parent waits for the child, so the holder
    // is dead before anyone locks again.
    auto in_child = [](const std::function<void(void*, sw_context&)>& fn) {
        pid_t pid = fork();
        if (pid == 0) {
            void* mine = co_init_task("holder", 16, 0);
            sw_context other{};
            if (sw_open(mine, &other) != SW_OK || sw_lock(mine, &other) != SW_OK) _exit(1);
            fn(mine, other);
            _exit(0);   // with the lock
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // Record 20 is taken off its chain and its entry goes back to the free list.
    ASSERT_TRUE(in_child([&](void* mine, sw_context& other) {
        if (sw_unlnk_q_entry(mine, &other, w[0]) != SW_OK) _exit(2);
        zelsw::free_entry(&other, w[0]);
    }));
    // Record 21 is only taken off. The unlock in between completes that step, so the lock the
    // child dies with is a second one, under which it changed nothing.
    ASSERT_TRUE(in_child([&](void* mine, sw_context& other) {
        if (sw_unlnk_q_entry(mine, &other, w[1]) != SW_OK) _exit(2);
        EXPECT_EQ(sw_unlock(mine, &other), SW_OK);
        if (sw_lock(mine, &other) != SW_OK) _exit(3);
    }));
    // This lock follows a dead holder, so whatever the library puts right has happened before the
    // checks.
    ASSERT_EQ(sw_lock(ws, &c), SW_OK);
    sw_conn_id id = id_of("A");
    EXPECT_EQ(records(sw_get_q_ptr(ws, &c, &id)->chain[1]), (std::vector<uint16_t>{22}));
    EXPECT_EQ(records(c.header->completed), (std::vector<uint16_t>{}));
    // The entry of record 21 is on no chain but is not free either. It and the one of record 22
    // are the two in use.
    EXPECT_EQ(c.header->free_count, 8 - 2);
}

TEST_F(sw_test, execution_windows_open_and_pass) {
    // Read once for all cases. The open window reaches ten seconds to either side, so a clock tick
    // during the test does not change the result.
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    struct {
        uint32_t start, end;
        uint16_t result;
    } cases[] = {
        {0, 0, SW_WND_OPEN},           {now - 10, now + 10, SW_WND_OPEN}, {now + 60, 0, SW_WND_NOT_YET},
        {0, now - 1, SW_WND_PASSED},   {now - 20, now - 10, SW_WND_PASSED},
    };
    // A zero bound leaves that side open: both zero is open at any time, and a start alone has no
    // end to pass.
    for (const auto& k : cases) {
        sw_exec_window wnd{};
        wnd.start = k.start;
        wnd.end = k.end;
        EXPECT_EQ(sw_in_exec_wnd(ws, &wnd, 0), k.result) << k.start << ".." << k.end;
    }
}

TEST_F(sw_test, the_lock_times_out_while_held_and_is_freed_when_its_holder_dies) {
    // The child must be able to get the lock, and it makes only one attempt.
    EXPECT_EQ(sw_unlock(ws, &c), SW_OK);
    zeltest::sw_lock_holder holder;
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(sw_lock(ws, &c), SW_LOCK_TIMEOUT);   // lock_wait is 0 s in this segment
    // A failed attempt must not leave the context marked as the holder.
    EXPECT_EQ(c.lock_held, 0);
    holder.kill_now();
    // A longer wait for the next call, so that the test does not depend on the lock being free at
    // the first try.
    c.header->lock_wait = 30;
    EXPECT_EQ(sw_lock(ws, &c), SW_OK);
}

// A program that opens the library many times (the administration program
// once per command) keeps no descriptor and no lock from the earlier opens.
TEST_F(sw_test, close_gives_back_the_lock_and_its_descriptor) {
    // Closed while still holding the lock from SetUp, which is the case that matters here.
    sw_close(ws, &c);
    EXPECT_EQ(c.lock_fd, 0);
    // The iterator's own descriptor is counted too, but in both counts, so it cancels out.
    auto open_fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const auto before = open_fds();
    // The lock wait is 0 s, so a lock left over from the previous round fails the next sw_lock at
    // once, and even one lost descriptor per round would add 50 to the count.
    for (int i = 0; i < 50; ++i) {
        sw_context other{};
        ASSERT_EQ(sw_open(ws, &other), SW_OK);
        ASSERT_EQ(sw_lock(ws, &other), SW_OK) << "a closed context still held the lock";
        sw_close(ws, &other);
    }
    EXPECT_EQ(open_fds(), before);
}

// The node is made but zelsw::create is not run. Locking a context that never opened must give the
// same code instead of touching a segment.
TEST(sw_open, refuses_a_node_without_the_segment) {
    zeltest::temp_node node;
    void* ws = co_init_task("zelsts", 64, 0);
    sw_context c{};
    EXPECT_EQ(sw_open(ws, &c), SW_NO_MEMORY);
    EXPECT_EQ(sw_lock(ws, &c), SW_NO_MEMORY);
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

}  // namespace

namespace {

// What zelswadm refuses says what was wrong and what makes it right.
TEST(zelswadm, refusals_name_what_is_missing_or_wrong) {
    zeltest::temp_node node;
    // Gives the exit code and the output together, as both are checked for each refusal.
    const auto admin = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv{zeltest::bin_path("zelswadm")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        const int status = zeltest::run_program(argv, &out);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    // Run before the segment exists, so the message has to point to the command that makes it.
    const std::string before_create = admin({"show"}).second;
    EXPECT_NE(before_create.find("zelswadm create makes it"), std::string::npos) << before_create;
    ASSERT_EQ(admin({"create"}).first, 0);
    ASSERT_EQ(admin({"conn", "PARTNER1"}).first, 0);
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"schedule", "NOPE", "high"}, "there is no connection NOPE (zelswadm conn NOPE adds it)"},
        {{"hold", "NOPE", "on"}, "there is no connection NOPE (zelswadm conn NOPE adds it)"},
        {{"schedule", "PARTNER1", "high", "--start", "5", "--end", "2"},
         "the execution window ends (--end 2) before it starts (--start 5)"},
    };
    for (const auto& c : cases) {
        const auto [code, out] = admin(c.args);
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // The bare system text for ENOENT would not tell the user which name was wrong.
        EXPECT_EQ(out.find("No such file"), std::string::npos) << out;
    }
    // Nothing was scheduled by the refused window.
    EXPECT_EQ(admin({"schedule", "PARTNER1", "high", "--start", "2", "--end", "5"}).first, 0);
    EXPECT_NE(admin({"show"}).second.find("PARTNER1"), std::string::npos);
}

// Connections added by several administrators at once: the scheduled-work
// memory and the connection records both keep every one (the records are
// read and rewritten under their own lock).
TEST(zelswadm_parallel, conn_runs_at_once_keep_every_connection_record) {
    zeltest::temp_node node;
    constexpr int kRounds = 30, kAtOnce = 6;
    // 30 rounds of 6 make 180 connections, and the 4 spare queues bring the segment to 184. The 30
    // s lock wait replaces the fixture's 0 s, with which runs that meet at the lock would fail.
    ASSERT_EQ(zelsw::create(node.dir(), kRounds * kAtOnce + 4, 8, 2, 30), 0);   // each run waits its turn
    std::string expected_names;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<pid_t> runs;
        for (int i = 0; i < kAtOnce; ++i) {
            const std::string name = "C" + std::to_string(round) + "_" + std::to_string(i);
            const std::string rb = "RB." + name;
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const std::string program = zeltest::bin_path("zelswadm");
                execl(program.c_str(), program.c_str(), "conn", name.c_str(), "--rb", rb.c_str(),
                      static_cast<char*>(nullptr));
                // Reached only if the program could not be started. It ends the child at once, so
                // the child does not go on as a second copy of the test, and the code fails the
                // check below.
                _exit(127);
            }
            runs.push_back(pid);
        }
        // The whole round is collected before the next begins, so at most 6 runs compete at a
        // time.
        for (const pid_t pid : runs) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
    }
    std::vector<std::string> lines;
    std::ifstream in(node.path("db/connections"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The order within a round depends on which run got the lock first, so both lists are sorted
    // before they are compared.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < kAtOnce; ++i) {
            const std::string name = "C" + std::to_string(round) + "_" + std::to_string(i);
            expected.push_back(name + " RB." + name);
        }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    // The scheduled-work memory has them all too.
    std::string out;
    const int status = zeltest::run_program({zeltest::bin_path("zelswadm"), "show"}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    size_t shown = 0;
    // Each name starts with C, so each connection line matches once; the search goes on one
    // character past the last match.
    for (size_t at = out.find("connection C"); at != std::string::npos; at = out.find("connection C", at + 1)) ++shown;
    EXPECT_EQ(shown, expected.size()) << out;
}

}  // namespace
