// A fresh registry store in a temporary folder, named by ZEL_REGISTRY for the
// life of the fixture, with helpers that read and write values through the
// registry calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win_registry.h"

namespace zeltest {

class temp_registry {
public:
    temp_registry();
    ~temp_registry();
    temp_registry(const temp_registry&) = delete;
    temp_registry& operator=(const temp_registry&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& store() const { return store_; }
    // Takes the owner's write permission from the store file, or gives it back.
    void set_read_only(bool read_only) const;

private:
    std::string dir_;
    std::string store_;
};

struct reg_value {
    LONG rc = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    std::vector<uint8_t> data;
};

// A value of a key under HKEY_LOCAL_MACHINE.
reg_value reg_get(const std::string& key, const std::string& name);
LONG reg_put(const std::string& key, const std::string& name, DWORD type, const std::vector<uint8_t>& data);
bool reg_key_exists(const std::string& key);

std::vector<uint8_t> bytes_of(const std::string& s);  // the characters, no zero added
std::vector<uint8_t> sz(const std::string& s);        // the characters and a zero
std::vector<uint8_t> dword(uint32_t v);               // four bytes, little-endian

}  // namespace zeltest
