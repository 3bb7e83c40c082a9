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
constexpr size_t MAX_VALUE_NAME = 16383;

// The store file.
std::string store_path();

// Names compare without regard to case (ASCII).
bool same_name(std::string_view a, std::string_view b);

// Splits "A\B\C" into its parts; false for an empty part or one too long.
// An empty text gives no parts.
bool split_path(std::string_view path, std::vector<std::string>& parts);

// The root key named by a predefined handle value, or "" for any other.
std::string_view root_name(uintptr_t handle);

// Whether a change of the store would be allowed.
bool writable();

// Reads the store (a missing file is an empty store): a Windows error code.
int32_t load(store& s);

// Under the store's lock: loads it, runs change, and when change returns
// ERROR_SUCCESS with *changed set, writes the store beside the old one, makes
// it durable and renames it over the old. Returns change's result or the
// load/save error.
int32_t update(const std::function<int32_t(store&, bool& changed)>& change);

key* find_key(store& s, std::string_view path);
value* find_value(key& k, std::string_view name);

// Finds or creates the key and the keys above it; *created tells whether the
// key itself was new.
key& make_key(store& s, std::string_view path, bool* created);

// Serialised form, for the store file (false when the bytes do not parse).
std::vector<uint8_t> encode(const store& s);
bool decode(const std::vector<uint8_t>& bytes, store& s);

}  // namespace winreg
