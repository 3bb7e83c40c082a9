// Starting programs: detached, or run to their end with their output kept.
//
// Both fork and exec the program directly from its argument vector. An exec
// that fails is reported back through a close-on-exec pipe: the pipe closing
// without a word means the program runs. Between fork and exec the child uses
// only calls that are safe after fork in a process with threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "zel_durable.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

// The Windows start code for the errno of a failed start.
uint32_t start_code(int err, const char* program) {
    switch (err) {
        case ENOENT: return zelco::folder_of_exists(program) ? CO_START_FILE_NOT_FOUND : CO_START_PATH_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return CO_START_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return CO_START_ACCESS_DENIED;
        case ENOMEM:
        case EAGAIN:
        case E2BIG: return CO_START_NO_RESOURCES;
        case ENOEXEC: return CO_START_BAD_FORMAT;
        default: return CO_START_FAILED;
    }
}

// In the child: tells the parent why the start failed and ends.
[[noreturn]] void report_and_end(int pipe_out, int err) {
    (void)zel::write_all(pipe_out, &err, sizeof err);
    _exit(127);
}

// In the child: the signal state of a fresh program (the library blocks some
// signals in the caller and may ignore others), standard input from /dev/null,
// standard output and error to `out` when it is open, then the program.
[[noreturn]] void exec_program(const char* const* argv, int out, int pipe_out) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT}) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) report_and_end(pipe_out, errno);
    if (out >= 0 && (dup2(out, 1) < 0 || dup2(out, 2) < 0)) report_and_end(pipe_out, errno);
    execv(argv[0], const_cast<char* const*>(argv));
    report_and_end(pipe_out, errno);
}

// The errno the child reported, 0 when the pipe closed without one (the
// program runs). Closes the reading end.
int read_start_error(int pipe_in) {
    int err = 0;
    const bool reported = zel::read_full(pipe_in, &err, sizeof err).full();
    close(pipe_in);
    return reported ? err : 0;
}

int wait_for(pid_t pid, int* status) {
    pid_t r;
    while ((r = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid ? 0 : errno;
}

bool usable(const char* const* argv) { return argv && argv[0] && argv[0][0]; }

}  // namespace

uint32_t co_start_pgm(void*, const char* const* argv) {
    if (!usable(argv)) return CO_START_FILE_NOT_FOUND;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return start_code(errno, argv[0]);
    pid_t middle = fork();
    if (middle < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return start_code(err, argv[0]);
    }
    if (middle == 0) {
        // The middle process leaves as soon as the program is forked, so the
        // program is nobody's child to wait for; it leads a session of its own.
        close(fds[0]);
        pid_t program = fork();
        if (program < 0) report_and_end(fds[1], errno);
        if (program == 0) {
            setsid();
            int null_out = open("/dev/null", O_WRONLY);
            if (null_out < 0) report_and_end(fds[1], errno);
            exec_program(argv, null_out, fds[1]);
        }
        _exit(0);
    }
    close(fds[1]);
    int err = read_start_error(fds[0]);
    int status = 0;
    wait_for(middle, &status);
    return err ? start_code(err, argv[0]) : CO_START_STARTED;
}

uint16_t co_exec_pgm(void*, const char* const* argv, uint32_t* exit_code, const char* output_file) {
    if (!usable(argv)) return static_cast<uint16_t>(CO_START_FILE_NOT_FOUND);
    int out = -1;
    if (output_file) {
        out = open(output_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0660);
        if (out < 0) return static_cast<uint16_t>(start_code(errno, output_file));
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int err = errno;
        if (out >= 0) close(out);
        return static_cast<uint16_t>(start_code(err, argv[0]));
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        exec_program(argv, out, fds[1]);
    }
    int fork_err = pid < 0 ? errno : 0;
    if (out >= 0) close(out);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return static_cast<uint16_t>(start_code(fork_err, argv[0]));
    }
    int err = read_start_error(fds[0]);
    int status = 0;
    int wait_err = wait_for(pid, &status);
    if (err) return static_cast<uint16_t>(start_code(err, argv[0]));
    if (wait_err) return static_cast<uint16_t>(CO_START_FAILED);
    if (exit_code) *exit_code = WIFSIGNALED(status) ? 128u + static_cast<uint32_t>(WTERMSIG(status))
                                                    : static_cast<uint32_t>(WEXITSTATUS(status));
    return 0;
}
