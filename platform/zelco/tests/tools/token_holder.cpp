// Opens a token queue and prints the result; with "hold" it then keeps the
// queue until it is killed, otherwise it exits with the result.
//   token_holder NAME [hold]
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zelco.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    alarm(30);  // never outlives a test that lost track of it
    const uint16_t rc = co_open_token_q(nullptr, argv[1]);
    printf("rc=%u\n", rc);
    fflush(stdout);
    if (rc != 0 || argc < 3 || strcmp(argv[2], "hold") != 0) return rc;
    for (;;) pause();
}
