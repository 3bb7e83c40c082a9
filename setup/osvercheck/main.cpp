// osvercheck: reports the Windows version as a name in RETOSVER, a printed
// number and the exit code.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "setup/osvercheck/osver_classify.h"
#include "win_registry.h"
#include "win_version.h"
#include "zel_durable.h"
#include "zel_node_file.h"
#include "zel_usage.h"

namespace {

constexpr const char* PRODUCT_OPTIONS = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr DWORD PRODUCT_TYPE_BUFFER = 80;

// The ProductType text, taken within the size the registry returned and cut
// at its first zero: a value stored without one is never read past.
std::optional<std::string> registry_product_type() {
    HKEY key{};
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PRODUCT_OPTIONS, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    char buffer[PRODUCT_TYPE_BUFFER] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    const LONG rc = RegQueryValueExA(key, "ProductType", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    // The key was only read.
    (void)RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    const size_t length = strnlen(buffer, size < sizeof buffer ? size : sizeof buffer);
    return std::string(buffer, length);
}

osver_facts query_facts() {
    osver_facts f;
    OSVERSIONINFOEXA info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
    auto* plain = reinterpret_cast<OSVERSIONINFOA*>(&info);
    if (GetVersionExA(plain)) {
        f.query = osver_query::extended;
    } else {
        info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        if (!GetVersionExA(plain)) return f;
        f.query = osver_query::plain;
    }
    f.platform = info.dwPlatformId;
    f.major = info.dwMajorVersion;
    f.minor = info.dwMinorVersion;
    if (f.query == osver_query::extended) {
        f.product_type = info.wProductType;
        f.suite_mask = info.wSuiteMask;
    } else if (f.platform == VER_PLATFORM_WIN32_NT) {
        f.registry_product_type = registry_product_type();
    }
    return f;
}

constexpr const char* USAGE =
    "usage: osvercheck\n"
    "Names the Windows version (from the file $ZEL_OSVERSION names) in RETOSVER in the current\n"
    "folder, prints its number and ends with it as the exit code (-1 when unknown).\n";

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    // Created before the query, so that a failed query leaves it empty; never
    // through a link, a FIFO or a second name at its name.
    std::string why;
    std::error_code ec;
    const std::filesystem::path named = std::filesystem::absolute("RETOSVER", ec);
    const std::string retosver = ec ? std::string("RETOSVER") : named.string();
    const int out = zel::open_named_file(retosver, zel::node_write(O_WRONLY | O_CREAT | O_TRUNC, 0666), &why);
    int err = out < 0 ? errno : 0;
    const osver_result r = osver_classify(query_facts());
    if (out >= 0) {
        // The line end of a text-mode stream on Windows: "\r\n" written as
        // CR, CR LF.
        if (r.code != -1) err = zel::write_all(out, std::string(r.name ? r.name : "") + "\r\r\n");
        if (close(out) != 0 && err == 0) err = errno;
        if (err != 0) why = std::string(std::strerror(err)) + ": " + retosver;
    }
    std::printf("Versione n: %d\n", r.code);
    std::fflush(stdout);
    // The code is still printed and returned; what kept the name from the
    // file follows, for the person who looks for it there.
    if (err != 0) std::fprintf(stderr, "osvercheck: the version is not written: %s\n", why.c_str());
    return r.code;
}
