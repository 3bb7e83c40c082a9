// Maps a node's shared segment and writes text into it at an offset.
//   shm_writer NAME OFFSET TEXT
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelco.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto* p = static_cast<char*>(co_shmfind(nullptr, argv[1]));
    if (!p) return 3;
    const unsigned long offset = strtoul(argv[2], nullptr, 10);
    const size_t n = strlen(argv[3]);
    const uint32_t size = co_shmsize(nullptr, p);
    printf("size=%u\n", size);
    if (offset > size || n > size - offset) return 4;
    memcpy(p + offset, argv[3], n);
    return 0;
}
