// Named semaphores: one file per name under <node>/sema holding a
// process-shared robust mutex, mapped shared by every open. A take of a free
// semaphore and its release are then a few instructions, no system call;
// a wait sleeps in the kernel until the holder's release wakes it.
//
// What the kernel's file locks gave before is kept:
// - Each open maps the file on its own, so two opens exclude each other even
//   inside one process; a thread that took it through one handle and asks
//   again through the same handle has it already (one release frees it).
// - A holder that dies leaves the mutex to the kernel, which marks it as the
//   dead owner's; the next taker makes it consistent and goes on.
// - Nothing in the file outlives the last open: every open holds a read lock
//   on byte 1, and an open that can take the write lock there instead is the
//   only one, so it makes the mutex anew. A mutex left held in the file by a
//   power cut, by a copy of a node made while it was held, or by anything
//   else no live process uses never blocks; a new boot needs no stamp of its
//   own to tell, since no lock outlives the boot. Byte 0 is the lock under
//   which an open looks at the file and makes it, so that two opens never
//   both make it.
// - An empty file (a node made before the mutex moved into the file) is
//   grown and made by its first open, under the same lock: every process
//   uses the mutex, none a lock of the whole file.
//
// A robust mutex is released only by the thread that took it, so a release
// or a close by another thread is refused and leaves it held; the agents
// take and release on one thread. A mutex that a thread of this process
// holds is never unmapped: the kernel finds it through that thread's list
// of held robust mutexes when the thread ends.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zelco/node_files.h"
#include "platform/zelco/task_state.h"
#include "zel_cause.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

constexpr uint16_t SEMA_OK = 0;
constexpr uint16_t SEMA_NOT_FOUND = 2;
constexpr uint16_t SEMA_BAD_HANDLE = 6;
constexpr uint16_t SEMA_LOCK_ERROR = 9;

constexpr char kMagic[8] = {'Z', 'E', 'L', 'S', 'E', 'M', '0', '1'};

// The file, whole. Nothing in it outlives its last open, so it holds the C
// library's mutex as it is; the mutex has a cache line of its own.
struct sema_record {
    char magic[8];
    char spare[56];
    pthread_mutex_t mutex;
    char tail[64 - sizeof(pthread_mutex_t)];
};
static_assert(sizeof(sema_record) == 128 && offsetof(sema_record, mutex) == 64);

// The bytes whose locks say who has the file open (see above).
constexpr off_t kMakingByte = 0;
constexpr off_t kOpenByte = 1;

// One open: its descriptor (whose locks are the open's) and its mapping.
// Gone when the last user lets it go, which is never while a thread of
// this process holds its mutex (see the table's rules below).
struct sema_open {
    int fd = -1;
    sema_record* rec = nullptr;
    std::string path;
    int err = 0;   // the system's error of a failed open, when it was one
    ~sema_open() {
        if (rec) munmap(rec, sizeof *rec);
        if (fd >= 0) close(fd);
    }
};

// A handle: the open, and whether a thread of this process took the
// mutex through it (and which: only that thread may release it).
struct slot {
    std::shared_ptr<sema_open> open;   // empty once closed
    void* owner = nullptr;             // the task that opened it: its end closes it
    bool held = false;
    pthread_t holder{};
};

// Handle n is slot n - 1, so that a zero-filled handle field is never
// valid. Made once and never destroyed: a process that ends while it holds
// a semaphore must not unmap the mutex on its way out, or the kernel could
// not mark it as a dead owner's.
struct sema_table {
    std::mutex lock;
    std::vector<slot> slots;
};
sema_table& table() {
    static sema_table* t = new sema_table;
    return *t;
}

slot* slot_of(sema_table& t, co_sema_handle handle) {
    if (handle == 0 || handle > t.slots.size() || !t.slots[handle - 1].open) return nullptr;
    return &t.slots[handle - 1];
}

