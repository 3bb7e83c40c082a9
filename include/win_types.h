// The Windows base types that the setup utilities' Win32 calls share, defined
// once for every win_*.h header.
#pragma once

#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using LONG = int32_t;
using BOOL = int;
using LPBYTE = BYTE*;
using LPCSTR = const char*;
using LPSTR = char*;
using HWND = void*;
