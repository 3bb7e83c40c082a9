// The SNA-server stand-in's bounds: a partner that stalls inside its ATTACH
// is closed once the attach wait has passed, the children that connections
// keep are capped (a refusal is logged and the partner may retry), and an
// address whose port does not fit in 16 bits is refused.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cpic/lu62_wire.h"
#include "tc/cpic/tests/support/cpic_support.h"
#include "zel_durable.h"

namespace {

using cpictest::joined;
using clock_type = std::chrono::steady_clock;

class cpic_stand_in : public cpictest::cpic_node {
protected:
    std::unique_ptr<tcptest::process> start(int attach_wait_ms, int max_children) {
        auto server = std::make_unique<tcptest::process>(
            std::vector<std::string>{tcptest::bin("zelsnasrv")},
            tcptest::process::options{node.path(),
                                      {{"ZEL_SNA_TP_PROGRAM", tcptest::bin("cpic_conv_task")},
                                       {"CPIC_TASK_STEPS", "- accept exit"},
                                       {"CPIC_TASK_OUT", task_out()},
                                       {"ZEL_SNA_ATTACH_WAIT_MS", std::to_string(attach_wait_ms)},
                                       {"ZEL_SNA_MAX_CHILDREN", std::to_string(max_children)}},
                                      ""});
        EXPECT_NE(server->wait_line("listening", 20000), "") << server->output();
        return server;
    }
};

// Milliseconds from `since` until the stand-in closes fd, reading and
// dropping what it sends; -1 when it is still open after timeout_ms.
long closed_after(int fd, clock_type::time_point since, int timeout_ms) {
    for (;;) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
        if (waited > timeout_ms) return -1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char byte[64];
        if (::read(fd, byte, sizeof byte) <= 0) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
        }
    }
}

TEST_F(cpic_stand_in, a_partner_stalled_inside_its_attach_is_closed_after_the_wait) {
    constexpr int kWaitMs = 400;
    const auto server = start(kWaitMs, 64);
    const std::vector<uint8_t> attach = lu62::encode_frame(
        lu62::frame_type::ATTACH, 0, lu62::encode_attach({"SNAD007", "MODE1", "NETC.LU1", ""}));
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"nothing", {}},
        {"part of a header", std::vector<uint8_t>(attach.begin(), attach.begin() + 3)},
        {"a header announcing more than comes", std::vector<uint8_t>(attach.begin(), attach.end() - 5)},
    };
    // All at once: each is timed from its own connection.
    std::vector<int> fds;
    std::vector<clock_type::time_point> since;
    for (const auto& c : cases) {
        fds.push_back(lu62::connect_to(address()));
        ASSERT_GE(fds.back(), 0) << c.name;
        since.push_back(clock_type::now());
        ASSERT_EQ(zel::send_all(fds.back(), c.bytes), 0) << c.name;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const long ms = closed_after(fds[i], since[i], 10000);
        EXPECT_GE(ms, kWaitMs - 50);
        EXPECT_LT(ms, kWaitMs + 5000);
        ::close(fds[i]);
    }
    EXPECT_EQ(server->wait_lines("bad attach", fds.size(), 5000), fds.size()) << server->output();
}

TEST_F(cpic_stand_in, the_children_are_capped_and_the_refused_partner_may_retry) {
    const auto server = start(20000, 2);
    // Two partners that connect and say nothing hold both children.
    const int stalled[2] = {lu62::connect_to(address()), lu62::connect_to(address())};
    ASSERT_GE(stalled[0], 0);
    ASSERT_GE(stalled[1], 0);
    // Accepted after them, when both are counted.
    const int refused = lu62::connect_to(address());
    ASSERT_GE(refused, 0);
    lu62::frame f;
    ASSERT_EQ(lu62::read_frame(refused, &f, 5000), 1);
    EXPECT_EQ(f.type, lu62::frame_type::ATTACH_REJECT);
    EXPECT_EQ(f.code, 11);   // TP not available, retry
    EXPECT_GE(closed_after(refused, clock_type::now(), 5000), 0);
    ::close(refused);
    EXPECT_NE(server->wait_line("busy 2", 5000), "") << server->output();

    // One of them goes away: its child ends, and a partner's attach is
    // served again (a retry, should it come before the child is counted out).
    ::close(stalled[0]);
    EXPECT_NE(server->wait_line("bad attach", 5000), "") << server->output();
    std::string record;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tcptest::process partner({tcptest::bin("lu62_sender_partner"), "--record", this->record(), "--connect",
                                  address(), "attach:SNAD007:MODE1", "expect:dealloc:1"},
                                 {node.path(), {}, ""});
        const int status = partner.wait(20000);
        std::ifstream in(this->record());
        record.assign(std::istreambuf_iterator<char>(in), {});
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
        ASSERT_NE(record.find("reject 11"), std::string::npos) << record;
        ::usleep(50000);
    }
    EXPECT_NE(record.find("dealloc 1"), std::string::npos) << record << server->output();
    EXPECT_NE(server->wait_line("started SNAD007", 5000), "") << server->output();
    ::close(stalled[1]);
}

// As the services file reader does, a numeric port above 65535 (or 0) is
// refused rather than taken modulo 65536.
TEST_F(cpic_stand_in, an_address_whose_port_does_not_fit_is_refused) {
    for (const char* port : {"999999", "65536", "0", "000065535"}) {
        SCOPED_TRACE(port);
        std::ofstream(node.path() + "/cpic/server.addr") << "127.0.0.1:" << port << "\n";
        tcptest::process server({tcptest::bin("zelsnasrv")}, {node.path(), {}, ""});
        const int status = server.wait(10000);
        EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 2) << server.output();
        EXPECT_NE(server.output().find(std::string("bad address 127.0.0.1:") + port), std::string::npos)
            << server.output();
    }
}

}  // namespace
