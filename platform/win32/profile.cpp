// Private-profile reading on Linux: see include/win_profile.h.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/names.h"
#include "win_profile.h"
#include "zel_lines.h"

namespace {

// Answers private-profile lookups from an INI file parsed into sections of key and value pairs,
// keeping one file at a time in a static cache. Each lookup and both file queries go through load,
// which stats the path and parses again only when the path, the file's presence or its identity
// has changed. Names and values are views into the cached lines, so find_value hands out a copy.
// The string call fits that value or the default to the caller's buffer, and the integer call
// converts the string call's result.
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trimmed(std::string_view s) {
    const std::size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

using win32::same_name;

// An INI file read once, whole and within its limits, and kept while the
// file stays the same: a tool that asks for many values reads it once.
struct profile {
    std::string path;
    struct stat identity {};
    bool present = false;
    std::string error;   // why it cannot be read as a whole; then it gives defaults
    std::size_t lines = 0;
    struct section {
        std::string_view name;
        std::vector<std::pair<std::string_view, std::string_view>> entries;
    };
    // Filled before any view is taken, since a later push_back could move the strings and leave
    // views dangling. Copying a parsed profile would leave the copy's views on the old lines.
    std::vector<std::string> text;   // the lines, which the views point into
    std::vector<section> sections;
};

// Device and inode show a file renamed over the old one; size and modification time show a rewrite
// in place.
bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void parse(profile& p) {
    zel::line_reader in(p.path, {PROFILE_LINE_MAX, PROFILE_LINES_MAX});
    for (std::string line; in.next(line);) p.text.push_back(std::move(line));
    p.lines = p.text.size();
    // A file that exists but cannot be opened counts as present, so its error is kept; a missing
    // one is no error.
    p.present = in.open_errno() != ENOENT && in.open_errno() != ENOTDIR;
    if (!p.present) return;
    p.error = in.error();
    // A file that fails part-way gives no values at all, though the count of lines read stays.
    if (!p.error.empty()) {
        p.text.clear();
        return;
    }
    for (std::size_t n = 0; n < p.text.size(); ++n) {
        std::string_view text = p.text[n];
        if (n == 0 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        text = trimmed(text);
        if (text.empty() || text.front() == ';') continue;
        if (text.front() == '[') {
            const std::size_t close = text.find(']');
            // Without a "]" the rest of the line is the name. In "[ Setup ] x" the bracket is at
            // 8, so seven characters are taken and trimmed to "Setup".
            p.sections.push_back({trimmed(text.substr(1, close == std::string_view::npos ? text.npos : close - 1)), {}});
            continue;
        }
        const std::size_t eq = text.find('=');
        if (eq == std::string_view::npos || p.sections.empty()) continue;
        std::string_view value = trimmed(text.substr(eq + 1));
        // Quotes go after the trimming, so blanks inside them survive. The size test keeps a lone
        // quote from matching itself.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        p.sections.back().entries.emplace_back(trimmed(text.substr(0, eq)), value);
    }
}

const profile& load(const char* file) {
    static profile cached;
    struct stat now {};
    const bool there = stat(file, &now) == 0;
    if (cached.path == file && there == cached.present && (!there || same_identity(now, cached.identity)))
        return cached;
    cached = profile{};
    cached.path = file;
    cached.identity = now;
    parse(cached);
    return cached;
}

// The value of the first key `key` in the first section `section`, or nothing.
std::optional<std::string> find_value(const char* file, std::string_view section, std::string_view key) {
    const profile& p = load(file);
    for (const profile::section& s : p.sections) {
        if (!same_name(s.name, section)) continue;
        for (const auto& [name, value] : s.entries)
            if (same_name(name, key)) return std::string(value);
        return std::nullopt;   // only the first section of that name counts
    }
    return std::nullopt;
}

}  // namespace

std::string profile_file_error(const char* file) { return file ? load(file).error : std::string(); }

std::size_t profile_line_count(const char* file) { return file ? load(file).lines : 0; }

namespace {

// Truncates to leave room for the NUL: ten characters into a buffer of 4 copy 3 and return 3.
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
    // A key with an empty value counts as found and gives an empty string, not the default.
    if (value) return copy_out(*value, buffer, size);
    std::string_view fallback = default_value ? default_value : "";
    const std::size_t last = fallback.find_last_not_of(' ');
    fallback = last == std::string_view::npos ? std::string_view{} : fallback.substr(0, last + 1);
    return copy_out(fallback, buffer, size);
}

uint32_t GetPrivateProfileIntA(const char* section, const char* key, int default_value, const char* file) {
    char text[64];
    // An absent key and an empty value both give the default, while text without digits, such as
    // "abc", gives 0.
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
        // "0x1F" gives 1, then 1 * 16 + 15 = 31; "12ab" stops at the "a" and gives 12.
        result = result * base + digit;
    }
    return negative ? 0u - result : result;
}
