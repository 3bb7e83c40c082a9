// A partner node's sending role over the emulated LU 6.2, for tests: it
// speaks the conversation's frames from their byte layout alone (not through
// the CPI-C library under test), follows a script, and records every frame
// and logical record it receives.
// Its usage, with every option and step, is kUsage below (--help prints it).
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zel_cursor.h"
#include "zel_usage.h"

// What --help prints: the command line, the steps and what is recorded.
constexpr const char kUsage[] =
    "usage: lu62_sender_partner [OPTIONS] STEP...\n"
    "\n"
    "Options:\n"
    "  --connect ADDRESS    connect to ADDRESS (a path: Unix-domain socket, else\n"
    "                       host:port); default: the node's SNA server, the\n"
    "                       first line of $OSTMBASE/cpic/server.addr\n"
    "  --listen ADDRESS     wait for one conversation at ADDRESS instead (the\n"
    "                       other side allocates); prints \"listening\" once ready\n"
    "  --record FILE        one line per thing received (see below)\n"
    "  --timeout S          bound of every wait (default 10)\n"
    "  --units FILE         each logical record received, one line of hex\n"
    "                       (LL included), for comparison with golden bytes\n"
    "  --state FILE         the partner's next MU_ID, kept across runs for the\n"
    "                       MU_ID \"next\" (default 1 when the file is missing)\n"
    "  --origin RGN.REN     origin DSU of the units built (default NETC.NODEC)\n"
    "  --dest RGN.REN       their destination DSU (default NETA.NODEA)\n"
    "  --server-name HEX    the server a DTMU with a server object names\n"
    "                       (default 24F0F0F0)\n"
    "Steps:\n"
    "  attach:TP[:MODE[:LU]]      send an ATTACH (defaults MODE1, NETC.LU1)\n"
    "  expect-attach              receive an ATTACH (with --listen) and record it\n"
    "  rec:LEN | rec:=HEX[:more]  queue a logical record: LEN bytes LL included\n"
    "                             (payload byte i is i mod 251), or the payload HEX;\n"
    "                             \"more\" sets the LL's top bit (the GDS variable\n"
    "                             goes on in the next record)\n"
    "  send[:SEG[:turn|dealloc]]  send the queued records as DATA frames of at\n"
    "                             most SEG payload bytes (records cut anywhere);\n"
    "                             the last frame carries the send right or the\n"
    "                             normal deallocation when asked\n"
    "  turn | rts                 a bare TURN or RTS\n"
    "  error[:CODE]               an ERROR (code 0 program, 1 truncating, 2 service)\n"
    "  dealloc[:CODE]             a DEALLOC (0 normal, 1-3 abnormal)\n"
    "  reject:CODE                an ATTACH-REJECT\n"
    "  frame:TYPE:CODE[:LEN]      any header with LEN payload bytes of zero\n"
    "  raw:HEX                    bytes as given\n"
    "  frames:N                   DATA frames of at most N payload bytes from\n"
    "                             here on (default 65536): those a large unit\n"
    "                             sends while it is built, and a send step's\n"
    "                             without SEG\n"
    "  recv                       receive until the send right comes back, the\n"
    "                             conversation ends or the socket closes\n"
    "  expect:WHAT                receive one frame; it must be WHAT, one of\n"
    "                             data, turn, rts, error:C, dealloc:C, reject:C,\n"
    "                             purged, eof\n"
    "  close                      close the socket without a DEALLOC\n"
    "  wait-close                 wait until the other side closes\n"
    "  wait-readable              wait until the other side has written\n"
    "                             something (not read here)\n"
    "  sleep:MS                   pause\n"
    "  pace:MBPS                  from now on write at most MBPS * 10^6 bytes a\n"
    "                             second (a slower link than memory; 0 unpaced)\n"
    "  wait-file:PATH             wait until PATH exists (a test's go-ahead)\n"
    "  mark                       record the monotonic clock (\"mark NS\"), to\n"
    "                             time what happens between two marks\n"
    "Message units, built here from their byte tables and queued as logical\n"
    "records for the next send step (a large unit goes out in full frames while\n"
    "it is built, so memory stays flat in the objects' size). MUID is a number\n"
    "or \"next\"; OBJ is \"-\" (none), a file path, \"FILE@N\" (the file from byte\n"
    "offset N), \"zeros=N\" or \"pattern=N\" (N generated bytes, byte i is i mod 251);\n"
    "an empty file or \"zeros=0\" is an object of no bytes:\n"
    "  cut:N[:M]                  later GDS variables that may be segmented go in\n"
    "                             records of at most N data bytes, objects in\n"
    "                             records of at most M (default N; both 32000)\n"
    "  dtmu:MUID:INST:AGENT:SERVER[:HOP]  transport prefix, command, destination\n"
    "                             list, the objects, DS suffix\n"
    "  dcmu:MUID:INST:POS:AGENT:SERVER    continuation prefix (restart position\n"
    "                             POS, \"-\" none), the objects, DS suffix\n"
    "  drmu:MUID:INST             report prefix, command, report-to, report\n"
    "                             information, a condition report, DS suffix\n"
    "  cqmu:MUID:INST | prmu:MUID | semu:MUID:INST:CODE (report code in hex)\n"
    "                             | rrmu:NEXT (reset time 2026-01-02 03:04:05.06 +01:00)\n"
    "  await-turn-after:N         once N bytes of the next unit went out (at\n"
    "                             least 1 MiB, as a large unit goes out while it\n"
    "                             is built), it waits until the other side has\n"
    "                             passed the send right (what it wrote, left\n"
    "                             unread, holds it), then goes on writing: a\n"
    "                             partner that has not yet seen an error signal\n"
    "  stop-after:N               the next unit's server object ends after N of\n"
    "                             its bytes, still marked continued, and the unit\n"
    "                             has no suffix (a partner gone in the middle)\n"
    "  omit:ID[.T]                the next unit leaves out its GDS variable ID\n"
    "                             (hex), or only the subfield of type T (hex) at\n"
    "                             the top of that variable (a malformed unit)\n"
    "The purge mark, as the CPI-C layer keeps it: every ERROR received is\n"
    "answered at once with PURGED; after each ERROR this double wrote (by any\n"
    "step, raw bytes included) the other side's DATA and TURN are dropped until\n"
    "the PURGED that answers it, which receiving steps take by themselves\n"
    "unless they expect it. Of two ERRORs that cross, the accepting side's\n"
    "(with --listen this double's, else the other side's) stands.\n"
    "Record lines: \"attach TP MODE LU\", \"data LEN CODE\" (one per DATA frame),\n"
    "\"record LL SUM\" (each reassembled record: LL in hex, FNV-1a of the\n"
    "payload), \"turn\", \"rts\", \"error C\", \"dealloc C\", \"reject C\", \"purged\",\n"
    "\"dropped data LEN CODE\", \"dropped turn\", \"dropped error C\" (stale frames\n"
    "before a PURGED), \"eof\", \"timeout\", \"bad WHAT\". Exit status 0 when every\n"
    "step ran as scripted, 1 otherwise, 2 for a bad command line.\n";

