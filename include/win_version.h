// The version query, as the setup utilities call it.
//
// Linux runs no Windows version: the facts come from a file named by
// ZEL_OSVERSION, one "name value" pair per line:
//   platform  WIN32s | WIN32_WINDOWS | WIN32_NT (or 0, 1, 2)
//   major, minor, build       numbers
//   csd                       the service-pack text (rest of the line)
//   servicepack               major.minor
//   suite                     the suite mask (decimal or 0x...)
//   producttype               1 workstation, 2 domain controller, 3 server
//   extended                  yes | no: whether the extended structure is filled
// Without the variable, or with a file that cannot be read or does not
// parse, every query fails, as both queries did on a machine that could not
// say.
#pragma once

#include "win_registry.h"

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};

static_assert(sizeof(OSVERSIONINFOA) == 148);
static_assert(sizeof(OSVERSIONINFOEXA) == 156);

// Fills the structure whose size field says which of the two it is: 148 the
// plain one, 156 the extended one (a pointer to an OSVERSIONINFOEXA passed as
// this type, as callers do). Returns 0 on failure.
[[nodiscard]] BOOL GetVersionExA(OSVERSIONINFOA* info);
