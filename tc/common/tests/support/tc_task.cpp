/*
 * Builds a node by running the administration program in a child process, then attaches the
 * calling process to it as a transmission task. Attaching fills a workspace with buffers, segment
 * pointers and queue and semaphore handles, and any failure goes through the same detach that ends
 * a normal test. The node must exist before a task attaches, and OSTMBASE must name its folder.
 * Stored control blocks are read back through the workspace's open sequence queue.
 */
#include "tc/common/tests/support/tc_task.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "zel_node.h"
#include "zelco.h"
#include "tc/common/shared_state.h"

namespace zeltest {

const char kSmallNode[] =
    "local RGN=NETA REN=NODEA\n"
    "pools tx=64 muid=64 cmuq=16\n"
    "connection NAME=CONN0 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1 RETRY_LIMIT=3\n"
    "connection NAME=CONN1 RGN=NETC REN=NODEC TYPE=lu62 SYMDEST=SYM1 PARTNER_LU=NETC.LU1 MODE=MODE1\n";

bool init_node(const std::string& config_text) {
    const char* base = getenv("OSTMBASE");
    if (!base) return false;
    std::string cfg = std::string(base) + ".cfg";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // child reads it.
    std::ofstream(cfg) << config_text;
    pid_t pid = fork();
    if (pid == 0) {
        std::string prog = std::string(ZEL_BIN_DIR) + "/zelnode";
        execl(prog.c_str(), prog.c_str(), "init", cfg.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; 127 then makes init_node return false, and _exit skips
        // the exit handlers copied from the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(cfg.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

tws* attach_task(uint16_t dir, uint16_t conn, uint32_t size) {
    if (size < sizeof(tws)) size = sizeof(tws);
    auto* ws = static_cast<tws*>(co_init_task(dir == 0 ? "zeltcps" : "zeltr", size, 0));
    if (!ws) return nullptr;
    ws->conn = conn;
    ws->dir = dir;
    ws->start_mode = static_cast<uint16_t>(START_MODE::ROUTER);
    // Zero is a valid index, so a zero-filled workspace would seem to hold entry 0; these markers
    // say that nothing is held.
    ws->cur_sl_id = TC_NO_ELEMENT;
    ws->muid_index = TC_NO_ENTRY;
    ws->tx_index = TC_NO_ENTRY;
    ws->cmuq_index = TC_NO_ENTRY;
    ws->idle_state = 1;
    ws->conv_control_state = 1;
    ws->data_buffer = static_cast<uint8_t*>(co_malloc(ws, TC_DATA_BUFFER_SIZE, 1, TC_DATA_BUFFER_TAG));
    ws->sl_entry_buf = static_cast<uint8_t*>(co_malloc(ws, TC_SL_ENTRY_BUFFER_SIZE, 1, TC_SL_ENTRY_BUFFER_TAG));
    ws->snacr_buf = static_cast<uint8_t*>(co_malloc(ws, TC_SNACR_BUFFER_SIZE, 1, TC_SNACR_BUFFER_TAG));
    ws->ctl = static_cast<tc_control_segment*>(co_shmfind(ws, TC_CONTROL_SEGMENT));
    ws->txlist = static_cast<tc_txlist_segment*>(co_shmfind(ws, TC_TXLIST_SEGMENT));
    ws->muid_seg = static_cast<tc_muid_segment*>(co_shmfind(ws, TC_MUID_SEGMENT));
    ws->cmuq_seg = static_cast<tc_cmuq_segment*>(co_shmfind(ws, TC_CMUQ_SEGMENT));
    bool ok = ws->ctl && ws->txlist && ws->muid_seg && ws->cmuq_seg;
    co_secq_handle* handles[] = {&ws->mui_queue, &ws->seq_queue, &ws->hld_queue, &ws->rtq_queue};
    // The first failure stops all further opening, and handles not reached stay 0, which
    // detach_task reads as not open.
    for (int i = 0; ok && i < 4; ++i) {
        const tc_secq_def& q = TC_SECURE_QUEUES[i];
        ok = co_open_secq(ws, q.name, handles[i], TC_SECQ_COUNT, q.element_size, q.mode) == 0;
    }
    ok = ok && co_open_sema4(ws, TC_FRS_SEMA, &ws->frs_sema, 0, 1) == 0 &&
         co_open_sema4(ws, TC_SSS_SEMA, &ws->sss_sema, 0, 1) == 0 &&
         co_open_sema4(ws, TC_TABLE_SEMA[dir], &ws->table_sema, 0, 1) == 0;
    if (!ok) {
        detach_task(ws);
        return nullptr;
    }
    return ws;
}

// Also accepts null and a half-attached workspace. The workspace holds the handles and buffer
// pointers, so the task is ended last.
void detach_task(tws* ws) {
    if (!ws) return;
    for (co_secq_handle* q : {&ws->mui_queue, &ws->seq_queue, &ws->hld_queue, &ws->rtq_queue})
        if (*q != 0) (void)co_close_secq(ws, std::exchange(*q, 0));  // detaching a test task: nothing is left to do when it fails
    for (co_sema_handle* s : {&ws->frs_sema, &ws->sss_sema, &ws->table_sema})
        if (*s != 0) (void)zelco::close_semaphore(std::exchange(*s, 0));
    co_free_int(ws, ws->data_buffer, "detach_task");
    co_free_int(ws, ws->sl_entry_buf, "detach_task");
    co_free_int(ws, ws->snacr_buf, "detach_task");
    (void)coi_term_task(ws, 0);
}

// On false, cb is left untouched.
bool stored_cb(tws* ws, uint16_t id, ds_control_block* cb) {
    std::vector<uint8_t> element(TC_SL_ENTRY_BUFFER_SIZE);
    uint32_t length = static_cast<uint32_t>(element.size());
    uint8_t key[8];
    if (co_getelt_secq(ws, ws->seq_queue, element.data(), &length, id, key) != 0) return false;
    *cb = ds_control_block{};
    // A shorter element leaves the rest of cb zero, and a longer one is cut to the size of the
    // block.
    std::memcpy(cb, element.data(), length < sizeof *cb ? length : sizeof *cb);
    return true;
}

}  // namespace zeltest
