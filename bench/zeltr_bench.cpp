// zeltr receiving one server object of 1 GiB over the emulated LU 6.2, in
// MB/s of object bytes (10^6), beside a raw copy of the same bytes over the
// same kind of local socket (a Unix-domain stream) into a file of the same
// folder, made durable at the end as the file server makes the object
// durable before the distribution is acknowledged. The sender of the
// distribution is the sending-role partner double, attached through the
// node's SNA-server stand-in; the time runs from its start until zeltr's
// completion report has arrived and the conversation has ended.
//
// The passes over ours and raw alternate, three of each, and the medians
// are compared. First, small distributions of 1 KB: their syncs counted,
// then pairs in turn of zeltr receiving 200 in one turn (timed by the
// partner double from the first unit sent to the last completion report in)
// and the floor of the same durable work (bench_common.h). zeltr's peak
// resident memory comes from wait4 of the zeltr
// process (the largest of the passes): the
// stand-in starts this program in zeltr's place (ZELTR_BENCH_WRAP), which
// runs zeltr as its child and writes the child's rusage to a file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/tcpip/tests/support/conv_support.h"

namespace {

using zelbench::fail;
using tcptest::process;
using clock_type = std::chrono::steady_clock;

constexpr uint64_t kObjectBytes = uint64_t{1} << 30;
constexpr size_t kChunk = 65536;   // the largest frame payload of the emulated LU 6.2
constexpr int kWaitMs = 600000;    // a bound on every wait, never a measure

constexpr char kWrapEnv[] = "ZELTR_BENCH_WRAP";      // file for the child's peak RSS and exit code
constexpr char kZeltrEnv[] = "ZELTR_BENCH_ZELTR";    // the zeltr program
constexpr char kStraceEnv[] = "ZELTR_BENCH_STRACE";  // file for strace's count of zeltr's fsyncs
constexpr int kSmall = 200;                          // small distributions timed
constexpr int kCounted = 20;                         // small distributions counted under strace
constexpr size_t kSmallBytes = 1024;

const char kNodeConfig[] =
    "local RGN=NETA REN=NODEA\n"
    "pools tx=2048 muid=2048 cmuq=1024\n"
    "connection NAME=CONN1 RGN=NETC REN=NODEC TYPE=lu62 SYMDEST=SYM1 PARTNER_LU=NETC.LU1 MODE=MODE1\n";

// The benchmark's folder, removed however the program ends.
std::string g_work;
void remove_work() {
    std::error_code ec;
    if (!g_work.empty()) std::filesystem::remove_all(g_work, ec);
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Run in zeltr's place by the stand-in: zeltr as a child with everything
// inherited, then its peak RSS (KiB) and exit code into the file.
int wrap_zeltr(const char* out) {
    const char* zeltr = std::getenv(kZeltrEnv);
    if (!zeltr) return 99;
    const pid_t pid = fork();
    if (pid == 0) {
        if (const char* count = std::getenv(kStraceEnv); count && *count)
            // The syncs with their files; ZEL_BENCH_STRACE_LIST set: more calls.
        {
            const std::string calls =
                std::string(zelbench::kSyncCalls) +
                (std::getenv("ZEL_BENCH_STRACE_LIST") ? ",renameat,renameat2,rename,unlink,unlinkat,link,linkat,openat"
                                                      : "");
            execlp("strace", "strace", "-f", "-qq", "-y", "-e", calls.c_str(), "-o", count, zeltr,
                   static_cast<char*>(nullptr));
        }
        // ZEL_BENCH_ZELTR_PREFIX: a command that runs zeltr in the timed runs
        // (perf record ..., strace -f -tt ...), for finding where its time goes.
        if (const char* pre = std::getenv("ZEL_BENCH_ZELTR_PREFIX"); pre && *pre) {
            const std::string cmd = std::string(pre) + " " + zeltr;
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        }
        char* argv[] = {const_cast<char*>(zeltr), nullptr};
        execv(zeltr, argv);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 99;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::string tmp = std::string(out) + ".new";
    const double system = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
    std::ofstream(tmp) << ru.ru_maxrss << " " << code << " " << zelbench::cpu_seconds(ru) << " " << system << "\n";
    std::rename(tmp.c_str(), out);
    return code;
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) fail("socket path too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// The raw copy: a child takes the bytes from a Unix-domain socket into a
// file and syncs it; the parent sends them as the partner sends frames.
// Seconds from the connection to the child's end.
double raw_copy(const std::string& dir) {
    const std::string sock_path = dir + "/raw.sock", file_path = dir + "/raw.copy";
    const sockaddr_un a = unix_address(sock_path);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(sock_path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0)
        fail("raw listener");
    const pid_t child = fork();
    if (child == 0) {
        const int s = accept(listener, nullptr, nullptr);
        const int f = open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<uint8_t> buf(kChunk);
        uint64_t got = 0;
        for (ssize_t n; (n = read(s, buf.data(), buf.size())) > 0; got += uint64_t(n))
            if (!zelbench::write_all(f, buf.data(), size_t(n))) _exit(1);
        _exit(got == kObjectBytes && fsync(f) == 0 && close(f) == 0 ? 0 : 1);
    }
    close(listener);
    const auto start = clock_type::now();
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("raw connect");
    const std::vector<uint8_t> zeros(kChunk, 0);
    for (uint64_t sent = 0; sent < kObjectBytes; sent += kChunk)
        if (!zelbench::write_all(s, zeros.data(), zeros.size())) fail("raw send");
    close(s);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("raw receiver");
    const double seconds = seconds_since(start);
    unlink(file_path.c_str());
    unlink(sock_path.c_str());
    return seconds;
}

struct zeltr_run {
    double seconds = 0;
    long peak_rss_kib = 0;
};

// The CRMU that reports MU_ID `mu_id` COMPLETED with instance 1.
std::string completed_crmu(int mu_id) {
    char hex[64];
    std::snprintf(hex, sizeof hex, "0011157a0301030603%08x04060001", mu_id);
    return hex;
}

// One distribution with the 1 GiB server object from the partner double to
// zeltr on the node in `dir`, carried by MU_ID `mu_id`.
zeltr_run zeltr_receive(const std::string& dir, const std::string& self, int mu_id) {
    const std::string rss_file = dir + "/zeltr.rss";
    std::filesystem::remove(rss_file);
    process sna({tcptest::bin("zelsnasrv")},
                {dir, {{"ZEL_SNA_TP_PROGRAM", self}, {kWrapEnv, rss_file}, {kZeltrEnv, tcptest::bin("zeltr")}}, ""});
    if (sna.wait_line("listening", kWaitMs).empty()) fail("SNA-server stand-in: " + sna.output());
    const std::string units = dir + "/partner.units";
    const auto start = clock_type::now();
    process partner({tcptest::bin("lu62_sender_partner"), "--timeout", "600", "--units", units,
                     "attach:SNAD007:MODE1", "cut:32000:32763", "dtmu:" + std::to_string(mu_id) + ":1:-:zeros=" + std::to_string(kObjectBytes),
                     "send:65536:turn", "recv", "turn", "expect:dealloc:0"},
                    {dir, {}, ""});
    const int status = partner.wait(kWaitMs);
    zeltr_run r;
    r.seconds = seconds_since(start);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("partner double: " + partner.output());
    std::ifstream in(units);
    std::string crmu;
    std::getline(in, crmu);
    if (crmu != completed_crmu(mu_id)) fail("no completion report for the distribution: " + crmu);
    int code = -1;
    for (int i = 0; i < kWaitMs / 10; ++i) {
        std::ifstream rss(rss_file);
        if (rss >> r.peak_rss_kib >> code) break;
        usleep(10000);
    }
    if (code != 0) fail("zeltr ended with " + std::to_string(code));
    return r;
}

struct small_run {
    double seconds = 0;      // from the partner's first unit of the timed ones to their last completion report
    double cpu_seconds = 0;  // zeltr's user and system time, its start and end included
    double system_seconds = 0;   // the system time of it
};

// One distribution of kSmallBytes from the partner double to zeltr (its
// start's), then `count` more in one turn, all in one conversation, MU_IDs
// from `first_mu_id`: every completion report in. The partner marks the
// clock before it sends the `count` and when their reports are in, so that
// zeltr's start and end are not timed. With `strace_out`, zeltr runs under
// strace listing its syncs there.
small_run zeltr_small(const std::string& dir, const std::string& self, int first_mu_id, int count,
                   const std::string& strace_out = "") {
    const std::string rss_file = dir + "/zeltr.rss";
    std::filesystem::remove(rss_file);
    process sna({tcptest::bin("zelsnasrv")}, {dir,
                                              {{"ZEL_SNA_TP_PROGRAM", self},
                                               {kWrapEnv, rss_file},
                                               {kZeltrEnv, tcptest::bin("zeltr")},
                                               {kStraceEnv, strace_out}},
                                              ""});
    if (sna.wait_line("listening", kWaitMs).empty()) fail("SNA-server stand-in: " + sna.output());
    const std::string units = dir + "/partner.units", record = dir + "/partner.record";
    const auto dtmu = [](int mu_id) {
        return "dtmu:" + std::to_string(mu_id) + ":1:-:pattern=" + std::to_string(kSmallBytes);
    };
    std::vector<std::string> script = {tcptest::bin("lu62_sender_partner"), "--timeout", "600", "--units", units,
                                       "--record", record, "attach:SNAD007:MODE1", "cut:32000:32763",
                                       dtmu(first_mu_id), "send:65536:turn", "recv"};
    for (int i = 1; i <= count; ++i) script.push_back(dtmu(first_mu_id + i));
    for (const char* step : {"mark", "send:65536:turn", "recv", "mark", "turn", "expect:dealloc:0"})
        script.push_back(step);
    process partner(script, {dir, {}, ""});
    const int status = partner.wait(kWaitMs);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("partner double: " + partner.output());
    std::ifstream in(units);
    int reports = 0;
    for (std::string line; std::getline(in, line);)
        if (line == completed_crmu(first_mu_id + reports)) ++reports;
    if (reports != count + 1) {
        std::ifstream again(units);
        std::string all((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        fail("completion reports: " + std::to_string(reports) + " of " + std::to_string(count + 1) + ":\n" + all);
    }
    std::vector<long long> marks;
    std::ifstream lines(record);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("mark ", 0) == 0) marks.push_back(std::stoll(line.substr(5)));
    if (marks.size() != 2) fail("the partner double's record has no two marks: " + record);
    small_run r{static_cast<double>(marks[1] - marks[0]) / 1e9, -1, -1};
    for (int i = 0; i < kWaitMs / 10; ++i) {
        std::ifstream rss(rss_file);
        long rss_kib = 0;
        int code = -1;
        if (double cpu = 0, system = 0; rss >> rss_kib >> code >> cpu >> system) {
            r.cpu_seconds = cpu;
            r.system_seconds = system;
            break;
        }
        usleep(10000);
    }
    return r;
}

}  // namespace

// zeltr_bench [small]: every figure, or only the small distributions'.
int main(int argc, char** argv) {
    if (const char* out = std::getenv(kWrapEnv)) return wrap_zeltr(out);
    const bool only_small = argc == 2 && std::string(argv[1]) == "small";

    char dir_template[] = "/tmp/zeltr_bench.XXXXXX";
    if (!mkdtemp(dir_template)) fail("temporary folder");
    const std::string work = dir_template, dir = work + "/node";
    g_work = work;
    std::atexit(remove_work);
    setenv("OSTMBASE", dir.c_str(), 1);
    std::error_code ec;
    const std::string self = std::filesystem::canonical("/proc/self/exe", ec).string();
    if (ec) fail(std::string("own path: ") + argv[0]);

    if (!zeltest::init_node(kNodeConfig)) fail("zelnode init");
    std::filesystem::create_directories(dir + "/cpic");
    std::ofstream(dir + "/cpic/server.addr") << dir << "/cpic/sna.sock\n";
    // The partner's resynchronisation has reset the receive side's registry
    // once: MU_ID 1 is in the window.
    tws* ws = zeltest::attach_task(1, 0);
    if (!ws || tu_muid_reset(ws, 0, 1, ws->table_sema, 1, nullptr) != 0) fail("MU_ID registry reset");
    zeltest::detach_task(ws);

    // Small distributions first: their syncs counted as the difference of
    // a run of 1 and a run of 1 + kCounted (each after the first
    // distribution of its conversation), those of the records' log apart;
    // then FLOOR_PAIRS pairs in turn of kSmall timed and the floor of the
    // same durable work.
    int mu = 1;
    const char* keep = std::getenv("ZEL_BENCH_STRACE_LIST");
    const std::string listing = keep ? keep : work;
    const std::string count_one = listing + "/strace.1", count_many = listing + "/strace.n";
    zeltr_small(dir, self, mu, 1, count_one);
    mu += 2;
    zeltr_small(dir, self, mu, 1 + kCounted, count_many);
    mu += 2 + kCounted;
    double fsyncs = -1, log_syncs = -1;
    if (zelbench::sync_counts one, many;
        zelbench::strace_syncs(count_one, &one) && zelbench::strace_syncs(count_many, &many)) {
        fsyncs = double(many.all - one.all) / kCounted;
        log_syncs = double(many.log - one.log) / kCounted;
    }
    const int commits = zelbench::floor_commits(log_syncs);
    std::vector<double> agent, floor, cpu_ms, system_ms;
    for (int pair = 0; pair < zelbench::FLOOR_PAIRS; ++pair) {
        const small_run timed = zeltr_small(dir, self, mu, kSmall);
        mu += 1 + kSmall;
        agent.push_back(kSmall / timed.seconds);
        cpu_ms.push_back(timed.cpu_seconds * 1e3 / (kSmall + 1));
        system_ms.push_back(timed.system_seconds * 1e3 / (kSmall + 1));
        floor.push_back(zelbench::receive_floor_dists_per_s(work, commits, kSmall));
    }
    zelbench::print_title("zeltr: distributions of 1 KB over emulated LU 6.2, each completed");
    zelbench::print_row("floor: round trip, file made and synced, folder, " + std::to_string(commits) + " commits",
                        zelbench::median(floor), "dists/s");
    zelbench::print_row("zeltr, " + std::to_string(kSmall) + " distributions of 1 KB in one turn", zelbench::median(agent),
                        "dists/s", zelbench::median(floor),
                        "syncs per distribution (strace) " + std::to_string(fsyncs) + ", of the log " +
                            std::to_string(log_syncs));
    zelbench::print_floor_pairs("zeltr", agent, floor);
    std::printf("figure zeltr_small_dists_per_s %.1f\n", zelbench::median(agent));
    std::printf("figure zeltr_fsyncs_per_dist %.2f\n", fsyncs);
    std::printf("figure zeltr_log_syncs_per_dist %.2f\n", log_syncs);
    // zeltr's CPU per distribution, its start and end included, and the
    // system's part of it.
    std::printf("figure zeltr_cpu_ms_per_dist %.2f\n", zelbench::median(cpu_ms));
    std::printf("figure zeltr_system_ms_per_dist %.2f\n", zelbench::median(system_ms));
    if (only_small) return 0;

    std::vector<double> ours_seconds, raw_seconds;
    long peak_rss_kib = 0;
    for (int pass = 0; pass < zelbench::PASSES; ++pass) {
        raw_seconds.push_back(raw_copy(work));
        const zeltr_run r = zeltr_receive(dir, self, mu + pass);
        ours_seconds.push_back(r.seconds);
        peak_rss_kib = std::max(peak_rss_kib, r.peak_rss_kib);
    }
    remove_work();

    const double mb = double(kObjectBytes) / 1e6;
    const double ours_mbs = mb / zelbench::median(ours_seconds), raw_mbs = mb / zelbench::median(raw_seconds);
    zelbench::print_title("zeltr: one distribution with a 1 GiB server object over emulated LU 6.2, MB/s of object bytes");
    zelbench::print_row("zeltr receiving from the partner double, object durable", ours_mbs, "MB/s", raw_mbs);
    zelbench::print_row("raw copy over a Unix-domain socket into a file, synced", raw_mbs, "MB/s");
    std::printf("zeltr peak resident memory (wait4): %.1f MiB\n", double(peak_rss_kib) / 1024.0);
    std::printf("figure zeltr_raw_ratio %.2f\n", ours_mbs / raw_mbs);
    std::printf("figure zeltr_rss_mb_1gib %.0f\n", double(peak_rss_kib) / 1024.0);
    return 0;
}
