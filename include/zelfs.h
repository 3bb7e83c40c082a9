// zelfs: the file server as the agents call it.
//
// The file server keeps a node's objects under 12-byte UFIDs: agent objects
// ("ago", a plain file the agents read and write through the common-services
// file calls), server objects ("svo") and data objects ("sdf"). Its General
// Server reads server objects in pieces (send side) and writes them with
// restart (receive side). Every call takes the workspace first and returns
// an i16 result; the two zero int arguments of the db_ufid_* calls are kept
// as the callers pass them.
//
// Server and data object: a server object's complete content is the file
// named by db_ufid_getname of the server UFID; that is what gs_init_read
// reads. While a server object is being received its bytes go to the file of
// the data object bound to it by gs_init_write; committing the write
// (gs_term_write commit 1) makes that file the server object's content in one
// atomic rename. A server object and its data object are always made in the
// same object folder. A new server object always gets a new data object.
//
// Objects live under the object folder given to db_ufid_get (default
// <node>/objects); their descriptors live in <node>/objects, so that a UFID
// alone finds its object. The db_ufid_* calls work on the node named by
// OSTMBASE at the time of the call; the gs_* calls on the node the handle was
// opened for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

// A UFID as stored in records: three little-endian 32-bit words (object
// number, type, check value). A first word of -1 means "no object".
struct fs_ufid {
    uint8_t bytes[12];
};
static_assert(sizeof(fs_ufid) == 12 && alignof(fs_ufid) == 1);
static_assert(std::is_standard_layout_v<fs_ufid> && std::is_trivially_copyable_v<fs_ufid>);

