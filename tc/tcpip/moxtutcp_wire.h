// The TCP/IP layer's own routines: exact-length socket transfers with their
// waits, the initialisation and control messages, socket error texts, and
// the lookups of services, hosts and reserved ports. Only the conversation
// operations of moxtutcp use them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_trace.h"
#include "tc/tcpip/moxtutcp.h"

constexpr char TU_MODULE[] = "moxtutcp";

// Windows Sockets error numbers: the layer's messages and decisions speak
// these, so system errors are mapped onto them (wsa_error).
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// The Windows Sockets number of a system error (errno); an error without
// an equivalent keeps its own number.
[[nodiscard]] int wsa_error(int err);

// The default reserved local ports, highest first; ZEL_TCP_LOCAL_PORTS=lo-hi
// moves the range (binding below 1024 needs privileges).
constexpr int TU_RESERVED_PORT_HIGH = 1023;
constexpr int TU_RESERVED_PORT_LOW = 512;
constexpr const char TU_LOCAL_PORTS_ENV[] = "ZEL_TCP_LOCAL_PORTS";

// ---------------------------------------------------------------- socket routines

// Exactly n bytes from / to conv_socket (after the bytes held back, which a
// receive also sends first), each pause of the partner bounded
// by the select_timeout in force: TC_CONV_OK, or TC_CONV_FAILED with the
// message logged and the conversation closed with reset.
[[nodiscard]] TC_EVENT tcpip_rcv(tcp_tws* ws, void* buffer, uint32_t n);
[[nodiscard]] TC_EVENT tcpip_send(tcp_tws* ws, const void* buffer, uint32_t n);
// Holds the n bytes of data_buffer back to go out with the next send, and
// points data_buffer behind them (tu_send_conv_mgr): TC_CONV_OK, or what
// tcpip_send returns when TU_HELD_MAX bytes are held.
[[nodiscard]] TC_EVENT tcpip_send_more(tcp_tws* ws, uint32_t n);
// Closes the socket; with reset also forgets the conversation.
void tcpip_close(tcp_tws* ws, int32_t socket, int reset);
// A TCP socket bound to the highest free reserved local port, or
// TU_NO_SOCKET with *port 0 and *error the Windows Sockets error met.
[[nodiscard]] int32_t rresvport(int* port, int* error);
// Keep-alive and non-blocking mode; a failure is logged and ignored.
void set_keep_alive(tcp_tws* ws, int32_t socket);
// Each turn of the half-duplex conversation ends with a small control
// message after the data: it goes out at once instead of waiting for the
// partner's delayed acknowledgement of what went before.
void set_no_delay(tcp_tws* ws, int32_t socket);
void set_non_blocking(tcp_tws* ws, int32_t socket);
// The TCP port of a service name: the node's own services file first, then
// the system's. False when neither knows it.
[[nodiscard]] bool find_service(tcp_tws* ws, const char* name, uint16_t* port);
// The internet addresses (network order, in the resolver's order) of a host
// name field of at most 64 bytes; false with 40654 or 40655 logged.
[[nodiscard]] bool host_lookup(tcp_tws* ws, const char (&host)[64], std::vector<uint32_t>& addresses);
// Dotted text of an address in network order.
[[nodiscard]] std::string dotted(uint32_t address);
// Traces the first min(n, 64) bytes in hexadecimal, 16 to a line.
void trace_buffer(tcp_tws* ws, const void* data, uint32_t n);

// ---------------------------------------------------------------- messages

// The catalogue text of a socket error, without its time stamp; valid until
// the next call.
[[nodiscard]] const char* tcpip_error(tcp_tws* ws, int code);

// Message 40685: a unit that breaks the protocol, where and its word.
void log_bad_unit(tcp_tws* ws, BAD_MSG_WHERE where, uint16_t value);

[[nodiscard]] TC_EVENT send_ctl_msg(tcp_tws* ws, uint16_t type);
// One control message, checked against conv_state: TC_CONV_OK with *type,
// or TC_CONV_FAILED (40685 logged for a unit that breaks the protocol).
[[nodiscard]] TC_EVENT rcv_msg(tcp_tws* ws, uint16_t* type);
// In the receive state, the next unit: TC_CONV_OK with the control
// message's type, or CTL_DATA with one segment in data_buffer; or
// TC_CONV_FAILED.
[[nodiscard]] TC_EVENT rcv_msg_or_data(tcp_tws* ws, uint16_t* type);
// An initialisation message as it travels.
using tu_init_bytes = std::array<uint8_t, TU_INIT_MSG_SIZE>;
void encode_init_msg(const tc_init_msg& msg, tu_init_bytes& out);
[[nodiscard]] tc_init_msg decode_init_msg(const tu_init_bytes& in);
// The message of this side's role and node for the conversation's
// connection (a REJECT names no receiver: it may come before any connection
// is known).
void build_init_msg(tcp_tws* ws, uint16_t type, REJECT_REASON reason, tc_init_msg* msg);
// Builds and sends one: TC_CONV_OK or TC_CONV_FAILED (closed).
[[nodiscard]] TC_EVENT send_init_msg(tcp_tws* ws, uint16_t type, REJECT_REASON reason);
// Receives one: TC_CONV_OK with *msg, or TC_CONV_FAILED (closed).
[[nodiscard]] TC_EVENT rcv_init_msg(tcp_tws* ws, tc_init_msg* msg);
// 0, or REJECT_REASON::WRONG_TP_PAIR when the TP names are not the other
// role's; differing node names are only logged.
[[nodiscard]] uint32_t check_init_msg(tcp_tws* ws, uint16_t type, const tc_init_msg* msg);

// Two 8-byte name fields compared as strings of at most 8 characters.
[[nodiscard]] bool names_equal(const char* a, const char* b);
// "RGN.REN" for a log insert: each name up to its first NUL, at most 8
// characters, bytes that are not printable shown as '?'.
[[nodiscard]] std::string rgn_ren_text(const char* rgn, const char* ren);
// A fixed-size name field as text (up to its first NUL).
[[nodiscard]] std::string field_string(const char* field, size_t size);
