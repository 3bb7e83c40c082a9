// The Service Control Manager, as the setup utilities call it.
//
// A stand-in over the registry store (win_registry.h): a service is recorded
// as the key SYSTEM\CurrentControlSet\Services\<name> under
// HKEY_LOCAL_MACHINE with its Type, Start, ErrorControl, ImagePath,
// DisplayName and ObjectName values; it is never started. The database lock
// is a kernel file lock beside the store, released when its holder ends.
//
// For tests: ZEL_SCM_FAIL_CREATE=<error number> makes CreateServiceA fail
// with that error.
#pragma once

#include "win_registry.h"

constexpr DWORD ERROR_SERVICE_DATABASE_LOCKED = 1055;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using SC_LOCK = void*;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// The key under HKEY_LOCAL_MACHINE that holds the services.
constexpr const char* SERVICES_KEY = "SYSTEM\\CurrentControlSet\\Services";

[[nodiscard]] DWORD GetLastError();
void SetLastError(DWORD error);

[[nodiscard]] SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD desired);
[[nodiscard]] SC_LOCK LockServiceDatabase(SC_HANDLE manager);
[[nodiscard]] BOOL UnlockServiceDatabase(SC_LOCK lock);
[[nodiscard]] SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name, DWORD desired,
                         DWORD service_type, DWORD start_type, DWORD error_control, LPCSTR binary_path,
                         LPCSTR load_order_group, DWORD* tag_id, LPCSTR dependencies, LPCSTR account,
                         LPCSTR password);
[[nodiscard]] BOOL CloseServiceHandle(SC_HANDLE handle);
