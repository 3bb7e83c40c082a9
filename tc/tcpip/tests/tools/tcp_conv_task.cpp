// A transmission task of a test node that drives the TCP/IP conversation
// layer through a script, one operation per step, and prints one line per
// step on standard output:
//
//   tcp_conv_task DIR CONN STEP... [ACCEPT LISTEN_SOCKET SOCKET]
//
// DIR is the task's direction (0 send, 1 receive), CONN its connection index
// or "-" for unbound (a listener start). Steps:
//   alloc | accept | reject:N          open or refuse the conversation
//   send:TOTAL[:SEG[:PER]]             TOTAL payload bytes in segments of at
//                                      most SEG bytes (LL included, default
//                                      32767), PER segments per buffer; every
//                                      segment but the last has bit 15 set
//   sendmore:TOTAL[:SEG[:PER]]         the same, every buffer sent as one that
//                                      more of the unit follows (held back)
//   flush                              send what is held back
//   recv                               receive until something other than data
//   recv1                              one receive call
//   error                              signal an error
//   dealloc:31 | dealloc:29 | exit     end the conversation
//   sendraw:HEX                        send the buffer given in hex as it is
//   idle:INPUT                         one input to the idle detector
//   sleep:MS
// A step that needs a conversation when none is allocated ends the script
// with "skip".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tc/common/tests/support/tc_task.h"
#include "tc/tcpip/moxtutcp.h"
#include "zel_cursor.h"

namespace {

// FNV-1a over the payload bytes: both ends print it for the test to compare.
struct digest {
    uint32_t value = 2166136261u;
    uint64_t bytes = 0;
    void add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) value = (value ^ p[i]) * 16777619u;
        bytes += n;
    }
};

uint8_t pattern(uint64_t position) { return static_cast<uint8_t>(position * 131 + (position >> 8)); }

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t colon = s.find(':', at);
        parts.push_back(s.substr(at, colon - at));
        if (colon == std::string::npos) return parts;
        at = colon + 1;
    }
}

unsigned long number(const std::vector<std::string>& parts, size_t i, unsigned long fallback) {
    return i < parts.size() && !parts[i].empty() ? std::strtoul(parts[i].c_str(), nullptr, 0) : fallback;
}

void say(const char* fmt, auto... args) {
    std::printf(fmt, args...);
    std::fflush(stdout);
}

TC_EVENT step_send(tcp_tws* ws, const std::string& op, uint64_t total, uint32_t seg, uint32_t per) {
    digest sent;
    uint64_t position = 0;
    TC_EVENT rc = TC_CONV_OK;
    unsigned buffers = 0;
    if (seg < 3 || seg > 0x7FFF) seg = 0x7FFF;
    if (per < 1) per = 1;
    do {
        uint32_t used = 0;
        uint64_t in_buffer = 0;
        for (uint32_t n = 0; n < per && position + in_buffer < total && used + 3 <= 0x7FFF; ++n) {
            uint32_t room = 0x7FFF - used;
            uint32_t unit = seg < room ? seg : room;
            uint64_t left = total - position - in_buffer;
            uint32_t payload = static_cast<uint32_t>(left < unit - 2u ? left : unit - 2u);
            bool more = position + in_buffer + payload < total;
            uint16_t ll = static_cast<uint16_t>((payload + 2) | (more ? 0x8000 : 0));
            zel::byte_writer(ws->tc.data_buffer + used, 2).put_u16(ll);
            for (uint32_t i = 0; i < payload; ++i)
                ws->tc.data_buffer[used + 2 + i] = pattern(position + in_buffer + i);
            used += payload + 2;
            in_buffer += payload;
        }
        ws->tc.data_length = static_cast<uint16_t>(used);
        // Counted before the send: units held back may move, and the task
        // may be given another buffer to build in.
        digest with = sent;
        for (zel::byte_reader units(ws->tc.data_buffer, used); !units.empty();) {
            uint16_t ll = 0;
            std::span<const uint8_t> unit;
            if (!units.get_u16(ll) || !units.get_bytes((ll & 0x7FFFu) - 2u, unit)) std::exit(5);
            with.add(unit.data(), unit.size());
        }
        rc = tu_send_conv_mgr(ws, op == "sendmore" ? TC_SEND_MORE : TC_SEND);
        if (rc != TC_CONV_OK) break;
        ++buffers;
        sent = with;
        position += in_buffer;
    } while (position < total);
    say("%s %u bytes=%llu sum=%08x buffers=%u state=%u\n", op.c_str(), rc, static_cast<unsigned long long>(sent.bytes),
        sent.value, buffers, ws->tcp.conv_state);
    return rc;
}

TC_EVENT step_recv(tcp_tws* ws, bool once) {
    digest got;
    unsigned segments = 0, continued = 0;
    TC_EVENT rc;
    for (;;) {
        rc = tu_rcv_buf_mgr(ws, TC_RECEIVE);
        if (rc != TC_CONV_OK) break;
        const uint8_t* b = ws->tc.data_buffer;
        uint16_t ll = 0;
        if (!zel::byte_reader(b, ws->tc.data_length).get_u16(ll) || (ll & 0x7FFF) != ws->tc.data_length) {
            say("recv data_length %u does not match LL %04x\n", ws->tc.data_length, ll);
            std::exit(5);
        }
        ++segments;
        if (ll & 0x8000) ++continued;
        got.add(b + 2, ws->tc.data_length - 2u);
        if (once) break;
    }
    say("recv %u segments=%u bytes=%llu sum=%08x cont=%u state=%u sense=%08x\n", rc, segments,
        static_cast<unsigned long long>(got.bytes), got.value, continued, ws->tcp.conv_state, ws->tc.sense_code);
    return rc;
}

