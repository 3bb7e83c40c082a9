// SNA condition reports of the receive engine: the builder and the wrappers
// the parser calls.
#include "tc/receive/moxtrsna.h"

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_trace.h"
#include "zel_cursor.h"
#include "zelco.h"

namespace {

constexpr char kModule[] = "moxtrsna";
constexpr uint8_t kItemType = 0x03;
// The subfield length counts itself, the type byte and the four bytes of the report code: 1 + 1 +
// 4 = 6.
constexpr uint8_t kCodeSubfieldLength = 0x06;
constexpr uint8_t kCodeSubfieldType = 0x7D;

// Borrows the caller's bytes just while the report is written. The length covers the data alone;
// the two bytes of item header are added on output.
struct item {
    const uint8_t* data;
    uint16_t length;
};

const char (&conn_name(tr_tws* ws))[16] { return tc_conn_name(tr_common(ws), ws->tc.conn); }
const char* mu_name(tr_tws* ws) { return tr_mu_type_name(ws->tr.mu_type); }

// Writes the report into the workspace; the caller has checked the items.
uint16_t write_report(tr_tws* ws, const char* fn, uint32_t code, std::span<const item> items) {
    tws* c = tr_common(ws);
    if (!c->snacr_buf) TU_FATAL(ws, fn, kModule);
    // The writer is bounded by the report limit, not by the real size of the buffer, so the buffer
    // must hold at least TR_SNACR_MAX_LENGTH bytes.
    zel::byte_writer w(c->snacr_buf, TR_SNACR_MAX_LENGTH);
    zel::byte_writer::length_mark ll;
    // The total length is not known until the items are in, so its field is opened here and
    // completed by the close below.
    w.open_length16(ll);
    w.put_u16(0x1532);
    w.put_u8(kCodeSubfieldLength);
    w.put_u8(kCodeSubfieldType);
    w.put_u32(code);
    for (const item& it : items) {
        if (it.length == 0) continue;
        // Left out rather than cut: a partial item would misstate what it reports.
        if (w.room() < size_t{it.length} + 2) {
            tc_trace(ws, TC_TRC_LIMIT, fn, "report item of %hu bytes left out", it.length);
            // Skipping one item does not end the loop: a shorter one after it may still fit.
            continue;
        }
        w.put_u8(static_cast<uint8_t>(it.length + 2));
        w.put_u8(kItemType);
        w.put_bytes(it.data, it.length);
    }
    if (!w.close(ll)) TU_FATAL(ws, fn, kModule);
    // The length includes LL and ID: 2 + 2 + 6 = 10 bytes without items, 15 with one item of three
    // bytes (2 + 3 more).
    c->snacr_len = static_cast<uint16_t>(w.size());
    c->sense_code = code;
    return 0;
}

}  // namespace

uint16_t tr_build_snacr(tr_tws* ws, uint32_t code, const uint8_t* item1, uint16_t length1, const uint8_t* item2,
                        uint16_t length2, const uint8_t* item3, uint16_t length3) {
    tc_scope fn(ws, "tr_build_snacr");
    const item items[] = {{item1, length1}, {item2, length2}, {item3, length3}};
    // A null pointer is accepted with length 0, which is how the wrappers below mark unused items.
    for (const item& it : items)
        if (it.length != 0 && !it.data) TU_FATAL(ws, fn, kModule);
    return fn.ret(write_report(ws, fn, code, items));
}

uint16_t tr_snacr_sa(tr_tws* ws, uint16_t expected, uint16_t received) {
    tc_scope fn(ws, "tr_snacr_sa");
    co_log2(ws, TR_MSG_MISSING_STRUCTURE, 0, 0, nullptr, "%hx|%hx|%s|%s|%ld", expected, received, conn_name(ws),
            mu_name(ws), ws->tc.mu_id);
    return fn.ret(tr_build_snacr(ws, TR_RC_MISSING_STRUCTURE, nullptr, 0, nullptr, 0, nullptr, 0));
}

uint16_t tr_snacr_mr(tr_tws* ws, uint16_t id) {
    tc_scope fn(ws, "tr_snacr_mr");
    co_log2(ws, TR_MSG_REPEATED_STRUCTURE, 0, 0, nullptr, "%hx|%s|%s|%ld", id, conn_name(ws), mu_name(ws),
            ws->tc.mu_id);
    return fn.ret(tr_build_snacr(ws, TR_RC_REPEATED_STRUCTURE, nullptr, 0, nullptr, 0, nullptr, 0));
}

