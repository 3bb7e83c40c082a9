// The file server's administration interface, for the node administration
// program, which queues distributions as the product's services would: it
// stores the agent and server objects first and names their UFIDs in the
// control block. Each object is made in <node>/objects with a use count of 1
// (the use of the distribution that names it), its content durable before
// the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zelfs.h"

namespace zelfs {

// The send agent reads an agent object in one piece of at most this many
// bytes, so a larger one could never be sent whole.
constexpr uint32_t FS_AGENT_OBJECT_MAX = 32763;

// Results: 0; FS_UFID_BAD_REQUEST for a size out of range (agent objects
// 0..FS_AGENT_OBJECT_MAX bytes, server objects 1..FS_SERVER_MAX_BYTES: the
// send agent needs at least one byte of server data) or a source that is not
// a readable regular file; FS_UFID_STORE_ERROR when the node's store fails.
[[nodiscard]] int16_t admin_create_agent_object(const std::string& node_dir, std::span<const uint8_t> bytes,
                                  fs_ufid* ufid);
[[nodiscard]] int16_t admin_create_agent_object_from_file(const std::string& node_dir, const std::string& source,
                                            fs_ufid* ufid);
[[nodiscard]] int16_t admin_create_server_object(const std::string& node_dir, std::span<const uint8_t> bytes,
                                   fs_ufid* ufid);
[[nodiscard]] int16_t admin_create_server_object_from_file(const std::string& node_dir,
                                             const std::string& source, fs_ufid* ufid);

// The file server's part of the node check: one line per fault to findings
// (and, with repair, one per change made); returns the number of faults,
// and how many of them no repair mends to *lasting when given. Records must
// be intact, filed under their own number and naming their own data file,
// the counter readable and ahead of every number in use, a complete server
// object's file as long as its record says, an agent object's file a
// regular file no longer than an agent object may be (missing only while a
// maker lives), and every data file named by a record. Repair sets the
// counter past every number in use, files an intact record found under
// another row again under its own number, removes a garbled provisional
// record and the data files no record names. The data file of an intact
// record is never removed, whatever row it sits under.
uint32_t admin_check_store(const std::string& node_dir, bool repair, std::vector<std::string>& findings,
                           uint32_t* lasting = nullptr);

// Objects that no secure-list entry names, judged only at a moment when no
// process that makes objects lives (zelnode queue, a receiving agent; see
// the makers in the file server's store): what a maker killed between an
// object and the entry that names it left, and the temporary files of an
// object's content it was writing. `named` is called with the store locked
// and gives the UFIDs the node's entries name, false when they cannot all
// be read (then nothing is judged). An object bound to a named one (a server
// object and its data object) is named with it. One line per object or file
// to `findings` and, with `reclaim`, one per removal; returns how many were
// found. Records go before their files, as every removal does.
uint32_t admin_unnamed_objects(const std::string& node_dir, const std::function<bool(std::vector<fs_ufid>&)>& named,
                               bool reclaim, std::vector<std::string>& findings);

// Removes the data files that no record names: what a task killed between
// an object's record and its file left. "" or what failed.
std::string admin_remove_unnamed_files(const std::string& node_dir);

}  // namespace zelfs
