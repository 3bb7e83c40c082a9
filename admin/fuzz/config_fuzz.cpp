// libFuzzer target: zelnode's configuration file, read as `zelnode init`
// reads it. Nothing may read past the bytes, and a configuration accepted
// fits the shared records it is written into.
//
//   zelnode_config_fuzz -max_total_time=60 NEW-DIR admin/fuzz/corpus/zelnode_config_fuzz
#include <string>

#include "admin/zelnode.h"
#include "tests/support/fuzz_input.h"

namespace {

bool fits(const std::string& text, size_t field) { return text.size() <= field; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelnode::node_config cfg;
    if (!zelnode::parse_config(fuzz_input::as_file(data, size), cfg).empty()) return 0;
    using seg = tc_control_segment;
    using conn = tc_connection_entry;
    using lu62 = tc_lu62_block;
    if (cfg.connections.size() > TC_MAX_CONNECTIONS || !fits(cfg.rgn, sizeof(seg::local_rgn)) ||
        !fits(cfg.ren, sizeof(seg::local_ren)))
        std::abort();
    for (const zelnode::connection_config& c : cfg.connections) {
        if (!fits(c.name, sizeof(conn::name)) || !fits(c.rgn, sizeof(conn::partner_rgn)) ||
            !fits(c.ren, sizeof(conn::partner_ren)))
            std::abort();
        if (c.type == CONN_TYPE::TCPIP && !fits(c.host, sizeof(tc_tcpip_part::host))) std::abort();
        if (c.type != CONN_TYPE::TCPIP &&
            (!fits(c.symdest, sizeof(lu62::symbolic_destination)) || !fits(c.partner_lu, sizeof(lu62::partner_lu)) ||
             !fits(c.mode, sizeof(lu62::mode_name))))
            std::abort();
    }
    return 0;
}
