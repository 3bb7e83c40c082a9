// Version query over the configured facts (see include/win_version.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/win32/reg_store.h"
#include "win_svc.h"
#include "win_version.h"
#include "zel_lines.h"

namespace {

// Answers version queries from a small text file that the ZEL_OSVERSION variable names. read_facts
// starts from the defaults in version_facts, replaces them line by line and gives up at the first
// line it cannot use. Both public functions read the file anew on each call; without usable facts
// GetVersionExA fails, while product_type_text falls back to WinNT.
constexpr std::size_t FACTS_LINE_MAX = 255;
constexpr std::size_t FACTS_LINES_MAX = 1024;

// A fact the file leaves out keeps the value given here, so a file of comments alone describes an
// NT system of version 0.0.
struct version_facts {
    DWORD platform = VER_PLATFORM_WIN32_NT;
    DWORD major = 0, minor = 0, build = 0;
    std::string csd;
    WORD sp_major = 0, sp_minor = 0, suite = 0;
    BYTE product_type = 0;
    bool extended = true;
};

// Takes the whole text as one number up to max. Base 0 reads decimal, 0x hex and octal after a
// leading 0, so 010 is 8. strtoul accepts a minus and wraps the value round, so a text starting
// with one is refused. out may have changed even when the result is false.
bool number(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && out <= max && text[0] != '-';
}

// A line the facts cannot take: named with its file and number, once per
// process (the query reads the file again for each call).
bool unusable(const char* path, std::size_t number, const std::string& line) {
    static bool told = false;
    if (!told)
        std::fprintf(stderr,
                     "ZEL_OSVERSION: %s:%zu: cannot use \"%s\": a fact is one of platform WIN32s|WIN32_WINDOWS|WIN32_NT|N, "
                     "major|minor|build N, csd TEXT (127 characters), servicepack N.N, suite N (16 bits), "
                     "producttype N (8 bits), extended yes|no\n",
                     path, number, line.c_str());
    told = true;
    // Always false, so that read_facts can report the line and give up in one return statement.
    return false;
}

bool read_facts(version_facts& f) {
    const char* path = std::getenv("ZEL_OSVERSION");
    // An unset and an empty variable both mean that no facts are configured, which is not worth a
    // message.
    if (!path || !*path) return false;
    // Eight facts a line each, with comments: a longer file is not a facts file.
    zel::line_reader in(path, {FACTS_LINE_MAX, FACTS_LINES_MAX});
    std::string line;
    while (in.next(line)) {
        std::istringstream words(line);
        std::string name, text;
        if (!(words >> name) || name[0] == '#') continue;
        // The text is the rest of the line with its inner blanks, so a csd may have several words.
        // With nothing after the name it stays empty, which csd accepts and the numbers refuse.
        std::getline(words >> std::ws, text);
        unsigned long n = 0, m = 0;
        if (name == "platform") {
            if (text == "WIN32s") f.platform = VER_PLATFORM_WIN32s;
            else if (text == "WIN32_WINDOWS") f.platform = VER_PLATFORM_WIN32_WINDOWS;
            else if (text == "WIN32_NT") f.platform = VER_PLATFORM_WIN32_NT;
            else if (number(text, 0xFFFFFFFFul, n)) f.platform = static_cast<DWORD>(n);
            else return unusable(path, in.line_number(), line);
        } else if (name == "major" || name == "minor" || name == "build") {
            if (!number(text, 0xFFFFFFFFul, n)) return unusable(path, in.line_number(), line);
            (name == "major" ? f.major : name == "minor" ? f.minor : f.build) = static_cast<DWORD>(n);
        } else if (name == "csd") {
            // 127 characters and a zero fill the 128 bytes of szCSDVersion; GetVersionExA copies
            // the text relying on this limit.
            if (text.size() > 127) return unusable(path, in.line_number(), line);
            f.csd = text;
        } else if (name == "servicepack") {
            // Split at the first dot: 4.10 gives 4 and 10. A plain 4 has no dot, and 4.1.2 leaves
            // 1.2, which is no number, so both are refused.
            const size_t dot = text.find('.');
            if (dot == std::string::npos || !number(text.substr(0, dot), 0xFFFF, n) ||
                !number(text.substr(dot + 1), 0xFFFF, m))
                return unusable(path, in.line_number(), line);
            f.sp_major = static_cast<WORD>(n);
            f.sp_minor = static_cast<WORD>(m);
        } else if (name == "suite") {
            if (!number(text, 0xFFFF, n)) return unusable(path, in.line_number(), line);
            f.suite = static_cast<WORD>(n);
        } else if (name == "producttype") {
            if (!number(text, 0xFF, n)) return unusable(path, in.line_number(), line);
            f.product_type = static_cast<BYTE>(n);
        } else if (name == "extended") {
            if (text != "yes" && text != "no") return unusable(path, in.line_number(), line);
            f.extended = text == "yes";
        } else {
            return unusable(path, in.line_number(), line);
        }
    }
    // The loop also ends when the reader fails, so running out of lines is a success only without
    // an error text.
    if (in.error().empty()) return true;
    std::fprintf(stderr, "ZEL_OSVERSION: %s\n", in.error().c_str());
    return false;
}

}  // namespace

std::string winreg::product_type_text() {
    version_facts f;
    // A producttype line may have been taken before a later line was refused; the reset keeps a
    // half-read file from naming a server.
    if (!read_facts(f)) f.product_type = 0;
    switch (f.product_type) {
        case VER_NT_DOMAIN_CONTROLLER: return "LanmanNT";
        case VER_NT_SERVER: return "ServerNT";
        default: return "WinNT";
    }
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD size = info->dwOSVersionInfoSize;
    version_facts f;
    // The size tells which structure the caller holds, and the file is read only if it fits one of
    // the two. With extended set to no the larger one is refused, as on systems that know only the
    // smaller.
    if ((size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA)) || !read_facts(f) ||
        (size == sizeof(OSVERSIONINFOEXA) && !f.extended)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    info->dwMajorVersion = f.major;
    info->dwMinorVersion = f.minor;
    info->dwBuildNumber = f.build;
    info->dwPlatformId = f.platform;
    // The copy below brings no closing zero, so the array is cleared first; this also removes what
    // the caller had in the rest of it.
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    std::memcpy(info->szCSDVersion, f.csd.data(), f.csd.size());
    if (size == sizeof(OSVERSIONINFOEXA)) {
        // The larger structure begins with the members of the smaller one, so those set above are
        // already in place.
        auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
        ex->wServicePackMajor = f.sp_major;
        ex->wServicePackMinor = f.sp_minor;
        ex->wSuiteMask = f.suite;
        ex->wProductType = f.product_type;
        ex->wReserved = 0;
    }
    return 1;
}
