// The durable replacement proved by killing its writer, write_all by short
// and interrupted writes, the gathered send_all by a slow reader, and the
// read routine by short and interrupted reads and every way a read ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_seed.h"
#include "zel_durable.h"

namespace {

namespace fs = std::filesystem;

uint32_t seed_of_run() {
    const char* s = std::getenv("ZEL_TEST_SEED");
    const uint32_t seed = s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : std::random_device{}();
    std::printf("seed %u (ZEL_TEST_SEED)\n", seed);
    return seed;
}

int rounds(int fallback) { return zeltest::rounds_from("ZEL_DURABLE_KILL_ROUNDS", fallback); }

// Generation g: its number and length, then bytes that depend on both, so a
// file made of two generations or cut short does not check.
std::vector<uint8_t> contents(uint64_t g) {
    const size_t length = 1000 + static_cast<size_t>(g % 7) * 9000;
    std::vector<uint8_t> b(16 + length);
    std::memcpy(b.data(), &g, 8);
    const uint64_t l = length;
    std::memcpy(b.data() + 8, &l, 8);
    for (size_t i = 0; i < length; ++i) b[16 + i] = static_cast<uint8_t>(g * 31 + i * 7);
    return b;
}

// The generation the file holds, or -1 when it is not one whole generation.
int64_t generation_of(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::vector<uint8_t> b(1 << 17);
    size_t got = 0;
    for (ssize_t n; (n = read(fd, b.data() + got, b.size() - got)) > 0;) got += static_cast<size_t>(n);
    close(fd);
    if (got < 16) return -1;
    uint64_t g = 0;
    std::memcpy(&g, b.data(), 8);
    b.resize(got);
    return b == contents(g) ? static_cast<int64_t>(g) : -1;
}

class durable_write : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/zel_durable.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

// A writer killed at random moments while readers look: every read finds one
// whole generation, and after the kill the file holds the last generation the
// writer was told was written, or the one after it.
TEST_F(durable_write, a_reader_sees_the_old_or_the_new_file_whoever_is_killed) {
    std::mt19937 rng(seed_of_run());
    const std::string path = dir_ + "/state";
    ASSERT_EQ(zel::write_durably(zel::durable_file(path), contents(0)), 0);
    uint64_t next = 1;
    const int n = rounds(12);
    for (int round = 0; round < n; ++round) {
        int acks[2];
        ASSERT_EQ(pipe(acks), 0);
        const uint64_t first = next;
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            close(acks[0]);
            for (uint64_t g = first;; ++g)
                if (zel::write_durably(zel::durable_file(path), contents(g)) != 0 ||
                    write(acks[1], &g, sizeof g) != static_cast<ssize_t>(sizeof g))
                    _exit(1);
        }
        close(acks[1]);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 30000);
        int reads = 0;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_GE(generation_of(path), 0) << "a half-written file, round " << round;
            ++reads;
        }
        kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed, round " << round;
        int64_t acked = static_cast<int64_t>(first) - 1;
        for (uint64_t g; read(acks[0], &g, sizeof g) == static_cast<ssize_t>(sizeof g);) acked = static_cast<int64_t>(g);
        close(acks[0]);
        const int64_t now = generation_of(path);
        ASSERT_TRUE(now == acked || now == acked + 1) << "round " << round << ": file " << now << ", acknowledged "
                                                      << acked << " after " << reads << " reads";
        next = static_cast<uint64_t>(now) + 1;
    }
}

