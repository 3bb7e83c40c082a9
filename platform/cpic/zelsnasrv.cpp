// zelsnasrv: the node's stand-in for the SNA server. It listens at the
// address in $OSTMBASE/cpic/server.addr for conversations of the emulated
// LU 6.2, reads each one's ATTACH and starts the local TP it names:
// "SNAD007" and "SNAD008" are served by zeltr (the program beside this one,
// or ZEL_SNA_TP_PROGRAM), started with no arguments and with the connected
// socket handed over as lu62_wire.h describes. An ATTACH for any other TP
// is answered with ATTACH-REJECT 9 (TP not recognised); a connection whose
// first frame is not a well-formed ATTACH, or whose whole ATTACH has not come
// within the attach wait, is closed. Each connection is served by a child of
// its own until its TP ends; while the cap of such children live, a new
// connection is answered with ATTACH-REJECT 11 (TP not available, retry)
// unread and closed.
//
// Settings (environment): ZEL_SNA_ATTACH_WAIT_MS, the attach wait (default
// 60000); ZEL_SNA_MAX_CHILDREN, the cap (default 64); ZEL_SNA_STALL_MS, the
// bound on a partner that sends nothing in the middle of a unit (default
// 60000, the node's usual select time-out), after which its TP's
// conversation ends as a lost one: the TPs inherit it, and their CPI-C layer
// applies it. Every conversation's socket has keepalive on, over TCP probing
// after the same bound, so that a partner whose machine is gone is noticed
// between units too.
//
// A TP that was killed left behind what it held on the node (its token
// slot, counts, MU_ID locks), and so did one stopped at once by its node's
// records (exit 74: a sync that failed); one that ended otherwise by
// itself, even refused, went out its own way. After such a TP the node's
// services run "zelnode recover" (the program beside this one), one
// recovery at a time, a further one after it when more TPs were killed
// meanwhile. A recovery cannot tell
// what a TP that counted itself had counted while other tasks live on the
// node; after a TP killed beside others, or once a TP started while a
// recovery ran (which may have seen it live), one more runs once none of
// this program's TPs lives any more.
//
// A stand-in that was itself killed leaves its TPs' holdings behind with
// nobody to notice their end: a new one runs the recovery once at its
// start, which gives back whatever ended tasks of the node still hold.
//
// One line per event on standard output: "listening ADDRESS", "attach TP
// MODE LU", "started TP PID", "rejected TP CODE", "bad attach", "busy CAP"
// (a connection refused at the cap), "recover start" and "start recovered
// CODE" (the recovery at the start and its exit code), "recover PID" (a recovery is due after that TP's end), "recover
// idle" (the one after the last TP), "recovered CODE" (a recovery ended
// with that exit code). It runs until it is killed.
#include <errno.h>
#include <string.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpic.h"
#include "platform/cpic/lu62_wire.h"
#include "zel_durable.h"
#include "zel_records.h"
#include "zel_shown.h"
#include "zel_usage.h"

namespace {

constexpr const char* USAGE =
    "usage: zelsnasrv\n"
    "Listens at the address in $OSTMBASE/cpic/server.addr for emulated LU 6.2 conversations and\n"
    "starts zeltr (or $ZEL_SNA_TP_PROGRAM) for attaches of SNAD007 and SNAD008; runs until killed.\n"
    "ZEL_SNA_ATTACH_WAIT_MS bounds the wait for a whole ATTACH (default 60000), ZEL_SNA_MAX_CHILDREN\n"
    "the conversations served at once (default 64), ZEL_SNA_STALL_MS a partner's silence in the middle\n"
    "of a unit, after which its conversation is lost (default 60000).\n";

// A partner that connects and never attaches, or attaches only in part,
// does not keep a child for ever, nor do many such partners fill the
// machine with children.
constexpr long kAttachWaitMs = 60000;
constexpr long kMaxChildren = 64;

// A setting from the environment: its default when unset, -1 when it is
// not a whole number from 1 to `most`.
long setting(const char* name, long fallback, long most) {
    const char* text = std::getenv(name);
    if (!text) return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    return end == text || *end != '\0' || errno != 0 || value < 1 || value > most ? -1 : value;
}

// The program `name` in the folder of this one.
std::string beside_self(const char* name) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + name;
}

std::string tp_program() {
    if (const char* env = std::getenv("ZEL_SNA_TP_PROGRAM"); env && *env) return env;
    return beside_self("zeltr");
}

bool served(const std::string& tp) { return tp == "SNAD007" || tp == "SNAD008"; }

