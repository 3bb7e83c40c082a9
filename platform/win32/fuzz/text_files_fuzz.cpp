// libFuzzer target: the text files that the Windows stand-ins read, chosen
// by the first byte of the input, the rest being the file:
//   0  an INI file, read by GetPrivateProfileStringA and GetPrivateProfileIntA;
//   1  the version-facts file named by ZEL_OSVERSION, read by GetVersionExA;
//   2  the Program Manager stand-in's store, read by its loader.
// Nothing may read past the bytes, and what comes back stays within the
// caller's buffer and NUL-terminated.
//
//   win32_text_files_fuzz -max_total_time=60 NEW-DIR platform/win32/fuzz/corpus/win32_text_files_fuzz
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <string>

#include "platform/win32/progman.h"
#include "win_profile.h"
#include "win_version.h"

namespace {

// A folder of its own, made once: the file lives there between runs. Its
// name is a plain array, so that the clean-up at exit outlives no string.
char g_folder[] = "/tmp/zelfuzz.XXXXXX";

const std::string folder() {
    static const bool made = [] {
        if (!mkdtemp(g_folder)) std::abort();
        std::atexit([] {
            for (const char* f : {"/file.ini", "/osversion", "/groups", "/groups.lock", "/progman.log"})
                unlink((std::string(g_folder) + f).c_str());
            rmdir(g_folder);
        });
        return true;
    }();
    (void)made;
    return g_folder;
}

std::string put(const char* name, std::span<const uint8_t> bytes) {
    const std::string path = folder() + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

void read_ini(const std::string& path) {
    char small[8];
    char big[256];
    for (const char* section : {"Group", "Setup", "Item1"}) {
        for (const char* key : {"Name", "NumofItem", "CmdLine"}) {
            std::memset(small, 'x', sizeof small);
            const uint32_t n = GetPrivateProfileStringA(section, key, "default", small, sizeof small, path.c_str());
            if (n >= sizeof small || small[n] != '\0') std::abort();
            const uint32_t m = GetPrivateProfileStringA(section, key, "", big, sizeof big, path.c_str());
            if (m >= sizeof big || big[m] != '\0') std::abort();
            (void)GetPrivateProfileIntA(section, key, -1, path.c_str());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    switch (data[0]) {
    case 0: read_ini(put("/file.ini", rest)); break;
    case 1: {
        setenv("ZEL_OSVERSION", put("/osversion", rest).c_str(), 1);
        OSVERSIONINFOEXA ex{};
        ex.dwOSVersionInfoSize = sizeof ex;
        if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex)) &&
            std::memchr(ex.szCSDVersion, 0, sizeof ex.szCSDVersion) == nullptr)
            std::abort();
        OSVERSIONINFOA plain{};
        plain.dwOSVersionInfoSize = sizeof plain;
        (void)GetVersionExA(&plain);
        break;
    }
    case 2: {
        put("/groups", rest);
        progman::store s;
        if (progman::load(folder(), s)) (void)progman::show(s);
        break;
    }
    default: break;
    }
    return 0;
}
