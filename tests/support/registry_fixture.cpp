/*
 * Points the registry calls at a store file through the process-wide ZEL_REGISTRY, so one fixture
 * should live at a time. The free functions share no handle: each opens its key under
 * HKEY_LOCAL_MACHINE and closes it before returning. Failures come back as results, leaving the
 * test to judge them.
 */
#include "tests/support/registry_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace zeltest {

temp_registry::temp_registry() {
    store_ = dir_ + "/registry";
    setenv("ZEL_REGISTRY", store_.c_str(), 1);
}

temp_registry::~temp_registry() {
    unsetenv("ZEL_REGISTRY");
}

void temp_registry::set_read_only(bool read_only) const { chmod(store_.c_str(), read_only ? 0400 : 0600); }

reg_value reg_get(const std::string& key, const std::string& name) {
    reg_value v;
    HKEY k{};
    v.rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k);
    if (v.rc != ERROR_SUCCESS) return v;
    DWORD size = 0;
    // Asks for the size alone, so that the buffer can be sized before the second call fills it; rc
    // keeps the result of the last step reached.
    v.rc = RegQueryValueExA(k, name.c_str(), nullptr, &v.type, nullptr, &size);
    if (v.rc == ERROR_SUCCESS) {
        v.data.resize(size);
        v.rc = RegQueryValueExA(k, name.c_str(), nullptr, &v.type, v.data.data(), &size);
    }
    // The key was only read.
    (void)RegCloseKey(k);
    return v;
}

LONG reg_put(const std::string& key, const std::string& name, DWORD type, const std::vector<uint8_t>& data) {
    HKEY k{};
    // Opens the key when it exists and creates it otherwise, so a test needs no setup.
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(k, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    // The value's own result is what counts.
    (void)RegCloseKey(k);
    return rc;
}

bool reg_key_exists(const std::string& key) {
    HKEY k{};
    // Any failure to open counts as absent, not just a missing key.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return false;
    // The key was only read.
    (void)RegCloseKey(k);
    return true;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> sz(const std::string& s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

std::vector<uint8_t> dword(uint32_t v) {
    // Lowest byte first whatever the host's order: 0x01020304 gives 04 03 02 01.
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

}  // namespace zeltest