namespace {

// The wire, from its byte layout.
constexpr uint8_t kAttach = 1, kReject = 2, kData = 3, kTurn = 4, kRts = 5, kError = 6, kDealloc = 7, kPurged = 8;
// Flag bits in the code byte of a DATA frame, tested with a mask on receipt. step_send sets at
// most one of them, and only on the last frame of a step.
constexpr uint8_t kDataSendRight = 0x01, kDataDealloc = 0x02;
// The limit itself is allowed: read_frame accepts a length of 65536 and refuses 65537 as a bad
// header. The send and frames steps clamp their sizes to it.
constexpr uint32_t kPayloadMax = 65536;
// Indexed by the frame type, which read_frame has checked to lie in 1 to 8 before a received frame
// gets here. The same words serve the record lines and the expect step, so changing one changes
// both.
const char* const kTypeNames[] = {"?", "attach", "reject", "data", "turn", "rts", "error", "dealloc", "purged"};

// Filled by main before the first step runs and only read afterwards. The time-out is kept in
// milliseconds: --timeout 3 is stored as 3000.
struct options {
    std::string connect;
    std::string listen;
    std::string record;
    int timeout_ms = 10000;
    std::string units;
    std::string state;
    std::string origin = "NETC.NODEC";
    std::string dest = "NETA.NODEA";
};

options opt;
FILE* record_file = nullptr;
FILE* units_file = nullptr;
int sock = -1;
// A plain byte stream without record boundaries, which is why frames may cut a record anywhere.
// Units and rec steps append to it, flush_full_frames takes full frames off its front, and
// step_send empties it.
std::vector<uint8_t> queued;          // records waiting for a send step
// Starts at a record's LL whenever reassemble returns, so a record split over several DATA frames
// is parsed again from its beginning once more bytes are there.
std::vector<uint8_t> partial;         // bytes of a record being reassembled
// Must not be 0: flush_full_frames advances by this amount, and with 0 its loop would write empty
// frames for ever. The frames step therefore turns 0 into the maximum.
size_t frame_size = kPayloadMax;      // DATA payload bytes per frame

// The purge mark: our ERRORs not yet answered, and whether the other
// side's DATA and TURN are stale until they are.
unsigned purged_owed = 0;
// Not the same as purged_owed being above 0: when the other side's ERROR stands, next_frame clears
// this flag but keeps the count, because the answer to our own ERROR is still on its way.
bool purging = false;

// The frames this double writes, followed through every write so that an
// ERROR in raw bytes counts too.
struct {
    // Collects a header byte by byte, since a raw step may write a part of a header and leave the
    // rest to the next step.
    uint8_t header[8];
    size_t have = 0;
    // Payload bytes still to pass before the next header starts. It carries over between writes,
    // so payload bytes are not taken for a header.
    uint64_t payload_left = 0;
} written;

// A small state machine over the outgoing bytes: skip the payload, gather eight header bytes, look
// at the type, repeat. An ERROR header with length 0, whether from write_frame or raw, raises
// purged_owed by one and starts purging.
void follow_written(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        if (written.payload_left > 0) {
            // A payload may span several writes: with 10 bytes left and 4 given, 4 are skipped and
            // 6 remain for the next call.
            const size_t skip = static_cast<size_t>(std::min<uint64_t>(written.payload_left, n - i));
            written.payload_left -= skip;
            i += skip;
            continue;
        }
        written.header[written.have++] = p[i++];
        if (written.have < sizeof written.header) continue;
        // Reset as soon as the eighth byte is in, so the index never runs past the header array.
        written.have = 0;
        zel::byte_reader r(written.header, sizeof written.header);
        uint8_t type = 0;
        uint32_t length = 0;
        // The header is exactly these fields.
        (void)r.get_u8(type);
        (void)r.skip(3);
        (void)r.get_u32(length);
        written.payload_left = length;
        if (type == kError) {
            ++purged_owed;
            purging = true;
        }
    }
}

// Does nothing without --record. Each line is flushed at once, so a test can read the file while
// the script is still running and the lines survive an early exit.
void note(const std::string& line) {
    if (record_file) {
        std::fputs((line + "\n").c_str(), record_file);
        std::fflush(record_file);
    }
}

// The 32-bit variant; unsigned arithmetic wraps as the hash requires. No bytes give the start
// value, so a record holding nothing but its LL is noted as "record 0002 811c9dc5".
uint32_t fnv1a(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Empty fields are kept and the result has at least one element, so callers may read element 0
// unchecked. "send::turn" gives "send", "" and "turn", which step_send reads as the default size
// with the send right.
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

// Appends to the output without clearing it, so a caller that wants to replace bytes clears them
// first. An odd number of digits is refused before anything is appended; a bad pair later on
// leaves the earlier bytes in place.
bool hex_bytes(const std::string& hex, std::vector<uint8_t>* out) {
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string two = hex.substr(i, 2);
        const unsigned long v = std::strtoul(two.c_str(), &end, 16);
        // strtoul stops at the first character that is not a hex digit, so "4G" leaves the end
        // pointer on the G and is refused.
        if (*end) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// A slash anywhere makes the address a Unix-domain path; otherwise it is host:port over IPv4, and
// the first address the resolver returns is the one tried. Every failure comes back as -1.
int open_socket(const std::string& address, bool listening) {
    if (address.find('/') != std::string::npos) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // Equality is refused too, because the copy below includes the terminating zero and needs
        // one byte more than the path's length.
        if (address.size() >= sizeof sa.sun_path) return -1;
        std::memcpy(sa.sun_path, address.c_str(), address.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        // A socket file left by an earlier run would make bind fail with an address in use, so the
        // name is removed first. That removal may fail when there is no such file, which does not
        // matter.
        if (listening) {
            ::unlink(address.c_str());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) return -1;
        } else if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            return -1;
        }
        return fd;
    }
    // The last colon separates the port. An address without any, the empty one included, is
    // refused here.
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
        // Lets a listener take the port again while connections of an earlier run still linger in
        // TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok = ::bind(fd, list->ai_addr, list->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    } else if (ok) {
        ok = ::connect(fd, list->ai_addr, list->ai_addrlen) == 0;
    }
    // Released only now because bind and connect read the address from this list; both the success
    // and the failure path come through here.
    freeaddrinfo(list);
    return ok ? fd : -1;
}

// False covers both a time-out and a poll failure. A closed or reset connection also counts as
// readable, so the caller's read is what reports the end.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    // A signal restarts the wait with the full time-out.
    do n = ::poll(&p, 1, opt.timeout_ms);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

