#include "bench/bench_common.h"

#include "zel_durable.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

namespace {

double max_rss_mib(int who) {
    rusage u{};
    if (getrusage(who, &u) != 0) return 0;
    return static_cast<double>(u.ru_maxrss) / 1024.0;   // ru_maxrss is in KiB
}

}  // namespace

double peak_rss_mib() { return max_rss_mib(RUSAGE_SELF); }
double children_peak_rss_mib() { return max_rss_mib(RUSAGE_CHILDREN); }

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
