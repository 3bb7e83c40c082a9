// Durable replacement of a whole file: see durable_file.h.
#include "platform/win32/durable_file.h"

#include "zel_durable.h"
#include "zel_node_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace win32 {

file_lock::file_lock(const std::string& path, wait how) {
    // Only a regular file of its own: never a FIFO to wait on, nor a name
    // that shares another file.
    fd_ = zel::open_named_file(path, zel::node_write(O_RDWR | O_CREAT, 0600), &why_);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const int command = how == wait::until_free ? F_OFD_SETLKW : F_OFD_SETLK;
    while (fcntl(fd_, command, &fl) != 0) {
        if (errno == EINTR && how == wait::until_free) continue;
        error_ = errno == EACCES ? EAGAIN : errno;
        why_ = std::string(std::strerror(error_)) + ": " + path;
        return;
    }
}

file_lock::~file_lock() {
    if (fd_ >= 0) close(fd_);  // closing the description releases its lock
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int replace_file_durably(const std::string& path, std::string_view bytes, mode_t mode) {
    // The mode holds whatever the umask: a store with secrets stays its owner's.
    return zel::write_durably(zel::durable_file(path).beside(path + ".new").exactly(mode), bytes);
}

}  // namespace win32
