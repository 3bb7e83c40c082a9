// The General Server: reading server objects in pieces and writing them
// with restart.
//
// A handle is a slot in this process's session table; it holds at most one
// open read and one open write. Descriptor changes take the node's store
// lock; the bytes themselves are written outside it, since the caller holds
// the distribution's MU_ID lock and no other task writes the same object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zelco/faults.h"
#include "platform/zelco/node_files.h"
#include "platform/zelfs/fs_store.h"
#include "zel_node.h"
#include "zel_cause.h"
#include "zel_durable.h"
#include "zelfs.h"

using namespace zelfs;

namespace {

// Reads ahead in pieces of this size: a sender asks for one segment's worth
// at a time, and one pread per segment costs more than the copy.
constexpr uint32_t kReadAhead = 256 * 1024;

struct read_state {
    int fd = -1;
    uint32_t pos = 0;  // next byte, 0-based
    uint32_t end = 0;  // committed length
    std::vector<uint8_t> ahead;   // the bytes from `pos` read ahead
    uint32_t ahead_at = 0;        // where in `ahead` the byte at `pos` is
};

struct write_state {
    int fd = -1;
    fs_ufid server = fs_ufid_none();
    fs_ufid data = fs_ufid_none();
    uint8_t key[8] = {};
    uint32_t written = 0;  // bytes in the data file
    uint32_t durable = 0;  // bytes the descriptor counts as held
    std::string data_path;
    std::future<int> checkpoint;    // the checkpoint under way, if any
    uint32_t checkpoint_bytes = 0;  // the bytes it makes durable
};

struct session {
    std::string objects;
    read_state rd;
    write_state wr;
};

// Handles are never given back (a task opens the server once), so the
// table only grows; the bound keeps a runaway caller from eating memory.
constexpr size_t MAX_SESSIONS = 4096;
std::mutex g_mutex;
std::vector<session> g_sessions;

session* find_session(uint32_t handle) {
    if (handle == 0 || handle > g_sessions.size()) return nullptr;
    return &g_sessions[handle - 1];
}

// The result for a failed write on `path`, whose cause is noted.
int16_t write_error(int err, const std::string& path) {
    zelco::note_cause(err, path);
    switch (err) {
    case ENOSPC:
    case EDQUOT: return FS_GS_NO_SPACE;
    case EFBIG: return FS_GS_FILE_TOO_LARGE;
    default: return FS_GS_STORE_ERROR;
    }
}

bool named(const fs_ufid* u) { return u && !fs_ufid_is_none(*u); }

// Loads an object of the given type: FS_GS_OK, _NO_OBJECT or _STORE_ERROR.
int16_t load_typed(const std::string& objects, const fs_ufid* ufid, obj_type type,
                   object_record* rec) {
    if (!named(ufid)) return FS_GS_NO_OBJECT;
    switch (load(objects, *ufid, rec)) {
    case found::yes: return rec->type == type ? FS_GS_OK : FS_GS_NO_OBJECT;
    case found::gone:
    case found::unknown: return FS_GS_NO_OBJECT;
    case found::error: break;
    }
    return FS_GS_STORE_ERROR;
}

// Size of a file, 0 when it is missing.
uint32_t file_size(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
    return st.st_size > FS_SERVER_MAX_BYTES ? FS_SERVER_MAX_BYTES : static_cast<uint32_t>(st.st_size);
}

// Bytes held durably by a partial server object: what its descriptor
// recorded, but no more than its data file really has (a data file cut
// short, or already renamed by a commit whose descriptor update was lost,
// holds less).
uint32_t partial_held(const std::string& objects, const object_record& svo) {
    object_record data;
    if (fs_ufid_is_none(svo.link) || load(objects, svo.link, &data) != found::yes) return 0;
    uint32_t size = file_size(data.path);
    return svo.held < size ? svo.held : size;
}

// Whether a partial server object's write was committed by its rename
// although its record does not say so yet (its writer was killed between
// the two): the data file is gone, and the server object's own file holds
// the whole object, every byte synced before the rename; its length to
// *length. Told apart also before the write's first checkpoint: a record
// that says partial was written after the data file's name was made
// durable (gs_init_write), so a data file that is gone went by the rename;
// and the server object's own file is then the renamed data file, as a
// committed object written again has its old content removed only after
// its data file was made (a fresh object never had a file of its own).
bool renamed_whole(const std::string& objects, const object_record& svo, uint32_t* length) {
    object_record data;
    if (svo.state != svr_state::partial || fs_ufid_is_none(svo.link) ||
        load(objects, svo.link, &data) != found::yes)
        return false;
    struct stat st {};
    if (lstat(data.path.c_str(), &st) == 0 || errno != ENOENT) return false;
    if (lstat(svo.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(svo.held) ||
        st.st_size > static_cast<off_t>(FS_SERVER_MAX_BYTES))
        return false;
    *length = static_cast<uint32_t>(st.st_size);
    return true;
}

int settle(const std::string& objects, object_record* svo, const fs_ufid& data, const std::string& data_path,
           bool sync);

// Finishes the commit that renamed_whole finds, durably, as the killed
// writer would have: the server object committed with the whole length.
// FS_GS_OK with *svo as now recorded, or FS_GS_STORE_ERROR.
int16_t finish_renamed_commit(const std::string& objects, object_record* svo) {
    store_lock lock(objects);
    if (!lock.held()) return FS_GS_STORE_ERROR;
    object_record now;
    if (const int16_t rc = load_typed(objects, &svo->ufid, obj_type::server, &now); rc != FS_GS_OK) return rc;
    uint32_t length = 0;
    if (renamed_whole(objects, now, &length)) {
        now.state = svr_state::committed;
        now.length = length;
        now.held = length;
        if (settle(objects, &now, now.link, std::string(), true) != 0) return FS_GS_STORE_ERROR;
    }
    *svo = std::move(now);
    return FS_GS_OK;
}

int collect_checkpoint(write_state* wr, bool wait);

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Makes the data object's record lasting while it is provisional, its
// folder synced later by the caller: 0 or an errno value. Called inside the
// caller's one_transaction.
int data_lasting(const std::string& objects, const fs_ufid& data) {
    object_record sdf;
    if (load(objects, data, &sdf) != found::yes || !sdf.provisional) return 0;
    return store_folder_later(objects, &sdf);
}

// Makes a write's records lasting at one of its durable points, once its
// bytes are synced: the server object's record as given, the data object's
// while it is provisional, after the data file's folder when the file is not
// renamed yet (the file's name is made durable before the records that count
// its bytes); then, with `sync`, one sync of the node's records. Without, the
// records are durable with the writer's next sync, which the receive engine
// takes before its partner hears anything: until then a power cut takes them
// back with everything recorded after them, and the partner asks again.
// 0 or an errno value.
int settle(const std::string& objects, object_record* svo, const fs_ufid& data, const std::string& data_path,
           bool sync) {
    int err = 0;
    if (!data_path.empty()) err = zelco::note_cause(zel::sync_folder_of(data_path), data_path);
    if (err == 0) err = one_transaction(objects, [&] {
        const int rc = data_lasting(objects, data);
        return rc != 0 ? rc : store_folder_later(objects, svo);
    });
    if (err == 0 && sync) err = sync_records(objects);
    return err;
}

void close_write(write_state* wr) {
    collect_checkpoint(wr, true);   // its descriptor must stay open until then
    if (wr->fd >= 0) close(wr->fd);
    *wr = write_state{};
}

bool same_write(const write_state& wr, const fs_ufid* server, const fs_ufid* data) {
    return server && data && fs_ufid_equal(wr.server, *server) && fs_ufid_equal(wr.data, *data);
}

// Whether the descriptor still binds the open write's data to its entry:
// a backout or a new binding meanwhile makes the write no longer ours.
bool still_ours(const object_record& svo, const write_state& wr) {
    return svo.state == svr_state::partial && fs_ufid_equal(svo.link, wr.data) && svo.owned &&
           std::memcmp(svo.key, wr.key, 8) == 0;
}

// ---------------------------------------------------------------- checkpoints
//
// The bytes of a write become durable at checkpoints, not only at its end:
// each time another CHECKPOINT_BYTES are written, a worker thread syncs the
// data file and then records the bytes written before the sync began as
// held in the descriptor, while the writer goes on appending. A writer
// killed in between leaves the restart point at the last recorded
// checkpoint, never past a byte the disk may not have. The interval was
// measured with bench/zeltr_bench.cpp: synced in line, every 8 MiB cost
// zeltr a third of its rate; in the background, every 4 to 16 MiB made it
// faster than one sync at the end (the disk writes while data arrive), and
// 4 MiB lets a transfer cut every few hundred milliseconds gain ground.
constexpr uint32_t CHECKPOINT_BYTES = 4u << 20;

// What a checkpoint needs, copied, so that the worker shares nothing with
// the writer but the descriptor of the data file, which stays open until
// the checkpoint is collected.
struct checkpoint_job {
    std::string objects;
    std::string data_path;
    int fd;
    fs_ufid server, data;
    uint8_t key[8];
    uint32_t bytes;
};

// Syncs the data file, then records job.bytes as held: 0 or an errno value;
// on failure the descriptor keeps the checkpoint before.
int run_checkpoint(checkpoint_job job) {
    zel::sync_before_commit(job.fd, job.data_path);   // a failure stops the program
    store_lock lock(job.objects);
    if (!lock.held()) return EIO;
    object_record svo;
    if (load_typed(job.objects, &job.server, obj_type::server, &svo) != FS_GS_OK) return EIO;
    write_state bound;
    bound.data = job.data;
    std::memcpy(bound.key, job.key, 8);
    if (!still_ours(svo, bound)) return EIO;
    if (svo.held >= job.bytes) return 0;
    svo.held = job.bytes;
    return settle(job.objects, &svo, job.data, job.data_path, true);
}

// Collects a checkpoint under way, waiting for it when `wait`: 0 or its
// errno value (0 also when none runs, or it has not ended yet).
int collect_checkpoint(write_state* wr, bool wait) {
    if (!wr->checkpoint.valid()) return 0;
    if (!wait && wr->checkpoint.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 0;
    const int err = wr->checkpoint.get();
    if (err == 0) wr->durable = wr->checkpoint_bytes;
    return err;
}

// Starts the next checkpoint when one is due and none runs.
void start_checkpoint(const std::string& objects, write_state* wr) {
    if (wr->checkpoint.valid() || wr->written - wr->durable < CHECKPOINT_BYTES) return;
    checkpoint_job job{objects, wr->data_path, wr->fd, wr->server, wr->data, {}, wr->written};
    std::memcpy(job.key, wr->key, 8);
    wr->checkpoint_bytes = wr->written;
    wr->checkpoint = std::async(std::launch::async, run_checkpoint, std::move(job));
}

// A failure that a test injects into `call` (see platform/zelco/faults.h).
bool injected(const char* call, int16_t* rc) {
    long result = 0;
    if (!zelco::call_fault(call, &result)) return false;
    *rc = static_cast<int16_t>(result);
    return true;
}

}  // namespace

int16_t gs_initiate_svr(void*, uint32_t* handle) {
    if (!handle) return FS_GS_BAD_REQUEST;
    std::string objects = objects_dir_from_env();
    struct stat st {};
    if (objects.empty() || stat(objects.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return FS_GS_STORE_ERROR;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_sessions.size() >= MAX_SESSIONS) return FS_GS_BAD_REQUEST;
    g_sessions.push_back(session{});
    g_sessions.back().objects = objects;
    *handle = static_cast<uint32_t>(g_sessions.size());
    return FS_GS_OK;
}

int16_t gs_init_read(void*, uint32_t handle, const fs_ufid* server, uint32_t start) {
    std::lock_guard<std::mutex> guard(g_mutex);
    session* s = find_session(handle);
    if (!s || s->rd.fd >= 0 || start == 0) return FS_GS_BAD_REQUEST;
    object_record svo;
    int16_t rc = load_typed(s->objects, server, obj_type::server, &svo);
    if (rc != FS_GS_OK) return rc;
    if (svo.state != svr_state::committed) return FS_GS_NO_DATA;
    int fd = zelco::open_file_at(svo.path, zel::node_read());
    if (fd < 0) return FS_GS_NO_DATA;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(svo.length)) {
        close(fd);
        return FS_GS_NO_DATA;
    }
    if (start > svo.length) {
        close(fd);
        return FS_GS_BEYOND_END;
    }
    s->rd = read_state{fd, start - 1, svo.length, {}, 0};
    return FS_GS_OK;
}

int16_t gs_read(void*, uint32_t handle, void* buffer, uint32_t max, uint32_t* count) {
    if (count) *count = 0;
    std::lock_guard<std::mutex> guard(g_mutex);
    session* s = find_session(handle);
    if (!s || s->rd.fd < 0 || !count || (!buffer && max > 0)) return FS_GS_BAD_REQUEST;
    read_state& rd = s->rd;
    uint32_t want = rd.end - rd.pos < max ? rd.end - rd.pos : max;
    uint32_t got = 0;
    while (got < want) {
        if (rd.ahead_at == rd.ahead.size()) {
            // Refill: the rest of the object, at most kReadAhead.
            const uint32_t fill = rd.end - rd.pos < kReadAhead ? rd.end - rd.pos : kReadAhead;
            rd.ahead.resize(fill);
            rd.ahead_at = 0;
            const zel::read_result r = zel::pread_full(rd.fd, rd.ahead.data(), fill, static_cast<off_t>(rd.pos));
            if (r.end == zel::read_end::short_read) {   // a short file: what is there first, the error at its end
                rd.ahead.resize(r.got);
            } else if (!r.full()) {   // the file shrank under us, or I/O failed: nothing read
                rd.pos -= got;
                rd.ahead.clear();
                rd.ahead_at = 0;
                return FS_GS_STORE_ERROR;
            }
        }
        const uint32_t k = std::min<uint32_t>(want - got, static_cast<uint32_t>(rd.ahead.size()) - rd.ahead_at);
        std::memcpy(static_cast<uint8_t*>(buffer) + got, rd.ahead.data() + rd.ahead_at, k);
        rd.ahead_at += k;
        rd.pos += k;
        got += k;
    }
    *count = got;
    return rd.pos == rd.end ? FS_GS_LAST : FS_GS_OK;
}

int16_t gs_term_read(void*, uint32_t handle) {
    std::lock_guard<std::mutex> guard(g_mutex);
    session* s = find_session(handle);
    if (!s || s->rd.fd < 0) return FS_GS_BAD_REQUEST;
    close(s->rd.fd);
    s->rd = read_state{};
    return FS_GS_OK;
}

int16_t gs_query_last_b(void*, uint32_t handle, const fs_ufid* server, uint32_t* bytes) {
    if (bytes) *bytes = 0;
    std::lock_guard<std::mutex> guard(g_mutex);
    session* s = find_session(handle);
    if (!s || !bytes) return FS_GS_BAD_REQUEST;
    object_record svo;
    int16_t rc = load_typed(s->objects, server, obj_type::server, &svo);
    if (rc != FS_GS_OK) return rc;
    uint32_t whole = 0;
    if (renamed_whole(s->objects, svo, &whole) && (rc = finish_renamed_commit(s->objects, &svo)) != FS_GS_OK)
        return rc;
    switch (svo.state) {
    case svr_state::committed: *bytes = svo.length; return FS_GS_OK;
    case svr_state::partial: *bytes = partial_held(s->objects, svo); break;
    case svr_state::empty: break;
    }
    return *bytes == 0 ? FS_GS_NONE_HELD : FS_GS_OK;
}

int16_t gs_init_write(void*, uint32_t handle, uint32_t start, const fs_ufid* server,
                      const fs_ufid* data, const uint8_t key[8]) {
    zelco::clear_cause();
    std::lock_guard<std::mutex> guard(g_mutex);
    session* s = find_session(handle);
    if (!s || s->wr.fd >= 0 || !key) return FS_GS_BAD_REQUEST;
    if (start == 0) return FS_GS_BAD_START;
    if (int16_t rc = 0; injected("gs_init_write", &rc)) return rc;
    store_lock lock(s->objects);
    if (!lock.held()) return FS_GS_STORE_ERROR;
    object_record svo, sdf;
    int16_t rc = FS_GS_STORE_ERROR;
    (void)records_of(s->objects).read([&](zel::records_tx&) {
        rc = load_typed(s->objects, server, obj_type::server, &svo);
        if (rc == FS_GS_OK) rc = load_typed(s->objects, data, obj_type::data, &sdf);
        return 0;
    });
    if (rc != FS_GS_OK) return rc;
    // Objects of another distribution are never touched.
    if (svo.owned && std::memcmp(svo.key, key, 8) != 0) return FS_GS_STORE_ERROR;
    if (!fs_ufid_is_none(sdf.link) && !fs_ufid_equal(sdf.link, svo.ufid)) return FS_GS_STORE_ERROR;

    int fd = -1;
    uint32_t written = 0;
    if (start == 1) {
        // Neither the empty file nor its name synced: the write's durable
        // points sync both, and before the first nothing is held.
        fd = zelco::open_file_at(sdf.path, zel::node_write(O_WRONLY | O_CREAT | O_TRUNC));
        if (fd < 0) return FS_GS_STORE_ERROR;   // the open noted its cause
        int err = 0;
        bool was_committed = svo.state == svr_state::committed;
        svo.state = svr_state::partial;
        svo.length = 0;
        svo.held = 0;
        svo.link = sdf.ufid;
        svo.owned = true;
        std::memcpy(svo.key, key, 8);
        const bool bind_data = !fs_ufid_equal(sdf.link, svo.ufid);
        sdf.link = svo.ufid;
        if (was_committed) {
            // The data file's name is durable before the record says
            // partial, and the record says partial, durably, before the old
            // content goes: while the record says partial, a data file that
            // is gone was renamed over the object's own file (renamed_whole).
            err = zel::sync_folder_of(sdf.path);
            if (err == 0) err = store(s->objects, svo);
            if (err == 0 && unlink(svo.path.c_str()) != 0 && errno != ENOENT) err = errno;
            if (err == 0) err = zel::sync_folder_of(svo.path);
            if (err == 0 && bind_data) err = store(s->objects, sdf);
        } else {
            err = one_transaction(s->objects, [&] {
                const int e = store(s->objects, svo);
                return e != 0 || !bind_data ? e : store(s->objects, sdf);
            });
        }
        if (err != 0) {
            close(fd);
            return FS_GS_STORE_ERROR;
        }
    } else {
        if (svo.state != svr_state::partial || !fs_ufid_equal(svo.link, sdf.ufid))
            return FS_GS_BAD_START;
        uint32_t held = partial_held(s->objects, svo);
        if (start - 1 != held) return FS_GS_BAD_START;
        fd = zelco::open_file_at(sdf.path, zel::node_write(O_WRONLY));
        if (fd < 0) return FS_GS_STORE_ERROR;   // the open noted its cause
        // Bytes after the last durable point were never counted: drop them.
        if (ftruncate(fd, static_cast<off_t>(held)) != 0) {
            close(fd);
            return FS_GS_STORE_ERROR;
        }
        if (!svo.owned) {
            svo.owned = true;
            std::memcpy(svo.key, key, 8);
            if (int err = store(s->objects, svo); err != 0) {
                close(fd);
                return FS_GS_STORE_ERROR;
            }
        }
        written = held;
    }
    write_state& wr = s->wr;
    wr.durable = written;
    wr.fd = fd;
    wr.server = svo.ufid;
    wr.data = sdf.ufid;
    std::memcpy(wr.key, key, 8);
    wr.written = written;
    wr.data_path = sdf.path;
    return FS_GS_OK;
}

int16_t gs_write(void*, uint32_t handle, const void* bytes, uint32_t length, const fs_ufid* server,
                 const fs_ufid* data) {
    zelco::clear_cause();
    std::lock_guard<std::mutex> guard(g_mutex);
    session* s = find_session(handle);
    if (!s || s->wr.fd < 0 || !same_write(s->wr, server, data) || (!bytes && length > 0))
        return FS_GS_BAD_REQUEST;
    write_state& wr = s->wr;
    if (int16_t rc = 0; injected("gs_write", &rc)) return rc;   // nothing of this call written
    if (length > FS_SERVER_MAX_BYTES - wr.written) return FS_GS_TOO_LARGE;
    // A failed checkpoint fails the next write, before any of its bytes.
    if (int err = collect_checkpoint(&wr, false); err != 0) return write_error(err, wr.data_path);
    int err = zelco::disk_full() ? ENOSPC : zel::pwrite_all(wr.fd, bytes, length, static_cast<off_t>(wr.written));
    if (err != 0) {
        // Keep the file at what was written before this call; should that
        // fail too, a restart still truncates to the durable count, so the
        // write's own error is the one reported.
        [[maybe_unused]] const int kept = ftruncate(wr.fd, static_cast<off_t>(wr.written));
        return write_error(err, wr.data_path);
    }
    wr.written += length;
    start_checkpoint(s->objects, &wr);
    return FS_GS_OK;
}

int16_t gs_term_write(void*, uint32_t handle, uint16_t commit, const fs_ufid* server,
                      const fs_ufid* data) {
    zelco::clear_cause();
    std::lock_guard<std::mutex> guard(g_mutex);
    session* s = find_session(handle);
    if (!s || s->wr.fd < 0 || !same_write(s->wr, server, data)) return FS_GS_BAD_REQUEST;
    // A checkpoint that failed is overtaken by the sync below.
    collect_checkpoint(&s->wr, true);
    write_state wr = std::move(s->wr);
    // The bytes the records are about to count: a failed sync stops the
    // program, since the kernel reports it once and a retry would pass.
    zel::sync_before_commit(wr.fd, wr.data_path);
    close(wr.fd);
    s->wr = write_state{};
    int err = 0;
    if (int16_t rc = 0; injected("gs_term_write", &rc)) return rc;   // as a failed flush: nothing recorded

    store_lock lock(s->objects);
    if (!lock.held()) return FS_GS_STORE_ERROR;
    object_record svo;
    bool ours = false;
    err = one_transaction(s->objects, [&] {
        if (load_typed(s->objects, server, obj_type::server, &svo) != FS_GS_OK) return 0;
        ours = still_ours(svo, wr);   // else backed out or rebound meanwhile
        // The data object's record, when still provisional, is made lasting
        // under the rename's folder sync.
        return ours && commit ? data_lasting(s->objects, wr.data) : 0;
    });
    if (err == 0 && !ours) return FS_GS_STORE_ERROR;
    if (err != 0) return write_error(err, s->objects);
    if (commit) {
        // The rename is the commit: readers see the old content or all of
        // the new, never part of it. It is durable before the record says
        // committed, so that a committed record never names a file a power
        // cut took back.
        if ((err = zel::move_name(wr.data_path, svo.path)) != 0) return write_error(err, svo.path);
        if ((err = zel::sync_folder_of(svo.path)) != 0) return write_error(err, svo.path);
        if (folder_of(wr.data_path) != folder_of(svo.path) && (err = zel::sync_folder_of(wr.data_path)) != 0)
            return write_error(err, wr.data_path);
        zelco::die_after("gs_term_write.renamed");
        svo.state = svr_state::committed;
        svo.length = wr.written;
    }
    svo.held = wr.written;
    err = settle(s->objects, &svo, wr.data, commit ? std::string() : wr.data_path, false);
    if (err != 0) return write_error(err, s->objects);
    zelco::die_after("gs_term_write");
    return FS_GS_OK;
}

int16_t gs_backout(void*, uint32_t handle, const fs_ufid* server, const fs_ufid* data,
                   const uint8_t key[8]) {
    std::lock_guard<std::mutex> guard(g_mutex);
    session* s = find_session(handle);
    if (!s || !key) return FS_GS_BAD_REQUEST;
    if (named(server) && s->wr.fd >= 0 && fs_ufid_equal(s->wr.server, *server)) close_write(&s->wr);

    store_lock lock(s->objects);
    if (!lock.held()) return FS_GS_STORE_ERROR;
    object_record svo, sdf, bound;
    bool have_svo = false, have_sdf = false, have_bound = false;
    if (named(server)) {
        found f = load(s->objects, *server, &svo);
        if (f == found::error) return FS_GS_STORE_ERROR;
        if (f == found::yes) {
            if (svo.type != obj_type::server) return FS_GS_NO_OBJECT;
            if (svo.owned && std::memcmp(svo.key, key, 8) != 0) return FS_GS_STORE_ERROR;
            have_svo = true;
        }
    }
    if (named(data)) {
        found f = load(s->objects, *data, &sdf);
        if (f == found::error) return FS_GS_STORE_ERROR;
        if (f == found::yes) {
            if (sdf.type != obj_type::data) return FS_GS_NO_OBJECT;
            // Data bound to another server object that still exists are not ours.
            if (!fs_ufid_is_none(sdf.link) && !(have_svo && fs_ufid_equal(sdf.link, svo.ufid))) {
                object_record other;
                found o = load(s->objects, sdf.link, &other);
                if (o == found::yes || o == found::error) return FS_GS_STORE_ERROR;
            }
            have_sdf = true;
        }
    }
    if (have_svo && !fs_ufid_is_none(svo.link) && !(have_sdf && fs_ufid_equal(svo.link, sdf.ufid))) {
        found f = load(s->objects, svo.link, &bound);
        have_bound = f == found::yes && bound.type == obj_type::data &&
                     fs_ufid_equal(bound.link, svo.ufid);
    }
    int err = 0;
    if (have_svo && (err = remove_object(s->objects, svo)) != 0) return FS_GS_STORE_ERROR;
    if (have_sdf && (err = remove_object(s->objects, sdf)) != 0) return FS_GS_STORE_ERROR;
    if (have_bound && (err = remove_object(s->objects, bound)) != 0) return FS_GS_STORE_ERROR;
    return FS_GS_OK;
}

int16_t gs_release_usage(void*, uint32_t handle, const fs_ufid* server, const fs_ufid* data,
                         const uint8_t*) {
    std::string objects;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        session* s = find_session(handle);
        if (!s) return FS_GS_BAD_REQUEST;
        objects = s->objects;
    }
    int16_t result = FS_GS_OK;
    for (const fs_ufid* u : {server, data}) {
        if (!named(u)) continue;
        int16_t rc = FS_GS_OK;
        switch (drop_use(objects, *u)) {
        case FS_UFID_OK:
        case FS_UFID_GONE: break;
        case FS_UFID_UNKNOWN: rc = FS_GS_NO_OBJECT; break;
        default: rc = FS_GS_STORE_ERROR; break;
        }
        if (result == FS_GS_OK) result = rc;
    }
    return result;
}
