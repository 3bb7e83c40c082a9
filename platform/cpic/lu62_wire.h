// The emulated LU 6.2 on the wire, shared by the CPI-C library and the
// SNA-server stand-in: frames, the attach's fields, addresses, and the
// hand-over of an attached conversation to the TP program it starts.
//
// A conversation is one stream socket. Every frame is an 8-byte header
// (type, code, two zero bytes, payload length big-endian, at most 65536)
// and its payload. The allocating side's first frame is ATTACH; the other
// side answers ATTACH-REJECT or nothing until it has something to say.
//
// Hand-over: the stand-in reads the ATTACH, then starts the TP program with
// the connected socket as an inherited descriptor, named in the environment:
//   ZEL_CPIC_ATTACH_FD    the descriptor number
//   ZEL_CPIC_ATTACH       the ATTACH payload, in hexadecimal
// Accept_Conversation takes both (once) and checks them like any frame.
//
// The allocating side names its own LU in the ATTACH from ZEL_CPIC_LOCAL_LU
// (at most 17 characters; "ZELNET.LOCAL" when unset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lu62 {

constexpr size_t FRAME_HEADER_SIZE = 8;
constexpr uint32_t FRAME_PAYLOAD_MAX = 65536;

enum class frame_type : uint8_t {
    ATTACH = 1,
    ATTACH_REJECT = 2,
    DATA = 3,
    TURN = 4,
    RTS = 5,
    ERROR = 6,
    DEALLOC = 7,
    PURGED = 8,
};

// DATA codes: what passes after the data.
constexpr uint8_t DATA_SEND_RIGHT = 0x01;
constexpr uint8_t DATA_DEALLOC = 0x02;
// ERROR codes.
constexpr uint8_t ERROR_PROGRAM_PURGING = 0;
constexpr uint8_t ERROR_PROGRAM_TRUNCATING = 1;
constexpr uint8_t ERROR_SERVICE = 2;
// DEALLOC codes.
constexpr uint8_t DEALLOC_NORMAL = 0;
constexpr uint8_t DEALLOC_ABEND_PROGRAM = 1;
constexpr uint8_t DEALLOC_ABEND_SERVICE = 2;
constexpr uint8_t DEALLOC_ABEND_TIMER = 3;
// ATTACH code: the only conversation type offered.
constexpr uint8_t ATTACH_BASIC = 0;

constexpr size_t ATTACH_LU_MAX = 17;
constexpr size_t ATTACH_MODE_MAX = 8;
constexpr size_t ATTACH_TP_MAX = 64;

constexpr const char ENV_ATTACH_FD[] = "ZEL_CPIC_ATTACH_FD";
constexpr const char ENV_ATTACH[] = "ZEL_CPIC_ATTACH";
// The SNA server's bound, in milliseconds, on a partner that sends nothing
// in the middle of a unit; the conversation is lost then. Read by the
// stand-in (which refuses a bad value) and by the CPI-C layer of the TPs it
// starts, which inherit it; of the order of the node's select time-out.
constexpr const char ENV_STALL_MS[] = "ZEL_SNA_STALL_MS";
constexpr long DEFAULT_STALL_MS = 60000;
constexpr long MAX_STALL_MS = 24L * 3600 * 1000;

struct frame {
    frame_type type = frame_type::DATA;
    uint8_t code = 0;
    std::vector<uint8_t> payload;
};

struct attach_fields {
    std::string tp_name;
    std::string mode_name;
    std::string lu_name;   // the allocating side's NETID.LU
    std::string user_id;
};

// Whether a header is well formed: a known type, a code its type allows,
// zero bytes where zero belongs, a length within bounds and as the type
// demands. *length receives the payload length.
[[nodiscard]] bool check_header(std::span<const uint8_t> header, frame_type* type, uint8_t* code, uint32_t* length);

[[nodiscard]] std::vector<uint8_t> encode_frame(frame_type type, uint8_t code, std::span<const uint8_t> payload = {});
[[nodiscard]] std::vector<uint8_t> encode_attach(const attach_fields& fields);
// Parses an ATTACH payload: four length-prefixed ASCII fields, nothing
// after them, each within its bound and printable.
[[nodiscard]] bool parse_attach(std::span<const uint8_t> payload, attach_fields* fields);

[[nodiscard]] std::string to_hex(std::span<const uint8_t> bytes);
[[nodiscard]] bool from_hex(const std::string& text, std::vector<uint8_t>* bytes);

// Reading and writing whole frames on a blocking socket. read_frame
// returns 1 (a frame), 0 (the socket ended before a frame began), -1 (the
// socket failed or ended inside a frame, or the whole frame did not come
// within `within_ms` when that is not negative: errno set, ETIMEDOUT),
// -2 (a malformed frame).
[[nodiscard]] int read_frame(int fd, frame* out, int within_ms = -1);
// Whether a whole frame is ready to read without waiting for its start.
[[nodiscard]] bool frame_waiting(int fd);

// Addresses: a path (anything with a "/") is a Unix-domain socket, else
// "host:port" over TCP. -1 with errno on failure (EINVAL for an address
// that address_ok refuses).
[[nodiscard]] int connect_to(const std::string& address);
[[nodiscard]] int listen_at(const std::string& address);
// Whether an address is well formed: a path, or a host, a colon and a
// port that is a service name or a number from 1 to 65535.
bool address_ok(const std::string& address);

// The node's files of the emulation.
[[nodiscard]] std::string server_addr_path();   // $OSTMBASE/cpic/server.addr
[[nodiscard]] std::string sideinfo_path();      // $OSTMBASE/cpic/sideinfo
// The lines of these files: a socket path or a host name with its port, and
// the side information's five fields, fit well within this.
constexpr std::size_t TEXT_LINE_MAX = 512;
constexpr std::size_t SIDEINFO_LINES_MAX = 4096;
// The first line of a small file, trimmed; empty when unreadable, with the
// reason in *error when the file is there but cannot be read as text.
[[nodiscard]] std::string first_line(const std::string& path, std::string* error = nullptr);

}  // namespace lu62
