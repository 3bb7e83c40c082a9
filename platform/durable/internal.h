// What the durable routines and the node's records database share inside
// this folder.
#pragma once

namespace zel::detail {

// Counts one sync of a file, a folder or a file system.
void count_sync();

}  // namespace zel::detail
