// The TCP/IP conversation layer sending data segments over loopback, in
// MB/s of segment bytes (10^6 bytes, LL included), beside raw TCP moving the
// same buffers in the same run, each time until the receiver has them all.
// The layer allocates a conversation and sends with tu_send_conv_mgr
// (pacing CHECKs included) to two receivers: a sink that answers the ALLOC
// and the CHECKs and otherwise only reads (the layer's own cost), and the
// receiving-role partner double, which digests every segment. The raw
// figures send the same buffers with plain send() to a sink that only reads
// and to the partner double taking segments alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "zel_durable.h"
#include "bench/conv_sink.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/tcpip/moxtutcp.h"
#include "tc/tcpip/moxtutcp_wire.h"
#include "tc/tcpip/tests/support/conv_support.h"
#include "zel_cursor.h"

namespace {

using zelbench::fail;
using tcptest::process;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A send buffer of `per` segments of `seg` bytes each (LL included), every
// one marked as continued: the middle of a long server object.
std::vector<uint8_t> segments(uint32_t seg, uint32_t per) {
    std::vector<uint8_t> buf(size_t{seg} * per);
    for (uint32_t s = 0; s < per; ++s) {
        zel::byte_writer(buf.data() + size_t{s} * seg, 2).put_u16(static_cast<uint16_t>(seg | 0x8000));
        for (uint32_t i = 2; i < seg; ++i) buf[size_t{s} * seg + i] = static_cast<uint8_t>(i * 131 + s);
    }
    return buf;
}

bool send_all(int fd, const uint8_t* p, size_t n) { return zel::send_all(fd, p, n) == 0; }

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect to loopback");
    return fd;
}

// Sends `buf` over fd, again and again, for MEASURE_SECONDS; the bytes sent.
uint64_t send_for_a_while(int fd, const std::vector<uint8_t>& buf, clock_type::time_point start) {
    uint64_t sent = 0;
    while (seconds_since(start) < zelbench::MEASURE_SECONDS) {
        if (!send_all(fd, buf.data(), buf.size())) fail("raw send");
        sent += buf.size();
    }
    return sent;
}

