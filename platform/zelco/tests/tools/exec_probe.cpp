// A program that the start tests run: it records how it was started.
//   exec_probe FILE CODE [ARGS...]
// Writes one line to FILE (through a rename, so a reader sees all or
// nothing): whether it leads its own session, whether SIGTERM is blocked,
// whether standard input gives end of file at once, and its arguments after
// CODE joined by "|". Then prints "out" on standard output and "err" on
// standard error and ends with exit code CODE, or by SIGKILL when CODE is
// "kill". FILE "-" writes no record.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    alarm(30);  // never outlives a test that lost track of it
    if (std::strcmp(argv[1], "-") != 0) {
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        char c;
        std::string line = std::string("session=") + (getsid(0) == getpid() ? "own" : "inherited") +
                           " sigterm=" + (sigismember(&mask, SIGTERM) ? "blocked" : "open") +
                           " stdin=" + (read(0, &c, 1) == 0 ? "empty" : "other") + " args=";
        for (int i = 3; i < argc; ++i) line += std::string(i > 3 ? "|" : "") + argv[i];
        std::string tmp = std::string(argv[1]) + ".tmp";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return 3;
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
        std::rename(tmp.c_str(), argv[1]);
    }
    std::printf("out\n");
    std::fflush(stdout);
    std::fprintf(stderr, "err\n");
    if (std::strcmp(argv[2], "kill") == 0) raise(SIGKILL);
    return std::atoi(argv[2]);
}
