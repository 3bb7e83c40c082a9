// A fuzzer's input as a file, for readers that take a path: the bytes go
// into one file of this process's own under /tmp, made at the first call and
// removed when the process exits. A set-up step that fails ends the run.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace fuzz_input {

// The file's path, after `bytes` were written to it in place of what it held.
inline const char* as_file(const uint8_t* bytes, size_t size) {
    static char path[] = "/tmp/zelfuzz.input.XXXXXX";
    static const bool made = [] {
        const int fd = mkstemp(path);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { unlink(path); });
        return true;
    }();
    (void)made;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace fuzz_input