void reject(int fd, const std::string& tp, uint8_t code) {
    // A partner already gone needs no rejection; the line below records it either way.
    (void)zel::send_all(fd, lu62::encode_frame(lu62::frame_type::ATTACH_REJECT, code));
    std::printf("rejected %s %u\n", zel::shown(tp).c_str(), code);
    std::fflush(stdout);
}

// Keepalive on a conversation's socket; over TCP the first probe goes after
// `stall_ms` of silence and the link counts as gone after three unanswered
// ones. A socket that refuses it keeps working without.
void keep_alive(int fd, long stall_ms) {
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (a.ss_family != AF_INET && a.ss_family != AF_INET6))
        return;
    const int idle = static_cast<int>(std::max(1L, stall_ms / 1000));
    const int interval = std::max(1, idle / 3), probes = 3;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// The child's work for one connection: never returns.
[[noreturn]] void serve_connection(int fd, const std::string& program, int attach_wait_ms) {
    lu62::frame f;
    lu62::attach_fields attach;
    if (lu62::read_frame(fd, &f, attach_wait_ms) != 1 || f.type != lu62::frame_type::ATTACH ||
        !lu62::parse_attach(f.payload, &attach)) {
        std::printf("bad attach\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    std::printf("attach %s %s %s\n", zel::shown(attach.tp_name).c_str(), zel::shown(attach.mode_name).c_str(),
                zel::shown(attach.lu_name).c_str());
    std::fflush(stdout);
    if (!served(attach.tp_name)) {
        reject(fd, attach.tp_name, CM_TPN_NOT_RECOGNIZED);
        std::_Exit(0);
    }
    // The TP inherits the socket; it is the only descriptor passed on
    // beyond the standard ones.
    const int tp_fd = ::dup(fd);
    if (tp_fd < 0) {
        reject(fd, attach.tp_name, CM_TP_NOT_AVAILABLE_RETRY);
        std::_Exit(1);
    }
    ::setenv(lu62::ENV_ATTACH_FD, std::to_string(tp_fd).c_str(), 1);
    ::setenv(lu62::ENV_ATTACH, lu62::to_hex(f.payload).c_str(), 1);
    std::printf("started %s %ld\n", zel::shown(attach.tp_name).c_str(), static_cast<long>(::getpid()));
    std::fflush(stdout);
    char name[] = "zeltr";
    char* argv[] = {name, nullptr};
    ::execv(program.c_str(), argv);
    const int err = errno;
    reject(tp_fd, attach.tp_name, CM_TP_NOT_AVAILABLE_NO_RETRY);
    std::fprintf(stderr, "zelsnasrv: cannot start %s: errno %d\n", zel::shown(program).c_str(), err);
    std::_Exit(1);
}

}  // namespace

