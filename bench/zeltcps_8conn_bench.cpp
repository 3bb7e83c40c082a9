// Many agents of one node at once: 8 zeltcps, one per TCP connection, each
// sending small distributions (a 1 KB server object) to its own sink
// (bench/zeltcps_sink.h) at its own loopback address, all started together
// through zelnode start as the router starts them. The figure is the
// distributions per second of all of them, from the first start to the last
// end, beside one connection alone measured the same way, and the slowest
// connection's share (its distributions per second over the mean of all 8).
//
// The same runs with the programs of the code before the node's records
// moved into one database, in the same passes: ZEL_BENCH_BASELINE_BIN names
// the folder of its zelnode and zeltcps (./build.sh bench builds them).
// Every node is made and filled by the zelnode of the programs that run on
// it: the stored formats differ, the command line and the wire do not.
// Passes alternate the four runs (ours and before, 8 connections and 1), and
// the medians of PASSES passes are shown.
//
// zeltcps_8conn_bench [N]: N distributions per connection (default 100).
// The output ends with one line per figure: "figure NAME VALUE" (-1 for a
// figure of the code before when its programs are not there).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/zeltcps_sink.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "tests/support/node_fixture.h"

namespace {

using zelbench::fail;
using clock_type = std::chrono::steady_clock;

constexpr int kConnections = 8;
constexpr int kPerConnection = 100;
constexpr size_t kSmallBytes = 1024;

// The programs one run uses.
struct programs {
    std::string zelnode, zeltcps;
};

// zelnode with the node folder and arguments; its output when it failed.
bool zelnode(const programs& p, const std::string& node, std::vector<std::string> args, std::string* out) {
    args.insert(args.begin(), {p.zelnode, "--node", node});
    const int status = zeltest::run_program(args, out, 600000);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// n distributions of the server object `file` queued on each of the first
// `connections`, one process per connection at once.
void queue_all(const programs& p, const std::string& node, int connections, int n, const std::string& file) {
    zelbench::in_children(
        connections,
        [&](int c) {
            for (int i = 0; i < n; ++i) {
                std::string out;
                if (!zelnode(p, node, {"queue", "CONN" + std::to_string(c), "--server", file}, &out)) {
                    std::fprintf(stderr, "zelnode queue: %s\n", out.c_str());
                    return false;
                }
            }
            return true;
        },
        "queueing with " + p.zelnode);
}

struct outcome {
    double per_s = 0;      // every distribution, first start to last end
    double fairness = 0;   // the slowest connection's distributions/s over the mean
};

// A fresh node made by p.zelnode with `connections` connections, n small
// distributions queued on each, then every agent started at once against
// its own sink.
outcome run(const programs& p, int connections, int n, const std::string& object, int port) {
    zeltest::temp_dir dir;
    const std::string node = dir.dir() + "/node", config = dir.dir() + "/node.cfg";
    std::ofstream(config) << zelbench::zeltcps_node_config(connections, port, connections * n);
    std::string out;
    if (!zelnode(p, node, {"init", config}, &out)) fail(p.zelnode + " init: " + out);
    queue_all(p, node, connections, n, object);

    std::vector<pid_t> sinks, agents;
    std::vector<int> reports;
    for (int c = 0; c < connections; ++c) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) fail("pipe");
        sinks.push_back(zelbench::start_zeltcps_sink(zelbench::sink_host(c), port, report[1]));
        close(report[1]);
        reports.push_back(report[0]);
    }
    std::vector<double> started(static_cast<size_t>(connections)), ended(started);
    const auto start = clock_type::now();
    auto since = [&] { return std::chrono::duration<double>(clock_type::now() - start).count(); };
    for (int c = 0; c < connections; ++c) {
        started[static_cast<size_t>(c)] = since();
        const pid_t pid = fork();
        if (pid < 0) fail("fork");
        if (pid == 0) {
            setenv("OSTMBASE", node.c_str(), 1);
            const std::string conn = "CONN" + std::to_string(c);
            execl(p.zelnode.c_str(), p.zelnode.c_str(), "start", p.zeltcps.c_str(), conn.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        agents.push_back(pid);
    }
    // Each agent's end as it comes.
    for (int left = connections; left > 0;) {
        int status = 0;
        const pid_t pid = wait(&status);
        if (pid < 0) fail("wait");
        const auto it = std::find(agents.begin(), agents.end(), pid);
        if (it == agents.end()) continue;   // a sink that ended first
        const size_t c = static_cast<size_t>(it - agents.begin());
        ended[c] = since();
        --left;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail(p.zeltcps + " for CONN" + std::to_string(c) + " ended with status " + std::to_string(status) +
                 "; see the node log " + node + "/log/node.log");
    }
    const double seconds = *std::max_element(ended.begin(), ended.end());
    std::vector<double> rates;
    for (size_t c = 0; c < static_cast<size_t>(connections); ++c) {
        // A sink that ended first was reaped above: its report still tells.
        zelbench::sink_report seen;
        const bool said = read(reports[c], &seen, sizeof seen) == sizeof seen;
        close(reports[c]);
        waitpid(sinks[c], nullptr, 0);
        if (!said || seen.completed != static_cast<uint64_t>(n))
            fail("the sink of CONN" + std::to_string(c) + " reported " + std::to_string(seen.completed) + " of " +
                 std::to_string(n) + " distributions completed");
        rates.push_back(n / (ended[c] - started[c]));
    }
    double mean = 0;
    for (double r : rates) mean += r / connections;
    return {connections * n / seconds, *std::min_element(rates.begin(), rates.end()) / mean};
}

// The programs of the code before, or why there are none.
bool baseline_programs(programs& p, std::string& why) {
    const char* bin = std::getenv("ZEL_BENCH_BASELINE_BIN");
    if (!bin || !*bin) {
        why = "ZEL_BENCH_BASELINE_BIN is not set (./build.sh bench builds the code before and sets it)";
        return false;
    }
    p = {std::string(bin) + "/zelnode", std::string(bin) + "/zeltcps"};
    for (const std::string& program : {p.zelnode, p.zeltcps})
        if (access(program.c_str(), X_OK) != 0) {
            why = program + " is not there";
            return false;
        }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc == 2 ? std::atoi(argv[1]) : kPerConnection;
    if (argc > 2 || n <= 0) fail("usage: zeltcps_8conn_bench [N distributions per connection]");
    zeltest::temp_dir files;
    if (geteuid() != 0) setenv("ZEL_TCP_LOCAL_PORTS", "39000-39999", 1);
    const int port = tcptest::free_port();
    if (port == 0) fail("no free port");
    const std::string object = files.dir() + "/kb";
    {
        std::ofstream out(object, std::ios::binary);
        for (size_t i = 0; i < kSmallBytes; ++i) out.put(static_cast<char>(i * 131));
    }
    const programs ours{tcptest::bin("zelnode"), tcptest::bin("zeltcps")};
    programs before;
    std::string why_not;
    const bool with_before = baseline_programs(before, why_not);
    zelbench::print_title("zeltcps, " + std::to_string(n) + " distributions of 1 KB per connection, " +
                          std::to_string(kConnections) + " connections at once or 1, each to its own sink");

    std::vector<double> ours8, ours1, before8, before1, ours_fair, before_fair;
    for (int pass = 0; pass < zelbench::PASSES; ++pass) {
        const outcome o8 = run(ours, kConnections, n, object, port);
        ours8.push_back(o8.per_s);
        ours_fair.push_back(o8.fairness);
        if (with_before) {
            const outcome b8 = run(before, kConnections, n, object, port);
            before8.push_back(b8.per_s);
            before_fair.push_back(b8.fairness);
        }
        ours1.push_back(run(ours, 1, n, object, port).per_s);
        if (with_before) before1.push_back(run(before, 1, n, object, port).per_s);
    }
    const double o8 = zelbench::median(ours8), o1 = zelbench::median(ours1);
    const double b8 = with_before ? zelbench::median(before8) : -1, b1 = with_before ? zelbench::median(before1) : -1;
    if (with_before) {
        zelbench::print_row("before: 1 connection", b1, "dists/s");
        zelbench::print_row("before: 8 connections at once, all of them (vs 1)", b8, "dists/s", b1);
        zelbench::print_row("before: the slowest connection's rate", 100 * zelbench::median(before_fair),
                            "% of mean");
    } else {
        std::printf("the code before: not measured: %s\n", why_not.c_str());
    }
    zelbench::print_row("1 connection (vs before)", o1, "dists/s", b1);
    char against_one[48];
    std::snprintf(against_one, sizeof against_one, "%.2fx one connection's", o8 / o1);
    zelbench::print_row("8 connections at once, all of them (vs before)", o8, "dists/s", b8, against_one);
    zelbench::print_row("the slowest connection's rate", 100 * zelbench::median(ours_fair), "% of mean");

    std::printf("figure zeltcps_small_dists_per_s_8conn %.1f\n", o8);
    std::printf("figure zeltcps_small_dists_per_s_1conn %.1f\n", o1);
    std::printf("figure zeltcps_small_dists_per_s_8conn_before %.1f\n", b8);
    std::printf("figure zeltcps_8conn_vs_before %.2f\n", with_before ? o8 / b8 : -1.0);
    return 0;
}
