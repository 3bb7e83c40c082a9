// libFuzzer target: what a partner sends on a TCP/IP conversation, read by
// the conversation layer from a socket whose other end holds the input and
// is then closed. The first byte chooses:
//   0  the initialisation message, received and checked against the node;
//   1  units in the receive state: control messages and data segments (LL
//      first), until the conversation fails or the turn comes back;
//   2  control messages in the send state.
// Nothing may read past the bytes, a data segment fits the data buffer and
// is as long as its LL says, and every read ends (the socket is closed).
//
//   tc_tcpip_units_fuzz -max_total_time=60 NEW-DIR tc/tcpip/fuzz/corpus/tc_tcpip_units_fuzz
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tc/common/tests/support/fuzz_node.h"
#include "tc/tcpip/moxtutcp.h"
#include "tc/tcpip/moxtutcp_wire.h"
#include "zelco.h"

namespace {

tcp_tws* workspace() {
    static tcp_tws* ws = [] {
        fuzz_node::create({{TC_CONTROL_SEGMENT, static_cast<uint32_t>(sizeof(tc_control_segment))}}, {TC_SSS_SEMA});
        auto* w = static_cast<tcp_tws*>(co_init_task("zeltcps", sizeof(tcp_tws), 0));
        if (!w) fuzz_node::give_up("workspace");
        w->tc.ctl = static_cast<tc_control_segment*>(co_shmfind(w, TC_CONTROL_SEGMENT));
        if (!w->tc.ctl || co_open_sema4(w, TC_SSS_SEMA, &w->tc.sss_sema, 0, 1) != 0) fuzz_node::give_up("attach");
        tc_control_segment* ctl = w->tc.ctl;
        std::memcpy(ctl->local_rgn, "NETA", 4);
        std::memcpy(ctl->local_ren, "NODEA", 5);
        ctl->select_timeout = 5;
        ctl->conn_count = 1;
        tc_connection_entry& e = ctl->conn[0];
        std::memcpy(e.name, "PARTNER1", 8);
        std::memcpy(e.partner_rgn, "NETB", 4);
        std::memcpy(e.partner_ren, "NODEB", 5);
        e.conn_type = static_cast<uint8_t>(CONN_TYPE::TCPIP);
        e.transport.tcpip.select_timeout = 5;
        static std::vector<uint8_t> buffer(TC_DATA_BUFFER_SIZE);
        w->tc.data_buffer = buffer.data();
        w->tc.conn = 0;
        w->tc.dir = static_cast<uint16_t>(TC_DIRECTION::SEND);
        std::strcpy(w->tcp.partner_text, "fuzz");
        return w;
    }();
    return ws;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    tcp_tws* ws = workspace();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int room = 4 * 65536;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // The whole input fits the socket's buffer: written at once, then the
    // partner's end is closed, so no read waits.
    if (::send(fds[0], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::close(fds[0]);
    ws->tcp.conv_socket = fds[1];
    ws->tc.conv_allocated = 1;
    switch (data[0]) {
    case 0: {
        ws->tcp.conv_state = CONV_SEND;
        tc_init_msg msg{};
        if (rcv_init_msg(ws, &msg) == TC_CONV_OK) {
            (void)check_init_msg(ws, CTL_ACCEPT, &msg);
            (void)check_init_msg(ws, CTL_REJECT, &msg);
        }
        break;
    }
    case 1:
        ws->tcp.conv_state = CONV_RECEIVE;
        for (size_t units = 0; ws->tcp.conv_socket != TU_NO_SOCKET && ws->tcp.conv_state == CONV_RECEIVE; ++units) {
            uint16_t type = 0;
            if (rcv_msg_or_data(ws, &type) != TC_CONV_OK) break;
            if (type == CTL_DATA && (ws->tc.data_length < 2 || ws->tc.data_length > 0x7FFF)) std::abort();
            if (units > size) std::abort();   // the end of the socket was never seen
        }
        break;
    case 2:
        ws->tcp.conv_state = CONV_SEND;
        for (size_t units = 0; ws->tcp.conv_socket != TU_NO_SOCKET && units <= size; ++units) {
            uint16_t type = 0;
            if (rcv_msg(ws, &type) != TC_CONV_OK) break;
        }
        break;
    default: break;
    }
    if (ws->tcp.conv_socket != TU_NO_SOCKET) ::close(ws->tcp.conv_socket);
    ws->tcp.conv_socket = TU_NO_SOCKET;
    ws->tc.conv_allocated = 0;
    return 0;
}
