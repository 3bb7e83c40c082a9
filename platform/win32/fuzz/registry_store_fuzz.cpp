// libFuzzer target: the registry store's file reader. Whatever the bytes,
// reading stays within them, and a file it accepts is written back byte for
// byte.
//
//   registry_store_fuzz -max_total_time=60 [corpus-dir]
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/win32/reg_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    winreg::store s;
    if (winreg::decode(bytes, s) && size > 0 && winreg::encode(s) != bytes) std::abort();
    return 0;
}