// The pace of writing: bytes a millisecond (0 unpaced), from when it was set.
uint64_t pace_per_ms = 0;
// Bytes charged against the pace since pace_start. keep_pace may raise it above what was really
// written, to write off time in which the writer fell behind.
uint64_t paced_bytes = 0;
timespec pace_start{};

// The monotonic clock is not moved by changes of the system time. The nanosecond difference may be
// negative and the sum still holds: from 1.9 s to 2.1 s it is 1000 - 800 = 200 ms.
double ms_since(const timespec& t) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - t.tv_sec) * 1000 + double(now.tv_nsec - t.tv_nsec) / 1e6;
}

// Waits until `n` more bytes keep to the pace. Time the writer fell behind
// (a slow attach, a busy machine) is not made up in a burst: it is never
// more than a millisecond's bytes ahead of the pace's rate.
void keep_pace(size_t n) {
    // An example for the steps below: at 2000 bytes a millisecond, with 4000 bytes charged and 10
    // ms gone, the writer is 8 ms behind. The charge is raised to 9 * 2000 = 18000; 4000 new bytes
    // make it 22000, due at 11 ms, so the call sleeps 1 ms.
    if (pace_per_ms == 0) return;
    const double now = ms_since(pace_start);
    if (now - double(paced_bytes) / double(pace_per_ms) > 1)
        paced_bytes = static_cast<uint64_t>((now - 1) * double(pace_per_ms));
    // The new bytes are charged before they are written, so the sleep comes ahead of the write and
    // not after it.
    paced_bytes += n;
    const double due = double(paced_bytes) / double(pace_per_ms);
    if (due > now) ::usleep(static_cast<useconds_t>((due - now) * 1000));
}

// Both write_frame and the raw step come through here, so the pace and the purge mark see every
// byte that goes out. The marks are set before sending: an ERROR counts as owed by the time any
// answer to it can be read.
bool write_bytes(const std::vector<uint8_t>& bytes) {
    keep_pace(bytes.size());
    follow_written(bytes.data(), bytes.size());
    size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL a write to a side that has closed would raise SIGPIPE and end the
        // program; this way the step fails and is recorded. A send may take only a part, so the
        // loop goes on from what was accepted.
        const ssize_t n = ::send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Builds the eight header bytes (type, code, two zero bytes, length) and the payload in one buffer
// and writes them together. The type and length are not checked, so that the frame step can send
// headers a receiver has to refuse.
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
    // Counts the bytes read so far. The time-out applies to each wait and not to the whole, so a
    // sender that keeps delivering a few bytes can take longer than --timeout.
    size_t got = 0;
    while (got < size) {
        if (!wait_readable(sock)) return -1;
        const ssize_t n = ::read(sock, to + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return got ? -1 : 0;   // a reset reads as the end
        // The end of the stream gives 0 even after some bytes arrived. read_frame therefore notes
        // "eof" for a header cut short, and "bad payload" for a payload cut short.
        if (n == 0) return 0;
        got += static_cast<size_t>(n);
    }
    return 1;
}

// One received frame. next_frame may rewrite it, so what a caller sees can be a DEALLOC that
// arrived as stale DATA.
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
    // The header is exactly these fields.
    (void)r.get_u8(f->type);
    (void)r.get_u8(f->code);
    (void)r.get_u16(zero);
    (void)r.get_u32(length);
    // Checked before the payload is allocated, so a wrong length cannot ask for more than 65536
    // bytes, and before the type is used as an index into kTypeNames.
    if (f->type < kAttach || f->type > kPurged || zero != 0 || length > kPayloadMax) {
        note("bad header");
        return false;
    }
    f->payload.resize(length);
    // A frame without payload must not wait for further bytes. Anything but a complete read, a
    // time-out included, is noted as a bad payload.
    if (length && read_exact(f->payload.data(), length) != 1) {
        note("bad payload");
        return false;
    }
    return true;
}

// The next frame that counts under the purge mark: an ERROR is answered
// with PURGED before anything else; marks that answer ours (unless
// `want_purged`) and stale frames are recorded and passed over; stale data
// that ends the conversation comes back as a normal DEALLOC.
bool next_frame(frame* f, bool want_purged) {
    char line[96];
    for (;;) {
        if (!read_frame(f)) return false;
        if (f->type == kError) {
            // A side that has gone meanwhile does not need it.
            write_frame(kPurged, 0);
            // Two ERRORs have crossed: ours is still unanswered and this double accepted the
            // conversation, so ours stands. Theirs has been answered with PURGED but is otherwise
            // dropped, and purging goes on.
            if (purging && !opt.listen.empty()) {
                std::snprintf(line, sizeof line, "dropped error %u", f->code);
                note(line);
                continue;
            }
            // purged_owed is left as it is: the other side still answers our ERROR, and that
            // PURGED would be noted as "bad purged" if the count were cleared here.
            purging = false;   // not ours: the accepting side's error stands
            return true;
        }
        if (f->type == kPurged) {
            // A PURGED that answers none of our ERRORs breaks the protocol and ends the step.
            if (purged_owed == 0) {
                note("bad purged");
                return false;
            }
            // Each PURGED answers one ERROR. After two error steps the count is 2, and DATA and
            // TURN are still dropped between the first and the second answer.
            if (--purged_owed == 0) purging = false;
            // An expect:purged step takes exactly one mark, even when more are owed.
            if (want_purged) return true;
            note("purged");
            continue;
        }
        // While purging, just DATA and TURN are stale. An RTS, a DEALLOC, an ATTACH or a REJECT is
        // handed to the caller as usual.
        if (!purging || (f->type != kData && f->type != kTurn)) return true;
        if (f->type == kTurn) {
            note("dropped turn");
            continue;
        }
        std::snprintf(line, sizeof line, "dropped data %zu %u", f->payload.size(), f->code);
        note(line);
        // Nothing more follows a deallocation, so dropping it like other stale data would leave
        // the caller waiting for a PURGED that may not come. The payload is discarded and the end
        // of the conversation kept.
        if (f->code & kDataDealloc) {
            f->type = kDealloc;
            f->code = 0;
            f->payload.clear();
            return true;
        }
    }
}

