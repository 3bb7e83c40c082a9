// Registry calls over the registry store (see include/win_registry.h).
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/reg_store.h"
#include "win_registry.h"
#include "zel_test_hooks.h"

namespace {

// Turns registry handles into full key paths and carries out each call on a freshly loaded store.
// A handle stands for a path and the access asked for, not for data, so its key is looked up again
// at each use. Opening and querying only load the store, while creating a key and setting a value
// go through winreg::update(), which locks and saves. The handle table is shared by the threads of
// the process under its own mutex, and the calls here do not hold that mutex while they work on
// the store.
struct open_key {
    std::string path;
    REGSAM access = 0;
};

// Handle n is slot n - 1; the predefined roots lie far above any slot.
std::mutex g_table_lock;
// A closed handle leaves an empty slot, so the numbers of the other open handles stay as they are.
std::vector<std::optional<open_key>> g_table;

constexpr REGSAM WRITE_ACCESS = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

// Returns a copy, so the caller can go on without the lock while another thread closes the handle
// or makes the table grow.
std::optional<open_key> handle_key(HKEY key) {
    const auto h = reinterpret_cast<uintptr_t>(key);
    // The predefined roots need no opening and carry full access.
    if (std::string_view root = winreg::root_name(h); !root.empty()) return open_key{std::string(root), KEY_ALL_ACCESS};
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (h == 0 || h > g_table.size()) return std::nullopt;
    return g_table[h - 1];
}

HKEY new_handle(open_key k) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    // The first empty slot is used again: with handles 1 and 3 open and 2 closed, the next handle
    // is 2.
    for (size_t i = 0; i < g_table.size(); ++i) {
        if (!g_table[i]) {
            g_table[i] = std::move(k);
            return reinterpret_cast<HKEY>(i + 1);
        }
    }
    g_table.push_back(std::move(k));
    return reinterpret_cast<HKEY>(g_table.size());
}

// The full path of key\sub_key, or ERROR_INVALID_HANDLE / ERROR_INVALID_PARAMETER.
LONG full_path(HKEY key, LPCSTR sub_key, std::string& path) {
    const std::optional<open_key> base = handle_key(key);
    if (!base) return ERROR_INVALID_HANDLE;
    std::vector<std::string> parts;
    // A null or empty sub-key gives no parts, so the path is that of the handle's own key.
    if (!winreg::split_path(sub_key ? sub_key : "", parts)) return ERROR_INVALID_PARAMETER;
    path = base->path;
    for (const std::string& part : parts) path += "\\" + part;
    return path.size() > winreg::MAX_KEY_PATH ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// A null name and an empty one mean the same value, stored under "".
std::string_view value_name_of(LPCSTR name) { return name ? name : ""; }

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM desired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string path;
    if (LONG rc = full_path(key, sub_key, path); rc != ERROR_SUCCESS) return rc;
    // Asking for write access fails here already when the store cannot be changed, so the caller
    // learns it before its first write.
    if ((desired & WRITE_ACCESS) && !winreg::writable()) return ERROR_ACCESS_DENIED;
    winreg::store s;
    if (LONG rc = winreg::load(s); rc != ERROR_SUCCESS) return rc;
    const bool root = path.find('\\') == std::string::npos;
    const winreg::key* found = winreg::find_key(s, path);
    // A root can be opened even when the store holds no key for it; the handle then carries the
    // name from root_name().
    if (!found && !root) return ERROR_FILE_NOT_FOUND;
    *result = new_handle(open_key{found ? found->path : path, desired});
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPSTR, DWORD, REGSAM desired, SECURITY_ATTRIBUTES*,
                     PHKEY result, DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::string path;
    if (LONG rc = full_path(key, sub_key, path); rc != ERROR_SUCCESS) return rc;
    std::string stored;
    bool created = false;
    const LONG rc = winreg::update([&](winreg::store& s, bool& changed) {
        const winreg::key& k = winreg::make_key(s, path, &created);
        // The path is copied out because the store is gone once update() returns. It has the
        // spelling first stored, which may differ in case from the one asked for.
        stored = k.path;
        // Opening a key that exists leaves the file unwritten.
        changed = created;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = new_handle(open_key{stored, desired});
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
    const std::optional<open_key> k = handle_key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (!(k->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    winreg::store s;
    if (LONG rc = winreg::load(s); rc != ERROR_SUCCESS) return rc;
    winreg::key* found = winreg::find_key(s, k->path);
    const winreg::value* v = found ? winreg::find_value(*found, value_name_of(value_name)) : nullptr;
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    const auto length = static_cast<DWORD>(v->data.size());
    // With a buffer of 4 bytes and a value of 10, *size becomes 10 and the buffer is left
    // untouched, so the caller can retry with enough room. Without a buffer, the call just reports
    // type and length.
    if (data && *size < length) {
        *size = length;
        return ERROR_MORE_DATA;
    }
    if (data && length) std::memcpy(data, v->data.data(), length);
    if (size) *size = length;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    const std::optional<open_key> k = handle_key(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (!(k->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if (!data && size) return ERROR_INVALID_PARAMETER;
    const std::string_view name = value_name_of(value_name);
    if (name.size() > winreg::MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
    if (const char* fail = ZEL_TEST_HOOK("ZEL_REGISTRY_FAIL_SET"); fail && winreg::same_name(fail, name))
        return ERROR_ACCESS_DENIED;
    return winreg::update([&](winreg::store& s, bool& changed) {
        winreg::key* found = winreg::find_key(s, k->path);
        // The key may have gone from the store since the handle was opened, and is then not made
        // anew. A root has no backslash in its path and is created when its first value is set.
        if (!found && k->path.find('\\') != std::string::npos) return ERROR_FILE_NOT_FOUND;
        winreg::key& target = found ? *found : winreg::make_key(s, k->path, nullptr);
        winreg::value* v = winreg::find_value(target, name);
        if (!v) {
            // The type given here is a placeholder; new and existing values alike get type and
            // data below.
            target.values.push_back(winreg::value{std::string(name), 0, {}});
            v = &target.values.back();
        }
        v->type = type;
        v->data.assign(data, data + size);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegCloseKey(HKEY key) {
    const auto h = reinterpret_cast<uintptr_t>(key);
    if (!winreg::root_name(h).empty()) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (h == 0 || h > g_table.size() || !g_table[h - 1]) return ERROR_INVALID_HANDLE;
    g_table[h - 1].reset();
    return ERROR_SUCCESS;
}
