// The conversation interface over TCP/IP: allocation and acceptance with the
// initialisation handshake, refusal, the receive and send managers with
// pacing and turn-around, the error signal, and the end of a conversation.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "tc/common/moxtucm2_services.h"
#include "tc/tcpip/moxtutcp_wire.h"
#include "zel_cursor.h"

namespace {

// The interface's results are traced in decimal.
TC_EVENT leave(const tc_scope& fn, TC_EVENT result) {
    return fn.ret(result, "return data = %hu");
}

// Writing through the "%s" format keeps any percent sign in the text from acting as a conversion.
// A longer text is cut to 63 characters plus the NUL, so partner_text stays terminated.
void set_partner_text(tcp_tws* ws, const std::string& text) {
    std::snprintf(ws->tcp.partner_text, sizeof ws->tcp.partner_text, "%s", text.c_str());
}

std::string conn_name(tcp_tws* ws) { return field_string(tc_conn_name(&ws->tc, ws->tc.conn), 16); }

// The caller hands in its own __LINE__, so tu_fatal gets the place of the broken condition and not
// a line inside this helper.
void require(tcp_tws* ws, bool holds, const char* fn, int line) {
    if (!holds) tu_fatal(ws, fn, TU_MODULE, line);
}

bool conn_bound(tcp_tws* ws) { return ws->tc.conn != TC_NO_CONN; }

// Shared by the receive, send and flush entry points when the conversation fails. A snacr_len of 0
// leaves the report code alone, with no condition report beside it.
void set_conv_failed_sense(tcp_tws* ws) {
    ws->tc.sense_code = TU_SENSE_CONV_FAILED;
    ws->tc.snacr_len = 0;
}

// The peer's IPv4 address of a handed-over socket (network order), with
// 40659 or 40660 logged when there is none. A socket that is not a
// connected socket at all is forgotten, not closed.
bool peer_address(tcp_tws* ws, const char* fn, uint32_t* address, uint16_t* port) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(ws->tcp.conv_socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        // errno is read straight after the failed call, before tracing or logging can change it,
        // and is mapped to the WSA numbering that the tests below and tcpip_error use.
        const int err = wsa_error(errno);
        tc_trace(ws, TC_TRC_FAIL, fn, "getpeername returned errno = %d", err);
        // These three errors mean the descriptor names no connected socket. Setting TU_NO_SOCKET
        // makes the caller's conv_socket_guard leave it alone. After any other error the
        // descriptor stays set and the guard closes it.
        if (err == WSAEBADF || err == WSAENOTSOCK || err == WSAENOTCONN) {
            co_log2(ws, TU_MSG_NOT_CONNECTED, 0, 0, nullptr, "%d", ws->tcp.conv_socket);
            ws->tcp.conv_socket = TU_NO_SOCKET;
        } else {
            co_log2(ws, TU_MSG_PEERNAME_FAILED, 0, 0, nullptr, "%s", tcpip_error(ws, err));
        }
        return false;
    }
    // The size test keeps the cast below from reading address fields that getpeername did not fill
    // in.
    if (peer.ss_family != AF_INET || size < sizeof(sockaddr_in)) {
        // Only internet peers can be told apart by their host's addresses.
        tc_trace(ws, TC_TRC_FAIL, fn, "getpeername returned address family %d", static_cast<int>(peer.ss_family));
        co_log2(ws, TU_MSG_PEERNAME_FAILED, 0, 0, nullptr, "%s", tcpip_error(ws, WSAEAFNOSUPPORT));
        return false;
    }
    // The address stays in network order, because answer_partner compares it with host_lookup's
    // results as they are. The port is turned into host order: the bytes 02 01 give 513.
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    *address = in->sin_addr.s_addr;
    *port = ntohs(in->sin_port);
    tc_trace(ws, TC_TRC_DETAIL, fn, "peer IP address = %s", dotted(*address));
    tc_trace(ws, TC_TRC_DETAIL, fn, "peer port = %hu", *port);
    return true;
}