uint16_t tr_snacr_lr(tr_tws* ws, uint16_t length, uint16_t id, uint16_t largest) {
    tc_scope fn(ws, "tr_snacr_lr");
    // The message takes the ID before the length, the reverse of the parameter order. Both are
    // uint16_t, so a swap would compile unnoticed.
    co_log2(ws, TR_MSG_LENGTH_RANGE, 0, 0, nullptr, "%hx|%hu|%hu|%s|%s|%ld", id, length, largest, conn_name(ws),
            mu_name(ws), ws->tc.mu_id);
    uint8_t limit[2];
    // Encoding the limit with the same writer as the report gives the item the byte order of the
    // report's other fields, whatever the host uses.
    zel::byte_writer(limit, sizeof limit).put_u16(largest);
    return fn.ret(tr_build_snacr(ws, TR_RC_LENGTH_RANGE, limit, largest ? sizeof limit : 0, nullptr, 0, nullptr, 0));
}

uint16_t tr_snacr_le(tr_tws* ws, uint16_t length, uint16_t id) {
    tc_scope fn(ws, "tr_snacr_le");
    co_log2(ws, TR_MSG_SHORT_SEGMENT, 0, 0, nullptr, "%hx|%hu|%s|%s|%ld", id, length, conn_name(ws), mu_name(ws),
            ws->tc.mu_id);
    return fn.ret(tr_build_snacr(ws, TR_RC_SHORT_SEGMENT, nullptr, 0, nullptr, 0, nullptr, 0));
}

uint16_t tr_snacr_sg(tr_tws* ws, uint16_t id) {
    tc_scope fn(ws, "tr_snacr_sg");
    co_log2(ws, TR_MSG_SEGMENTED, 0, 0, nullptr, "%hx|%s|%s|%ld", id, conn_name(ws), mu_name(ws), ws->tc.mu_id);
    return fn.ret(tr_build_snacr(ws, TR_RC_SEGMENTED, nullptr, 0, nullptr, 0, nullptr, 0));
}

uint16_t tr_snacr_bc(tr_tws* ws, uint16_t, uint16_t previous, uint16_t id) {
    tc_scope fn(ws, "tr_snacr_bc");
    co_log2(ws, TR_MSG_WRONG_PLACE, 0, 0, nullptr, "%hx|%hx|%s|%s|%ld", previous, id, conn_name(ws), mu_name(ws),
            ws->tc.mu_id);
    return fn.ret(tr_build_snacr(ws, TR_RC_WRONG_PLACE, nullptr, 0, nullptr, 0, nullptr, 0));
}

uint16_t tr_snacr_svcpm(tr_tws* ws, uint32_t code, const uint8_t parameter[3]) {
    tc_scope fn(ws, "tr_snacr_svcpm");
    // This check has to precede the log call, which already reads the three bytes; the one in
    // tr_build_snacr would come too late.
    if (!parameter) TU_FATAL(ws, fn, kModule);
    // The code is logged as two halves: 0x10030016 appears as 1003 and 0016.
    co_log2(ws, TR_MSG_SVCPM, 0, 0, nullptr, "%04.4hx|%04.4hx|%hx|%hx|%hx|%s|%s|%ld",
            static_cast<uint16_t>(code >> 16), static_cast<uint16_t>(code), parameter[0], parameter[1], parameter[2],
            conn_name(ws), mu_name(ws), ws->tc.mu_id);
    return fn.ret(tr_build_snacr(ws, code, parameter, 3, nullptr, 0, nullptr, 0));
}

// Reads the code from the report itself, not from sense_code, so the result follows the buffer
// even if sense_code has been set to something else since.
uint32_t tr_snacr_code(tr_tws* ws) {
    tws* c = tr_common(ws);
    zel::byte_reader in(c->snacr_buf, c->snacr_len);
    uint32_t code = 0;
    // The six bytes skipped are LL, ID and the subfield's length and type. A stored length below
    // 10 cannot supply the whole code and gives 0.
    if (!in.skip(6) || !in.get_u32(code)) return 0;
    return code;
}
