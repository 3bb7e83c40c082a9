// Socket routines of the TCP/IP layer: exact-length transfers bounded by
// poll waits (a send gathered with the bytes held back), the reserved local
// port, socket options, and the service and host lookups. Every send
// passes MSG_NOSIGNAL: a partner that closed the connection is a failed
// send, never a SIGPIPE.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/tcpip/moxtutcp_wire.h"
#include "zel_durable.h"
#include "zel_node.h"

namespace {

constexpr int kHostLookupTries = 3;
constexpr uint32_t kTryAgainPauseMs = 1000;

// The wait of one pause of the partner: the bound connection's
// select_timeout, else the node's.
int wait_ms(tcp_tws* ws, const char* function) {
    uint32_t seconds;
    if (ws->tc.conn != TC_NO_CONN) {
        tc_connection_entry& e = tc_conn_entry(&ws->tc, ws->tc.conn, function, TU_MODULE);
        if (e.conn_type != static_cast<uint8_t>(CONN_TYPE::TCPIP)) tu_fatal(ws, function, TU_MODULE, __LINE__);
        seconds = e.transport.tcpip.select_timeout;
    } else {
        seconds = ws->tc.ctl->select_timeout;
    }
    return seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds * 1000);
}

// poll, repeated at once when a signal interrupts it.
int wait_socket(tcp_tws* ws, const char* function, int socket, short events, int ms) {
    pollfd p{socket, events, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r >= 0 || errno != EINTR) return r;
        tc_trace(ws, TC_TRC_FLOW, function, "retrying EINTR");
    }
}

bool retry_error(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The local port range, from the environment when it names a valid one.
void local_port_range(int* low, int* high) {
    *low = TU_RESERVED_PORT_LOW;
    *high = TU_RESERVED_PORT_HIGH;
    const char* text = std::getenv(TU_LOCAL_PORTS_ENV);
    if (!text) return;
    unsigned lo = 0, hi = 0;
    char end = 0;
    if (std::sscanf(text, "%u-%u%c", &lo, &hi, &end) == 2 && lo >= 1 && lo <= hi && hi <= 65535) {
        *low = static_cast<int>(lo);
        *high = static_cast<int>(hi);
    }
}

// The end of a failed transfer: the conversation is closed and forgotten.
TC_EVENT transfer_failed(tcp_tws* ws, int socket, const tc_scope& fn) {
    tcpip_close(ws, socket, 1);
    fn.quit();
    return fn.ret(TC_CONV_FAILED, "return data = %hu");
}

int gai_to_wsa(int rc) {
    switch (rc) {
        case EAI_NONAME: return WSAHOST_NOT_FOUND;
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
        case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
        case EAI_SYSTEM: return wsa_error(errno);
        default: return WSANO_RECOVERY;
    }
}

}  // namespace

int wsa_error(int err) {
    switch (err) {
        case EINTR: return WSAEINTR;
        case EBADF: return WSAEBADF;
        case EACCES: case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE: case ENFILE: return WSAEMFILE;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: return WSAENOTSOCK;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        // A send after the partner closed: Windows reports the reset.
        case ECONNRESET: case EPIPE: return WSAECONNRESET;
        case ENOBUFS: case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETOOMANYREFS: return WSAETOOMANYREFS;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case ELOOP: return WSAELOOP;
        case ENAMETOOLONG: return WSAENAMETOOLONG;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return err;
    }
}

