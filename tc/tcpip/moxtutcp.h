// The TCP/IP conversation layer (moxtutcp): conversations between the
// transmission agents of two nodes over one TCP connection each.
//
// A conversation opens with two 112-byte initialisation messages (ALLOC,
// then ACCEPT or REJECT) and then carries SNA/DS LL segments and 4-byte
// control messages (OK, CHECK, REVERSE, DEALLOC, ERROR), all big-endian.
// The operations below are the conversation interface that the engines
// call; their results are TC_EVENT codes. The layer keeps its state in its
// own fields, which follow the common workspace prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tc/common/idle_detector.h"
#include "tc/common/tc_event.h"
#include "tc/common/tws.h"

// ---------------------------------------------------------------- workspace

// CONV_STATE (field conv_state).
constexpr uint16_t CONV_RESET = 0;     // no conversation on the socket
constexpr uint16_t CONV_SEND = 1;      // this side has the right to send
constexpr uint16_t CONV_RECEIVE = 2;

constexpr int32_t TU_NO_SOCKET = -1;
constexpr size_t TU_PARTNER_TEXT = 64;

struct tu_tcp_fields {
    int32_t conv_socket;          // TU_NO_SOCKET none
    int32_t listen_socket;        // inherited from the TCP listener; TU_NO_SOCKET none
    uint16_t conv_state;          // CONV_STATE
    uint32_t bytes_since_check;   // data bytes sent since the last answered CHECK
    uint32_t last_check_time;     // time() before the last answered CHECK; 0 none
    char partner_text[TU_PARTNER_TEXT];   // the partner for log inserts, NUL-terminated
    uint8_t* held;                // units held back to go out together, then room for the next; null none yet
    uint32_t held_length;         // bytes held, at most TU_HELD_MAX between calls
    uint8_t* own_buffer;          // the task's data_buffer while it builds in `held`; null none
};

// The workspace of a task that converses over TCP/IP: the common prefix
// first, so that a tcp_tws* and its tws* name the same record.
struct tcp_tws {
    tws tc;
    tu_tcp_fields tcp;
};
static_assert(std::is_standard_layout_v<tcp_tws>);
static_assert(offsetof(tcp_tws, tc) == 0);

// ---------------------------------------------------------------- wire

// The word after X'8000': one numbering for init and control messages.
constexpr uint16_t TU_MSG_PREFIX = 0x8000;
constexpr uint16_t CTL_OK = 0;
constexpr uint16_t CTL_ALLOC = 1;
constexpr uint16_t CTL_ACCEPT = 2;
constexpr uint16_t CTL_REJECT = 3;
constexpr uint16_t CTL_CHECK = 4;
constexpr uint16_t CTL_REVERSE = 5;
constexpr uint16_t CTL_DEALLOC = 6;
constexpr uint16_t CTL_ERROR = 7;
// What rcv_msg_or_data reports for a data segment, and "nothing yet".
constexpr uint16_t CTL_DATA = 0xFFFE;
constexpr uint16_t CTL_NONE = 0xFFFF;

constexpr uint32_t TU_INIT_MSG_SIZE = 112;
constexpr uint32_t TU_CTL_MSG_SIZE = 4;
constexpr uint32_t TU_FIXED_ONE = 1;
// TP names of the two roles, compared over their 4 bytes.
constexpr uint8_t TU_TP_SENDING[4] = {0x21, 0xF0, 0xF0, 0xF7};
constexpr uint8_t TU_TP_RECEIVING[4] = {0x21, 0xF0, 0xF0, 0xF8};

// Pacing: a CHECK after this many bytes, at most once a second.
constexpr uint32_t TU_PACING_BYTES = 4096;

// At most this many bytes of units are held back to go out in one send.
constexpr uint32_t TU_HELD_MAX = 256 * 1024;

// tc_init_msg: the fields of an initialisation message. On the wire they
// follow one another in this order (numbers big-endian), and 60 reserved
// bytes, zero when sent and not examined, fill the message to its 112 bytes;
// encode_init_msg and decode_init_msg convert.
struct tc_init_msg {
    uint16_t prefix;            // X'8000'
    uint16_t type;              // CTL_ALLOC, CTL_ACCEPT or CTL_REJECT
    uint32_t fixed_one;         // 1; not examined on receipt
    char sender_rgn[8];
    char sender_ren[8];
    char receiver_rgn[8];       // zero in a REJECT
    char receiver_ren[8];
    uint8_t sender_tp[4];
    uint8_t receiver_tp[4];
    uint32_t reject_reason;     // REJECT_REASON in a REJECT, else zero
};
constexpr uint32_t TU_INIT_MSG_RESERVED = 60;

enum class REJECT_REASON : uint32_t {
    NONE = 0,
    TASK_REFUSED = 1,     // the task started for the conversation may not run it
    NO_CONNECTION = 2,    // no TCP/IP connection has the sender's names as partner
    WRONG_HOST = 3,       // host name unresolvable, or the peer is not one of its addresses
    WRONG_TP_PAIR = 4,
};

// First insert of message 40685: where a unit broke the protocol.
enum class BAD_MSG_WHERE : int {
    ACCEPT_PREFIX = 1,
    ACCEPT_NOT_ALLOC = 2,
    ALLOC_PREFIX = 3,
    ALLOC_ANSWER_TYPE = 4,
    ERROR_ANSWER_NOT_REVERSE = 5,
    CTL_PREFIX = 6,
    SEND_STATE_CTL = 7,
    RECEIVE_STATE_CTL = 8,
    RECEIVE_STATE_UNIT = 9,
    SHORT_LL = 10,
};

