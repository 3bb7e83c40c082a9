// The receive engine's code-point trees and field handlers.
#include "tc/receive/moxtrtbl.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tc_trace.h"
#include "tc/formats/ds_date_time.h"
#include "tc/formats/snads_ids.h"
#include "tc/receive/moxtrsna.h"
#include "zel_cursor.h"
#include "zelco.h"

namespace {

constexpr char kModule[] = "moxtrtbl";

// ---------------------------------------------------------------- preparse tree

// Rows 1.1-1.4: SEMU.
constexpr snads_parse_row semu_list[] = {
    ng_row(0, 0x7D, 0x002, 6, 6, 1, 1, tr_pfn_snarc),         // report code
    ng_row(1, 0x03, 0x006, 6, 6, 0, 1, tr_pfn_muid_p),        // MU_ID
    ng_row(2, 0x06, 0x006, 4, 4, 0, 1, tr_pfn_muinst_p),      // MU instance
    ng_row(3, 0, 0x146, 2, 236, 0, 65535),                    // any
};
// Rows 2.1-2.3: CQMU.
constexpr snads_parse_row cqmu_list[] = {
    ng_row(0, 0x03, 0x002, 6, 6, 1, 1, tr_pfn_muid_p),
    ng_row(1, 0x06, 0x002, 4, 4, 1, 1, tr_pfn_muinst_p),
    ng_row(2, 0, 0x146, 2, 242, 0, 65535),
};
// Rows 3.1-3.2: PRMU.
constexpr snads_parse_row prmu_list[] = {
    ng_row(0, 0x03, 0x002, 6, 6, 1, 1, tr_pfn_muid_p),
    ng_row(1, 0, 0x146, 2, 246, 0, 65535),
};
// Rows 4.1-4.2: RRMU.
constexpr snads_parse_row rrmu_list[] = {
    ng_row(0, 0x03, 0x002, 6, 6, 1, 1, tr_pfn_muid_p),        // next MU_ID
    ng_row(1, 0x09, 0x042, 10, 13, 1, 1, tr_pfn_time),        // reset time
};
// Rows 5.1-5.3, also under row 6: DTMU and DRMU prefix.
constexpr snads_parse_row prefix_p_list[] = {
    ng_row(0, 0x01, 0x002, 4, 4, 1, 1),                       // hop count
    ng_row(1, 0x03, 0x006, 6, 6, 0, 1, tr_pfn_muid_p),
    ng_row(2, 0x06, 0x046, 4, 4, 0, 1, tr_pfn_muinst_p),
};
// Rows 7.1-7.3: DCMU continuation prefix.
constexpr snads_parse_row continuation_p_list[] = {
    ng_row(0, 0x03, 0x002, 6, 6, 1, 1, tr_pfn_muid_p),
    ng_row(1, 0x06, 0x002, 4, 4, 1, 1, tr_pfn_muinst_p),
    ng_row(2, 0x02, 0x046, 2, 10, 0, 1),                      // restart position
};
// Rows 1-7: one of seven.
constexpr snads_parse_row preparse_units[] = {
    ng_row(0, GDS_SEMU, 0x009, 10, 256, 1, 1, nullptr, semu_list),
    ng_row(1, GDS_CQMU, 0x011, 14, 256, 1, 1, nullptr, cqmu_list),
    ng_row(2, GDS_PRMU, 0x011, 10, 256, 1, 1, nullptr, prmu_list),
    ng_row(3, GDS_RRMU, 0x011, 20, 23, 1, 1, nullptr, rrmu_list),
    ng_row(4, GDS_TRANSPORT_PREFIX, 0x011, 8, 18, 1, 1, nullptr, prefix_p_list),
    ng_row(5, GDS_REPORT_PREFIX, 0x011, 8, 18, 1, 1, nullptr, prefix_p_list),
    ng_row(6, GDS_CONTINUATION_PREFIX, 0x061, 14, 24, 1, 1, nullptr, continuation_p_list),
};

// ---------------------------------------------------------------- DTMU tree

// Rows 1.1-1.3, also under DRMU row 1: the prefix.
constexpr snads_parse_row prefix_list[] = {
    ng_row(0, 0x01, 0x002, 4, 4, 1, 1, tr_pfn_hopcnt),
    ng_row(1, 0x03, 0x002, 6, 6, 0, 1, tr_pfn_muid_f),
    ng_row(2, 0x06, 0x042, 4, 4, 0, 1),
};
// Rows 2.6.1-2.6.2, also under DRMU row 4.1: origin DSU.
constexpr snads_parse_row origin_dsu_list[] = {
    ng_row(0, 0x01, 0x002, 3, 10, 1, 1, tr_pfn_orgnrgn),
    ng_row(1, 0x02, 0x042, 3, 10, 1, 1, tr_pfn_orgnren),
};
// Rows 2.7.1-2.7.2, also under DRMU row 4.2: origin user.
constexpr snads_parse_row origin_user_list[] = {
    ng_row(0, 0x01, 0x002, 3, 10, 1, 1, tr_pfn_orgndgn),
    ng_row(1, 0x02, 0x042, 3, 10, 1, 1, tr_pfn_orgnden),
};
// Rows 2.11.1-2.11.2, also under DRMU row 3.1: report-to DSU.
constexpr snads_parse_row report_to_dsu_list[] = {
    ng_row(0, 0x01, 0x002, 3, 10, 1, 1, tr_pfn_rptrgn),
    ng_row(1, 0x02, 0x042, 3, 10, 1, 1, tr_pfn_rptren),
};
// Rows 2.12.1-2.12.2, also under DRMU row 3.2: report-to user.
constexpr snads_parse_row report_to_user_list[] = {
    ng_row(0, 0x01, 0x002, 3, 10, 1, 1, tr_pfn_rptdgn),
    ng_row(1, 0x02, 0x042, 3, 10, 1, 1, tr_pfn_rptden),
};
// Rows 2.1-2.16: the transport command.
constexpr snads_parse_row transport_command_list[] = {
    ng_row(0, 0x01, 0x006, 5, 5, 0, 1, tr_pfn_distflags),
    ng_row(1, 0x02, 0x006, 5, 32, 0, 1, tr_pfn_svcparms),
    ng_row(2, 0x03, 0x006, 10, 10, 0, 1, tr_pfn_svrbcnt),
    ng_row(3, 0x04, 0x002, 3, 10, 1, 1, tr_pfn_orgnagt),
    ng_row(4, 0x05, 0x006, 3, 10, 0, 1, tr_pfn_server),
    ng_row(5, 0x06, 0x002, 8, 22, 1, 1, nullptr, origin_dsu_list),
    ng_row(6, 0x07, 0x006, 8, 22, 0, 1, nullptr, origin_user_list),
    ng_row(7, 0x08, 0x002, 15, 17, 1, 1, tr_pfn_sqnodtm),
    ng_row(8, 0x09, 0x006, 3, 10, 0, 1),
    ng_row(9, 0x0A, 0x006, 3, 130, 0, 1, tr_pfn_agtcrl),
    ng_row(10, 0x0B, 0x006, 8, 22, 0, 1, nullptr, report_to_dsu_list),
    ng_row(11, 0x0C, 0x006, 8, 22, 0, 1, nullptr, report_to_user_list),
    ng_row(12, 0x0D, 0x006, 5, 32, 0, 1, tr_pfn_rptsvcpms),
    ng_row(13, 0x0E, 0x006, 3, 10, 0, 1, tr_pfn_rptagt),
    ng_row(14, 0x0F, 0x006, 3, 10, 0, 1, tr_pfn_dstagt),
    ng_row(15, 0, 0x146, 2, 3728, 0, 65535),
};
// Rows 3.1.1.1-3.1.1.2: destination DSU.
constexpr snads_parse_row destination_dsu_list[] = {
    ng_row(0, 0x01, 0x002, 3, 10, 1, 1, tr_pfn_dstrgn),
    ng_row(1, 0x02, 0x042, 3, 10, 1, 1, tr_pfn_dstren),
};
// Rows 3.1.2.1-3.1.2.2: destination user.
constexpr snads_parse_row destination_user_list[] = {
    ng_row(0, 0x01, 0x002, 3, 10, 1, 1, tr_pfn_dstdgn),
    ng_row(1, 0x02, 0x042, 3, 10, 1, 1, tr_pfn_dstden),
};
// Rows 3.1.1-3.1.2: one destination, a DSU and its users.
constexpr snads_parse_row destination_list[] = {
    ng_row(0, 0x01, 0x002, 8, 22, 1, 1, nullptr, destination_dsu_list),
    ng_row(1, 0x02, 0x046, 8, 22, 0, 256, tr_pfn_dstuser, destination_user_list),
};
// Row 3.1: the destinations, each a group without a header of its own.
constexpr snads_parse_row destinations_list[] = {
    ng_row(0, 0x01, 0x442, 8, 5654, 1, 256, tr_pfn_dest, destination_list),
};
// Rows 1-3.
constexpr snads_parse_row dtmu_units[] = {
    ng_row(0, GDS_TRANSPORT_PREFIX, 0x001, 8, 18, 1, 1, nullptr, prefix_list),
    ng_row(1, GDS_TRANSPORT_COMMAND, 0x001, 30, 4096, 1, 1, nullptr, transport_command_list),
    ng_row(2, GDS_DESTINATION_LIST, 0x041, 12, 11268, 1, 1, nullptr, destinations_list),
};

// ---------------------------------------------------------------- DRMU tree

// Rows 2.3.1-2.3.2: reporting DSU.
constexpr snads_parse_row reporting_dsu_list[] = {
    ng_row(0, 0x01, 0x002, 3, 10, 1, 1, tr_pfn_rptgrgn),
    ng_row(1, 0x02, 0x042, 3, 10, 1, 1, tr_pfn_rptgren),
};
// Rows 2.1-2.5: the report command.
constexpr snads_parse_row report_command_list[] = {
    ng_row(0, 0x02, 0x006, 5, 32, 0, 1, tr_pfn_svcparms),
    ng_row(1, 0x04, 0x002, 3, 10, 1, 1, tr_pfn_rptagt),
    ng_row(2, 0x06, 0x002, 8, 22, 1, 1, nullptr, reporting_dsu_list),
    ng_row(3, 0x09, 0x002, 11, 13, 1, 1, tr_pfn_rptdtm),
    ng_row(4, 0, 0x146, 2, 4015, 0, 65535),
};
// Rows 3.1-3.2: report-to DSU and user.
constexpr snads_parse_row report_to_list[] = {
    ng_row(0, 0x01, 0x002, 8, 22, 1, 1, nullptr, report_to_dsu_list),
    ng_row(1, 0x02, 0x046, 8, 22, 0, 1, nullptr, report_to_user_list),
};
// Rows 4.8.1-4.8.2: receiver.
constexpr snads_parse_row receiver_list[] = {
    ng_row(0, 0x01, 0x002, 3, 10, 1, 1, tr_pfn_rcvrgn),
    ng_row(1, 0x02, 0x042, 3, 10, 1, 1, tr_pfn_rcvren),
};
// Rows 4.1-4.9: the report information.
constexpr snads_parse_row report_information_list[] = {
    ng_row(0, 0x06, 0x006, 8, 22, 0, 1, nullptr, origin_dsu_list),
    ng_row(1, 0x07, 0x006, 8, 22, 0, 1, nullptr, origin_user_list),
    ng_row(2, 0x08, 0x002, 15, 17, 1, 1, tr_pfn_sqnodtm),
    ng_row(3, 0x09, 0x006, 3, 10, 0, 1),
    ng_row(4, 0x0A, 0x006, 3, 130, 0, 1, tr_pfn_agtcrl),
    ng_row(5, 0x0B, 0x006, 3, 10, 0, 1, tr_pfn_orgnagt),
    ng_row(6, 0x0C, 0x006, 3, 10, 0, 1, tr_pfn_dstagt),
    ng_row(7, 0x10, 0x006, 8, 22, 0, 1, nullptr, receiver_list),
    ng_row(8, 0, 0x146, 2, 3849, 0, 65535),
};
// Rows 1-4.
constexpr snads_parse_row drmu_units[] = {
    ng_row(0, GDS_REPORT_PREFIX, 0x001, 8, 18, 1, 1, nullptr, prefix_list),
    ng_row(1, GDS_REPORT_COMMAND, 0x001, 26, 4096, 1, 1, nullptr, report_command_list),
    ng_row(2, GDS_REPORT_TO, 0x001, 12, 48, 1, 1, nullptr, report_to_list),
    ng_row(3, GDS_REPORT_INFORMATION, 0x041, 18, 4096, 1, 1, nullptr, report_information_list),
};

// ---------------------------------------------------------------- DCMU tree

// Rows 1.1-1.3.
constexpr snads_parse_row continuation_list[] = {
    ng_row(0, 0x03, 0x002, 6, 6, 1, 1),
    ng_row(1, 0x06, 0x002, 4, 4, 1, 1),
    ng_row(2, 0x02, 0x046, 2, 10, 0, 1, tr_pfn_rbpos),
};
// Row 1.
constexpr snads_parse_row dcmu_units[] = {
    ng_row(0, GDS_CONTINUATION_PREFIX, 0x041, 14, 24, 1, 1, nullptr, continuation_list),
};

// ---------------------------------------------------------------- helpers

tr_tws* rcv(void* ws) { return static_cast<tr_tws*>(ws); }

const char (&conn_name(tr_tws* ws))[16] { return tc_conn_name(tr_common(ws), ws->tc.conn); }

// The element's value, checked against the data of the parse (the cookie),
// so that no handler reads outside the unit whatever a descriptor says; a
// descriptor outside the data, or a value length outside what the row lets
// through, breaks the parser's contract.
std::span<const uint8_t> value_of(tr_tws* ws, const char* fn, void* cookie, const ng_element* e,
                                  const uint8_t* buffer, uint32_t value_length) {
    const auto* ctx = static_cast<const ng_parse_context*>(cookie);
    if (!e || !e->row || !ctx || ctx->magic != NG_CONTEXT_MAGIC || !buffer || buffer != ctx->data ||
        e->value_offset > ctx->data_length || value_length > ctx->data_length - e->value_offset ||
        value_length + e->header_length < e->row->min_length || value_length + e->header_length > e->row->max_length)
        TU_FATAL(ws, fn, kModule);
    return std::span<const uint8_t>(buffer + e->value_offset, value_length);
}

// The value as a big-endian number of exactly sizeof(T) bytes.
template <typename T>
T number_of(tr_tws* ws, const char* fn, std::span<const uint8_t> value) {
    zel::byte_reader in(value);
    T v{};
    bool ok = value.size() == sizeof(T);
    if constexpr (sizeof(T) == 2) ok = ok && in.get_u16(v);
    if constexpr (sizeof(T) == 4) ok = ok && in.get_u32(v);
    if (!ok) TU_FATAL(ws, fn, kModule);
    return v;
}

// The control block being built in the workspace's control-block buffer.
ds_control_block* control_block(tr_tws* ws, const char* fn) {
    if (!ws->tc.sl_entry_buf || !ds_cb_aligned(ws->tc.sl_entry_buf)) TU_FATAL(ws, fn, kModule);
    return ds_cb(ws->tc.sl_entry_buf);
}

bool is_drmu(const tr_tws* ws) { return ws->tr.mu_type == RCV_MU_DRMU; }

int16_t refused(const tc_scope& fn, int16_t result) {
    fn.quit();
    return fn.ret(result, "return data = %hd");
}
int16_t done(const tc_scope& fn) { return fn.ret(int16_t{0}, "return data = %hd"); }

// A numeric value out of range: the library's bad-data report with the
// largest value allowed, `width` bytes big-endian.
int16_t bad_number(tr_tws* ws, const tc_scope& fn, const ng_element* e, void* cookie, const uint8_t* buffer,
                   uint32_t value_length, uint64_t largest, uint16_t width) {
    uint8_t limit[8] = {};
    zel::byte_writer w(limit, width);
    for (uint16_t i = width; i-- > 0;) w.put_u8(static_cast<uint8_t>(largest >> (8 * i)));
    // Fails only without the parse context, which the parser always gives.
    (void)ng_snacr_bd(ws, e, cookie, buffer, limit, value_length, width);
    return refused(fn, NG_PRS_REPORT);
}

// An 8-byte position: the first 4 bytes zero, the last 4 not; 0 otherwise.
uint32_t position_of(std::span<const uint8_t> value) {
    zel::byte_reader in(value);
    uint32_t high = 0, low = 0;
    if (value.size() != 8 || !in.get_u32(high) || !in.get_u32(low) || high != 0) return 0;
    return low;
}

// Where the name handlers store: a field of one of these name records.
ds_names& origin_names(tr_tws* ws, const char* fn) { return control_block(ws, fn)->origin_names; }
ds_names& report_to_names(tr_tws* ws, const char* fn) { return control_block(ws, fn)->report_to_names; }
ds_node_names& reporting_names(tr_tws* ws, const char* fn) { return control_block(ws, fn)->reporting_names; }
ds_node_names& receiver_names(tr_tws* ws, const char* fn) { return control_block(ws, fn)->receiver_names; }
ds_destination_entry& scratch_destination(tr_tws* ws, const char*) { return ws->tr.scratch_dest; }

template <typename Names>
int16_t name_into(void* w, const char* function, const ng_element* e, void* cookie, const uint8_t* buffer,
                  uint32_t value_length, Names& (*where)(tr_tws*, const char*), char (Names::*field)[8]) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, function);
    const int16_t r = tr_get_xxn(ws, e, cookie, buffer, value_length, where(ws, fn).*field);
    return fn.ret(r, "return data = %hd");
}

