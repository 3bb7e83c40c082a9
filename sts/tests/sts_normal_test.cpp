// zelsts run for real against a node: the normal mode end to end, the
// refusals at start, the RB link and the send results.
#include "sts/tests/sts_fixture.h"

namespace {

using namespace ststest;

// The fixture allows two tasks at a time: the refusal test fills sts_running up to sts_max and
// expects to find 2 there.
struct sts_test : sts_node {
    void SetUp() override { make_node("64", "2", "RB.PARTNER.ONE"); }
};

// Low byte first whatever the host's byte order: 564 is 0x0234 and gives the bytes 34 02.
std::string u16le(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// Builds the expected start block on zeros, so a byte the task leaves dirty outside the named
// fields makes the comparison fail. Each replace takes out as many bytes as it puts in, which
// keeps the block at RB_START_SIZE.
std::string start_block(const std::string& rb_name) {
    std::string b(RB_START_SIZE, '\0');
    b.replace(0, 4, u16le(0x4F4E) + u16le(564));
    b.replace(RB_START_OFF_NAME, rb_name.size(), rb_name);
    b.replace(RB_START_OFF_USER, 13, "Administrator");
    b.replace(224, 2, u16le(4));
    return b;
}

// Six letters and a two-byte number make the 8 bytes that the stop and send blocks overwrite. The
// number follows the order of the starts: in the chain order test the first link is 1 and the
// second 2.
std::string handle(uint16_t n) { return "SCRIPT" + u16le(n); }

std::string stop_block(uint16_t n) {
    std::string b(RB_STOP_SIZE, '\0');
    b.replace(0, 4, u16le(0x4F46) + u16le(28));
    b.replace(RB_OFF_HANDLE, 8, handle(n));
    return b;
}

// The send block: header, then the record with status 9.
std::string send_block(uint16_t n, std::string record) {
    // The record comes in by value, so the caller's copy keeps its own status for later
    // comparisons. The changed copy shows that a record must already be marked as being sent when
    // it goes over the link.
    record.replace(RR_OFF_STATUS, 2, u16le(RR_SENDING));
    std::string h(32, '\0');
    // The length field counts the 32 header bytes as well: a record of 600 bytes gives 632.
    h.replace(0, 4, u16le(0x5352) + u16le(static_cast<uint16_t>(record.size() + 32)));
    h.replace(RB_OFF_HANDLE, 8, handle(n));
    h.replace(28, 2, u16le(1));
    return h + record;
}

TEST_F(sts_test, normal_mode_sends_every_connection_in_chain_order) {
    // Records longer and shorter than 5220 bytes: each is written back whole.
    const std::string low1 = make_record(600, "P1-LOW"), max1 = make_record(6000, "P1-MAX"),
                      high1 = make_record(700, "P1-HIGH"), high2 = make_record(800, "P2-HIGH");
    // PARTNER1's requests are scheduled low, max, high but expected on the link as max, high, low,
    // so a task that worked in order of arrival would fail here.
    const uint16_t r_low1 = schedule("PARTNER1", "low", low1);
    const uint16_t r_max1 = schedule("PARTNER1", "max", max1);
    const uint16_t r_high1 = schedule("PARTNER1", "high", high1);
    const uint16_t r_high2 = schedule("PARTNER2", "high", high2);
    // The second send is answered with 0x4500 and its request is still expected as sent. The two
    // later sends have no script line of their own and succeed.
    script("send 0\nsend 0x4500\n");

    ASSERT_EQ(sts(), 0) << last_output;

    const auto calls = rb_calls();
    // A fatal check, because the lines below index calls 0 to 7 and need all eight to be there.
    ASSERT_EQ(rb_kinds(), "start send send send stop start send stop");
    EXPECT_EQ(hex_text(calls[0].bytes), hex_text(start_block("RB.PARTNER.ONE")));
    EXPECT_EQ(hex_text(calls[1].bytes), hex_text(send_block(1, max1)));
    EXPECT_EQ(calls[2].bytes, send_block(1, high1));
    EXPECT_EQ(calls[3].bytes, send_block(1, low1));
    EXPECT_EQ(hex_text(calls[4].bytes), hex_text(stop_block(1)));
    EXPECT_EQ(calls[5].bytes, start_block("RB.TWO"));
    EXPECT_EQ(calls[6].bytes, send_block(2, high2));
    EXPECT_EQ(calls[7].bytes, stop_block(2));

    const std::pair<uint16_t, const std::string*> sent[] = {{r_low1, &low1}, {r_max1, &max1}, {r_high1, &high1},
                                                            {r_high2, &high2}};
    for (const auto& [rid, original] : sent) {
        std::string now = record(rid);
        ASSERT_EQ(now.size(), original->size()) << rid;
        EXPECT_EQ(status_of(now), RR_SENT) << rid;
        // With the original status put back, the whole-record comparison catches a change in any
        // other byte.
        now.replace(RR_OFF_STATUS, 2, original->substr(RR_OFF_STATUS, 2));
        EXPECT_TRUE(now == *original) << "record " << rid << " changed beyond its status";
    }
    auto c = [](uint16_t rid) { return std::to_string(rid) + ":300"; };
    // The figure after the colon tells how an entry ended: 300 is sent, 500 expired, 100 read but
    // not sent, and 0 still waiting. The completed chain keeps the order in which the requests
    // were finished, across both connections.
    EXPECT_EQ(chain("", COMPLETED), c(r_max1) + " " + c(r_high1) + " " + c(r_low1) + " " + c(r_high2));
    // Three chains in one check: the joined text is empty exactly when each part is.
    EXPECT_EQ(chain("PARTNER1", MAX) + chain("PARTNER1", HIGH) + chain("PARTNER1", LOW), "");

    // Each sent request logs the pair 8A04, 8A05, and each connection brackets its pairs with 8A08
    // and 8A09.
    EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", "8A08 PARTNER1", "8A04", "8A05", "8A04", "8A05", "8A04",
                                                    "8A05", "8A09 PARTNER1", "8A08 PARTNER2", "8A04", "8A05",
                                                    "8A09 PARTNER2", "8A02"}));
    EXPECT_NE(log().find("Request sent. [correlator " + hex_text("P1-MAX") + "]"), std::string::npos) << log();
    const sw_sts_header h = header();
    EXPECT_EQ(h.sts_running, 0);
    EXPECT_NE(h.sts_timer, 0u);
    for (const char* conn : {"PARTNER1", "PARTNER2"}) {
        const sw_conn_queue q = queue(conn);
        EXPECT_EQ(q.flags, 0) << conn;
        EXPECT_EQ(q.current_work, SW_NONE) << conn;
        EXPECT_EQ(q.state, SW_QS_IDLE) << conn;
    }
}

