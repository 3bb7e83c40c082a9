// libFuzzer target: the records of the node's secure queues as zelnode
// reads them back. A node of its own is made once with a queued
// distribution; each input is one element added to the queue that its first
// byte chooses (0 ZELTCMUI: MU_ID and registry records, 1 ZELNGSEQ: the
// secure list's control blocks, 2 ZELTCHLD: hold records, 3 ZELNGRTQ:
// routing notices), then read by `check`, `show` and `routing`, and taken
// away again. Nothing may read past an element, and none may end the run.
//
//   zelnode_records_fuzz -max_total_time=60 NEW-DIR admin/fuzz/corpus/zelnode_records_fuzz
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "admin/zelnode.h"
#include "tc/common/tests/support/fuzz_node.h"
#include "zelco.h"

namespace {

struct node_state {
    std::string dir;
    void* ws = nullptr;
    co_secq_handle queues[4] = {};
};

node_state& node() {
    static node_state n = [] {
        // In memory where there is such a folder: every element written is
        // made durable, which on a disk would slow each run to a crawl.
        char shm[] = "/dev/shm/zelfuzz.XXXXXX";
        char tmp[] = "/tmp/zelfuzz.XXXXXX";
        const char* tmpl = mkdtemp(shm) ? shm : mkdtemp(tmp);
        if (!tmpl) std::abort();
        fuzz_node::folder() = tmpl;
        std::atexit(fuzz_node::remove);
        node_state s;
        s.dir = std::string(tmpl) + "/node";
        const std::string cfg = std::string(tmpl) + "/node.cfg";
        std::ofstream(cfg) << "local RGN=NETA REN=NODEA\npools tx=4 muid=4 cmuq=4\n"
                              "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n";
        // The commands' own lines would fill the fuzzer's output.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        if (zelnode::cmd_init(s.dir, {cfg}) != 0 || zelnode::cmd_queue(s.dir, {"PARTNER1"}) != 0)
            fuzz_node::give_up("node");
        s.ws = co_init_task("zelfuzz", 16, 0);
        const tc_secq_def* defs[4] = {&TC_MUI_QUEUE, &TC_SEQ_QUEUE, &TC_HLD_QUEUE, &TC_RTQ_QUEUE};
        for (int i = 0; i < 4; ++i)
            if (!s.ws || co_open_secq(s.ws, defs[i]->name, &s.queues[i], TC_SECQ_COUNT, defs[i]->element_size,
                                      defs[i]->mode) != 0)
                fuzz_node::give_up("queues");
        return s;
    }();
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size - 1 > CO_SECQ_MAX_ELEMENT || data[0] > 3) return 0;
    node_state& n = node();
    uint16_t id = 0;
    uint8_t key[8];
    if (co_add_secq(n.ws, n.queues[data[0]], data + 1, static_cast<uint32_t>(size - 1), &id, key) != 0) return 0;
    (void)zelnode::cmd_check(n.dir, {});
    (void)zelnode::cmd_show(n.dir, {});
    (void)zelnode::cmd_routing(n.dir, {});
    (void)co_delelt_secq(n.ws, n.queues[data[0]], id);
    return 0;
}
