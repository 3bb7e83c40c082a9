// The one-line form in which the stand-ins keep a text in their logs and
// store files: "\" is written "\\", a tab "\t", a line feed "\n" and a
// carriage return "\r", so that a record is one line of tab-separated fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace win32 {

[[nodiscard]] inline std::string escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// The text back; nothing when an escape is cut short or unknown.
[[nodiscard]] inline std::optional<std::string> unescaped(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace win32
