// Segment files as another build would have left them, for the tests of
// segments of another size: the record, then the trailer that names the
// segment and its size, written here from the trailer's byte layout (not by
// the library that reads it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/node_fixture.h"

namespace forgetest {

// The lock-owner segment's record as the build before its holder area made it.
constexpr uint32_t kEarlierLockOwners = 588800;
constexpr uint32_t kTrailer = 64;

// The 32-bit FNV-1a sum the trailer ends with.
inline uint32_t fnv1a(const std::string& bytes) {
    uint32_t h = 2166136261u;
    for (const char c : bytes) {
        h ^= static_cast<uint8_t>(c);
        h *= 16777619u;
    }
    return h;
}

// A segment file as a build that made its record `size` bytes long writes
// it: the record, then the trailer: "ZELSEG01", the name padded with zeros
// to 32 bytes, the size (little-endian), zeros, the sum of all before it.
inline std::string segment_file(const std::string& name, const std::string& record) {
    std::string trailer = "ZELSEG01" + name + std::string(32 - name.size(), '\0');
    const auto size = static_cast<uint32_t>(record.size());
    for (int i = 0; i < 4; ++i) trailer += static_cast<char>(size >> (8 * i));
    trailer.resize(kTrailer - 4, '\0');
    const uint32_t sum = fnv1a(trailer);
    for (int i = 0; i < 4; ++i) trailer += static_cast<char>(sum >> (8 * i));
    return record + trailer;
}

// Replaces <node>/shm/<name> by the file a build whose record is `size`
// bytes would have left: this one's bytes as far as they go, zeros after.
inline bool as_made_by_another_build(const std::string& node, const std::string& name, uint32_t size) {
    const std::string path = node + "/shm/" + name, temp = node + "/shm/.forged";
    std::string record = zeltest::read_file(path);
    if (record.size() <= kTrailer) return false;
    record.resize(record.size() - kTrailer);
    record.resize(size, '\0');
    std::ofstream(temp, std::ios::binary) << segment_file(name, record);
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace forgetest