// A report-to name; in a DRMU it serves as the origin's too, until the
// report information's own origin names (later in the unit) replace it.
int16_t report_to_name(void* w, const char* function, const ng_element* e, void* cookie, const uint8_t* buffer,
                       uint32_t value_length, char (ds_names::*field)[8]) {
    const int16_t r = name_into(w, function, e, cookie, buffer, value_length, report_to_names, field);
    tr_tws* ws = rcv(w);
    if (r == 0 && is_drmu(ws)) {
        ds_control_block* cb = control_block(ws, function);
        std::memcpy(cb->origin_names.*field, cb->report_to_names.*field, sizeof(cb->origin_names.*field));
    }
    return r;
}

// A TP name into one of the control block's agent fields, with its presence
// bit (0 none).
int16_t tp_name_into(void* w, const char* function, const ng_element* e, void* cookie, const uint8_t* buffer,
                     uint32_t value_length, ds_agent_name ds_control_block::*field, uint16_t presence) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, function);
    ds_control_block* cb = control_block(ws, fn);
    const int16_t r = tr_get_tp_name(ws, e, cookie, buffer, value_length, cb->*field);
    if (r == 0) cb->presence |= presence;
    return fn.ret(r, "return data = %hd");
}

// Adds the scratch destination as the next destination entry of the control
// block: false when the block already holds the most it may.
bool add_destination(tr_tws* ws, const char* fn) {
    ds_control_block* cb = control_block(ws, fn);
    if (cb->dest_count >= DS_MAX_DESTINATIONS) return false;
    const uint32_t at = ds_cb_distribution_size(cb->dest_count);
    zel::byte_writer out(ws->tc.sl_entry_buf + at, TC_SL_ENTRY_BUFFER_SIZE - at);
    if (!out.put_bytes(&ws->tr.scratch_dest, sizeof ws->tr.scratch_dest)) TU_FATAL(ws, fn, kModule);
    ++cb->dest_count;
    ws->tc.sl_entry_len = static_cast<uint16_t>(ds_cb_distribution_size(cb->dest_count));
    return true;
}

