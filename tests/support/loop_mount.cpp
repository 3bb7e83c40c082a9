#include "tests/support/loop_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/node_fixture.h"

namespace zeltest {
namespace {

namespace fs = std::filesystem;

std::string first_program(const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
        if (::access(p.c_str(), X_OK) == 0) return p;
    return "";
}

// The test process and the programs it starts see the mount; no other
// process does, and the mount ends with the last of them.
std::string enter_private_mounts() {
    static std::string why = [] {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making / private failed: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

bool ran_ok(const std::vector<std::string>& argv, std::string* out) {
    const int status = run_program(argv, out, 60000);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

loop_mount::loop_mount(kind k, unsigned size_mb) {
    if (::geteuid() != 0) {
        skipped_ = k == kind::small_tmpfs ? "not root: a mount needs it" : "not root: a loop mount needs it";
        return;
    }
    const std::string mkfs = first_program({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
    if (mkfs.empty() && k != kind::small_tmpfs) {
        skipped_ = "mkfs.ext4 missing (e2fsprogs)";
        return;
    }
    const std::string mount_program = first_program({"/usr/bin/mount", "/bin/mount"});
    if (mount_program.empty()) {
        skipped_ = "mount missing (util-linux)";
        return;
    }
    if (const std::string why = enter_private_mounts(); !why.empty()) {
        skipped_ = why;
        return;
    }
    char tmpl[] = "/tmp/zelmount.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        skipped_ = std::string("mkdtemp failed: ") + std::strerror(errno);
        return;
    }
    work_ = tmpl;
    mnt_ = work_ + "/mnt";
    const std::string image = work_ + "/fs.img";
    std::error_code ec;
    fs::create_directory(mnt_, ec);
    std::string out;
    if (k == kind::small_tmpfs) {
        const std::string options = "size=" + std::to_string(size_mb) + "m,mode=0700";
        if (!ran_ok({mount_program, "-t", "tmpfs", "-o", options, "tmpfs", mnt_}, &out))
            skipped_ = "mount -t tmpfs -o " + options + " failed: " + out;
        mounted_ = skipped_.empty();
        return;
    }
    std::ofstream{image};
    fs::resize_file(image, uintmax_t{size_mb} << 20, ec);
    if (ec) {
        skipped_ = "the image file cannot be made: " + ec.message();
        return;
    }
    // 4 KB blocks as on a disk (mkfs would choose 1 KB for a small one); the
    // tables written now, so that no initialisation runs beside the test.
    if (!ran_ok({mkfs, "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0", image}, &out)) {
        skipped_ = "mkfs.ext4 failed: " + out;
        return;
    }
    const std::string options = k == kind::ext4_ordered ? "loop" : "loop,data=writeback,noauto_da_alloc";
    if (!ran_ok({mount_program, "-t", "ext4", "-o", options, image, mnt_}, &out)) {
        skipped_ = "mount -o " + options + " failed: " + out;
        return;
    }
    mounted_ = true;
    // The kernel may refuse an option silently: the guarantees the test
    // relies on are read back, not assumed.
    const std::string shown = this->options();
    const bool writeback = shown.find("data=writeback") != std::string::npos;
    if (k == kind::ext4_unordered ? !writeback || shown.find("noauto_da_alloc") == std::string::npos : writeback)
        skipped_ = "the mount's options are not those asked for (" + options + "): " + shown;
}

loop_mount::~loop_mount() {
    // A process of the test that still holds a file there must not keep the
    // mount: it goes when that process does.
    if (mounted_ && ::umount2(mnt_.c_str(), 0) != 0) ::umount2(mnt_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
}

std::string loop_mount::options() const {
    std::ifstream in("/proc/self/mounts");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string device, at, type, opts;
        fields >> device >> at >> type >> opts;
        if (at == mnt_) return type + " " + opts;
    }
    return "";
}

}  // namespace zeltest
