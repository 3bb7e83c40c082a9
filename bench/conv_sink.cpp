/*
 * Answers a conversation's opening message and sends control messages over a connected socket. No
 * state is kept between calls: each works on the descriptor it is given, and accept_alloc must
 * come first, since it takes the opening message off the stream.
 */
#include "bench/conv_sink.h"

#include <sys/socket.h>

#include <cstring>

#include "bench/bench_common.h"
#include "tc/tcpip/moxtutcp.h"
#include "tc/tcpip/moxtutcp_wire.h"

namespace zelbench {

bool recv_exact(int fd, uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
        // One recv may return less than asked: if 4 of 10 bytes arrive, the next call asks for 6
        // at p + 4.
        const ssize_t k = recv(fd, p + got, n - got, 0);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

bool accept_alloc(int fd) {
    tu_init_bytes in{}, out{};
    if (!recv_exact(fd, in.data(), in.size())) return false;
    const tc_init_msg alloc = decode_init_msg(in);
    if (alloc.prefix != TU_MSG_PREFIX || alloc.type != CTL_ALLOC) return false;
    // Starting from a copy echoes back every field not changed below; the swaps read from alloc,
    // which stays intact.
    tc_init_msg accept = alloc;
    accept.type = CTL_ACCEPT;
    std::memcpy(accept.sender_rgn, alloc.receiver_rgn, sizeof accept.sender_rgn);
    std::memcpy(accept.sender_ren, alloc.receiver_ren, sizeof accept.sender_ren);
    std::memcpy(accept.receiver_rgn, alloc.sender_rgn, sizeof accept.receiver_rgn);
    std::memcpy(accept.receiver_ren, alloc.sender_ren, sizeof accept.receiver_ren);
    std::memcpy(accept.sender_tp, alloc.receiver_tp, sizeof accept.sender_tp);
    std::memcpy(accept.receiver_tp, alloc.sender_tp, sizeof accept.receiver_tp);
    encode_init_msg(accept, out);
    return write_all(fd, out.data(), out.size());
}

bool send_control(int fd, uint16_t type) {
    uint8_t m[TU_CTL_MSG_SIZE];
    zel::byte_writer w(m, sizeof m);
    // The prefix stands where a segment's LL would, which is how conv_stream::feed tells the two
    // apart.
    w.put_u16(TU_MSG_PREFIX);
    w.put_u16(type);
    return write_all(fd, m, sizeof m);
}

}  // namespace zelbench
