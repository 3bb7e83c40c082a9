// The UFID services: object numbers, file names and use counts.
#include <cerrno>
#include <cstring>

#include "platform/zelfs/fs_store.h"
#include "zel_cause.h"
#include "zelfs.h"

using namespace zelfs;

namespace {

// Makes objects, looks them up by UFID and changes their use counts, turning the store's results
// into FS_UFID codes. The lookups go straight to load, while making an object, adding a use and
// fs_records_step first take the store lock on the objects folder. The last two then do their work
// inside one transaction, so a count is read and written back as one step.
int16_t result_of(found f) {
    switch (f) {
    case found::yes: return FS_UFID_OK;
    case found::gone: return FS_UFID_GONE;
    case found::unknown: return FS_UFID_UNKNOWN;
    case found::error: break;
    }
    return FS_UFID_STORE_ERROR;
}

// Cuts a path that does not fit to FS_NAME_SIZE - 1 bytes, so the result is always terminated; a
// null out is allowed because db_ufid_get's path is optional.
void put_name(char* out, const std::string& path) {
    if (!out) return;
    size_t n = path.size() < FS_NAME_SIZE ? path.size() : FS_NAME_SIZE - 1;
    std::memcpy(out, path.data(), n);
    out[n] = '\0';
}

bool parse_type(const char* type, obj_type* out) {
    if (!type) return false;
    for (obj_type t : {obj_type::agent, obj_type::server, obj_type::data}) {
        if (std::strcmp(type, type_name(t)) == 0) {
            *out = t;
            return true;
        }
    }
    return false;
}

}  // namespace

// A found object gives FS_UFID_EXISTS here, not the FS_UFID_OK of result_of.
int16_t db_ufid_test_use(void*, const fs_ufid* ufid, int, int) {
    if (!ufid) return FS_UFID_UNKNOWN;
    object_record rec;
    found f = load(objects_dir_from_env(), *ufid, &rec);
    return f == found::yes ? FS_UFID_EXISTS : result_of(f);
}

int16_t db_ufid_getname(void*, const fs_ufid* ufid, int, int, char* name) {
    if (!name) return FS_UFID_BAD_REQUEST;
    // Emptied before the lookup, so a caller that gets an error reads an empty name.
    name[0] = '\0';
    if (!ufid) return FS_UFID_UNKNOWN;
    object_record rec;
    found f = load(objects_dir_from_env(), *ufid, &rec);
    if (f == found::yes) put_name(name, rec.path);
    return result_of(f);
}

int16_t db_ufid_get(void*, fs_ufid* ufid, int, int, const char* type, const char* folder, int,
                    char* path) {
    // Keeps a cause left by an earlier call from being taken for this one's.
    zelco::clear_cause();
    if (path) path[0] = '\0';
    obj_type t;
    if (!ufid || !parse_type(type, &t)) return FS_UFID_BAD_REQUEST;
    std::string objects = objects_dir_from_env();
    if (objects.empty()) return FS_UFID_STORE_ERROR;
    store_lock lock(objects);
    if (!lock.held()) return FS_UFID_STORE_ERROR;
    object_record rec;
    // Server and data objects are made for a write being received, whose
    // durable points make them lasting; an agent object has no such point.
    const bool provisional = t != obj_type::agent;
    int16_t rc = create(objects, t, folder ? std::string(folder) : std::string(), provisional, &rec);
    if (rc != FS_UFID_OK) return rc;
    *ufid = rec.ufid;
    put_name(path, rec.path);
    return FS_UFID_OK;
}

int16_t db_ufid_add_use(void*, const fs_ufid* ufid, int, int) {
    if (!ufid) return FS_UFID_UNKNOWN;
    std::string objects = objects_dir_from_env();
    if (objects.empty()) return FS_UFID_STORE_ERROR;
    store_lock lock(objects);
    if (!lock.held()) return FS_UFID_STORE_ERROR;
    // Kept outside the lambda to tell failures apart afterwards. It starts as error, so a
    // transaction that fails before the load gives FS_UFID_STORE_ERROR.
    found f = found::error;
    const int rc = one_transaction(objects, [&] {
        object_record rec;
        f = load(objects, *ufid, &rec);
        if (f != found::yes) return ENOENT;
        // One more use would wrap the count to 0. As f is already yes, the caller gets
        // FS_UFID_STORE_ERROR.
        if (rec.uses == UINT32_MAX) return EOVERFLOW;
        rec.uses += 1;
        return store(objects, rec);
    });
    if (rc == 0) return FS_UFID_OK;
    return f == found::yes ? FS_UFID_STORE_ERROR : result_of(f);
}

// Runs body under the store lock in one transaction; without a folder or the lock, body is not
// called. Body returns nothing, so it cannot report a failure through the result.
int16_t fs_records_step(const std::function<void()>& body) {
    const std::string objects = objects_dir_from_env();
    if (objects.empty()) return FS_UFID_STORE_ERROR;
    store_lock lock(objects);
    if (!lock.held()) return FS_UFID_STORE_ERROR;
    const int rc = one_transaction(objects, [&] {
        body();
        return 0;
    });
    return rc == 0 ? FS_UFID_OK : FS_UFID_STORE_ERROR;
}

int16_t db_ufid_dec_use(void*, const fs_ufid* ufid, int, int) {
    if (!ufid) return FS_UFID_UNKNOWN;
    return drop_use(objects_dir_from_env(), *ufid);
}
