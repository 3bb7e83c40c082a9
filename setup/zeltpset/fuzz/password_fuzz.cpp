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

#include "tests/support/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    options o;
    o.security = true;
    o.password_file = fuzz_input::as_file(data, size);
    o.users = {"USER1", "USER2", "USER3"};
    tp_main_dialog d;
    tp_main_init(d);
    (void)tp_click(d, TP_ID_SECURITY);   // the check box only flips
    bool closed = false;
    (void)add_users(d, o, closed);
    return 0;
}