TC_EVENT tcpip_rcv(tcp_tws* ws, void* buffer, uint32_t n) {
    // What was held back goes out before this side waits for the partner.
    if (ws->tcp.held_length > 0 && tcpip_send(ws, nullptr, 0) != TC_CONV_OK) return TC_CONV_FAILED;
    tc_scope fn(ws, "tcpip_rcv");
    auto* bytes = static_cast<uint8_t*>(buffer);
    const int socket = ws->tcp.conv_socket;
    uint32_t count = 0;
    while (count < n) {
        const int ms = wait_ms(ws, fn);
        tc_trace(ws, TC_TRC_DETAIL, fn, "select(read+except)...");
        int r = wait_socket(ws, fn, socket, POLLIN | POLLPRI, ms);
        tc_trace(ws, TC_TRC_DETAIL, fn, "...rc = %d", r);
        if (r < 0) {
            const int err = wsa_error(errno);
            tc_trace(ws, TC_TRC_DETAIL, fn, "...errno = %d", err);
            co_log2(ws, TU_MSG_SELECT_FAILED, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text, tcpip_error(ws, err));
            ws->tc.sense_code = TU_SENSE_CONV_FAILED;
            ws->tc.snacr_len = 0;
            return transfer_failed(ws, socket, fn);
        }
        if (r == 0) {
            tc_trace(ws, TC_TRC_FAIL, fn, "select(read+except) timed out");
            co_log2(ws, TU_MSG_TIMED_OUT, 0, 0, nullptr, "%s", ws->tcp.partner_text);
            return transfer_failed(ws, socket, fn);
        }
        tc_trace(ws, TC_TRC_DETAIL, fn, "recv...");
        ssize_t got = recv(socket, bytes + count, n - count, 0);
        tc_trace(ws, TC_TRC_DETAIL, fn, "...rc = %d", static_cast<int>(got));
        if (got < 0) {
            const int err = errno;
            if (retry_error(err)) {
                tc_trace(ws, TC_TRC_FLOW, fn, "retrying EAGAIN or EWOULDBLOCK or EINTR");
                continue;
            }
            tc_trace(ws, TC_TRC_DETAIL, fn, "...errno = %d", wsa_error(err));
            co_log2(ws, TU_MSG_RECV_FAILED, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text,
                    tcpip_error(ws, wsa_error(err)));
            return transfer_failed(ws, socket, fn);
        }
        if (got == 0) {
            tc_trace(ws, TC_TRC_FAIL, fn, "recv returned length 0");
            co_log2(ws, TU_MSG_PARTNER_CLOSED, 0, 0, nullptr, "%s", ws->tcp.partner_text);
            return transfer_failed(ws, socket, fn);
        }
        count += static_cast<uint32_t>(got);
    }
    tc_trace(ws, TC_TRC_FLOW, fn, "received data:");
    trace_buffer(ws, buffer, n);
    return fn.ret(TC_CONV_OK, "return data = %hu");
}

TC_EVENT tcpip_send(tcp_tws* ws, const void* buffer, uint32_t n) {
    tc_scope fn(ws, "tcpip_send");
    if (n > 0) {
        tc_trace(ws, TC_TRC_FLOW, fn, "sending data:");
        trace_buffer(ws, buffer, n);
    }
    // The partner acts on what it hears: what the engine recorded before
    // goes to the disk for good first (nothing to do when it already has).
    tu_sl_sync(&ws->tc);
    const int socket = ws->tcp.conv_socket;
    // What was held back goes first, in the same send.
    const iovec pieces[2] = {{ws->tcp.held, ws->tcp.held_length}, {const_cast<void*>(buffer), n}};
    ws->tcp.held_length = 0;
    // No send blocks (MSG_DONTWAIT, even on a socket that could not be made
    // non-blocking), and the socket is waited for only while it is full: a
    // poll before every send would cost a system call for nothing. Every
    // wait is bounded by the select time-out.
    bool wait_failed = false;
    const auto wait_for_room = [&]() {
        const int ms = wait_ms(ws, fn);
        tc_trace(ws, TC_TRC_DETAIL, fn, "select(write+except)...");
        // Errors and hang-ups wake poll anyway; urgent data from the partner
        // must not, or an unread urgent byte would end every wait at once and
        // a partner that stops reading would never time out.
        const int r = wait_socket(ws, fn, socket, POLLOUT, ms);
        tc_trace(ws, TC_TRC_DETAIL, fn, "...rc = %d", r);
        if (r > 0) return 0;
        wait_failed = true;
        if (r < 0) {
            const int err = wsa_error(errno);
            tc_trace(ws, TC_TRC_FAIL, fn, "select(write+except) returned errno = %d", err);
            co_log2(ws, TU_MSG_SELECT_FAILED, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text, tcpip_error(ws, err));
        } else {
            tc_trace(ws, TC_TRC_FAIL, fn, "select(write+except) timed out");
            co_log2(ws, TU_MSG_TIMED_OUT, 0, 0, nullptr, "%s", ws->tcp.partner_text);
        }
        return ETIMEDOUT;
    };
    tc_trace(ws, TC_TRC_DETAIL, fn, "send...");
    const int rc = zel::send_all(socket, pieces, wait_for_room);
    tc_trace(ws, TC_TRC_DETAIL, fn, "...rc = %d", rc);
    if (rc == 0) return fn.ret(TC_CONV_OK, "return data = %hu");
    if (!wait_failed) {
        tc_trace(ws, TC_TRC_DETAIL, fn, "...errno = %d", wsa_error(rc));
        co_log2(ws, TU_MSG_SEND_FAILED, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text, tcpip_error(ws, wsa_error(rc)));
    }
    return transfer_failed(ws, socket, fn);
}

