// A transmission task of a test node that only watches the shutdown flag:
//   tc_shutdown_task DIR watch      check the flag every 20 ms until it ends the task
//   tc_shutdown_task DIR shutdown   end every transmission task of the node
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/tc_task.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    tws* ws = zeltest::attach_task(static_cast<uint16_t>(std::atoi(argv[1])), 0);
    if (!ws) return 3;
    if (std::strcmp(argv[2], "shutdown") == 0) tu_shutdown(ws);
    std::printf("watching\n");
    std::fflush(stdout);
    for (int i = 0; i < 1000; ++i) {   // at most 20 s
        tu_chk_shutdown(ws);
        usleep(20000);
    }
    return 4;
}