// ---------------------------------------------------------------- service parameters
//
// A run of optional 3-byte subfields (type, qualifier, value) in a fixed
// order. The walk looks at a subfield only when 3 bytes are left and its type
// is the one expected next; a refused subfield sets a mark and stops it, the
// position staying on that subfield for the report.

enum class svc_mark { none, unrecognised, bad_value };

struct svc_walk {
    explicit svc_walk(std::span<const uint8_t> value) : in(value) {}

    zel::byte_reader in;
    svc_mark mark = svc_mark::none;

    // The next subfield when it has this type and no mark is set.
    bool next(uint8_t type, uint8_t& qualifier, uint8_t& v) const {
        uint8_t t = 0;
        if (mark != svc_mark::none || in.remaining() < 3 || !in.peek_u8(0, t) || t != type) return false;
        return in.peek_u8(1, qualifier) && in.peek_u8(2, v);
    }
    // Ends the subfield: taken, or refused with the mark.
    void end(svc_mark m) {
        if (m == svc_mark::none && in.skip(3)) return;
        mark = m;
    }
    size_t left() const { return in.remaining(); }
    // The position within the value, and the bytes there.
    size_t at() const { return in.offset(); }
    const uint8_t* here() const { return in.rest().data(); }
};

bool priority_value(uint8_t v) { return (v >= 0x08 && v <= 0x80 && v % 8 == 0) || v == 0xD0 || v == 0xF0; }

