// The opening of a conversation and its refusals, against the partner
// double: what a connecting task does with every answer, and what an
// accepting task answers to every ALLOC. Node A is NETA.NODEA with the
// connection TOB to NETB.NODEB.
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tc/tcpip/tests/support/conv_support.h"

namespace {

using tcptest::count_msg;
using tcptest::msg_lines;
using tcptest::name_hex;
using tcptest::process;

// Tests the first exchange of a conversation with one real task and a scripted partner process.
// allocate lets the task connect to a listening partner, while accept lets the partner connect to
// a task started by the node's listener. Both return the task's output, and the partner's record
// file shows byte for byte what the task sent. The tests then compare output, record and node log,
// so a refusal must look right to the caller, on the wire and to the operator. init_hex builds the
// expected initialisation message from its parts.
const std::string kTpSending = "21f0f0f7";
const std::string kTpReceiving = "21f0f0f8";

// The 112 bytes of an init message as hex.
std::string init_hex(const std::string& type, const std::string& sender, const std::string& receiver,
                     const std::string& tp_pair, uint32_t reason) {
    // A pair of names takes 16 bytes, two fields of 8. No names at all, as for the receiver in a
    // REJECT, are 32 zero digits.
    auto names = [](const std::string& rgn_ren) {
        if (rgn_ren.empty()) return std::string(32, '0');
        const size_t dot = rgn_ren.find('.');
        return name_hex(rgn_ren.substr(0, dot)) + name_hex(rgn_ren.substr(dot + 1));
    };
    // Eight hexadecimal digits and the terminating NUL; reason 3 becomes \"00000003\".
    char r[9];
    std::snprintf(r, sizeof r, "%08x", reason);
    // The parts add up to 112 bytes: 2 for the start, 2 for the type, 4 for the constant word, 16
    // for each pair of names, 8 for the TP names, 4 for the reason and 60 of zeros.
    return "8000" + type + "00000001" + names(sender) + names(receiver) + tp_pair + r + std::string(120, '0');
}

// A negative status is no wait status and is refused before the macros look at it.
bool ended_normally(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The partner listens and answers as scripted; the node's task allocates.
std::string allocate(const tcptest::node_dir& node, const std::vector<std::string>& partner_args) {
    // Port 0 lets the system choose a free port. The partner must therefore run first, because the
    // port it reports goes into the node's configuration.
    std::vector<std::string> args = {tcptest::bin("tcp_receiver_partner"), "--listen", "0", "--record",
                                     node.path() + ".rec", "--timeout", "5"};
    args.insert(args.end(), partner_args.begin(), partner_args.end());
    process partner(args, {});
    const int port = tcptest::partner_port(partner);
    EXPECT_NE(port, 0) << partner.output();
    // Both services get the partner's port, so the lookup succeeds whichever one the task's
    // direction selects.
    EXPECT_TRUE(node.init(
        tcptest::node_config("NETA.NODEA", 5, port, port, {tcptest::tcp_conn("TOB", "NETB.NODEB", "127.0.0.1")})));
    process task({tcptest::bin("tcp_conv_task"), "0", "0", "alloc"}, tcptest::task_env(node));
    EXPECT_TRUE(ended_normally(task.wait(15000))) << task.output();
    // The record is read by the callers after this function returns, so the partner must have
    // finished writing it.
    partner.wait(15000);
    return task.output();
}

// The node's listener starts a direction-0 task with `steps`; the partner
// connects to it.
std::string accept(const tcptest::node_dir& node, const std::vector<std::string>& partner_args,
                   const std::vector<std::string>& steps, const std::vector<std::string>& connections,
                   const std::string& hosts = "") {
    // Here the node listens, so the port has to be chosen before either process starts. Just the
    // second service is configured; 0 leaves the first out.
    const int port = tcptest::free_port();
    EXPECT_TRUE(node.init(tcptest::node_config("NETA.NODEA", 5, 0, port, connections)));
    std::vector<std::string> listen = {tcptest::bin("zelnode"), "--node", node.path(), "listen", "--once",
                                       tcptest::bin("tcp_conv_task"), "0", "-"};
    listen.insert(listen.end(), steps.begin(), steps.end());
    process::options env = tcptest::task_env(node);
    // Text for a private hosts file, with which a test controls what the connection's host name
    // resolves to.
    env.hosts = hosts;
    process listener(listen, env);
    // The partner connects at once, so the listener has to be ready first.
    EXPECT_NE(listener.wait_line("zelnode: listening", 10000), "") << listener.output();
    std::vector<std::string> args = {tcptest::bin("tcp_receiver_partner"), "--connect", std::to_string(port),
                                     "--record", node.path() + ".rec", "--timeout", "5"};
    args.insert(args.end(), partner_args.begin(), partner_args.end());
    process partner(args, {});
    partner.wait(15000);
    EXPECT_TRUE(ended_normally(listener.wait(15000))) << listener.output();
    // The listener's output also holds the step lines of the task it started, which is what the
    // tests look for.
    return listener.output();
}

// A node whose partner record goes beside it and goes with it.
struct test_node : tcptest::node_dir {
    // The base class is constructed before this member, so path() can already be used here.
    std::string rec = path() + ".rec";
    ~test_node() { unlink(rec.c_str()); }
};

// A failed allocation must leave three traces: the task's result 28 with sense code 10086046,
// message 40568 in the log, and a failure time stored for connection 0 in direction 0. The caller
// takes `before` ahead of the attempt. Times are whole seconds, so equality with either bound is
// accepted.
void expect_alloc_failed(const test_node& a, const std::string& output, time_t before) {
    EXPECT_NE(tcptest::line_of(output, "alloc 28 state=0 sense=10086046"), "") << output;
    EXPECT_NE(msg_lines(a.log(), 40568).find("for connection TOB failed: sense code 10086046."), std::string::npos)
        << a.log();
    const uint32_t t = a.failed_alloc_time(0, 0);
    EXPECT_GE(t, static_cast<uint32_t>(before));
    EXPECT_LE(t, static_cast<uint32_t>(std::time(nullptr)));
}

TEST(handshake, the_alloc_carries_the_names_and_the_sending_role_tp_pair) {
    test_node a;
    const std::string out = allocate(a, {"--names", "NETB.NODEB/NETA.NODEA", "recv-init", "accept", "wait-close"});
    EXPECT_NE(tcptest::line_of(out, "alloc 5 state=1"), "") << out;
    const auto rec_lines = tcptest::record_lines(a.rec);
    ASSERT_GE(rec_lines.size(), 1u);
    // \"init 1 0\" is the partner's reading of the message, type 1 with reason 0, followed by its
    // raw bytes. Comparing the whole hex text also pins the fields that the task does not vary.
    EXPECT_EQ(rec_lines[0], "init 1 0 " + init_hex("0001", "NETA.NODEA", "NETB.NODEB", kTpSending + kTpReceiving, 0));
    // None of the messages about differing names or a failed allocation may appear when everything
    // fits; adding the counts checks the three at once.
    EXPECT_EQ(count_msg(a.log(), 40691) + count_msg(a.log(), 40692) + count_msg(a.log(), 40568), 0u) << a.log();
}

TEST(handshake, a_connecting_task_refused_or_answered_wrongly_fails_the_allocation) {
    struct answer_case {
        const char* name;
        std::vector<std::string> partner_steps;
        uint32_t msg;
        const char* text;   // in the message's line
    };
    // The point number in message 40685 tells which check failed: 3 for the leading word of the
    // answer, 4 for its type. An ALLOC is well formed but is no answer, so it also fails at point
    // 4. The half answer is 4 of 112 bytes and ends like a connection closed without any answer.
    const answer_case cases[] = {
        {"REJECT reason 1", {"recv-init", "reject:1"}, 40690, "rejected the conversation with reason 1."},
        {"REJECT reason 2", {"recv-init", "reject:2"}, 40690, "rejected the conversation with reason 2."},
        {"REJECT reason 3", {"recv-init", "reject:3"}, 40690, "rejected the conversation with reason 3."},
        {"REJECT reason 4", {"recv-init", "reject:4"}, 40690, "rejected the conversation with reason 4."},
        {"ACCEPT with the TP names of the wrong role", {"--role", "snd", "recv-init", "accept", "wait-close"}, 40689,
         "Conversation with TOB: the partner's TP names do not fit."},
        {"an answer not starting X'8000'", {"recv-init", "init:2:0:0x1234"}, 40685,
         "protocol at point 3 (value 1234)"},
        {"an answer of type 5", {"recv-init", "init:5"}, 40685, "protocol at point 4 (value 0005)"},
        {"an ALLOC for an answer", {"recv-init", "alloc"}, 40685, "protocol at point 4 (value 0001)"},
        {"no answer: the partner closes", {"recv-init", "close"}, 40666, "the partner closed the connection."},
        {"half an answer, then the end", {"recv-init", "raw:80000002", "close"}, 40666,
         "the partner closed the connection."},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_node a;
        const time_t before = std::time(nullptr);
        std::vector<std::string> args = {"--names", "NETB.NODEB/NETA.NODEA"};
        // The names are options of the partner and precede its steps. A case may add options of
        // its own, such as the role, before its first step.
        args.insert(args.end(), c.partner_steps.begin(), c.partner_steps.end());
        const std::string out = allocate(a, args);
        expect_alloc_failed(a, out, before);
        EXPECT_NE(msg_lines(a.log(), c.msg).find(c.text), std::string::npos) << a.log();
        // Nothing is sent back after the answer: the partner sees only the ALLOC.
        for (const std::string& line : tcptest::record_lines(a.rec))
            EXPECT_TRUE(line.rfind("init 1 ", 0) == 0 || line == "eof") << line;
    }
}

TEST(handshake, differing_node_names_in_an_accept_are_only_noted) {
    test_node a;
    // Both names in the answer are wrong, the sender's (NETX.NODEX) and the receiver's
    // (NETQ.NODEQ). Each has its own message, yet the allocation still succeeds, unlike with wrong
    // TP names.
    const std::string out = allocate(a, {"--names", "NETX.NODEX/NETQ.NODEQ", "recv-init", "accept", "wait-close"});
    EXPECT_NE(tcptest::line_of(out, "alloc 5 state=1"), "") << out;
    EXPECT_NE(msg_lines(a.log(), 40691).find("names itself NETX.NODEX, but the connection's partner is NETB.NODEB"),
              std::string::npos)
        << a.log();
    EXPECT_NE(msg_lines(a.log(), 40692).find("addressed NETQ.NODEQ, but this node is NETA.NODEA"), std::string::npos)
        << a.log();
}

TEST(handshake, a_service_name_that_is_not_known_fails_the_allocation) {
    for (uint16_t dir : {0, 1}) {
        SCOPED_TRACE(dir);
        test_node a;
        // No services line: the node's file does not exist, and the system's
        // services do not name the product's.
        ASSERT_TRUE(a.init(tcptest::node_config("NETA.NODEA", 5, 0, 0, {tcptest::tcp_conn("TOB", "NETB.NODEB", "127.0.0.1")})));
        const time_t before = std::time(nullptr);
        process task({tcptest::bin("tcp_conv_task"), std::to_string(dir), "0", "alloc"}, tcptest::task_env(a));
        EXPECT_TRUE(ended_normally(task.wait(15000))) << task.output();
        EXPECT_NE(tcptest::line_of(task.output(), "alloc 28 state=0 sense=10086046"), "") << task.output();
        // The direction decides which service is looked up: the receiving one for direction 0, the
        // sending one for direction 1.
        const std::string service = dir == 0 ? "Ostrel-rcv" : "Ostrel-snd";
        EXPECT_NE(msg_lines(a.log(), 40656).find("TCP service name " + service + " not found."), std::string::npos)
            << a.log();
        EXPECT_EQ(count_msg(a.log(), 40568), 1u) << a.log();
        EXPECT_GE(a.failed_alloc_time(0, dir), static_cast<uint32_t>(before));
        // Failure times are kept per direction, so the failed attempt must leave the other
        // direction's entry at zero.
        EXPECT_EQ(a.failed_alloc_time(0, 1 - dir), 0u);
    }
}

TEST(handshake, no_free_reserved_port_fails_the_allocation) {
    test_node a;
    // The whole local range is one port, and this test holds it.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t size = sizeof addr;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    // Port 7 merely lets the service lookup succeed. The allocation is expected to fail earlier
    // than any connection, while reserving the local port.
    ASSERT_TRUE(a.init(tcptest::node_config("NETA.NODEA", 5, 7, 7, {tcptest::tcp_conn("TOB", "NETB.NODEB", "127.0.0.1")})));
    process::options env = tcptest::task_env(a);
    // Equal bounds make a range of one port, the one held above, so the search has nothing else to
    // try.
    env.env["ZEL_TCP_LOCAL_PORTS"] = port + "-" + port;
    process task({tcptest::bin("tcp_conv_task"), "0", "0", "alloc"}, env);
    EXPECT_TRUE(ended_normally(task.wait(15000))) << task.output();
    // The socket stays open until the task has ended; closing it sooner would free the one port
    // the task may use.
    close(held);
    EXPECT_NE(tcptest::line_of(task.output(), "alloc 28"), "") << task.output();
    EXPECT_NE(msg_lines(a.log(), 40657).find("no socket with a reserved local port: ZELTC221E: Address already in use."),
              std::string::npos)
        << a.log();
}

TEST(handshake, an_unknown_host_fails_the_allocation) {
    test_node a;
    if (!tcptest::private_hosts_possible()) GTEST_SKIP() << "needs a private mount namespace (root)";
    // Names under .invalid are reserved never to exist, and the private hosts file below does not
    // list this one either.
    ASSERT_TRUE(a.init(tcptest::node_config("NETA.NODEA", 5, 7, 7, {tcptest::tcp_conn("TOB", "NETB.NODEB", "nohost.invalid")})));
    process::options env = tcptest::task_env(a);
    env.hosts = "127.0.0.1 localhost\n";
    process task({tcptest::bin("tcp_conv_task"), "0", "0", "alloc"}, env);
    EXPECT_TRUE(ended_normally(task.wait(15000))) << task.output();
    EXPECT_NE(tcptest::line_of(task.output(), "alloc 28"), "") << task.output();
    EXPECT_NE(msg_lines(a.log(), 40654).find("host name nohost.invalid not found"), std::string::npos) << a.log();
    EXPECT_EQ(count_msg(a.log(), 40568), 1u) << a.log();
}

// What the accepting task answers: the REJECT that the partner records, the
// task's result and binding, and the message that says why.
TEST(handshake, an_accepting_task_refuses_every_alloc_it_cannot_take) {
    const std::string tob = tcptest::tcp_conn("TOB", "NETB.NODEB", "127.0.0.1");
    struct refusal_case {
        const char* name;
        std::vector<std::string> partner_args;
        std::vector<std::string> steps;
        std::vector<std::string> connections;
        // The binding shown here tells how far the task got: conn=65535 means that no connection
        // was matched, conn=0 that TOB was found and a later check failed.
        const char* task_line;      // prefix of the task's step line
        int reason;                 // REJECT reason recorded, 0 none, -1 no answer at all
        uint32_t msg;
        const char* text;
    };
    // The cases follow the order of the checks. A block with a wrong start or type gets no answer.
    // Names that match no TCP/IP connection give REJECT 2, an address that is not the host's gives
    // 3, and wrong TP names give 4. REJECT 1 comes from the reject step instead, without looking
    // for a connection; with reason 0 that step closes silently.
    const refusal_case cases[] = {
        {"the task may not run: REJECT 1", {"--names", "NETB.NODEB/NETA.NODEA", "alloc", "recv-init"},
         {"reject:1"}, {tob}, "reject socket=-1 listen=-1", 1, 40686, "A partner at address 127.0.0.1 has connected"},
        {"the task only closes", {"alloc", "recv-init"}, {"reject:0"}, {tob}, "reject socket=-1 listen=-1", -1, 0, ""},
        {"names of no TCP/IP connection: REJECT 2", {"--names", "NETX.NODEX/NETA.NODEA", "alloc", "recv-init"},
         {"accept"}, {tob}, "accept 67 conn=65535 state=0", 2, 40687,
         "The partner at address 127.0.0.1 with names NETX.NODEX matches no TCP/IP connection."},
        {"names of an LU 6.2 connection only: REJECT 2", {"--names", "NETC.NODEC/NETA.NODEA", "alloc", "recv-init"},
         {"accept"},
         {tob, "connection NAME=TOC RGN=NETC REN=NODEC TYPE=lu62 SYMDEST=SYM1 PARTNER_LU=NETC.LU1 MODE=MODE1"},
         "accept 67 conn=65535", 2, 40687, "with names NETC.NODEC matches no TCP/IP connection."},
        {"a peer that is not the connection's host: REJECT 3", {"--names", "NETB.NODEB/NETA.NODEA", "alloc", "recv-init"},
         {"accept"}, {tcptest::tcp_conn("TOB", "NETB.NODEB", "127.0.0.2")}, "accept 67 conn=0 state=0", 3, 40688,
         "Connection TOB: partner address 127.0.0.1 is not an address of host 127.0.0.2."},
        {"the TP names of the wrong role: REJECT 4",
         {"--names", "NETB.NODEB/NETA.NODEA", "--role", "snd", "alloc", "recv-init"}, {"accept"}, {tob},
         "accept 67 conn=0 state=0", 4, 40689, "Conversation with TOB: the partner's TP names do not fit."},
        {"a first block not starting X'8000': no answer", {"init:1:0:0x1234", "recv-init"}, {"accept"}, {tob},
         "accept 67 conn=65535", -1, 40685, "Conversation with 127.0.0.1: a unit breaks the protocol at point 1 (value 1234)."},
        {"a first block that is no ALLOC: no answer", {"init:2", "recv-init"}, {"accept"}, {tob},
         "accept 67 conn=65535", -1, 40685, "at point 2 (value 0002)."},
        {"the partner closes before its ALLOC", {"close"}, {"accept"}, {tob}, "accept 67", -1, 40666,
         "Connection 127.0.0.1: the partner closed the connection."},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_node a;
        const std::string out = accept(a, c.partner_args, c.steps, c.connections);
        EXPECT_NE(tcptest::line_of(out, c.task_line), "") << out;
        const auto rec_lines = tcptest::record_lines(a.rec);
        if (c.reason > 0) {
            // Fatal, because the first record line is indexed next.
            ASSERT_FALSE(rec_lines.empty());
            // A REJECT names this node as sender, nobody as receiver, and the
            // acceptor's own role (the send agent's).
            EXPECT_EQ(rec_lines[0], "init 3 " + std::to_string(c.reason) + " " +
                                        init_hex("0003", "NETA.NODEA", "", kTpSending + kTpReceiving,
                                                 static_cast<uint32_t>(c.reason)));
        } else {
            // With reason 0 or -1 the partner may record other events, such as the end of the
            // connection, but no initialisation message.
            for (const std::string& line : rec_lines) EXPECT_EQ(line.rfind("init", 0), std::string::npos) << line;
        }
        // Message number 0 marks a case that has no log text to check.
        if (c.msg) {
            EXPECT_NE(msg_lines(a.log(), c.msg).find(c.text), std::string::npos) << a.log();
        }
        // 40565 reports an accepted conversation, so it must be missing after every refusal,
        // whatever its cause.
        EXPECT_EQ(count_msg(a.log(), 40565), 0u) << a.log();
    }
}

TEST(handshake, the_partner_is_the_first_tcpip_connection_with_its_names) {
    test_node a;
    // Three connections carry the same names. The LU 6.2 one at index 0 is passed over, and FIRST
    // at index 1 wins over SECOND at index 2, hence conn=1.
    const std::string out = accept(a, 
        {"--names", "NETB.NODEB/NETA.NODEA", "alloc", "recv-init", "ctl:DEALLOC"}, {"accept", "recv"},
        {"connection NAME=LU RGN=NETB REN=NODEB TYPE=lu62 SYMDEST=SYM1 PARTNER_LU=NETB.LU1 MODE=MODE1",
         tcptest::tcp_conn("FIRST", "NETB.NODEB", "127.0.0.1"), tcptest::tcp_conn("SECOND", "NETB.NODEB", "127.0.0.1")});
    EXPECT_NE(tcptest::line_of(out, "accept 5 conn=1 state=2 partner=FIRST"), "") << out;
    EXPECT_NE(tcptest::line_of(out, "recv 32"), "") << out;
    const auto rec_lines = tcptest::record_lines(a.rec);
    ASSERT_FALSE(rec_lines.empty());
    // An ACCEPT is type 2 with reason 0. It names the partner as receiver, which a REJECT leaves
    // empty.
    EXPECT_EQ(rec_lines[0], "init 2 0 " + init_hex("0002", "NETA.NODEA", "NETB.NODEB", kTpSending + kTpReceiving, 0));
    EXPECT_NE(msg_lines(a.log(), 40565).find("Conversation for connection FIRST accepted."), std::string::npos)
        << a.log();
}

TEST(handshake, the_host_name_decides_which_peers_are_the_partner) {
    // Replacing the hosts file for one process needs a private mount namespace; where that is not
    // possible the test is skipped, not failed.
    if (!tcptest::private_hosts_possible()) GTEST_SKIP() << "needs a private mount namespace (root)";
    const std::string alloc[] = {"--names", "NETB.NODEB/NETA.NODEA", "alloc", "recv-init"};
    {
        SCOPED_TRACE("the peer is one of several addresses of the host");
        test_node a;
        const std::string out = accept(a, {std::begin(alloc), std::end(alloc)}, {"accept"},
                                       {tcptest::tcp_conn("TOB", "NETB.NODEB", "twohost")},
                                       "127.0.0.9 twohost\n127.0.0.1 twohost\n");
        EXPECT_NE(tcptest::line_of(out, "accept 5 conn=0"), "") << out << a.log();
    }
    {
        SCOPED_TRACE("the host is not found: REJECT 3");
        test_node a;
        const std::string out = accept(a, {std::begin(alloc), std::end(alloc)}, {"accept"},
                                       {tcptest::tcp_conn("TOB", "NETB.NODEB", "nohost.invalid")},
                                       "127.0.0.1 localhost\n");
        // conn=0 shows that the names had already matched TOB when the host lookup failed. An
        // unknown host is thus refused like a wrong address, with reason 3, and message 40654
        // gives the cause.
        EXPECT_NE(tcptest::line_of(out, "accept 67 conn=0"), "") << out;
        EXPECT_NE(msg_lines(a.log(), 40654).find("Connection TOB: host name nohost.invalid not found"),
                  std::string::npos)
            << a.log();
        const auto rec_lines = tcptest::record_lines(a.rec);
        ASSERT_FALSE(rec_lines.empty());
        // The prefix covers type 3 and reason 3; the bytes of a REJECT are compared in full in the
        // refusal test above.
        EXPECT_EQ(rec_lines[0].rfind("init 3 3 ", 0), 0u) << rec_lines[0];
    }
}

}  // namespace
