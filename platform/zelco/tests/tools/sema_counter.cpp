// Adds one to a counter in a file, ROUNDS times (0: until it is killed),
// each time under node semaphore NAME and by a plain read and write, so
// that two holders at once lose counts. The file's second word names the
// holder: a holder that finds another's name there after its add says so.
//   sema_counter NAME FILE ROUNDS
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zelco.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    alarm(120);  // never outlives a test that lost track of it
    co_sema_handle h = 0;
    if (co_open_sema4(nullptr, argv[1], &h, 0, 1) != 0) return 3;
    const int fd = open(argv[2], O_RDWR | O_CLOEXEC);
    void* p = fd < 0 ? MAP_FAILED : mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 4;
    volatile uint64_t* counter = static_cast<volatile uint64_t*>(p);
    volatile uint64_t* inside = counter + 1;
    const uint64_t me = static_cast<uint64_t>(getpid());
    const long rounds = std::atol(argv[3]);
    printf("ready\n");
    fflush(stdout);
    for (long r = 0; rounds == 0 || r < rounds; ++r) {
        if (co_req_sema4(nullptr, h, 0) != 0) return 5;
        *inside = me;
        const uint64_t seen = *counter;
        for (int k = 0; k < 50; ++k) static_cast<void>(*inside);   // a window for another holder
        *counter = seen + 1;
        if (*inside != me) {
            printf("two holders at once\n");
            return 6;
        }
        if (co_clear_sema4(nullptr, h) != 0) return 7;
    }
    printf("done\n");
    return 0;
}
