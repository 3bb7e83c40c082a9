// The RB API entry: checks a block's code and length, then hands it to the
// spool back end or, under ZEL_RB_SCRIPT, to the scripted one.
#include <cstdlib>

#include "zel_cursor.h"
#include "zel_test_hooks.h"
#include "platform/zelrb/rb_backend.h"
#include "zelrb.h"

uint16_t rb_api(void* ws, void* block) {
    if (!block) return RB_BAD_REQUEST;
    auto* bytes = static_cast<uint8_t*>(block);
    zel::byte_reader head(bytes, 4);
    uint16_t code = 0, length = 0;
    // A 4-byte reader over 4 bytes cannot fall short.
    (void)head.get_u16_le(code);
    (void)head.get_u16_le(length);
    bool fits = (code == RB_REQ_START && length == RB_START_SIZE) || (code == RB_REQ_STOP && length == RB_STOP_SIZE) ||
                (code == RB_REQ_SEND && length > RB_SEND_HEADER_SIZE);
    if (!fits) return RB_BAD_REQUEST;
    zelrb::request r{code, std::span<uint8_t>(bytes, length)};
    if (const char* script = ZEL_TEST_HOOK("ZEL_RB_SCRIPT"); script && *script) return zelrb::script_call(ws, r, script);
    return zelrb::spool_call(ws, r);
}
