// The TCP listener: accepts partner connections on the node's sending-role
// service and hands each one, with the listen socket, to a new process, as
// the product's listener starts its send agent.
#include "admin/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/recover.h"
#include "admin/zelnode.h"
#include "zel_cause.h"
#include "zel_node.h"

namespace zelnode {
namespace {

constexpr char kService[] = "Ostrel-snd";
constexpr int kPollMs = 500;   // how often finished children are collected

// Runs PROGRAM ARGS... ACCEPT <listen> <socket> with both sockets inherited.
pid_t start_program(const std::vector<std::string>& command, int listen_socket, int socket) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<std::string> words = command;
    words.push_back("ACCEPT");
    words.push_back(std::to_string(listen_socket));
    words.push_back(std::to_string(socket));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "zelnode: cannot start %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

int exit_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return EXIT_FAILED;
}

}  // namespace

int cmd_listen(const std::string& node, const std::vector<std::string>& args) {
    size_t at = 0;
    const bool once = !args.empty() && args[0] == "--once";
    if (once) ++at;
    if (at >= args.size() || args[at].empty()) {
        std::fprintf(stderr, "usage: zelnode listen [--once] PROGRAM [ARGS]\n");
        return EXIT_USAGE;
    }
    std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
    command[0] = agent_program_path(command[0]);
    // The started programs find the same node.
    setenv("OSTMBASE", node.c_str(), 1);
    make_segments_of_other_size_again();

    // The node's own services file first, then the system's.
    const int port = zelco::tcp_service_port(kService);
    if (port == 0) {
        const std::string cause = zelco::last_cause();
        std::fprintf(stderr, "zelnode: TCP service %s not found%s\n", kService, cause.empty() ? "" : (": " + cause).c_str());
        return EXIT_FAILED;
    }
    // Not close-on-exec: the started program inherits it.
    int listen_socket = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (listen_socket < 0 || setsockopt(listen_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listen_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_socket, SOMAXCONN) != 0) {
        std::fprintf(stderr, "zelnode: cannot listen on port %d: %s\n", port, std::strerror(errno));
        if (listen_socket >= 0) close(listen_socket);
        return EXIT_FAILED;
    }
    std::printf("zelnode: listening on port %d\n", port);
    std::fflush(stdout);

    for (;;) {
        int ended = 0;
        for (pid_t child; (child = waitpid(-1, &ended, WNOHANG)) > 0;)
            recover_child(node, ended_task{ended, false, TC_NO_CONN, TC_DIRECTION::SEND, child});
        pollfd p{listen_socket, POLLIN, 0};
        int r = poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        int s = accept(listen_socket, nullptr, nullptr);
        if (s < 0) continue;
        // The partner's connection is known only once the agent has bound
        // it: what is in doubt on any connection without a task is asked
        // about first.
        query_in_doubt_before_start(node, TC_NO_CONN);
        pid_t pid = start_program(command, listen_socket, s);
        close(s);
        if (pid < 0) {
            std::fprintf(stderr, "zelnode: cannot start %s: %s\n", command[0].c_str(), std::strerror(errno));
            continue;
        }
        if (once) {
            close(listen_socket);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            recover_child(node, ended_task{status, false, TC_NO_CONN, TC_DIRECTION::SEND, pid});
            return exit_status(status);
        }
    }
    std::fprintf(stderr, "zelnode: listening failed: %s\n", std::strerror(errno));
    close(listen_socket);
    return EXIT_FAILED;
}

}  // namespace zelnode
