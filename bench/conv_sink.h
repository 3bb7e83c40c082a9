// The receiving role's side of a TCP/IP conversation, for the benchmarks'
// sinks: the answer to the ALLOC, and the stream of segments and control
// messages taken apart as it arrives, cut anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tc/tcpip/moxtutcp.h"
#include "zel_cursor.h"

namespace zelbench {

// Reads exactly n bytes; false on an error or the end of the connection.
bool recv_exact(int fd, uint8_t* p, size_t n);

// Reads the sender's ALLOC and answers with the ACCEPT of the receiving
// role (the names and TPs swapped); false when it is not an ALLOC.
bool accept_alloc(int fd);

// Splits the bytes of a conversation into segments (LL, bit 15 continued,
// then the payload) and control messages (LL X'8000' and a type), however
// they were cut: start(ll) at each segment's LL, piece(bytes, n, last) for
// each piece of its payload as it passes (last at the segment's end),
// control(type) at each control message. A false from start or control, or
// a segment shorter than its LL, ends the feed with false.
class conv_stream {
public:
    template <typename Start, typename Piece, typename Control>
    bool feed(const uint8_t* p, size_t n, Start start, Piece piece, Control control) {
        for (size_t at = 0; at < n;) {
            if (left_ > 0) {
                const size_t k = left_ < n - at ? left_ : n - at;
                left_ -= k;
                piece(p + at, k, left_ == 0);
                at += k;
                continue;
            }
            head_[have_++] = p[at++];
            uint16_t ll = 0, type = 0;
            if (have_ < 2 || !zel::byte_reader(head_, have_).get_u16(ll)) continue;
            if (ll != TU_MSG_PREFIX) {
                have_ = 0;
                if ((ll & 0x7FFF) < 2 || !start(ll)) return false;
                left_ = (ll & 0x7FFFu) - 2u;
                if (left_ == 0) piece(p + at, 0, true);
                continue;
            }
            if (have_ < TU_CTL_MSG_SIZE || !zel::byte_reader(head_ + 2, 2).get_u16(type)) continue;
            have_ = 0;
            if (!control(type)) return false;
        }
        return true;
    }

private:
    uint8_t head_[TU_CTL_MSG_SIZE] = {};
    size_t have_ = 0;
    size_t left_ = 0;
};

// Sends a control message of `type`; false on an error.
bool send_control(int fd, uint16_t type);

}  // namespace zelbench
