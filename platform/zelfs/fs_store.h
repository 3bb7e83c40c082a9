// The file server's descriptor store: one record per object in the node's
// records database (table fs_objects: number, provisional, the 320-byte
// record), the counter of object numbers (a row of counters), and the lock
// that serialises every change of them across the node's processes.
//
// A record names its data file relative to the node, "objects/<number as 8
// hex digits>.<type>"; the store reads, writes and removes only that file,
// and a record that names anything else is refused with what it names.
//
// A server or data object made for a write being received is provisional
// until the write's first durable point (a checkpoint or its end): its
// record is committed unsynced, since nothing acknowledged depends on it
// yet. A kill leaves it; a power cut may take it back (the partner then
// sends the object again). The durable point makes it lasting.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "zel_durable.h"
#include "zel_records.h"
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

// The objects folder's name in the node.
constexpr const char* OBJECTS_FOLDER = "objects";
// The row of counters that holds the next object number to issue.
constexpr const char* NEXT_NUMBER_COUNTER = "fs_next_number";
// The node folder that holds an objects folder.
std::string node_of(const std::string& objects);
// The node's records database, for the objects folder `objects`.
zel::records& records_of(const std::string& objects);
// "<number as 8 hex digits>.<type>": the one data file an object may have.
std::string data_name(uint32_t number, obj_type type);
// <objects>/data_name(number, type).
std::string data_path(const std::string& objects, uint32_t number, obj_type type);
// The object number that a data file's name stands for (see data_name), 0
// for any other name; its type into *type when given.
uint32_t number_in_name(const std::string& name, obj_type* type);
// The highest number that a record or a data file in the objects folder
// uses, 0 for none.
uint32_t highest_number_in_use(const std::string& objects);
// The counter: the next object number to issue, 1 for a fresh node, 0 when
// it cannot be read.
uint32_t read_counter(const std::string& objects);
// The next object number to issue: the counter's, or past every number in
// use when the counter is behind. 0 when neither can be read.
uint32_t next_number(const std::string& objects);
// Sets the counter durably (the node check's repair). 0 or an errno value.
int write_counter(const std::string& objects, uint32_t next);
// The object number of a UFID.
uint32_t object_number(const fs_ufid& ufid);

// <node>/objects of the node named by OSTMBASE, as an absolute path; empty
// when there is none.
[[nodiscard]] std::string objects_dir_from_env();
// A relative path made absolute (it must exist); empty on failure.
[[nodiscard]] std::string absolute(const std::string& path);

// Holds the node's store lock (an open-file-description lock, so that a
// holder that dies releases it). The lock file stays open in the process;
// its threads take the lock in turn. A thread that holds it already (a
// records step, fs_records_step) holds it again without waiting.
class store_lock {
public:
    explicit store_lock(const std::string& objects);
    ~store_lock();
    store_lock(const store_lock&) = delete;
    store_lock& operator=(const store_lock&) = delete;
    [[nodiscard]] bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    bool again_ = false;   // held already by this thread
};

// The makers of objects. A process holds a read lock on <objects>/.makers
// from the first object it makes for the rest of its life (the kernel drops
// it however the process ends): an object that no secure-list entry names
// yet may be a live maker's while any process holds one. makers_ended takes
// the write lock without waiting, which only a moment without any maker
// gives; hold the store lock while it is held, since creation, which joins
// the makers, runs under the store lock.
class makers_ended {
public:
    explicit makers_ended(const std::string& objects);
    ~makers_ended();
    makers_ended(const makers_ended&) = delete;
    makers_ended& operator=(const makers_ended&) = delete;
    // True when no process of the node may still be making objects.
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

// Writes a record as lasting, committed but left for the caller's
// sync_records, which makes the step's records durable at once; a
// provisional record becomes a lasting one. 0 or an errno value. Call with
// the lock held.
[[nodiscard]] int store_folder_later(const std::string& objects, object_record* rec);

// Runs `body`, which loads and stores records and changes nothing else, in
// one write transaction: one turn among the node's writers instead of one
// per load and store. A store in it that store() makes durable at once is
// made durable when the transaction has committed, before this returns.
// body's value (nothing stored unless 0), or an errno value of the
// transaction. Call with the lock held.
[[nodiscard]] int one_transaction(const std::string& objects, const std::function<int()>& body);

// Makes every record committed so far durable. 0 or an errno value.
[[nodiscard]] int sync_records(const std::string& objects);

// Makes a new object with zero uses, provisional or durable, in the node's
// objects folder (a `folder` given must be that one). Call with the lock held.
// 0, or FS_UFID_BAD_REQUEST / FS_UFID_STORE_ERROR.
[[nodiscard]] int16_t create(const std::string& objects, obj_type type, const std::string& folder, bool provisional,
                             object_record* rec);

// Removes the object's record durably, then its file; 0 or an errno value.
// Call with the lock held.
[[nodiscard]] int remove_object(const std::string& objects, const object_record& rec);

// Drops one use (removing the object at the last): FS_UFID_OK, _GONE,
// _UNKNOWN or _STORE_ERROR. Takes the lock itself.
[[nodiscard]] int16_t drop_use(const std::string& objects, const fs_ufid& ufid);

// fsync of the folder holding `path`; 0 or an errno value.
using zel::sync_folder_of;

[[nodiscard]] const char* type_name(obj_type type);

}  // namespace zelfs