TEST_F(durable_write, only_if_free_never_replaces_and_leaves_nothing_beside) {
    const std::string path = dir_ + "/kept";
    ASSERT_EQ(zel::write_durably(zel::durable_file(path).taking(zel::take_name::only_if_free), contents(1)), 0);
    EXPECT_EQ(zel::write_durably(zel::durable_file(path).taking(zel::take_name::only_if_free), contents(2)), EEXIST);
    EXPECT_EQ(generation_of(path), 1);
    // A folder's file by name, the mode exact whatever the umask.
    const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const mode_t old = umask(077);
    EXPECT_EQ(zel::write_durably(zel::durable_file("other", folder).exactly(0640), contents(3)), 0);
    umask(old);
    close(folder);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/other").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(generation_of(dir_ + "/other"), 3);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
    // A failed fill leaves the old file and nothing beside it.
    EXPECT_EQ(zel::write_durably(zel::durable_file(path), [](int) { return ENOSPC; }), ENOSPC);
    EXPECT_EQ(generation_of(path), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// Writers sharing one log, each killed at a random moment: lines never mix,
// each writer's are in order without a gap, every line a writer was told was
// appended is there, and a kill cuts at most the line its writer was writing
// (the kernel may end a write of a killed process early).
TEST_F(durable_write, appended_lines_stay_whole_whoever_is_killed) {
    std::mt19937 rng(seed_of_run());
    const std::string path = dir_ + "/log";
    constexpr int kWriters = 4;
    const int n = rounds(6);
    const auto fill_of = [](uint32_t id, uint32_t i) { return static_cast<size_t>((id * 131 + i * 977) % 9000); };
    std::vector<uint32_t> acked(static_cast<size_t>(n * kWriters), 0);   // lines acknowledged, per writer
    for (int round = 0; round < n; ++round) {
        int acks[2];
        ASSERT_EQ(pipe(acks), 0);
        std::vector<pid_t> writers;
        for (uint32_t id = static_cast<uint32_t>(round * kWriters); id < static_cast<uint32_t>((round + 1) * kWriters);
             ++id) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(acks[0]);
                // Lengths up to 9 KiB: more than a page, more than PIPE_BUF.
                for (uint32_t i = 0;; ++i) {
                    const std::string line = "<" + std::to_string(id) + " " + std::to_string(i) + " " +
                                             std::string(fill_of(id, i), static_cast<char>('a' + id % 26)) + ">\n";
                    const uint32_t ack[2] = {id, i};
                    if (zel::append_line(path, line) != 0 || write(acks[1], ack, sizeof ack) != sizeof ack) _exit(1);
                }
            }
            writers.push_back(pid);
        }
        close(acks[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        for (pid_t pid : writers) {
            kill(pid, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status)) << "a writer failed, round " << round;
        }
        for (uint32_t ack[2]; read(acks[0], ack, sizeof ack) == static_cast<ssize_t>(sizeof ack);)
            acked[ack[0]] = ack[1] + 1;
        close(acks[0]);
    }
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<uint32_t> seen(acked.size(), 0);
    std::vector<bool> cut(acked.size(), false);
    int fragments = 0;
    // One whole line "<id i fill>", or the start of the one its writer was
    // writing when killed; true for a whole line.
    const auto check = [&](std::string_view line) {
        unsigned id = 0, i = 0;
        int used = 0;
        const std::string head(line.substr(0, 24));
        const bool named = std::sscanf(head.c_str(), "<%u %u %n", &id, &i, &used) == 2 && id < seen.size();
        const bool whole = named && line.size() == static_cast<size_t>(used) + fill_of(id, i) + 1 && line.back() == '>' &&
                           line.find_first_not_of(static_cast<char>('a' + id % 26), static_cast<size_t>(used)) ==
                               line.size() - 1;
        if (named) {
            EXPECT_FALSE(cut[id]) << "writer " << id << " wrote after its cut line";
            EXPECT_EQ(i, seen[id]) << "writer " << id << " lost or repeated a line";
            seen[id] += whole ? 1 : 0;
            cut[id] = !whole;
        }
        return whole;
    };
    for (size_t at = 0; at < text.size();) {
        // The last writer killed may leave the file ending in a cut line.
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = std::string_view(text).substr(at, end - at);
        const bool ended = end < text.size();
        at = end + 1;
        // A cut line runs into the next writer's: each part on its own.
        for (size_t next; (next = line.find('<', 1)) != std::string_view::npos; line = line.substr(next)) {
            EXPECT_FALSE(check(line.substr(0, next))) << "two whole lines on one";
            ++fragments;
        }
        EXPECT_EQ(check(line), ended) << "a cut line before a line's end, or a whole one at the file's";
        fragments += ended ? 0 : 1;
    }
    EXPECT_LE(fragments, n * kWriters);
    for (size_t id = 0; id < seen.size(); ++id)
        EXPECT_TRUE(seen[id] == acked[id] || (seen[id] == acked[id] + 1 && !cut[id]))
            << "writer " << id << ": " << seen[id] << " whole lines, " << acked[id] << " acknowledged";
}

// A file or folder takes its new name: over another or only where it is free.
TEST_F(durable_write, move_name_replaces_or_keeps_what_has_the_name) {
    struct step {
        const char* from;
        const char* to;
        zel::take_name how;
        int rc;
        bool from_left;
    };
    const auto put = [this](const char* name) { ASSERT_EQ(zel::write_durably(zel::durable_file(dir_ + "/" + name), name), 0); };
    put("a");
    put("b");
    put("c");
    ASSERT_TRUE(fs::create_directory(dir_ + "/full"));
    put("full/x");
    ASSERT_TRUE(fs::create_directory(dir_ + "/empty"));
    ASSERT_TRUE(fs::create_directory(dir_ + "/staged"));
    const step steps[] = {
        {"a", "b", zel::take_name::only_if_free, EEXIST, true},
        {"a", "b", zel::take_name::replace, 0, false},
        {"c", "d", zel::take_name::only_if_free, 0, false},
        {"staged", "full", zel::take_name::replace, ENOTEMPTY, true},
        {"staged", "empty", zel::take_name::replace, 0, false},
        {"missing", "e", zel::take_name::replace, ENOENT, false},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(std::string(s.from) + " -> " + s.to);
        EXPECT_EQ(zel::move_name(dir_ + "/" + s.from, dir_ + "/" + s.to, s.how), s.rc);
        EXPECT_EQ(fs::exists(dir_ + "/" + s.from), s.from_left);
    }
    std::ifstream b(dir_ + "/b");
    std::string got;
    std::getline(b, got);
    EXPECT_EQ(got, "a");
    EXPECT_TRUE(fs::exists(dir_ + "/full/x"));
}

void on_alarm(int) {}

// SIGALRM every 200 microseconds while it lives, its handler installed
// without SA_RESTART: blocking reads and writes end early or fail with EINTR.
class interrupting_timer {
public:
    interrupting_timer() {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, &old_);
        const itimerval every{{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~interrupting_timer() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    interrupting_timer(const interrupting_timer&) = delete;
    interrupting_timer& operator=(const interrupting_timer&) = delete;

private:
    struct sigaction old_ {};
};

// A pipe takes a few KiB at a time from a slow reader, and an interval timer
// interrupts the writes: every byte arrives once and in order.
TEST(write_all, short_and_interrupted_writes_deliver_every_byte) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<uint8_t> sent(3 << 20);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13 + i / 251);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::vector<uint8_t> b(4096);
        for (ssize_t n; (n = read(p[0], b.data(), b.size())) != 0;)
            if (n > 0) got.insert(got.end(), b.begin(), b.begin() + n);
    });
    std::optional<interrupting_timer> timer(std::in_place);
    const int rc = zel::write_all(p[1], sent.data(), sent.size());
    timer.reset();
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(got == sent);
}