// The node services' recovery after TPs that ended abnormally: one run at
// a time; TPs that end while it runs get a run of their own after it.
class recovery {
public:
    // A TP's process was started. A recovery running or due now may see it
    // live, and then cannot judge what a killed one left counted.
    void started() {
        ++tps_;
        if (running_ != 0 || wanted_) when_idle_ = true;
    }
    // A child ended with `status`: the recovery itself, or a TP's process.
    void ended(pid_t pid, int status) {
        if (pid == running_) {
            std::printf("recovered %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            std::fflush(stdout);
            running_ = 0;
            return;
        }
        if (tps_ > 0) --tps_;
        if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == zel::RECORDS_REFUSED)) {
            std::printf("recover %ld\n", static_cast<long>(pid));
            std::fflush(stdout);
            killed_ = true;
        }
    }
    // At the start, before the first attach is taken: what the TPs of an
    // earlier stand-in held is given back.
    void at_start() {
        std::printf("recover start\n");
        std::fflush(stdout);
        wanted_ = true;
        start();
        if (running_ == 0) return;   // no process for it now: it runs at the next settle()
        int status = 0;
        while (::waitpid(running_, &status, 0) < 0 && errno == EINTR) {
        }
        std::printf("start recovered %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        std::fflush(stdout);
        running_ = 0;
    }
    // Connection children alive (those still waiting for their ATTACH
    // included).
    unsigned children() const { return tps_; }
    // After the children that ended together: the recovery they call for.
    void settle() {
        if (killed_) {
            wanted_ = true;
            when_idle_ = tps_ > 0;   // else this run is the one after the last TP
            killed_ = false;
        } else if (tps_ == 0 && when_idle_) {
            std::printf("recover idle\n");
            std::fflush(stdout);
            wanted_ = true;
            when_idle_ = false;
        }
        if (wanted_ && running_ == 0) start();
    }

private:
    void start() {
        static const std::string program = beside_self("zelnode");
        const pid_t child = ::fork();
        if (child < 0) return;   // tried again at the next settle()
        if (child == 0) {
            ::dup2(2, 1);   // what it gave back goes with this program's diagnostics
            char name[] = "zelnode", command[] = "recover";
            char* argv[] = {name, command, nullptr};
            ::execv(program.c_str(), argv);
            std::fprintf(stderr, "zelsnasrv: cannot run %s: errno %d\n", zel::shown(program).c_str(), errno);
            std::_Exit(1);
        }
        running_ = child;
        wanted_ = false;
    }
    pid_t running_ = 0;
    bool wanted_ = false;
    bool killed_ = false;      // a TP ended by a signal since the last settle()
    unsigned tps_ = 0;         // TP processes alive
    bool when_idle_ = false;   // a recovery met, or may meet, a live TP
};

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    if (argc > 1) {
        std::fprintf(stderr, "zelsnasrv: unknown argument '%s': zelsnasrv takes none (its settings come from the "
                             "environment; zelsnasrv --help)\n", zel::shown(argv[1]).c_str());
        return 2;
    }
    const long attach_wait_ms = setting("ZEL_SNA_ATTACH_WAIT_MS", kAttachWaitMs, 24L * 3600 * 1000);
    const long max_children = setting("ZEL_SNA_MAX_CHILDREN", kMaxChildren, 4096);
    const long stall_ms = setting(lu62::ENV_STALL_MS, lu62::DEFAULT_STALL_MS, lu62::MAX_STALL_MS);
    if (attach_wait_ms < 0 || max_children < 0 || stall_ms < 0) {
        std::fprintf(stderr, "zelsnasrv: ZEL_SNA_ATTACH_WAIT_MS and ZEL_SNA_STALL_MS must be 1 to 86400000 (ms), "
                             "ZEL_SNA_MAX_CHILDREN 1 to 4096\n");
        return 2;
    }
    if (const char* base = std::getenv("OSTMBASE"); !base || !*base) {
        std::fprintf(stderr, "zelsnasrv: OSTMBASE is not set: it names the node's folder, whose cpic/server.addr "
                             "gives the address to listen at\n");
        return 2;
    }
    std::string unreadable;
    const std::string address = lu62::first_line(lu62::server_addr_path(), &unreadable);
    if (!unreadable.empty()) {
        std::fprintf(stderr, "zelsnasrv: %s\n", zel::shown(unreadable).c_str());
        return 2;
    }
    // The address file's path and the address as messages show them: a
    // control character in either would split or garble the line.
    const std::string addr_file = zel::shown(lu62::server_addr_path());
    const std::string shown_address = zel::shown(address);
    if (address.empty()) {
        std::fprintf(stderr, "zelsnasrv: no address in %s (is OSTMBASE set?)\n", addr_file.c_str());
        return 2;
    }
    if (!lu62::address_ok(address)) {
        std::fprintf(stderr, "zelsnasrv: bad address %s in %s (a port is a service name or 1 to 65535)\n",
                     shown_address.c_str(), addr_file.c_str());
        return 2;
    }
    const int listener = lu62::listen_at(address);
    if (listener < 0) {
        std::fprintf(stderr, "zelsnasrv: cannot listen at %s (named in %s): %s\n", shown_address.c_str(),
                     addr_file.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string program = tp_program();
    recovery services;
    services.at_start();
    std::printf("listening %s\n", shown_address.c_str());
    std::fflush(stdout);
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        const bool waiting = ::poll(&p, 1, 100) > 0;   // ended children are seen within this
        // Children that ended are counted out before a new one is counted
        // against the cap.
        int status = 0;
        for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;) services.ended(ended, status);
        services.settle();
        if (!waiting) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (services.children() >= static_cast<unsigned long>(max_children)) {
            // Never waits: the refusal fits in the new socket's empty buffer.
            const std::vector<uint8_t> refusal =
                lu62::encode_frame(lu62::frame_type::ATTACH_REJECT, CM_TP_NOT_AVAILABLE_RETRY);
            (void)zel::send_all(fd, refusal.data(), refusal.size());
            std::printf("busy %ld\n", max_children);
            std::fflush(stdout);
            ::close(fd);
            continue;
        }
        keep_alive(fd, stall_ms);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(listener);
            serve_connection(fd, program, static_cast<int>(attach_wait_ms));
        }
        if (child > 0) services.started();
        ::close(fd);
    }
}
