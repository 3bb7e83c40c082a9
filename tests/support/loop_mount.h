// A file system of a test's own: an image file made by mkfs and mounted
// through a loop device (or a small tmpfs), so that a test runs the programs on a real disk
// format with chosen ordering guarantees. Unmounted and removed with the
// object, also when the test fails; mounted in a private mount namespace of
// the test process, so that a test killed half way leaves no mount behind.
// Where the machine cannot (not root, no mkfs, no loop device) the object
// holds the reason and the test skips with it.
#pragma once

#include <string>

namespace zeltest {

class loop_mount {
public:
    enum class kind {
        ext4_ordered,     // ext4 with its defaults (data=ordered)
        ext4_unordered,   // ext4 data=writeback,noauto_da_alloc: no order between data and names
        small_tmpfs,      // a tmpfs of size_mb in memory, no image: a disk that a test fills up
    };
    explicit loop_mount(kind k, unsigned size_mb = 512);
    ~loop_mount();
    loop_mount(const loop_mount&) = delete;
    loop_mount& operator=(const loop_mount&) = delete;

    // Empty when mounted; else why not, for GTEST_SKIP.
    const std::string& skipped() const { return skipped_; }
    // The mounted file system's root.
    const std::string& dir() const { return mnt_; }
    // The mount's options as the kernel shows them (/proc/self/mounts).
    std::string options() const;

private:
    std::string work_;   // the image and the mount point
    std::string mnt_;
    std::string skipped_;
    bool mounted_ = false;
};

}  // namespace zeltest
