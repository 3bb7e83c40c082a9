// The scripted back end, for tests. ZEL_RB_SCRIPT names a script file with
// one line per call of a kind, taken in order for the calls of that kind:
//
//     start 0            kind (start, send, stop), result (decimal or 0x hex)
//     send 0x4500
//     send 0x4510
//     send 0 hang        action "hang": the call never returns
//
// A call with no line left gets 0. Every call is recorded in FILE.calls as
// "KIND RESULT HEX-BYTES-OF-THE-BLOCK" (the block as it came). A start that
// succeeds returns the handle "SCRIPT" followed by its number (u16).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zel_cursor.h"
#include "platform/zelrb/rb_backend.h"
#include "zel_durable.h"
#include "zel_lines.h"
#include "zelrb.h"

namespace zelrb {
namespace {

struct step {
    uint16_t result;
    std::string action;
};

std::mutex g_lock;

const char* kind_of(uint16_t code) {
    switch (code) {
        case RB_REQ_START: return "start";
        case RB_REQ_STOP: return "stop";
        default: return "send";
    }
}

std::map<std::string, std::vector<step>> load(const char* path) {
    std::map<std::string, std::vector<step>> steps;
    zel::line_reader in(path, {255, 65536});
    std::string line;
    while (in.next(line)) {
        std::istringstream words(line);
        std::string kind, result, action;
        if (!(words >> kind >> result) || kind[0] == '#') continue;
        words >> action;
        steps[kind].push_back({static_cast<uint16_t>(std::strtoul(result.c_str(), nullptr, 0)), action});
    }
    if (in.open_errno() != ENOENT && !in.error().empty()) std::fprintf(stderr, "zelrb: %s\n", in.error().c_str());
    return steps;
}

void record(const char* script, const char* kind, uint16_t result, std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    char head[32];
    std::snprintf(head, sizeof head, "%s %04X ", kind, result);
    std::string line = head;
    for (uint8_t b : bytes) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    line += '\n';
    (void)zel::append_line(std::string(script) + ".calls", line, 0666);
}

}  // namespace

uint16_t script_call(void*, const request& r, const char* script) {
    static std::map<std::string, std::vector<step>> steps = load(script);
    static std::map<std::string, std::size_t> taken;
    static uint16_t handles = 0;
    const char* kind = kind_of(r.code);
    step s{0, ""};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto& list = steps[kind];
        std::size_t& n = taken[kind];
        if (n < list.size()) s = list[n++];
        record(script, kind, s.result, r.bytes);
        if (r.code == RB_REQ_START && s.result == RB_OK) {
            zel::byte_writer out(r.bytes.data() + RB_OFF_HANDLE, RB_HANDLE_SIZE);
            out.put_bytes("SCRIPT", 6);
            out.put_u16_le(++handles);
        }
    }
    if (s.action == "hang")
        for (;;) pause();
    return s.result;
}

}  // namespace zelrb
