// Object creation for the node administration program.
#include "zelfs_admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/zelco/faults.h"
#include "platform/zelfs/fs_store.h"
#include "zel_cause.h"
#include "zel_durable.h"
#include "zel_records.h"

namespace zelfs {

namespace {

// Writes an object's data file at `path` with fill(fd) through a temporary
// file beside it, durably: its bytes synced as every data file is before a
// commit counts them (a failed sync stops the program), then its name and
// folder. 0 or an errno value.
int write_data_file(const std::string& path, const std::function<int(int fd)>& fill) {
    if (zelco::disk_full()) return ENOSPC;
    zel::durable_file file = zel::durable_file(path).exactly(0660);
    file.sync_file = false;   // synced in the fill, below
    return zel::write_durably(file, [&](int fd) {
        const int rc = fill(fd);
        if (rc == 0) zel::sync_before_commit(fd, path);
        return rc;
    });
}

// Copies `size` bytes of `in` to `path`; 0 or an errno value (EIO when the
// source ends early).
int copy_durably(int in, uint64_t size, const std::string& path) {
    return write_data_file(path, [in, size](int out) {
        std::vector<uint8_t> buf(65536);
        for (uint64_t left = size; left > 0;) {
            const zel::read_result r = zel::read_full(in, buf.data(), left < buf.size() ? left : buf.size());
            if (!r.full()) return r.end == zel::read_end::error ? r.error : EIO;
            if (int rc = zel::write_all(out, buf.data(), r.got)) return rc;
            left -= r.got;
        }
        return 0;
    });
}

bool size_fits(obj_type type, uint64_t size) {
    if (type == obj_type::agent) return size <= FS_AGENT_OBJECT_MAX;
    return size >= 1 && size <= FS_SERVER_MAX_BYTES;
}

// Makes the object, writes its content with `fill`, then counts the use and,
// for a server object, marks it complete. A failure removes what was made.
template <typename Fill>
int16_t create_with_content(const std::string& node_dir, obj_type type, uint64_t size, Fill fill,
                            fs_ufid* ufid) {
    if (!ufid) return FS_UFID_BAD_REQUEST;
    if (!size_fits(type, size)) return FS_UFID_BAD_REQUEST;
    std::string objects = node_dir + "/objects";
    store_lock lock(objects);
    if (!lock.held()) return FS_UFID_STORE_ERROR;   // its cause noted
    object_record rec;
    int16_t rc = create(objects, type, std::string(), false, &rec);
    if (rc != FS_UFID_OK) return rc;
    rec.uses = 1;
    if (type == obj_type::server) {
        rec.state = svr_state::committed;
        rec.length = static_cast<uint32_t>(size);
        rec.held = rec.length;
    }
    int err = zelco::note_cause(fill(rec.path), rec.path);
    zelco::die_after("admin_create.filled");
    if (err == 0) err = store(objects, rec);   // which notes its cause
    if (err != 0) {
        // Undoing a creation that failed: the failure and its cause (a full
        // disk above all) are what is reported, whatever the undoing notes.
        const std::string cause = zelco::last_cause();
        (void)remove_object(objects, rec);
        zelco::note_cause_text(cause);
        return FS_UFID_STORE_ERROR;
    }
    zelco::die_after("admin_create.stored");
    *ufid = rec.ufid;
    return FS_UFID_OK;
}

int16_t from_bytes(const std::string& node_dir, obj_type type, std::span<const uint8_t> bytes,
                   fs_ufid* ufid) {
    if (!bytes.data() && !bytes.empty()) return FS_UFID_BAD_REQUEST;
    return create_with_content(
        node_dir, type, bytes.size(),
        [&](const std::string& path) {
            return write_data_file(path, [&](int fd) { return zel::write_all(fd, bytes); });
        },
        ufid);
}

int16_t from_file(const std::string& node_dir, obj_type type, const std::string& source,
                  fs_ufid* ufid) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return FS_UFID_BAD_REQUEST;
    struct stat st {};
    int16_t rc = FS_UFID_BAD_REQUEST;
    if (fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        rc = create_with_content(
            node_dir, type, size,
            [&](const std::string& path) { return copy_durably(in, size, path); }, ufid);
    }
    close(in);
    return rc;
}

}  // namespace

int16_t admin_create_agent_object(const std::string& node_dir, std::span<const uint8_t> bytes,
                                  fs_ufid* ufid) {
    return from_bytes(node_dir, obj_type::agent, bytes, ufid);
}

int16_t admin_create_agent_object_from_file(const std::string& node_dir, const std::string& source,
                                            fs_ufid* ufid) {
    return from_file(node_dir, obj_type::agent, source, ufid);
}

int16_t admin_create_server_object(const std::string& node_dir, std::span<const uint8_t> bytes,
                                   fs_ufid* ufid) {
    return from_bytes(node_dir, obj_type::server, bytes, ufid);
}

int16_t admin_create_server_object_from_file(const std::string& node_dir,
                                             const std::string& source, fs_ufid* ufid) {
    return from_file(node_dir, obj_type::server, source, ufid);
}

}  // namespace zelfs
