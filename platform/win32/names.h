// Names in Windows facilities (INI sections and keys, DDE services, Program
// Manager groups and items, registry keys and values) match without regard
// to ASCII case.
#pragma once

#include <string_view>

namespace win32 {

[[nodiscard]] constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

[[nodiscard]] inline bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

}  // namespace win32
