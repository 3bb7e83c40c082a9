// The modes a node's folder and records must have (zel_node_modes.h).
#include "zel_node_modes.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zel_records.h"
#include "zel_shown.h"

namespace zel {
namespace {

std::string writable_fault(const std::string& path, bool folder) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : shown(path) + " cannot be examined: " + std::strerror(errno);
    if (folder && !S_ISDIR(st.st_mode)) return shown(path) + " is not a folder (a link or a file is in its place)";
    if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return shown(path) + " can be written by others (mode " + mode + "): only its owner may write " +
           (folder ? "in it" : "it");
}

}  // namespace

std::string node_writable_by_others(const std::string& given) {
    // Links above the node, and at the node's own name, are its operator's
    // choice: the folder they lead to is the one judged.
    char resolved[PATH_MAX];
    const std::string node = realpath(given.c_str(), resolved) ? std::string(resolved) : given;
    for (const char* sub : NODE_FOLDERS)
        if (std::string fault = writable_fault(node + sub, true); !fault.empty()) return fault;
    const std::string records = node + "/" + RECORDS_FILE;
    for (const char* suffix : {"", "-wal", "-shm"})
        if (std::string fault = writable_fault(records + suffix, false); !fault.empty()) return fault;
    return {};
}

}  // namespace zel
