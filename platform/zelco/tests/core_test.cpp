// The library's task, log, file and code-set services.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/zelco/task_state.h"
#include "tests/support/node_fixture.h"
#include "zelco.h"

namespace {

TEST(co_init_task, gives_a_zero_filled_workspace_behind_a_fresh_header) {
    void* ws = co_init_task("zeltr", 1904, 0);
    ASSERT_NE(ws, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(ws);
    // ASSERT ends the test at the first byte that is not zero, instead of reporting up to 1904 of
    // them.
    for (int i = 0; i < 1904; ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(co_header(ws)->task_rc, 0);
    EXPECT_EQ(co_header(ws)->stop_request, 0);
    EXPECT_EQ(zelco::program_name(ws), "zeltr");
    // Written through one co_header call and read through another: both must reach the same header
    // from the workspace pointer.
    co_header(ws)->task_rc = -2;
    EXPECT_EQ(co_header(ws)->task_rc, -2);
    EXPECT_EQ(coi_term_task(ws, 0), 0);
}

// The stamp of every log and trace line: the local time of its moment,
// also when the second turns or the zone is set anew between two stamps.
TEST(local_time_stamp, is_the_local_time_of_its_moment_across_seconds_and_zones) {
    const auto expected = [](time_t t) {
        tm local{};
        localtime_r(&t, &local);
        char buf[32];
        // strftime returns the length without the terminating zero, which is just the length the
        // string needs.
        return std::string(buf, strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local));
    };
    // The clock the stamps read (time() may lag it by a tick).
    const auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    // A stamp and the seconds around it; checked where both are the same.
    const auto check = [&](const char* where) {
        // If the second turns while the stamps are taken, either second would be right for them.
        // Such a round returns false, compares nothing and is not counted.
        const time_t before = now();
        const std::string stamp = zelco::local_time_stamp(true), plain = zelco::local_time_stamp(false);
        if (now() != before) return false;
        // 19 characters of date and time, a dot and three digits make 23; the plain stamp is the
        // first 19 alone.
        EXPECT_EQ(stamp.size(), 23u) << where << ": " << stamp;
        EXPECT_EQ(stamp.substr(0, 19), expected(before)) << where;
        EXPECT_EQ(stamp[19], '.') << where << ": " << stamp;
        EXPECT_TRUE(std::all_of(stamp.begin() + 20, stamp.end(), ::isdigit)) << where << ": " << stamp;
        EXPECT_EQ(plain, stamp.substr(0, 19)) << where;
        return true;
    };
    // The text is copied because a later setenv may invalidate the pointer from getenv. The
    // pointer itself is used afterwards only to tell an unset TZ from an empty one.
    const char* old_tz = getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    int checked = 0;
    for (int i = 0; i < 12; ++i) {   // over more than two turns of the second
        // The zones lie five hours apart, so a stamp kept from the round before would show the
        // wrong hour even within the same second.
        setenv("TZ", i % 2 ? "UTC0" : "EST5", 1);
        // localtime_r need not look at TZ again by itself, so the change is made known here.
        tzset();
        if (check(i % 2 ? "UTC" : "EST")) ++checked;
        usleep(250000);
    }
    if (old_tz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // The 12 rounds take about three seconds, so a few may straddle a turn of the second.
    // Demanding 8 leaves room for that, yet the test cannot pass with nearly everything skipped.
    EXPECT_GE(checked, 8);
}

// The order of the members matters: the node is made before the task starts, and the destructor
// ends the task before the node is destroyed.
struct log_test : ::testing::Test {
    zeltest::temp_node node;
    void* ws = co_init_task("zeltcps", 64, 0);
    ~log_test() override { (void)coi_term_task(ws, 0); }  // the test is over
    std::string log() { return zeltest::read_file(node.path("log/node.log")); }
};

TEST_F(log_test, a_message_is_one_line_with_its_catalogue_text_and_inserts) {
    char name[16] = {'C', 'O', 'N', 'N', '1'};
    // Each part between bars in the format is one insert, so this line passes four. The name comes
    // from a 16-byte field padded with zeros, and only "CONN1" of it is text.
    co_log2(ws, 40470, 0, 0, nullptr, "%s|%hu|%ld|%s", name, uint16_t{0}, 7L, "IN TRANSIT");
    co_log2(ws, 40494, 0, 0, nullptr, "");
    std::string text = log();
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find(" zeltcps["), std::string::npos) << text;
    EXPECT_NE(text.find("] 40470 ZELTC022"), std::string::npos) << text;
    EXPECT_NE(text.find("CONN1"), std::string::npos) << text;
    EXPECT_NE(text.find("IN TRANSIT"), std::string::npos) << text;
    EXPECT_NE(text.find("] 40494 ZELTC046"), std::string::npos) << text;
}

TEST_F(log_test, unknown_numbers_and_unnamed_inserts_are_still_shown) {
    // Number 1 is not in the catalogue, so a fallback text takes its place. The inserts follow it,
    // still parted by the bar, so that nothing the caller passed is lost.
    co_log2(ws, 1, 0, 0, nullptr, "%s|%d", "first", 2);
    std::string text = log();
    EXPECT_NE(text.find("ZEL1E: message text not found. | first|2"), std::string::npos) << text;
}

TEST_F(log_test, init_log_expands_the_given_text) {
    // No workspace is passed here, and the text comes from the caller. The number is logged in
    // decimal: 0x8C0E is 35854.
    co_init_log(0x8C0E, "ZELCO014E: Task %1$s not found.\n", "zelnone");
    EXPECT_NE(log().find("35854 ZELCO014E: Task zelnone not found.\n"), std::string::npos) << log();
}

TEST_F(log_test, notest_puts_a_19_character_stamp_before_the_text_and_stays_in_the_buffer) {
    char buf[2048];
    ASSERT_EQ(co_log2_notest(ws, 0x8C0E, buf, 0, 0, "%s", "abc"), 0);
    // The stamp fills buf[0] to buf[18], in the form YYYY-MM-DD HH:MM:SS, and the text starts at
    // buf[19] with no space between. The newline that ends the catalogue text is left out.
    ASSERT_GE(std::strlen(buf), 19u);
    EXPECT_EQ(buf[4], '-');
    EXPECT_EQ(buf[13], ':');
    EXPECT_STREQ(buf + 19, "ZELCO014E: Task abc not found.");
    char tiny[24];
    // Filled with 'x' so that a zero in the last byte can only come from the call. 24 bytes hold
    // the 19 of the stamp, four of the text and the terminating zero.
    std::memset(tiny, 'x', sizeof tiny);
    EXPECT_EQ(co_log2_notest(ws, 0x8C0E, tiny, 0, 0, "%s", "abc"), 0);
    EXPECT_EQ(tiny[23], '\0');
    EXPECT_TRUE(log().empty());  // nothing is logged
}

TEST_F(log_test, a_correlated_message_names_its_correlator) {
    uint8_t correlator[88] = {0xAB, 0xCD};
    uint8_t extension[16] = {};
    uint8_t data[142] = {};
    // The length given is 300 but only 142 bytes are kept, as the next check shows.
    ASSERT_EQ(co_reg_correl(ws, correlator, extension, data, 300, 0), 0);
    EXPECT_EQ(co_header(ws)->correl.data_length, 142);
    // The correlator is 88 bytes long, but only its first two are set; the log shows those as ABCD
    // without the zeros after them.
    co_log2(ws, 40494, 0, CO_LOG_CORREL, &co_header(ws)->correl, "");
    EXPECT_NE(log().find("[correlator ABCD]"), std::string::npos) << log();
}

// The log is kept open between lines, but each line still goes to the file
// that log/node.log names at that moment, and never through a second name.
TEST_F(log_test, each_line_goes_to_the_file_the_log_name_has_then) {
    namespace fs = std::filesystem;
    const std::string path = node.path("log/node.log");
    const auto lines = [](const std::string& file) {
        const std::string text = zeltest::read_file(file);
        return std::count(text.begin(), text.end(), '\n');
    };
    co_log2(ws, 40494, 0, 0, nullptr, "");
    ASSERT_EQ(lines(path), 1);
    // A descriptor left open follows the file to its new name. The old file must stay at one line,
    // which shows that the log is opened again by name.
    fs::rename(path, path + ".1");
    co_log2(ws, 40494, 0, 0, nullptr, "");
    EXPECT_EQ(lines(path + ".1"), 1);
    EXPECT_EQ(lines(path), 1) << "a moved log is written afresh under its name";
    // After a removal an open descriptor would still take writes, into a file that no longer has a
    // name.
    fs::remove(path);
    co_log2(ws, 40494, 0, 0, nullptr, "");
    EXPECT_EQ(lines(path), 1) << "a removed log is made again";
    // The same file now has two names. The line must go to standard error instead, where its
    // number is looked for, so the message is not lost.
    fs::create_hard_link(path, path + ".2");
    testing::internal::CaptureStderr();
    co_log2(ws, 40494, 0, 0, nullptr, "");
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(path), 1) << "a log with a second name is not written in place";
    EXPECT_NE(refused.find("40494"), std::string::npos) << refused;
    // Both names go, which leaves the place free for a link to the moved log, an ordinary file
    // still holding one line.
    fs::remove(path + ".2");
    fs::remove(path);
    fs::create_symlink(path + ".1", path);
    testing::internal::CaptureStderr();
    co_log2(ws, 40494, 0, 0, nullptr, "");
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(path + ".1"), 1) << "nor through a link";
}

