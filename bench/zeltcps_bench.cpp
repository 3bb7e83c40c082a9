// zeltcps end to end on loopback, started by zelnode start as the router
// starts it, against the benchmarks' receiving sink (bench/zeltcps_sink.h),
// which reports every distribution completed at its next turn. The figures:
// - the throughput of one server object of 1 GiB (from the sink's first data
//   byte to the turn after the MU; also from the start of the agent to its
//   end), beside raw TCP sending the same object file read with pread in the
//   agent's pieces, and beside raw TCP sending 32 KB from memory, each to a
//   reader in a child process that only reads; three passes alternating
//   ours and both raw senders, medians compared;
// - zeltcps's peak resident memory for objects of 1 MiB and 1 GiB (from the
//   rusage of the waited-for router, whose largest waited-for child is
//   zeltcps);
// - the syncs of a small distribution (1 KB), counted by strace, those of
//   the records' log apart; then FLOOR_PAIRS pairs in turn of the agent
//   sending 300 of them (timed by the sink from the first unit on the wire
//   to the DEALLOC after the last completion) and the floor of the same
//   durable work (bench_common.h: a commit per counted log sync, the data
//   file read and removed, one round trip), the medians of the pairs'
//   ratios and extra milliseconds per distribution.
// The output ends with one line per figure: "figure NAME VALUE".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/zeltcps_sink.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "tests/support/node_fixture.h"

namespace {

using zelbench::fail;
using clock_type = std::chrono::steady_clock;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr size_t kSendSize = 32 * 1024;   // the raw sends from memory, as the agent's segments
constexpr size_t kPieceBytes = 32765;     // what the agent reads of an object for one segment
constexpr int kSmall = 300;   // per run of a pair
constexpr int kCounted = 50;   // small distributions run under strace
constexpr size_t kSmallBytes = 1024;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A file of `bytes` bytes that look different everywhere, written in pieces.
void write_pattern(const std::string& path, uint64_t bytes, uint32_t seed) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) fail("create " + path);
    std::vector<uint8_t> piece(1 << 20);
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t done = 0; done < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), bytes - done));
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            piece[i] = static_cast<uint8_t>(x >> 16);
        }
        if (!zelbench::write_all(fd, piece.data(), n)) fail("write " + path);
        done += n;
    }
    close(fd);
}

// A reader of raw TCP over loopback in a child process, of the same kind as
// the sink: recv() into 256 KiB, nothing else. It writes the bytes it got to
// `report` when the sender closes.
pid_t start_raw_reader(int listener, int report) {
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        const int fd = accept(listener, nullptr, nullptr);
        std::vector<uint8_t> in(256 << 10);
        uint64_t got = 0;
        for (ssize_t n; (n = recv(fd, in.data(), in.size(), 0)) > 0;) got += static_cast<uint64_t>(n);
        _exit(write(report, &got, sizeof got) == sizeof got ? 0 : 1);
    }
    return pid;
}

// Raw TCP over loopback, `total` bytes to a reader in a child process: from
// `file` when given, pread in the agent's pieces (kPieceBytes behind a
// 2-byte length, as a segment), else one kSendSize buffer from memory sent
// again and again; MB/s (10^6 bytes) of what the reader got.
double raw_tcp_mb_s(uint64_t total, const std::string& file) {
    sockaddr_in a{};
    const int listener = zelbench::loopback_listener(&a);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) fail("pipe");
    const pid_t reader = start_raw_reader(listener, report[1]);
    close(report[1]);
    close(listener);
    const int in = file.empty() ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (!file.empty() && in < 0) fail("open " + file);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("raw connect");
    std::vector<uint8_t> buf(kSendSize);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 131);
    const auto start = clock_type::now();
    uint64_t sent = 0;
    if (in < 0) {
        for (; sent < total; sent += buf.size())
            if (!zelbench::write_all(fd, buf.data(), buf.size())) fail("raw send");
    } else {
        for (uint64_t at = 0; at < total;) {
            const ssize_t n = pread(in, buf.data() + 2, kPieceBytes, static_cast<off_t>(at));
            if (n <= 0) fail("raw pread");
            at += static_cast<uint64_t>(n);
            if (!zelbench::write_all(fd, buf.data(), static_cast<size_t>(n) + 2)) fail("raw send");
            sent += static_cast<uint64_t>(n) + 2;
        }
        close(in);
    }
    close(fd);
    uint64_t got = 0;
    const bool reported = read(report[0], &got, sizeof got) == sizeof got;
    const double s = seconds_since(start);
    close(report[0]);
    int status = 0;
    waitpid(reader, &status, 0);
    if (!reported || got < sent) fail("raw reader got less than was sent");
    return static_cast<double>(total) / 1e6 / s;
}

