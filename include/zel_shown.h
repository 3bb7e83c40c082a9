// zel_shown: a name as a message shows it. A path may hold any byte but
// "/" and NUL; one with a newline or another control character would split
// or garble the one line a message is, so such bytes are shown escaped
// (\n, \r, \t, \xNN), and the line stays one.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zel {

[[nodiscard]] inline bool has_control_chars(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

[[nodiscard]] inline std::string shown(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned{c});
            out += hex;
        }
        }
    }
    return out;
}

}  // namespace zel
