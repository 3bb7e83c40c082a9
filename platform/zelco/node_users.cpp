// Whether a task of the node lives, judged from the locks every task holds.
//
// Every task of a node, of this build or an earlier one, opens the node's
// semaphores and holds a read lock on byte 1 of each file under sema/ while
// it has it open (sema.cpp); every process that maps a segment holds a read
// lock on byte 0 of its file under shm/ for as long as it maps it (shm.cpp);
// a task holds its token queue's file under token/ locked for its life. The
// kernel gives these back when the process ends however it ends, so a lock
// seen is a live process and none seen is none. Asking (F_OFD_GETLK) holds
// nothing, so no task is turned away by the look.
//
// The processes are named from the kernel's list of each one's mappings
// where it may be read; a name only names, the locks decide.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zel_durable.h"
#include "zel_node.h"
#include "zel_node_file.h"

namespace zelco {
namespace {

struct locked_by {
    const char* folder;
    off_t start;   // the byte its users lock (0 with len 0: the whole file)
    off_t len;
};
constexpr locked_by kFolders[] = {{"shm", 0, 1}, {"sema", 1, 1}, {"token", 0, 0}};

// Whether another open file holds a lock that `at` covers in the file at
// `fd`: 1 yes, 0 no, -1 it cannot be told (errno).
int held(int fd, const locked_by& at) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at.start;
    fl.l_len = at.len;
    int rc;
    while ((rc = fcntl(fd, F_OFD_GETLK, &fl)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return -1;
    return fl.l_type == F_UNLCK ? 0 : 1;
}

// The whole of a small /proc file; false when it cannot be read.
bool read_proc(const std::string& path, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        const zel::read_result r = zel::read_full(fd, buf, sizeof buf);
        out.append(buf, r.got);
        if (!r.full()) break;
    }
    close(fd);
    return true;
}

// The processes other than this one that map a file of the node's shm/ or
// sema/, as "NAME (pid N)", where their mappings may be read.
std::string mappers(const std::string& dir) {
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real)) return {};
    const std::string folders[] = {std::string(real) + "/shm/", std::string(real) + "/sema/"};
    DIR* proc = opendir("/proc");
    if (!proc) return {};
    std::string who;
    while (const dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
        const std::string at = std::string("/proc/") + e->d_name;
        std::string maps;
        if (!read_proc(at + "/maps", maps)) continue;
        bool maps_node = false;
        // The path is a line's last field, after blanks.
        for (const std::string& f : folders)
            for (size_t p = maps.find(f); p != std::string::npos && !maps_node; p = maps.find(f, p + 1))
                maps_node = p > 0 && maps[p - 1] == ' ';
        if (!maps_node) continue;
        std::string name;
        (void)read_proc(at + "/comm", name);
        while (!name.empty() && name.back() == '\n') name.pop_back();
        who += (who.empty() ? "" : ", ") + name + " (pid " + e->d_name + ")";
    }
    closedir(proc);
    return who;
}

}  // namespace

int node_in_use(const std::string& dir, std::string* who, std::string* why) {
    for (const locked_by& at : kFolders) {
        std::string refused;
        const int folder = zel::open_beneath(dir, at.folder, zel::node_folder(), &refused);
        if (folder < 0 && errno == ENOENT) continue;
        if (folder < 0) {
            *why = refused;
            return -1;
        }
        DIR* list = fdopendir(folder);
        if (!list) {
            *why = dir + "/" + at.folder + ": " + std::strerror(errno);
            close(folder);
            return -1;
        }
        int found = 0;
        while (const dirent* e = readdir(list)) {
            if (e->d_name[0] == '.') continue;   // the segments' own files beside them
            const int fd =
                zel::open_beneath(dirfd(list), e->d_name, zel::node_read(), &refused, dir + "/" + at.folder);
            if (fd < 0 && errno == ENOENT) continue;   // gone meanwhile
            found = fd < 0 ? -1 : held(fd, at);
            if (found < 0)
                *why = fd < 0 ? refused : dir + "/" + at.folder + "/" + e->d_name + ": " + std::strerror(errno);
            if (fd >= 0) close(fd);
            if (found != 0) break;
        }
        closedir(list);
        if (found < 0) return -1;
        if (found > 0) {
            *who = mappers(dir);
            return 1;
        }
    }
    return 0;
}

}  // namespace zelco
