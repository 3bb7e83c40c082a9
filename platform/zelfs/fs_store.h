// The file server's descriptor store: one small record per object in
// <node>/objects/<number>.rec, the counter of object numbers, and the lock
// that serialises every change of them across the node's processes.
//
// Records are replaced whole (temporary file, rename), so a reader sees the
// old or the new record, never half of one, and needs no lock.
//
// A server or data object made for a write being received is provisional
// until the write's first durable point (a checkpoint or its end): its
// record is <number>.new, written without any sync, since nothing
// acknowledged depends on it yet. A kill leaves it whole; a power cut may
// leave it old, missing or damaged, and a damaged one is read as none (the
// partner then sends the object again). The durable point writes
// <number>.rec durably and removes the .new; a .rec goes before a .new of
// the same number.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zel_durable.h"
#include "zelfs.h"

namespace zelfs {

enum class obj_type : uint16_t { agent = 1, server = 2, data = 3 };

// Life of a server object's content.
enum class svr_state : uint16_t {
    empty = 0,      // nothing written yet
    partial = 1,    // `held` durable bytes in the bound data object's file
    committed = 2,  // `length` bytes in the server object's own file
};

struct object_record {
    obj_type type = obj_type::agent;
    fs_ufid ufid = fs_ufid_none();
    uint32_t uses = 0;
    std::string path;                   // the object's file, shorter than FS_NAME_SIZE
    svr_state state = svr_state::empty;  // server objects only
    uint32_t length = 0;                // committed length
    uint32_t held = 0;                  // durable bytes of a partial write
    fs_ufid link = fs_ufid_none();      // server: its data object; data: its server object
    bool owned = false;                 // server: bound to a secure-list entry
    uint8_t key[8] = {};                // that entry's key
    bool provisional = false;           // in <number>.new (not stored in the record)
};

constexpr size_t RECORD_SIZE = 320;

void encode_record(const object_record& rec, std::span<uint8_t, RECORD_SIZE> out);
// False for anything but a whole, intact record.
[[nodiscard]] bool decode_record(std::span<const uint8_t> in, object_record* rec);

// <objects>/<number as 8 hex digits>.rec
std::string record_path(const std::string& objects, uint32_t number);
// <objects>/<number as 8 hex digits>.new, a provisional record.
std::string provisional_path(const std::string& objects, uint32_t number);
// The object number that a file name in the objects folder starts with (8
// hex digits, then ".rec", ".new" or "." and a type), 0 for any other name;
// *record tells a record (either kind) from an object file.
uint32_t number_in_name(const std::string& name, bool* record);
// The highest number that a record or an object file in the objects folder
// uses, 0 for none.
uint32_t highest_number_in_use(const std::string& objects);
// The counter: the next object number to issue, 1 for a fresh node (no
// counter file), 0 when it cannot be read or is not intact.
uint32_t read_counter(const std::string& objects);
// The next object number to issue: the counter's, or when it is not intact
// (a power cut came while it was being replaced) the one after every number
// in use. 0 when neither can be read.
uint32_t next_number(const std::string& objects);
// Writes the counter, not synced: a counter behind after a power cut is
// harmless, since a number whose record exists is passed over and a number
// given out again gets another check value. 0 or an errno value. Call with
// the lock held.
int write_counter(const std::string& objects, uint32_t next);
// The object number of a UFID.
uint32_t object_number(const fs_ufid& ufid);

// <node>/objects of the node named by OSTMBASE, as an absolute path; empty
// when there is none.
[[nodiscard]] std::string objects_dir_from_env();
// A relative path made absolute (it must exist); empty on failure.
[[nodiscard]] std::string absolute(const std::string& path);

// Holds the node's store lock (an open-file-description lock, so that a
// holder that dies releases it).
class store_lock {
public:
    explicit store_lock(const std::string& objects);
    ~store_lock();
    store_lock(const store_lock&) = delete;
    store_lock& operator=(const store_lock&) = delete;
    [[nodiscard]] bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class found { yes, gone, unknown, error };

// Looks a UFID up: yes fills *rec; gone for a number this node issued whose
// record is removed; unknown for none, a number never issued, or a UFID
// whose type or check value differs from the record's.
[[nodiscard]] found load(const std::string& objects, const fs_ufid& ufid, object_record* rec);

// Writes a record: a provisional one unsynced, any other durably; 0 or an
// errno value. Call with the lock held.
[[nodiscard]] int store(const std::string& objects, const object_record& rec);

// Writes a record durably but for the objects folder's sync, which the
// caller does once for its step; a provisional record becomes a lasting one
// (its .new removed after the .rec is written). 0 or an errno value. Call
// with the lock held.
[[nodiscard]] int store_folder_later(const std::string& objects, object_record* rec);

// Makes a new object with zero uses, provisional or durable. A number whose
// record exists is passed over. Call with the lock held.
// 0, or FS_UFID_BAD_REQUEST / FS_UFID_STORE_ERROR.
[[nodiscard]] int16_t create(const std::string& objects, obj_type type, const std::string& folder, bool provisional,
                             object_record* rec);

// Removes the object's record, then its file; 0 or an errno value. Call
// with the lock held.
[[nodiscard]] int remove_object(const std::string& objects, const object_record& rec);

// Drops one use (removing the object at the last): FS_UFID_OK, _GONE,
// _UNKNOWN or _STORE_ERROR. Takes the lock itself.
[[nodiscard]] int16_t drop_use(const std::string& objects, const fs_ufid& ufid);

// Writes `bytes` to `path` durably through a temporary file beside it;
// 0 or an errno value.
[[nodiscard]] int write_file_durably(const std::string& path, std::span<const uint8_t> bytes);
// fsync of the folder holding `path`; 0 or an errno value.
using zel::sync_folder_of;

[[nodiscard]] const char* type_name(obj_type type);

}  // namespace zelfs
