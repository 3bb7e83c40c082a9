// The holder of MU_ID locks: a token and its locked file (see the header).
#include "tc/common/moxtucmn_lockown.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "zel_durable.h"
#include "zel_node.h"
#include "zel_node_file.h"

namespace {

std::string node_base() {
    const char* base = std::getenv("OSTMBASE");
    return base && *base ? std::string(base) : std::string();
}

std::string folder() {
    const std::string base = node_base();
    return base.empty() ? base : base + "/lockown";
}

// The folder reached from the node without a link on the way; -1 when not.
int open_folder() {
    const std::string base = node_base();
    return base.empty() ? -1 : zel::open_beneath(base, "lockown", zel::node_folder(), nullptr);
}

// A holder's file in the folder open at `dir`: only a regular file, never
// waiting on a FIFO planted among them.
int open_holder(int dir, const std::string& name) { return zel::open_beneath(dir, name, zel::node_read(), nullptr, {}); }

std::string file_name(const tc_lock_owner& o) {
    char name[48];
    std::snprintf(name, sizeof name, "%" PRId32 ".%016" PRIx64, o.pid, o.token);
    return name;
}

// Whether some open file description holds a lock on the file.
enum class lock_seen { none, held, unknown };
lock_seen lock_on(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return lock_seen::unknown;
    return fl.l_type == F_UNLCK ? lock_seen::none : lock_seen::held;
}

bool take_lock(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Removes the files of ended holders: a file nobody holds a lock on names an
// ended holder whether it is there or not, so removing it changes nothing.
// A new file is locked before it gets its final name, so only a file being
// made can be unlocked while its maker lives; that maker starts again.
void sweep() {
    const int dir = open_folder();
    DIR* d = dir < 0 ? nullptr : fdopendir(dir);
    if (!d) {
        if (dir >= 0) close(dir);
        return;
    }
    std::vector<std::string> ended;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const int fd = open_holder(dirfd(d), name);
        if (fd < 0) continue;
        if (lock_on(fd) == lock_seen::none) ended.push_back(name);
        close(fd);
    }
    for (const auto& name : ended) unlinkat(dirfd(d), name.c_str(), 0);
    closedir(d);
}

struct self_owner {
    std::mutex mutex;
    pid_t made_by = 0;   // the process whose token this is
    std::string dir;     // the node folder's lockown/ it was made in
    int fd = -1;
    tc_lock_owner id{};
};
self_owner g_self;

// A forked child shares the parent's open file description, and with it the
// lock: it closes its copy so that the parent's end is seen when it comes.
void forget_parents_owner() {
    if (g_self.fd >= 0) close(g_self.fd);
    g_self.fd = -1;
    g_self.made_by = 0;
}

void remove_own_file() {
    if (g_self.fd >= 0 && g_self.made_by == getpid()) unlink((g_self.dir + "/" + file_name(g_self.id)).c_str());
}

bool make_self(const std::string& dir) {
    if (mkdir(dir.c_str(), zelco::NODE_FOLDER_MODE) != 0 && errno != EEXIST) return false;
    sweep();
    const int dir_fd = open_folder();
    if (dir_fd < 0) return false;
    bool made = false;
    for (int attempt = 0; attempt < 8 && !made; ++attempt) {
        tc_lock_owner id{};
        id.pid = static_cast<int32_t>(getpid());
        if (getrandom(&id.token, sizeof id.token, 0) != static_cast<ssize_t>(sizeof id.token) || id.token == 0)
            continue;
        const std::string final_path = dir + "/" + file_name(id);
        const std::string new_path = dir + "/.new." + file_name(id);
        const int fd = zel::open_beneath(dir_fd, ".new." + file_name(id), zel::node_write(O_RDWR | O_CREAT | O_EXCL),
                                         nullptr, {});
        if (fd < 0) continue;
        if (take_lock(fd) && zel::move_name(new_path, final_path) == 0) {
            g_self.fd = fd;
            g_self.id = id;
            g_self.made_by = getpid();
            g_self.dir = dir;
            made = true;
            break;
        }
        close(fd);
        unlinkat(dir_fd, (".new." + file_name(id)).c_str(), 0);
    }
    close(dir_fd);
    return made;
}

}  // namespace

bool tc_lock_owner_self(tc_lock_owner& me) {
    std::lock_guard<std::mutex> guard(g_self.mutex);
    const std::string dir = folder();
    // A process that moves to another node (tests do), or whose file went
    // with its node folder, is a new holder.
    struct stat st {};
    const bool have = g_self.made_by == zel::own_pid() && g_self.dir == dir && fstat(g_self.fd, &st) == 0 && st.st_nlink > 0;
    if (!have) {
        static const bool registered = [] {
            pthread_atfork(nullptr, nullptr, forget_parents_owner);
            std::atexit(remove_own_file);
            return true;
        }();
        (void)registered;
        if (g_self.made_by == getpid()) remove_own_file();
        forget_parents_owner();
        if (dir.empty() || !make_self(dir)) return false;
    }
    me = g_self.id;
    return true;
}

bool tc_lock_owner_ended(const tc_lock_owner& owner) {
    if (owner.token == 0) return true;
    const std::string dir = folder();
    if (dir.empty()) return false;
    const int fd = zel::open_beneath(node_base(), "lockown/" + file_name(owner), zel::node_read(), nullptr);
    if (fd < 0) return errno == ENOENT;
    const lock_seen seen = lock_on(fd);
    close(fd);
    return seen == lock_seen::none;
}

bool tc_lock_owner_other_live() {
    const std::string dir = folder();
    const int dir_fd = dir.empty() ? -1 : open_folder();
    DIR* d = dir_fd < 0 ? nullptr : fdopendir(dir_fd);
    if (!d) {
        if (dir_fd >= 0) close(dir_fd);
        return false;
    }
    const std::string mine = std::to_string(getpid()) + ".";
    bool live = false;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name.rfind(mine, 0) == 0) continue;
        const int fd = open_holder(dirfd(d), name);
        if (fd < 0) continue;
        live = lock_on(fd) != lock_seen::none;
        close(fd);
        if (live) break;
    }
    closedir(d);
    return live;
}
