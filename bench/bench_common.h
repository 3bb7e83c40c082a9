// What every benchmark program shares: repeating a piece of work for a
// while, the peak resident memory, and one table that prints our figure
// beside the raw figure of the same work measured in the same run.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelbench {

// How long each figure is measured for (at least), and how many times: the
// passes over ours and the raw counterparts alternate, so that a disturbance
// of the machine (other programs' disk writes) falls on both, and the median
// of the passes is shown.
constexpr double MEASURE_SECONDS = 1.0;
constexpr int PASSES = 3;

// Says what failed on standard error and ends the program.
[[noreturn]] void fail(const std::string& what);

struct measured {
    uint64_t rounds = 0;
    double seconds = 0;
    double per_second() const { return seconds > 0 ? static_cast<double>(rounds) / seconds : 0; }
};

// Calls once() until MEASURE_SECONDS have passed and at least min_rounds
// were done; once() returns false on a failure, which ends the program.
template <typename F>
measured repeat(const char* what, uint64_t min_rounds, F once) {
    measured m;
    const auto start = std::chrono::steady_clock::now();
    do {
        if (!once()) fail(what);
        ++m.rounds;
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (m.seconds < MEASURE_SECONDS || m.rounds < min_rounds);
    return m;
}

// Writes all n bytes to fd; false on an error.
bool write_all(int fd, const uint8_t* p, size_t n);

double median(std::vector<double> values);

// The machine's durable writes: `bytes` written in place in `path` and
// fsync'd, per second (the median of PASSES passes).
double durable_writes_per_s(const std::string& path, size_t bytes);

// A socket listening on 127.0.0.1 at a port the kernel chose, its address in
// *address; ends the program on a failure.
int loopback_listener(sockaddr_in* address);

// The floor a small distribution is measured against: per distribution,
// `commits` (at least 2) WAL commits of a 300-byte row in a fresh SQLite
// database in `dir` with synchronous=FULL (an insert, an update for each
// commit past two, a delete), and after the first commit one round trip over
// loopback TCP to a child process (1100 bytes out, 17 back, TCP_NODELAY);
// nothing else. Distributions per second, over at least `min_rounds` of them
// and MEASURE_SECONDS.
double raw_small_dists_per_s(const std::string& dir, int commits, uint64_t min_rounds);

// The calls that strace -c counted in its output file `path` (the "total"
// line); -1 when there is none.
long strace_calls(const std::string& path);

// Peak resident set of this process and of its waited-for children, MiB.
double peak_rss_mib();
double children_peak_rss_mib();
// The user and system time of a usage, in seconds.
double cpu_seconds(const rusage& usage);

// A heading for one program's rows.
void print_title(const std::string& title);
// One row: the figure, its unit, the ratio to `raw` (none when raw <= 0),
// this process's peak RSS and an optional note.
void print_row(const std::string& what, double figure, const std::string& unit, double raw = 0,
               const std::string& note = "");

}  // namespace zelbench
