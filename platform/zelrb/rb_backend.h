// The two back ends of the RB API stand-in, behind one checked entry.
#pragma once

#include <cstdint>
#include <span>

namespace zelrb {

// A block that passed the entry's checks: its code and its bytes (as long as
// its length field says).
struct request {
    uint16_t code;
    std::span<uint8_t> bytes;
};

// The spool back end: links by RB name, send blocks kept as files.
[[nodiscard]] uint16_t spool_call(void* ws, const request& r);
// The scripted back end (ZEL_RB_SCRIPT): results from the script, every call
// recorded; `script` is the script's path.
[[nodiscard]] uint16_t script_call(void* ws, const request& r, const char* script);

}  // namespace zelrb
