// What every benchmark program shares: repeating a piece of work for a
// while, the peak resident memory, and one table that prints our figure
// beside the raw figure of the same work measured in the same run.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelbench {

// How long each figure is measured for (at least), and how many times: the
// passes over ours and the raw counterparts alternate, so that a disturbance
// of the machine (other programs' disk writes) falls on both, and the median
// of the passes is shown.
constexpr double MEASURE_SECONDS = 1.0;
constexpr int PASSES = 3;
// The pairs of an agent's run and its floor's, taken in turn.
constexpr int FLOOR_PAIRS = 5;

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

// Runs work(0) ... work(n - 1) at once, each in a child process, and waits
// for them all; a false from any ends the program, saying `what` failed.
void in_children(int n, const std::function<bool(int)>& work, const std::string& what);

// Writes all n bytes to fd; false on an error.
bool write_all(int fd, const uint8_t* p, size_t n);

double median(std::vector<double> values);

// A socket listening on 127.0.0.1 at a port the kernel chose, its address in
// *address; ends the program on a failure.
int loopback_listener(sockaddr_in* address);

// The floors a small distribution is measured against: per distribution
// exactly the durable work an engine's design cannot skip, nothing else,
// with plain system calls and SQLite. `log_commits` commits of a 300-byte
// row (an insert, updates, and on the send side a delete last) to a fresh
// database in `dir` in WAL mode with synchronous=FULL, each its own sync of
// the log; one round trip over loopback TCP (TCP_NODELAY) to a child process,
// 1100 bytes one way and 17 back. Distributions per second over `count` of
// them, the database, the files and the connection made before the clock.
// Send: the data file of 1 KB (written and made durable with its folder
// before the clock, as a queued object is) opened, read and closed, the
// first commit, the round trip, the other commits, the file removed.
double send_floor_dists_per_s(const std::string& dir, int log_commits, int count);
// Receive: the round trip, a new data file made, written with the 1 KB,
// synced (fdatasync) and closed, its folder synced, then the commits.
double receive_floor_dists_per_s(const std::string& dir, int log_commits, int count);

// The syncs that `strace -f -y -o path -e trace=...` listed: every
// completed fsync, fdatasync, syncfs, sync_file_range and msync, and of them
// the syncs of a records database's log ("-wal"); false when the file cannot
// be read.
struct sync_counts {
    long all = 0, log = 0;
};
bool strace_syncs(const std::string& path, sync_counts* out);
// The trace set of those listings.
constexpr const char* kSyncCalls = "trace=fsync,fdatasync,syncfs,sync_file_range,msync";

// The floor's number of commits for an agent's counted log syncs per
// distribution: rounded, at least 1.
int floor_commits(double log_syncs_per_dist);

// One pair's ratio and extra time: `agent` and `floor` in distributions per
// second. Prints a row for each pair and the medians as figures
// PREFIX_floor_ratio and PREFIX_extra_ms_per_dist.
void print_floor_pairs(const std::string& prefix, const std::vector<double>& agent, const std::vector<double>& floor);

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
