/*
 * Forks a child that plays the receiving end of one TCP conversation and measures it. The child's
 * receive loop hands raw bytes to the stream parser, whose callbacks note MU_IDs and reset
 * requests as segments pass. Nothing is answered for them until the peer gives up the turn; then
 * the queued replies go out and the queue is emptied. Timings and the completion count travel back
 * as one struct through a descriptor that the parent reads before it reaps the child.
 */
#include "bench/zeltcps_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "bench/bench_common.h"
#include "bench/conv_sink.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "zel_cursor.h"

namespace zelbench {
namespace {

using clock_type = std::chrono::steady_clock;

// The sink's view of the stream: segments (LL, bit 15 continued) and
// control messages (LL X'8000' and a type). Of every segment that begins a
// structure it keeps up to kKeep bytes, to read a prefix's MU_ID and
// instance or a reset request; the rest it skips.
constexpr uint16_t kTransportPrefix = 0x1570, kContinuationPrefix = 0x157B, kCrmu = 0x157A, kRrmu = 0x1585,
                   kRamu = 0x1586;
constexpr uint8_t kCompleted = 0x03;
constexpr size_t kKeep = 64;

class crmu_sink {
public:
    explicit crmu_sink(int fd) : fd_(fd) {}
    // false once the conversation has ended or went wrong.
    bool take(const uint8_t* p, size_t n) {
        // A recv can end anywhere inside a segment, so whatever must outlast one call is kept in
        // members.
        return stream_.feed(
            p, n,
            [this](uint16_t ll) {
                if (!data_seen_) first_data_ = clock_type::now();
                data_seen_ = true;
                // This must run before continued_ is updated: it still holds the previous
                // segment's bit, which tells whether this one begins a structure. LL counts its
                // own two bytes, so up to 128 bytes of content qualify; an LL below 2 wraps to a
                // huge unsigned value and is not kept.
                keeping_ = !continued_ && (ll & 0x7FFFu) - 2u <= 2 * kKeep;
                continued_ = (ll & 0x8000) != 0;
                kept_.clear();
                return true;
            },
            [this](const uint8_t* bytes, size_t k, bool last) {
                if (!keeping_) return;
                // The inner min keeps the subtraction from wrapping once kept_ is full. With 60
                // bytes kept and 10 arriving, only 4 are added.
                kept_.insert(kept_.end(), bytes, bytes + std::min(k, kKeep - std::min(kKeep, kept_.size())));
                if (last) read_structure();
            },
            [this](uint16_t type) {
                if (type == CTL_CHECK) return send_control(fd_, CTL_OK);
                if (type == CTL_REVERSE) return turn();
                if (type == CTL_DEALLOC && data_seen_)
                    report.run_seconds = std::chrono::duration<double>(clock_type::now() - first_data_).count();
                return false;   // DEALLOC ends it; nothing else comes to a receiver
            });
    }
    sink_report report;

private:
    // A prefix's MU_ID (subfield X'03') and instance (X'06'); a reset
    // request's next MU_ID (X'03') and reset time (X'09').
    void read_structure() {
        zel::byte_reader in(kept_.data(), kept_.size());
        uint16_t id = 0;
        if (!in.get_u16(id) || (id != kTransportPrefix && id != kContinuationPrefix && id != kRrmu)) return;
        // Stays 0 when no X'03' subfield is found, and a prefix with MU_ID 0 is never queued for a
        // report.
        uint32_t mu_id = 0;
        uint16_t instance = 0;
        std::vector<uint8_t> time;
        // A subfield's length counts itself and the type byte: 06 03 and four bytes give l = 6 and
        // a value of 4. A length below 2 ends the walk, as does a value cut off at kKeep; what was
        // read before still counts.
        for (uint8_t l = 0, t = 0; in.get_u8(l) && in.get_u8(t) && l >= 2;) {
            std::span<const uint8_t> v;
            if (!in.get_bytes(l - 2u, v)) break;
            zel::byte_reader value(v.data(), v.size());
            if (t == 0x03) (void)value.get_u32(mu_id);  // a short value leaves the number 0
            if (t == 0x06) (void)value.get_u16(instance);
            if (t == 0x09) time.assign(v.begin(), v.end());
        }
        if (id == kRrmu) {
            reset_asked_ = true;
            reset_ = {mu_id, time};
        }
        else if (mu_id != 0)
            received_.push_back({mu_id, instance});
    }
    // The acknowledgement of a reset and the completion reports of this
    // turn, then the turn back.
    bool turn() {
        // Set once, at the first turn after data; a turn that comes before any data leaves
        // first_turn_ false.
        if (data_seen_ && !first_turn_)
            report.transfer_seconds = std::chrono::duration<double>(clock_type::now() - first_data_).count();
        first_turn_ = first_turn_ || data_seen_;
        if (reset_asked_) {
            // The next MU_ID and the reset time, as the request gave them.
            std::vector<uint8_t> u(4 + 6 + 2 + reset_.second.size());
            zel::byte_writer w(u.data(), u.size());
            // Length and id take 4 bytes, the MU_ID subfield 6, the time subfield 2 and its value:
            // an 8-byte time makes 20. The time came from a subfield with a one-byte length, so 2
            // plus its size fits a byte again.
            w.put_u16(static_cast<uint16_t>(u.size()));
            w.put_u16(kRamu);
            w.put_u8(6);
            w.put_u8(0x03);
            w.put_u32(reset_.first);
            w.put_u8(static_cast<uint8_t>(2 + reset_.second.size()));
            w.put_u8(0x09);
            for (uint8_t b : reset_.second) w.put_u8(b);
            if (!w.ok() || !write_all(fd_, u.data(), u.size())) return false;
            reset_asked_ = false;
        }
        for (const auto& [mu_id, instance] : received_) {
            // 17 = 4 + 3 + 6 + 4: header, status, MU_ID and instance. MU_ID 7, instance 1 gives
            // 0011 157A, 03 01 03, 06 03 00000007, 04 06 0001.
            uint8_t u[17];
            zel::byte_writer w(u, sizeof u);
            w.put_u16(sizeof u);
            w.put_u16(kCrmu);
            w.put_u8(3);
            w.put_u8(0x01);
            w.put_u8(kCompleted);
            w.put_u8(6);
            w.put_u8(0x03);
            w.put_u32(mu_id);
            w.put_u8(4);
            w.put_u8(0x06);
            w.put_u16(instance);
            if (!w.ok() || !write_all(fd_, u, sizeof u)) return false;
            ++report.completed;
        }
        // Without this the next turn would report the same distributions again.
        received_.clear();
        // Goes last, since it gives up the right to send.
        return send_control(fd_, CTL_REVERSE);
    }