// The first TCP/IP connection whose partner names are the ALLOC's sender.
bool find_partner(tcp_tws* ws, const tc_init_msg& alloc, uint16_t* conn) {
    const tc_control_segment* ctl = ws->tc.ctl;
    // The scan stops at TC_MAX_CONNECTIONS entries even if the count in the control segment is
    // larger.
    const uint16_t count = ctl->conn_count < TC_MAX_CONNECTIONS ? ctl->conn_count : TC_MAX_CONNECTIONS;
    for (uint16_t i = 0; i < count; ++i) {
        const tc_connection_entry& e = ctl->conn[i];
        // Both names must match. If two TCP/IP entries carry the same partner names, the one with
        // the lower index wins. When nothing matches, *conn is left untouched.
        if (e.conn_type == static_cast<uint8_t>(CONN_TYPE::TCPIP) && names_equal(e.partner_rgn, alloc.sender_rgn) &&
            names_equal(e.partner_ren, alloc.sender_ren)) {
            *conn = i;
            return true;
        }
    }
    return false;
}

// Closes the conversation's socket when the opening of a conversation gives
// up, whichever step failed; keep() once the conversation stands.
class conv_socket_guard {
public:
    explicit conv_socket_guard(tcp_tws* ws) : ws_(ws) {}
    ~conv_socket_guard() {
        // The socket is looked up when the guard goes out of scope, not when it is built. So the
        // guard also covers a socket opened later, and does nothing if a failed send has already
        // closed it.
        if (!kept_ && ws_->tcp.conv_socket != TU_NO_SOCKET) tcpip_close(ws_, ws_->tcp.conv_socket, 1);
    }
    // One guard alone decides about the socket: a copy would not see a later keep() on the
    // original and would close a conversation that stands.
    conv_socket_guard(const conv_socket_guard&) = delete;
    conv_socket_guard& operator=(const conv_socket_guard&) = delete;
    void keep() { kept_ = true; }

private:
    tcp_tws* ws_;
    bool kept_ = false;
};

