// zelsts under stop conditions, lost locks, moved entries, expiry, bad
// records, permanent-connection mode on a fake clock, an abnormal end and a
// fatal internal error.
#include <thread>

#include "sts/tests/sts_fixture.h"

namespace {

using namespace ststest;

struct sts_fault : sts_node {
    uint16_t a1 = 0, a2 = 0, b1 = 0;
    void SetUp() override { make_node("64", "2", "RB.ONE"); }
    void two_and_one() {
        a1 = schedule("PARTNER1", "high", make_record(600, "A1"));
        a2 = schedule("PARTNER1", "high", make_record(600, "A2"));
        b1 = schedule("PARTNER2", "high", make_record(600, "B1"));
    }
    std::string fake_clock_log() { return zeltest::read_file(node.path("log/fake_clock.log")); }
};

TEST_F(sts_fault, each_stop_condition_ends_the_task_after_the_current_request) {
    b1 = schedule("PARTNER2", "high", make_record(600, "B1"));
    const run_case cases[] = {
        {"quiesced", [&] { admin({"quiesce", "on"}); }, {}, "8A13"},
        {"stop request", [&] { admin({"quiesce", "off"}); }, {{"ZEL_SW_SCRIPT", "5:stop"}}, "8A14"},
        {"product terminating (3)",
         [&] {
             std::filesystem::create_directories(node.path("signal"));
             std::ofstream(node.path("signal/2")) << "3\n";
         },
         {}, "8A15"},
        {"product terminating (4)", [&] { std::ofstream(node.path("signal/2")) << "4\n"; }, {}, "8A15"},
    };
    size_t left = 0;
    for (const auto& c : cases) {
        schedule("PARTNER1", "high", make_record(600, "A1"));
        schedule("PARTNER1", "high", make_record(600, "A2"));
        ++left;
        c.setup();
        std::filesystem::remove(node.path("log/node.log"));
        script("");
        ASSERT_EQ(sts(c.env), 0) << c.what;
        EXPECT_EQ(rb_kinds(), "start send stop") << c.what;
        EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", "8A08 PARTNER1", "8A04", "8A05", c.message,
                                                        "8A09 PARTNER1", c.message, "8A02"}))
            << c.what;
        EXPECT_EQ(queue("PARTNER1").flags, 0) << c.what;   // ended, not retried
        EXPECT_EQ(queue("PARTNER1").chain[1].count, left) << c.what;   // one of the two was sent
    }
    EXPECT_EQ(status_of(record(b1)), 1);   // PARTNER2 was never served
    EXPECT_EQ(header().sts_running, 0);
}

