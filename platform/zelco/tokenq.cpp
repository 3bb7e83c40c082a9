// Token queues: a lock file per name under <node>/token, locked without
// waiting and held for the life of the process that opened it. The kernel
// drops the lock when that process ends, however it ends, so the token of a
// dead task is free again at once. The holder writes its process id into
// the file, so that the service that started it can tell its slot from
// another ended task's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/zelco/node_files.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

constexpr uint16_t TOKEN_HELD_ELSEWHERE = 1;
constexpr uint16_t TOKEN_ERROR = 2;

// Descriptors of the queues this process holds, by path; never closed.
std::mutex held_mutex;
std::map<std::string, int> held;

}  // namespace

uint16_t co_open_token_q(void*, const char* name) {
    if (!name || !zelco::valid_object_name(name)) return TOKEN_ERROR;
    const std::string path = zelco::node_path(std::string("token/") + name);
    if (path.empty()) return TOKEN_ERROR;

    std::lock_guard<std::mutex> lock(held_mutex);
    if (held.count(path)) return 0;
    int fd = zelco::open_node_file(std::string("token/") + name, zel::node_write(O_RDWR | O_CREAT));
    if (fd < 0) return TOKEN_ERROR;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    while ((rc = fcntl(fd, F_OFD_SETLK, &fl)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int error = errno;
        close(fd);
        return error == EAGAIN || error == EACCES ? TOKEN_HELD_ELSEWHERE : TOKEN_ERROR;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || zel::pwrite_all(fd, pid.data(), pid.size(), 0) != 0) {
        close(fd);
        return TOKEN_ERROR;
    }
    held.emplace(path, fd);
    return 0;
}
