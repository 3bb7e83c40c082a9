// A partner node's sending role over the emulated LU 6.2, for tests: it
// speaks the conversation's frames from their byte layout alone (not through
// the CPI-C library under test), follows a script, and records every frame
// and logical record it receives.
//
//   lu62_sender_partner [OPTIONS] STEP...
//
// Options:
//   --connect ADDRESS    connect to ADDRESS (a path: Unix-domain socket, else
//                        host:port); default: the node's SNA server, the
//                        first line of $OSTMBASE/cpic/server.addr
//   --listen ADDRESS     wait for one conversation at ADDRESS instead (the
//                        other side allocates); prints "listening" once ready
//   --record FILE        one line per thing received (see below)
//   --timeout S          bound of every wait (default 10)
// Steps:
//   attach:TP[:MODE[:LU]]      send an ATTACH (defaults MODE1, NETC.LU1)
//   expect-attach              receive an ATTACH (with --listen) and record it
//   rec:LEN | rec:=HEX[:more]  queue a logical record: LEN bytes LL included
//                              (payload byte i is i mod 251), or the payload HEX;
//                              "more" sets the LL's top bit (the GDS variable
//                              goes on in the next record)
//   send[:SEG[:turn|dealloc]]  send the queued records as DATA frames of at
//                              most SEG payload bytes (records cut anywhere);
//                              the last frame carries the send right or the
//                              normal deallocation when asked
//   turn | rts                 a bare TURN or RTS
//   error[:CODE]               an ERROR (code 0 program, 1 truncating, 2 service)
//   dealloc[:CODE]             a DEALLOC (0 normal, 1-3 abnormal)
//   reject:CODE                an ATTACH-REJECT
//   frame:TYPE:CODE[:LEN]      any header with LEN payload bytes of zero
//   raw:HEX                    bytes as given
//   recv                       receive until the send right comes back, the
//                              conversation ends or the socket closes
//   expect:WHAT                receive one frame; it must be WHAT, one of
//                              data, turn, rts, error:C, dealloc:C, reject:C, eof
//   close                      close the socket without a DEALLOC
//   wait-close                 wait until the other side closes
//   sleep:MS                   pause
// Record lines: "attach TP MODE LU", "data LEN CODE" (one per DATA frame),
// "record LL SUM" (each reassembled record: LL in hex, FNV-1a of the
// payload), "turn", "rts", "error C", "dealloc C", "reject C", "eof",
// "timeout", "bad WHAT". Exit status 0 when every step ran as scripted, 1
// otherwise, 2 for a bad command line.
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zel_cursor.h"

