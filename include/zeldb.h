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

// Fills `record` (size bytes, at least DB_CONN_RECORD_SIZE) with the record of
// the 16-character connection name that *name points to.
[[nodiscard]] uint16_t db_get(void* ws, int table, int key, const char* const* name, void* record, uint32_t size);
