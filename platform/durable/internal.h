// What the durable routines and the node's journal share inside this folder.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zel::detail {

// Counts one sync of a file, a folder or a file system.
void count_sync();

// Whether this process has attached a journal.
bool attached();

// Whether changes in the folder (relative to dir_fd; "." for dir_fd itself)
// are journaled.
bool covers(int dir_fd, const std::string& folder);

// Makes the change with `change` (0 or an errno value) and appends the entry
// that `entry` describes for the file's absolute path, when the file
// (`name`, relative to dir_fd) lies under the journal's root on its file
// system: then 0 or the errno value, the journal synced with `sync`. -1
// when the journal does not take it: the caller makes the change itself.
int journaled(int dir_fd, const std::string& name, bool sync, const std::function<int()>& change,
              const std::function<void(std::vector<uint8_t>& body, const std::string& path)>& entry);

void describe_write(std::vector<uint8_t>& body, const std::string& path, mode_t mode, bool exact,
                    std::span<const uint8_t> contents);
void describe_remove(std::vector<uint8_t>& body, const std::string& path);

}  // namespace zel::detail
