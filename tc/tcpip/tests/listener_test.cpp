// zelnode listen, the stand-in for the product's TCP listener: it accepts on
// the node's "Ostrel-snd" port and starts the program with both sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tc/tcpip/tests/support/conv_support.h"

namespace {

using tcptest::process;

// Connects to the port and reads what the started program says.
std::string connect_and_read(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    std::string text;
    // If the connection is refused, the text stays empty, so the caller's comparison fails instead
    // of the test hanging.
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        char buf[512];
        pollfd p{s, POLLIN, 0};
        // The ten seconds apply to each wait, not to the whole reply. A closed connection also
        // wakes the poll; read then returns 0 and the loop ends with all the text.
        while (poll(&p, 1, 10000) == 1) {
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    return text;
}

TEST(listener, starts_the_program_with_accept_and_both_sockets_inherited) {
    tcptest::node_dir node;
    const int port = tcptest::free_port();
    ASSERT_TRUE(node.init(tcptest::node_config("NETA.NODEA", 5, 0, port, {})));
    process once({tcptest::bin("zelnode"), "--node", node.path(), "listen", "--once", tcptest::bin("listen_probe"),
                  "first", "second"},
                 {});
    // Connecting is only sure to work after this line; wait_line gives an empty string if the time
    // or the output ends first.
    ASSERT_NE(once.wait_line("zelnode: listening on port " + std::to_string(port), 10000), "") << once.output();
    EXPECT_EQ(connect_and_read(port),
              "probe args=first,second listening=1 connected=1 node=" + node.path() + "\n");
    const int status = once.wait(10000);
    // With --once the listener ends with the program's own status.
    ASSERT_TRUE(WIFEXITED(status)) << once.output();
    EXPECT_EQ(WEXITSTATUS(status), 7);

    // The same port serves again because the first listener has ended. Nothing waits for this one:
    // the destructor of process kills it.
    process loop({tcptest::bin("zelnode"), "--node", node.path(), "listen", tcptest::bin("listen_probe")}, {});
    ASSERT_NE(loop.wait_line("zelnode: listening", 10000), "") << loop.output();
    // The second round shows that the listener goes on accepting after one program was started.
    // rfind with position 0 tests for a prefix.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(connect_and_read(port).rfind("probe args= listening=1 connected=1", 0), 0u);
}

TEST(listener, refuses_to_start_without_the_service) {
    tcptest::node_dir node;
    // With both ports 0, node_config writes no services line, so the node knows no port to listen
    // on.
    ASSERT_TRUE(node.init(tcptest::node_config("NETA.NODEA", 5, 0, 0, {})));
    process p({tcptest::bin("zelnode"), "--node", node.path(), "listen", tcptest::bin("listen_probe")}, {});
    const int status = p.wait(10000);
    ASSERT_TRUE(WIFEXITED(status)) << p.output();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(p.output().find("TCP service Ostrel-snd not found"), std::string::npos) << p.output();
}

}  // namespace
