// libFuzzer target: zeltpset's password input, read by the program's own
// functions (its source is compiled into this target, its main renamed):
// the input is the password file, one line for each of three users added
// in the user dialog, whose limits apply to every character read. Nothing
// may read past the bytes.
//
//   zeltpset_password_fuzz -max_total_time=60 NEW-DIR setup/zeltpset/fuzz/corpus/zeltpset_password_fuzz
#define main zeltpset_main
#include "setup/zeltpset/main.cpp"
#undef main

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

char g_path[] = "/tmp/zelfuzz.passwords.XXXXXX";

const char* path() {
    static const bool made = [] {
        const int fd = mkstemp(g_path);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { unlink(g_path); });
        return true;
    }();
    (void)made;
    return g_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::ofstream(path(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    options o;
    o.security = true;
    o.password_file = path();
    o.users = {"USER1", "USER2", "USER3"};
    tp_main_dialog d;
    tp_main_init(d);
    (void)tp_click(d, TP_ID_SECURITY);   // the check box only flips
    bool closed = false;
    (void)add_users(d, o, closed);
    return 0;
}