TEST_F(sts_fault, a_lock_lost_where_it_is_taken_again_ends_the_task_and_closes_an_open_link) {
    two_and_one();
    struct {
        const char* what;
        const char* script;
        const char* rb;
        uint16_t a1_status;
        size_t lost_messages;
        std::function<void()> setup;
        env_list env;
    } cases[] = {
        {"main loop", "2:lost", "", 1, 1, [] {}, {}},
        {"after the RB start", "3:lost", "start stop", 1, 2, [] {}, {}},
        {"after the record is read", "4:lost", "start stop", RR_SENDING, 2, [] {}, {}},
        {"after the send", "5:lost", "start send stop", RR_SENDING, 2, [] {}, {}},
        {"after the completion", "6:lost", "start send stop", RR_SENT, 2, [] {}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh node state for each case: PARTNER1's A1 and A2 waiting.
        with_sw([&](sw_context& sw) {
            sw_conn_id id{};
            std::memcpy(id.name, "PARTNER1", 8);
            id.index = SW_NONE;
            sw_conn_queue* q = sw_get_q_ptr(nullptr, &sw, &id);
            q->flags = 0;
            q->current_work = SW_NONE;
        });
        std::filesystem::remove(node.path("log/node.log"));
        script("");
        c.setup();
        env_list env{{"ZEL_SW_SCRIPT", c.script}};
        ASSERT_EQ(sts(env), 0);
        EXPECT_EQ(rb_kinds(), c.rb);
        EXPECT_EQ(count_message("8A11"), c.lost_messages);
        EXPECT_EQ(count_message("8A02"), 1u);
        EXPECT_EQ(count_message("8A08 PARTNER2"), 0u);   // the task ended
        EXPECT_EQ(status_of(record(a1)), c.a1_status);
        EXPECT_EQ(header().sts_running, 0);   // lowered under a fresh lock
        // Rewind A1 for the next case.
        std::string r = record(a1);
        r.replace(RR_OFF_STATUS, 2, std::string("\x01\x00", 2));
        void* ws = co_init_task("ststest", 16, 0);
        co_secq_handle q = 0;
        ASSERT_EQ(co_open_secq(ws, "ZELSHSCH", &q, 128, 512, "D "), 0);
        ASSERT_EQ(co_update_secq(ws, q, r.data(), static_cast<uint32_t>(r.size()), a1), 0);
        EXPECT_EQ(co_close_secq(ws, q), 0);
        EXPECT_EQ(coi_term_task(ws, 0), 0);
    }
    // Nothing was completed: every case lost the lock before the move (A1
    // keeps the mark of its reading from the last cases).
    EXPECT_EQ(chain("PARTNER1", HIGH), std::to_string(a1) + ":100 " + std::to_string(a2) + ":0");
}

TEST_F(sts_fault, a_lock_lost_on_the_ways_without_a_link_is_logged_and_ends_the_task) {
    admin({"conn", "NORECORD"});
    // Connection 0 has no record now: its lookup fails with the lock free.
    std::ofstream(node.path("db/connections")) << "PARTNER2 RB.TWO\n";
    ASSERT_EQ(sts({{"ZEL_SW_SCRIPT", "3:lost"}}), 0);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"8A01", "8A17 PARTNER1", "8A11", "8A16 PARTNER1", "8A11", "8A02"}));
    EXPECT_EQ(rb_kinds(), "");

    // A refused start whose expiry walk cannot take the lock back.
    std::ofstream(node.path("db/connections")) << "PARTNER1 RB.ONE\n";
    schedule("PARTNER1", "max", make_record(600, "E"), {"--end", "-1"});
    std::filesystem::remove(node.path("log/node.log"));
    script("start 0x4504\n");
    ASSERT_EQ(sts({{"ZEL_SW_SCRIPT", "4:lost"}}), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", "8A16 PARTNER1", "8A11", "8A11", "8A02"}));
    EXPECT_EQ(rb_kinds(), "start");
    EXPECT_EQ(queue("PARTNER1").flags & SW_Q_ACTIVE, SW_Q_ACTIVE);   // untouched once the lock was lost
}

TEST_F(sts_fault, a_lock_lost_after_a_poll_or_at_the_end_is_survived) {
    // Permanent-connection mode on an empty queue: the lock is lost when the
    // first pause is over.
    common_env = {{"ZEL_FAKE_CLOCK", "1800000000"}};
    ASSERT_EQ(sts({{"sts_perm_conn", "1000"}, {"ZEL_SW_SCRIPT", "4:lost"}}, {"PARTNER1"}), 0);
    EXPECT_EQ(rb_kinds(), "start stop");
    EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", "8A08 PARTNER1", "8A11", "8A09 <gone>", "8A11", "8A02"}));
    EXPECT_EQ(header().sts_running, 0);

    // The last lock, taken to lower the running count, cannot be had: the
    // count stays raised and the task still ends normally.
    std::filesystem::remove(node.path("log/node.log"));
    script("");
    ASSERT_EQ(sts({{"ZEL_SW_SCRIPT", "5:lost"}}), 0);
    EXPECT_EQ(rb_kinds(), "start stop start stop");
    EXPECT_EQ(count_message("8A11"), 0u);
    EXPECT_EQ(count_message("8A02"), 1u);
    EXPECT_EQ(header().sts_running, 1);
}