bool ended_well(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Counts the data bytes of a conversation's units as they stream past:
// answers CHECK with OK, and ends at DEALLOC. Units may be cut anywhere.
class unit_counter {
public:
    // false once the conversation has ended (or sent what no sender may).
    bool take(int fd, const uint8_t* p, size_t n) {
        return stream_.feed(
            p, n,
            [this](uint16_t ll) {
                bytes += ll & 0x7FFFu;
                return true;
            },
            [](const uint8_t*, size_t, bool) {},
            // DEALLOC, or what a receiver cannot take, ends it.
            [fd](uint16_t type) { return type == CTL_CHECK && zelbench::send_control(fd, CTL_OK); });
    }
    uint64_t bytes = 0;

private:
    zelbench::conv_stream stream_;
};

// A receiver in a child process on a loopback port: it reads until the end
// of the connection (raw) or of the conversation, then reports the bytes.
class sink {
public:
    explicit sink(bool conversation) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int report[2];
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            pipe(report) != 0)
            fail("sink listener");
        port = ntohs(a.sin_port);
        pid_ = fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            const int fd = accept(listener, nullptr, nullptr);
            std::vector<uint8_t> in(256 << 10);
            unit_counter units;
            uint64_t total = 0;
            bool ok = fd >= 0 && (!conversation || zelbench::accept_alloc(fd));
            for (ssize_t n; ok && (n = recv(fd, in.data(), in.size(), 0)) > 0;) {
                total += static_cast<uint64_t>(n);
                if (conversation) ok = units.take(fd, in.data(), static_cast<size_t>(n));
            }
            if (conversation) total = units.bytes;
            _exit(write(report[1], &total, sizeof total) == sizeof total ? 0 : 1);
        }
        close(report[1]);
        close(listener);
        report_ = report[0];
    }
    ~sink() {
        if (report_ >= 0) close(report_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    sink(const sink&) = delete;
    sink& operator=(const sink&) = delete;

    // The bytes the sink received, once it has them all; 0 on failure.
    uint64_t received() {
        uint64_t total = 0;
        const bool reported = read(report_, &total, sizeof total) == sizeof total;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return reported && ended_well(status) ? total : 0;
    }

    int port = 0;

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

// Raw TCP to a sink that only reads: the machine's loopback.
double raw_to_sink(const std::vector<uint8_t>& buf) {
    sink receiver(false);
    const int fd = connect_loopback(receiver.port);
    const auto start = clock_type::now();
    const uint64_t sent = send_for_a_while(fd, buf, start);
    close(fd);
    if (receiver.received() != sent) fail("raw sink lost bytes");
    return static_cast<double>(sent) / seconds_since(start) / 1e6;
}

// Raw TCP to the partner double taking segments only.
double raw_to_partner(const std::vector<uint8_t>& buf) {
    process partner({tcptest::bin("tcp_receiver_partner"), "--listen", "0", "serve"}, {});
    const int port = tcptest::partner_port(partner);
    if (port == 0) fail("partner did not listen: " + partner.output());
    const int fd = connect_loopback(port);
    const auto start = clock_type::now();
    const uint64_t sent = send_for_a_while(fd, buf, start);
    close(fd);
    const int status = partner.wait(30000);
    const double seconds = seconds_since(start);
    if (!ended_well(status)) fail("partner after raw segments: " + partner.output());
    return static_cast<double>(sent) / seconds / 1e6;
}

// The conversation layer: a node's send task allocates a conversation to
// the receiver on `port`, sends (`how`: TC_SEND, or TC_SEND_MORE to have
// the buffers held back and sent a few at a time), and ends it normally;
// received() waits until the receiver has everything and says whether it has.
template <typename F>
double layer_to(int port, const std::vector<uint8_t>& buf, F received, TC_EVENT how = TC_SEND) {
    tcptest::node_dir node;
    if (!node.init(tcptest::node_config("NETA.NODEA", 5, port, port,
                                        {tcptest::tcp_conn("TOB", "NETB.NODEB", "127.0.0.1")})))
        fail("zelnode init");
    setenv("OSTMBASE", node.path().c_str(), 1);
    // Ports below 1024 need root; elsewhere the task binds a high range.
    if (geteuid() != 0) setenv("ZEL_TCP_LOCAL_PORTS", "39000-39999", 1);
    auto* ws = reinterpret_cast<tcp_tws*>(zeltest::attach_task(0, 0, sizeof(tcp_tws)));
    if (!ws) fail("attach_task");
    ws->tcp.conv_socket = TU_NO_SOCKET;
    ws->tcp.listen_socket = TU_NO_SOCKET;
    ws->tcp.conv_state = CONV_RESET;
    if (tu_allocate_conv(ws) != TC_CONV_OK) fail("tu_allocate_conv: " + node.log());

    const auto start = clock_type::now();
    uint64_t sent = 0;
    while (seconds_since(start) < zelbench::MEASURE_SECONDS) {
        // The engine builds each buffer in data_buffer; so does this loop.
        std::memcpy(ws->tc.data_buffer, buf.data(), buf.size());
        ws->tc.data_length = static_cast<uint16_t>(buf.size());
        if (tu_send_conv_mgr(ws, how) != TC_CONV_OK) fail("tu_send_conv_mgr: " + node.log());
        sent += buf.size();
    }
    // The measurement is over.
    (void)tu_dealloc_conv(ws, TC_END_NORMAL);
    const bool complete = received(sent);
    const double seconds = seconds_since(start);
    zeltest::detach_task(&ws->tc);
    unsetenv("OSTMBASE");
    if (!complete) fail("the receiver did not get every segment");
    return static_cast<double>(sent) / seconds / 1e6;
}

double layer_to_sink(const std::vector<uint8_t>& buf, TC_EVENT how = TC_SEND) {
    sink receiver(true);
    return layer_to(receiver.port, buf, [&](uint64_t sent) { return receiver.received() == sent; }, how);
}

double layer_to_partner(const std::vector<uint8_t>& buf) {
    process partner({tcptest::bin("tcp_receiver_partner"), "--listen", "0", "--names", "NETB.NODEB/NETA.NODEA",
                     "recv-init", "accept", "serve"},
                    {});
    const int port = tcptest::partner_port(partner);
    if (port == 0) fail("partner did not listen: " + partner.output());
    return layer_to(port, buf, [&](uint64_t) { return ended_well(partner.wait(30000)); });
}

}  // namespace

int main() {
    zelbench::print_title("TCP/IP conversation layer: data segments over loopback (MB/s of segment bytes)");
    struct shape {
        uint32_t seg, per;   // segment bytes (LL included), segments per send buffer
    } shapes[] = {{0x7FFF, 1}, {4096, 7}, {512, 63}};
    for (const shape& s : shapes) {
        const std::vector<uint8_t> buf = segments(s.seg, s.per);
        std::vector<double> raw_sink, conv_sink, held_sink, raw_partner, conv_partner;
        for (int pass = 0; pass < zelbench::PASSES; ++pass) {
            raw_sink.push_back(raw_to_sink(buf));
            conv_sink.push_back(layer_to_sink(buf));
            held_sink.push_back(layer_to_sink(buf, TC_SEND_MORE));
            raw_partner.push_back(raw_to_partner(buf));
            conv_partner.push_back(layer_to_partner(buf));
        }
        const std::string what = std::to_string(s.seg) + " B x" + std::to_string(s.per) + " per send";
        char children[64];
        std::snprintf(children, sizeof children, "receivers' peak RSS %.1f MiB", zelbench::children_peak_rss_mib());
        using zelbench::median;
        zelbench::print_row("raw: send() to a sink, " + what, median(raw_sink), "MB/s");
        zelbench::print_row("tu_send_conv_mgr to a sink, " + what, median(conv_sink), "MB/s", median(raw_sink));
        zelbench::print_row("the same held back (TC_SEND_MORE)", median(held_sink), "MB/s", median(raw_sink));
        zelbench::print_row("raw: send() to the partner double, " + what, median(raw_partner), "MB/s");
        zelbench::print_row("tu_send_conv_mgr to the partner double, " + what, median(conv_partner), "MB/s",
                            median(raw_partner), children);
    }
    return 0;
}
