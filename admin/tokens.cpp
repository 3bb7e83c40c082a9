// zelnode tokens [--reclaim]: the claimed free-token slots and whether a live
// process still holds each slot's token queue.
//
// A task that ends through its shutdown path or is killed never gives its
// slot back, although the kernel drops its token queue's lock at once. The
// node's services notice that and free the slot again, so that the 16000
// slots are not used up by dead tasks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "admin/zelnode.h"
#include "zel_durable.h"
#include "zel_node_file.h"
#include "zelco.h"

namespace zelnode {
namespace {

using holder = token_holder;

const char* holder_text(holder h) {
    switch (h) {
        case holder::live: return "held by a live process";
        case holder::dead: return "not held (its task is gone)";
        default: return "cannot be probed";
    }
}

// Whether some process holds the token queue's lock file. F_OFD_GETLK only
// asks, so the probe never holds the queue even for a moment: a task that
// claims the slot meanwhile is not turned away. A lock file that is not there
// was never opened, so nobody holds it.
holder probe_token(const std::string& node, const char* name, std::string& why) {
    const int fd = zel::open_beneath(node, std::string("token/") + name, zel::node_write(O_RDWR), &why);
    if (fd < 0) {
        if (errno == ENOENT) {
            why.clear();
            return holder::dead;
        }
        return holder::unknown;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;   // l_start 0, l_len 0: the whole file, as co_open_token_q locks it
    int rc;
    while ((rc = fcntl(fd, F_OFD_GETLK, &fl)) != 0 && errno == EINTR) {
    }
    const int error = errno;
    close(fd);
    if (rc != 0) {
        why = std::strerror(error);
        return holder::unknown;
    }
    return fl.l_type == F_UNLCK ? holder::dead : holder::live;
}

std::string slot_conn_text(const tc_control_segment* ctl, uint16_t conn) {
    if (conn == TC_NO_CONN) return "unbound";
    const unsigned count = ctl->conn_count < TC_MAX_CONNECTIONS ? ctl->conn_count : TC_MAX_CONNECTIONS;
    if (conn >= count) return "connection " + std::to_string(conn) + " (not configured)";
    return "connection " + std::to_string(conn) + " " + field_text(ctl->conn[conn].name, sizeof ctl->conn[conn].name);
}

// One line per claimed slot; with reclaim, frees the slots nobody holds.
// Returns the number of slots freed.
unsigned walk_slots(const std::string& node, tc_control_segment* ctl, bool reclaim) {
    unsigned claimed = 0, freed = 0;
    for (unsigned n = 0; n < TC_TOKEN_SLOTS; ++n) claimed += ctl->token[n].in_use != 0;
    std::printf("token slots claimed: %u\n", claimed);
    for (unsigned n = 0; n < TC_TOKEN_SLOTS; ++n) {
        tc_token_slot& t = ctl->token[n];
        if (!t.in_use) continue;
        char name[16];
        std::snprintf(name, sizeof name, "%s%3.3u", TC_TOKEN_PREFIX, n);
        std::string why;
        const holder h = probe_token_slot(node, n, why);
        std::printf("  %u %s %s: %s%s%s", n, name, slot_conn_text(ctl, t.conn).c_str(), holder_text(h),
                    why.empty() ? "" : ": ", why.c_str());
        if (reclaim && h == holder::dead) {
            t.in_use = 0;   // the connection word keeps its value, as when a task gives it back
            ++freed;
            std::printf(", freed");
        }
        std::printf("\n");
    }
    return freed;
}

}  // namespace

token_holder probe_token_slot(const std::string& node, unsigned slot, std::string& why) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%3.3u", TC_TOKEN_PREFIX, slot);
    return probe_token(node, name, why);
}

pid_t token_slot_claimer(const std::string& node, unsigned slot) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%3.3u", TC_TOKEN_PREFIX, slot);
    const int fd = zel::open_beneath(node, std::string("token/") + name, zel::node_read(), nullptr);
    if (fd < 0) return 0;
    char text[24] = {};
    const zel::read_result r = zel::pread_full(fd, text, sizeof text - 1, 0);
    close(fd);
    if (r.got == 0 || r.end == zel::read_end::error) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && *end == '\n' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

int cmd_tokens(const std::string& node, const std::vector<std::string>& args) {
    const bool reclaim = !args.empty();
    if (reclaim && args[0] != "--reclaim") {
        std::fprintf(stderr, "zelnode: tokens: '%s' is not --reclaim\n", args[0].c_str());
        return EXIT_USAGE;
    }
    node_task task(node);
    node_segments seg;
    std::string err = task.ws() ? attach_control(task.ws(), seg) : std::string("cannot start the task");
    co_sema_handle sss = 0;
    if (err.empty() && reclaim && co_open_sema4(task.ws(), TC_SSS_SEMA, &sss, 0, 1) != 0)
        err = std::string("semaphore ") + TC_SSS_SEMA + " cannot be opened";
    if (!err.empty()) {
        std::fprintf(stderr, "zelnode: node %s: %s\n", node.c_str(), err.c_str());
        return EXIT_FAILED;
    }
    if (!reclaim) {
        walk_slots(node, seg.ctl, false);
        return EXIT_DONE;
    }
    // A task claims a slot under MOXNGSSS: it locks the queue first and then
    // marks the slot, so under the semaphore a marked slot whose queue nobody
    // holds belongs to a task that has ended.
    if (co_req_sema4(task.ws(), sss, 0) != 0) {
        std::fprintf(stderr, "zelnode: node %s: semaphore %s cannot be taken\n", node.c_str(), TC_SSS_SEMA);
        return EXIT_FAILED;
    }
    const unsigned freed = walk_slots(node, seg.ctl, true);
    const bool released = co_clear_sema4(task.ws(), sss) == 0;
    std::printf("token slots freed: %u\n", freed);
    if (!released) {
        std::fprintf(stderr, "zelnode: node %s: semaphore %s cannot be released\n", node.c_str(), TC_SSS_SEMA);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

}  // namespace zelnode