// Records the logical records that a DATA payload completes.
void reassemble(const std::vector<uint8_t>& payload) {
    // Bytes are added first and then as many whole records as possible are taken off the front;
    // one frame may complete several records or none.
    partial.insert(partial.end(), payload.begin(), payload.end());
    for (;;) {
        zel::byte_reader r(partial.data(), partial.size());
        uint16_t ll = 0;
        // Even the two LL bytes can be split between frames; with fewer than two the rest waits
        // for the next DATA.
        if (!r.get_u16(ll)) return;
        // The low 15 bits are the length; the top bit marks a continued GDS variable.
        const uint16_t length = ll & 0x7FFF;
        // The LL counts itself, so 0 or 1 cannot be a length. With 0 the loop would erase nothing
        // and never end, and as the next record's start is now unknown the remaining bytes are
        // thrown away.
        if (length < 2) {
            note("bad ll");
            partial.clear();
            return;
        }
        std::span<const uint8_t> body;
        // An incomplete record stays in partial: after 00 05 01 three body bytes are needed and
        // one is there, so nothing is noted until two more arrive.
        if (!r.get_bytes(length - 2u, body)) return;
        char line[64];
        // The LL is noted with its top bit, so a continued record of five bytes reads 8005 and a
        // final one 0005.
        std::snprintf(line, sizeof line, "record %04x %08x", ll, fnv1a(body.data(), body.size()));
        note(line);
        if (units_file) {
            for (size_t b = 0; b < length; ++b) std::fprintf(units_file, "%02x", partial[b]);
            std::fputc('\n', units_file);
            std::fflush(units_file);
        }
        // Erased only after the units line is written, which reads from partial. The masked length
        // is used, as the top bit is no part of the size.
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
        // An ATTACH payload is four strings, each behind a one-byte length. Three of them are
        // recorded; the fourth must be present but is not noted, and this double sends it empty.
        std::string fields[4];
        for (std::string& field : fields) {
            uint8_t len = 0;
            std::span<const uint8_t> text;
            if (!r.get_u8(len) || !r.get_bytes(len, text)) {
                note("bad attach");
                // True stops a recv step here: the contents of the frame could not be read.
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
        // Either flag ends receiving: the first hands over the send right, the second ends the
        // conversation.
        return (f.code & (kDataSendRight | kDataDealloc)) != 0;
    default:
        if (f.type == kTurn || f.type == kRts || f.type == kPurged)
            note(kTypeNames[f.type]);
        else
            note(std::string(kTypeNames[f.type]) + " " + std::to_string(f.code));
        // An ERROR, RTS or PURGED returns false, so a recv step goes on after it until the send
        // right or the end arrives.
        return f.type == kTurn || f.type == kDealloc || f.type == kReject;
    }
}

bool step_send(const std::vector<std::string>& p) {
    // An absent or empty SEG falls back to the size set by the frames step.
    size_t seg = p.size() > 1 && !p[1].empty() ? std::strtoul(p[1].c_str(), nullptr, 0) : frame_size;
    // With 0 the loop below would never advance; 0 and anything above the limit become the limit.
    if (seg == 0 || seg > kPayloadMax) seg = kPayloadMax;
    uint8_t last_code = 0;
    // Any other third word is taken as no indication, and the last frame then has code 0 like the
    // ones before it.
    if (p.size() > 2) last_code = p[2] == "turn" ? kDataSendRight : p[2] == "dealloc" ? kDataDealloc : 0;
    // Everything went out while the units were built: the indication goes
    // alone.
    if (queued.empty() && last_code == kDataSendRight) return write_frame(kTurn, 0);
    if (queued.empty() && last_code == kDataDealloc) return write_frame(kDealloc, 0);
    size_t at = 0;
    bool ok = true;
    // Runs at least once, so a send step with nothing queued and no indication writes one empty
    // DATA frame. Ten bytes with SEG 4 go out as 4, 4 and 2, and only the third frame carries the
    // indication.
    do {
        const size_t n = queued.size() - at < seg ? queued.size() - at : seg;
        const bool last = at + n == queued.size();
        ok = write_frame(kData, last ? last_code : 0, queued.data() + at, n);
        at += n;
    } while (ok && at < queued.size());
    // Emptied on failure too; the script ends there in any case.
    queued.clear();
    return ok;
}

// LEN includes the two LL bytes, so rec:5 queues 00 05 00 01 02, and with "more" the record starts
// 80 05. The checks come before the first byte is queued, so a refused record leaves the queue
// unchanged.
bool step_rec(const std::string& arg, bool more) {
    std::vector<uint8_t> payload;
    if (!arg.empty() && arg[0] == '=') {
        if (!hex_bytes(arg.substr(1), &payload)) return false;
    } else {
        const unsigned long total = std::strtoul(arg.c_str(), nullptr, 0);
        // Below 2 the LL could not count itself; above 0x7FFF the length would run into the
        // continuation bit.
        if (total < 2 || total > 0x7FFF) return false;
        for (unsigned long i = 0; i < total - 2; ++i) payload.push_back(static_cast<uint8_t>(i % 251));
    }
    // The hex form has not been bounded yet: at most 32765 payload bytes fit beside the LL.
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
    if (!next_frame(&f, want == "purged")) return want == "eof";
    // Recorded before it is compared, so after a mismatch the record file shows what came instead.
    take_frame(f);
    if (want != kTypeNames[f.type]) return false;
    // Without a code in the step any code is accepted: expect:error matches each of them,
    // expect:error:1 only the truncating one.
    return p.size() < 3 || std::strtoul(p[2].c_str(), nullptr, 0) == f.code;
}

// ---------------------------------------------------------------- message units
//
// Written from the byte tables: a GDS variable is LL (2 bytes, counting
// itself), ID (2 bytes), data; an LT subfield is L (1 byte, counting itself
// and T), T, value. Integers are big-endian; names go in code set 0xF110.

using bytes = std::vector<uint8_t>;

size_t cut_size = 32000;                // data bytes per segment of a segmented header structure
size_t object_cut_size = 32000;         // and of an object
// Below this size a unit stays in the queue whole until the send step; above it the queue is
// drained to less than one frame each time.
constexpr size_t kFlushAt = 1u << 20;   // queued bytes that go out before the unit ends

// Once this many bytes of the next unit went out, it waits for the other
// side's turn (SIZE_MAX: it does not).
uint64_t await_turn_after = UINT64_MAX;
// Counts the bytes flushed since the current unit step began, including records queued by earlier
// steps that go out with it. run_step sets it back to 0 for each unit.
uint64_t unit_bytes_out = 0;

// Waits until the frames the other side wrote, still unread, include the
// send right (a TURN, or DATA carrying it); they stay for later steps.
bool await_unread_turn() {
    // Room for four frames of the largest size. Receiving steps consume whole frames, so the
    // unread bytes start with a header and can be parsed from the first byte.
    std::vector<uint8_t> seen(4 * (kPayloadMax + 8));
    for (int waited = 0; waited < opt.timeout_ms; waited += 5) {
        // Peeking leaves the bytes in the socket, so each round sees them again from the start and
        // the later receiving steps still find them. No data or an error gives an empty reader and
        // another round.
        const ssize_t n = ::recv(sock, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
        zel::byte_reader r(seen.data(), n > 0 ? static_cast<size_t>(n) : 0);
        uint8_t type = 0, code = 0;
        uint32_t length = 0;
        std::span<const uint8_t> payload;
        // Stops at a frame that is not completely there yet; the next round parses it again with
        // more bytes.
        while (r.get_u8(type) && r.get_u8(code) && r.skip(2) && r.get_u32(length) && r.get_bytes(length, payload))
            if (type == kTurn || (type == kData && (code & kDataSendRight))) return true;
        ::usleep(5000);
    }
    note("timeout");
    return false;
}

// Full frames of the queued records go out; the rest waits for a send step.
bool flush_full_frames() {
    if (queued.size() < kFlushAt) return true;
    size_t at = 0;
    // At 1048580 queued bytes and frames of 65536, sixteen frames go out and 4 bytes stay. The
    // code is 0 here because the unit goes on; the indication is left to the send step, which may
    // find the queue empty.
    while (queued.size() - at >= frame_size) {
        if (!write_frame(kData, 0, queued.data() + at, frame_size)) return false;
        at += frame_size;
    }
    // Done once after the loop, so the bytes that stay are moved a single time. On a failed write
    // the queue keeps them, but the script ends.
    queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(at));
    unit_bytes_out += at;
    // Tested only after a flush, so the wait starts at the first flush that reaches the threshold
    // and not at the exact byte.
    if (unit_bytes_out < await_turn_after) return true;
    // Disarmed before waiting, so that later flushes of the same unit do not wait again.
    await_turn_after = UINT64_MAX;
    return await_unread_turn();
}

// High byte first, whatever the machine's own order: 0x1570 is appended as 15 70.
void put_u16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put_u32(bytes& b, uint32_t v) {
    put_u16(b, static_cast<uint16_t>(v >> 16));
    put_u16(b, static_cast<uint16_t>(v));
}

// Code page 037 for the letters and digits that names use.
bytes ebcdic(const std::string& text) {
    // The letters lie in three runs with gaps between them, hence three ranges: GRP1 becomes C7 D9
    // D7 F1. Any other character, lower case included, becomes 0x40, the blank.
    bytes out;
    for (char ch : text) {
        if (ch >= 'A' && ch <= 'I') out.push_back(static_cast<uint8_t>(0xC1 + (ch - 'A')));
        else if (ch >= 'J' && ch <= 'R') out.push_back(static_cast<uint8_t>(0xD1 + (ch - 'J')));
        else if (ch >= 'S' && ch <= 'Z') out.push_back(static_cast<uint8_t>(0xE2 + (ch - 'S')));
        else if (ch >= '0' && ch <= '9') out.push_back(static_cast<uint8_t>(0xF0 + (ch - '0')));
        else out.push_back(0x40);
    }
    return out;
}

// L is one byte and counts itself and T, so a value may have at most 253 bytes. Type 3 with
// be32(1) gives 06 03 00 00 00 01.
bytes lt(uint8_t type, const bytes& value) {
    bytes out{static_cast<uint8_t>(value.size() + 2), type};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
// The first operand is taken by value and extended, so neither argument changes. The order of the
// operands is the order on the wire.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// An LT holding the name pair X'01' and X'02' from "FIRST.SECOND".
bytes name_pair(uint8_t type, const std::string& names) {
    // NETC.NODEC under type 6 gives a 6-byte and a 7-byte inner subfield, so the outer L is 15.
    // Without a dot the second name is an empty subfield, 02 02.
    const std::vector<std::string> n = split(names, '.');
    return lt(type, lt(0x01, ebcdic(n[0])) + lt(0x02, ebcdic(n.size() > 1 ? n[1] : "")));
}
bytes be32(uint32_t v) {
    bytes b;
    put_u32(b, v);
    return b;
}
bytes be16(uint16_t v) {
    bytes b;
    put_u16(b, v);
    return b;
}

// What the next unit leaves out: whole GDS variables (subfield type -1) or
// subfields at the top of one.
struct omission {
    // The type is an int so that -1, the mark for a whole variable, cannot collide with a subfield
    // type from 0 to 255.
    uint16_t id;
    int type;
};
// Several omit steps add up. run_step clears the list after the next unit, whether or not that
// unit succeeded.
std::vector<omission> omitted;

bool omits_whole(uint16_t id) {
    return std::any_of(omitted.begin(), omitted.end(), [&](const omission& o) { return o.id == id && o.type < 0; });
}

// The variable's data without the subfields the next unit leaves out.
bytes without_omitted(uint16_t id, const bytes& data) {
    bytes out;
    zel::byte_reader r(data.data(), data.size());
    while (r.remaining()) {
        uint8_t length = 0, type = 0;
        std::span<const uint8_t> rest;
        // The copy looks at L and T without moving the real reader, which then takes the subfield
        // whole, its L and T included.
        zel::byte_reader peek = r;
        // An L below 2, or one that reaches past the end, means the data are no list of subfields;
        // what is left is copied unchanged and the walk ends.
        if (!peek.get_u8(length) || !peek.get_u8(type) || length < 2 || !r.get_bytes(length, rest)) {
            // All that remains: cannot fall short.
            (void)r.get_bytes(r.remaining(), rest);   // not a subfield list: kept as it is
            out.insert(out.end(), rest.begin(), rest.end());
            break;
        }
        // Only the top level is compared. omit:1571.5 takes the server name's subfield out of a
        // DTMU's command, while a subfield of type 1 inside a name pair stays.
        const bool drop = std::any_of(omitted.begin(), omitted.end(),
                                      [&](const omission& o) { return o.id == id && o.type == type; });
        if (!drop) out.insert(out.end(), rest.begin(), rest.end());
    }
    return out;
}

// Both parts are hexadecimal, as in 1571.05. Nothing is removed here; the entry takes effect while
// the next unit is built.
bool step_omit(const std::string& what) {
    const std::vector<std::string> p = split(what, '.');
    char* end = nullptr;
    const unsigned long id = std::strtoul(p[0].c_str(), &end, 16);
    if (*end || id > 0xFFFF) return false;
    int type = -1;
    if (p.size() > 1) {
        type = static_cast<int>(std::strtoul(p[1].c_str(), &end, 16));
        if (*end || type > 0xFF) return false;
    }
    omitted.push_back({static_cast<uint16_t>(id), type});
    return true;
}

// One record holding a whole GDS variable (the structures that go in one
// segment).
bool put_whole(uint16_t id, const bytes& given) {
    // Leaving a variable out counts as success, so the chain of calls that builds the unit carries
    // on with the next one.
    if (omits_whole(id)) return true;
    const bytes data = without_omitted(id, given);
    // The LL also counts itself and the ID, so at most 32763 data bytes fit in one record. A
    // variable without data, such as the suffix, is 00 04 15 7F.
    if (data.size() + 4 > 0x7FFF) return false;
    put_u16(queued, static_cast<uint16_t>(data.size() + 4));
    put_u16(queued, id);
    queued.insert(queued.end(), data.begin(), data.end());
    return flush_full_frames();
}

// Where a GDS variable's data come from: bytes in memory, a file from an
// offset, or generated bytes.
struct source {
    // Owns its file descriptor and closes it at the end of its life. It is passed by reference: a
    // copy would close the same descriptor a second time.
    bytes memory;
    int fd = -1;
    uint64_t size = 0;
    // Bytes already taken, at most size. It gives the place in memory and the phase of the
    // pattern; for a file the descriptor's own position does that.
    uint64_t done = 0;
    bool zeros = false, generated = false;
    ~source() {
        if (fd >= 0) ::close(fd);
    }
    // Up to n next bytes appended to out; false on a read failure.
    bool take(size_t n, bytes& out) {
        // The caller must not ask for more than size - done, because the copy from memory does no
        // check of its own.
        const size_t at = out.size();
        out.resize(at + n);
        if (fd >= 0) {
            size_t got = 0;
            while (got < n) {
                const ssize_t r = ::read(fd, out.data() + at + got, n - got);
                if (r < 0 && errno == EINTR) continue;
                // The end of the file counts as a failure here: n was within the size found at
                // opening, so the file has become shorter since.
                if (r <= 0) return false;
                got += static_cast<size_t>(r);
            }
        } else if (generated && !zeros) {   // zeros: resize has written them
            // The index runs over the whole object and not over one segment: the second segment at
            // a cut of 32000 starts with 32000 mod 251 = 123. The receiver's joined object is thus
            // independent of the cut.
            for (size_t i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>((done + i) % 251);
        } else if (!generated) {
            std::memcpy(out.data() + at, memory.data() + done, n);
        }
        done += n;
        return true;
    }
};

// "-" none (false in *present), a file, FILE@OFFSET, zeros=N, pattern=N.
bool open_source(const std::string& given, source& s, bool* present) {
    *present = given != "-";
    // No object is not an error; callers tell the cases apart by the present flag.
    if (!*present) return true;
    if (given.rfind("zeros=", 0) == 0 || given.rfind("pattern=", 0) == 0) {
        s.generated = true;
        // One of the two prefixes has matched already, so the first letter is enough to tell them
        // apart.
        s.zeros = given[0] == 'z';
        s.size = std::strtoull(given.substr(given.find('=') + 1).c_str(), nullptr, 0);
        return true;
    }
    std::string path = given;
    uint64_t offset = 0;
    // The last @ counts, so a@b@100 is the file a@b from byte 100.
    const size_t at = given.rfind('@');
    if (at != std::string::npos) {
        path = given.substr(0, at);
        offset = std::strtoull(given.substr(at + 1).c_str(), nullptr, 0);
    }
    s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) return false;
    // The size comes from seeking to the end, so something that cannot seek, like a pipe, is
    // refused. A file of 100 bytes at offset 40 gives 60 bytes; an offset equal to the size gives
    // an object of no bytes.
    const off_t end = ::lseek(s.fd, 0, SEEK_END);
    if (end < 0 || static_cast<uint64_t>(end) < offset ||
        ::lseek(s.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return false;
    s.size = static_cast<uint64_t>(end) - offset;
    return true;
}

// A GDS variable in segments of at most cut_size data bytes: the first
// with LL and ID, the others with LL alone, every one but the last with the
// LL's X'8000' bit. A variable without data is one record of its LL and ID.
// The server object of the next unit stops after this many of its bytes:
// its last segment still says that more follow, and no suffix comes, as
// from a partner that went away in the middle.
uint64_t server_stops_after = UINT64_MAX;

bool put_segmented(uint16_t id, source& s, size_t cut_at, uint64_t stop_after = UINT64_MAX) {
    // 32763 data bytes are the most that fit a first segment with its four header bytes. A cut of
    // 0 becomes 1, since the loop needs to advance.
    const size_t cut = cut_at ? std::min<size_t>(cut_at, 0x7FFF - 4) : 1;
    const uint64_t end = std::min(s.size, stop_after);
    bool first = true;
    // Runs once even for no data, which gives the single record of LL and ID.
    do {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(cut, end - s.done));
        // Compared with the full size and not with where the loop stops: 100 bytes cut at 40 and
        // stopped after 50 give LLs 802C and 800C, the last still marked continued.
        const bool more = s.done + n < s.size;
        const size_t header = first ? 4 : 2;
        put_u16(queued, static_cast<uint16_t>((header + n) | (more ? 0x8000 : 0)));
        if (first) put_u16(queued, id);
        // Flushing after each segment is what keeps the queue small for a large object.
        if (!s.take(n, queued) || !flush_full_frames()) return false;
        first = false;
    } while (s.done < end);
    return true;
}
bool put_segmented(uint16_t id, const bytes& data) {
    // The omission is applied in this overload. The one that takes a source does not look at it,
    // so put_objects has to ask beforehand.
    if (omits_whole(id)) return true;
    source s;
    s.memory = without_omitted(id, data);
    s.size = s.memory.size();
    return put_segmented(id, s, cut_size);
}

// With "next" each call uses up a number, so a step calls it once and keeps the result for all
// places in the unit that need it.
int32_t mu_id_of(const std::string& given) {
    if (given != "next") return static_cast<int32_t>(std::strtol(given.c_str(), nullptr, 0));
    // Stays 1 when the state file is missing or holds no number. Without --state there is nowhere
    // to count, so "next" is 1 each time.
    long next = 1;
    if (FILE* f = opt.state.empty() ? nullptr : std::fopen(opt.state.c_str(), "r")) {
        if (std::fscanf(f, "%ld", &next) != 1) next = 1;
        std::fclose(f);
    }
    if (!opt.state.empty()) {
        // Written beside the state file and renamed over it, so a run that is stopped halfway
        // leaves the old number and not a half-written one. The number is used up before the unit
        // is sent, even if sending then fails.
        const std::string tmp = opt.state + ".new";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%ld\n", next + 1);
            std::fclose(f);
            std::rename(tmp.c_str(), opt.state.c_str());
        }
    }
    return static_cast<int32_t>(next);
}

// The origin date-time: 2026-03-14 15:09:26.53 UTC.
const bytes kOriginTime = {0x07, 0xEA, 0x03, 0x0E, 0x0F, 0x09, 0x1A, 0x35, 0xE9};
// The reset time of an RRMU: 2026-01-02 03:04:05.06 +01:00.
const bytes kResetTime = {0x07, 0xEA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x4E, 0x01, 0x00};

// MU_ID and instance subfields of a prefix; none for MU_ID 0.
bytes mu_id_fields(int32_t mu_id, int16_t instance) {
    // MU_ID 5 with instance 1 gives 06 03 00 00 00 05 followed by 04 06 00 01.
    if (mu_id == 0) return {};
    return lt(0x03, be32(static_cast<uint32_t>(mu_id))) + lt(0x06, be16(static_cast<uint16_t>(instance)));
}

bool put_objects(const std::string& agent, const std::string& server) {
    source a, v;
    bool has_agent = false, has_server = false;
    // Both objects are opened before either is queued, so a wrong path for the server object fails
    // the step before any agent object bytes go out.
    if (!open_source(agent, a, &has_agent) || !open_source(server, v, &has_server)) return false;
    has_agent = has_agent && !omits_whole(0x1573);
    has_server = has_server && !omits_whole(0x1574);
    if (has_agent && !put_segmented(0x1573, a, object_cut_size)) return false;
    const uint64_t stop = server_stops_after;
    // Taken and disarmed before the object is written, so the stop applies to one unit only.
    server_stops_after = UINT64_MAX;
    if (has_server && !put_segmented(0x1574, v, object_cut_size, stop)) return false;
    // The suffix is left out only when the server object was really cut short. A stop at or beyond
    // its size, or a unit without that object, still ends with the suffix.
    return (has_server && stop < v.size) || put_whole(0x157F, {});
}

// The server that owns the server object: the one server a receiving node
// of this kind serves.
bytes server_name = {0x24, 0xF0, 0xF0, 0xF0};

bool step_dtmu(const std::vector<std::string>& p) {
    if (p.size() < 5) return false;
    const int32_t mu_id = mu_id_of(p[1]);
    const auto instance = static_cast<int16_t>(std::strtol(p[2].c_str(), nullptr, 0));
    // The hop count is 1 unless a sixth field gives another.
    const auto hop = static_cast<uint16_t>(p.size() > 5 ? std::strtoul(p[5].c_str(), nullptr, 0) : 1);
    // The command is assembled as one subfield list. The server name goes in only when the step
    // has a server object, and MU_ID 0, which leaves the prefix without its field, is replaced by
    // 1 in subfield X'08'.
    const bytes command = lt(0x02, bytes{0x01, 0xC0, 0x70}) +              // priority X'70'
                          lt(0x04, ebcdic("ORIGAGT")) +                     // origin agent
                          (p[4] != "-" ? lt(0x05, server_name) : bytes{}) +
                          name_pair(0x06, opt.origin) +                     // origin DSU
                          name_pair(0x07, "GRP1.USER1") +                   // origin user
                          lt(0x08, be32(static_cast<uint32_t>(mu_id ? mu_id : 1)) + kOriginTime) +
                          lt(0x0F, ebcdic("DSTAGT"));                       // destination agent
    const bytes destinations = name_pair(0x01, opt.dest) + name_pair(0x02, "G1.U1");
    // The && chain fixes the order of the variables on the wire and stops at the first that fails;
    // put_objects adds the objects and the suffix.
    return put_whole(0x1570, lt(0x01, be16(hop)) + mu_id_fields(mu_id, instance)) &&
           put_segmented(0x1571, command) && put_segmented(0x1572, destinations) && put_objects(p[3], p[4]);
}

bool step_dcmu(const std::vector<std::string>& p) {
    if (p.size() < 6) return false;
    const int32_t mu_id = mu_id_of(p[1]);
    const auto instance = static_cast<int16_t>(std::strtol(p[2].c_str(), nullptr, 0));
    bytes prefix = mu_id_fields(mu_id, instance);
    // The position fills the lower half of an eight-byte value: 32000 gives 0A 02 00 00 00 00 00
    // 00 7D 00. It does not move the objects; the script passes the matching remainder itself, for
    // instance as FILE@N.
    if (p[3] != "-") prefix = prefix + lt(0x02, be32(0) + be32(static_cast<uint32_t>(std::strtoul(p[3].c_str(), nullptr, 0))));
    return put_whole(0x157B, prefix) && put_objects(p[4], p[5]);
}

// The condition report a DRMU carries: report code X'08790002'.
const bytes kDrmuReport = {0x00, 0x10, 0x15, 0x32, 0x06, 0x7D, 0x08, 0x79, 0x00,
                           0x02, 0x06, 0x03, 0x00, 0x00, 0x00, 0x10};

bool step_drmu(const std::vector<std::string>& p) {
    if (p.size() < 3) return false;
    const int32_t mu_id = mu_id_of(p[1]);
    const auto instance = static_cast<int16_t>(std::strtol(p[2].c_str(), nullptr, 0));
    const bytes command = lt(0x04, ebcdic("RPTAGT")) + name_pair(0x06, opt.origin) + lt(0x09, kOriginTime);
    const bytes report_to = name_pair(0x01, opt.dest) + name_pair(0x02, "GRP1.USER1");
    // Subfield X'06' names opt.dest here, where step_dtmu's command has opt.origin: the report
    // concerns a unit that came from the other side. The MU_ID, or 1 for 0, goes into X'08' as it
    // does there.
    const bytes information = name_pair(0x06, opt.dest) +
                              lt(0x08, be32(static_cast<uint32_t>(mu_id ? mu_id : 1)) + kOriginTime) +
                              lt(0x0B, ebcdic("ORIGAGT")) + name_pair(0x10, opt.origin);
    // The condition report is passed without its table's first four bytes, because put_segmented
    // writes LL and ID itself; passing the whole table would put them in twice.
    return put_whole(0x157C, lt(0x01, be16(1)) + mu_id_fields(mu_id, instance)) &&
           put_segmented(0x1575, command) && put_whole(0x1583, report_to) &&
           put_segmented(0x1576, information) && put_segmented(0x1532, bytes(kDrmuReport.begin() + 4, kDrmuReport.end())) &&
           put_whole(0x157F, {});
}

bool step_control_unit(const std::vector<std::string>& p) {
    // A field the step does not have counts as 0, so cqmu:5 is sent with instance 0.
    auto num = [&](size_t i) { return p.size() > i ? std::strtol(p[i].c_str(), nullptr, 0) : 0L; };
    if (p[0] == "cqmu") return put_whole(0x1579, mu_id_fields(mu_id_of(p.at(1)), static_cast<int16_t>(num(2))));
    // Built directly and not with mu_id_fields, so the subfield is there even for MU_ID 0.
    if (p[0] == "prmu") return put_whole(0x157E, lt(0x03, be32(static_cast<uint32_t>(mu_id_of(p.at(1))))));
    if (p[0] == "semu")
        return put_whole(0x1578, lt(0x7D, be32(static_cast<uint32_t>(std::strtoul(p.at(3).c_str(), nullptr, 16)))) +
                                     mu_id_fields(mu_id_of(p.at(1)), static_cast<int16_t>(num(2))));
    // What remains is rrmu. Its number is taken as given and not through mu_id_of, so the state
    // file is neither read nor advanced.
    return put_whole(0x1585, lt(0x03, be32(static_cast<uint32_t>(num(1)))) + lt(0x09, kResetTime));
}

// False means the step failed, and main ends the script there. Steps share the queue, the purge
// mark and the settings made by steps such as cut and frames, so their order matters.
bool run_step(const std::string& step) {
    const std::vector<std::string> p = split(step);
    const std::string& op = p[0];
    // An empty field counts as absent, so attach::MODE2 keeps the default TP and changes only the
    // mode.
    auto arg = [&](size_t i, const char* fallback) {
        return p.size() > i && !p[i].empty() ? p[i] : std::string(fallback);
    };
    auto code = [&](size_t i) { return static_cast<uint8_t>(std::strtoul(arg(i, "0").c_str(), nullptr, 0)); };
    if (op == "attach") {
        std::vector<uint8_t> payload;
        // The defaults give 24 bytes: lengths 7, 5 and 8 with their texts, and a zero length for
        // the empty fourth string. take_frame reads the same layout.
        for (const std::string& field : {arg(1, "SNAD007"), arg(2, "MODE1"), arg(3, "NETC.LU1"), std::string()}) {
            payload.push_back(static_cast<uint8_t>(field.size()));
            payload.insert(payload.end(), field.begin(), field.end());
        }
        return write_frame(kAttach, 0, payload.data(), payload.size());
    }
    if (op == "expect-attach") {
        frame f;
        if (!next_frame(&f, false)) return false;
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
        // The remainder bounds the allocation yet still allows up to 65551 bytes, 15 more than a
        // frame may carry, so that a too long frame can be sent.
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
            if (!next_frame(&f, false)) return false;
            if (take_frame(f)) return true;
        }
    }
    if (op == "expect") return step_expect(p);
    if (op == "cut") {
        cut_size = std::strtoul(arg(1, "32000").c_str(), nullptr, 0);
        // M falls back to N, so cut:100 sets both sizes to 100.
        object_cut_size = std::strtoul(arg(2, arg(1, "32000").c_str()).c_str(), nullptr, 0);
        return true;
    }
    if (op == "await-turn-after") {
        await_turn_after = std::strtoull(arg(1, "0").c_str(), nullptr, 0);
        return true;
    }
    if (op == "frames") {
        frame_size = std::strtoul(arg(1, "65536").c_str(), nullptr, 0);
        if (frame_size == 0 || frame_size > kPayloadMax) frame_size = kPayloadMax;
        return true;
    }
    if (op == "stop-after") {
        server_stops_after = std::strtoull(arg(1, "0").c_str(), nullptr, 0);
        return true;
    }
    if (op == "omit") return p.size() > 1 && step_omit(p[1]);
    if (op == "dtmu" || op == "dcmu" || op == "drmu" || op == "cqmu" || op == "prmu" || op == "semu" ||
        op == "rrmu") {
        unit_bytes_out = 0;
        const bool ok = op == "dtmu"   ? step_dtmu(p)
                        : op == "dcmu" ? step_dcmu(p)
                        : op == "drmu" ? step_drmu(p)
                                       : p.size() > 1 && step_control_unit(p);
        // server_stops_after is not cleared here but in put_objects, so a stop set before a unit
        // without objects, such as a cqmu, waits for the next dtmu or dcmu.
        omitted.clear();   // they were for this unit
        // A threshold the unit never reached must not hold up the next one.
        await_turn_after = UINT64_MAX;
        return ok;
    }
    if (op == "close") {
        ::close(sock);
        // Keeps main from closing the same descriptor again; a later step that writes fails on the
        // invalid socket.
        sock = -1;
        return true;
    }
    if (op == "wait-close") {
        // What still arrives is read and thrown away, unrecorded, until the stream ends. A reset
        // counts as closed as well.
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
    if (op == "wait-readable") {
        // A close by the other side satisfies this too, as poll reports it like data.
        if (wait_readable(sock)) return true;
        note("timeout");
        return false;
    }
    if (op == "wait-file") {
        // Taken from the whole step and not from its fields, so the path may contain colons.
        const std::string path = step.substr(step.find(':') + 1);
        for (int waited = 0; ::access(path.c_str(), F_OK) != 0; waited += 10) {
            if (waited >= opt.timeout_ms) {
                note("timeout");
                return false;
            }
            ::usleep(10000);
        }
        return true;
    }
    if (op == "pace") {
        // Megabytes a second times 1000 are bytes a millisecond: pace:5 gives 5000. The count and
        // the start time are reset with it, so bytes written before are not held against the new
        // pace.
        pace_per_ms = std::strtoull(arg(1, "0").c_str(), nullptr, 0) * 1000;
        paced_bytes = 0;
        clock_gettime(CLOCK_MONOTONIC, &pace_start);
        return true;
    }
    if (op == "sleep") {
        ::usleep(static_cast<useconds_t>(std::strtoul(arg(1, "0").c_str(), nullptr, 0) * 1000));
        return true;
    }
    if (op == "mark") {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Widened to 64 bits before multiplying, because seconds times 10^9 do not fit in 32 bits.
        note("mark " + std::to_string(int64_t{now.tv_sec} * 1000000000 + now.tv_nsec));
        return true;
    }
    std::fprintf(stderr, "lu62_sender_partner: unknown step %s\n", step.c_str());
    // Found only when the step's turn comes, so the steps before it have already run.
    std::exit(2);
}

// A missing variable, file or first line gives an empty address. open_socket refuses that, and
// main then records "failed connect".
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
    if (zel_help_asked(argc, argv, kUsage)) return 0;
    int i = 1;
    // Options come in pairs and must stand before the steps; the first argument that does not
    // start with two dashes is the first step.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string o = argv[i];
        if (i + 1 >= argc) return 2;
        const std::string v = argv[++i];
        if (o == "--connect") opt.connect = v;
        else if (o == "--listen") opt.listen = v;
        else if (o == "--record") opt.record = v;
        else if (o == "--timeout") opt.timeout_ms = std::atoi(v.c_str()) * 1000;
        else if (o == "--units") opt.units = v;
        else if (o == "--state") opt.state = v;
        else if (o == "--origin") opt.origin = v;
        else if (o == "--dest") opt.dest = v;
        else if (o == "--server-name") {
            // hex_bytes appends, so the default has to go first.
            server_name.clear();
            if (!hex_bytes(v, &server_name)) return 2;
        }
        else return 2;
    }
    // Opened for writing from empty, so the lines of an earlier run are gone. The units file below
    // is treated the same way.
    if (!opt.record.empty()) record_file = std::fopen(opt.record.c_str(), "w");
    if (!opt.units.empty()) units_file = std::fopen(opt.units.c_str(), "w");
    if (!opt.listen.empty()) {
        const int listener = open_socket(opt.listen, true);
        if (listener < 0) return 1;
        // Printed only once the socket listens, so a test that waits for this line can connect at
        // once. The flush is needed because stdout is buffered when it is a pipe.
        std::printf("listening\n");
        std::fflush(stdout);
        if (!wait_readable(listener)) {
            note("timeout");
            return 1;
        }
        // One conversation is taken and the listener closed, so no second side can connect later.
        sock = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    } else {
        sock = open_socket(opt.connect.empty() ? default_address() : opt.connect, false);
    }
    if (sock < 0) {
        note("failed connect");
        return 1;
    }
    // The first failing step ends the script, and its text is the last line in the record, which
    // shows a test how far the script came.
    for (; i < argc; ++i) {
        if (!run_step(argv[i])) {
            note(std::string("failed ") + argv[i]);
            return 1;
        }
    }
    if (sock >= 0) ::close(sock);
    return 0;
}
