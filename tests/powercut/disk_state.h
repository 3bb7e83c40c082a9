// The disk-state builder: from a node folder as it was before a run (a
// copy), the run's record and a cut (the index of the first operation that
// did not happen), a folder as a disk could hold it after a power cut at
// that moment. Random choices come from the seed, so a state is rebuilt
// exactly by the same record, cut, seed and mode.
//
// Per file: what a completed fsync or fdatasync of it covered is kept; each
// later write is kept, dropped, or torn (some of its 512-byte sectors kept);
// a later size change is kept or not. Per folder: its entries as its last
// fsync left them, then the changes made since (create, rename, unlink,
// mkdir, link), applied in order up to a point drawn between none and all.
// A syncfs covers everything before it.
//
//  - unordered: no order between files and folders, nor between folders: a
//    rename may reach the disk before the data of the file it names, a
//    file's size may grow over bytes never written (zeros), and two folders
//    may keep changes of different moments (a file system without ordering
//    guarantees, ext2 or a journal-less ext4).
//  - ordered (ext4 with data=ordered and its defaults): the folders' changes
//    reach the disk as one history, up to a point no earlier than the last
//    sync that commits the file system's journal (an fsync, a folder's
//    sync, an fdatasync of a file whose size or blocks changed since the
//    last commit; not an fdatasync of bytes written over blocks the file
//    already had, as a log rewritten from its start); a file
//    renamed over another one has its data written before that rename (as
//    ext4's auto_da_alloc does); a size never covers bytes not written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/powercut/op_record.h"

namespace powercut {

struct build_options {
    uint64_t cut = UINT64_MAX;   // operations [0, cut) happened
    uint32_t seed = 0;
    bool ordered = false;
};

struct build_result {
    bool ok = false;
    std::string why;       // when not ok
    std::string summary;   // what was kept and dropped, one line
    std::vector<std::string> warnings;   // operations the builder could not place
};

// Writes the state into `out` (which must not exist).
build_result build_disk_state(const std::string& before, const std::vector<op>& ops, const build_options& options,
                              const std::string& out);

}  // namespace powercut