// The cases depend on their order: each setup first undoes what the one before it took away, so
// that just one thing is wrong per run.
TEST_F(sts_test, refusals_at_start_release_what_was_taken) {
    schedule("PARTNER1", "high", make_record(600, "R"));
    const run_case cases[] = {
        {"no buffer", [] {}, {{"ZEL_CO_MALLOC_FAIL", "STS_RB_DATA:1"}}, "8A0F"},
        {"no schedule queue", [&] { zeltest::rename_queue(node.dir(), "ZELSHSCH", "ZELSHSCH.away"); },
         {}, "8A10"},
        {"no scheduled-work memory",
         [&] {
             // The queue has to be back before the memory goes, or this run would stop at 8A10
             // again.
             zeltest::rename_queue(node.dir(), "ZELSHSCH.away", "ZELSHSCH");
             std::filesystem::rename(node.path("shm/ZELSWMEM"), node.path("shm.away"));
         },
         {}, "8A11"},
        {"maximum running",
         [&] {
             std::filesystem::rename(node.path("shm.away"), node.path("shm/ZELSWMEM"));
             with_sw([](sw_context& c) { c.header->sts_running = c.header->sts_max; });
         },
         {}, "8A12"},
    };
    for (const auto& c : cases) {
        c.setup();
        // Without this, messages() would also return the lines of the earlier cases.
        std::filesystem::remove(node.path("log/node.log"));
        EXPECT_EQ(sts(c.env), 0) << c.what;
        EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", c.message})) << c.what;
        EXPECT_EQ(rb_kinds(), "") << c.what;
    }
    // The value is still sts_max: a refused task that counted itself would leave 3, and one that
    // took off a count it had not added would leave 1.
    EXPECT_EQ(header().sts_running, 2);   // unchanged by the refused task
}

TEST_F(sts_test, a_lock_held_elsewhere_refuses_the_start_after_its_wait_and_is_freed_by_its_holders_death) {
    schedule("PARTNER1", "high", make_record(600, "R"));
    zeltest::sw_lock_holder holder;
    ASSERT_TRUE(holder.held());
    // The fake clock lets the 30-second wait pass at once.
    EXPECT_EQ(sts({{"ZEL_FAKE_CLOCK", "1800000000"}}), 0);
    // A lock that stays taken ends in the same message as scheduled-work memory that is missing.
    EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", "8A11"}));
    holder.kill_now();
    std::filesystem::remove(node.path("log/node.log"));
    EXPECT_EQ(sts(), 0);
    // The request is sent now, which also shows that the refused run left it on its chain.
    EXPECT_EQ(count_message("8A05"), 1u);
}