TC_EVENT tcpip_send_more(tcp_tws* ws, uint32_t n) {
    uint8_t* units = ws->tc.data_buffer;
    if (!ws->tcp.held) {
        ws->tcp.held = static_cast<uint8_t*>(std::malloc(TU_HELD_MAX + TC_DATA_BUFFER_SIZE));
        if (!ws->tcp.held) return tcpip_send(ws, units, n);   // nothing held back then
        ws->tcp.own_buffer = units;
    }
    tc_trace(ws, TC_TRC_FLOW, "tcpip_send_more", "holding data:");
    trace_buffer(ws, units, n);
    uint8_t* end = ws->tcp.held + ws->tcp.held_length;
    // Units built elsewhere (the first after a send) join those held; they
    // fit, as at most TU_HELD_MAX bytes are held between calls.
    if (units != end) std::memmove(end, units, n);
    ws->tcp.held_length += n;
    if (ws->tcp.held_length <= TU_HELD_MAX) {
        // The next units are built behind these, and sent from there.
        ws->tc.data_buffer = ws->tcp.held + ws->tcp.held_length;
        return TC_CONV_OK;
    }
    const TC_EVENT sent = tcpip_send(ws, nullptr, 0);
    // A failed send has given the task its own buffer back.
    if (sent == TC_CONV_OK) ws->tc.data_buffer = ws->tcp.held;
    return sent;
}

void tcpip_close(tcp_tws* ws, int32_t socket, int reset) {
    tc_scope fn(ws, "tcpip_close");
    tc_trace(ws, TC_TRC_DETAIL, fn, "close socket %d...", socket);
    int rc = socket >= 0 ? close(socket) : -1;
    tc_trace(ws, TC_TRC_DETAIL, fn, "...rc = %d", rc);
    if (reset) {
        // Bytes held back for the conversation are never sent now.
        if (ws->tcp.held) ws->tc.data_buffer = ws->tcp.own_buffer;
        ws->tcp.own_buffer = nullptr;
        std::free(ws->tcp.held);
        ws->tcp.held = nullptr;
        ws->tcp.held_length = 0;
        ws->tcp.conv_socket = TU_NO_SOCKET;
        ws->tcp.conv_state = CONV_RESET;
        ws->tc.conv_allocated = 0;
    }
}

int32_t rresvport(int* port, int* error) {
    *port = 0;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = wsa_error(errno);
        return TU_NO_SOCKET;
    }
    int low, high;
    local_port_range(&low, &high);
    *error = WSAEADDRINUSE;
    for (int p = high; p >= low; --p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            *port = p;
            return s;
        }
        *error = wsa_error(errno);
    }
    close(s);
    return TU_NO_SOCKET;
}

