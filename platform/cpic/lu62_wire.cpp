// Frames, attach fields and addresses of the emulated LU 6.2.
#include "platform/cpic/lu62_wire.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/zelco/node_files.h"
#include "zel_cursor.h"
#include "zel_durable.h"
#include "zel_lines.h"
#include "zel_node.h"

namespace lu62 {

namespace {

// check_header applies this table to incoming frames, while encode_frame doesn't consult it. The
// upper bounds for ERROR and DEALLOC rely on their codes running without gaps from 0, so code 3 is
// refused for ERROR but accepted for DEALLOC. A new code must be admitted here before read_frame
// lets it through.
bool code_allowed(frame_type type, uint8_t code) {
    switch (type) {
    case frame_type::ATTACH: return code == ATTACH_BASIC;
    case frame_type::ATTACH_REJECT:
        return code == 3 || code == 5 || code == 6 || code == 8 || code == 9 || code == 10 || code == 11;
    // The send right and the deallocation exclude each other.
    case frame_type::DATA: return code == 0 || code == DATA_SEND_RIGHT || code == DATA_DEALLOC;
    case frame_type::TURN:
    case frame_type::RTS:
    case frame_type::PURGED: return code == 0;
    case frame_type::ERROR: return code <= ERROR_SERVICE;
    case frame_type::DEALLOC: return code <= DEALLOC_ABEND_TIMER;
    }
    return false;
}

// The range starts above the blank, so "A B" is refused. Empty text passes, which is why
// parse_attach tests the required names for emptiness itself.
bool printable(std::span<const uint8_t> text) {
    for (uint8_t c : text)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

using deadline = std::chrono::steady_clock::time_point;

// Waits until fd is readable or the deadline passes (false, errno
// ETIMEDOUT).
bool readable_by(int fd, deadline by) {
    for (;;) {
        // Computed afresh on each pass, so that an interrupted poll resumes with the time that
        // remains. The cast drops fractions: 0.4 ms left counts as 0 and is polled as 1 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Rounded up, so that a wait never ends before its deadline.
        const int n = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1);
        // Tested before the clock, so data already there counts even when the deadline has passed.
        // A hang-up or socket error also ends the wait here, and the read that follows reports it.
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (std::chrono::steady_clock::now() >= by) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

// Reads exactly `size` bytes, by the deadline when one is given: 1 done,
// 0 nothing at all before the end, -1 failure, time-out or an end after
// some bytes.
int read_exact(int fd, uint8_t* to, size_t size, const deadline* by = nullptr) {
    zel::wait_for_data wait;
    if (by) wait = [fd, by] { return readable_by(fd, *by) ? 0 : errno != 0 ? errno : ETIMEDOUT; };
    const zel::read_result r = zel::read_full(fd, to, size, wait);
    switch (r.end) {
    case zel::read_end::full: return 1;
    case zel::read_end::end_of_file: return 0;
    // An end after some bytes becomes a failure, so that 0 keeps its one meaning of an end before
    // the first byte.
    case zel::read_end::short_read: errno = ECONNRESET; return -1;
    case zel::read_end::error: errno = r.error; return -1;
    }
    return -1;
}

// "host:port" split at the last colon. A numeric port must fit in 16
// bits: the resolver would take 999999 modulo 65536.
bool split_host_port(const std::string& address, std::string* host, std::string* port) {
    // Searching from the right keeps colons inside the host: "::1:5000" gives host "::1" and port
    // "5000".
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
    if (port->find_first_not_of("0123456789") != std::string::npos) return true;   // a service name
    // The length test comes first because std::stoul throws on a number too large for its type.
    // "999999" fails by length, "70000" by value, and "00080" passes as 80.
    return port->size() <= 5 && std::stoul(*port) >= 1 && std::stoul(*port) <= 65535;
}

bool unix_address(const std::string& path, sockaddr_un* sa) {
    // The comparison leaves room for the terminating zero copied below: with a sun_path of 108
    // bytes, the longest path accepted has 107.
    if (path.size() >= sizeof sa->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Runs `use` over the addresses of host:port until one succeeds.
template <typename F>
int with_tcp_address(const std::string& address, bool passive, F use) {
    std::string host, port;
    if (!split_host_port(address, &host, &port)) {
        errno = EINVAL;
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    // getaddrinfo reports failure in its own code space, not as an errno value, so a failed lookup
    // is mapped to a single errno here.
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
        errno = EHOSTUNREACH;
        return -1;
    }
    int fd = -1;
    int err = EADDRNOTAVAIL;
    // `use` returns a descriptor or -1 with errno set. The loop stops at the first descriptor,
    // which then belongs to the caller; if all addresses fail, the last one's errno is reported.
    for (addrinfo* a = list; a && fd < 0; a = a->ai_next) {
        fd = use(a);
        if (fd < 0) err = errno;
    }
    freeaddrinfo(list);
    // Restored after freeaddrinfo, which may itself change errno.
    if (fd < 0) errno = err;
    return fd;
}

}  // namespace

// The outputs are written only once every check has passed, so a refused header leaves them
// untouched. For example, 03 01 00 00 00 00 00 FA is DATA with the send right and 250 payload
// bytes.
bool check_header(std::span<const uint8_t> header, frame_type* type, uint8_t* code, uint32_t* length) {
    zel::byte_reader r(header);
    uint8_t t = 0, c = 0;
    uint16_t zero = 0;
    uint32_t len = 0;
    if (!r.get_u8(t) || !r.get_u8(c) || !r.get_u16(zero) || !r.get_u32(len) || zero != 0) return false;
    // Tested before the cast to the enum. It relies on the types being contiguous from ATTACH to
    // PURGED; a type added after PURGED needs a new upper bound.
    if (t < static_cast<uint8_t>(frame_type::ATTACH) || t > static_cast<uint8_t>(frame_type::PURGED)) return false;
    const auto ft = static_cast<frame_type>(t);
    // The length bound also limits what read_frame allocates, since it sizes the payload from this
    // value.
    if (!code_allowed(ft, c) || len > FRAME_PAYLOAD_MAX) return false;
    // Only ATTACH and DATA carry a payload, and DATA always does.
    if (ft == frame_type::DATA ? len == 0 : (ft != frame_type::ATTACH && len != 0)) return false;
    *type = ft;
    *code = c;
    *length = len;
    return true;
}

// Nothing is validated here: the caller must keep to what check_header accepts. DATA with an empty
// payload, for instance, is encoded but makes the receiver's read_frame return -2.
std::vector<uint8_t> encode_frame(frame_type type, uint8_t code, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(FRAME_HEADER_SIZE + payload.size());
    zel::byte_writer w(out.data(), out.size());
    w.put_u8(static_cast<uint8_t>(type));
    w.put_u8(code);
    w.put_u16(0);
    w.put_u32(static_cast<uint32_t>(payload.size()));
    w.put_bytes(payload);
    return out;
}

// The field order must match the one in parse_attach, as the wire carries no field names.
// "SNAD007", "MODE1", "NETC.LU1" and an empty user take 8 + 6 + 9 + 1 = 24 bytes.
std::vector<uint8_t> encode_attach(const attach_fields& fields) {
    std::vector<uint8_t> out;
    for (const std::string* f : {&fields.tp_name, &fields.mode_name, &fields.lu_name, &fields.user_id}) {
        // The length has to fit in one byte, so longer text is cut at 255. The tighter limit of
        // each field is applied by parse_attach.
        out.push_back(static_cast<uint8_t>(f->size() > 255 ? 255 : f->size()));
        out.insert(out.end(), f->begin(), f->begin() + out.back());
    }
    return out;
}

// Fields are stored as they are read, so after false *fields may hold the ones that came before
// the bad one.
bool parse_attach(std::span<const uint8_t> payload, attach_fields* fields) {
    zel::byte_reader r(payload);
    // Both arrays are indexed by wire position and must be reordered together.
    const size_t limits[] = {ATTACH_TP_MAX, ATTACH_MODE_MAX, ATTACH_LU_MAX, 8};
    std::string* targets[] = {&fields->tp_name, &fields->mode_name, &fields->lu_name, &fields->user_id};
    for (size_t i = 0; i < 4; ++i) {
        uint8_t len = 0;
        std::span<const uint8_t> text;
        if (!r.get_u8(len) || len > limits[i] || !r.get_bytes(len, text) || !printable(text)) return false;
        targets[i]->assign(text.begin(), text.end());
    }
    // A TP name and a mode name are needed to attach at all.
    return r.empty() && !fields->tp_name.empty() && !fields->mode_name.empty();
}

std::string to_hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Accepts either case, though to_hex writes capitals. Empty text succeeds with no bytes; after a
// bad digit *bytes keeps those decoded before it.
bool from_hex(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2 != 0 || text.size() > 2 * FRAME_PAYLOAD_MAX) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// One deadline covers header and payload together, so a slow sender gains no time by splitting a
// frame. After -2 the header has been consumed but no payload, so the next read would not start at
// a frame boundary.
int read_frame(int fd, frame* out, int within_ms) {
    const deadline by = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms < 0 ? 0 : within_ms);
    const deadline* bound = within_ms < 0 ? nullptr : &by;
    uint8_t header[FRAME_HEADER_SIZE];
    const int got = read_exact(fd, header, sizeof header, bound);
    if (got <= 0) return got;
    uint32_t length = 0;
    if (!check_header(header, &out->type, &out->code, &length)) return -2;
    // Also clears the payload of an earlier frame when the caller reuses *out and the new length
    // is 0.
    out->payload.resize(length);
    // Here even a clean end of the socket lies inside a frame, so a result of 0 becomes -1 too.
    if (length && read_exact(fd, out->payload.data(), length, bound) != 1) {
        if (errno == 0) errno = ECONNRESET;
        return -1;
    }
    return 1;
}

// True as soon as one byte can be read, so the read_frame that follows may still wait for the
// rest. An ended or failed socket counts as well, which lets the caller find that out by reading.
bool frame_waiting(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int connect_to(const std::string& address) {
    if (address.find('/') != std::string::npos) {
        sockaddr_un sa;
        if (!unix_address(address, &sa)) return -1;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            // Saved because close may overwrite the errno that explains the failure.
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    return with_tcp_address(address, false, [](addrinfo* a) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) return -1;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    });
}

// Checks form only: an overlong path passes here and fails with ENAMETOOLONG when used.
bool address_ok(const std::string& address) {
    std::string host, port;
    return address.find('/') != std::string::npos || split_host_port(address, &host, &port);
}

int listen_at(const std::string& address) {
    if (address.find('/') != std::string::npos) {
        sockaddr_un sa;
        if (!unix_address(address, &sa)) return -1;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        ::unlink(address.c_str());   // a socket file left by an earlier run
        // bind refuses a path that already exists, so the unlink has to come before it.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    return with_tcp_address(address, true, [](addrinfo* a) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) return -1;
        // Must be set before bind to take effect; it lets a restarted listener reuse a port whose
        // old connections are still in TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    });
}

std::string server_addr_path() { return zelco::node_path("cpic/server.addr"); }
std::string sideinfo_path() { return zelco::node_path("cpic/sideinfo"); }

std::string first_line(const std::string& path, std::string* error) {
    if (path.empty()) return {};
    std::string why;
    const int fd = zelco::open_file_at(path, zel::node_read(), &why);
    if (fd < 0) {
        // A missing file is not an error: the result is empty and *error stays as it was.
        if (error && errno != ENOENT) *error = why;
        return {};
    }
    zel::line_reader in(fd, path, {TEXT_LINE_MAX, 1});
    std::string line;
    const bool got = in.next(line);
    close(fd);
    // Copied before the result is tested, so that an empty return caused by a read failure carries
    // its reason.
    if (error) *error = in.error();
    if (!got) return {};
    const char* blanks = " \t\r\n";
    const size_t b = line.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    // For "  h:1 " the first non-blank is at 2 and the last at 4, giving 3 characters.
    return line.substr(b, line.find_last_not_of(blanks) - b + 1);
}

}  // namespace lu62
