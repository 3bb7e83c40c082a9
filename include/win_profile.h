// Private-profile (INI file) reading, as the setup utilities call it.
//
// The Windows rules the utilities rely on: section and key names match
// without regard to case and without their surrounding blanks; the first
// matching section and, in it, the first matching key win; a value loses
// its surrounding blanks and one pair of enclosing quotes (" or '); a value
// longer than the buffer is cut to size - 1 characters; a missing file,
// section or key gives the default (its trailing blanks cut); lines may end
// in CR LF; lines beginning with ";" are comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Copies the value (or the default) into buffer, always terminated when size
// is not 0, and returns the number of characters copied. Listing the
// sections or keys (a null section or key) is not offered: it gives "".
uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* default_value,
                                  char* buffer, uint32_t size, const char* file);

// The value read as an integer: leading blanks, a sign, then decimal digits or
// "0x" and hex digits, up to the first other character, kept to 32 bits; text
// without digits gives 0; a missing or empty value gives the default.
[[nodiscard]] uint32_t GetPrivateProfileIntA(const char* section, const char* key, int default_value, const char* file);

// An INI file is read whole, once while it stays the same, with lines of at
// most PROFILE_LINE_MAX characters and at most PROFILE_LINES_MAX lines. A
// file that breaks these (or a folder, or one that cannot be read) gives
// every value its default; profile_file_error names the file and the line.
constexpr std::size_t PROFILE_LINE_MAX = 1024;
constexpr std::size_t PROFILE_LINES_MAX = 65536;

// Why the file cannot be read as a whole; empty when it can or is missing.
[[nodiscard]] std::string profile_file_error(const char* file);

// The lines the file holds (0 when missing or unreadable).
[[nodiscard]] std::size_t profile_line_count(const char* file);