TEST_F(sts_fault, entries_moved_while_the_lock_is_free_are_found_again_by_their_record) {
    struct {
        const char* script;
    } cases[] = {{"4:move"}, {"5:move"}, {"6:move"}, {"4:move,5:move,6:move,7:move,8:move,9:move"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const uint16_t r1 = schedule("PARTNER1", "high", make_record(600, "M1"));
        const uint16_t r2 = schedule("PARTNER1", "low", make_record(600, "M2"));
        std::filesystem::remove(node.path("log/node.log"));
        std::filesystem::remove_all(node.path("trace"));
        std::filesystem::create_directories(node.path("trace"));
        script("");
        ASSERT_EQ(sts({{"ZEL_SW_SCRIPT", c.script}, {"ZEL_TRACE", "26:5"}}), 0);
        EXPECT_EQ(rb_kinds(), "start send send stop start stop");
        EXPECT_EQ(status_of(record(r1)), RR_SENT);
        EXPECT_EQ(status_of(record(r2)), RR_SENT);
        const std::string completed = chain("", COMPLETED);
        EXPECT_NE(completed.find(std::to_string(r1) + ":300 " + std::to_string(r2) + ":300"), std::string::npos)
            << completed;
        std::string traces;
        for (const auto& f : std::filesystem::directory_iterator(node.path("trace")))
            traces += zeltest::read_file(f.path());
        EXPECT_NE(traces.find("Entry found!  Old id was"), std::string::npos);
    }
}

TEST_F(sts_fault, a_task_killed_while_it_moves_a_sent_request_leaves_it_completed_once) {
    // Killed with the lock held just after the sent request left its chain,
    // and just after it joined the completed chain (its queue still naming it
    // as the current request): the next task finds it completed and sends
    // only the other one.
    for (const char* point : {"6:die-unlinked", "6:die-added"}) {
        SCOPED_TRACE(point);
        const uint16_t r1 = schedule("PARTNER1", "high", make_record(600, "K1"));
        const uint16_t r2 = schedule("PARTNER1", "high", make_record(600, "K2"));
        script("");
        const int status = run({zeltest::bin_path("zelsts")},
                               {{"ZEL_RB_SCRIPT", node.path("rb.script")}, {"ZEL_SW_SCRIPT", point}});
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_EQ(rb_kinds(), "start send");
        // A task killed outright stays counted as running; let the next one in.
        with_sw([](sw_context& sw) { sw.header->sts_running = 0; });

        script("");
        ASSERT_EQ(sts(), 0);
        const auto calls = rb_calls();
        ASSERT_EQ(rb_kinds(), "start send stop start stop");
        EXPECT_EQ(calls[1].bytes.substr(32 + RR_OFF_CORRELATOR, 2), "K2");
        const std::string completed = chain("", COMPLETED);
        const std::string tail = std::to_string(r1) + ":300 " + std::to_string(r2) + ":300";
        EXPECT_EQ(completed.substr(completed.size() - std::min(completed.size(), tail.size())), tail) << completed;
        EXPECT_EQ(chain("PARTNER1", HIGH), "");
        EXPECT_EQ(queue("PARTNER1").current_work, SW_NONE);
        with_sw([](sw_context& sw) {
            uint32_t linked = sw.header->completed.count;
            for (uint16_t i = 0; i < sw.header->queue_max; ++i)
                for (const auto& c : zelsw::queue_at(&sw, i)->chain) linked += c.count;
            EXPECT_EQ(linked + sw.header->free_count, sw.header->entry_max);   // no entry lost from the pool
        });
    }
}

TEST_F(sts_fault, expired_requests_are_thrown_away_by_the_lookup_on_the_way_to_the_next) {
    const uint16_t expired = schedule("PARTNER1", "max", make_record(600, "X"), {"--end", "-1"});
    const uint16_t live = schedule("PARTNER1", "high", make_record(600, "L"), {"--end", "3600"});
    ASSERT_EQ(sts(), 0);
    EXPECT_EQ(rb_kinds(), "start send stop start stop");
    EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", "8A08 PARTNER1", "8A04", "8A06", "8A04", "8A05",
                                                    "8A09 PARTNER1", "8A08 PARTNER2", "8A09 PARTNER2", "8A02"}));
    EXPECT_EQ(chain("", COMPLETED), std::to_string(expired) + ":500 " + std::to_string(live) + ":300");
    EXPECT_EQ(status_of(record(expired)), RR_EXPIRED);
}

TEST_F(sts_fault, a_refused_request_that_expires_before_its_retry_is_thrown_away_and_never_sent) {
    // Refused at its send, it stays its queue's current request; two hours
    // later its window has passed and the RB start is refused: the expiry
    // walk throws it away. The next task must not send it after all.
    common_env = {{"ZEL_FAKE_CLOCK", "1800000000"}};
    const uint16_t rid = schedule("PARTNER1", "high", make_record(600, "LATE"), {"--end", "3600"});
    script("send 0x4510\n");
    ASSERT_EQ(sts(), 0);
    ASSERT_NE(queue("PARTNER1").current_work, SW_NONE);

    common_env = {{"ZEL_FAKE_CLOCK", "1800007200"}};
    script("start 0x4504\n");
    ASSERT_EQ(sts(), 0);
    EXPECT_EQ(status_of(record(rid)), RR_EXPIRED);

    script("");
    ASSERT_EQ(sts(), 0);
    EXPECT_EQ(rb_kinds(), "start stop start stop");
    EXPECT_EQ(status_of(record(rid)), RR_EXPIRED);
    EXPECT_EQ(chain("", COMPLETED), std::to_string(rid) + ":500");
    EXPECT_EQ(queue("PARTNER1").current_work, SW_NONE);
}