svc_mark one_of(uint8_t v, std::initializer_list<uint8_t> allowed, svc_mark otherwise) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end() ? svc_mark::none : otherwise;
}

constexpr uint8_t kQualifierValue = 0xC0;
constexpr uint8_t kQualifierRequire = 0xE0;
constexpr uint8_t kQualifierDelay = 0xA0;
constexpr uint8_t kNoDelay = 0xFF;
constexpr uint8_t kPriorityTop = 0xF0;
constexpr uint8_t kPriorityReportTop = 0xD0;
constexpr uint8_t kPriorityHigh = 0xE0;   // below it: a bulk priority
constexpr uint8_t kProtectionBulk = 0x30;
constexpr uint8_t kCapacityBulk = 0x18;

}  // namespace

// ---------------------------------------------------------------- the trees

// Root rows: the length range of the whole data, then the structures.
constexpr snads_parse_row tr_preparse_tree[1] = {ng_row(0, 0, 0x040, 8, 256, 1, 1, nullptr, preparse_units)};
constexpr snads_parse_row tr_dtmu_tree[1] = {ng_row(0, 0, 0x040, 50, 15382, 1, 1, nullptr, dtmu_units)};
// The DRMU header is parsed without its condition report, so its smallest
// length is the sum of its four structures' smallest lengths.
constexpr snads_parse_row tr_drmu_tree[1] = {ng_row(0, 0, 0x040, 64, 41025, 1, 1, nullptr, drmu_units)};
constexpr snads_parse_row tr_dcmu_tree[1] = {ng_row(0, 0, 0x040, 14, 24, 1, 1, nullptr, dcmu_units)};
// Checked while this file compiles: a malformed tree, or a list without its
// last-row flag, does not build.
static_assert(ng_valid_tree<tr_preparse_tree> && ng_valid_tree<tr_dtmu_tree> && ng_valid_tree<tr_drmu_tree> &&
              ng_valid_tree<tr_dcmu_tree>);

#define TR_HANDLER(name)                                                                                         \
    int16_t name(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,           \
                 uint32_t value_length)

