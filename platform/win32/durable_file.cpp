// Durable replacement of a whole file: see durable_file.h.
#include "platform/win32/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace win32 {
namespace {

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = write(fd, bytes.data(), bytes.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return 0;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int replace_file_durably(const std::string& path, std::string_view bytes, mode_t mode) {
    const std::string beside = path + ".new";
    const int fd = open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return errno;
    // The mode holds whatever the umask: a store with secrets stays its owner's.
    int rc = fchmod(fd, mode) == 0 ? 0 : errno;
    if (rc == 0) rc = write_all(fd, bytes);
    if (rc == 0 && fsync(fd) != 0) rc = errno;
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && rename(beside.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) {
        unlink(beside.c_str());
        return rc;
    }
    const int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    rc = fsync(dir) == 0 ? 0 : errno;
    close(dir);
    return rc;
}

}  // namespace win32
