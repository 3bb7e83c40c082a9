// The counts of distributions ended without a report: a small file of the
// node's own beside its segments (not one of them, so that no segment's size
// or offset changes and a node made before keeps attaching), made whole
// beside its name and mapped shared, its counts changed in place atomically.
#include "tc/common/unreported_ends.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tc/common/shared_base.h"
#include "zel_durable.h"
#include "zel_node_file.h"

namespace {

constexpr uint8_t kMagic[8] = {'Z', 'E', 'L', 'E', 'N', 'D', '0', '1'};
struct ends_file {
    uint8_t magic[sizeof kMagic];
    uint32_t count[TC_MAX_CONNECTIONS][2];   // terminated, refused; host order
};
static_assert(sizeof(ends_file) == 8 + TC_MAX_CONNECTIONS * 8);

// The node's counts file mapped for as long as it lives.
class mapped_ends {
public:
    // Maps the file; when it is missing, makes it first if `make`.
    mapped_ends(const std::string& node, bool make) : path_(node + "/" + TC_UNREPORTED_ENDS_FILE) {
        error_ = map(node);
        if (error_ == ENOENT && make) {
            // Made whole beside its name and taken only where no other
            // program made it meanwhile: counts in use are never replaced.
            ends_file fresh{};
            std::memcpy(fresh.magic, kMagic, sizeof kMagic);
            const int rc = zel::write_durably(zel::durable_file(path_).taking(zel::take_name::only_if_free).unsynced(),
                                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&fresh),
                                                                       sizeof fresh));
            if (rc != 0 && rc != EEXIST) {
                error_ = rc;
                why_ = cause(rc);
                return;
            }
            error_ = map(node);
        }
    }
    ~mapped_ends() {
        if (file_) munmap(file_, sizeof *file_);
    }
    mapped_ends(const mapped_ends&) = delete;
    mapped_ends& operator=(const mapped_ends&) = delete;

    int error() const { return error_; }
    const std::string& why() const { return why_; }
    uint32_t& count(uint16_t conn, bool refused) { return file_->count[conn][refused ? 1 : 0]; }

private:
    int map(const std::string& node) {
        const int fd = zel::open_beneath(node, TC_UNREPORTED_ENDS_FILE, zel::node_write(O_RDWR), &why_);
        if (fd < 0) return errno;
        struct stat st {};
        uint8_t magic[sizeof kMagic] = {};
        void* base = MAP_FAILED;
        int err = EINVAL;
        if (fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(ends_file)) &&
            zel::pread_full(fd, magic, sizeof magic, 0).full() && std::memcmp(magic, kMagic, sizeof kMagic) == 0) {
            base = mmap(nullptr, sizeof(ends_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (base == MAP_FAILED) err = errno;
        }
        close(fd);
        if (base == MAP_FAILED) {
            why_ = err == EINVAL ? path_ + ": is not the node's counts of distributions ended without a report "
                                           "(remove it: the next start makes it anew)"
                                 : cause(err);
            return err;
        }
        file_ = static_cast<ends_file*>(base);
        why_.clear();
        return 0;
    }

    std::string cause(int err) const { return std::string(std::strerror(err)) + ": " + path_; }

    std::string path_, why_;
    int error_ = 0;
    ends_file* file_ = nullptr;
};

}  // namespace

int tc_count_unreported_end(const std::string& node, uint16_t conn, bool refused) {
    if (conn >= TC_MAX_CONNECTIONS) return EINVAL;
    mapped_ends ends(node, false);
    if (ends.error() != 0) return ends.error();
    std::atomic_ref<uint32_t>(ends.count(conn, refused)).fetch_add(1);
    return 0;
}

std::string tc_read_unreported_ends(const std::string& node, uint16_t conn, tc_unreported_ends* out) {
    if (conn >= TC_MAX_CONNECTIONS) return "connection " + std::to_string(conn) + " is not one of the node's";
    mapped_ends ends(node, true);
    if (ends.error() != 0) return ends.why();
    out->terminated = std::atomic_ref<uint32_t>(ends.count(conn, false)).load();
    out->refused = std::atomic_ref<uint32_t>(ends.count(conn, true)).load();
    return {};
}