// ---------------------------------------------------------------- preparse handlers

TR_HANDLER(tr_pfn_snarc) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_snarc");
    const uint32_t code = number_of<uint32_t>(ws, fn, value_of(ws, fn, cookie, e, buffer, value_length));
    ws->tc.sense_code = code;
    ws->tc.snacr_len = 0;
    tc_trace(ws, TC_TRC_STATE, fn, "snacr report code %lx", code);
    return done(fn);
}

TR_HANDLER(tr_pfn_muid_p) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_muid_p");
    tws* c = tr_common(ws);
    const auto mu_id =
        static_cast<int32_t>(number_of<uint32_t>(ws, fn, value_of(ws, fn, cookie, e, buffer, value_length)));
    if (mu_id < 1) {
        c->sense_code = TR_SENSE_BAD_MUID;
        c->snacr_len = 0;
        co_log2(ws, TR_MSG_BAD_MUID, 0, 0, nullptr, "%ld|%s|%hu|%s", mu_id, conn_name(ws), c->dir,
                tr_mu_type_name(ws->tr.mu_type));
        return refused(fn, NG_PRS_HANDLER_ERROR);
    }
    c->mu_id = mu_id;
    int32_t index = TC_NO_ENTRY;
    tu_muid_find(c, c->conn, c->dir, c->table_sema, mu_id, &index);
    c->muid_index = index;
    return done(fn);
}

TR_HANDLER(tr_pfn_muinst_p) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_muinst_p");
    tws* c = tr_common(ws);
    const auto instance =
        static_cast<int16_t>(number_of<uint16_t>(ws, fn, value_of(ws, fn, cookie, e, buffer, value_length)));
    if (instance < 1) {
        c->sense_code = TR_SENSE_BAD_MUID;
        c->snacr_len = 0;
        co_log2(ws, TR_MSG_BAD_INSTANCE, 0, 0, nullptr, "%hd|%s|%hu|%s|%ld", instance, conn_name(ws), c->dir,
                tr_mu_type_name(ws->tr.mu_type), c->mu_id);
        return refused(fn, NG_PRS_HANDLER_ERROR);
    }
    c->mu_instance = instance;
    return done(fn);
}

TR_HANDLER(tr_pfn_time) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_time");
    const std::span<const uint8_t> value = value_of(ws, fn, cookie, e, buffer, value_length);
    // The raw time is echoed in the reset acknowledgement whatever its checks
    // say; nothing of an earlier, longer one may stay behind it.
    std::memset(ws->tr.raw_resynch_time, 0, sizeof ws->tr.raw_resynch_time);
    zel::byte_writer raw(ws->tr.raw_resynch_time, sizeof ws->tr.raw_resynch_time);
    if (!raw.put_bytes(value)) TU_FATAL(ws, fn, kModule);
    ws->tr.raw_resynch_length = static_cast<uint16_t>(value.size());
    ds_date_time decoded{};
    const int16_t r = tr_get_datetime(ws, e, cookie, buffer, 0, value_length, decoded);
    const uint16_t fields[9] = {decoded.year,       decoded.month,  decoded.day,
                                decoded.hour,       decoded.minute, decoded.second,
                                decoded.hundredths, static_cast<uint16_t>(decoded.zone_hours),
                                static_cast<uint16_t>(decoded.zone_minutes)};
    std::fill(std::begin(ws->tr.resynch_time), std::end(ws->tr.resynch_time), int16_t{0});
    std::transform(std::begin(fields), std::end(fields), std::begin(ws->tr.resynch_time),
                   [](uint16_t f) { return static_cast<int16_t>(f); });
    if (r != 0) {
        co_log2(ws, TR_MSG_BAD_RESYNCH_TIME, 0, 0, nullptr, "%s", conn_name(ws));
        return refused(fn, r);
    }
    return done(fn);
}

// ---------------------------------------------------------------- prefix

TR_HANDLER(tr_pfn_hopcnt) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_hopcnt");
    const auto hops =
        static_cast<int16_t>(number_of<uint16_t>(ws, fn, value_of(ws, fn, cookie, e, buffer, value_length)));
    if (hops < 1) return bad_number(ws, fn, e, cookie, buffer, value_length, 0x7FFF, 2);
    control_block(ws, fn)->hop_count = hops;
    return done(fn);
}

TR_HANDLER(tr_pfn_muid_f) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_muid_f");
    const auto mu_id =
        static_cast<int32_t>(number_of<uint32_t>(ws, fn, value_of(ws, fn, cookie, e, buffer, value_length)));
    if (mu_id < 1) return bad_number(ws, fn, e, cookie, buffer, value_length, 0x7FFFFFFF, 4);
    control_block(ws, fn)->entry_mu_id = mu_id;
    return done(fn);
}

// ---------------------------------------------------------------- transport and report commands

TR_HANDLER(tr_pfn_distflags) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_distflags");
    const std::span<const uint8_t> value = value_of(ws, fn, cookie, e, buffer, value_length);
    ds_control_block* cb = control_block(ws, fn);
    if (value.size() != sizeof cb->dist_flags) TU_FATAL(ws, fn, kModule);
    tc_trace(ws, TC_TRC_STATE, fn, "dist flags byte 1 %hu", uint16_t{value[0]});
    if ((value[0] & ~DS_REPORT_ON_TERMINATION) != 0 || value[1] != 0) {
        // Fails only without the parse context, which the parser always gives.
        (void)ng_snacr_ud(ws, e, cookie, buffer, value_length);
        return refused(fn, NG_PRS_REPORT);
    }
    zel::byte_writer(cb->dist_flags, sizeof cb->dist_flags).put_bytes(value);
    cb->presence |= DS_PRESENT_DIST_FLAGS;
    return done(fn);
}

