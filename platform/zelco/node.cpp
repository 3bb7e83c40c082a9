// The node folder named by OSTMBASE and its fixed sub-folders.
#include "zel_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zelco {

std::string node_dir() {
    const char* base = getenv("OSTMBASE");
    if (!base || !*base) return {};
    std::string dir(base);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string node_path(std::string_view relative) {
    std::string dir = node_dir();
    if (dir.empty()) return {};
    dir += '/';
    dir += relative;
    return dir;
}

bool folder_of_exists(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
    return access(folder.c_str(), F_OK) == 0;
}

bool valid_object_name(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

int create_node_folders(const std::string& dir) {
    for (const char* sub : {"", "/shm", "/sema", "/secq", "/token", "/log", "/trace", "/objects"}) {
        std::string p = dir + sub;
        if (mkdir(p.c_str(), 0770) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

}  // namespace zelco