// A record shorter than its fields would be just as short at every run: it
// is set aside as failed once, and the requests behind it are sent.
TEST_F(sts_fault, a_record_too_short_for_its_fields_is_set_aside_as_failed_and_the_next_are_sent) {
    std::string no_room = make_record(600, "D");
    no_room.replace(RR_OFF_DATA_LENGTH, 2, std::string("\x40\x00", 2));   // 64 bytes of data past a 600-byte record
    struct row {
        std::string record;
        bool expired;
        const char* needed;   // the 0x8A1A text's sizes
        bool holds_status;
    };
    const row rows[] = {
        {make_record(547, "S"), false, "547 bytes, too short for its fields (552 bytes", true},
        {no_room, false, "600 bytes, too short for its fields (612 bytes", true},
        {make_record(100, "T"), false, "100 bytes, too short for its fields (548 bytes", false},
        // An expired one is no sign of an idle connection: set aside the same way.
        {make_record(547, "S"), true, "547 bytes, too short for its fields (552 bytes", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.needed);
        const std::string before = chain("", COMPLETED);
        const uint16_t first = schedule("PARTNER1", "max", make_record(600, "GOOD1"));
        sw_exec_window window{};
        window.end = r.expired ? 1 : 0;
        const uint16_t bad = schedule_raw("PARTNER1", r.expired ? SW_CHAIN_MAX : SW_CHAIN_HIGH, r.record, window);
        const uint16_t last = schedule("PARTNER1", "low", make_record(600, "GOOD2"));
        std::filesystem::remove(node.path("log/node.log"));
        script("");
        ASSERT_EQ(sts(), 0);
        EXPECT_EQ(rb_kinds(), "start send send stop start stop");
        const auto calls = rb_calls();
        ASSERT_EQ(calls.size(), 6u);
        const auto as_sent = [](std::string rec) {
            return rec.replace(RR_OFF_STATUS, 2, std::string{char{RR_SENDING}, '\0'});
        };
        EXPECT_EQ(calls[1].bytes.substr(32), as_sent(make_record(600, "GOOD1")));
        EXPECT_EQ(calls[2].bytes.substr(32), as_sent(make_record(600, "GOOD2")));
        EXPECT_EQ(count_message("8A1A PARTNER1"), 1u);
        EXPECT_NE(log().find(r.needed), std::string::npos) << log();
        EXPECT_EQ(count_message("8A18"), 0u);
        EXPECT_EQ(count_message("8A06"), 0u);
        EXPECT_EQ(status_of(record(first)), RR_SENT);
        EXPECT_EQ(status_of(record(last)), RR_SENT);
        std::string failed = r.record;
        if (r.holds_status) failed.replace(RR_OFF_STATUS, 2, std::string{char{RR_FAILED}, '\0'});
        EXPECT_EQ(record(bad), failed);
        EXPECT_EQ(queue("PARTNER1").flags, 0);
        const std::string now = std::to_string(first) + ":300 " + std::to_string(bad) + ":400 " +
                                std::to_string(last) + ":300";
        EXPECT_EQ(chain("", COMPLETED), before.empty() ? now : before + " " + now);
        // Done with: the next run neither sends nor logs it again.
        std::filesystem::remove(node.path("log/node.log"));
        script("");
        ASSERT_EQ(sts(), 0);
        EXPECT_EQ(count_message("8A1A"), 0u);
        EXPECT_EQ(rb_kinds(), "start stop start stop");
    }
}

TEST_F(sts_fault, a_record_larger_than_the_buffer_grows_it_and_a_failed_growth_keeps_the_old_one) {
    const std::string big = make_record(30000, "BIG"), small = make_record(600, "SMALL");
    const uint16_t r_big = schedule("PARTNER1", "high", big);
    const uint16_t r_small = schedule("PARTNER2", "high", small);
    // The growth fails: PARTNER1 is retried, PARTNER2 is still sent from the first buffer.
    ASSERT_EQ(sts({{"ZEL_CO_MALLOC_FAIL", "STS_RB_DATA:2"}}), 0);
    EXPECT_EQ(rb_kinds(), "start stop start send stop");
    EXPECT_EQ(queue("PARTNER1").flags, SW_Q_RETRY);
    EXPECT_EQ(status_of(record(r_big)), 1);
    EXPECT_EQ(status_of(record(r_small)), RR_SENT);
    EXPECT_EQ(count_message("8A18"), 0u);

    // Then it grows: the big record is read again into a buffer of its size.
    const uint16_t r_small2 = schedule("PARTNER1", "low", make_record(700, "AFTER"));
    script("");
    ASSERT_EQ(sts(), 0);
    const auto calls = rb_calls();
    ASSERT_EQ(rb_kinds(), "start send send stop start stop");
    EXPECT_EQ(calls[1].bytes.size(), 30032u);
    EXPECT_EQ(calls[1].bytes.substr(32 + 600), big.substr(600));
    EXPECT_EQ(record(r_big).size(), 30000u);
    EXPECT_EQ(status_of(record(r_small2)), RR_SENT);
}

