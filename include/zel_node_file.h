// zel_node_file: the one way to open a file or folder of a node (or of any
// folder whose files only its owner's programs should reach).
//
// A node's files are reached from the node's folder without following a
// symbolic link at any step (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else openat with O_NOFOLLOW
// on each step), so a link planted at a file or a sub-folder never leads a
// write or a read outside the node. What is not a regular file (or, where a
// folder is wanted, a folder) is refused without waiting: a FIFO or a device
// is opened non-blocking and refused once seen. A file written in place (a
// log, a lock file, a state file) is refused when another name shares its
// bytes (a hard link), which would carry the write to that other name.
// Every refusal gives the system's reason, or ours, and the path. Tests take
// the way of a kernel without openat2 with ZEL_NO_OPENAT2 set.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace zel {

enum class node_kind {
    file,     // a regular file
    folder,   // a folder (opened O_RDONLY | O_DIRECTORY; flags below ignored)
};

struct node_open {
    int flags = O_RDONLY;       // O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT, O_EXCL, O_TRUNC, O_APPEND
    mode_t mode = 0660;         // for O_CREAT, less the umask
    node_kind kind = node_kind::file;
    bool in_place = false;      // written in place: a file with a second name is refused
};

// Reads as `how` says; writes in place (a second name refused).
inline node_open node_read() { return {}; }
inline node_open node_folder() { return {O_RDONLY, 0, node_kind::folder, false}; }
inline node_open node_write(int flags, mode_t mode = 0660) { return {flags, mode, node_kind::file, true}; }

// Opens `relative` (plain names joined by "/", none of them "." or "..")
// beneath the folder open at `folder_fd`. Returns the descriptor (close on
// exec, blocking as usual), or -1 with errno set and `*why` (when given)
// "REASON: PATH", where PATH is shown_folder + "/" + relative:
//   ELOOP   a symbolic link stands at the name or on the way to it
//   EINVAL  a FIFO, socket or device stands where a file or folder is wanted
//   EISDIR  a folder stands where a file is wanted (ENOTDIR the other way)
//   EMLINK  a file written in place has another name besides this one
//   EXDEV   `relative` is not a plain path below the folder
//   any other errno value of the open, with the system's text.
// O_TRUNC takes effect only once the file was found fit.
[[nodiscard]] int open_beneath(int folder_fd, std::string_view relative, const node_open& how, std::string* why,
                               std::string_view shown_folder);
// The same beneath the folder named `folder` (itself opened as named: the
// node's own name is its operator's to choose).
[[nodiscard]] int open_beneath(const std::string& folder, std::string_view relative, const node_open& how,
                               std::string* why);

// A file named by the person who runs a program (no node around it): opened
// without following a link at its last name, refused without waiting when it
// is not a regular file, and, written in place, when it has a second name.
// The same errno values and `*why` as above, PATH being `path`.
[[nodiscard]] int open_named_file(const std::string& path, const node_open& how, std::string* why);

// Waits for the write lock on the whole of the open file `fd`: a lock of
// its open file description, so two opens exclude each other even in one
// process, and closing the descriptor (or the process's death) releases it.
// 0, or the errno value of the failure (EINTR is waited through).
[[nodiscard]] int wait_for_write_lock(int fd);

}  // namespace zel
