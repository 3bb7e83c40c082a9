// The control MUs the receive engine sends: CRMU, REMU (with its condition
// report behind it) and RAMU, written field by field through the cursor.
#include "tc/receive/moxtrbld.h"

#include "tc/common/shared_state.h"
#include "tc/common/tc_trace.h"
#include "zel_cursor.h"
#include "zelco.h"

namespace {

constexpr char kModule[] = "moxtrbld";

constexpr uint16_t kCrmuId = 0x157A;
constexpr uint16_t kRemuId = 0x1577;
constexpr uint16_t kRamuId = 0x1586;

constexpr uint8_t kTerminateBit = 0x10;
constexpr uint8_t kNameLength = 8;

// Indicator_Flags by MU_ID state; 0xFF marks a state a CRMU cannot report.
constexpr uint8_t kNoFlags = 0xFF;
constexpr uint8_t kStateFlags[MUID_STATE_COUNT] = {
    kNoFlags,   // 0 invalid
    0x00,       // 1 NOT ASSIGNED/RECEIVED
    0x01,       // 2 IN TRANSIT
    0x02,       // 3 SUSPENDED
    0x80,       // 4 PURGED
    kNoFlags,   // 5 TRANSFER PENDING
    kNoFlags,   // 6 TERMINATION PENDING
    kNoFlags,   // 7 RETRY PENDING
    kNoFlags,   // 8 CQMU PENDING
    0x03,       // 9 COMPLETED
    0x05,       // 10 TERMINATED
};
static_assert(sizeof kStateFlags == MUID_STATE_COUNT);

// The fixed start of every control MU: LL (filled at the end), ID, and the
// one-byte subfield X'03' X'01' value.
void put_head(zel::byte_writer& w, uint16_t id, uint8_t value) {
    w.put_u16(0);
    w.put_u16(id);
    w.put_u8(0x03);
    w.put_u8(0x01);
    w.put_u8(value);
}

// The MU_ID subfield (X'06' X'03') and the instance subfield (X'04' X'06').
void put_mu_id(zel::byte_writer& w, int32_t mu_id, int16_t instance) {
    w.put_u8(0x06);
    w.put_u8(0x03);
    w.put_u32(static_cast<uint32_t>(mu_id));
    w.put_u8(0x04);
    w.put_u8(0x06);
    w.put_u16(static_cast<uint16_t>(instance));
}

// Length of a name of up to 8 bytes, cut at its first NUL byte.
uint16_t name_length(const char* name) {
    uint16_t n = 0;
    while (n < kNameLength && name[n] != '\0') ++n;
    return n;
}

// Writes a name subfield (length byte, type byte, the name translated into
// the SNA/DS name set).
void put_name(tr_tws* ws, const char* fn, zel::byte_writer& w, uint8_t type, const char* name) {
    const uint16_t n = name_length(name);
    uint8_t translated[kNameLength];
    if (co_xlate(ws, translated, CO_CS_SNADS, n, name, CO_CS_LOCAL, n, 0) != 0) TU_FATAL(ws, fn, kModule);
    w.put_u8(static_cast<uint8_t>(n + 2));
    w.put_u8(type);
    w.put_bytes(translated, n);
}

// Writes the MU's length into its LL and the caller's length.
void finish(tr_tws* ws, const char* fn, zel::byte_writer& w, uint16_t* length) {
    if (!w.ok() || !w.patch_u16(0, static_cast<uint16_t>(w.size()))) TU_FATAL(ws, fn, kModule);
    *length = static_cast<uint16_t>(w.size());
}

}  // namespace