bool needs_conversation(const std::string& op) {
    return op == "send" || op == "sendmore" || op == "flush" || op == "recv" || op == "recv1" || op == "error" ||
           op == "dealloc" || op == "sendraw";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::vector<std::string> steps(argv + 3, argv + argc);
    int32_t listen_socket = TU_NO_SOCKET, conv_socket = TU_NO_SOCKET;
    bool listener_start = false;
    if (steps.size() >= 3 && steps[steps.size() - 3] == "ACCEPT") {
        listen_socket = std::atoi(steps[steps.size() - 2].c_str());
        conv_socket = std::atoi(steps[steps.size() - 1].c_str());
        steps.resize(steps.size() - 3);
        listener_start = true;
    }
    const uint16_t dir = static_cast<uint16_t>(std::atoi(argv[1]));
    const uint16_t conn = std::strcmp(argv[2], "-") == 0 ? TC_NO_CONN : static_cast<uint16_t>(std::atoi(argv[2]));
    auto* ws = reinterpret_cast<tcp_tws*>(zeltest::attach_task(dir, conn, sizeof(tcp_tws)));
    if (!ws) {
        say("%s", "attach failed\n");
        return 3;
    }
    ws->tcp.conv_socket = conv_socket;
    ws->tcp.listen_socket = listen_socket;
    ws->tcp.conv_state = CONV_RESET;
    if (listener_start) ws->tc.start_mode = static_cast<uint16_t>(START_MODE::LISTENER);
    const uint8_t* own_buffer = ws->tc.data_buffer;

    for (const std::string& step : steps) {
        const std::vector<std::string> p = split(step);
        const std::string& op = p[0];
        if (needs_conversation(op) && !ws->tc.conv_allocated) {
            say("skip %s\n", step.c_str());
            break;
        }
        if (op == "alloc") {
            TC_EVENT rc = tu_allocate_conv(ws);
            say("alloc %u state=%u sense=%08x\n", rc, ws->tcp.conv_state, ws->tc.sense_code);
        } else if (op == "accept") {
            TC_EVENT rc = tu_accept_conv(ws);
            say("accept %u conn=%u state=%u partner=%s\n", rc, ws->tc.conn, ws->tcp.conv_state,
                ws->tcp.partner_text);
        } else if (op == "reject") {
            tu_reject_conv(ws, static_cast<uint16_t>(number(p, 1, 1)));
            say("reject socket=%d listen=%d\n", ws->tcp.conv_socket, ws->tcp.listen_socket);
        } else if (op == "send" || op == "sendmore") {
            step_send(ws, op, number(p, 1, 0), static_cast<uint32_t>(number(p, 2, 0x7FFF)),
                      static_cast<uint32_t>(number(p, 3, 1)));
        } else if (op == "flush") {
            TC_EVENT rc = tu_send_flush(ws);
            say("flush %u state=%u sense=%08x\n", rc, ws->tcp.conv_state, ws->tc.sense_code);
        } else if (op == "recv" || op == "recv1") {
            step_recv(ws, op == "recv1");
        } else if (op == "error") {
            TC_EVENT rc = tu_send_error(ws);
            say("error %u state=%u\n", rc, ws->tcp.conv_state);
        } else if (op == "dealloc") {
            TC_EVENT rc = tu_dealloc_conv(ws, static_cast<TC_EVENT>(number(p, 1, TC_END_NORMAL)));
            say("dealloc %u allocated=%u\n", rc, ws->tc.conv_allocated);
        } else if (op == "exit") {
            tu_dealloc_exit(ws);
            say("exit allocated=%u\n", ws->tc.conv_allocated);
        } else if (op == "sendraw") {
            const std::string& hex = p.size() > 1 ? p[1] : std::string();
            size_t n = hex.size() / 2 < 0x7FFF ? hex.size() / 2 : 0x7FFF;
            for (size_t i = 0; i < n; ++i)
                ws->tc.data_buffer[i] = static_cast<uint8_t>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
            ws->tc.data_length = static_cast<uint16_t>(n);
            TC_EVENT rc = tu_send_conv_mgr(ws, TC_SEND);
            say("sendraw %u\n", rc);
        } else if (op == "idle") {
            TC_EVENT rc = tu_idle_detector(&ws->tc, static_cast<TC_EVENT>(number(p, 1, 0)));
            say("idle %u state=%u\n", rc, ws->tc.idle_state);
        } else if (op == "sleep") {
            usleep(static_cast<useconds_t>(number(p, 1, 0) * 1000));
        } else {
            say("unknown step %s\n", step.c_str());
            return 2;
        }
    }
    // Whether the task has its own data buffer (again): the layer lends one
    // only while the conversation lasts.
    say("end allocated=%u conn=%u own_buffer=%d\n", ws->tc.conv_allocated, ws->tc.conn,
        ws->tc.data_buffer == own_buffer ? 1 : 0);
    zeltest::detach_task(&ws->tc);
    return 0;
}