struct agent_run {
    double seconds = 0;            // the router's start to the agent's end
    double transfer_seconds = 0;   // the first distribution MU on the wire
    double run_seconds = 0;        // the first unit on the wire to the DEALLOC after the last completion
    double peak_rss_mib = 0;
    double cpu_seconds = 0;        // user + system of the router and the agent it waited for
};

// One router start of zeltcps against the sink; its time and the peak RSS
// of the router and the agent it waited for.
agent_run run_zeltcps(const zeltest::temp_node& node, int port, const std::string& strace_out = "",
                      bool every_call = false) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) fail("pipe");
    const pid_t sink = zelbench::start_zeltcps_sink(zelbench::sink_host(0), port, report[1]);
    close(report[1]);
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        setenv("OSTMBASE", node.dir().c_str(), 1);
        const std::string zelnode = tcptest::bin("zelnode"), zeltcps = tcptest::bin("zeltcps");
        if (!strace_out.empty() && every_call)
            execlp("strace", "strace", "-f", "-qq", "-c", "-o", strace_out.c_str(), zelnode.c_str(), "start",
                   zeltcps.c_str(), "CONN0", static_cast<char*>(nullptr));
        else if (!strace_out.empty()) {
            // The syncs, with their files; ZEL_BENCH_STRACE_LIST adds the
            // renames, removals and the traffic.
            const std::string calls =
                std::string(zelbench::kSyncCalls) +
                (getenv("ZEL_BENCH_STRACE_LIST") ? ",renameat,renameat2,rename,unlink,unlinkat,sendto,write,recvfrom,read"
                                                 : "");
            execlp("strace", "strace", "-f", "-qq", "-y", "-e", calls.c_str(), "-o", strace_out.c_str(),
                   zelnode.c_str(), "start", zeltcps.c_str(), "CONN0", static_cast<char*>(nullptr));
        }
        // ZEL_BENCH_ZELTCPS_PREFIX: a command that runs the timed start
        // (valgrind --tool=callgrind --trace-children=yes ...), for finding
        // where the agent's time goes.
        else if (const char* pre = getenv("ZEL_BENCH_ZELTCPS_PREFIX"); pre && *pre) {
            const std::string cmd = std::string(pre) + " " + zelnode + " start " + zeltcps + " CONN0";
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        } else
            execl(zelnode.c_str(), zelnode.c_str(), "start", zeltcps.c_str(), "CONN0", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) fail("wait for zelnode start");
    agent_run r;
    r.seconds = seconds_since(start);
    r.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    r.cpu_seconds = zelbench::cpu_seconds(usage);
    zelbench::sink_report seen;
    const bool sink_ok = zelbench::end_zeltcps_sink(sink, report[0], seen);
    r.transfer_seconds = seen.transfer_seconds;
    r.run_seconds = seen.run_seconds;
    close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("zeltcps ended with status " + std::to_string(status) + "; see the node log " + node.path("log/node.log"));
    if (!sink_ok) fail("the sink failed");
    return r;
}

// The server object the node holds: its largest file under objects/.
std::string largest_object(const zeltest::temp_node& node) {
    std::string best;
    std::uintmax_t size = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(node.path("objects"), ec))
        if (e.is_regular_file(ec) && e.file_size(ec) > size) {
            size = e.file_size(ec);
            best = e.path().string();
        }
    if (best.empty()) fail("no server object in " + node.path("objects"));
    return best;
}

// The distributions still queued on the node.
uint32_t queued_count(tws* t) {
    uint16_t list[16];
    uint32_t count = 0;
    if (co_list_secq(t, t->seq_queue, list, 16, &count) != 0) fail("secure list");
    return count;
}

