// The node's files reached from the node folder (see node_files.h).
#include "platform/zelco/node_files.h"

#include <cerrno>

#include "zel_cause.h"
#include "zel_node.h"

namespace zelco {
namespace {

// An open's result, its refusal noted as the call's cause and given back.
int noted(int fd, const std::string& reason, std::string* why) {
    if (fd >= 0) return fd;
    const int err = errno;
    note_cause_text(reason);
    if (why) *why = reason;
    errno = err;
    return -1;
}

}  // namespace

int open_node_file(std::string_view relative, const zel::node_open& how, std::string* why) {
    const std::string dir = node_dir();
    std::string reason;
    if (dir.empty()) {
        errno = ENOENT;
        return noted(-1, "no node folder: set OSTMBASE", why);
    }
    return noted(zel::open_beneath(dir, relative, how, &reason), reason, why);
}

int open_file_at(const std::string& path, const zel::node_open& how, std::string* why) {
    const std::string dir = node_dir();
    if (!dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
        path[dir.size()] == '/')
        return open_node_file(std::string_view(path).substr(dir.size() + 1), how, why);
    std::string reason;
    return noted(zel::open_named_file(path, how, &reason), reason, why);
}

}  // namespace zelco
