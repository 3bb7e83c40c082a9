// A send task of a test node that sends every distribution queued for
// connection 0 over one conversation, as the sending machine's turns do:
// the queued control MUs, then one distribution, again until no work is
// left; then it ends the conversation normally.
//
//   send_task CONVERSATIONS
//
// The task counts CONVERSATIONS send conversations of the connection (as
// the manager counts its one), so that as many distributions may be under
// way at once without completion reports coming back. It prints
// "allocated", one line "dist <result>" per distribution and "done". Exit
// code 0, 2 for a bad command line, 3 when the node cannot be attached, 4
// when the conversation cannot be allocated.
#include <cstdio>
#include <cstdlib>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/tests/support/send_turns.h"
#include "tc/send/moxtsdmu.h"
#include "tc/send/moxtsexc.h"
#include "tc/send/moxtstop_cc.h"
#include "zelfs.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    tws* t = zeltest::attach_task(0, 0, sizeof(ts_tws));
    if (!t) return 3;
    ts_tws* ws = ts_of(t);
    ws->conv.tcp.conv_socket = TU_NO_SOCKET;
    ws->conv.tcp.listen_socket = TU_NO_SOCKET;
    if (gs_initiate_svr(t, &t->gs_handle) != 0) return 3;
    // A node's first task finds the registry never reset: the resynchronisation
    // with the partner (not this tool's work) would start it at MU_ID 1.
    uint16_t flags = 0;
    tu_muid_reg_flag(t, 0, 0, t->table_sema, 0, 0, &flags);
    if (flags & REG_NOT_INITIALISED) tu_muid_reset(t, 0, 0, t->table_sema, 1, nullptr);
    if (tu_allocate_conv(&ws->conv) != TC_CONV_OK) return 4;
    tc_sema_take(t, t->table_sema, "send_task", "test");
    t->ctl->conn[0].counts[0].conversations =
        static_cast<uint16_t>(t->ctl->conn[0].counts[0].conversations + std::atoi(argv[1]));
    tc_sema_give(t, t->table_sema, "send_task", "test");
    std::printf("allocated\n");
    std::fflush(stdout);
    sendtest::send_every_turn(ws);
    std::printf("done\n");
    zeltest::detach_task(t);
    return 0;
}