// Queues the server object `file` `count` times, by up to four queuers at
// once (the order does not matter to the figures).
void queue(const std::string& file, int count) {
    const int each = (count + 3) / 4;
    zelbench::in_children(
        (count + each - 1) / each,
        [&](int queuer) {
            for (int i = queuer * each; i < std::min(count, (queuer + 1) * each); ++i) {
                std::string out;
                const int status =
                    zeltest::run_program({tcptest::bin("zelnode"), "queue", "CONN0", "--server", file}, &out, 600000);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    std::fprintf(stderr, "zelnode queue: %s\n", out.c_str());
                    return false;
                }
            }
            return true;
        },
        "zelnode queue");
}

}  // namespace

// zeltcps_bench [small N | large]: every figure, or only the small
// distributions' figure for N of them, or only the large object's (for
// profiling).
int main(int argc, char** argv) {
    const bool only_small = argc == 3 && std::string(argv[1]) == "small";
    const bool only_large = argc == 2 && std::string(argv[1]) == "large";
    const int small_count = only_small ? std::atoi(argv[2]) : kSmall;
    if (small_count <= 0 || (argc != 1 && !only_small && !only_large)) fail("usage: zeltcps_bench [small N | large]");
    zeltest::temp_node node;
    zeltest::temp_dir files;
    if (geteuid() != 0) setenv("ZEL_TCP_LOCAL_PORTS", "39000-39999", 1);
    const int port = tcptest::free_port();
    if (port == 0) fail("no free port");
    // Pools that hold the thousand small distributions at once.
    const std::string config = zelbench::zeltcps_node_config(1, port, small_count + 1 + kCounted);
    if (!zeltest::init_node(config) ||
        !zeltest::ensure_lock_owner_segment())
        fail("node");
    // The sink takes up the registry as it is: both start at MU_ID 1.
    tws* t = zeltest::attach_task(0, 0);
    if (!t || tu_muid_reset(t, 0, 0, t->table_sema, 1, nullptr) != 0) fail("registry reset");
    zelbench::print_title("zeltcps on loopback to a sink that reports every distribution completed, node in " +
                          node.dir());

    agent_run mib, gib;
    double raw = 0, mem = 0, ours = 0, gib_rss = 0;
    if (!only_small) {
    write_pattern(files.dir() + "/mib", kMiB, 1);
    queue(files.dir() + "/mib", 1);
    mib = run_zeltcps(node, port);
    zelbench::print_row("zeltcps, one 1 MiB server object", static_cast<double>(kMiB) / 1e6 / mib.seconds, "MB/s", 0,
                        "zeltcps peak RSS " + std::to_string(mib.peak_rss_mib) + " MiB");

    // Alternating passes: the object queued (so it is in the page cache as
    // the agent finds it), raw pread+send of that very file, zeltcps sending
    // it, raw send from memory.
    write_pattern(files.dir() + "/gib", kGiB, 2);
    std::vector<double> raw_passes, mem_passes, ours_passes, whole_passes;
    for (int pass = 0; pass < zelbench::PASSES; ++pass) {
        queue(files.dir() + "/gib", 1);
        raw_passes.push_back(raw_tcp_mb_s(kGiB, largest_object(node)));
        gib = run_zeltcps(node, port);
        ours_passes.push_back(static_cast<double>(kGiB) / 1e6 / gib.transfer_seconds);
        whole_passes.push_back(static_cast<double>(kGiB) / 1e6 / gib.seconds);
        gib_rss = std::max(gib_rss, gib.peak_rss_mib);
        mem_passes.push_back(raw_tcp_mb_s(kGiB, ""));
    }
    unlink((files.dir() + "/gib").c_str());
    raw = zelbench::median(raw_passes);
    mem = zelbench::median(mem_passes);
    ours = zelbench::median(ours_passes);
    zelbench::print_row("raw TCP, 1 GiB pread in 32765 B pieces + 2 B, sent", raw, "MB/s");
    zelbench::print_row("raw TCP, 1 GiB in 32 KB sends from memory", mem, "MB/s");
    zelbench::print_row("zeltcps, one 1 GiB server object, on the wire", ours, "MB/s", raw,
                        "zeltcps peak RSS " + std::to_string(gib_rss) + " MiB");
    zelbench::print_row("zeltcps, the same against memory", ours, "MB/s", mem);
    zelbench::print_row("zeltcps, one 1 GiB server object, start to end", zelbench::median(whole_passes), "MB/s", raw,
                        "with the start, the report and the object's disposal");
    }

    if (only_large) {
        std::printf("figure zeltcps_raw_tcp_ratio %.2f\n", ours / raw);
        std::printf("figure zeltcps_mem_tcp_ratio %.2f\n", ours / mem);
        std::printf("figure zeltcps_rss_mb_1gib %.1f\n", gib_rss);
        return 0;
    }
    write_pattern(files.dir() + "/kb", kSmallBytes, 3);
    // The syncs of one small distribution, counted: a run of 1 and a run of
    // 1 + kCounted under strace, the difference divided by kCounted; of
    // them the records' log syncs, which the floor makes commits.
    double fsyncs = -1, log_syncs = -1;
    {
        // ZEL_BENCH_STRACE_LIST=FOLDER keeps the calls, with their files, there.
        const char* keep = getenv("ZEL_BENCH_STRACE_LIST");
        const std::string out = (keep ? std::string(keep) : files.dir()) + "/strace";
        queue(files.dir() + "/kb", 1);
        run_zeltcps(node, port, out + ".1");
        queue(files.dir() + "/kb", 1 + kCounted);
        run_zeltcps(node, port, out + ".n");
        zelbench::sync_counts one, many;
        if (zelbench::strace_syncs(out + ".1", &one) && zelbench::strace_syncs(out + ".n", &many)) {
            fsyncs = static_cast<double>(many.all - one.all) / kCounted;
            log_syncs = static_cast<double>(many.log - one.log) / kCounted;
        }
    }
    // Pairs in turn: the agent's run of small_count, then its floor's.
    const int commits = zelbench::floor_commits(log_syncs);
    std::vector<double> agent, floor, cpu_ms;
    for (int pair = 0; pair < zelbench::FLOOR_PAIRS; ++pair) {
        queue(files.dir() + "/kb", small_count);
        // ZEL_BENCH_STRACE_SMALL=FILE counts every system call of the first
        // pair's run there (strace -c; that pair's figures are then strace's).
        const char* count_calls = pair == 0 ? getenv("ZEL_BENCH_STRACE_SMALL") : nullptr;
        const agent_run small = run_zeltcps(node, port, count_calls ? count_calls : "", count_calls != nullptr);
        if (small.run_seconds <= 0) fail("the sink timed no run");
        agent.push_back(small_count / small.run_seconds);
        cpu_ms.push_back(small.cpu_seconds * 1e3 / small_count);
        floor.push_back(zelbench::send_floor_dists_per_s(files.dir(), commits, small_count));
    }
    zelbench::print_row("floor: " + std::to_string(commits) + " commits, data file read and removed, round trip",
                        zelbench::median(floor), "dists/s");
    zelbench::print_row("zeltcps, " + std::to_string(small_count) + " distributions of 1 KB, on the wire",
                        zelbench::median(agent), "dists/s", zelbench::median(floor),
                        "syncs per distribution (strace) " + std::to_string(fsyncs) + ", of the log " +
                            std::to_string(log_syncs));
    zelbench::print_row("zeltcps CPU per distribution (user + system, start and end)",
                        zelbench::median(cpu_ms), "ms");
    zelbench::print_floor_pairs("zeltcps", agent, floor);

    if (queued_count(t) != 0) fail("distributions are left on the secure list");
    zeltest::detach_task(t);
    if (!only_small) {
        std::printf("figure zeltcps_mb_s_1gib %.1f\n", ours);
        std::printf("figure raw_tcp_mb_s %.1f\n", raw);
        std::printf("figure raw_mem_tcp_mb_s %.1f\n", mem);
        std::printf("figure zeltcps_raw_tcp_ratio %.2f\n", ours / raw);
        std::printf("figure zeltcps_mem_tcp_ratio %.2f\n", ours / mem);
        std::printf("figure zeltcps_rss_mb_1mib %.1f\n", mib.peak_rss_mib);
        std::printf("figure zeltcps_rss_mb_1gib %.1f\n", gib_rss);
    }
    std::printf("figure zeltcps_small_dists_per_s %.1f\n", zelbench::median(agent));
    std::printf("figure zeltcps_fsyncs_per_dist %.2f\n", fsyncs);
    std::printf("figure zeltcps_log_syncs_per_dist %.2f\n", log_syncs);
    std::printf("figure zeltcps_cpu_ms_per_dist %.3f\n", zelbench::median(cpu_ms));
    return 0;
}
