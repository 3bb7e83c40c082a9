// A transmission task of a test node that claims a free-token slot as an
// agent's start-up does and keeps it until it is killed:
//   token_claimer CONN     prints "slot=N" (or "rc=R" when no slot was claimed)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/tc_task.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    alarm(30);   // never outlives a test that lost track of it
    tws* ws = zeltest::attach_task(0, static_cast<uint16_t>(std::atoi(argv[1])));
    if (!ws) return 3;
    const uint16_t rc = tu_get_free_q(ws);
    if (rc != 0) {
        std::printf("rc=%u\n", unsigned{rc});
        return 1;
    }
    std::printf("slot=%u\n", unsigned{ws->token_slot});
    std::fflush(stdout);
    for (;;) pause();
}
