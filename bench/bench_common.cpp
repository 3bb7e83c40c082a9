#include "bench/bench_common.h"

#include "zel_durable.h"

#include <fcntl.h>
#include <sys/resource.h>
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
