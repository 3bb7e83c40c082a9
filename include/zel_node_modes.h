// The modes a node's folder and records must have: nobody but their owner
// may write in the folder, its fixed sub-folders or its records, where a
// stranger could plant a file, a link or a record that a task then trusts.
// `zelnode init` makes them so and refuses a folder that is not; every
// program that opens the node's records refuses such a node too.
#pragma once

#include <string>

namespace zel {

// The node's fixed sub-folders, "" for the node's folder itself.
inline constexpr const char* NODE_FOLDERS[] = {"", "/shm", "/sema", "/secq", "/token", "/log", "/trace", "/objects"};

// The first of the node's folder, its fixed sub-folders and its records
// database (with the files SQLite keeps beside it) that its group or others
// may write, as "<path> can be written by others (mode 0777): only its owner
// may write in it"; a folder in whose place something else stands is named
// too. "" when there is none (what is missing is not a fault here).
[[nodiscard]] std::string node_writable_by_others(const std::string& node);

}  // namespace zel
