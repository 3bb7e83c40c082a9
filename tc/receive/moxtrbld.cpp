// Placeholders until the control-MU builders are built.
#include "tc/receive/moxtrbld.h"

#include "tc/common/tc_trace.h"

namespace {
constexpr char kModule[] = "moxtrbld";
}

uint16_t tr_build_crmu(tr_tws* ws, uint16_t*, uint8_t*, int32_t, int16_t, uint16_t, uint16_t, uint16_t, uint32_t) {
    tu_fatal(ws, "tr_build_crmu", kModule, __LINE__);
}
uint16_t tr_build_ramu(tr_tws* ws, uint16_t*, uint8_t*, int32_t, const ds_date_time&, const uint8_t*, uint16_t) {
    tu_fatal(ws, "tr_build_ramu", kModule, __LINE__);
}
uint16_t tr_build_remu(tr_tws* ws, uint16_t*, uint8_t*, int32_t, int16_t, uint8_t, const char[16], const uint8_t*,
                       uint16_t, uint32_t) {
    tu_fatal(ws, "tr_build_remu", kModule, __LINE__);
}