TR_HANDLER(tr_pfn_svcparms) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_svcparms");
    ds_control_block* cb = control_block(ws, fn);
    ds_service_params& sp = cb->service_params;
    const bool dtmu = !is_drmu(ws);
    svc_walk walk{value_of(ws, fn, cookie, e, buffer, value_length)};
    uint8_t q = 0, v = 0;
    if (walk.next(0x01, q, v)) {
        svc_mark m = svc_mark::unrecognised;
        if (q == kQualifierValue) {
            tc_trace(ws, TC_TRC_STATE, fn, "priority %hu", uint16_t{v});
            m = priority_value(v) ? svc_mark::none : svc_mark::bad_value;
        }
        if (m == svc_mark::none) {
            sp.priority = v;
            if (dtmu && v != kPriorityTop) cb->report_services.priority = kPriorityReportTop;
            if (v < kPriorityHigh) {
                sp.protection = kProtectionBulk;
                if (dtmu) {
                    cb->report_services.protection = kProtectionBulk;
                    sp.capacity = kCapacityBulk;
                }
            }
        }
        walk.end(m);
    }
    if (walk.next(0x02, q, v)) {
        svc_mark m = svc_mark::unrecognised;
        if (q == kQualifierValue) {
            tc_trace(ws, TC_TRC_STATE, fn, "protection %hu", uint16_t{v});
            m = one_of(v, {0x10, 0x30}, svc_mark::bad_value);
        }
        if (m == svc_mark::none) sp.protection = v;
        walk.end(m);
    }
    if (walk.next(0x03, q, v)) {
        svc_mark m = svc_mark::unrecognised;
        if (dtmu && q == kQualifierRequire) {
            tc_trace(ws, TC_TRC_STATE, fn, "require support for capacity %hu", uint16_t{v});
            if (v == 0xFF) {
                sp.capacity = kCapacityBulk;
                m = svc_mark::none;
            }
        } else if (dtmu && q == kQualifierValue) {
            tc_trace(ws, TC_TRC_STATE, fn, "FS2 capacity %hu", uint16_t{v});
            m = one_of(v, {0x00, 0x14, 0x16, 0x18}, svc_mark::bad_value);
            if (m == svc_mark::none) sp.capacity = v;
        }
        walk.end(m);
    }
    if (walk.next(0x04, q, v)) {
        svc_mark m = svc_mark::unrecognised;
        if (q == kQualifierValue) {
            tc_trace(ws, TC_TRC_STATE, fn, "security %hu", uint16_t{v});
            m = one_of(v, {0x01, 0x20}, svc_mark::bad_value);
        }
        if (m == svc_mark::none) sp.security = v;
        walk.end(m);
    }
    if (walk.next(0x05, q, v)) {
        svc_mark m = svc_mark::unrecognised;
        if (q == kQualifierDelay) {
            tc_trace(ws, TC_TRC_STATE, fn, "acceptable delay %hu", uint16_t{v});
            m = one_of(v, {kNoDelay}, svc_mark::unrecognised);
        }
        walk.end(m);
    }
    if (walk.mark == svc_mark::none && walk.left() > 0) {
        if (walk.left() < 3) {
            // Fails only without the parse context, which the parser always gives.
            (void)ng_snacr_ud(ws, e, cookie, buffer + walk.at(), static_cast<uint32_t>(walk.left()));
            return refused(fn, NG_PRS_REPORT);
        }
        uint8_t type = 0;
        if (!walk.in.peek_u8(0, type) || type < 0x01 || type > 0x05) {
            tr_snacr_svcpm(ws, TR_RC_SVCPM_UNKNOWN, walk.here());
            return refused(fn, NG_PRS_HANDLER_ERROR);
        }
        walk.mark = svc_mark::unrecognised;   // out of order or repeated
    }
    switch (walk.mark) {
        case svc_mark::bad_value:
            tr_snacr_svcpm(ws, TR_RC_SVCPM_VALUE, walk.here());
            return refused(fn, NG_PRS_HANDLER_ERROR);
        case svc_mark::unrecognised:
            // Fails only without the parse context, which the parser always gives.
            (void)ng_snacr_ud(ws, e, cookie, buffer + walk.at(), 3);
            return refused(fn, NG_PRS_REPORT);
        case svc_mark::none:
            break;
    }
    return done(fn);
}

TR_HANDLER(tr_pfn_rptsvcpms) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_rptsvcpms");
    ds_report_services& rs = control_block(ws, fn)->report_services;
    svc_walk walk{value_of(ws, fn, cookie, e, buffer, value_length)};
    uint8_t q = 0, v = 0;
    if (walk.next(0x01, q, v)) {
        const bool ok = q == kQualifierValue && priority_value(v);
        tc_trace(ws, TC_TRC_STATE, fn, "report priority %hu", uint16_t{v});
        if (ok) rs.priority = v;
        walk.end(ok ? svc_mark::none : svc_mark::unrecognised);
    }
    if (walk.next(0x02, q, v)) {
        const bool ok = q == kQualifierValue && (v == 0x10 || v == 0x30);
        tc_trace(ws, TC_TRC_STATE, fn, "report protection %hu", uint16_t{v});
        if (ok) rs.protection = v;
        walk.end(ok ? svc_mark::none : svc_mark::unrecognised);
    }
    if (walk.next(0x04, q, v)) {
        const bool ok = q == kQualifierValue && (v == 0x01 || v == 0x20);
        tc_trace(ws, TC_TRC_STATE, fn, "report security %hu", uint16_t{v});
        if (ok) rs.security = v;
        walk.end(ok ? svc_mark::none : svc_mark::unrecognised);
    }
    if (walk.next(0x05, q, v)) {
        tc_trace(ws, TC_TRC_STATE, fn, "report acceptable delay %hu", uint16_t{v});
        walk.end(q == kQualifierDelay && v == kNoDelay ? svc_mark::none : svc_mark::unrecognised);
    }
    // Whatever is left, a capacity subfield included, is not taken here.
    if (walk.mark != svc_mark::none || walk.left() > 0) {
        const size_t n = std::min<size_t>(walk.left(), 3);
        // Fails only without the parse context, which the parser always gives.
        (void)ng_snacr_ud(ws, e, cookie, buffer + walk.at(), static_cast<uint32_t>(n));
        return refused(fn, NG_PRS_REPORT);
    }
    return done(fn);
}