TEST(co_xlate, translates_names_to_ebcdic_037_and_back_within_the_target) {
    const char name[] = "NETA.B1 $";
    uint8_t ebcdic[9];
    ASSERT_EQ(co_xlate(nullptr, ebcdic, CO_CS_SNADS, 9, name, CO_CS_LOCAL, 9, 1), 0);
    // In code page 037, 'N' is 0xD5, the dot 0x4B, the space 0x40 and the dollar sign 0x5B.
    const uint8_t expected[] = {0xD5, 0xC5, 0xE3, 0xC1, 0x4B, 0xC2, 0xF1, 0x40, 0x5B};
    EXPECT_EQ(std::memcmp(ebcdic, expected, 9), 0);
    char back[12];
    // The filler shows where writing stopped: with room for 4 of the 9 source bytes, the fifth
    // must still be '#'.
    std::memset(back, '#', sizeof back);
    ASSERT_EQ(co_xlate(nullptr, back, CO_CS_LOCAL, 4, ebcdic, CO_CS_SNADS, 9, 1), 0);
    EXPECT_EQ(std::string(back, 5), "NETA#");  // four bytes written, no more
    for (int c = 0; c < 256; ++c) {  // every byte survives the round trip
        uint8_t in = static_cast<uint8_t>(c), mid = 0, out = 0;
        EXPECT_EQ(co_xlate(nullptr, &mid, CO_CS_SNADS, 1, &in, CO_CS_LOCAL, 1, 1), 0);
        EXPECT_EQ(co_xlate(nullptr, &out, CO_CS_LOCAL, 1, &mid, CO_CS_SNADS, 1, 1), 0);
        ASSERT_EQ(out, in) << c;
    }
    // A code set that is not known is refused instead of copied through.
    EXPECT_NE(co_xlate(nullptr, back, 0x1234, 4, ebcdic, CO_CS_SNADS, 4, 1), 0);
}

