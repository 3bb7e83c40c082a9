// Plays the task that the TCP listener starts: checks that it got
// "ACCEPT <listen socket> <socket>" after its own arguments, with a listening
// and a connected socket, tells the partner what it found and exits with 7.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[argc - 3], "ACCEPT") != 0) return 3;
    const int listen_socket = std::atoi(argv[argc - 2]);
    const int socket = std::atoi(argv[argc - 1]);
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(listen_socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) listening = -1;
    sockaddr_storage peer{};
    size = sizeof peer;
    const bool connected = getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
    std::string text = "probe args=";
    for (int i = 1; i < argc - 3; ++i) text += std::string(i > 1 ? "," : "") + argv[i];
    const char* node = std::getenv("OSTMBASE");
    text += " listening=" + std::to_string(listening) + " connected=" + (connected ? "1" : "0") +
            " node=" + (node ? node : "") + "\n";
    if (write(socket, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 4;
    return 7;
}
