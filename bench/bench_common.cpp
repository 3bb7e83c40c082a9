/*
 * Times bare send and receive loops made of SQLite commits, file operations and loopback TCP round
 * trips, as a floor to compare an agent's rates with, and formats the results. Each floor run
 * opens a fresh database, forks a partner process, runs the clock over the loop alone, then reaps
 * the partner and removes its files. The commits per distribution can be derived from a system
 * call trace: strace_syncs counts the log syncs, and floor_commits turns their rate per
 * distribution into a whole number. A failed step inside a timed loop ends the process through
 * fail, so a returned rate covers the full count.
 */
#include "bench/bench_common.h"

#include "zel_durable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zelbench {

// std::exit does not unwind the stack, so a caller's floor_db is not destroyed and its files stay
// until the next floor_db in the same folder removes them.
void fail(const std::string& what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::exit(1);
}

// Starts all n children before waiting for the first, so their work overlaps. Each gets its index
// from 0 to n - 1, and what it changes in memory is not seen by the parent.
void in_children(int n, const std::function<bool(int)>& work, const std::string& what) {
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid < 0) fail("fork");
        // _exit skips the exit handlers and the stdio flush, so output buffered before the fork is
        // not printed again by each child. Work that prints must flush its own output.
        if (pid == 0) _exit(work(i) ? 0 : 1);
        children.push_back(pid);
    }
    bool ok = true;
    for (const pid_t pid : children) {
        int status = 0;
        // ok stands last in the chain so that waitpid runs for every child, even after one has
        // failed.
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    if (!ok) fail(what);
}

bool write_all(int fd, const uint8_t* p, size_t n) { return zel::write_all(fd, p, n) == 0; }

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// middle two: 1, 2, 4, 10 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The zeroed address asks for port 0, so the kernel picks a free port; getsockname then writes the
// chosen port into *address for the caller to connect to.
int loopback_listener(sockaddr_in* address) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(address), &len) != 0)
        fail("a listener on 127.0.0.1");
    return listener;
}

namespace {

// Must not be less than kDataBytes: the send loop copies the object into the front of a unit, and
// the receive loop stores the object from there.
constexpr size_t kRawOut = 1100;   // a small distribution's units on the wire
constexpr size_t kRawBack = 17;    // the partner's answer
constexpr size_t kRawRow = 300;    // a record of its steps
constexpr size_t kDataBytes = 1024;   // its object

using clock_type = std::chrono::steady_clock;

// Reads exactly n bytes; false at an error or the end of the stream.
bool read_exactly(int fd, uint8_t* p, size_t n) {
    // TCP may hand over a unit in pieces, such as 700 and then 400 of 1100 bytes, so p and n move
    // on until nothing is left.
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The other end of the floor's round trips, in a child: as the receiver of
// a sent distribution it answers every kRawOut bytes with kRawBack; as the
// sender of a received one it sends kRawOut and waits for kRawBack, `count`
// times. It ends when the stream does.
pid_t start_floor_partner(int listener, bool sends, int count) {
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        const int fd = accept(listener, nullptr, nullptr);
        const int on = 1;
        // Both ends turn off Nagle's algorithm, so the small units are not held back and the round
        // trip measures no artificial delay.
        if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) _exit(1);
        uint8_t unit[kRawOut], back[kRawBack] = {};
        std::memset(unit, 0xA5, sizeof unit);
        if (sends) {
            for (int i = 0; i < count; ++i)
                if (!write_all(fd, unit, sizeof unit) || !read_exactly(fd, back, sizeof back)) _exit(1);
            // After the last answer the partner waits for the parent to close. An extra byte
            // instead of the end of the stream makes it exit with 1.
            _exit(read(fd, back, 1) == 0 ? 0 : 1);
        }
        while (read_exactly(fd, unit, sizeof unit))
            if (!write_all(fd, back, sizeof back)) _exit(1);
        _exit(0);
    }
    return pid;
}

