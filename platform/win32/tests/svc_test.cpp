// The Service Control Manager stand-in: services recorded in the registry
// store with the errors of their creation.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/registry_fixture.h"
#include "win_svc.h"

namespace {

using zeltest::dword;
using zeltest::reg_get;
using zeltest::sz;

// Creates a service as the TP setup does; returns 0 or the error.
DWORD create_service(const char* name, const char* path) {
    // A manager that cannot be opened and a service that cannot be created are reported the same
    // way, as the error number, so a test cannot tell from the result which call failed.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return GetLastError();
    SC_HANDLE service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    // Read before the handles are closed, since a later call may replace the last error.
    const DWORD error = service ? 0 : GetLastError();
    if (service) {
        EXPECT_TRUE(CloseServiceHandle(service));
    }
    EXPECT_TRUE(CloseServiceHandle(manager));
    return error;
}

TEST(service_manager, a_service_is_recorded_with_its_settings_and_runs_as_local_system) {
    zeltest::temp_registry reg;
    ASSERT_EQ(create_service("MYTP", "/opt/tp/server"), 0u);
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\MYTP";
    struct row {
        const char* name;
        DWORD type;
        std::vector<uint8_t> data;
    };
    // The numbers are the constants passed by create_service: 0x10 for a process of its own, 3 for
    // a start on demand and 1 for normal error control. LocalSystem has to appear although the
    // account was passed as null.
    const row rows[] = {
        {"Type", REG_DWORD, dword(0x10)},
        {"Start", REG_DWORD, dword(3)},
        {"ErrorControl", REG_DWORD, dword(1)},
        {"ImagePath", REG_EXPAND_SZ, sz("/opt/tp/server")},
        {"DisplayName", REG_SZ, sz("MYTP")},
        {"ObjectName", REG_SZ, sz("LocalSystem")},
    };
    for (const row& r : rows) {
        const auto v = reg_get(key, r.name);
        EXPECT_EQ(v.type, r.type) << r.name;
        EXPECT_EQ(v.data, r.data) << r.name;
    }
}

TEST(service_manager, creation_errors) {
    zeltest::temp_registry reg;
    ASSERT_EQ(create_service("EXISTING", "/bin/true"), 0u);
    struct row {
        const char* name;
        const char* path;
        DWORD error;
    };
    // One character over the 256 that Windows allows for a service name. The string has to outlive
    // rows, which keeps only a pointer into it.
    const std::string long_name(257, 'N');
    // Each row breaks a single rule, so the error expected does not depend on the order in which
    // the rules are checked.
    const row rows[] = {
        {"EXISTING", "/bin/true", ERROR_SERVICE_EXISTS},
        {"existing", "/bin/true", ERROR_SERVICE_EXISTS},  // names are not case-sensitive
        {"NEW", "", ERROR_INVALID_PARAMETER},
        {"NEW", nullptr, ERROR_INVALID_PARAMETER},
        {"", "/bin/true", ERROR_INVALID_NAME},
        {"A\\B", "/bin/true", ERROR_INVALID_NAME},
        {"A/B", "/bin/true", ERROR_INVALID_NAME},
        {long_name.c_str(), "/bin/true", ERROR_INVALID_NAME},
    };
    for (const row& r : rows) EXPECT_EQ(create_service(r.name, r.path), r.error) << r.name;
    // No refused call may leave a key behind. A would appear if the name A\B had been used as a
    // registry path.
    EXPECT_FALSE(zeltest::reg_key_exists("SYSTEM\\CurrentControlSet\\Services\\NEW"));
    EXPECT_FALSE(zeltest::reg_key_exists("SYSTEM\\CurrentControlSet\\Services\\A"));
}

TEST(service_manager, the_database_lock_excludes_a_second_holder_until_released) {
    zeltest::temp_registry reg;
    SC_HANDLE first = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE second = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(first && second);
    // The lock covers the database and not one manager handle: taken through first, it also shuts
    // out second.
    SC_LOCK held = LockServiceDatabase(first);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(LockServiceDatabase(second), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
    EXPECT_TRUE(UnlockServiceDatabase(held));
    // The handle that was refused before succeeds now, so the refusal left nothing behind that
    // blocks it.
    SC_LOCK again = LockServiceDatabase(second);
    EXPECT_NE(again, nullptr);
    EXPECT_TRUE(UnlockServiceDatabase(again));
    EXPECT_TRUE(CloseServiceHandle(first));
    EXPECT_TRUE(CloseServiceHandle(second));
}

TEST(service_manager, a_store_that_cannot_be_written_refuses_the_manager_and_injected_errors_arrive) {
    zeltest::temp_registry reg;
    // Written first so that there is a store to make read-only.
    ASSERT_EQ(zeltest::reg_put("SOFTWARE", "V", REG_SZ, sz("v")), ERROR_SUCCESS);
    reg.set_read_only(true);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Connecting asks for no right to create services, so a store that can only be read is enough.
    SC_HANDLE reader = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    EXPECT_NE(reader, nullptr);
    EXPECT_TRUE(CloseServiceHandle(reader));
    reg.set_read_only(false);

    // The variable holds the error that creation is to fail with. 5 is also the number of
    // ERROR_ACCESS_DENIED, so the store had to become writable again first, or the error could
    // have come from there.
    setenv("ZEL_SCM_FAIL_CREATE", "5", 1);
    EXPECT_EQ(create_service("INJECTED", "/bin/true"), 5u);
    // The environment lasts for the whole process, so later creations would fail too.
    unsetenv("ZEL_SCM_FAIL_CREATE");
    EXPECT_FALSE(zeltest::reg_key_exists("SYSTEM\\CurrentControlSet\\Services\\INJECTED"));
}

}  // namespace
