// The registry store behind win_registry.h and win_svc.h: every key with its
// full path ("HKEY_LOCAL_MACHINE\SYSTEM\...") and its values, in one file.
//
// File layout, integers little-endian: "ZREG", u32 format version 1, u32 key
// count; per key: u16 path length, the path, u32 value count; per value:
// u16 name length, the name, u32 type, u32 data length, the data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/names.h"

namespace winreg {

struct value {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct key {
    std::string path;  // full path, as first written
    std::vector<value> values;  // in the order first set
};

struct store {
    std::vector<key> keys;  // ancestors before descendants
};

constexpr size_t MAX_KEY_PART = 255;
constexpr size_t MAX_KEY_PATH = UINT16_MAX;  // a full path's length is stored in 16 bits
constexpr size_t MAX_VALUE_NAME = 16383;
constexpr size_t MAX_STORE_SIZE = 64 << 20;  // the largest store file load() reads

// The store file.
[[nodiscard]] std::string store_path();
// Why the last load or update of this thread failed ("REASON: PATH"); ""
// when it did not fail on the store file.
[[nodiscard]] std::string last_fault();

// Names compare without regard to case (ASCII).
using win32::same_name;

// Splits "A\B\C" into its parts; false for an empty part or one too long.
// An empty text gives no parts.
[[nodiscard]] bool split_path(std::string_view path, std::vector<std::string>& parts);

// The root key named by a predefined handle value, or "" for any other.
[[nodiscard]] std::string_view root_name(uintptr_t handle);

// Whether a change of the store would be allowed.
[[nodiscard]] bool writable();

// The ProductType text of the system that the version facts describe
// (ZEL_OSVERSION's producttype): "LanmanNT" for 2, "ServerNT" for 3,
// otherwise "WinNT".
[[nodiscard]] std::string product_type_text();

// Reads the store (a missing file is a new store, which holds the keys the
// system provides: the environment, services and product-options keys): a
// Windows error code.
[[nodiscard]] int32_t load(store& s);

// Under the store's lock: loads it, runs change, and when change returns
// ERROR_SUCCESS with *changed set, writes the store beside the old one, makes
// it durable and renames it over the old. A change that would make the store
// larger than load() reads is not written: ERROR_NOT_ENOUGH_MEMORY. Returns
// change's result or the load/save error.
[[nodiscard]] int32_t update(const std::function<int32_t(store&, bool& changed)>& change);

[[nodiscard]] key* find_key(store& s, std::string_view path);
[[nodiscard]] value* find_value(key& k, std::string_view name);

// Finds or creates the key and the keys above it; *created tells whether the
// key itself was new.
key& make_key(store& s, std::string_view path, bool* created);

// Value data: a REG_DWORD's four bytes (little-endian) and back, and a text
// with its terminating zero.
[[nodiscard]] std::vector<uint8_t> dword_data(uint32_t v);
[[nodiscard]] bool dword_of(const std::vector<uint8_t>& data, uint32_t& v);
[[nodiscard]] std::vector<uint8_t> text_data(std::string_view text);

// Serialised form, for the store file (false when the bytes do not parse).
[[nodiscard]] std::vector<uint8_t> encode(const store& s);
[[nodiscard]] bool decode(const std::vector<uint8_t>& bytes, store& s);

}  // namespace winreg
