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
// - distributions per second for 1000 distributions of 1 KB, beside the
//   machine's durable writes per second (1 KB write + fsync) measured in the
//   same run, and the fsyncs of one such distribution counted by strace;
//   beside them the raw floor of the same work (bench_common.h): two WAL
//   commits and one TCP round trip per distribution.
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
constexpr int kSmall = 1000;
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
        else if (!strace_out.empty())
            execlp("strace", "strace", "-f", "-qq", getenv("ZEL_BENCH_STRACE_LIST") ? "-y" : "-c", "-e", getenv("ZEL_BENCH_STRACE_LIST") ? "trace=fsync,fdatasync,syncfs,renameat,renameat2,rename,unlink,unlinkat,sendto,write,recvfrom,read" : "trace=fsync,fdatasync,syncfs,sync_file_range,msync", "-o",
                   strace_out.c_str(), zelnode.c_str(), "start", zeltcps.c_str(), "CONN0", static_cast<char*>(nullptr));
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

// Queues the server object `file` `count` times.
void queue(const std::string& file, int count) {
    for (int i = 0; i < count; ++i) {
        std::string out;
        const int status =
            zeltest::run_program({tcptest::bin("zelnode"), "queue", "CONN0", "--server", file}, &out, 600000);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("zelnode queue: " + out);
    }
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
    // The fsyncs of one small distribution, counted: a run of 1 and a run of
    // 1 + kCounted under strace, the difference divided by kCounted.
    double fsyncs = -1;
    {
        // ZEL_BENCH_STRACE_LIST=FOLDER keeps the calls, with their files, there.
        const char* keep = getenv("ZEL_BENCH_STRACE_LIST");
        const std::string out = (keep ? std::string(keep) : files.dir()) + "/strace";
        queue(files.dir() + "/kb", 1);
        run_zeltcps(node, port, out + ".1");
        queue(files.dir() + "/kb", 1 + kCounted);
        run_zeltcps(node, port, out + ".n");
        const long one = zelbench::strace_calls(out + ".1"), many = zelbench::strace_calls(out + ".n");
        if (one >= 0 && many >= 0) fsyncs = static_cast<double>(many - one) / kCounted;
    }
    queue(files.dir() + "/kb", small_count);
    const double durable = zelbench::durable_writes_per_s(files.dir() + "/durable", kSmallBytes);
    zelbench::print_row("raw: 1 KB write + fsync", durable, "writes/s");
    // The floor of the same work: the agent's two syncs as two commits, its
    // exchange with the partner as one round trip.
    const double raw_small = zelbench::raw_small_dists_per_s(files.dir(), 2, static_cast<uint64_t>(small_count));
    zelbench::print_row("raw: 2 WAL commits (synchronous=FULL) + 1 TCP round trip", raw_small, "dists/s", durable);
    // ZEL_BENCH_STRACE_SMALL=FILE counts every system call of this run there
    // (strace -c; the figures then are strace's, not the agent's).
    const char* count_calls = getenv("ZEL_BENCH_STRACE_SMALL");
    const agent_run small = run_zeltcps(node, port, count_calls ? count_calls : "", count_calls != nullptr);
    const double per_s = small_count / small.seconds;
    zelbench::print_row("zeltcps, " + std::to_string(small_count) + " distributions of 1 KB", per_s, "dists/s",
                        durable, "fsyncs per distribution (strace) " + std::to_string(fsyncs));
    const double cpu_ms = small.cpu_seconds * 1e3 / small_count;
    zelbench::print_row("zeltcps against the raw small distributions", per_s, "dists/s", raw_small);
    zelbench::print_row("zeltcps CPU per distribution (user + system)", cpu_ms, "ms");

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
    std::printf("figure zeltcps_small_dists_per_s %.1f\n", per_s);
    std::printf("figure zeltcps_fsyncs_per_dist %.2f\n", fsyncs);
    std::printf("figure durable_writes_per_s %.1f\n", durable);
    std::printf("figure zeltcps_cpu_ms_per_dist %.3f\n", cpu_ms);
    // The part of the run's time the syncs the promise needs take: 1 when
    // nothing but those syncs is left.
    std::printf("figure zeltcps_fsync_share %.2f\n", fsyncs > 0 && durable > 0 ? per_s * fsyncs / durable : -1.0);
    // The same for the floor: how far the syncs alone can take it.
    std::printf("figure zeltcps_small_raw_dists_per_s %.1f\n", raw_small);
    std::printf("figure zeltcps_small_raw_fsync_share %.2f\n", durable > 0 ? raw_small * 2 / durable : -1.0);
    return 0;
}
