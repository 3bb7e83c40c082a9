// zel_node: the node folder on Linux, the creation of the node's named
// objects, and the lookup of a TCP service's port.
//
// A node is the folder named by OSTMBASE. Its named objects live in fixed
// sub-folders, so that several nodes can sit side by side:
//   shm/<NAME>          shared segments, one file each, mapped shared
//   sema/<NAME>         semaphores, one lock file each
//   records.db          the node's records: secure queues, the file
//                       server's records (zel_records.h)
//   token/<NAME>        token queues, one lock file each
//   log/node.log        the node's message log
//   trace/              per-task trace files
//   objects/            the file server's objects
//   services            the node's own services file (optional)
//
// The agents only find and open these objects; creating them is the job of
// the node administration program (the stand-in for the product's services).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel_durable.h"

namespace zelco {

// The node folder from OSTMBASE, without a trailing "/"; empty when unset.
[[nodiscard]] std::string node_dir();
// node_dir() + "/" + relative; empty when there is no node.
[[nodiscard]] std::string node_path(std::string_view relative);

// A name of a node object (segment, semaphore, queue, token): one plain
// folder entry that cannot reach outside its folder.
[[nodiscard]] bool valid_object_name(std::string_view name);

// Creation, used by the administration program and by tests. Each returns 0
// or an errno value.
// The node's folders are its owner's alone to write in: nobody else may
// plant a file or a link where a task writes.
constexpr unsigned NODE_FOLDER_MODE = 0750;
// Makes the node's folders and its records database: 0 or an errno value
// (EIO where the database cannot be made or used, its cause noted:
// zel_cause.h).
[[nodiscard]] int create_node_folders(const std::string& dir);
// Why an existing node folder, or one of its fixed sub-folders, is not safe
// to keep state in (another user's, writable by others, a link or a file);
// empty when it is.
std::string node_folder_fault(const std::string& dir);
// A segment's file holds its `size` bytes and then a trailer of
// SEGMENT_TRAILER_SIZE bytes that names it; co_shmfind maps only a file whose
// trailer names it with the file's size, and co_shmsize gives `size`.
constexpr uint32_t SEGMENT_TRAILER_SIZE = 64;
[[nodiscard]] int create_segment(const std::string& dir, std::string_view name, uint32_t size);
[[nodiscard]] int create_semaphore(const std::string& dir, std::string_view name);
[[nodiscard]] int create_secure_queue(const std::string& dir, std::string_view name);
// Whether the node at `dir` has the secure queue.
[[nodiscard]] bool secure_queue_exists(const std::string& dir, std::string_view name);

// Why <dir>/shm/<name> is not that segment ("cannot be opened: ...", "has a
// garbled segment trailer", ...); "" when its trailer is right, with the
// record's size (the trailer's) in *size when given.
std::string segment_fault(const std::string& dir, std::string_view name, uint32_t* size = nullptr);
// Replaces segment <dir>/shm/<name> by one of `size` bytes that begins with
// `carried` (at most `size` bytes) and is zero after it; only while no
// process maps the old one (node_in_use). 0 or an errno value.
[[nodiscard]] int remake_segment(const std::string& dir, std::string_view name, uint32_t size,
                                 std::span<const uint8_t> carried);
// Whether a process other than this one uses the node: has one of its
// segments mapped or one of its semaphores open, or holds a token (every
// task of the node does while it lives, whichever build made it). 1: one
// does, its processes in *who where they can be named ("" where not);
// 0: none does; -1: it cannot be told, why in *why.
[[nodiscard]] int node_in_use(const std::string& dir, std::string* who, std::string* why);

// Whether the folder that holds `path` exists (the current folder for a bare
// name): tells a missing file from a missing folder.
[[nodiscard]] bool folder_of_exists(const std::string& path);

// Closes a semaphore handle. The agents keep theirs for the life of the
// process; tests that attach many tasks in one process give them back.
[[nodiscard]] uint16_t close_semaphore(uint32_t handle);

// Makes a file's contents and its folder entry durable.
using zel::sync_file_and_folder;

// The TCP port of a service name: the node's own services file first, then
// the system's; 0 when neither names it. The node's file has the system's
// format ("name port/tcp [aliases] [# comment]"); only its first
// SERVICES_FILE_LIMIT bytes are read.
constexpr std::size_t SERVICES_FILE_LIMIT = 1 << 20;
[[nodiscard]] uint16_t tcp_service_port(std::string_view name);

}  // namespace zelco
