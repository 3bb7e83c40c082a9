// Named shared segments: one file per segment under <node>/shm, created with
// its exact size by the administration program and mapped shared by every
// task, so that all processes of a node see the same bytes.
//
// Each file ends in a trailer that names the segment and its size, behind
// the record the tasks see: the record keeps its offsets from the start of
// the file, and a file that is not the named segment (of the right size but
// filled with anything else) is refused instead of mapped.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/zelco/node_files.h"
#include "zel_cursor.h"
#include "zel_cause.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

constexpr uint8_t TRAILER_MAGIC[8] = {'Z', 'E', 'L', 'S', 'E', 'G', '0', '1'};
constexpr size_t TRAILER_NAME = 32;

// magic, name (NUL-padded), record size, zeros, and a sum of all before it.
void encode_trailer(std::string_view name, uint32_t size, uint8_t (&out)[zelco::SEGMENT_TRAILER_SIZE]) {
    zel::byte_writer w(out, sizeof out);
    w.put_bytes(TRAILER_MAGIC, sizeof TRAILER_MAGIC);
    w.put_bytes(name.data(), name.size());
    w.put_zeros(TRAILER_NAME - name.size());
    w.put_u32_le(size);
    w.put_zeros(sizeof out - 4 - w.size());
    w.put_u32_le(zel::fnv1a(std::span<const uint8_t>(out, w.size())));
}

// Why the file open at `fd` is not segment `name`, "" when it is; its record
// size goes to *size.
std::string trailer_fault(int fd, std::string_view name, uint32_t* size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (st.st_size < static_cast<off_t>(zelco::SEGMENT_TRAILER_SIZE) || st.st_size > UINT32_MAX)
        return "has " + std::to_string(st.st_size) + " bytes, too few or too many for a segment";
    const uint32_t record = static_cast<uint32_t>(st.st_size) - zelco::SEGMENT_TRAILER_SIZE;
    uint8_t got[zelco::SEGMENT_TRAILER_SIZE];
    if (const zel::read_result r = zel::pread_full(fd, got, sizeof got, record); !r.full())
        return std::string("cannot be read: ") + (r.error != 0 ? std::strerror(r.error) : "it ends early");
    uint8_t want[zelco::SEGMENT_TRAILER_SIZE];
    encode_trailer(name, record, want);
    if (std::memcmp(got, want, sizeof got) == 0) {
        *size = record;
        return {};
    }
    if (std::memcmp(got, TRAILER_MAGIC, sizeof TRAILER_MAGIC) != 0) return "has no segment trailer (garbled)";
    zel::byte_reader r(got, sizeof got);
    std::span<const uint8_t> named;
    uint32_t said = 0;
    (void)(r.skip(sizeof TRAILER_MAGIC) && r.get_bytes(TRAILER_NAME, named) && r.get_u32_le(said));
    if (named.size() == TRAILER_NAME &&
        std::string_view(reinterpret_cast<const char*>(named.data()), name.size()) != name)
        return "has the trailer of another segment";
    if (said != record)
        return "has " + std::to_string(record) + " bytes, its trailer says " + std::to_string(said);
    return "has a garbled segment trailer";
}

// Segments are made with their blocks (create_segment), but a file copied
// sparse, or restored so, has holes: a task's first store into one through
// the mapping would end it with SIGBUS on a full disk. Its blocks are taken
// before it is mapped, so that the map fails with the disk's cause instead.
// A file whose blocks cover its size is left as it is. 0 or an errno value.
int allocate_blocks(int fd, off_t size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (st.st_blocks * 512 >= size) return 0;
    return posix_fallocate(fd, 0, size);
}