TR_HANDLER(tr_pfn_svrbcnt) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_svrbcnt");
    const uint32_t count = position_of(value_of(ws, fn, cookie, e, buffer, value_length));
    if (count == 0) return bad_number(ws, fn, e, cookie, buffer, value_length, 0xFFFFFFFF, 8);
    control_block(ws, fn)->server_byte_count = count;
    return done(fn);
}

TR_HANDLER(tr_pfn_orgnagt) {
    return tp_name_into(w, "tr_pfn_orgnagt", e, cookie, buffer, value_length, &ds_control_block::origin_agent, 0);
}

TR_HANDLER(tr_pfn_server) {
    return tp_name_into(w, "tr_pfn_server", e, cookie, buffer, value_length, &ds_control_block::server_name,
                        DS_PRESENT_SERVER);
}

TR_HANDLER(tr_pfn_dstagt) {
    return tp_name_into(w, "tr_pfn_dstagt", e, cookie, buffer, value_length, &ds_control_block::dest_agent,
                        DS_PRESENT_DEST_AGENT);
}

TR_HANDLER(tr_pfn_rptagt) {
    const int16_t r = tp_name_into(w, "tr_pfn_rptagt", e, cookie, buffer, value_length,
                                   &ds_control_block::report_agent, DS_PRESENT_REPORT_AGENT);
    tr_tws* ws = rcv(w);
    // In a DRMU the report agent stands for the origin agent until the
    // report information names its own.
    if (r == 0 && is_drmu(ws)) {
        ds_control_block* cb = control_block(ws, "tr_pfn_rptagt");
        cb->origin_agent = cb->report_agent;
    }
    return r;
}

TR_HANDLER(tr_pfn_orgnrgn) {
    return name_into(w, "tr_pfn_orgnrgn", e, cookie, buffer, value_length, origin_names, &ds_names::rgn);
}
TR_HANDLER(tr_pfn_orgnren) {
    return name_into(w, "tr_pfn_orgnren", e, cookie, buffer, value_length, origin_names, &ds_names::ren);
}
TR_HANDLER(tr_pfn_orgndgn) {
    return name_into(w, "tr_pfn_orgndgn", e, cookie, buffer, value_length, origin_names, &ds_names::dgn);
}
TR_HANDLER(tr_pfn_orgnden) {
    return name_into(w, "tr_pfn_orgnden", e, cookie, buffer, value_length, origin_names, &ds_names::den);
}

TR_HANDLER(tr_pfn_rptrgn) {
    return report_to_name(w, "tr_pfn_rptrgn", e, cookie, buffer, value_length, &ds_names::rgn);
}
TR_HANDLER(tr_pfn_rptren) {
    return report_to_name(w, "tr_pfn_rptren", e, cookie, buffer, value_length, &ds_names::ren);
}
TR_HANDLER(tr_pfn_rptdgn) {
    return report_to_name(w, "tr_pfn_rptdgn", e, cookie, buffer, value_length, &ds_names::dgn);
}
TR_HANDLER(tr_pfn_rptden) {
    return report_to_name(w, "tr_pfn_rptden", e, cookie, buffer, value_length, &ds_names::den);
}

TR_HANDLER(tr_pfn_rptgrgn) {
    return name_into(w, "tr_pfn_rptgrgn", e, cookie, buffer, value_length, reporting_names, &ds_node_names::rgn);
}
TR_HANDLER(tr_pfn_rptgren) {
    return name_into(w, "tr_pfn_rptgren", e, cookie, buffer, value_length, reporting_names, &ds_node_names::ren);
}
TR_HANDLER(tr_pfn_rcvrgn) {
    return name_into(w, "tr_pfn_rcvrgn", e, cookie, buffer, value_length, receiver_names, &ds_node_names::rgn);
}
TR_HANDLER(tr_pfn_rcvren) {
    return name_into(w, "tr_pfn_rcvren", e, cookie, buffer, value_length, receiver_names, &ds_node_names::ren);
}

TR_HANDLER(tr_pfn_sqnodtm) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_sqnodtm");
    const std::span<const uint8_t> value = value_of(ws, fn, cookie, e, buffer, value_length);
    constexpr uint32_t kSequence = 4;
    const auto sequence = static_cast<int32_t>(number_of<uint32_t>(ws, fn, value.first(kSequence)));
    if (sequence < 1) return bad_number(ws, fn, e, cookie, buffer, kSequence, 0x7FFFFFFF, 4);
    ds_control_block* cb = control_block(ws, fn);
    cb->sequence_number = sequence;
    const int16_t r = tr_get_datetime(ws, e, cookie, buffer, kSequence, value_length - kSequence, cb->origin_time);
    return r == 0 ? done(fn) : refused(fn, r);
}

TR_HANDLER(tr_pfn_rptdtm) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_rptdtm");
    value_of(ws, fn, cookie, e, buffer, value_length);
    const int16_t r = tr_get_datetime(ws, e, cookie, buffer, 0, value_length, control_block(ws, fn)->report_time);
    return r == 0 ? done(fn) : refused(fn, r);
}

TR_HANDLER(tr_pfn_agtcrl) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_agtcrl");
    const std::span<const uint8_t> value = value_of(ws, fn, cookie, e, buffer, value_length);
    ds_control_block* cb = control_block(ws, fn);
    zel::byte_writer out(cb->agent_correlation, sizeof cb->agent_correlation);
    if (!out.put_bytes(value)) TU_FATAL(ws, fn, kModule);
    cb->agent_correlation_length = static_cast<uint16_t>(value.size());
    return done(fn);
}