// Connects to the partner of the bound connection `entry` and exchanges the
// ALLOC and its answer; false (logged) when any step fails.
bool open_to_partner(tcp_tws* ws, tc_connection_entry& entry, const char* fn) {
    int local_port = 0;
    int error = 0;
    // The handle goes into the workspace at once, so the guard in tu_allocate_conv closes it on
    // each false return below.
    ws->tcp.conv_socket = rresvport(&local_port, &error);
    tc_trace(ws, TC_TRC_DETAIL, fn, "...returned handle %d and local port %d", ws->tcp.conv_socket, local_port);
    if (ws->tcp.conv_socket == TU_NO_SOCKET) {
        tc_trace(ws, TC_TRC_FAIL, fn, "rresvport returned errno = %d", error);
        co_log2(ws, TU_MSG_NO_RESERVED_PORT, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text, tcpip_error(ws, error));
        return false;
    }
    set_keep_alive(ws, ws->tcp.conv_socket);
    set_no_delay(ws, ws->tcp.conv_socket);

    const char* service = ws->tc.dir == static_cast<uint16_t>(TC_DIRECTION::SEND) ? TU_SERVICE_RCV : TU_SERVICE_SND;
    uint16_t port = 0;
    if (!find_service(ws, service, &port)) {
        co_log2(ws, TU_MSG_SERVICE_NOT_FOUND, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text, service);
        return false;
    }
    tc_trace(ws, TC_TRC_DETAIL, fn, "...returned port %d", port);

    // The connection type is confirmed before the tcpip part of transport is read.
    require(ws, entry.conn_type == static_cast<uint8_t>(CONN_TYPE::TCPIP), fn, __LINE__);
    const std::string host = field_string(entry.transport.tcpip.host, sizeof entry.transport.tcpip.host);
    std::vector<uint32_t> addresses;
    if (!host_lookup(ws, entry.transport.tcpip.host, addresses)) return false;

    const std::string address_text = dotted(addresses.front());
    co_log2(ws, TU_MSG_CONNECTING, 0, 0, nullptr, "%s|%s|%s|%s|%d", ws->tcp.partner_text, host, address_text, service,
            port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Only the first address found is tried; a failed connect does not go on to the next one.
    // front() relies on host_lookup leaving at least one address when it returns true. The address
    // is already in network order, while the port still needs htons.
    to.sin_addr.s_addr = addresses.front();
    to.sin_port = htons(port);
    // The socket is still blocking here, so connect returns with a final result. If
    // set_non_blocking came first, connect could return with the attempt still in progress and be
    // taken for a failure.
    if (connect(ws->tcp.conv_socket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        const int err = wsa_error(errno);
        tc_trace(ws, TC_TRC_FAIL, fn, "connect returned errno = %d", err);
        co_log2(ws, TU_MSG_CONNECT_FAILED, 0, 0, nullptr, "%s|%s|%s|%s|%s|%d", ws->tcp.partner_text,
                tcpip_error(ws, err), host, address_text, service, port);
        return false;
    }
    set_non_blocking(ws, ws->tcp.conv_socket);

    if (send_init_msg(ws, CTL_ALLOC, REJECT_REASON::NONE) != TC_CONV_OK) return false;
    tc_trace(ws, TC_TRC_FLOW, fn, "receiving <ACCEPT> or <REJECT> message");
    tc_init_msg answer;
    if (rcv_init_msg(ws, &answer) != TC_CONV_OK) return false;
    if (answer.prefix != TU_MSG_PREFIX) {
        log_bad_unit(ws, BAD_MSG_WHERE::ALLOC_PREFIX, answer.prefix);
        return false;
    }
    if (answer.type != CTL_ACCEPT && answer.type != CTL_REJECT) {
        log_bad_unit(ws, BAD_MSG_WHERE::ALLOC_ANSWER_TYPE, answer.type);
        return false;
    }
    // The names and TP pair are checked for a REJECT as well, but there the result is not used: a
    // REJECT ends the attempt whatever it contains. Only for an ACCEPT does the result decide.
    const uint32_t checked = check_init_msg(ws, answer.type, &answer);
    if (answer.type == CTL_REJECT) {
        tc_trace(ws, TC_TRC_FLOW, fn, "REJECT reason code is %lu", answer.reject_reason);
        co_log2(ws, TU_MSG_REJECTED, 0, 0, nullptr, "%s|%d", ws->tcp.partner_text, answer.reject_reason);
        return false;
    }
    return checked == 0;   // a wrong TP pair is not answered
}

// Takes the handed-over connection's ALLOC, binds the conversation to the
// connection that names its sender and answers ACCEPT. False when any step
// fails, with *reason the REJECT the partner is owed (NONE: nothing is sent).
bool answer_partner(tcp_tws* ws, const char* fn, REJECT_REASON* reason) {
    uint32_t peer = 0;
    uint16_t peer_port = 0;
    if (!peer_address(ws, fn, &peer, &peer_port)) return false;
    co_log2(ws, TU_MSG_PARTNER_CONNECTED, 0, 0, nullptr, "%s", dotted(peer));
    // Until the ALLOC names a known sender, log messages can identify the partner only by its
    // address. The connection's name replaces this text once find_partner succeeds.
    set_partner_text(ws, dotted(peer));
    set_keep_alive(ws, ws->tcp.conv_socket);
    set_no_delay(ws, ws->tcp.conv_socket);
    set_non_blocking(ws, ws->tcp.conv_socket);

    tc_trace(ws, TC_TRC_FLOW, fn, "receiving <ALLOC> message");
    tc_init_msg alloc;
    // From here to the type test a failure leaves *reason at NONE. Without a readable ALLOC there
    // is nothing to answer, so the caller just closes the socket.
    if (rcv_init_msg(ws, &alloc) != TC_CONV_OK) return false;
    if (alloc.prefix != TU_MSG_PREFIX) {
        log_bad_unit(ws, BAD_MSG_WHERE::ACCEPT_PREFIX, alloc.prefix);
        return false;
    }
    if (alloc.type != CTL_ALLOC) {
        log_bad_unit(ws, BAD_MSG_WHERE::ACCEPT_NOT_ALLOC, alloc.type);
        return false;
    }

    uint16_t conn = TC_NO_CONN;
    if (!find_partner(ws, alloc, &conn)) {
        co_log2(ws, TU_MSG_UNKNOWN_PARTNER, 0, 0, nullptr, "%s|%s", dotted(peer),
                rgn_ren_text(alloc.sender_rgn, alloc.sender_ren));
        *reason = REJECT_REASON::NO_CONNECTION;
        return false;
    }
    // The conversation is bound before the host and TP checks, so their messages can name the
    // connection. A refusal further down leaves conn set.
    ws->tc.conn = conn;
    set_partner_text(ws, conn_name(ws));
    tc_trace(ws, TC_TRC_DETAIL, fn, "RGN.REN matches connection %hu (%s)", conn, ws->tcp.partner_text);

    std::vector<uint32_t> addresses;
    if (!host_lookup(ws, ws->tc.ctl->conn[conn].transport.tcpip.host, addresses)) {
        *reason = REJECT_REASON::WRONG_HOST;
        return false;
    }
    bool address_known = false;
    for (uint32_t a : addresses) {
        tc_trace(ws, TC_TRC_DETAIL, fn, "...checking IP address %s", dotted(a));
        // One match among the host's addresses is enough, so a partner host with several addresses
        // may connect from any that the lookup returns. Both values are in network order.
        if (a == peer) {
            address_known = true;
            tc_trace(ws, TC_TRC_DETAIL, fn, "matches connection %hu", conn);
            break;
        }
    }
    if (!address_known) {
        const std::string host = field_string(ws->tc.ctl->conn[conn].transport.tcpip.host, 64);
        tc_trace(ws, TC_TRC_FAIL, fn, "remote IP address %s does not match server name %s for connection %hu",
                 dotted(peer), host, conn);
        co_log2(ws, TU_MSG_WRONG_ADDRESS, 0, 0, nullptr, "%s|%s|%s", ws->tcp.partner_text, dotted(peer), host);
        *reason = REJECT_REASON::WRONG_HOST;
        return false;
    }
    // The TP pair is checked last, so a partner with both a wrong address and a wrong pair is told
    // WRONG_HOST.
    if (check_init_msg(ws, CTL_ALLOC, &alloc) != 0) {
        *reason = REJECT_REASON::WRONG_TP_PAIR;
        return false;
    }
    // A failed send has closed the socket; nothing more is sent.
    return send_init_msg(ws, CTL_ACCEPT, REJECT_REASON::NONE) == TC_CONV_OK;
}

// The receive manager's work: TC_CONV_FAILED for a failed conversation.
TC_EVENT receive_next(tcp_tws* ws, const char* fn) {
    // Asking to receive while holding the right to send gives that right away. The state changes
    // only after REVERSE has gone out, so a failed send does not leave this side marked as
    // receiving.
    if (ws->tcp.conv_state == CONV_SEND) {
        if (send_ctl_msg(ws, CTL_REVERSE) != TC_CONV_OK) return TC_CONV_FAILED;
        ws->tcp.conv_state = CONV_RECEIVE;
    }
    for (;;) {
        uint16_t type = CTL_NONE;
        if (rcv_msg_or_data(ws, &type) != TC_CONV_OK) return TC_CONV_FAILED;
        switch (type) {
            // A CHECK is the partner's pacing: its send_paced waits for this OK before it sends
            // more data. The loop then reads on, so the engine does not see the CHECK.
            case CTL_CHECK:
                if (send_ctl_msg(ws, CTL_OK) != TC_CONV_OK) return TC_CONV_FAILED;
                continue;
            case CTL_REVERSE: return TC_TURN_AROUND;
            case CTL_DEALLOC: return TC_PARTNER_DEALLOC;
            // The OK is the answer that the partner's signal_error waits for in its send state.
            // After it the partner goes on sending, and this side stays the receiver.
            case CTL_ERROR:
                if (send_ctl_msg(ws, CTL_OK) != TC_CONV_OK) return TC_CONV_FAILED;
                return TC_PARTNER_ERROR;
            case CTL_DATA: return TC_CONV_OK;
            default: tu_fatal(ws, fn, TU_MODULE, __LINE__);   // rcv_msg_or_data returns no other type
        }
    }
}

// The send manager's work, pacing included: TC_CONV_FAILED for a failed
// conversation.
TC_EVENT send_paced(tcp_tws* ws, uint16_t length, bool more) {
    // The test comes before the send and counts earlier calls only. With units of 1500 bytes the
    // calls see 0, 1500, 3000 and 4500, so the fourth sends a CHECK before its data.
    if (ws->tcp.bytes_since_check >= TU_PACING_BYTES) {
        const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
        // If the last answered CHECK began at second 100, the next waits until time() gives 101.
        // Until then data goes out unchecked and the byte count keeps growing.
        if (ws->tcp.last_check_time == 0 || now >= ws->tcp.last_check_time + 1) {
            uint16_t type = CTL_NONE;
            if (send_ctl_msg(ws, CTL_CHECK) != TC_CONV_OK || rcv_msg(ws, &type) != TC_CONV_OK) return TC_CONV_FAILED;
            if (type == CTL_ERROR) {
                // The partner has an error to report: it gets the turn, the buffer waits.
                if (send_ctl_msg(ws, CTL_REVERSE) != TC_CONV_OK) return TC_CONV_FAILED;
                ws->tcp.conv_state = CONV_RECEIVE;
                return TC_PARTNER_ERROR;
            }
            ws->tcp.bytes_since_check = 0;
            // This is the time read before the CHECK was sent, so the wait for the answer counts
            // towards the one-second gap.
            ws->tcp.last_check_time = now;
        }
    }
    const TC_EVENT result = more ? tcpip_send_more(ws, length) : tcpip_send(ws, ws->tc.data_buffer, length);
    // Units that were only held back count as well, so pacing follows what the engine handed over,
    // not what has reached the socket.
    ws->tcp.bytes_since_check += length;
    return result;
}

// The error signal's exchange: TC_CONV_FAILED for a failed conversation.
TC_EVENT signal_error(tcp_tws* ws, const char* fn) {
    uint16_t type = CTL_NONE;
    // While receiving, the partner's data is dropped up to its next control message.
    while (ws->tcp.conv_state == CONV_RECEIVE) {
        // The loop stops where the partner waits or has turned round. After a CHECK the partner
        // waits for OK and gets the ERROR below instead; its send_paced then answers REVERSE,
        // which hands this side the turn.
        if (rcv_msg_or_data(ws, &type) != TC_CONV_OK) return TC_CONV_FAILED;
        if (type == CTL_DEALLOC) return TC_PARTNER_DEALLOC;
        if (type == CTL_CHECK || type == CTL_REVERSE || type == CTL_ERROR) break;
    }
    if (send_ctl_msg(ws, CTL_ERROR) != TC_CONV_OK) return TC_CONV_FAILED;
    if (rcv_msg(ws, &type) != TC_CONV_OK) return TC_CONV_FAILED;
    if (ws->tcp.conv_state == CONV_SEND) {
        if (type == CTL_OK) return TC_CONV_OK;
        // ERROR: both sides have an error; the partner's goes first.
        if (send_ctl_msg(ws, CTL_REVERSE) != TC_CONV_OK) return TC_CONV_FAILED;
        ws->tcp.conv_state = CONV_RECEIVE;
        return TC_PARTNER_ERROR;
    }
    // The partner has given up the right to send in answer to the ERROR, so this side may now send
    // its error report.
    if (type == CTL_REVERSE) {
        ws->tcp.conv_state = CONV_SEND;
        return TC_CONV_OK;
    }
    tc_trace(ws, TC_TRC_FAIL, fn, "received unexpected control message %4.4hx instead of <REVERSE>", type);
    log_bad_unit(ws, BAD_MSG_WHERE::ERROR_ANSWER_NOT_REVERSE, type);
    tcpip_close(ws, ws->tcp.conv_socket, 1);
    return TC_CONV_FAILED;
}

}  // namespace

TC_EVENT tu_allocate_conv(tcp_tws* ws) {
    tc_scope fn(ws, "tu_allocate_conv");
    // Allocation needs a clean start: no conversation allocated, state CONV_RESET, and a
    // connection already chosen by the caller, since the partner is looked up through conn.
    require(ws, ws->tc.conv_allocated == 0 && ws->tcp.conv_state == CONV_RESET && conn_bound(ws), fn, __LINE__);
    tc_connection_entry& entry = tc_conn_entry(&ws->tc, ws->tc.conn, fn, TU_MODULE);
    ws->tcp.conv_socket = TU_NO_SOCKET;
    set_partner_text(ws, conn_name(ws));
    {
        // The inner block ends the guard's life before the failure handling below, so the socket
        // is closed by the time the failure is logged and its time stored.
        conv_socket_guard socket(ws);
        if (open_to_partner(ws, entry, fn)) {
            socket.keep();
            ws->tcp.conv_state = CONV_SEND;
            ws->tc.conv_allocated = 1;
            co_log2(ws, TU_MSG_ALLOCATED, 0, 0, nullptr, "%s", tc_conn_name(&ws->tc, ws->tc.conn));
            return leave(fn, TC_CONV_OK);
        }
    }
    ws->tc.sense_code = TU_SENSE_ALLOC_FAILED;
    ws->tc.snacr_len = 0;
    // The sense code is logged as two halves of four hex digits: 0x10086046 appears as 1008 and
    // 6046.
    co_log2(ws, TU_MSG_ALLOC_FAILED, 0, 0, nullptr, "%s|%04.4hx|%04.4hx", tc_conn_name(&ws->tc, ws->tc.conn),
            static_cast<uint16_t>(ws->tc.sense_code >> 16), static_cast<uint16_t>(ws->tc.sense_code & 0xFFFF));
    // Other tasks and the product's services read when allocation last failed.
    tc_sema_take(&ws->tc, ws->tc.table_sema, fn, TU_MODULE);
    // Slot 0 holds the time for the sending direction and slot 1 for the receiving one, so a
    // failure in one does not overwrite the other. The entry is shared, hence the table semaphore
    // around the store.
    entry.failed_alloc_time[ws->tc.dir == static_cast<uint16_t>(TC_DIRECTION::SEND) ? 0 : 1] =
        static_cast<uint32_t>(std::time(nullptr));
    tc_sema_give(&ws->tc, ws->tc.table_sema, fn, TU_MODULE);
    fn.quit();
    return leave(fn, TC_ALLOC_FAILED);
}

TC_EVENT tu_accept_conv(tcp_tws* ws) {
    tc_scope fn(ws, "tu_accept_conv");
    require(ws, ws->tc.conv_allocated == 0 && ws->tcp.conv_state == CONV_RESET, fn, __LINE__);
    // The listening socket came from the listener and this task has no use for it. It is closed
    // first, so that it is gone whether or not the acceptance succeeds.
    tcpip_close(ws, ws->tcp.listen_socket, 0);
    ws->tcp.listen_socket = TU_NO_SOCKET;

    // The guard closes the socket only on return, which leaves it open for the REJECT sent below.
    conv_socket_guard socket(ws);
    REJECT_REASON reason = REJECT_REASON::NONE;
    if (!answer_partner(ws, fn, &reason)) {
        if (reason != REJECT_REASON::NONE && ws->tcp.conv_socket != TU_NO_SOCKET)
            // A rejection the partner cannot get changes nothing: the conversation ends.
            (void)send_init_msg(ws, CTL_REJECT, reason);
        fn.quit();
        return leave(fn, TC_ACCEPT_FAILED);
    }
    socket.keep();
    ws->tcp.conv_state = CONV_RECEIVE;
    ws->tc.conv_allocated = 1;
    co_log2(ws, TU_MSG_ACCEPTED, 0, 0, nullptr, "%s", tc_conn_name(&ws->tc, ws->tc.conn));
    return leave(fn, TC_CONV_OK);
}

void tu_reject_conv(tcp_tws* ws, uint16_t answer) {
    tc_scope fn(ws, "tu_reject_conv");
    tcpip_close(ws, ws->tcp.listen_socket, 0);
    ws->tcp.listen_socket = TU_NO_SOCKET;
    // keep() is not called here, so the socket is closed on each way out, also when answer is 0 or
    // the ALLOC cannot be read.
    conv_socket_guard socket(ws);
    uint32_t peer = 0;
    uint16_t peer_port = 0;
    if (answer != 0 && ws->tcp.conv_socket != TU_NO_SOCKET && peer_address(ws, fn, &peer, &peer_port)) {
        co_log2(ws, TU_MSG_REFUSING, 0, 0, nullptr, "%s", dotted(peer));
        set_partner_text(ws, dotted(peer));
        set_keep_alive(ws, ws->tcp.conv_socket);
        set_non_blocking(ws, ws->tcp.conv_socket);
        // The ALLOC is read only so that the REJECT answers it; it is not examined.
        tc_init_msg alloc;
        if (rcv_init_msg(ws, &alloc) == TC_CONV_OK) (void)send_init_msg(ws, CTL_REJECT, REJECT_REASON::TASK_REFUSED);  // A rejection the partner cannot get changes nothing: the conversation ends
    }
}

TC_EVENT tu_dealloc_conv(tcp_tws* ws, TC_EVENT input) {
    tc_scope fn(ws, "tu_dealloc_conv");
    require(ws, ws->tc.conv_allocated == 1 && conn_bound(ws), fn, __LINE__);
    if (input == TC_END_NORMAL) {
        // DEALLOC may be sent only by the side that has the right to send. A caller in the receive
        // state must end with another input, which closes without telling the partner.
        require(ws, ws->tcp.conv_state == CONV_SEND, fn, __LINE__);
        (void)send_ctl_msg(ws, CTL_DEALLOC);   // a failed send has closed the socket already
    }
    // After a failed conversation the socket may already be gone. The call still succeeds and logs
    // the end, so the engine can use it to finish after a failure too.
    if (ws->tcp.conv_socket != TU_NO_SOCKET) tcpip_close(ws, ws->tcp.conv_socket, 1);
    co_log2(ws, TU_MSG_ENDED, 0, 0, nullptr, "%s", ws->tcp.partner_text);
    return leave(fn, TC_CONV_OK);
}

// Unlike tu_dealloc_conv this checks no state and logs no end message itself, so it can be called
// at any point, with or without an open conversation.
void tu_dealloc_exit(tcp_tws* ws) {
    tc_scope fn(ws, "tu_dealloc_exit");
    if (ws->tcp.conv_socket != TU_NO_SOCKET) tcpip_close(ws, ws->tcp.conv_socket, 1);
}

TC_EVENT tu_rcv_buf_mgr(tcp_tws* ws, TC_EVENT) {
    tc_scope fn(ws, "tu_rcv_buf_mgr");
    require(ws,
            ws->tc.conv_allocated == 1 && (ws->tcp.conv_state == CONV_SEND || ws->tcp.conv_state == CONV_RECEIVE) &&
                conn_bound(ws),
            fn, __LINE__);
    const TC_EVENT result = receive_next(ws, fn);
    // Only a failed conversation sets the sense code. A turn-around, a partner's DEALLOC and a
    // partner's ERROR are ordinary results that the engine acts on.
    if (result == TC_CONV_FAILED) set_conv_failed_sense(ws);
    return leave(fn, result);
}

TC_EVENT tu_send_conv_mgr(tcp_tws* ws, TC_EVENT input) {
    tc_scope fn(ws, "tu_send_conv_mgr");
    require(ws, ws->tc.conv_allocated == 1 && ws->tcp.conv_state == CONV_SEND && conn_bound(ws), fn, __LINE__);
    const uint16_t length = ws->tc.data_length;
    // An LL carries its length in 15 bits, and the buffer as a whole is held to the same limit of
    // 32767 bytes.
    require(ws, length <= 0x7FFF, fn, __LINE__);
    // The buffer must hold whole LL units that end exactly at its length.
    for (zel::byte_reader units(ws->tc.data_buffer, length); !units.empty();) {
        uint16_t ll = 0;
        // The top bit is masked off, so 0x8004 counts as 4, and the length includes the LL's own
        // two bytes. With data_length 10, units of 4 and 6 pass, while 4 and 8 run past the end
        // and are fatal. A length below 2 is refused, as 0 would keep the loop on the same unit.
        require(ws, units.peek_u16(0, ll) && (ll & 0x7FFF) >= 2 && units.skip(ll & 0x7FFF), fn, __LINE__);
    }
    const TC_EVENT result = send_paced(ws, length, input == TC_SEND_MORE);
    if (result == TC_CONV_FAILED) set_conv_failed_sense(ws);
    return leave(fn, result);
}

TC_EVENT tu_send_flush(tcp_tws* ws) {
    // This return comes before the state checks, so a flush with nothing held is allowed in any
    // state, even with no conversation.
    if (ws->tcp.held_length == 0) return TC_CONV_OK;
    tc_scope fn(ws, "tu_send_flush");
    require(ws, ws->tc.conv_allocated == 1 && ws->tcp.conv_state == CONV_SEND && conn_bound(ws), fn, __LINE__);
    // A null buffer of length 0 adds nothing new, so the call sends just the units held back.
    const TC_EVENT result = tcpip_send(ws, nullptr, 0);
    if (result == TC_CONV_FAILED) set_conv_failed_sense(ws);
    return leave(fn, result);
}

TC_EVENT tu_send_error(tcp_tws* ws) {
    tc_scope fn(ws, "tu_send_error");
    require(ws,
            ws->tc.conv_allocated == 1 && (ws->tcp.conv_state == CONV_SEND || ws->tcp.conv_state == CONV_RECEIVE) &&
                conn_bound(ws),
            fn, __LINE__);
    const TC_EVENT result = signal_error(ws, fn);
    // A failure gets its own result here, so the engine can tell a lost error signal from a failed
    // send or receive. Unlike those calls, this function does not set the sense code itself.
    return leave(fn, result == TC_CONV_FAILED ? TC_SEND_ERROR_FAILED : result);
}
