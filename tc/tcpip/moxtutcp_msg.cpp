// The conversation's messages: the 112-byte initialisation message that
// opens or refuses a conversation, and the 4-byte control messages with the
// data segments that follow. Every word read from the partner is checked
// against what the conversation state allows before it is acted on.
#include <cassert>
#include <cstring>

#include "tc/common/moxtucm2_services.h"
#include "tc/tcpip/moxtutcp_wire.h"
#include "zel_cursor.h"

namespace {

// The type is the index into the table, so the names must stand in the numeric order of the
// message types. A type of 8 or more gives "?" instead of a read past the end.
const char* ctl_name(uint16_t type) {
    static const char* const names[] = {"OK", "ALLOC", "ACCEPT", "REJECT", "CHECK", "REVERSE", "DEALLOC", "ERROR"};
    return type < std::size(names) ? names[type] : "?";
}

// The TP names that a message built by a task of direction dir carries.
void tp_pair(uint16_t dir, const uint8_t** sender, const uint8_t** receiver) {
    // Any direction other than SEND takes the receiving role, so there is no third outcome to
    // handle.
    const bool sending_role = dir == static_cast<uint16_t>(TC_DIRECTION::SEND);
    *sender = sending_role ? TU_TP_SENDING : TU_TP_RECEIVING;
    *receiver = sending_role ? TU_TP_RECEIVING : TU_TP_SENDING;
}

}  // namespace

// This only logs: where says which check refused the unit, and value is the offending word in hex.
// The callers close the conversation themselves.
void log_bad_unit(tcp_tws* ws, BAD_MSG_WHERE where, uint16_t value) {
    co_log2(ws, TU_MSG_BAD_UNIT, 0, 0, nullptr, "%d|%s|%4.4hx", static_cast<int>(where), ws->tcp.partner_text, value);
}

// The fields hold 8 bytes and need no terminator when full. The comparison ends at a null found in
// both, so bytes behind it do not count.
bool names_equal(const char* a, const char* b) { return std::strncmp(a, b, 8) == 0; }

