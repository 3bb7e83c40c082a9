// A send task of a test node that resynchronises connection 0's MU_ID
// registry with the partner over one conversation, then ends it.
//
//   resynch_task
//
// It prints "allocated" and then "resynch <result>". Exit code 0, 3 when the
// node cannot be attached, 4 when the conversation cannot be allocated.
#include <cstdio>

#include "tc/common/tests/support/tc_task.h"
#include "tc/send/moxtsmrs.h"
#include "zelco.h"
#include "zelfs.h"

int main() {
    tws* t = zeltest::attach_task(0, 0, sizeof(ts_tws));
    if (!t) return 3;
    ts_tws* ws = ts_of(t);
    ws->conv.tcp.conv_socket = TU_NO_SOCKET;
    ws->conv.tcp.listen_socket = TU_NO_SOCKET;
    ws->ts.remu_snacr = static_cast<uint8_t*>(co_malloc(ws, TC_SNACR_BUFFER_SIZE, 1, TC_SNACR_BUFFER_TAG));
    if (!ws->ts.remu_snacr || gs_initiate_svr(t, &t->gs_handle) != 0) return 3;
    if (tu_allocate_conv(&ws->conv) != TC_CONV_OK) return 4;
    std::printf("allocated\n");
    std::fflush(stdout);
    const TC_EVENT rc = ts_mu_id_resynch(ws);
    std::printf("resynch %u\n", rc);
    std::fflush(stdout);
    if (t->conv_allocated) (void)tu_dealloc_conv(&ws->conv, rc == TC_END_ABEND ? TC_END_ABEND : TC_END_NORMAL);  // The test looks at what the partner got
    zeltest::detach_task(t);
    return 0;
}
