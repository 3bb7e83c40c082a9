// Named semaphores: a write lock on the whole of one lock file per name under
// <node>/sema. Open-file-description locks belong to each open, not to the
// process, so two opens exclude each other even inside one process, and the
// kernel releases the lock of a process that dies.
//
// The lock of one handle is not recursive and does not exclude threads that
// share that handle: each agent process is single-threaded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zelco/node_files.h"
#include "platform/zelco/task_state.h"
#include "zel_cause.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

constexpr uint16_t SEMA_OK = 0;
constexpr uint16_t SEMA_NOT_FOUND = 2;
constexpr uint16_t SEMA_BAD_HANDLE = 6;
constexpr uint16_t SEMA_LOCK_ERROR = 9;

// Handle n is slot n - 1, so that a zero-filled handle field is never valid.
std::mutex table_mutex;
std::vector<int> table;
std::vector<void*> owners;   // the task that opened each handle: its end closes it

int handle_fd(co_sema_handle handle) {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (handle == 0 || handle > table.size()) return -1;
    return table[handle - 1];   // -1 once closed
}

uint16_t set_lock(co_sema_handle handle, short type, int command) {
    int fd = handle_fd(handle);
    if (fd < 0) return SEMA_BAD_HANDLE;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
    while (fcntl(fd, command, &fl) != 0)
        if (errno != EINTR) return SEMA_LOCK_ERROR;
    return SEMA_OK;
}

}  // namespace

namespace zelco {

int create_semaphore(const std::string& dir, std::string_view name) {
    if (!zelco::valid_object_name(name)) return EINVAL;
    const std::string path = dir + "/sema/" + std::string(name);
    int fd = zel::open_beneath(dir, "sema/" + std::string(name), zel::node_write(O_WRONLY | O_CREAT | O_EXCL), nullptr);
    if (fd < 0) return errno;
    close(fd);
    return sync_file_and_folder(path);
}

uint16_t close_semaphore(co_sema_handle handle) {
    std::lock_guard<std::mutex> lock(table_mutex);
    if (handle == 0 || handle > table.size() || table[handle - 1] < 0) return SEMA_BAD_HANDLE;
    close(table[handle - 1]);   // releases the lock if this handle held it
    table[handle - 1] = -1;
    return SEMA_OK;
}

void close_task_semaphores(void* ws) {
    std::lock_guard<std::mutex> lock(table_mutex);
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i] >= 0 && owners[i] == ws) {
            close(table[i]);
            table[i] = -1;
        }
}

}  // namespace zelco

uint16_t co_open_sema4(void* ws, const char* name, co_sema_handle* handle, int, int) {
    zelco::clear_cause();
    if (!handle || !name || !zelco::valid_object_name(name)) return SEMA_NOT_FOUND;
    // Read-write: a write lock needs it. Never created here: a missing
    // semaphore means the node was not set up.
    int fd = zelco::open_node_file(std::string("sema/") + name, zel::node_write(O_RDWR));
    if (fd < 0) return errno == ENOENT ? SEMA_NOT_FOUND : SEMA_LOCK_ERROR;
    std::lock_guard<std::mutex> lock(table_mutex);
    size_t slot = 0;
    while (slot < table.size() && table[slot] >= 0) ++slot;
    if (slot == table.size()) {
        table.push_back(-1);
        owners.push_back(nullptr);
    }
    table[slot] = fd;
    owners[slot] = ws;
    *handle = static_cast<co_sema_handle>(slot + 1);
    return SEMA_OK;
}

uint16_t co_req_sema4(void*, co_sema_handle handle, int) { return set_lock(handle, F_WRLCK, F_OFD_SETLKW); }

uint16_t co_clear_sema4(void*, co_sema_handle handle) { return set_lock(handle, F_UNLCK, F_OFD_SETLK); }