bool held_here(const slot& s) { return s.held && pthread_equal(s.holder, pthread_self()); }

// Sets an open-file-description lock on one byte; 0 or the errno value.
int lock_byte(int fd, short type, off_t at, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Makes the mutex anew.
int make_record(sema_record* rec) {
    std::memset(rec, 0, sizeof *rec);
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc) return rc;
    if (!(rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED)) &&
        !(rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST)) &&
        !(rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK)))
        rc = pthread_mutex_init(&rec->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc) return rc;
    std::memcpy(rec->magic, kMagic, sizeof kMagic);
    return 0;
}

// Under the making lock: maps the file open at `o.fd`, making it when no
// other open has it, and takes this open's read lock. "" or why not.
std::string map_and_join(sema_open& o) {
    struct stat st {};
    if (fstat(o.fd, &st) != 0) return std::strerror(errno);
    const int alone_rc = lock_byte(o.fd, F_WRLCK, kOpenByte, false);
    if (alone_rc != 0 && alone_rc != EAGAIN && alone_rc != EACCES) return std::strerror(alone_rc);
    const bool alone = alone_rc == 0;
    if (st.st_size != 0 && st.st_size != static_cast<off_t>(sizeof(sema_record)))
        return "has " + std::to_string(st.st_size) + " bytes, not a semaphore's " +
               std::to_string(sizeof(sema_record));
    // Grown only when nobody else has it open: others would have grown it.
    if (st.st_size == 0 && !alone) return "is empty while another process has it open";
    // Its blocks are taken before it is mapped: a store through the mapping
    // that needs a block the disk does not have would end the process with
    // SIGBUS, where this open fails with the disk's cause instead. A file
    // grown by a truncation (older nodes did) or copied sparse gets them now.
    if (st.st_size == 0 || st.st_blocks * 512 < static_cast<blkcnt_t>(sizeof(sema_record))) {
        if (const int rc = posix_fallocate(o.fd, 0, sizeof(sema_record))) {
            o.err = rc;
            return std::strerror(rc);
        }
    }
    void* p = mmap(nullptr, sizeof(sema_record), PROT_READ | PROT_WRITE, MAP_SHARED, o.fd, 0);
    if (p == MAP_FAILED) return std::strerror(errno);
    o.rec = static_cast<sema_record*>(p);
    if (alone) {
        if (const int rc = make_record(o.rec)) return std::string("cannot make its mutex: ") + std::strerror(rc);
    } else if (std::memcmp(o.rec->magic, kMagic, sizeof kMagic) != 0) {
        return "is no semaphore (garbled) and another process has it open";
    }
    // Turns the write lock of an open alone into the read lock of one open
    // among others.
    if (const int rc = lock_byte(o.fd, F_RDLCK, kOpenByte, true)) return std::strerror(rc);
    return {};
}

// Opens sema/<name> for a new handle; null with the cause noted.
std::shared_ptr<sema_open> open_sema(const char* name) {
    const std::string relative = std::string("sema/") + name;
    // Read-write: it is written through its mapping. Never created here: a
    // missing semaphore means the node was not set up.
    auto o = std::make_shared<sema_open>();
    o->fd = zelco::open_node_file(relative, zel::node_write(O_RDWR));
    if (o->fd < 0) return nullptr;
    o->path = zelco::node_path(relative);
    std::string why;
    if (const int rc = lock_byte(o->fd, F_WRLCK, kMakingByte, true))
        why = std::strerror(rc);
    else {
        why = map_and_join(*o);
        if (const int rc = lock_byte(o->fd, F_UNLCK, kMakingByte, false); rc && why.empty()) why = std::strerror(rc);
    }
    if (why.empty()) return o;
    zelco::note_cause_text(why + ": " + o->path);
    errno = o->err != 0 ? o->err : EINVAL;
    return nullptr;
}