// strnlen keeps the read inside a field that is filled to its last byte and so has no null.
std::string field_string(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string rgn_ren_text(const char* rgn, const char* ren) {
    std::string text = field_string(rgn, 8) + "." + field_string(ren, 8);
    // The names may come straight from the partner's message, so a byte outside printable ASCII
    // must not reach the log. For example, "AB" followed by 0x01, with ren "R1", becomes "AB?.R1".
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return text;
}

// tcpip_send puts any data held back in front of these bytes, so the partner reads the control
// message after the data it follows. When the send fails, the conversation is already closed on
// return.
TC_EVENT send_ctl_msg(tcp_tws* ws, uint16_t type) {
    tc_scope fn(ws, "send_ctl_msg");
    uint8_t msg[TU_CTL_MSG_SIZE];
    zel::byte_writer out(msg, sizeof msg);
    out.put_u16(TU_MSG_PREFIX);
    out.put_u16(type);
    if (!out.ok()) tu_fatal(ws, fn, TU_MODULE, __LINE__);
    tc_trace(ws, TC_TRC_STATE, fn, "sending  <%s>", ctl_name(type));
    return fn.ret(tcpip_send(ws, msg, sizeof msg), "return data = %hu");
}

// For points where only a control message may come, not data. The type stays CTL_NONE unless
// TC_CONV_OK is returned, and after TC_CONV_FAILED the conversation has been closed, either by the
// transfer or below.
TC_EVENT rcv_msg(tcp_tws* ws, uint16_t* type) {
    tc_scope fn(ws, "rcv_msg");
    const uint16_t state = ws->tcp.conv_state;
    // tcpip_close with reset clears conv_allocated and sets CONV_RESET, so a call after a failed
    // transfer ends here and not in a read from a closed socket.
    if (!ws->tc.conv_allocated || (state != CONV_SEND && state != CONV_RECEIVE)) tu_fatal(ws, fn, TU_MODULE, __LINE__);
    *type = CTL_NONE;
    uint8_t msg[TU_CTL_MSG_SIZE];
    if (tcpip_rcv(ws, msg, sizeof msg) != TC_CONV_OK) {
        fn.quit();
        return fn.ret(TC_CONV_FAILED, "return data = %hu");
    }
    zel::byte_reader in(msg, sizeof msg);
    uint16_t word = 0, t = 0;
    if (!in.get_u16(word) || !in.get_u16(t)) tu_fatal(ws, fn, TU_MODULE, __LINE__);
    bool good = false;
    if (word != TU_MSG_PREFIX) {
        tc_trace(ws, TC_TRC_FAIL, fn, "received invalid control message %4.4hx %4.4hx", word, t);
        log_bad_unit(ws, BAD_MSG_WHERE::CTL_PREFIX, word);
    } else if (state == CONV_SEND) {
        // While this side holds the right to send, the partner may only answer, with OK or ERROR.
        good = t == CTL_OK || t == CTL_ERROR;
        if (!good) {
            tc_trace(ws, TC_TRC_FAIL, fn, "received unexpected control message %4.4hx in send state", t);
            log_bad_unit(ws, BAD_MSG_WHERE::SEND_STATE_CTL, t);
        }
    } else {
        // Here the partner holds the right to send, so it may ask for a check, hand over the
        // right, end the conversation or report an error. An OK is refused.
        good = t == CTL_CHECK || t == CTL_REVERSE || t == CTL_DEALLOC || t == CTL_ERROR;
        if (!good) {
            tc_trace(ws, TC_TRC_FAIL, fn, "received unexpected control message %4.4hx in receive state", t);
            log_bad_unit(ws, BAD_MSG_WHERE::RECEIVE_STATE_CTL, t);
        }
    }
    if (!good) {
        // After a unit that makes no sense, the start of the next one in the byte stream is
        // unknown, so the conversation cannot go on.
        tcpip_close(ws, ws->tcp.conv_socket, 1);
        fn.quit();
        return fn.ret(TC_CONV_FAILED, "return data = %hu");
    }
    // Unlike rcv_msg_or_data, this only reports a REVERSE or DEALLOC: the state stays as it is and
    // the socket stays open.
    tc_trace(ws, TC_TRC_STATE, fn, "received <%s>", ctl_name(t));
    *type = t;
    return fn.ret(TC_CONV_OK, "return data = %hu");
}

// The first two bytes decide what follows: TU_MSG_PREFIX means a control type of two more bytes,
// and any other value is the LL of a data segment. A segment is left in data_buffer with its LL in
// front.
TC_EVENT rcv_msg_or_data(tcp_tws* ws, uint16_t* type) {
    tc_scope fn(ws, "rcv_msg_or_data");
    if (!ws->tc.conv_allocated || ws->tcp.conv_state != CONV_RECEIVE) tu_fatal(ws, fn, TU_MODULE, __LINE__);
    *type = CTL_NONE;
    // A successful tcpip_rcv leaves data_buffer where it is, but a failed one may free the memory
    // behind it, so this pointer must not be used after a failure.
    uint8_t* buffer = ws->tc.data_buffer;
    tc_trace(ws, TC_TRC_FLOW, fn, "receiving LL");
    if (tcpip_rcv(ws, buffer, 2) != TC_CONV_OK) {
        fn.quit();
        return fn.ret(TC_CONV_FAILED, "return data = %hu");
    }
    uint16_t word = 0;
    if (!zel::byte_reader(buffer, 2).get_u16(word)) tu_fatal(ws, fn, TU_MODULE, __LINE__);
    if (word == TU_MSG_PREFIX) {
        if (tcpip_rcv(ws, buffer + 2, 2) != TC_CONV_OK) {
            fn.quit();
            return fn.ret(TC_CONV_FAILED, "return data = %hu");
        }
        uint16_t t = 0;
        if (!zel::byte_reader(buffer + 2, 2).get_u16(t)) tu_fatal(ws, fn, TU_MODULE, __LINE__);
        switch (t) {
            case CTL_CHECK:
            case CTL_ERROR:
                break;
            case CTL_REVERSE:
                // The partner gave this side the right to send.
                ws->tcp.conv_state = CONV_SEND;
                // The check counters start from zero with the new sending role.
                ws->tcp.bytes_since_check = 0;
                ws->tcp.last_check_time = 0;
                break;
            case CTL_DEALLOC:
                co_log2(ws, TU_MSG_PARTNER_DEALLOC, 0, 0, nullptr, "%s", ws->tcp.partner_text);
                // The close resets the conversation, yet the return value is still TC_CONV_OK. The
                // caller must look at the type before it uses the conversation again.
                tcpip_close(ws, ws->tcp.conv_socket, 1);
                break;
            default:
                tc_trace(ws, TC_TRC_FAIL, fn, "received unexpected control message %4.4hx in receive state", t);
                log_bad_unit(ws, BAD_MSG_WHERE::RECEIVE_STATE_UNIT, t);
                tcpip_close(ws, ws->tcp.conv_socket, 1);
                fn.quit();
                return fn.ret(TC_CONV_FAILED, "return data = %hu");
        }
        tc_trace(ws, TC_TRC_STATE, fn, "received <%s>", ctl_name(t));
        *type = t;
        return fn.ret(TC_CONV_OK, "return data = %hu");
    }
    // A data segment: its LL counts itself, so below 2 it cannot be one.
    const uint16_t length = word & 0x7FFF;
    // The top bit is not part of the length: 0x8050 gives 80, while 0x8001 gives 1 and is refused.
    // Without this test, length - 2u would wrap to a huge count.
    if (length < 2) {
        tc_trace(ws, TC_TRC_FAIL, fn, "received invalid LL = %4.4hx", word);
        log_bad_unit(ws, BAD_MSG_WHERE::SHORT_LL, word);
        tcpip_close(ws, ws->tcp.conv_socket, 1);
        fn.quit();
        return fn.ret(TC_CONV_FAILED, "return data = %hu");
    }
    // The mask leaves at most 0x7FFF, so this check at compile time replaces one against the
    // buffer size at run time.
    static_assert(TC_DATA_BUFFER_SIZE >= 0x7FFF, "a whole segment fits the data buffer");
    tc_trace(ws, TC_TRC_FLOW, fn, "receiving rest of segment (LL = %4.4hx)", word);
    // With an LL of exactly 2 nothing remains to be read, and tcpip_rcv succeeds without waiting
    // for the partner.
    if (tcpip_rcv(ws, buffer + 2, length - 2u) != TC_CONV_OK) {
        fn.quit();
        return fn.ret(TC_CONV_FAILED, "return data = %hu");
    }
    // The length includes the LL: for an LL of 80, 78 bytes were read just now and 80 is stored.
    ws->tc.data_length = length;
    tc_trace(ws, TC_TRC_FLOW, fn, "received data segment (LL = %4.4hx)", word);
    *type = CTL_DATA;
    return fn.ret(TC_CONV_OK, "return data = %hu");
}

// The named fields take 52 bytes, which leaves 60 reserved bytes in a message of 112.
static_assert(2 + 2 + 4 + 4 * 8 + 4 + 4 + 4 + TU_INIT_MSG_RESERVED == TU_INIT_MSG_SIZE);

// Writing field by field keeps any padding of tc_init_msg off the wire. The order must match
// decode_init_msg exactly.
void encode_init_msg(const tc_init_msg& msg, tu_init_bytes& out) {
    zel::byte_writer w(out);
    w.put_u16(msg.prefix);
    w.put_u16(msg.type);
    w.put_u32(msg.fixed_one);
    w.put_bytes(msg.sender_rgn, sizeof msg.sender_rgn);
    w.put_bytes(msg.sender_ren, sizeof msg.sender_ren);
    w.put_bytes(msg.receiver_rgn, sizeof msg.receiver_rgn);
    w.put_bytes(msg.receiver_ren, sizeof msg.receiver_ren);
    w.put_bytes(msg.sender_tp, sizeof msg.sender_tp);
    w.put_bytes(msg.receiver_tp, sizeof msg.receiver_tp);
    w.put_u32(msg.reject_reason);
    w.put_zeros(TU_INIT_MSG_RESERVED);
    // The layout is fixed: every field fits, and together they fill the message.
    assert(w.ok() && w.size() == out.size());
}

// Only the layout is handled here; the values are taken as they come. The reserved tail is left
// unread.
tc_init_msg decode_init_msg(const tu_init_bytes& in) {
    tc_init_msg msg{};
    zel::byte_reader r(in);
    const bool whole = r.get_u16(msg.prefix) && r.get_u16(msg.type) && r.get_u32(msg.fixed_one) &&
                       r.copy_bytes(msg.sender_rgn, sizeof msg.sender_rgn) &&
                       r.copy_bytes(msg.sender_ren, sizeof msg.sender_ren) &&
                       r.copy_bytes(msg.receiver_rgn, sizeof msg.receiver_rgn) &&
                       r.copy_bytes(msg.receiver_ren, sizeof msg.receiver_ren) &&
                       r.copy_bytes(msg.sender_tp, sizeof msg.sender_tp) &&
                       r.copy_bytes(msg.receiver_tp, sizeof msg.receiver_tp) && r.get_u32(msg.reject_reason);
    assert(whole && r.remaining() == TU_INIT_MSG_RESERVED);
    (void)whole;
    return msg;
}

// All fields start as zero, so a refusal carries empty receiver names, and every other type
// carries a zero reject_reason whatever reason was passed.
void build_init_msg(tcp_tws* ws, uint16_t type, REJECT_REASON reason, tc_init_msg* msg) {
    tc_scope fn(ws, "build_init_msg");
    *msg = tc_init_msg{};
    msg->prefix = TU_MSG_PREFIX;
    msg->type = type;
    msg->fixed_one = TU_FIXED_ONE;
    tc_control_segment* ctl = ws->tc.ctl;
    // The semaphore is held while the local names and the connection entry are copied from shared
    // storage. It is given back before the TP names, which depend only on this task's direction.
    tc_sema_take(&ws->tc, ws->tc.sss_sema, fn, TU_MODULE);
    std::memcpy(msg->sender_rgn, ctl->local_rgn, sizeof msg->sender_rgn);
    std::memcpy(msg->sender_ren, ctl->local_ren, sizeof msg->sender_ren);
    if (type != CTL_REJECT) {
        // A refusal may come before any connection is known; the others name it.
        const tc_connection_entry& e = tc_conn_entry(&ws->tc, ws->tc.conn, fn, TU_MODULE);
        std::memcpy(msg->receiver_rgn, e.partner_rgn, sizeof msg->receiver_rgn);
        std::memcpy(msg->receiver_ren, e.partner_ren, sizeof msg->receiver_ren);
    }
    tc_sema_give(&ws->tc, ws->tc.sss_sema, fn, TU_MODULE);
    const uint8_t* sender_tp;
    const uint8_t* receiver_tp;
    tp_pair(ws->tc.dir, &sender_tp, &receiver_tp);
    std::memcpy(msg->sender_tp, sender_tp, sizeof msg->sender_tp);
    std::memcpy(msg->receiver_tp, receiver_tp, sizeof msg->receiver_tp);
    if (type == CTL_REJECT) msg->reject_reason = static_cast<uint32_t>(reason);
}

TC_EVENT send_init_msg(tcp_tws* ws, uint16_t type, REJECT_REASON reason) {
    tc_init_msg msg;
    build_init_msg(ws, type, reason, &msg);
    tu_init_bytes bytes;
    encode_init_msg(msg, bytes);
    return tcpip_send(ws, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// On failure msg is left untouched and the conversation is already closed.
TC_EVENT rcv_init_msg(tcp_tws* ws, tc_init_msg* msg) {
    tu_init_bytes bytes;
    if (tcpip_rcv(ws, bytes.data(), static_cast<uint32_t>(bytes.size())) != TC_CONV_OK) return TC_CONV_FAILED;
    *msg = decode_init_msg(bytes);
    return TC_CONV_OK;
}

// Returns 0 when the TP names fit, else the reason for a refusal. Differing region names are only
// logged and do not change the result. The prefix, type, fixed word and reject reason are not
// looked at here.
uint32_t check_init_msg(tcp_tws* ws, uint16_t type, const tc_init_msg* msg) {
    tc_scope fn(ws, "check_init_msg");
    tc_control_segment* ctl = ws->tc.ctl;
    tc_sema_take(&ws->tc, ws->tc.sss_sema, fn, TU_MODULE);
    const tc_connection_entry& e = tc_conn_entry(&ws->tc, ws->tc.conn, fn, TU_MODULE);
    // The entry is a reference, so both the comparison and the log texts made from it must come
    // before the semaphore is given back.
    if (!names_equal(msg->sender_rgn, e.partner_rgn) || !names_equal(msg->sender_ren, e.partner_ren))
        co_log2(ws, TU_MSG_SENDER_NAMES_DIFFER, 0, 0, nullptr, "%s|%s|%s", ws->tcp.partner_text,
                rgn_ren_text(msg->sender_rgn, msg->sender_ren), rgn_ren_text(e.partner_rgn, e.partner_ren));
    // build_init_msg leaves the receiver names of a refusal empty, so comparing them would log a
    // difference that means nothing.
    if (type != CTL_REJECT &&
        (!names_equal(msg->receiver_rgn, ctl->local_rgn) || !names_equal(msg->receiver_ren, ctl->local_ren)))
        co_log2(ws, TU_MSG_RECEIVER_NAMES_DIFFER, 0, 0, nullptr, "%s|%s|%s", ws->tcp.partner_text,
                rgn_ren_text(msg->receiver_rgn, msg->receiver_ren), rgn_ren_text(ctl->local_rgn, ctl->local_ren));
    tc_sema_give(&ws->tc, ws->tc.sss_sema, fn, TU_MODULE);
    // The partner builds with the other role, so its sender TP is our receiver TP.
    const uint8_t* our_sender_tp;
    const uint8_t* our_receiver_tp;
    tp_pair(ws->tc.dir, &our_sender_tp, &our_receiver_tp);
    uint32_t result = 0;
    // If both tasks were senders, the partner's sender TP would be TU_TP_SENDING where this side
    // expects TU_TP_RECEIVING, and the pair is refused. All 4 bytes count, as memcmp does not stop
    // at a null.
    if (std::memcmp(msg->sender_tp, our_receiver_tp, 4) != 0 || std::memcmp(msg->receiver_tp, our_sender_tp, 4) != 0) {
        co_log2(ws, TU_MSG_WRONG_TP_PAIR, 0, 0, nullptr, "%s", ws->tcp.partner_text);
        result = static_cast<uint32_t>(REJECT_REASON::WRONG_TP_PAIR);
    }
    return fn.ret(result, "return data = %lu");
}
