// Service Control Manager stand-in (see include/win_svc.h): services are
// recorded in the registry store and never run.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/durable_file.h"
#include "platform/win32/reg_store.h"
#include "win_svc.h"
#include "zel_test_hooks.h"

namespace {

// Hands out manager and service handles and records a new service as a key with values in the
// registry store. A caller opens the manager, may take the database lock, creates services with
// the manager handle and closes each handle it got. Handles live in a table shared by the threads
// of the process, while the last error belongs to each thread. A failing call sets that error
// through fail(); a successful one leaves the former value in place.
thread_local DWORD g_last_error = 0;

enum class handle_kind { manager, service };

std::mutex g_table_lock;
// The address of each element serves as the handle, which stays the same when the vector itself
// grows.
std::vector<handle_kind*> g_handles;  // owned; a closed handle's slot is null

SC_HANDLE new_handle(handle_kind kind) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    auto* h = new handle_kind(kind);
    g_handles.push_back(h);
    return reinterpret_cast<SC_HANDLE>(h);
}

bool is_handle(SC_HANDLE handle, handle_kind kind) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    // The caller's handle is only compared with the live addresses and not followed, so a closed
    // or made-up one gives false instead of a read of freed memory.
    for (handle_kind* h : g_handles)
        if (h && reinterpret_cast<SC_HANDLE>(h) == handle) return *h == kind;
    return false;
}

constexpr size_t MAX_SERVICE_NAME = 256;

// Sets the error and passes the result through, so that a failing call can end in one return
// statement.
template <typename T>
T fail(DWORD error, T result) {
    g_last_error = error;
    return result;
}

using winreg::dword_data;
using winreg::text_data;

}  // namespace

DWORD GetLastError() { return g_last_error; }
void SetLastError(DWORD error) { g_last_error = error; }

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD desired) {
    // Only the local machine and its active database exist here.
    if ((machine && *machine) || (database && *database && std::strcmp(database, "ServicesActive") != 0))
        return fail<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    const DWORD change = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK;
    if ((desired & change) && !winreg::writable()) return fail<SC_HANDLE>(ERROR_ACCESS_DENIED, nullptr);
    // The store is loaded only to see whether it can be read and is then dropped: a damaged file
    // shows when the manager is opened.
    winreg::store s;
    if (LONG rc = winreg::load(s); rc != ERROR_SUCCESS) return fail<SC_HANDLE>(static_cast<DWORD>(rc), nullptr);
    return new_handle(handle_kind::manager);
}

SC_LOCK LockServiceDatabase(SC_HANDLE manager) {
    if (!is_handle(manager, handle_kind::manager)) return fail<SC_LOCK>(ERROR_INVALID_HANDLE, nullptr);
    // This lock is apart from the ".lock" that update() takes, so the holder can still call
    // CreateServiceA() without waiting for itself. It does not wait: a second caller gets an error
    // at once.
    auto* lock = new win32::file_lock(winreg::store_path() + ".scmlock", win32::file_lock::wait::no);
    if (lock->held()) return lock;
    // EAGAIN means that someone else holds the lock; other errors mean that it could not be taken
    // at all. The answer is saved before the object is deleted.
    const bool taken = lock->error() == EAGAIN;
    delete lock;
    return fail<SC_LOCK>(taken ? ERROR_SERVICE_DATABASE_LOCKED : ERROR_ACCESS_DENIED, nullptr);
}

// The pointer must come from LockServiceDatabase() and be given back once, since it is deleted
// here.
BOOL UnlockServiceDatabase(SC_LOCK lock) {
    if (!lock) return fail<BOOL>(ERROR_INVALID_HANDLE, 0);
    delete static_cast<win32::file_lock*>(lock);  // gives the kernel lock back
    return 1;
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name, DWORD, DWORD service_type,
                         DWORD start_type, DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                         DWORD*, LPCSTR, LPCSTR account, LPCSTR) {
    if (!is_handle(manager, handle_kind::manager)) return fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
    const std::string name = service_name ? service_name : "";
    // The name becomes the last part of a registry path, where a backslash would make a key below
    // another service's: "a\b" would land under "a".
    if (name.empty() || name.size() > MAX_SERVICE_NAME || name.find_first_of("\\/") != std::string::npos)
        return fail<SC_HANDLE>(static_cast<DWORD>(ERROR_INVALID_NAME), nullptr);
    const bool type_ok = service_type == SERVICE_WIN32_OWN_PROCESS || service_type == SERVICE_WIN32_SHARE_PROCESS;
    // DWORD is unsigned, so the start type and error control need only an upper bound.
    if (!binary_path || !*binary_path || !type_ok || start_type > SERVICE_DISABLED ||
        error_control > SERVICE_ERROR_CRITICAL)
        return fail<SC_HANDLE>(static_cast<DWORD>(ERROR_INVALID_PARAMETER), nullptr);
    // The hook's text is read as a decimal error code, so 5 makes the call fail with last error 5
    // before the store is touched.
    if (const char* injected = ZEL_TEST_HOOK("ZEL_SCM_FAIL_CREATE"); injected && *injected)
        return fail<SC_HANDLE>(static_cast<DWORD>(std::strtoul(injected, nullptr, 10)), nullptr);

    const std::string path = "HKEY_LOCAL_MACHINE\\" + std::string(SERVICES_KEY) + "\\" + name;
    const LONG rc = winreg::update([&](winreg::store& s, bool& changed) {
        // The check runs inside update(), under the store's lock, so two processes creating the
        // same service cannot both find it missing.
        if (winreg::find_key(s, path)) return static_cast<LONG>(ERROR_SERVICE_EXISTS);
        winreg::key& k = winreg::make_key(s, path, nullptr);
        // A null or empty display name is stored as the service name, and a null or empty account
        // as LocalSystem. "Group" is added only when one is given.
        k.values = {
            {"Type", REG_DWORD, dword_data(service_type)},
            {"Start", REG_DWORD, dword_data(start_type)},
            {"ErrorControl", REG_DWORD, dword_data(error_control)},
            {"ImagePath", REG_EXPAND_SZ, text_data(binary_path)},
            {"DisplayName", REG_SZ, text_data(display_name && *display_name ? display_name : name)},
            {"ObjectName", REG_SZ, text_data(account && *account ? account : "LocalSystem")},
        };
        if (load_order_group && *load_order_group) k.values.push_back({"Group", REG_SZ, text_data(load_order_group)});
        changed = true;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return fail<SC_HANDLE>(static_cast<DWORD>(rc), nullptr);
    return new_handle(handle_kind::service);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    // The loop variable is a reference to the pointer, so that the slot itself becomes null and a
    // repeated close does not delete the object twice.
    for (handle_kind*& h : g_handles) {
        if (h && reinterpret_cast<SC_HANDLE>(h) == handle) {
            delete h;
            h = nullptr;
            return 1;
        }
    }
    return fail<BOOL>(ERROR_INVALID_HANDLE, 0);
}
