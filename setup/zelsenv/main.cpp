// zelsenv: sets one system environment variable, as a text value under the
// registry key that holds the system environment.
#include <cstdio>
#include <cstring>

#include "win_registry.h"
#include "zel_usage.h"

namespace {

constexpr const char* ENVIRONMENT_KEY = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr size_t MAX_ARGUMENT = 259;
constexpr const char* USAGE =
    "usage: zelsenv VARIABLE VALUE\n"
    "Sets the system environment variable VARIABLE to VALUE in the registry stand-in\n"
    "(the store file $ZEL_REGISTRY names).\n";

}  // namespace

int main(int argc, char** argv) {
    if (zel_help_asked(argc, argv, USAGE)) return 0;
    if (argc != 3) {
        std::printf("Usage: zelsenv <env variable> <value>\n");
        return -1;
    }
    for (int i = 1; i < 3; ++i) {
        if (std::strlen(argv[i]) > MAX_ARGUMENT) {
            std::fprintf(stderr, "zelsenv: the %s is longer than %zu characters; nothing is set\n",
                         i == 1 ? "variable's name" : "value", MAX_ARGUMENT);
            return -1;
        }
    }
    HKEY key{};
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, ENVIRONMENT_KEY, 0, KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "zelsenv: unable to open the registry key HKEY_LOCAL_MACHINE\\%s (error %d)\n",
                     ENVIRONMENT_KEY, static_cast<int>(rc));
        return 1;
    }
    // Always a plain text, also where the variable was an expandable one.
    rc = RegSetValueExA(key, argv[1], 0, REG_SZ, reinterpret_cast<const BYTE*>(argv[2]),
                        static_cast<DWORD>(std::strlen(argv[2]) + 1));
    // The value's own result is what counts.
    (void)RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "zelsenv: unable to set the value %s (error %d)\n", argv[1], static_cast<int>(rc));
        return 1;
    }
    return 0;
}