// The floor's database: a fresh one in WAL mode, every commit synced.
struct floor_db {
    sqlite3* db = nullptr;
    sqlite3_stmt *begin = nullptr, *commit = nullptr, *put = nullptr, *change = nullptr, *drop = nullptr;
    std::string path;
    explicit floor_db(const std::string& dir) : path(dir + "/floor.db") {
        // Files left by an earlier run would make CREATE TABLE fail, or add old log content to the
        // new run.
        remove_files();
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                         " CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER, e BLOB)",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT INTO q (id, k, e) VALUES (?1, ?1, ?2)", -1, &put, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "UPDATE q SET k = k + 1, e = ?2 WHERE id = ?1", -1, &change, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "DELETE FROM q WHERE id = ?1", -1, &drop, nullptr) != SQLITE_OK)
            fail(path + ": " + (db ? sqlite3_errmsg(db) : "cannot be opened"));
    }
    ~floor_db() {
        // Statements must be finalized before sqlite3_close, which otherwise refuses with
        // SQLITE_BUSY. Finalizing a null statement does nothing.
        for (sqlite3_stmt* st : {begin, commit, put, change, drop}) sqlite3_finalize(st);
        sqlite3_close(db);
        remove_files();
    }
    void remove_files() const {
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    }
    // Commit j (from 1) of `commits` for row `id`: the first inserts, the
    // last deletes when asked, the others update; false on a failure.
    bool commit_step(int64_t id, int j, int commits, bool delete_last, const std::vector<uint8_t>& row) {
        // With three commits and delete_last the row is inserted, updated and deleted. With one
        // commit the insert wins, and the row stays.
        sqlite3_stmt* st = j == 1 ? put : (delete_last && j == commits ? drop : change);
        sqlite3_bind_int64(st, 1, id);
        // The delete has no second parameter to bind. SQLITE_STATIC makes no copy, so row must
        // stay unchanged until the step is done.
        if (st != drop) sqlite3_bind_blob(st, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
        const bool ok = sqlite3_step(begin) == SQLITE_DONE && sqlite3_step(st) == SQLITE_DONE &&
                        sqlite3_step(commit) == SQLITE_DONE;
        // A statement must be reset before its parameters can be bound again on the next call;
        // this happens after a failure too.
        for (sqlite3_stmt* s : {begin, st, commit}) sqlite3_reset(s);
        return ok;
    }
};

// A connection to a floor partner in a child; its pid in *partner.
int connect_floor_partner(bool sends, int count, pid_t* partner) {
    sockaddr_in a{};
    const int listener = loopback_listener(&a);
    *partner = start_floor_partner(listener, sends, count);
    close(listener);
    // Created after the fork, so the child holds no copy of this end, and closing it in
    // end_floor_partner really ends the stream.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        fail("floor: connect");
    return fd;
}

void end_floor_partner(int fd, pid_t partner) {
    // The close must come before the wait: the partner exits only when its stream ends, so the
    // other order would leave both processes waiting.
    close(fd);
    int status = 0;
    if (waitpid(partner, &status, 0) != partner || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("floor: the partner failed");
}

std::string data_name(const std::string& folder, int i) { return folder + "/d" + std::to_string(i); }

}  // namespace

// For each distribution, reads the object, makes the first commit, does the round trip, makes the
// remaining commits and removes the object. With log_commits 3, the insert comes before the round
// trip and the update and delete after it.
double send_floor_dists_per_s(const std::string& dir, int log_commits, int count) {
    if (log_commits < 1 || count < 1) fail("send floor: nothing to do");
    floor_db r(dir);
    const std::string folder = dir + "/floor-data";
    mkdir(folder.c_str(), 0700);
    // The queued objects, durable before the clock.
    std::vector<uint8_t> data(kDataBytes, 0x3C);
    for (int i = 0; i < count; ++i) {
        const int f = open(data_name(folder, i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (f < 0 || !write_all(f, data.data(), data.size()) || fdatasync(f) != 0 || close(f) != 0)
            fail("send floor: data file");
    }
    // One folder sync after the last file makes all the names durable; fdatasync covered only the
    // files' contents.
    if (zel::sync_folder_of(data_name(folder, 0)) != 0) fail("send floor: folder sync");
    pid_t partner = 0;
    const int fd = connect_floor_partner(false, count, &partner);
    std::vector<uint8_t> row(kRawRow, 0x5A), out(kRawOut, 0xA5), back(kRawBack), in(kDataBytes);
    const auto start = clock_type::now();
    for (int i = 0; i < count; ++i) {
        const std::string name = data_name(folder, i);
        const int f = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read_ok = f >= 0 && read_exactly(f, in.data(), in.size());
        if (f < 0 || close(f) != 0 || !read_ok) fail("send floor: read " + name);
        if (!r.commit_step(i + 1, 1, log_commits, true, row)) fail("send floor: commit");
        // Replaces the first 1024 of the 1100 bytes; the other 76 keep their filler.
        std::memcpy(out.data(), in.data(), in.size());
        if (!write_all(fd, out.data(), out.size()) || !read_exactly(fd, back.data(), back.size()))
            fail("send floor: round trip");
        for (int j = 2; j <= log_commits; ++j)
            if (!r.commit_step(i + 1, j, log_commits, true, row)) fail("send floor: commit");
        if (unlink(name.c_str()) != 0) fail("send floor: remove " + name);
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    end_floor_partner(fd, partner);
    rmdir(folder.c_str());
    return count / seconds;
}

// The answer goes out first, then the object is made durable, then the commits follow. No commit
// deletes, so the table grows by one row per distribution.
double receive_floor_dists_per_s(const std::string& dir, int log_commits, int count) {
    if (log_commits < 1 || count < 1) fail("receive floor: nothing to do");
    floor_db r(dir);
    const std::string folder = dir + "/floor-data";
    mkdir(folder.c_str(), 0700);
    // Kept open for the whole run, so that syncing the folder for each object costs no extra open.
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) fail("receive floor: " + folder);
    pid_t partner = 0;
    const int fd = connect_floor_partner(true, count, &partner);
    std::vector<uint8_t> row(kRawRow, 0x5A), unit(kRawOut), back(kRawBack, 0x11);
    const auto start = clock_type::now();
    for (int i = 0; i < count; ++i) {
        if (!read_exactly(fd, unit.data(), unit.size()) || !write_all(fd, back.data(), back.size()))
            fail("receive floor: round trip");
        const std::string name = data_name(folder, i);
        // O_EXCL turns an object left from an earlier run into a failure rather than overwriting
        // it.
        const int f = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The folder is synced for each object, inside the clock, because each one adds a new name
        // that must be durable before its commits.
        if (f < 0 || !write_all(f, unit.data(), kDataBytes) || fdatasync(f) != 0 || close(f) != 0 ||
            fsync(folder_fd) != 0)
            fail("receive floor: data file " + name);
        for (int j = 1; j <= log_commits; ++j)
            if (!r.commit_step(i + 1, j, log_commits, false, row)) fail("receive floor: commit");
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    end_floor_partner(fd, partner);
    close(folder_fd);
    for (int i = 0; i < count; ++i) unlink(data_name(folder, i).c_str());
    rmdir(folder.c_str());
    return count / seconds;
}

// Returns false only when the file cannot be opened; an empty trace gives zero counts.
bool strace_syncs(const std::string& path, sync_counts* out) {
    std::ifstream in(path);
    if (!in) return false;
    *out = {};
    for (std::string line; std::getline(in, line);) {
        // "1234  fdatasync(5</tmp/node/records.db-wal>) = 0"
        bool sync = false;
        for (const char* call : {"fsync(", "fdatasync(", "syncfs(", "sync_file_range(", "msync("})
            if (line.find(call) != std::string::npos) sync = true;
        // A failed call, shown with = -1, is not counted. The sample line above adds one to both
        // counts, while a sync of records.db itself would add to all alone.
        if (!sync || line.find("= 0") == std::string::npos) continue;
        ++out->all;
        if (line.find("-wal>") != std::string::npos) ++out->log;
    }
    return true;
}

int floor_commits(double log_syncs_per_dist) {
    // Rounds to the nearest whole number, halves upward: 2.4 gives 2 and 2.5 gives 3. A rate of
    // 0.2 gives 1, since the floor loops refuse fewer than one commit.
    return std::max(1, static_cast<int>(std::lround(log_syncs_per_dist)));
}

void print_floor_pairs(const std::string& prefix, const std::vector<double>& agent, const std::vector<double>& floor) {
    std::vector<double> ratios, extra_ms;
    // Entry i of both lists forms a pair, and entries beyond the shorter list are ignored. An
    // agent at 200 per second against a floor of 400 has ratio 0.5 and takes 5 - 2.5 = 2.5 ms
    // extra per distribution.
    for (size_t i = 0; i < agent.size() && i < floor.size(); ++i) {
        ratios.push_back(agent[i] / floor[i]);
        extra_ms.push_back((1 / agent[i] - 1 / floor[i]) * 1e3);
        char line[160];
        std::snprintf(line, sizeof line, "pair %zu: %s %.1f dists/s, floor %.1f dists/s, extra %.3f ms", i + 1,
                      prefix.c_str(), agent[i], floor[i], extra_ms.back());
        std::printf("  %s\n", line);
    }
    // The median is taken over the pairs' own ratios, which can differ from the ratio of the two
    // medians.
    std::printf("figure %s_floor_ratio %.2f\n", prefix.c_str(), median(ratios));
    std::printf("figure %s_extra_ms_per_dist %.3f\n", prefix.c_str(), median(extra_ms));
    std::printf("figure %s_floor_dists_per_s %.1f\n", prefix.c_str(), median(floor));
    std::fflush(stdout);
}

namespace {

double max_rss_mib(int who) {
    rusage u{};
    if (getrusage(who, &u) != 0) return 0;
    return static_cast<double>(u.ru_maxrss) / 1024.0;   // ru_maxrss is in KiB
}

}  // namespace

double peak_rss_mib() { return max_rss_mib(RUSAGE_SELF); }
// Covers only children that have been waited for, and gives the largest one's peak, not their sum.
double children_peak_rss_mib() { return max_rss_mib(RUSAGE_CHILDREN); }

// User and system time together, so the result can exceed the elapsed time when several threads
// run.
double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void print_title(const std::string& title) {
    // The column widths match those in print_row; change both together.
    std::printf("\n%s\n%-60s %10s %-9s %7s %9s\n", title.c_str(), "", "figure", "unit", "vs raw", "peak RSS");
}

void print_row(const std::string& what, double figure, const std::string& unit, double raw,
               const std::string& note) {
    char ratio[16] = "";
    // A raw figure of zero or less leaves the ratio column blank. A figure of 50 against a raw 200
    // prints 0.25x.
    if (raw > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", figure / raw);
    std::printf("%-60s %10.1f %-9s %7s %5.1f MiB%s%s\n", what.c_str(), figure, unit.c_str(), ratio, peak_rss_mib(),
                note.empty() ? "" : "  ", note.c_str());
    std::fflush(stdout);
}

}  // namespace zelbench