[[nodiscard]] inline bool fs_ufid_is_none(const fs_ufid& u) {
    return u.bytes[0] == 0xFF && u.bytes[1] == 0xFF && u.bytes[2] == 0xFF && u.bytes[3] == 0xFF;
}
[[nodiscard]] inline fs_ufid fs_ufid_none() {
    fs_ufid u;
    std::memset(u.bytes, 0xFF, sizeof u.bytes);
    return u;
}
[[nodiscard]] inline bool fs_ufid_equal(const fs_ufid& a, const fs_ufid& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Object types for db_ufid_get.
inline constexpr const char FS_TYPE_AGENT[] = "ago";
inline constexpr const char FS_TYPE_SERVER[] = "svo";
inline constexpr const char FS_TYPE_DATA[] = "sdf";

// Size of the file-name buffers that db_ufid_getname and db_ufid_get fill
// (always NUL-terminated).
constexpr size_t FS_NAME_SIZE = 256;

// Most bytes a server object may hold: positions are u32 and -1 stands for
// "complete" in the control block.
constexpr uint32_t FS_SERVER_MAX_BYTES = 0xFFFFFFFE;

// ---------------------------------------------------------------- UFIDs

// db_ufid_* results.
constexpr int16_t FS_UFID_OK = 0;
constexpr int16_t FS_UFID_EXISTS = -518;      // test_use: exists and may be reused
constexpr int16_t FS_UFID_GONE = -519;        // made by this node once, since removed
constexpr int16_t FS_UFID_UNKNOWN = 516;      // none, or never made by this node
constexpr int16_t FS_UFID_STORE_ERROR = 520;  // no node, I/O failure or damaged descriptor
constexpr int16_t FS_UFID_BAD_REQUEST = 521;  // unknown type, unusable folder, missing buffer

// -518 when the object exists, -519, 516 or 520 otherwise.
[[nodiscard]] int16_t db_ufid_test_use(void* ws, const fs_ufid* ufid, int, int);
// Fills `name` (FS_NAME_SIZE bytes) with the object's file path; an empty
// name with any result but 0.
[[nodiscard]] int16_t db_ufid_getname(void* ws, const fs_ufid* ufid, int, int, char* name);
// Makes a new object of `type` ("ago", "svo", "sdf") in `folder` (null or
// empty: <node>/objects) with a use count of 0, and fills `path`
// (FS_NAME_SIZE bytes) with its file path when `path` is not null. The file
// itself is not created. A relative folder is taken from the working folder
// once and stored as an absolute path. An agent object is durable at once;
// a server or data object (made for a write being received) and the changes
// of its use count only from the first durable point of the write bound to
// it (a checkpoint, or gs_term_write): a power cut before then may take it
// back, and its UFID is then unknown or gone, never another object's.
[[nodiscard]] int16_t db_ufid_get(void* ws, fs_ufid* ufid, int, int, const char* type, const char* folder, int,
                    char* path);
// Whether the node's store serves objects at all, asked after an object's
// call failed: its objects folder a folder of the node (no link), its
// objects' records and counter readable. 0, or 520 with the cause noted (a
// failure of the node's, not of the one object).
[[nodiscard]] int16_t db_store_check(void* ws);
// Counts one more use: 0, -519, 516 or 520.
[[nodiscard]] int16_t db_ufid_add_use(void* ws, const fs_ufid* ufid, int, int);
// Drops one use; the object whose last use goes (or that had none) is
// removed with its file: 0, -519 (already removed), 516 or 520.
[[nodiscard]] int16_t db_ufid_dec_use(void* ws, const fs_ufid* ufid, int, int);
// Runs `body` as one step of the node's records: with the file server's
// store lock held and in one write transaction of the node's records, which
// the file server's records and the secure queues' changes made in `body`
// join. They commit together when `body` returns, as durably as the most
// durable of them asks, so `body` must not act on any of them being durable
// (remove a file after its record, tell a partner) before then; a process
// that dies in it leaves none of them. 0, or 520 when the lock, the
// transaction or its sync failed.
[[nodiscard]] int16_t fs_records_step(const std::function<void()>& body);

// ---------------------------------------------------------------- General Server

// gs_* results.
constexpr int16_t FS_GS_OK = 0;
constexpr int16_t FS_GS_LAST = -1;             // gs_read: these are the last data
constexpr int16_t FS_GS_STORE_ERROR = 2;       // I/O failure, damaged descriptor, no node, or
                                               // the object is bound to another secure-list entry
constexpr int16_t FS_GS_NO_SPACE = 6;          // the file system is full
constexpr int16_t FS_GS_BAD_REQUEST = 9;       // bad handle or argument; no read/write open, one
                                               // already open, or UFIDs not those of the open write
constexpr int16_t FS_GS_NO_OBJECT = 11;        // server or data UFID none, unknown, gone, wrong type
constexpr int16_t FS_GS_NO_DATA = 14;          // server object not complete, or its file unreadable
constexpr int16_t FS_GS_BAD_START = 22;        // write start position does not fit the object
constexpr int16_t FS_GS_BEYOND_END = 24;       // read start beyond the last byte
constexpr int16_t FS_GS_TOO_LARGE = 40;        // the object would exceed FS_SERVER_MAX_BYTES
constexpr int16_t FS_GS_FILE_TOO_LARGE = 41;   // the file system refuses a file that large
constexpr int16_t FS_GS_NONE_HELD = 42;        // gs_query_last_b: no bytes held

// Opens the General Server for this process's task on the node of OSTMBASE:
// 0; 2 when the node has no object folder; 9 when the process has opened
// it 4096 times already.
[[nodiscard]] int16_t gs_initiate_svr(void* ws, uint32_t* handle);

// Opens a read of a complete server object from byte `start` (1-based): 0,
// 9, 11, 14, 24 (start past the last byte; an empty object has none), 2.
[[nodiscard]] int16_t gs_init_read(void* ws, uint32_t handle, const fs_ufid* server, uint32_t start);
// Reads up to `max` bytes: 0 and more follow, -1 these are the last (also
// when they exactly fill `max`), else 2 or 9 with *count 0.
[[nodiscard]] int16_t gs_read(void* ws, uint32_t handle, void* buffer, uint32_t max, uint32_t* count);
[[nodiscard]] int16_t gs_term_read(void* ws, uint32_t handle);

// Bytes held of a server object: 0 with the committed length of a complete
// object or the durable bytes of a partial one; 42 none held; 11; 2.
[[nodiscard]] int16_t gs_query_last_b(void* ws, uint32_t handle, const fs_ufid* server, uint32_t* bytes);

// Opens a write of `server` into `data`, bound to the secure-list entry's
// key. Start 1 begins afresh; start p > 1 continues a partial object whose
// data object holds exactly p - 1 durable bytes (else 22; a complete object
// is not continued). 0; 2 for any failure of the store (the file system
// full included); 9; 11; 22.
[[nodiscard]] int16_t gs_init_write(void* ws, uint32_t handle, uint32_t start, const fs_ufid* server,
                      const fs_ufid* data, const uint8_t key[8]);
// Appends: 0, 2, 6, 9, 40, 41. Along the way the bytes written become
// durable at checkpoints (every few MiB), which gs_query_last_b then counts
// as held: a writer that dies restarts from its last checkpoint.
[[nodiscard]] int16_t gs_write(void* ws, uint32_t handle, const void* bytes, uint32_t length,
                 const fs_ufid* server, const fs_ufid* data);
// Ends the write, which is closed whatever the result. Commit 1 makes the
// object complete; commit 0 keeps the bytes written as a partial object, to
// be continued at bytes held + 1. The bytes are durable on return; the
// records that say so are committed and become durable with the next sync of
// the node's records (co_sync_secq), which the writer takes before it tells
// anyone. 0, 2, 6, 9, 41.
[[nodiscard]] int16_t gs_term_write(void* ws, uint32_t handle, uint16_t commit, const fs_ufid* server,
                      const fs_ufid* data);

// Undoes the server object of a discarded entry: removes the server object
// and its data object, whatever their use counts. Objects already gone are
// no failure; an object bound to another key is not touched (2).
[[nodiscard]] int16_t gs_backout(void* ws, uint32_t handle, const fs_ufid* server, const fs_ufid* data,
                   const uint8_t key[8]);
// Gives up the entry's use of the server and data objects (db_ufid_dec_use
// on each that is named; the key is not needed, since a released object may
// serve other entries). 0, 2, 11.
[[nodiscard]] int16_t gs_release_usage(void* ws, uint32_t handle, const fs_ufid* server, const fs_ufid* data,
                         const uint8_t key[8]);