// Sense codes set by the layer (snacr_len 0: the report code alone).
constexpr uint32_t TU_SENSE_ALLOC_FAILED = 0x10086046;
constexpr uint32_t TU_SENSE_CONV_FAILED = 0x10086047;

// Service names: a sending-role task connects to the partner's receiving
// role, a receiving-role task to the partner's sending role.
constexpr const char TU_SERVICE_RCV[] = "Ostrel-rcv";
constexpr const char TU_SERVICE_SND[] = "Ostrel-snd";

// ---------------------------------------------------------------- messages

constexpr uint32_t TU_MSG_ACCEPTED = 40565;
constexpr uint32_t TU_MSG_ALLOCATED = 40567;
constexpr uint32_t TU_MSG_ALLOC_FAILED = 40568;
constexpr uint32_t TU_MSG_ENDED = 40569;
constexpr uint32_t TU_MSG_PARTNER_DEALLOC = 40605;
constexpr uint32_t TU_MSG_HOST_NOT_FOUND = 40654;
constexpr uint32_t TU_MSG_HOST_LOOKUP_FAILED = 40655;
constexpr uint32_t TU_MSG_SERVICE_NOT_FOUND = 40656;
constexpr uint32_t TU_MSG_NO_RESERVED_PORT = 40657;
constexpr uint32_t TU_MSG_CONNECT_FAILED = 40658;
constexpr uint32_t TU_MSG_NOT_CONNECTED = 40659;
constexpr uint32_t TU_MSG_PEERNAME_FAILED = 40660;
constexpr uint32_t TU_MSG_KEEPALIVE_FAILED = 40661;
constexpr uint32_t TU_MSG_NONBLOCK_FAILED = 40662;
constexpr uint32_t TU_MSG_SELECT_FAILED = 40663;
constexpr uint32_t TU_MSG_TIMED_OUT = 40664;
constexpr uint32_t TU_MSG_RECV_FAILED = 40665;
constexpr uint32_t TU_MSG_PARTNER_CLOSED = 40666;
constexpr uint32_t TU_MSG_SEND_FAILED = 40667;
constexpr uint32_t TU_MSG_CONNECTING = 40683;
constexpr uint32_t TU_MSG_PARTNER_CONNECTED = 40684;
constexpr uint32_t TU_MSG_BAD_UNIT = 40685;
constexpr uint32_t TU_MSG_REFUSING = 40686;
constexpr uint32_t TU_MSG_UNKNOWN_PARTNER = 40687;
constexpr uint32_t TU_MSG_WRONG_ADDRESS = 40688;
constexpr uint32_t TU_MSG_WRONG_TP_PAIR = 40689;
constexpr uint32_t TU_MSG_REJECTED = 40690;
constexpr uint32_t TU_MSG_SENDER_NAMES_DIFFER = 40691;
constexpr uint32_t TU_MSG_RECEIVER_NAMES_DIFFER = 40692;

// ---------------------------------------------------------------- the conversation interface

// Opens a conversation to the partner of ws->tc.conn: TC_CONV_OK (this side
// sends first) or TC_ALLOC_FAILED (sense code set, failed-allocation time
// stored, no socket open).
[[nodiscard]] TC_EVENT tu_allocate_conv(tcp_tws* ws);
// Accepts the conversation on the socket the listener handed over and binds
// conn to the partner's connection: TC_CONV_OK (this side receives first)
// or TC_ACCEPT_FAILED (no socket open).
[[nodiscard]] TC_EVENT tu_accept_conv(tcp_tws* ws);
// Refuses a handed-over conversation; with answer != 0 the partner's ALLOC
// is read and answered with REJECT reason 1. Afterwards no socket is open.
void tu_reject_conv(tcp_tws* ws, uint16_t answer);
// Ends the conversation: TC_END_NORMAL sends DEALLOC first (send state
// only), anything else just closes. Always TC_CONV_OK.
[[nodiscard]] TC_EVENT tu_dealloc_conv(tcp_tws* ws, TC_EVENT input);
// Emergency end: closes the conversation without telling the partner.
void tu_dealloc_exit(tcp_tws* ws);
// Receives the next unit (giving up the right to send first): TC_CONV_OK
// (a data segment in data_buffer), TC_TURN_AROUND, TC_PARTNER_DEALLOC,
// TC_PARTNER_ERROR or TC_CONV_FAILED.
[[nodiscard]] TC_EVENT tu_rcv_buf_mgr(tcp_tws* ws, TC_EVENT input);
// Sends data_buffer (whole LL units) with pacing: TC_CONV_OK,
// TC_PARTNER_ERROR (not sent; this side now receives) or TC_CONV_FAILED.
// With input TC_SEND_MORE the units may be held back, up to TU_HELD_MAX
// bytes, to go out with the next: whatever this side sends or receives next
// goes after them, and tu_send_flush sends them alone. A failure to send
// them is reported by the call that sends them. So that the units are not
// copied, the call may point data_buffer at room behind the units held, of
// TC_DATA_BUFFER_SIZE bytes like the task's own, where the task builds its
// next units; the task's own buffer comes back when the conversation ends.
[[nodiscard]] TC_EVENT tu_send_conv_mgr(tcp_tws* ws, TC_EVENT input);
// Sends what TC_SEND_MORE held back: TC_CONV_OK (also when nothing is held)
// or TC_CONV_FAILED.
[[nodiscard]] TC_EVENT tu_send_flush(tcp_tws* ws);
// Signals an error to the partner: TC_CONV_OK (this side may send),
// TC_PARTNER_ERROR, TC_PARTNER_DEALLOC or TC_SEND_ERROR_FAILED.
[[nodiscard]] TC_EVENT tu_send_error(tcp_tws* ws);