TEST_F(sts_test, a_refused_rb_start_retries_the_connection_and_throws_its_expired_requests_away) {
    const uint16_t expired_max = schedule("PARTNER1", "max", make_record(600, "E1"), {"--end", "-10"});
    const uint16_t waiting = schedule("PARTNER1", "high", make_record(600, "W"));
    const uint16_t expired_low = schedule("PARTNER1", "low", make_record(600, "E2"), {"--start", "-100", "--end", "-1"});
    admin({"hold", "PARTNER2", "on"});
    // One line answers the first start, that of PARTNER1; the start for PARTNER2 finds no line and
    // succeeds.
    script("start 0x4504\n");
    ASSERT_EQ(sts(), 0);
    EXPECT_EQ(rb_kinds(), "start start stop");   // no stop block for the link never opened
    // An expired request logs 8A04, 8A06 where a sent one logs 8A04, 8A05. PARTNER1 has no 8A08 or
    // 8A09, since its link was not opened.
    EXPECT_EQ(messages(), (std::vector<std::string>{"8A01", "8A16 PARTNER1", "8A04", "8A06", "8A04", "8A06",
                                                    "8A08 PARTNER2", "8A09 PARTNER2", "8A02"}));
    EXPECT_EQ(chain("", COMPLETED), std::to_string(expired_max) + ":500 " + std::to_string(expired_low) + ":500");
    EXPECT_EQ(status_of(record(expired_max)), RR_EXPIRED);
    EXPECT_EQ(chain("PARTNER1", HIGH), std::to_string(waiting) + ":0");
    EXPECT_EQ(status_of(record(waiting)), 1);
    const sw_conn_queue q = queue("PARTNER1");
    EXPECT_EQ(q.flags, SW_Q_RETRY);
    EXPECT_EQ(q.retries, 1);
    EXPECT_EQ(q.state, SW_QS_RETRY);
    EXPECT_EQ(queue("PARTNER2").flags, SW_Q_HELD);   // held: served, nothing taken
}

// Unlike a refused start, a missing connection record sets no retry flag and makes no RB call, but
// expired requests are still cleared out.
TEST_F(sts_test, a_connection_name_without_a_record_is_not_retried) {
    admin({"conn", "NORECORD"});
    const uint16_t expired = schedule("NORECORD", "low", make_record(600, "E"), {"--end", "-1"});
    const uint16_t waiting = schedule("NORECORD", "low", make_record(600, "W"));
    script("");
    ASSERT_EQ(sts(), 0);
    EXPECT_EQ(rb_kinds(), "start stop start stop");   // PARTNER1 and PARTNER2 only
    const auto m = messages();
    // NORECORD is served last, so its messages and the closing 8A02 are the final five.
    const std::vector<std::string> tail(m.end() - 5, m.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"8A17 NORECORD", "8A16 NORECORD", "8A04", "8A06", "8A02"}));
    EXPECT_EQ(status_of(record(expired)), RR_EXPIRED);
    EXPECT_EQ(chain("NORECORD", LOW), std::to_string(waiting) + ":0");
    EXPECT_EQ(queue("NORECORD").flags, 0);
}

TEST_F(sts_test, send_results_sent_queued_or_refused_with_the_refused_request_first_next_time) {
    const uint16_t low = schedule("PARTNER1", "low", make_record(600, "LOW"));
    const uint16_t high = schedule("PARTNER1", "high", make_record(600, "HIGH"));
    script("send 0x4500\nsend 0x4510\n");
    ASSERT_EQ(sts(), 0);
    // The refused second send ends the work on PARTNER1 with a stop, and PARTNER2 is still served
    // after it.
    EXPECT_EQ(rb_kinds(), "start send send stop start stop");
    EXPECT_EQ(status_of(record(high)), RR_SENT);
    EXPECT_EQ(status_of(record(low)), RR_SENDING);   // read, not sent
    sw_conn_queue q = queue("PARTNER1");
    EXPECT_EQ(q.flags, SW_Q_RETRY);
    EXPECT_EQ(chain("PARTNER1", LOW), std::to_string(low) + ":100");
    // The refused entry stays the queue's current work; that is what puts it ahead of the max
    // chain in the next run.
    EXPECT_EQ(q.current_work != SW_NONE, true);
    const auto m = messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "8A19"), m.end());
    EXPECT_NE(log().find("[correlator " + hex_text("LOW") + "]"), std::string::npos);

    // Work scheduled meanwhile on a higher chain waits for the refused request.
    const uint16_t max = schedule("PARTNER1", "max", make_record(600, "MAX"));
    script("");
    std::filesystem::remove(node.path("log/node.log"));
    ASSERT_EQ(sts(), 0);
    const auto calls = rb_calls();
    ASSERT_EQ(rb_kinds(), "start send send stop start stop");
    // The 32 skips the send header, so the offset counts from the start of the record.
    EXPECT_EQ(calls[1].bytes.substr(32 + RR_OFF_CORRELATOR, 3), "LOW");
    EXPECT_EQ(calls[2].bytes.substr(32 + RR_OFF_CORRELATOR, 3), "MAX");
    EXPECT_EQ(status_of(record(low)), RR_SENT);
    EXPECT_EQ(status_of(record(max)), RR_SENT);
    q = queue("PARTNER1");
    EXPECT_EQ(q.flags, 0);
    EXPECT_EQ(q.current_work, SW_NONE);
}

}  // namespace
