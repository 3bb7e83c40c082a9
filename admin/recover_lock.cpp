// One recovery at a time per node: the recovery's walks and the steps they
// decide run under an open-file-description lock on <node>/recovery.lock,
// which the kernel gives back when its holder dies however it dies. Two
// routers whose tasks ended together thus never carry out one step twice;
// a step is still judged again before it is carried out, since the agents
// go on meanwhile.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "admin/recover_parts.h"
#include "platform/zelco/faults.h"
#include "zel_node_file.h"

namespace zelnode::recovery {
namespace {

// A recovery that holds the lock longer than this is stuck, not busy: the
// waiter says so instead of waiting for ever.
constexpr std::chrono::seconds kLockWait{300};
constexpr long kPollNs = 20 * 1000 * 1000;
constexpr char kLockFile[] = "recovery.lock";

// Nested holds of this process (a check with repair inside a recovery):
// a second open file description would wait for the first.
struct held_lock {
    int fd = -1;
    unsigned depth = 0;
};
held_lock g_held;

}  // namespace

recovery_lock::recovery_lock(const std::string& node) {
    if (g_held.depth > 0) {
        ++g_held.depth;
        held_ = true;
        return;
    }
    std::string why;
    const int fd = zel::open_beneath(node, kLockFile, zel::node_write(O_RDWR | O_CREAT), &why);
    if (fd < 0) {
        error_ = "the recovery lock cannot be opened: " + why;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) break;
        const int err = errno;
        if (err != EAGAIN && err != EACCES && err != EINTR) {
            error_ = text("the recovery lock %s cannot be taken: %s", kLockFile, std::strerror(err));
            close(fd);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = text("another recovery of the node has held %s for %ld s; it is stuck: end it, then run "
                          "zelnode recover",
                          kLockFile, static_cast<long>(kLockWait.count()));
            close(fd);
            return;
        }
        const timespec pause{0, kPollNs};
        nanosleep(&pause, nullptr);
    }
    zelco::die_after("recovery_lock.taken");
    g_held.fd = fd;
    g_held.depth = 1;
    held_ = true;
}

recovery_lock::~recovery_lock() {
    if (!held_) return;
    if (--g_held.depth > 0) return;
    close(g_held.fd);   // closing the description releases the lock
    g_held.fd = -1;
}

}  // namespace zelnode::recovery