// A process that maps a segment holds a read lock on its byte 0 for as
// long as it maps it (for the process's life): a segment is replaced only
// while nobody holds one (zelco::node_in_use), so no task goes on in a file
// that is no longer the segment.
// 0 or an errno value.
int hold_mapped_lock(int fd) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (fcntl(fd, F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

struct mapping {
    void* base;
    size_t size;
    int fd;   // holds the read lock that says the segment is mapped
};

// Mappings live as long as the process: tasks keep raw pointers into them.
// Keyed by the full path, so that nodes side by side (tests) never share one.
std::mutex mappings_mutex;
std::map<std::string, mapping>& mappings() {
    static std::map<std::string, mapping> m;
    return m;
}

}  // namespace

namespace zelco {

int create_segment(const std::string& dir, std::string_view name, uint32_t size) {
    if (!zelco::valid_object_name(name) || name.size() >= TRAILER_NAME || size > UINT32_MAX - SEGMENT_TRAILER_SIZE)
        return EINVAL;
    const std::string folder = dir + "/shm";
    const std::string path = folder + "/" + std::string(name);
    const std::string temp = folder + "/.tmp." + std::to_string(getpid()) + "." + std::string(name);

    // Built beside its final name and linked in only when complete, so that a
    // task never maps a segment of the wrong size.
    uint8_t trailer[SEGMENT_TRAILER_SIZE];
    encode_trailer(name, size, trailer);
    return zel::write_durably(zel::durable_file(path).beside(temp).taking(zel::take_name::only_if_free),
                              [size, &trailer](int fd) {
                                  int rc = posix_fallocate(fd, 0, size + SEGMENT_TRAILER_SIZE);
                                  if (rc == 0) rc = zel::pwrite_all(fd, trailer, sizeof trailer, size);
                                  return rc;
                              });
}

std::string segment_fault(const std::string& dir, std::string_view name, uint32_t* size) {
    if (!zelco::valid_object_name(name) || name.size() >= TRAILER_NAME) return "is not a segment name";
    std::string why;
    const std::string relative = "shm/" + std::string(name);
    int fd = zel::open_beneath(dir, relative, zel::node_read(), &why);
    // The caller names the file: the reason alone.
    if (const std::string named = ": " + dir + "/" + relative; fd < 0 && why.ends_with(named))
        why.resize(why.size() - named.size());
    if (fd < 0) return "cannot be opened: " + why;
    uint32_t record = 0;
    std::string fault = trailer_fault(fd, name, &record);
    close(fd);
    if (fault.empty() && size) *size = record;
    return fault;
}

int remake_segment(const std::string& dir, std::string_view name, uint32_t size, std::span<const uint8_t> carried) {
    if (!zelco::valid_object_name(name) || name.size() >= TRAILER_NAME || size > UINT32_MAX - SEGMENT_TRAILER_SIZE ||
        carried.size() > size)
        return EINVAL;
    const std::string folder = dir + "/shm";
    uint8_t trailer[SEGMENT_TRAILER_SIZE];
    encode_trailer(name, size, trailer);
    // Whole under its name or not at all: a task maps either file, never
    // one of a size its trailer does not give.
    return zel::write_durably(
        zel::durable_file(folder + "/" + std::string(name))
            .beside(folder + "/.tmp." + std::to_string(getpid()) + "." + std::string(name)),
        [size, carried, &trailer](int fd) {
            int rc = posix_fallocate(fd, 0, size + SEGMENT_TRAILER_SIZE);
            if (rc == 0 && !carried.empty()) rc = zel::pwrite_all(fd, carried.data(), carried.size(), 0);
            if (rc == 0) rc = zel::pwrite_all(fd, trailer, sizeof trailer, size);
            return rc;
        });
}

}  // namespace zelco

void* co_shmfind(void*, const char* name) {
    zelco::clear_cause();
    if (!name || !zelco::valid_object_name(name)) return nullptr;
    const std::string path = zelco::node_path(std::string("shm/") + name);
    if (path.empty()) {
        // The message about the missing segment says why.
        zelco::note_cause_text("no node folder: set OSTMBASE");
        return nullptr;
    }

    std::lock_guard<std::mutex> lock(mappings_mutex);
    auto found = mappings().find(path);
    if (found != mappings().end()) return found->second.base;

    // Mapped and written in place: never another file's bytes by a second name.
    int fd = zelco::open_node_file(std::string("shm/") + name, zel::node_write(O_RDWR));
    if (fd < 0) return nullptr;
    uint32_t size = 0;
    void* base = MAP_FAILED;
    if (!trailer_fault(fd, name, &size).empty())
        errno = EINVAL;   // not a segment this name can be mapped from
    else if (const int rc = allocate_blocks(fd, size + zelco::SEGMENT_TRAILER_SIZE))
        errno = rc;
    else if (const int locked = hold_mapped_lock(fd))
        errno = locked;
    else
        base = mmap(nullptr, size + zelco::SEGMENT_TRAILER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        zelco::note_cause(errno, path);
        close(fd);
        return nullptr;
    }
    mappings().emplace(path, mapping{base, size, fd});
    return base;
}

uint32_t co_shmsize(void*, const void* segment) {
    if (!segment) return 0;
    std::lock_guard<std::mutex> lock(mappings_mutex);
    for (const auto& [path, m] : mappings())
        if (m.base == segment) return static_cast<uint32_t>(m.size);
    return 0;
}
