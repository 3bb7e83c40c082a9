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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace zelbench {

void fail(const std::string& what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::exit(1);
}

bool write_all(int fd, const uint8_t* p, size_t n) { return zel::write_all(fd, p, n) == 0; }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double durable_writes_per_s(const std::string& path, size_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) fail("create " + path);
    std::vector<uint8_t> record(bytes, 0x5A);
    std::vector<double> passes;
    for (int pass = 0; pass < PASSES; ++pass)
        passes.push_back(repeat("write+fsync", 20, [&] {
                             return pwrite(fd, record.data(), record.size(), 0) ==
                                        static_cast<ssize_t>(record.size()) &&
                                    fsync(fd) == 0;
                         }).per_second());
    close(fd);
    return median(passes);
}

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

constexpr size_t kRawOut = 1100;   // a small distribution's units on the wire
constexpr size_t kRawBack = 17;    // the partner's answer
constexpr size_t kRawRow = 300;    // a record of its steps

// Reads exactly n bytes; false at an error or the end of the stream.
bool read_exactly(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The partner of the round trips: in a child, answers every kRawOut bytes
// with kRawBack until the stream ends.
pid_t start_raw_partner(int listener) {
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        const int fd = accept(listener, nullptr, nullptr);
        const int on = 1;
        if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) _exit(1);
        uint8_t in[kRawOut];
        const uint8_t back[kRawBack] = {};
        while (read_exactly(fd, in, sizeof in))
            if (!write_all(fd, back, sizeof back)) _exit(1);
        _exit(0);
    }
    return pid;
}

struct raw_db {
    sqlite3* db = nullptr;
    sqlite3_stmt *begin = nullptr, *commit = nullptr, *put = nullptr, *change = nullptr, *drop = nullptr;
    ~raw_db() {
        for (sqlite3_stmt* st : {begin, commit, put, change, drop}) sqlite3_finalize(st);
        sqlite3_close(db);
    }
    // One statement in its own transaction; false on a failure.
    bool commit_one(sqlite3_stmt* st) {
        const bool ok = sqlite3_step(begin) == SQLITE_DONE && sqlite3_step(st) == SQLITE_DONE &&
                        sqlite3_step(commit) == SQLITE_DONE;
        for (sqlite3_stmt* s : {begin, st, commit}) sqlite3_reset(s);
        return ok;
    }
};

// The work of raw_small_dists_per_s on the database at `path`.
double raw_small_run(const std::string& path, int commits, uint64_t min_rounds) {
    raw_db r;
    if (sqlite3_open(path.c_str(), &r.db) != SQLITE_OK ||
        sqlite3_exec(r.db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     " CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER, e BLOB)",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(r.db, "BEGIN IMMEDIATE", -1, &r.begin, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(r.db, "COMMIT", -1, &r.commit, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(r.db, "INSERT INTO q (id, k, e) VALUES (?1, ?1, ?2)", -1, &r.put, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(r.db, "UPDATE q SET k = k + 1, e = ?2 WHERE id = ?1", -1, &r.change, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(r.db, "DELETE FROM q WHERE id = ?1", -1, &r.drop, nullptr) != SQLITE_OK)
        fail(path + ": " + (r.db ? sqlite3_errmsg(r.db) : "cannot be opened"));

    sockaddr_in a{};
    const int listener = loopback_listener(&a);
    const pid_t partner = start_raw_partner(listener);
    close(listener);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        fail("raw small distributions: connect");

    std::vector<uint8_t> row(kRawRow, 0x5A), out(kRawOut, 0xA5), back(kRawBack);
    int64_t id = 0;
    const measured m = repeat("raw small distribution", min_rounds, [&] {
        ++id;
        for (sqlite3_stmt* st : {r.put, r.change, r.drop}) sqlite3_bind_int64(st, 1, id);
        for (sqlite3_stmt* st : {r.put, r.change})
            sqlite3_bind_blob(st, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
        if (!r.commit_one(r.put)) return false;
        if (!write_all(fd, out.data(), out.size()) || !read_exactly(fd, back.data(), back.size())) return false;
        for (int i = 2; i < commits; ++i)
            if (!r.commit_one(r.change)) return false;
        return r.commit_one(r.drop);
    });
    close(fd);
    int status = 0;
    if (waitpid(partner, &status, 0) != partner || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("raw small distributions: the partner failed");
    return m.per_second();
}

}  // namespace

double raw_small_dists_per_s(const std::string& dir, int commits, uint64_t min_rounds) {
    if (commits < 2) fail("raw small distributions: fewer than two commits");
    const std::string path = dir + "/raw_small.db";
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    const double per_s = raw_small_run(path, commits, min_rounds);
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    return per_s;
}

long strace_calls(const std::string& path) {
    std::ifstream in(path);
    long calls = -1;
    for (std::string line; std::getline(in, line);) {
        double pct = 0, secs = 0;
        long usecs = 0, n = 0;
        char name[64] = "";
        // "100.00    0.000123          10        12           total"
        if (line.find("total") != std::string::npos &&
            std::sscanf(line.c_str(), "%lf %lf %ld %ld %63s", &pct, &secs, &usecs, &n, name) == 5)
            calls = n;
    }
    return calls;
}

namespace {

double max_rss_mib(int who) {
    rusage u{};
    if (getrusage(who, &u) != 0) return 0;
    return static_cast<double>(u.ru_maxrss) / 1024.0;   // ru_maxrss is in KiB
}

}  // namespace

double peak_rss_mib() { return max_rss_mib(RUSAGE_SELF); }
double children_peak_rss_mib() { return max_rss_mib(RUSAGE_CHILDREN); }

double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void print_title(const std::string& title) {
    std::printf("\n%s\n%-60s %10s %-9s %7s %9s\n", title.c_str(), "", "figure", "unit", "vs raw", "peak RSS");
}

void print_row(const std::string& what, double figure, const std::string& unit, double raw,
               const std::string& note) {
    char ratio[16] = "";
    if (raw > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", figure / raw);
    std::printf("%-60s %10.1f %-9s %7s %5.1f MiB%s%s\n", what.c_str(), figure, unit.c_str(), ratio, peak_rss_mib(),
                note.empty() ? "" : "  ", note.c_str());
    std::fflush(stdout);
}

}  // namespace zelbench
