// The port of a TCP service: the node's own services file first, then the
// system's, each line read as the system reads its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/node_fixture.h"
#include "zel_node.h"

namespace {

void write_services(const zeltest::temp_node& node, const std::string& text) {
    std::ofstream(node.path("services"), std::ios::binary | std::ios::trunc) << text;
}

TEST(tcp_service_port, reads_the_nodes_file_as_the_system_reads_its_own) {
    struct row {
        const char* text;
        const char* name;
        uint16_t port;
    };
    const row rows[] = {
        {"Ostrel-rcv\t7001/tcp\n", "Ostrel-rcv", 7001},
        {"Ostrel-rcv 7001/tcp\r\n", "Ostrel-rcv", 7001},                       // written on Windows
        {"other 1/tcp snd-alias Ostrel-snd # comment\n", "Ostrel-snd", 1},       // an alias
        {"# Ostrel-rcv 7001/tcp\n", "Ostrel-rcv", 0},                            // a comment line
        {"x 5/tcp # Ostrel-rcv\n", "Ostrel-rcv", 0},                             // named only in the comment
        {"Ostrel-rcv 7001/udp\nOstrel-rcv 7002/tcp\n", "Ostrel-rcv", 7002},      // the TCP line
        {"Ostrel-rcv 7001/tcp\nOstrel-rcv 7002/tcp\n", "Ostrel-rcv", 7001},      // the first line
        {"Ostrel-rcv 0/tcp\n", "Ostrel-rcv", 0},
        {"Ostrel-rcv 65536/tcp\n", "Ostrel-rcv", 0},
        {"Ostrel-rcv 123456/tcp\n", "Ostrel-rcv", 0},
        {"Ostrel-rcv 70a/tcp\n", "Ostrel-rcv", 0},
        {"Ostrel-rcv 7001\n", "Ostrel-rcv", 0},
        {"Ostrel-rcv\n", "Ostrel-rcv", 0},
        {"Ostrel-rcvX 7001/tcp\n", "Ostrel-rcv", 0},
        {"Ostrel-rcv 65535/tcp", "Ostrel-rcv", 65535},                           // no newline at the end
    };
    zeltest::temp_node node;
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        write_services(node, r.text);
        EXPECT_EQ(zelco::tcp_service_port(r.name), r.port);
    }
}

TEST(tcp_service_port, reads_the_nodes_file_no_further_than_its_limit) {
    zeltest::temp_node node;
    const std::string line = "Ostrel-rcv 7001/tcp\n";
    for (size_t filler : {zelco::SERVICES_FILE_LIMIT - line.size(), zelco::SERVICES_FILE_LIMIT - line.size() + 1}) {
        SCOPED_TRACE(filler);
        std::string text(filler - 1, '#');
        text += '\n';
        write_services(node, text + line);
        const bool within = text.size() + line.size() <= zelco::SERVICES_FILE_LIMIT;
        EXPECT_EQ(zelco::tcp_service_port("Ostrel-rcv"), within ? 7001 : 0);
    }
    // One endless line is not held in memory whole; the lookup just ends.
    write_services(node, std::string(3 * zelco::SERVICES_FILE_LIMIT, 'x') + "\n" + line);
    EXPECT_EQ(zelco::tcp_service_port("Ostrel-rcv"), 0);
}

// Exit code of the child when this user may not make a private mount
// namespace (not root).
constexpr int kNoPrivateMounts = 126;

// Runs the lookups in a child that sees `system` as the system's services
// file; the ports found, blank-separated, or nothing when this user cannot
// give the child a file of its own.
std::optional<std::string> lookups_with_system_file(const std::string& system, const std::vector<std::string>& names) {
    char file[] = "/tmp/zelservices.XXXXXX";
    char nss[] = "/tmp/zelnss.XXXXXX";
    close(mkstemp(file));
    close(mkstemp(nss));
    std::ofstream(file) << system;
    std::ofstream(nss) << "services: files\n";
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNS) != 0) _exit(errno == EPERM ? kNoPrivateMounts : 125);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(file, "/etc/services", nullptr, MS_BIND, nullptr) != 0 ||
            mount(nss, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(125);
        std::string out;
        for (const std::string& n : names) out += std::to_string(zelco::tcp_service_port(n)) + " ";
        _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(file);
    unlink(nss);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoPrivateMounts) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed " + std::to_string(status);
    return out;
}

TEST(tcp_service_port, asks_the_system_for_what_the_node_does_not_name) {
    zeltest::temp_node node;
    write_services(node, "Ostrel-rcv 7001/tcp\nOstrel-snd 0/tcp\n");
    const std::string system = "Ostrel-rcv 9001/tcp\nOstrel-snd 9002/tcp\nOstrel-udp 9003/udp\n";
    const auto found = lookups_with_system_file(system, {"Ostrel-rcv", "Ostrel-snd", "Ostrel-udp", "unknown"});
    if (!found) GTEST_SKIP() << "needs a private mount namespace (root) to stand in for the system's services file";
    EXPECT_EQ(found, "7001 9002 0 0 ");
    // Without a file of its own the node takes the system's ports.
    unlink(node.path("services").c_str());
    EXPECT_EQ(lookups_with_system_file(system, {"Ostrel-rcv", "Ostrel-snd"}), "9001 9002 ");
}

}  // namespace