// Pieces of random sizes (empty ones, and more than one send takes) over a
// non-blocking socket with a small buffer and a slow reader: every byte
// arrives once and in order, and the send waits while the socket is full.
// A wait that gives up ends the send with what it gives; a peer that has
// gone ends it with EPIPE, not SIGPIPE.
TEST(send_all, gathered_pieces_arrive_in_order_waiting_while_the_socket_is_full) {
    std::mt19937 rng(seed_of_run());
    std::vector<std::vector<uint8_t>> pieces(300);
    std::vector<iovec> gathered;
    std::vector<uint8_t> sent;
    for (auto& piece : pieces) {
        piece.resize(rng() % 4 == 0 ? 0 : rng() % 20000);
        for (uint8_t& b : piece) b = static_cast<uint8_t>(rng());
        sent.insert(sent.end(), piece.begin(), piece.end());
        gathered.push_back({piece.data(), piece.size()});
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
    const int small = 8192;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::vector<uint8_t> b(3000);
        for (ssize_t n; (n = read(sv[1], b.data(), b.size())) > 0;) {
            got.insert(got.end(), b.begin(), b.begin() + n);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    int waits = 0;
    const auto wait = [&] {
        ++waits;
        pollfd p{sv[0], POLLOUT, 0};
        return poll(&p, 1, 5000) == 1 ? 0 : ETIMEDOUT;
    };
    EXPECT_EQ(zel::send_all(sv[0], gathered, wait), 0);
    shutdown(sv[0], SHUT_WR);
    reader.join();
    EXPECT_GT(waits, 0);
    EXPECT_TRUE(got == sent);

    close(sv[0]);
    close(sv[1]);

    // Nobody reads: the socket fills and the wait gives up.
    const int gave_up = 12345;
    int fresh[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fresh), 0);
    ASSERT_EQ(fcntl(fresh[0], F_SETFL, fcntl(fresh[0], F_GETFL) | O_NONBLOCK), 0);
    EXPECT_EQ(zel::send_all(fresh[0], gathered, [] { return gave_up; }), gave_up);
    close(fresh[1]);
    EXPECT_EQ(zel::send_all(fresh[0], gathered, wait), EPIPE);
    close(fresh[0]);
}

// A slow writer hands a pipe pieces of random sizes while an interval timer
// interrupts the reads: read_full places every byte once and in order, then
// tells a short end from the end of the input.
TEST(read_full, short_and_interrupted_reads_place_every_byte) {
    std::mt19937 rng(seed_of_run());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::vector<uint8_t> sent(1 << 20);
    for (uint8_t& b : sent) b = static_cast<uint8_t>(rng());
    const size_t tail = 1000;   // written after the full read, then the end
    std::vector<size_t> cuts;
    for (size_t at = 0; at < sent.size();) cuts.push_back(at = std::min(sent.size(), at + 1 + rng() % 30000));
    std::thread writer([&] {
        size_t from = 0;
        for (size_t to : cuts) {
            (void)zel::write_all(p[1], sent.data() + from, to - from);
            from = to;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    std::optional<interrupting_timer> timer(std::in_place);
    std::vector<uint8_t> got(sent.size() - tail);
    const zel::read_result whole = zel::read_full(p[0], got.data(), got.size());
    std::vector<uint8_t> rest(2 * tail);
    writer.join();
    close(p[1]);
    const zel::read_result cut = zel::read_full(p[0], rest.data(), rest.size());
    const zel::read_result after = zel::read_full(p[0], rest.data(), rest.size());
    timer.reset();
    close(p[0]);
    EXPECT_EQ(whole.end, zel::read_end::full);
    EXPECT_EQ(whole.got, got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
    EXPECT_EQ(cut.end, zel::read_end::short_read);
    ASSERT_EQ(cut.got, tail);
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + tail, sent.end() - tail));
    EXPECT_EQ(after.end, zel::read_end::end_of_file);
    EXPECT_EQ(after.got, 0u);
}

// Each way a read ends, for files, folders, pipes and a wait that gives up.
TEST(read_full, each_end_is_told_apart_with_the_bytes_it_placed) {
    char t[] = "/tmp/zel_read.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string dir = t;
    const std::string path = dir + "/f";
    std::vector<uint8_t> hundred(100);
    for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(zel::write_durably(zel::durable_file(path), hundred), 0);
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_GE(folder, 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    int waits = 0;
    const zel::wait_for_data once_then_give_up = [&] { return waits++ == 0 ? 0 : ETIMEDOUT; };
    uint8_t b[200];
    struct ends {
        const char* what;
        std::function<zel::read_result()> read;
        zel::read_end end;
        size_t got;
        int error;
    };
    const ends cases[] = {
        {"more than it holds", [&] { return zel::read_full(file, b, 150); }, zel::read_end::short_read, 100, 0},
        {"the whole file", [&] { return zel::pread_full(file, b, 100, 0); }, zel::read_end::full, 100, 0},
        {"past its end", [&] { return zel::pread_full(file, b, 20, 90); }, zel::read_end::short_read, 10, 0},
        {"at its end", [&] { return zel::pread_full(file, b, 20, 100); }, zel::read_end::end_of_file, 0, 0},
        {"a folder", [&] { return zel::read_full(folder, b, 10); }, zel::read_end::error, 0, EISDIR},
        {"no file", [&] { return zel::read_full(-1, b, 10); }, zel::read_end::error, 0, EBADF},
        {"nothing asked", [&] { return zel::read_full(-1, b, 0); }, zel::read_end::full, 0, 0},
        {"an empty pipe that does not block", [&] { return zel::read_full(p[0], b, 10); }, zel::read_end::error, 0,
         EAGAIN},
        {"some of the pipe, then a wait that gives up",
         [&] {
             (void)zel::write_all(p[1], hundred.data(), 3);
             return zel::read_full(p[0], b, 10, once_then_give_up);
         },
         zel::read_end::error, 3, ETIMEDOUT},
        {"what the pipe holds now, not waiting for more",
         [&] {
             (void)zel::write_all(p[1], hundred.data(), 5);
             return zel::read_some(p[0], b, sizeof b);
         },
         zel::read_end::full, 5, 0},
    };
    for (const ends& c : cases) {
        SCOPED_TRACE(c.what);
        const zel::read_result r = c.read();
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.got, c.got);
        EXPECT_EQ(r.error, c.error);
    }
    // The reads at an offset left the file's position where the first read
    // had moved it.
    EXPECT_EQ(lseek(file, 0, SEEK_CUR), 100);
    close(p[1]);
    EXPECT_EQ(zel::read_some(p[0], b, sizeof b).end, zel::read_end::end_of_file);
    close(p[0]);
    close(file);
    close(folder);
    fs::remove_all(dir);
}

}  // namespace