    int fd_;
    conv_stream stream_;
    bool continued_ = false;
    bool keeping_ = false;
    bool data_seen_ = false;
    bool first_turn_ = false;
    clock_type::time_point first_data_;
    std::vector<uint8_t> kept_;
    std::vector<std::pair<uint32_t, uint16_t>> received_;
    bool reset_asked_ = false;
    std::pair<uint32_t, std::vector<uint8_t>> reset_;   // next MU_ID, reset time
};

}  // namespace

pid_t start_zeltcps_sink(const std::string& host, int port, int report) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (listener < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0)
        fail("sink listener on " + host + ":" + std::to_string(port));
    // The socket already listens here, so a sender may connect as soon as the parent returns, even
    // before the child reaches accept.
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    // The child leaves only through _exit, so exit handlers and buffered output inherited from the
    // parent do not run twice.
    if (pid == 0) {
        const int fd = accept(listener, nullptr, nullptr);
        // Its answers go out at once, not held back for the sender's ACK.
        if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 || !accept_alloc(fd)) _exit(1);
        crmu_sink sink(fd);
        std::vector<uint8_t> in(256 << 10);
        for (ssize_t n; (n = recv(fd, in.data(), in.size(), 0)) > 0;)
            if (!sink.take(in.data(), static_cast<size_t>(n))) break;
        _exit(write(report, &sink.report, sizeof sink.report) == sizeof sink.report ? 0 : 1);
    }
    // Closes only the parent's copy; the child's keeps the port listening.
    close(listener);
    return pid;
}

bool end_zeltcps_sink(pid_t sink, int report, sink_report& out) {
    // The read comes first, but waitpid follows whatever it returned, so no zombie stays behind.
    const bool said = read(report, &out, sizeof out) == sizeof out;
    int status = 0;
    waitpid(sink, &status, 0);
    return said && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string zeltcps_node_config(int connections, int port, int distributions) {
    std::vector<std::string> lines;
    for (int i = 0; i < connections; ++i)
        lines.push_back(tcptest::tcp_conn("CONN" + std::to_string(i), "NETB.NODEB" + std::to_string(i), sink_host(i)));
    std::string config = tcptest::node_config("NETA.NODEA", 60, port, 0, lines);
    const std::string small_pools = "pools tx=16 muid=16 cmuq=8";
    // The text must match exactly what node_config writes; otherwise the configuration keeps its
    // pools unchanged.
    const size_t at = config.find(small_pools);
    // Up to 1984 distributions the floor of 2000 holds; 5000 give 5016 entries and a cmuq of 2508.
    const int entries = std::max(2000, distributions + 16);
    if (at != std::string::npos)
        config.replace(at, small_pools.size(),
                       "pools tx=" + std::to_string(entries) + " muid=" + std::to_string(entries) +
                           " cmuq=" + std::to_string(entries / 2));
    return config;
}

std::string sink_host(int connection) { return "127.0.0." + std::to_string(connection + 1); }

}  // namespace zelbench