// Releases the mutex a slot holds, by the thread that took it.
uint16_t release(slot& s) {
    if (!s.held) return SEMA_OK;   // as a lock released twice: nothing to do
    if (!held_here(s)) {
        zelco::note_cause_text("held by another thread of this process, which alone can release it: " +
                               s.open->path);
        return SEMA_LOCK_ERROR;
    }
    if (const int rc = pthread_mutex_unlock(&s.open->rec->mutex)) {
        zelco::note_cause(rc, s.open->path);
        return SEMA_LOCK_ERROR;
    }
    s.held = false;
    return SEMA_OK;
}

}  // namespace

namespace zelco {

int create_semaphore(const std::string& dir, std::string_view name) {
    if (!zelco::valid_object_name(name)) return EINVAL;
    const std::string path = dir + "/sema/" + std::string(name);
    // Empty: its first open makes the mutex in it.
    int fd = zel::open_beneath(dir, "sema/" + std::string(name), zel::node_write(O_WRONLY | O_CREAT | O_EXCL), nullptr);
    if (fd < 0) return errno;
    close(fd);
    return sync_file_and_folder(path);
}

uint16_t close_semaphore(co_sema_handle handle) {
    clear_cause();
    sema_table& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    slot* s = slot_of(t, handle);
    if (!s) return SEMA_BAD_HANDLE;
    if (const uint16_t rc = release(*s)) return rc;   // left open: its holder still needs the mapping
    s->open.reset();
    return SEMA_OK;
}

void close_task_semaphores(void* ws) {
    sema_table& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    for (slot& s : t.slots)
        if (s.open && s.owner == ws && release(s) == SEMA_OK) s.open.reset();
}

}  // namespace zelco

uint16_t co_open_sema4(void* ws, const char* name, co_sema_handle* handle, int, int) {
    zelco::clear_cause();
    if (!handle || !name || !zelco::valid_object_name(name)) return SEMA_NOT_FOUND;
    std::shared_ptr<sema_open> o = open_sema(name);
    if (!o) return errno == ENOENT ? SEMA_NOT_FOUND : SEMA_LOCK_ERROR;
    sema_table& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    size_t at = 0;
    while (at < t.slots.size() && t.slots[at].open) ++at;
    if (at == t.slots.size()) t.slots.emplace_back();
    t.slots[at] = slot{std::move(o), ws, false, {}};
    *handle = static_cast<co_sema_handle>(at + 1);
    return SEMA_OK;
}

uint16_t co_req_sema4(void*, co_sema_handle handle, int) {
    zelco::clear_cause();
    sema_table& t = table();
    std::shared_ptr<sema_open> o;
    {
        std::lock_guard<std::mutex> lock(t.lock);
        const slot* s = slot_of(t, handle);
        if (!s) return SEMA_BAD_HANDLE;
        if (held_here(*s)) return SEMA_OK;
        o = s->open;   // kept mapped while this thread waits, whatever a close does
    }
    int rc = pthread_mutex_lock(&o->rec->mutex);
    // The holder died holding it: what it guarded is the callers' to judge,
    // as when the kernel released a dead holder's file lock.
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&o->rec->mutex);
    if (rc != 0) {
        zelco::note_cause(rc, o->path);   // EDEADLK: this thread holds it through another handle
        return SEMA_LOCK_ERROR;
    }
    std::lock_guard<std::mutex> lock(t.lock);
    slot* s = slot_of(t, handle);
    if (!s || s->open != o) {   // closed while this thread waited
        pthread_mutex_unlock(&o->rec->mutex);
        return SEMA_BAD_HANDLE;
    }
    s->held = true;
    s->holder = pthread_self();
    return SEMA_OK;
}

uint16_t co_clear_sema4(void*, co_sema_handle handle) {
    zelco::clear_cause();
    sema_table& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    slot* s = slot_of(t, handle);
    return s ? release(*s) : SEMA_BAD_HANDLE;
}