uint16_t tr_build_crmu(tr_tws* ws, uint16_t* length, uint8_t* buffer, int32_t mu_id, int16_t mu_instance,
                       uint16_t terminate, uint16_t mu_id_state, uint16_t last_structure, uint32_t last_byte) {
    tc_scope fn(ws, "tr_build_crmu");
    if (!length || !buffer) TU_FATAL(ws, fn, kModule);
    uint8_t flags = 0x00;
    if (mu_id != 0) {
        flags = mu_id_state < MUID_STATE_COUNT ? kStateFlags[mu_id_state] : kNoFlags;
        if (flags == kNoFlags) TU_FATAL(ws, fn, kModule);
    }
    if (terminate != 0) flags |= kTerminateBit;

    zel::byte_writer w(buffer, TC_CMU_MAX);
    put_head(w, kCrmuId, flags);
    if (mu_id != 0) {
        put_mu_id(w, mu_id, mu_instance);
        if (mu_id_state == static_cast<uint16_t>(MUID_STATE::SUSPENDED)) {
            w.put_u8(0x04);
            w.put_u8(0x04);
            w.put_u16(last_structure);
            if (last_byte != 0xFFFFFFFFu) {
                w.put_u8(0x0A);
                w.put_u8(0x05);
                w.put_u64(last_byte);   // 8-byte position: the high half is zero
            }
        }
    }
    finish(ws, fn, w, length);
    tc_trace(ws, TC_TRC_STATE, fn, "CRMU generated : MU_ID %ld inst %hd term %hx state %hu struc %hx byte %lu conn %hu",
             mu_id, mu_instance, terminate, mu_id_state, last_structure, last_byte, ws->tc.conn);
    return fn.ret(uint16_t{0});
}

uint16_t tr_build_ramu(tr_tws* ws, uint16_t* length, uint8_t* buffer, int32_t next_mu_id,
                       const ds_date_time& reset_time, const uint8_t* reset_time_bytes, uint16_t reset_time_length) {
    tc_scope fn(ws, "tr_build_ramu");
    if (!length || !buffer || (!reset_time_bytes && reset_time_length != 0)) TU_FATAL(ws, fn, kModule);
    zel::byte_writer w(buffer, TC_CMU_MAX);
    w.put_u16(0);
    w.put_u16(kRamuId);
    w.put_u8(0x06);
    w.put_u8(0x03);
    w.put_u32(static_cast<uint32_t>(next_mu_id));
    zel::byte_writer::length_mark time;
    w.open_length8(time);
    w.put_u8(0x09);
    w.put_bytes(reset_time_bytes, reset_time_length);
    w.close(time);
    finish(ws, fn, w, length);
    tc_trace(ws, TC_TRC_STATE, fn,
             "RAMU generated : next MU_ID %ld resynch time %2.2hu/%2.2hu/%4.4hu %2.2hu:%2.2hu:%2.2hu.%2.2hu conn %hu",
             next_mu_id, reset_time.day, reset_time.month, reset_time.year, reset_time.hour, reset_time.minute,
             reset_time.second, reset_time.hundredths, ws->tc.conn);
    return fn.ret(uint16_t{0});
}

uint16_t tr_build_remu(tr_tws* ws, uint16_t* length, uint8_t* buffer, int32_t mu_id, int16_t mu_instance,
                       uint8_t retry_action, const char local_names[16], const uint8_t* snacr,
                       uint16_t snacr_length, uint32_t report_code) {
    tc_scope fn(ws, "tr_build_remu");
    if (!length || !buffer || !local_names) TU_FATAL(ws, fn, kModule);
    zel::byte_writer w(buffer, TC_CMU_MAX);
    put_head(w, kRemuId, retry_action);
    if (mu_id != 0) put_mu_id(w, mu_id, mu_instance);

    // Names of the reporting receiver: RGN (type 1) and REN (type 2).
    zel::byte_writer::length_mark names;
    w.open_length8(names);
    w.put_u8(0x16);
    tc_trace(ws, TC_TRC_FAIL, fn, "XL023: Calling co_xlate for RGN");
    put_name(ws, fn, w, 0x01, local_names);
    tc_trace(ws, TC_TRC_FAIL, fn, "XL024: Calling co_xlate for REN");
    put_name(ws, fn, w, 0x02, local_names + kNameLength);
    w.close(names);
    const auto remu_length = static_cast<uint16_t>(w.size());
    if (!w.ok() || !w.patch_u16(0, remu_length)) TU_FATAL(ws, fn, kModule);

    // The report travels behind the REMU in the same unit, LL and all.
    if (snacr_length == 0 || !snacr) TU_FATAL(ws, fn, kModule);
    if (size_t{remu_length} + snacr_length > TC_CMU_MAX) TU_FATAL(ws, fn, kModule);
    if (!w.put_bytes(snacr, snacr_length)) TU_FATAL(ws, fn, kModule);
    *length = static_cast<uint16_t>(w.size());
    tc_trace(ws, TC_TRC_STATE, fn, "REMU generated : code %lx MU_ID %ld inst %hd retry action %hu conn %hu",
             report_code, mu_id, mu_instance, uint16_t{retry_action}, ws->tc.conn);
    return fn.ret(uint16_t{0});
}