namespace {

// The wire, from its byte layout.
constexpr uint8_t kAttach = 1, kReject = 2, kData = 3, kTurn = 4, kRts = 5, kError = 6, kDealloc = 7;
constexpr uint8_t kDataSendRight = 0x01, kDataDealloc = 0x02;
constexpr uint32_t kPayloadMax = 65536;
const char* const kTypeNames[] = {"?", "attach", "reject", "data", "turn", "rts", "error", "dealloc"};

struct options {
    std::string connect;
    std::string listen;
    std::string record;
    int timeout_ms = 10000;
};

options opt;
FILE* record_file = nullptr;
int sock = -1;
std::vector<uint8_t> queued;          // records waiting for a send step
std::vector<uint8_t> partial;         // bytes of a record being reassembled

void note(const std::string& line) {
    if (record_file) {
        std::fputs((line + "\n").c_str(), record_file);
        std::fflush(record_file);
    }
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

std::vector<std::string> split(const std::string& s, char sep = ':') {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t end = s.find(sep, at);
        out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

bool hex_bytes(const std::string& hex, std::vector<uint8_t>* out) {
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string two = hex.substr(i, 2);
        const unsigned long v = std::strtoul(two.c_str(), &end, 16);
        if (*end) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

int open_socket(const std::string& address, bool listening) {
    if (address.find('/') != std::string::npos) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (address.size() >= sizeof sa.sun_path) return -1;
        std::memcpy(sa.sun_path, address.c_str(), address.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        if (listening) {
            ::unlink(address.c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) return -1;
        } else if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            return -1;
        }
        return fd;
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &list) != 0)
        return -1;
    const int fd = ::socket(list->ai_family, list->ai_socktype, 0);
    bool ok = fd >= 0;
    if (ok && listening) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok = ::bind(fd, list->ai_addr, list->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    } else if (ok) {
        ok = ::connect(fd, list->ai_addr, list->ai_addrlen) == 0;
    }
    freeaddrinfo(list);
    return ok ? fd : -1;
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, opt.timeout_ms);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

bool write_bytes(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_frame(uint8_t type, uint8_t code, const uint8_t* payload = nullptr, size_t length = 0) {
    std::vector<uint8_t> bytes(8 + length);
    zel::byte_writer w(bytes.data(), bytes.size());
    w.put_u8(type);
    w.put_u8(code);
    w.put_u16(0);
    w.put_u32(static_cast<uint32_t>(length));
    if (length) w.put_bytes(payload, length);
    return w.ok() && write_bytes(bytes);
}

// 1 read, 0 the socket ended before the bytes, -1 time-out or failure.
int read_exact(uint8_t* to, size_t size) {
    size_t got = 0;
    while (got < size) {
        if (!wait_readable(sock)) return -1;
        const ssize_t n = ::read(sock, to + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return got ? -1 : 0;   // a reset reads as the end
        if (n == 0) return 0;
        got += static_cast<size_t>(n);
    }
    return 1;
}

struct frame {
    uint8_t type = 0, code = 0;
    std::vector<uint8_t> payload;
};

// One frame; false with a record line ("eof", "timeout", "bad ...") when
// there is none.
bool read_frame(frame* f) {
    uint8_t header[8];
    const int got = read_exact(header, sizeof header);
    if (got <= 0) {
        note(got == 0 ? "eof" : "timeout");
        return false;
    }
    zel::byte_reader r(header, sizeof header);
    uint16_t zero = 0;
    uint32_t length = 0;
    r.get_u8(f->type);
    r.get_u8(f->code);
    r.get_u16(zero);
    r.get_u32(length);
    if (f->type < kAttach || f->type > kDealloc || zero != 0 || length > kPayloadMax) {
        note("bad header");
        return false;
    }
    f->payload.resize(length);
    if (length && read_exact(f->payload.data(), length) != 1) {
        note("bad payload");
        return false;
    }
    return true;
}

// Records the logical records that a DATA payload completes.
void reassemble(const std::vector<uint8_t>& payload) {
    partial.insert(partial.end(), payload.begin(), payload.end());
    for (;;) {
        zel::byte_reader r(partial.data(), partial.size());
        uint16_t ll = 0;
        if (!r.get_u16(ll)) return;
        // The low 15 bits are the length; the top bit marks a continued GDS variable.
        const uint16_t length = ll & 0x7FFF;
        if (length < 2) {
            note("bad ll");
            partial.clear();
            return;
        }
        std::span<const uint8_t> body;
        if (!r.get_bytes(length - 2u, body)) return;
        char line[64];
        std::snprintf(line, sizeof line, "record %04x %08x", ll, fnv1a(body.data(), body.size()));
        note(line);
        partial.erase(partial.begin(), partial.begin() + length);
    }
}

// Records a received frame; true when the send right came back or the
// conversation is over (receiving stops there).
bool take_frame(const frame& f) {
    char line[96];
    switch (f.type) {
    case kAttach: {
        zel::byte_reader r(f.payload.data(), f.payload.size());
        std::string fields[4];
        for (std::string& field : fields) {
            uint8_t len = 0;
            std::span<const uint8_t> text;
            if (!r.get_u8(len) || !r.get_bytes(len, text)) {
                note("bad attach");
                return true;
            }
            field.assign(text.begin(), text.end());
        }
        note("attach " + fields[0] + " " + fields[1] + " " + fields[2]);
        return false;
    }
    case kData:
        std::snprintf(line, sizeof line, "data %zu %u", f.payload.size(), f.code);
        note(line);
        reassemble(f.payload);
        return (f.code & (kDataSendRight | kDataDealloc)) != 0;
    default:
        if (f.type == kTurn || f.type == kRts)
            note(kTypeNames[f.type]);
        else
            note(std::string(kTypeNames[f.type]) + " " + std::to_string(f.code));
        return f.type == kTurn || f.type == kDealloc || f.type == kReject;
    }
}

bool step_send(const std::vector<std::string>& p) {
    size_t seg = p.size() > 1 && !p[1].empty() ? std::strtoul(p[1].c_str(), nullptr, 0) : kPayloadMax;
    if (seg == 0 || seg > kPayloadMax) seg = kPayloadMax;
    uint8_t last_code = 0;
    if (p.size() > 2) last_code = p[2] == "turn" ? kDataSendRight : p[2] == "dealloc" ? kDataDealloc : 0;
    size_t at = 0;
    bool ok = true;
    do {
        const size_t n = queued.size() - at < seg ? queued.size() - at : seg;
        const bool last = at + n == queued.size();
        ok = write_frame(kData, last ? last_code : 0, queued.data() + at, n);
        at += n;
    } while (ok && at < queued.size());
    queued.clear();
    return ok;
}

bool step_rec(const std::string& arg, bool more) {
    std::vector<uint8_t> payload;
    if (!arg.empty() && arg[0] == '=') {
        if (!hex_bytes(arg.substr(1), &payload)) return false;
    } else {
        const unsigned long total = std::strtoul(arg.c_str(), nullptr, 0);
        if (total < 2 || total > 0x7FFF) return false;
        for (unsigned long i = 0; i < total - 2; ++i) payload.push_back(static_cast<uint8_t>(i % 251));
    }
    if (payload.size() + 2 > 0x7FFF) return false;
    const auto ll = static_cast<uint16_t>((payload.size() + 2) | (more ? 0x8000 : 0));
    queued.push_back(static_cast<uint8_t>(ll >> 8));
    queued.push_back(static_cast<uint8_t>(ll & 0xFF));
    queued.insert(queued.end(), payload.begin(), payload.end());
    return true;
}

bool step_expect(const std::vector<std::string>& p) {
    const std::string want = p.size() > 1 ? p[1] : "";
    frame f;
    if (!read_frame(&f)) return want == "eof";
    take_frame(f);
    if (want != kTypeNames[f.type]) return false;
    return p.size() < 3 || std::strtoul(p[2].c_str(), nullptr, 0) == f.code;
}

bool run_step(const std::string& step) {
    const std::vector<std::string> p = split(step);
    const std::string& op = p[0];
    auto arg = [&](size_t i, const char* fallback) {
        return p.size() > i && !p[i].empty() ? p[i] : std::string(fallback);
    };
    auto code = [&](size_t i) { return static_cast<uint8_t>(std::strtoul(arg(i, "0").c_str(), nullptr, 0)); };
    if (op == "attach") {
        std::vector<uint8_t> payload;
        for (const std::string& field : {arg(1, "SNAD007"), arg(2, "MODE1"), arg(3, "NETC.LU1"), std::string()}) {
            payload.push_back(static_cast<uint8_t>(field.size()));
            payload.insert(payload.end(), field.begin(), field.end());
        }
        return write_frame(kAttach, 0, payload.data(), payload.size());
    }
    if (op == "expect-attach") {
        frame f;
        if (!read_frame(&f)) return false;
        take_frame(f);
        return f.type == kAttach;
    }
    if (op == "rec") return step_rec(arg(1, ""), arg(2, "") == "more");
    if (op == "send") return step_send(p);
    if (op == "turn") return write_frame(kTurn, 0);
    if (op == "rts") return write_frame(kRts, 0);
    if (op == "error") return write_frame(kError, code(1));
    if (op == "dealloc") return write_frame(kDealloc, code(1));
    if (op == "reject") return write_frame(kReject, code(1));
    if (op == "frame") {
        std::vector<uint8_t> zeros(std::strtoul(arg(3, "0").c_str(), nullptr, 0) % (kPayloadMax + 16), 0);
        return write_frame(code(1), code(2), zeros.data(), zeros.size());
    }
    if (op == "raw") {
        std::vector<uint8_t> bytes;
        return hex_bytes(arg(1, ""), &bytes) && write_bytes(bytes);
    }
    if (op == "recv") {
        for (;;) {
            frame f;
            if (!read_frame(&f)) return false;
            if (take_frame(f)) return true;
        }
    }
    if (op == "expect") return step_expect(p);
    if (op == "close") {
        ::close(sock);
        sock = -1;
        return true;
    }
    if (op == "wait-close") {
        uint8_t byte;
        for (;;) {
            if (!wait_readable(sock)) {
                note("timeout");
                return false;
            }
            const ssize_t n = ::read(sock, &byte, 1);
            if (n <= 0) {
                note("eof");
                return true;
            }
        }
    }
    if (op == "sleep") {
        ::usleep(static_cast<useconds_t>(std::strtoul(arg(1, "0").c_str(), nullptr, 0) * 1000));
        return true;
    }
    std::fprintf(stderr, "lu62_sender_partner: unknown step %s\n", step.c_str());
    std::exit(2);
}

std::string default_address() {
    const char* base = std::getenv("OSTMBASE");
    if (!base) return {};
    std::ifstream in(std::string(base) + "/cpic/server.addr");
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string o = argv[i];
        if (i + 1 >= argc) return 2;
        const std::string v = argv[++i];
        if (o == "--connect") opt.connect = v;
        else if (o == "--listen") opt.listen = v;
        else if (o == "--record") opt.record = v;
        else if (o == "--timeout") opt.timeout_ms = std::atoi(v.c_str()) * 1000;
        else return 2;
    }
    if (!opt.record.empty()) record_file = std::fopen(opt.record.c_str(), "w");
    if (!opt.listen.empty()) {
        const int listener = open_socket(opt.listen, true);
        if (listener < 0) return 1;
        std::printf("listening\n");
        std::fflush(stdout);
        if (!wait_readable(listener)) {
            note("timeout");
            return 1;
        }
        sock = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    } else {
        sock = open_socket(opt.connect.empty() ? default_address() : opt.connect, false);
    }
    if (sock < 0) {
        note("failed connect");
        return 1;
    }
    for (; i < argc; ++i) {
        if (!run_step(argv[i])) {
            note(std::string("failed ") + argv[i]);
            return 1;
        }
    }
    if (sock >= 0) ::close(sock);
    return 0;
}