TEST_F(sts_fault, permanent_mode_polls_its_one_connection_on_the_fake_clock) {
    common_env = {{"ZEL_FAKE_CLOCK", "1800000000"}, {"ZEL_STS_IDLE_BASE", "10"}};
    // Work that opens 5 s from now, and work for a connection the task does not serve.
    const uint16_t later = schedule("PARTNER1", "high", make_record(600, "LATER"), {"--start", "5"});
    const uint16_t other = schedule("PARTNER2", "high", make_record(600, "OTHER"));
    ASSERT_EQ(sts({{"sts_perm_conn", "400"}}, {"PARTNER1"}), 0);
    // 3000 ms pauses (a total of 7 s): two until the window opens at the third
    // poll, then three more after the send before 7 s pass without work.
    EXPECT_EQ(rb_kinds(), "start send stop");
    EXPECT_EQ(status_of(record(later)), RR_SENT);
    EXPECT_EQ(status_of(record(other)), 1);
    const std::string pauses = fake_clock_log();
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), '\n'), 5) << pauses;
    EXPECT_NE(pauses.find("co_delay 3000 at +0\n"), std::string::npos) << pauses;
    EXPECT_NE(pauses.find("co_delay 3000 at +12000\n"), std::string::npos) << pauses;
    EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", "8A08 PARTNER1", "8A04", "8A05", "8A09 PARTNER1", "8A02"}));

    // Without a name, or with one no queue has, nothing is served.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"NOSUCH"}}) {
        std::filesystem::remove(node.path("log/fake_clock.log"));
        script("");
        ASSERT_EQ(sts({{"sts_perm_conn", ""}}, args), 0);
        EXPECT_EQ(rb_kinds(), "");
        EXPECT_EQ(fake_clock_log(), "");
    }
}

TEST_F(sts_fault, the_exit_callback_marks_the_connection_failed_on_an_abnormal_end) {
    two_and_one();
    script("send 0 hang\n");
    std::vector<std::string> argv{zeltest::bin_path("zelsts")};
    const std::string script_path = node.path("rb.script");
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ZEL_RB_SCRIPT", script_path.c_str(), 1);
        execl(argv[0].c_str(), argv[0].c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until the send hangs (the RB API recorded it).
    for (int i = 0; i < 3000 && rb_kinds() != "start send"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rb_kinds(), "start send");
    EXPECT_EQ(header().sts_running, 1);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(count_message("8A0E"), 1u);
    EXPECT_EQ(count_message("8A02"), 0u);
    EXPECT_EQ(header().sts_running, 0);
    EXPECT_EQ(queue("PARTNER1").flags, SW_Q_ACTIVE | SW_Q_FAILED);

    // The next task takes the connection over and sends the request again first.
    script("");
    ASSERT_EQ(sts(), 0);
    EXPECT_EQ(status_of(record(a1)), RR_SENT);
    EXPECT_EQ(status_of(record(a2)), RR_SENT);
    EXPECT_EQ(queue("PARTNER1").flags, 0);
}

TEST_F(sts_fault, an_rb_name_that_does_not_fit_the_start_block_is_a_fatal_internal_error) {
    struct {
        size_t length;
        bool fatal;
    } cases[] = {{63, false}, {64, true}, {68, true}, {90, true}};   // 68 and more leave no terminator in the record
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::ofstream(node.path("db/connections")) << "PARTNER1 " << std::string(c.length, 'N') << "\n";
        std::filesystem::remove(node.path("log/node.log"));
        script("");
        EXPECT_EQ(sts(), 0);
        if (c.fatal) {
            EXPECT_EQ(rb_kinds(), "");
            EXPECT_NE(log().find("35845 ZELCO005E: Internal error in function sts_init_rbapi, module moxsvmln, line "),
                      std::string::npos)
                << log();
            EXPECT_EQ(count_message("8A02"), 0u);
            EXPECT_EQ(count_message("8A0E"), 1u);   // an abnormal end: the count is given back
            EXPECT_EQ(header().sts_running, 0);
            EXPECT_EQ(queue("PARTNER1").flags, SW_Q_ACTIVE | SW_Q_FAILED);
        } else {
            ASSERT_EQ(rb_kinds(), "start stop");   // PARTNER2 has no record in this file
            EXPECT_EQ(rb_calls()[0].bytes.substr(RB_START_OFF_NAME, 64), std::string(63, 'N') + '\0');
        }
    }
}

}  // namespace
