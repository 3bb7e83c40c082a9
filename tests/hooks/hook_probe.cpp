// Asks each test hook of the library once and prints what it answered: built
// twice, with the hooks compiled in and without them (release_hooks_test).
// The kill point comes last: a build with hooks dies there. The file named
// by the first argument is synced as a data file before its commit, in a
// child, since a failed sync stops the program.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/zelco/faults.h"
#include "zel_durable.h"
#include "zel_records.h"

namespace {

// "no", or the exit status of the child whose sync failed.
std::string sync_of(const char* path) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || quiet < 0 || dup2(quiet, STDERR_FILENO) < 0) _exit(2);
        zel::sync_before_commit(fd, path);
        _exit(0);
    }
    int st = 0;
    if (child < 0 || waitpid(child, &st, 0) != child) return "unknown";
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "no" : "exit " + std::to_string(WEXITSTATUS(st));
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("boot %s\n", zel::boot_id().c_str());
    std::printf("full disk %s\n", zelco::disk_full() ? "yes" : "no");
    std::printf("allocation fails %s\n", zelco::malloc_fault("probe") ? "yes" : "no");
    long result = 0;
    std::printf("call fails %s\n", zelco::call_fault("probe_call", &result) ? std::to_string(result).c_str() : "no");
    if (argc > 1) std::printf("sync fails %s\n", sync_of(argv[1]).c_str());
    std::fflush(stdout);
    zelco::die_after("probe_point");
    std::printf("lived on\n");
    return 0;
}
