// zelnode start as the router: the program named by its task name gets its
// keyword and the connection's index, after the counts of its direction were
// raised; its exit status is zelnode's. (zeltr itself is run so in
// tc/zeltr/tests.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/zelnode.h"
#include "tc/common/moxtucm2_services.h"

#include "admin/tests/zelnode_run.h"
#include "tc/common/tests/support/node_task_test.h"

namespace {

using zelnode_start_test = zeltest::node_task_test<0>;

TEST_F(zelnode_start_test, each_agent_gets_its_keyword_and_index_after_its_direction_is_counted) {
    const struct {
        const char* program;   // a stand-in that notes its arguments and ends with 7
        const char* conn;
        const char* args;
        uint16_t conn_index, dir;
    } cases[] = {
        {"zeltcps", "CONN0", "YI81 0", 0, 0},
        {"ZELTR.EXE", "CONN1", "AZ09 1", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string program = node.path(c.program), args_file = node.path("args");
        const std::string shown = node.path("shown");
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" > '" << args_file << "'\n'"
                               << zeltest::bin_path("zelnode") << "' show > '" << shown << "'\nexit 7\n";
        ::chmod(program.c_str(), 0755);
        const zeltest::zelnode_result r = zeltest::zelnode({"start", program, c.conn});
        EXPECT_EQ(r.code, 7) << r.out;
        std::string args;
        std::getline(std::ifstream(args_file), args);
        EXPECT_EQ(args, c.args);
        // Raised for the agent before it runs.
        EXPECT_NE(zeltest::read_file(shown).find(c.dir == 0 ? "tasks: send 1, receive 0" : "tasks: send 0, receive 1"),
                  std::string::npos)
            << zeltest::read_file(shown);
        // A program that never took them over as their holder (as an agent
        // does at its start) leaves them to the router, which gives them
        // back at its end.
        EXPECT_EQ(ws->ctl->conn[c.conn_index].counts[c.dir].tasks, 0);
        EXPECT_EQ(ws->ctl->conn[c.conn_index].counts[1 - c.dir].tasks, 0);
        EXPECT_EQ(ws->ctl->task_total[c.dir], 0);
    }
}

TEST_F(zelnode_start_test, an_agent_is_not_started_for_a_connection_of_another_type) {
    const struct {
        const char* program;
        const char* conn;
    } cases[] = {{"zeltr", "CONN0"}, {"zeltcps", "CONN1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string program = node.path(c.program);
        std::ofstream(program) << "#!/bin/sh\nexit 0\n";
        ::chmod(program.c_str(), 0755);
        const zeltest::zelnode_result r = zeltest::zelnode({"start", program, c.conn});
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_NE(r.out.find("is not one"), std::string::npos) << r.out;
        for (const tc_connection_entry& e : ws->ctl->conn)
            for (const tc_conn_counts& counts : e.counts) EXPECT_EQ(counts.tasks, 0);
        EXPECT_EQ(ws->ctl->task_total[0] + ws->ctl->task_total[1], 0);
    }
}

}  // namespace

namespace {

// A start whose agent did nothing: zelnode says why on standard error, with
// the agent's own error lines and what to do, and exits non-zero, although
// the agent itself ended with 0.
struct zelnode_start_failure_test : zeltest::node_task_test<0> {
    // Runs the start; the ports named by ZEL_TCP_LOCAL_PORTS, when given,
    // else a range another user than root may take.
    zeltest::zelnode_streams start(const char* program, const char* conn, const std::string& ports = "") {
        if (!ports.empty())
            setenv("ZEL_TCP_LOCAL_PORTS", ports.c_str(), 1);
        else if (geteuid() != 0)
            setenv("ZEL_TCP_LOCAL_PORTS", "39000-39999", 1);
        const zeltest::zelnode_streams r = zeltest::zelnode_apart(node, {"start", program, conn});
        unsetenv("ZEL_TCP_LOCAL_PORTS");
        return r;
    }
};

// A local port that is taken, so that a range of it alone has none free.
struct taken_port {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    std::string number;
    taken_port() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && listen(fd, 1) == 0)
            number = std::to_string(ntohs(a.sin_port));
    }
    ~taken_port() { close(fd); }
};

TEST_F(zelnode_start_failure_test, an_agent_that_opens_no_conversation_is_reported_with_its_errors_and_what_to_do) {
    const taken_port port;
    ASSERT_FALSE(port.number.empty());
    const struct {
        const char* what;
        const char* program;
        const char* conn;
        std::string ports;
        std::vector<std::string> said;   // each on standard error
    } cases[] = {
        {"no free local port", "zeltcps", "CONN0", port.number + "-" + port.number,
         {"zeltcps failed for CONN0 (exit code 0): no conversation could be opened", " 40657 ZELTC209E: ",
          "ZEL_TCP_LOCAL_PORTS=LOW-HIGH"}},
        // The node has no services file and the system's names no such service.
        {"no service line", "zeltcps", "CONN0", "",
         {"zeltcps failed for CONN0", " 40656 ZELTC208E: ", "Ostrel-rcv not found",
          "\"SERVICE PORT/tcp\"", node.path("services")}},
        {"no side information", "zeltr", "CONN1", "",
         {"zeltr failed for CONN1", " 40570 ZELTC122E: CPI-C call CMINIT failed",
          "No such file or directory: " + node.path("cpic/sideinfo"),
          "add the line \"SYM1 PARTNER-LU MODE TP-NAME ADDRESS\" (ADDRESS a socket path or HOST:PORT) to " +
              node.path("cpic/sideinfo")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const zeltest::zelnode_streams r = start(c.program, c.conn, c.ports);
        EXPECT_EQ(r.code, zelnode::EXIT_NO_CONVERSATION) << r.err;
        for (const std::string& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
        EXPECT_EQ(tc_get_shutdown(ws->ctl), 0);
    }
    // A side-information file without the destination's line names it.
    std::filesystem::create_directories(node.path("cpic"));
    std::ofstream(node.path("cpic/sideinfo")) << "OTHER NETC.LU1 MODE1 SNAD007 " << node.path("x.sock") << "\n";
    const zeltest::zelnode_streams r = start("zeltr", "CONN1");
    EXPECT_EQ(r.code, zelnode::EXIT_NO_CONVERSATION);
    EXPECT_NE(r.err.find("no line for symbolic destination SYM1 in " + node.path("cpic/sideinfo")), std::string::npos)
        << r.err;
}

// Every start on a stopped node does nothing: each says so, with the cause
// as logged and the commands that resume the node.
TEST_F(zelnode_start_failure_test, a_start_on_a_stopped_node_names_the_stop_and_its_cause) {
    // A task that met a full disk stopped the node.
    co_log2(ws, 40489, 0, 0, nullptr, "%hu|%hu", uint16_t{9}, uint16_t{7});
    co_log2(ws, 40494, 0, 0, nullptr, "");
    tc_set_shutdown(ws->ctl, 1);
    for (const char* program : {"zeltcps", "zeltcps", "zeltr"}) {
        SCOPED_TRACE(program);
        const zeltest::zelnode_streams r = start(program, std::string(program) == "zeltcps" ? "CONN0" : "CONN1");
        EXPECT_EQ(r.code, zelnode::EXIT_NODE_STOPPED) << r.err;
        for (const std::string& s : std::vector<std::string>{std::string(program) + " did nothing for", "the node is stopped",
                                    "cause, as logged:", " 40489 ZELTC041E: Reading secure list entry 7",
                                    "stop, as logged:", " 40494 ZELTC046E: ",
                                    std::string("resume the node with: ") + TC_RESUME_COMMANDS})
            EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    }
}

// A SIGTERM to the router's start reaches its agent, whose exit routine
// stops the node; the log says which signal, and so does zelnode.
TEST_F(zelnode_start_failure_test, a_signal_to_a_start_stops_the_node_and_the_log_names_it) {
    const std::string partner = node.path("partner.sock");
    std::filesystem::create_directories(node.path("cpic"));
    std::ofstream(node.path("cpic/sideinfo")) << "SYM1 NETC.LU1 MODE1 SNAD007 " << partner << "\n";
    // A partner that takes the conversation and then says nothing.
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", partner.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const std::string err_file = node.path("start.err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        execl(zeltest::bin_path("zelnode").c_str(), "zelnode", "start", "zeltr", "CONN1", static_cast<char*>(nullptr));
        _exit(127);
    }
    const int conv = accept(listener, nullptr, nullptr);   // the agent is in its conversation
    ASSERT_GE(conv, 0);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(conv);
    close(listener);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), zelnode::EXIT_NODE_STOPPED);
    const std::string err = zeltest::read_file(err_file);
    EXPECT_NE(err.find("zeltr for CONN1 ended on signal 15"), std::string::npos) << err;
    EXPECT_EQ(tc_get_shutdown(ws->ctl), 1);
    EXPECT_EQ(logged(0x8C21), 1u) << log();
    EXPECT_NE(log().find("ZELCO033W: The task ends on signal SIGTERM"), std::string::npos) << log();
    // The next start names that stop.
    const zeltest::zelnode_streams next = start("zeltr", "CONN1");
    EXPECT_EQ(next.code, zelnode::EXIT_NODE_STOPPED);
    EXPECT_NE(next.err.find("stop, as logged:"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("signal SIGTERM"), std::string::npos) << next.err;
}

}  // namespace
