// zeldb: the product's database access, for the connection records that the
// STS sender reads.
//
// The stand-in keeps the connection records in a small text file,
// <node>/db/connections, one line per connection: the connection name, blanks,
// then the partner's RB name (the rest of the line). Lines starting with "#"
// are comments.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int DB_TABLE_CONNECTION = 2;
constexpr int DB_KEY_NAME = 1;

// conn_db_record: 144 bytes.
constexpr size_t DB_CONN_RECORD_SIZE = 144;
constexpr size_t DB_CONN_OFF_NAME = 0;         // char[16] connection name
constexpr size_t DB_CONN_OFF_RB_NAME = 76;     // RB name, NUL-terminated when it fits
constexpr size_t DB_CONN_RB_NAME_SIZE = DB_CONN_RECORD_SIZE - DB_CONN_OFF_RB_NAME;

// A line holds the name, blanks and an RB name of what the record takes; a
// longer line, or a file of more lines, is refused as unreadable.
constexpr size_t DB_CONN_LINE_MAX = 255;
constexpr size_t DB_CONN_LINES_MAX = 65536;

constexpr uint16_t DB_OK = 0;
constexpr uint16_t DB_NOT_FOUND = 100;
constexpr uint16_t DB_BAD_REQUEST = 101;       // unknown table or key, record too small
constexpr uint16_t DB_NO_DATABASE = 102;       // the file cannot be read
constexpr uint16_t DB_NOT_WRITTEN = 103;       // the caller's step before the write refused

// Fills `record` (size bytes, at least DB_CONN_RECORD_SIZE) with the record of
// the 16-character connection name that *name points to.
[[nodiscard]] uint16_t db_get(void* ws, int table, int key, const char* const* name, void* record, uint32_t size);

// The stand-in's own, for the scheduler's stand-in (zelswadm): sets the
// connection's record to the RB name, in place of its line or after the
// others. The file is read and replaced durably under its lock
// (<node>/db/.lock), so that writers at once keep each other's records.
// `before` (when given) runs under the lock once the records were read, and
// a non-zero result leaves them unwritten: the caller's own change is made
// only when the records can be. DB_OK; DB_BAD_REQUEST for a name or RB name
// the file cannot hold; DB_NO_DATABASE when the file cannot be read or
// written (the reason on standard error); DB_NOT_WRITTEN when `before`
// refused.
[[nodiscard]] uint16_t db_set_connection(void* ws, const char* name, const char* rb_name,
                                         int (*before)(void* context) = nullptr, void* context = nullptr);
