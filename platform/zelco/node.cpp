// The node folder named by OSTMBASE and its fixed sub-folders.
#include "zel_node.h"
#include "zel_cause.h"

#include "zel_node_modes.h"
#include "zel_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zelco {

// Finds the node folder from the environment, builds paths beneath it, and creates or examines its
// fixed sub-folders. OSTMBASE is read afresh at each call and nothing is cached; unset and empty
// both give an empty string, which callers must take as "no node". Creation and examination walk
// the same folder list, so both cover the same places.
std::string node_dir() {
    const char* base = getenv("OSTMBASE");
    if (!base || !*base) return {};
    std::string dir(base);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string node_path(std::string_view relative) {
    std::string dir = node_dir();
    // Without this, a missing node would turn "objects" into "/objects" at the root.
    if (dir.empty()) return {};
    dir += '/';
    dir += relative;
    return dir;
}

bool folder_of_exists(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    // "a" gives ".", "/a" gives "/" and "x/y" gives "x".
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
    return access(folder.c_str(), F_OK) == 0;
}

// Accepts a name that can stand as a single path component, so joining it to a folder cannot lead
// elsewhere.
bool valid_object_name(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

constexpr const auto& kNodeFolders = zel::NODE_FOLDERS;

}  // namespace

// Returns 0 or an errno value. It can be run again on an existing node, and a failure leaves the
// folders already made in place.
int create_node_folders(const std::string& dir) {
    for (const char* sub : kNodeFolders) {
        // No separator is added, so the list's entries must bring their own slash.
        std::string p = dir + sub;
        if (mkdir(p.c_str(), NODE_FOLDER_MODE) != 0 && errno != EEXIST) return errno;
    }
    // The node's records database, with its tables; an existing one is
    // opened and checked. Why it cannot be is the noted cause.
    if (const std::string refused = zel::records::make(dir); !refused.empty()) {
        note_cause_text(refused);
        return EIO;
    }
    return 0;
}

// Returns the first fault found, or an empty string; a folder that does not exist is no fault.
std::string node_folder_fault(const std::string& dir) {
    for (const char* sub : kNodeFolders) {
        const std::string p = dir + sub;
        struct stat st {};
        // lstat looks at a link itself, where stat would follow it and report its target.
        if (lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return p + ": cannot be examined: errno " + std::to_string(errno);
        }
        if (!S_ISDIR(st.st_mode)) return p + " is not a folder (a link or a file is in its place)";
        if (st.st_uid != geteuid()) return p + " belongs to another user";
        // Mode 0775 is refused for its group write bit; 0755 passes.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return p + " can be written by others (mode " + mode + "): only its owner may write in it";
        }
    }
    return {};
}

}  // namespace zelco
