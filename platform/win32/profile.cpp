// Private-profile reading on Linux: see include/win_profile.h.
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/names.h"
#include "win_profile.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trimmed(std::string_view s) {
    const std::size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

using win32::same_name;

// The value of the first key `key` in the first section `section`, or nothing.
std::optional<std::string> find_value(const char* file, std::string_view section, std::string_view key) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    bool in_section = false;
    bool seen_section = false;
    bool first_line = true;
    while (std::getline(in, line)) {
        std::string_view text = line;
        if (first_line && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        first_line = false;
        text = trimmed(text);
        if (text.empty() || text.front() == ';') continue;
        if (text.front() == '[') {
            if (in_section) return std::nullopt;  // only the first section of that name counts
            const std::size_t close = text.find(']');
            const std::string_view name = trimmed(text.substr(1, close == std::string_view::npos ? text.npos : close - 1));
            in_section = !seen_section && same_name(name, section);
            seen_section = seen_section || in_section;
            continue;
        }
        if (!in_section) continue;
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos || !same_name(trimmed(text.substr(0, eq)), key)) continue;
        std::string_view value = trimmed(text.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

uint32_t copy_out(std::string_view value, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    const std::size_t n = value.size() < size - 1 ? value.size() : size - 1;
    if (n > 0) std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t GetPrivateProfileStringA(const char* section, const char* key, const char* default_value, char* buffer,
                                  uint32_t size, const char* file) {
    std::optional<std::string> value;
    if (section && key && file) value = find_value(file, trimmed(section), trimmed(key));
    if (value) return copy_out(*value, buffer, size);
    std::string_view fallback = default_value ? default_value : "";
    const std::size_t last = fallback.find_last_not_of(' ');
    fallback = last == std::string_view::npos ? std::string_view{} : fallback.substr(0, last + 1);
    return copy_out(fallback, buffer, size);
}

uint32_t GetPrivateProfileIntA(const char* section, const char* key, int default_value, const char* file) {
    char text[64];
    if (GetPrivateProfileStringA(section, key, "", text, sizeof text, file) == 0)
        return static_cast<uint32_t>(default_value);
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    uint32_t result = 0;  // wraps at 32 bits, as the call's unsigned result does
    for (;; ++p) {
        uint32_t digit;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<uint32_t>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = static_cast<uint32_t>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = static_cast<uint32_t>(*p - 'A' + 10);
        else
            break;
        result = result * base + digit;
    }
    return negative ? 0u - result : result;
}