void set_keep_alive(tcp_tws* ws, int32_t socket) {
    static const char fn[] = "set_keep_alive";
    int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        const int err = wsa_error(errno);
        tc_trace(ws, TC_TRC_FAIL, fn, "setsockopt(SO_KEEPALIVE) returned errno = %d", err);
        co_log2(ws, TU_MSG_KEEPALIVE_FAILED, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text, tcpip_error(ws, err));
    }
}

void set_no_delay(tcp_tws* ws, int32_t socket) {
    static const char fn[] = "set_no_delay";
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        tc_trace(ws, TC_TRC_FAIL, fn, "setsockopt(TCP_NODELAY) returned errno = %d", wsa_error(errno));
}

void set_non_blocking(tcp_tws* ws, int32_t socket) {
    static const char fn[] = "set_non_blocking";
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = wsa_error(errno);
        tc_trace(ws, TC_TRC_FAIL, fn, "ioctl(FIONBIO) returned errno = %d", err);
        co_log2(ws, TU_MSG_NONBLOCK_FAILED, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text, tcpip_error(ws, err));
    }
}

bool find_service(tcp_tws* ws, const char* name, uint16_t* port) {
    static const char fn[] = "find_service";
    *port = zelco::tcp_service_port(name);
    if (*port != 0) return true;
    tc_trace(ws, TC_TRC_FAIL, fn, "getservbyname failed to find  service %s", name);
    return false;
}

bool host_lookup(tcp_tws* ws, const char (&host_field)[64], std::vector<uint32_t>& addresses) {
    static const char fn[] = "host_lookup";
    const std::string host = field_string(host_field, sizeof host_field);
    addresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int last = 0;
    for (int tries = 0; tries < kHostLookupTries; ++tries) {
        const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (rc == 0) {
            last = 0;
            break;
        }
        found = nullptr;
        last = gai_to_wsa(rc);
        tc_trace(ws, TC_TRC_FAIL, fn, "gethostbyname error %d for host %s", last, host);
        if (last != WSATRY_AGAIN) break;
        co_delay(ws, kTryAgainPauseMs);
    }
    if (last != 0) {
        const uint32_t msg =
            last == WSAHOST_NOT_FOUND || last == WSANO_DATA ? TU_MSG_HOST_NOT_FOUND : TU_MSG_HOST_LOOKUP_FAILED;
        co_log2(ws, msg, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text, host);
        return false;
    }
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr || a->ai_addrlen < sizeof(sockaddr_in)) {
            tc_trace(ws, TC_TRC_FAIL, fn, "gethostbyname returned address type %d", a->ai_family);
            continue;
        }
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        bool known = false;
        for (uint32_t seen : addresses) known = known || seen == address;
        if (known) continue;
        addresses.push_back(address);
        tc_trace(ws, TC_TRC_DETAIL, fn, "...returned IP address %s", dotted(address));
    }
    freeaddrinfo(found);
    if (addresses.empty()) {
        co_log2(ws, TU_MSG_HOST_NOT_FOUND, 0, 0, nullptr, "%s|%s", ws->tcp.partner_text, host);
        return false;
    }
    return true;
}

std::string dotted(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void trace_buffer(tcp_tws* ws, const void* data, uint32_t n) {
    static const char fn[] = "trace_buffer";
    if (!co_trc_test(ws, TC_TRC_FLOW, TC_AREA)) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t shown = n < 64 ? n : 64;
    for (uint32_t at = 0; at < shown; at += 16) {
        char line[16 * 3 + 1] = {};
        size_t used = 0;
        for (uint32_t i = at; i < shown && i < at + 16; ++i)
            used += static_cast<size_t>(std::snprintf(line + used, sizeof line - used, i == at ? "%02x" : " %02x",
                                                      bytes[i]));
        tc_trace(ws, TC_TRC_FLOW, fn, "%s", line);
    }
}