// ---------------------------------------------------------------- destinations

TR_HANDLER(tr_pfn_dstrgn) {
    return name_into(w, "tr_pfn_dstrgn", e, cookie, buffer, value_length, scratch_destination,
                     &ds_destination_entry::rgn);
}
TR_HANDLER(tr_pfn_dstren) {
    return name_into(w, "tr_pfn_dstren", e, cookie, buffer, value_length, scratch_destination,
                     &ds_destination_entry::ren);
}
TR_HANDLER(tr_pfn_dstdgn) {
    return name_into(w, "tr_pfn_dstdgn", e, cookie, buffer, value_length, scratch_destination,
                     &ds_destination_entry::dgn);
}
TR_HANDLER(tr_pfn_dstden) {
    return name_into(w, "tr_pfn_dstden", e, cookie, buffer, value_length, scratch_destination,
                     &ds_destination_entry::den);
}

TR_HANDLER(tr_pfn_dstuser) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_dstuser");
    value_of(ws, fn, cookie, e, buffer, value_length);
    const bool added = add_destination(ws, fn);
    if (added) ws->tr.user_entry_stored = 1;
    // The next user of the same DSU starts from the DSU's names alone.
    std::memset(ws->tr.scratch_dest.dgn, 0, sizeof ws->tr.scratch_dest.dgn);
    std::memset(ws->tr.scratch_dest.den, 0, sizeof ws->tr.scratch_dest.den);
    if (!added) {
        // Fails only without the parse context, which the parser always gives.
        (void)ng_snacr_er(ws, e, cookie);
        return refused(fn, NG_PRS_REPORT);
    }
    return done(fn);
}

TR_HANDLER(tr_pfn_dest) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_dest");
    value_of(ws, fn, cookie, e, buffer, value_length);
    // A destination without users stands for the DSU itself.
    const bool added = ws->tr.user_entry_stored != 0 || add_destination(ws, fn);
    std::memset(&ws->tr.scratch_dest, 0, sizeof ws->tr.scratch_dest);
    ws->tr.user_entry_stored = 0;
    tc_trace(ws, TC_TRC_STATE, fn, "number of destinations now %hu",
             static_cast<uint16_t>(control_block(ws, fn)->dest_count));
    if (!added) {
        // Fails only without the parse context, which the parser always gives.
        (void)ng_snacr_er(ws, e, cookie);
        return refused(fn, NG_PRS_REPORT);
    }
    return done(fn);
}

// ---------------------------------------------------------------- continuation prefix

TR_HANDLER(tr_pfn_rbpos) {
    tr_tws* ws = rcv(w);
    tc_scope fn(ws, "tr_pfn_rbpos");
    const uint32_t position = position_of(value_of(ws, fn, cookie, e, buffer, value_length));
    if (position == 0) return bad_number(ws, fn, e, cookie, buffer, value_length, 0xFFFFFFFF, 8);
    tc_trace(ws, TC_TRC_STATE, fn, "restart position %lu", position);
    ws->tr.restart_position = position;
    return done(fn);
}

#undef TR_HANDLER

// ---------------------------------------------------------------- value forms

int16_t tr_get_xxn(tr_tws* ws, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t value_length,
                   char (&target)[8]) {
    tc_scope fn(ws, "tr_get_xxn");
    const std::span<const uint8_t> name = value_of(ws, fn, cookie, e, buffer, value_length);
    // The rows keep a name at 1 to 8 bytes: it always fits its field.
    if (name.empty() || name.size() > sizeof target) TU_FATAL(ws, fn, kModule);
    const auto n = static_cast<uint16_t>(name.size());
    tc_trace(ws, TC_TRC_FAIL, fn, "XL025: Calling co_xlate for RGN/REN/DGN/DEN");
    const uint16_t rc = co_xlate(ws, target, CO_CS_LOCAL, n, name.data(), CO_CS_SNADS, n, 1);
    std::fill(std::begin(target) + n, std::end(target), '\0');
    if (rc != 0) {
        // Fails only without the parse context, which the parser always gives.
        (void)ng_snacr_ud(ws, e, cookie, buffer, value_length);
        return refused(fn, NG_PRS_REPORT);
    }
    return done(fn);
}

int16_t tr_get_tp_name(tr_tws* ws, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t value_length,
                       ds_agent_name& target) {
    tc_scope fn(ws, "tr_get_tp_name");
    const std::span<const uint8_t> name = value_of(ws, fn, cookie, e, buffer, value_length);
    if (name.empty()) TU_FATAL(ws, fn, kModule);
    constexpr uint8_t kBlank = 0x40;
    if (name[0] == kBlank) {
        // Fails only without the parse context, which the parser always gives.
        (void)ng_snacr_ud(ws, e, cookie, buffer, value_length);
        return refused(fn, NG_PRS_REPORT);
    }
    target = ds_agent_name{};
    // The rows keep a TP name at 1 to 8 bytes: it always fits its field.
    if (!zel::byte_writer(target.name, sizeof target.name).put_bytes(name)) TU_FATAL(ws, fn, kModule);
    target.length = static_cast<uint16_t>(name.size());
    return done(fn);
}

int16_t tr_get_datetime(tr_tws* ws, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t offset,
                        uint32_t length, ds_date_time& target) {
    tc_scope fn(ws, "tr_get_datetime");
    const std::span<const uint8_t> value = value_of(ws, fn, cookie, e, buffer, e ? e->value_length : 0);
    if (offset > value.size() || length > value.size() - offset || length < 8 || length > 11)
        TU_FATAL(ws, fn, kModule);
    const bool valid = ds_decode_date_time(value.subspan(offset, length), target);
    if (!valid) {
        // Fails only without the parse context, which the parser always gives.
        (void)ng_snacr_ud(ws, e, cookie, buffer + offset, length);
        return refused(fn, NG_PRS_REPORT);
    }
    return done(fn);
}