TEST(co_files, open_modes_read_write_seek_and_refusals) {
    zeltest::temp_node node;
    std::string path = node.path("objects/f1");
    co_file f = 0;
    // Opening for writing does not create a file; that takes CO_OPEN_CREATE.
    EXPECT_EQ(co_open(nullptr, path.c_str(), CO_OPEN_WRITE, &f), CO_FILE_NOT_FOUND);
    ASSERT_EQ(co_open(nullptr, path.c_str(), CO_OPEN_CREATE, &f), 0);
    ASSERT_EQ(co_write(nullptr, f, "hello world", 11), 0);
    uint32_t pos = 0;
    // Offset 0 with origin 2 counts from the end, so the position returned is the file's size, 11.
    ASSERT_EQ(co_lseek(nullptr, f, 0, 2, &pos), 0);
    EXPECT_EQ(pos, 11u);
    ASSERT_EQ(co_close_sync(nullptr, f), 0);
    EXPECT_EQ(co_close(nullptr, f), CO_FILE_BAD_HANDLE);

    ASSERT_EQ(co_open(nullptr, path.c_str(), CO_OPEN_READ, &f), 0);
    ASSERT_EQ(co_lseek(nullptr, f, 6, 0, &pos), 0);
    char buf[32];
    // The length goes both ways: the room in the buffer on entry, the bytes read on return. From
    // position 6 of "hello world" that is 32 in and 5 out.
    uint32_t len = sizeof buf;
    ASSERT_EQ(co_read(nullptr, f, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "world");
    EXPECT_EQ(co_close(nullptr, f), 0);
    // A folder opened as a file is denied. A file in a missing folder gives a code of its own,
    // apart from that of a missing file in a folder that exists.
    EXPECT_EQ(co_open(nullptr, node.path("objects").c_str(), CO_OPEN_WRITE, &f), CO_FILE_DENIED);
    EXPECT_EQ(co_open(nullptr, node.path("nofolder/f").c_str(), CO_OPEN_READ, &f), CO_PATH_NOT_FOUND);
}

}  // namespace
