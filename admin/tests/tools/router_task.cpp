// A send task that starts and ends as the router's send agent does as far as
// the node's services see it, for the recovery tests: started under the name
// zeltcps (a link to it) by zelnode start.
//
//   zeltcps YI81 CONNECTION
//
// It prints "pid N", claims a free token, allocates the conversation and
// counts it as kConversations (as many as the tests queue distributions, so
// that all may be under way at once without completion reports), sends every distribution queued for the connection over it
// (the queued control MUs first at every turn), ends the conversation, gives
// back its conversation count, the counts the router raised and its token,
// and prints "done". Exit code 0; 2 for a bad command line, 3 when the node
// cannot be attached, 4 when the conversation cannot be allocated.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/tests/support/send_turns.h"
#include "tc/send/moxtstop_cc.h"
#include "zelfs.h"

namespace {

constexpr char kTool[] = "router_task";
constexpr uint16_t kSend = static_cast<uint16_t>(TC_DIRECTION::SEND);
constexpr int kConversations = 3;

void change_conversations(tws* t, int delta) {
    tc_sema_take(t, t->table_sema, kTool, "test");
    t->ctl->conn[t->conn].counts[kSend].conversations =
        static_cast<uint16_t>(t->ctl->conn[t->conn].counts[kSend].conversations + delta);
    tc_sema_give(t, t->table_sema, kTool, "test");
}

// The counts the router raised, given back as the agent's way out does.
void give_back_task_counts(tws* t) {
    tc_sema_take(t, t->table_sema, kTool, "test");
    --t->ctl->conn[t->conn].counts[kSend].tasks;
    tc_sema_give(t, t->table_sema, kTool, "test");
    tc_sema_take(t, t->sss_sema, kTool, "test");
    --t->ctl->task_total[kSend];
    tc_sema_give(t, t->sss_sema, kTool, "test");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "YI81") return 2;
    std::printf("pid %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    tws* t = zeltest::attach_task(kSend, static_cast<uint16_t>(std::atoi(argv[2])), sizeof(ts_tws));
    if (!t || tu_get_free_q(t) != 0) return 3;
    ts_tws* ws = ts_of(t);
    ws->conv.tcp.conv_socket = TU_NO_SOCKET;
    ws->conv.tcp.listen_socket = TU_NO_SOCKET;
    if (gs_initiate_svr(t, &t->gs_handle) != 0) return 3;
    // The resynchronisation with the partner (not this tool's work) would
    // start a registry that was never reset at MU_ID 1.
    uint16_t flags = 0;
    tu_muid_reg_flag(t, t->conn, kSend, t->table_sema, 0, 0, &flags);
    if (flags & REG_NOT_INITIALISED) tu_muid_reset(t, t->conn, kSend, t->table_sema, 1, nullptr);
    if (tu_allocate_conv(&ws->conv) != TC_CONV_OK) return 4;
    change_conversations(t, +kConversations);
    sendtest::send_every_turn(ws);
    change_conversations(t, -kConversations);
    give_back_task_counts(t);
    tu_rel_free_q(t);
    std::printf("done\n");
    zeltest::detach_task(t);
    return 0;
}
