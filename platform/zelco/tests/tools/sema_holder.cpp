// Takes a node semaphore, says so, and holds it until it is killed; says
// why when it cannot.
//   sema_holder NAME
#include <unistd.h>

#include <cstdio>

#include "zel_cause.h"
#include "zelco.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    alarm(30);  // never outlives a test that lost track of it
    co_sema_handle h = 0;
    if (co_open_sema4(nullptr, argv[1], &h, 0, 1) != 0) {
        printf("refused: %s\n", zelco::last_cause().c_str());
        return 3;
    }
    if (co_req_sema4(nullptr, h, 0) != 0) return 4;
    printf("held\n");
    fflush(stdout);
    for (;;) pause();
}
