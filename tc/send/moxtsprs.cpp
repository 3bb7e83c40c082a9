// Control-MU and condition-report parsing of the send engine: the two trees,
// the entry points and the field handlers.
#include "tc/send/moxtsprs.h"

#include <cstring>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_trace.h"
#include "tc/formats/ds_control_block.h"
#include "zel_cursor.h"
#include "zelco.h"

namespace {

// Turns the control unit or condition report lying in the data buffer into engine fields, by
// running the library's table-driven parser over one of two constant trees. ts_parse_cmu clears
// the fields of the previous unit, lets the handlers fill them, then checks fields against one
// another; ts_parse_snacr does the same on a smaller scale for the units that follow a REMU. The
// handlers share the engine fields and the common workspace, so the entry points pass nothing back
// but a kind or a status. A bad value from the partner sets parse_error and becomes
// TC_PARSE_ERROR, while a breach of the contract with the parser is fatal. The unit must have been
// received into data_buffer before either entry point is called.
constexpr char kModule[] = "moxtsprs";

// The child list comes last here, unlike in the row itself, so that leaf rows can leave it out.
// Lengths count the element's header: 2 bytes for a subfield, 4 for a structure. The MU_ID row's 6
// therefore leaves the 4 value bytes that ts_pfn_muid reads, and a name row of 3 to 10 leaves 1 to
// 8 characters. Changing a length means changing the handler that reads the value.
constexpr snads_parse_row row(uint16_t number, uint16_t id, uint32_t flags, uint32_t min_length,
                              uint32_t max_length, uint16_t min_occurs, uint16_t max_occurs,
                              snads_parse_handler handler, const snads_parse_row* child = nullptr) {
    return {number, id, child, flags, min_length, max_length, min_occurs, max_occurs, 0, 0, handler};
}

// ---------------------------------------------------------------- cmu_parse_tree

// List 2: the subfields of a CRMU.
constexpr snads_parse_row crmu_list[] = {
    row(0, 0x01, 0x002, 3, 3, 1, 1, ts_pfn_indflags),    // Indicator_Flags
    row(1, 0x03, 0x006, 6, 6, 0, 1, ts_pfn_muid),        // MU_ID
    row(2, 0x06, 0x006, 4, 4, 0, 1, ts_pfn_muinst),      // MU instance
    row(3, 0x04, 0x006, 4, 4, 0, 1, ts_pfn_laststruc),   // last structure received
    row(4, 0x05, 0x006, 10, 10, 0, 1, ts_pfn_lastbyte),  // last byte received
    row(5, 0, 0x146, 2, 225, 0, 65535, nullptr),         // anything else: 256 - 31
};

// List 4: the receiver's name pair.
constexpr snads_parse_row receiver_list[] = {
    row(0, 0x01, 0x002, 3, 10, 1, 1, ts_pfn_rcvrgn),
    row(1, 0x02, 0x042, 3, 10, 1, 1, ts_pfn_rcvren),
};

// List 3: the subfields of a REMU.
constexpr snads_parse_row remu_list[] = {
    row(0, 0x01, 0x002, 3, 3, 1, 1, ts_pfn_action),      // sender retry action
    row(1, 0x03, 0x006, 6, 6, 0, 1, ts_pfn_muid),
    row(2, 0x06, 0x006, 4, 4, 0, 1, ts_pfn_muinst),
    row(3, 0x16, 0x002, 8, 22, 1, 1, nullptr, receiver_list),
    row(4, 0, 0x146, 2, 473, 0, 65535, nullptr),         // anything else: 512 - 39
};

// List 5: the subfields of a RAMU.
constexpr snads_parse_row ramu_list[] = {
    row(0, 0x03, 0x002, 6, 6, 1, 1, ts_pfn_muid),        // next MU_ID
    row(1, 0x09, 0x042, 11, 13, 1, 1, ts_pfn_time),      // reset time
};

// List 1: one of the three units.
constexpr snads_parse_row cmu_list[] = {
    row(0, GDS_CRMU, 0x009, 7, 256, 1, 1, ts_pfn_crmu, crmu_list),
    row(1, GDS_REMU, 0x011, 15, 512, 1, 1, ts_pfn_remu, remu_list),
    row(2, GDS_RAMU, 0x061, 21, 23, 1, 1, ts_pfn_ramu, ramu_list),
};

// ---------------------------------------------------------------- snacr_parse_tree

// List 7: the subfields of the condition report.
constexpr snads_parse_row snacr_list[] = {
    row(0, 0x7D, 0x002, 6, 6, 1, 1, ts_pfn_snarc),       // report code
    row(1, 0x01, 0x006, 14, 255, 0, 10, nullptr),
    row(2, 0x08, 0x006, 12, 11268, 0, 1, nullptr),
    row(3, 0x03, 0x006, 3, 255, 0, 5, ts_pfn_suprpt),    // supplemental report
    row(4, 0, 0x146, 2, 17664, 0, 65535, nullptr),
};

// List 6: any structures, and at most one condition report.
constexpr snads_parse_row snacr_unit_list[] = {
    row(0, 0, 0x105, 4, 32767, 0, 65535, nullptr),
    row(1, GDS_SNACR, 0x045, 10, 1024, 0, 1, ts_pfn_snacr, snacr_list),
};

// ---------------------------------------------------------------- helpers

ts_tws* engine(void* ws) { return static_cast<ts_tws*>(ws); }

const char (&conn_name(ts_tws* ws))[16] { return tc_conn_name(ts_common(ws), ws->conv.tc.conn); }

// The element's value as the parser describes it, checked against the data
// the parse runs on (the cookie), so that no handler reads outside the unit
// whatever a descriptor says. A descriptor outside the data breaks the
// parser's contract.
zel::byte_reader value_of(ts_tws* ws, const char* fn, void* cookie, const ng_element* e, const uint8_t* buffer,
                          uint32_t value_length) {
    const auto* ctx = static_cast<const ng_parse_context*>(cookie);
    // The offset is compared first so that the subtraction cannot wrap, as a sum of offset and
    // length could. With 20 bytes of data and a value at offset 18, 2 bytes remain and a length of
    // 4 is fatal.
    if (!e || !ctx || ctx->magic != NG_CONTEXT_MAGIC || !buffer || buffer != ctx->data ||
        e->value_offset > ctx->data_length || value_length > ctx->data_length - e->value_offset)
        TU_FATAL(ws, fn, kModule);
    return zel::byte_reader(buffer + e->value_offset, value_length);
}

// Whether the structure's LL carries the continuation bit. The parser masks
// it on the unit's own structures; the rest of such a structure would come
// in a later unit, which these parsers never join to it.
bool continued(ts_tws* ws, const char* fn, void* cookie, const ng_element* e) {
    const auto* ctx = static_cast<const ng_parse_context*>(cookie);
    // Without a context the reader is empty, so the skip or the read below fails and the case ends
    // in the fatal error rather than in a null access.
    zel::byte_reader data(ctx ? ctx->data : nullptr, ctx ? ctx->data_length : 0);
    uint16_t ll = 0;
    if (!e || !data.skip(e->header_offset) || !data.get_u16(ll)) TU_FATAL(ws, fn, kModule);
    // The length is read from the raw data, where the bit is still present: X'8015' counts as
    // continued, X'0015' does not.
    return (ll & 0x8000) != 0;
}

// A value shorter than its row allows breaks the tree's contract with the
// handler.
template <typename T>
T read_be(ts_tws* ws, const char* fn, zel::byte_reader& in) {
    T v{};
    // Stays false for a type of any size other than 1, 2 or 4, which makes such a use fatal as
    // well. A good read moves the reader on, so successive calls take successive fields.
    bool ok = false;
    if constexpr (sizeof(T) == 1) ok = in.get_u8(v);
    if constexpr (sizeof(T) == 2) ok = in.get_u16(v);
    if constexpr (sizeof(T) == 4) ok = in.get_u32(v);
    if (!ok) TU_FATAL(ws, fn, kModule);
    return v;
}

// Marks the unit as refused without stopping the parse: the handlers that call this still return
// 0, as they do for a good value. The entry point looks at the mark afterwards, so other fields of
// a refused unit may well be filled and must not be used.
void reject(ts_tws* ws) { ws->ts.parse_error = 1; }

// A unit structure that says it goes on in another segment.
void refuse_continued(ts_tws* ws, const char* what) {
    co_log2(ws, TS_MSG_INCOMPLETE, 0, 0, nullptr, "%s|%s", conn_name(ws), what);
    reject(ws);
}

// Common body of the three unit handlers. The kind stored here is the very value ts_parse_cmu
// returns for a good unit. It is set before the continuation check, because ts_parse_cmu treats a
// successful parse without a kind as fatal, and a continued unit should end as a parse error
// instead.
int16_t unit_found(ts_tws* ws, const char* function, void* cookie, const ng_element* e, uint16_t kind,
                   const char* text) {
    tc_scope fn(ws, function);
    tc_trace(ws, TC_TRC_STATE, fn, text);
    ws->ts.cmu_kind = kind;
    if (continued(ws, fn, cookie, e)) refuse_continued(ws, "CMU");
    return fn.ret(int16_t{0}, "return data = %hd");
}

// The report code of the condition report the library built: bytes 6 to 9.
void take_report_code(ts_tws* ws, const char* fn) {
    tws* c = ts_common(ws);
    // A length beyond the buffer gives an empty reader, so the skip below fails and nothing is
    // read past the end. The report needs at least 10 bytes.
    zel::byte_reader report(c->snacr_buf, c->snacr_len <= TC_SNACR_BUFFER_SIZE ? c->snacr_len : 0);
    uint32_t code = 0;
    if (!report.skip(6) || !report.get_u32(code)) TU_FATAL(ws, fn, kModule);
    c->sense_code = code;
    // The code is logged in two halves: X'12345678' appears as 1234 and 5678.
    co_log2(ws, TS_MSG_CMU_UNPARSED, 0, 0, nullptr, "%04.4hx|%04.4hx|%s", static_cast<uint16_t>(code >> 16),
            static_cast<uint16_t>(code), conn_name(ws));
}

// Runs one tree over the received unit and returns the library's code unchanged. After
// NG_PRS_REPORT the entry points fetch the report from snacr_buf with take_report_code.
int16_t parse(ts_tws* ws, const char* fn, const snads_parse_row* tree) {
    tws* c = ts_common(ws);
    // The conversation layer never hands over more than its buffer holds.
    if (!c->data_buffer || c->data_length > TC_DATA_BUFFER_SIZE || !c->snacr_buf) TU_FATAL(ws, fn, kModule);
    return ng_gen_prs_env(ws, 0, c->snacr_buf, &c->snacr_len, c->data_buffer, tree, 0, c->data_length);
}

}  // namespace

// ---------------------------------------------------------------- the trees

const uint16_t days_in_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// The root's limits span those of its children: 7 is the smallest CRMU and 512 the largest REMU.
// If a unit's limits are widened in cmu_list, the root has to follow.
constexpr snads_parse_row cmu_parse_tree[1] = {row(0, 0, 0x040, 7, 512, 1, 1, nullptr, cmu_list)};
constexpr snads_parse_row snacr_parse_tree[1] = {row(0, 0, 0x040, 4, 32767, 1, 1, nullptr, snacr_unit_list)};
// Checked while this file compiles: a malformed tree, or a list without its
// last-row flag, does not build.
static_assert(ng_valid_tree<cmu_parse_tree> && ng_valid_tree<snacr_parse_tree>);

// ---------------------------------------------------------------- entry points

uint16_t ts_parse_cmu(ts_tws* ws) {
    tc_scope fn(ws, "ts_parse_cmu");
    tws* c = ts_common(ws);
    ts_engine_fields& t = ws->ts;
    // The handlers write just what the unit contains, so without this clearing an absent subfield
    // would show the value of an earlier unit. The cleared values also carry meaning: answer_crmu,
    // for one, takes a MU_ID of 0 as a report that names none.
    t.cmu_kind = TS_CMU_NONE;
    t.crmu_state = 0;
    t.crmu_last_structure = 0;
    // Absence has a named value here because 0 is a position that ts_pfn_lastbyte can store.
    t.crmu_last_byte = TS_NO_LAST_BYTE;
    std::memset(t.ramu_reset_time, 0, sizeof t.ramu_reset_time);
    t.crmu_terminate = 0;
    std::memset(t.remu_receiver_rgn, 0, sizeof t.remu_receiver_rgn);
    std::memset(t.remu_receiver_ren, 0, sizeof t.remu_receiver_ren);
    t.remu_retry_action = 0;
    t.remu_snacr_length = 0;
    t.remu_suppl_count = 0;
    t.parse_error = 0;
    c->mu_id = 0;
    c->mu_instance = 0;
    c->muid_index = TC_NO_ENTRY;

    const int16_t r = parse(ws, fn, cmu_parse_tree);
    // Any other library code, or success without one of the three units, means that tree and
    // parser disagree. That is no error of the partner, so it does not become TC_PARSE_ERROR.
    if ((r != NG_PRS_OK && r != NG_PRS_REPORT) || (r == NG_PRS_OK && t.cmu_kind == TS_CMU_NONE))
        TU_FATAL(ws, fn, kModule);
    if (r == NG_PRS_REPORT) take_report_code(ws, fn);
    // The checks across fields run on a cleanly parsed unit alone; after a refusal a missing field
    // would be logged a second time as incomplete.
    if (r == NG_PRS_OK && t.parse_error == 0) {
        const bool crmu_or_remu = t.cmu_kind == TC_GOT_CRMU || t.cmu_kind == TC_GOT_REMU;
        // MU_ID and instance come together or not at all: 7 with instance 1 passes, as does a unit
        // with neither, but 7 without an instance is refused. A RAMU is exempt because its list
        // has no instance row.
        if (crmu_or_remu && (c->mu_id == 0) != (c->mu_instance == 0)) {
            co_log2(ws, TS_MSG_INCOMPLETE, 0, 0, nullptr, "%s|%s", conn_name(ws), "CMU");
            reject(ws);
        }
        // A suspended MU must name the last structure received. This waits until after the parse
        // because state and structure come from separate subfields, and the second is optional in
        // the tree.
        if (t.parse_error == 0 && t.cmu_kind == TC_GOT_CRMU &&
            t.crmu_state == static_cast<uint16_t>(MUID_STATE::SUSPENDED) && t.crmu_last_structure == 0) {
            co_log2(ws, TS_MSG_INCOMPLETE, 0, 0, nullptr, "%s|%s", conn_name(ws), "CMU");
            reject(ws);
        }
    }
    const uint16_t result = (t.parse_error != 0 || r != NG_PRS_OK) ? TC_PARSE_ERROR : t.cmu_kind;
    return fn.ret(result, "return data = %hu");
}

// Parses one unit that follows a REMU. TC_SNACR_PENDING means it held no condition report, and
// take_remu then receives the next unit and calls again. MU_ID, instance and retry action are left
// alone, so what the REMU said about them survives these calls. Unlike ts_parse_cmu, an unexpected
// library code gives TC_PARSE_ERROR here and is not fatal.
uint16_t ts_parse_snacr(ts_tws* ws) {
    tc_scope fn(ws, "ts_parse_snacr");
    ts_engine_fields& t = ws->ts;
    t.parse_error = 0;
    t.remu_snacr_length = 0;
    t.remu_suppl_count = 0;
    const int16_t r = parse(ws, fn, snacr_parse_tree);
    if (r == NG_PRS_REPORT) take_report_code(ws, fn);
    uint16_t result = TC_SNACR_PENDING;
    // Errors are tested first, since a report may have been copied before a later part of the unit
    // was refused. A non-zero length is the sign that ts_pfn_snacr stored a report; it counts the
    // 4 header bytes, so a stored report cannot have length 0.
    if (t.parse_error != 0 || r != NG_PRS_OK)
        result = TC_PARSE_ERROR;
    else if (t.remu_snacr_length != 0)
        result = TC_SNACR_PARSED;
    return fn.ret(result, "return data = %hu");
}

// ---------------------------------------------------------------- unit handlers

int16_t ts_pfn_crmu(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t*, uint32_t, uint32_t) {
    return unit_found(engine(w), "ts_pfn_crmu", cookie, e, TC_GOT_CRMU, "CRMU being parsed");
}

int16_t ts_pfn_remu(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t*, uint32_t, uint32_t) {
    return unit_found(engine(w), "ts_pfn_remu", cookie, e, TC_GOT_REMU, "REMU being parsed");
}

int16_t ts_pfn_ramu(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t*, uint32_t, uint32_t) {
    return unit_found(engine(w), "ts_pfn_ramu", cookie, e, TC_GOT_RAMU, "RAMU being parsed");
}

// ---------------------------------------------------------------- field handlers

int16_t ts_pfn_indflags(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                        uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_indflags");
    zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
    const uint8_t flags = read_be<uint8_t>(ws, fn, in);
    tc_trace(ws, TC_TRC_STATE, fn, "CRMU Indicator_Flags %hu : conn %hu dir %hu", uint16_t{flags}, ws->conv.tc.conn,
             ws->conv.tc.dir);
    // Set before the state is looked at, also when the state is refused.
    ws->ts.crmu_terminate = (flags & 0x10) ? 1 : 0;
    MUID_STATE state = MUID_STATE::INVALID;
    // The high bit decides alone and the low four bits are then ignored: X'83' is PURGED, while
    // X'13' is COMPLETED with the terminate flag set. X'14' is refused, but its terminate flag has
    // been stored by then.
    if (flags & 0x80) {
        state = MUID_STATE::PURGED;
    } else {
        switch (flags & 0x0F) {
            case 0: state = MUID_STATE::NOT_ASSIGNED; break;
            case 1: state = MUID_STATE::IN_TRANSIT; break;
            case 2: state = MUID_STATE::SUSPENDED; break;
            case 3: state = MUID_STATE::COMPLETED; break;
            case 5: state = MUID_STATE::TERMINATED; break;
            default:
                // Fails only without a parse context, which the parser always gives.
                (void)ng_snacr_ud(ws, e, cookie, buffer, value_length);
                fn.quit();
                // This refusal goes through the library's return code and leaves parse_error at 0.
                // ts_parse_cmu still gives TC_PARSE_ERROR, because the result is not NG_PRS_OK,
                // and crmu_state keeps the 0 it was cleared to.
                return fn.ret(int16_t{NG_PRS_REPORT}, "return data = %hd");
        }
    }
    ws->ts.crmu_state = static_cast<uint16_t>(state);
    return fn.ret(int16_t{0}, "return data = %hd");
}

// Serves the CRMU, REMU and RAMU lists alike. Besides the number it looks up the registry entry,
// so that the caller has muid_index and tx_index at hand.
int16_t ts_pfn_muid(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                    uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_muid");
    tws* c = ts_common(ws);
    zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
    const auto mu_id = static_cast<int32_t>(read_be<uint32_t>(ws, fn, in));
    tc_trace(ws, TC_TRC_STATE, fn, "CMU has MU_ID %lu : conn %hu dir %hu", static_cast<uint32_t>(mu_id), c->conn,
             c->dir);
    // The 32-bit value is taken as signed, so X'80000000' and above turn negative and are refused
    // together with 0. The valid range is 1 to 2147483647.
    if (mu_id < 1) {
        co_log2(ws, TS_MSG_BAD_MUID, 0, 0, nullptr, "%ld|%s|%hu|%s", mu_id, conn_name(ws), c->dir, "CMU");
        reject(ws);
        fn.quit();
        return fn.ret(int16_t{0}, "return data = %hd");
    }
    c->mu_id = mu_id;
    int32_t index = TC_NO_ENTRY;
    tu_muid_find(c, c->conn, c->dir, c->table_sema, mu_id, &index);
    c->muid_index = index;
    // A MU_ID without an entry is no error at this point; what it means depends on the unit, and
    // the caller decides. tx_index is written just when an entry was found, so muid_index tells
    // whether it belongs to this unit.
    if (index >= 0) {
        // Read without the semaphore: the receiving machine locks the MU_ID
        // only after the parse.
        c->tx_index = tc_muid_at(c, index, fn, kModule)->tx_index;
    } else {
        tc_trace(ws, TC_TRC_DETAIL, fn, "CMU received for MU_ID %lu currently unassigned",
                 static_cast<uint32_t>(mu_id));
    }
    return fn.ret(int16_t{0}, "return data = %hd");
}

int16_t ts_pfn_muinst(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_muinst");
    tws* c = ts_common(ws);
    zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
    const auto instance = static_cast<int16_t>(read_be<uint16_t>(ws, fn, in));
    tc_trace(ws, TC_TRC_STATE, fn, "CMU has MU_ID instance number %hd : conn %hu dir %hu", instance, c->conn, c->dir);
    // Signed like the MU_ID, which leaves 1 to 32767. The message shows MU_ID 0 if none has been
    // accepted by then.
    if (instance < 1) {
        co_log2(ws, TS_MSG_BAD_INSTANCE, 0, 0, nullptr, "%hd|%s|%hu|%s|%ld", instance, conn_name(ws), c->dir, "CMU",
                c->mu_id);
        reject(ws);
        fn.quit();
        return fn.ret(int16_t{0}, "return data = %hd");
    }
    c->mu_instance = instance;
    return fn.ret(int16_t{0}, "return data = %hd");
}

int16_t ts_pfn_laststruc(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                         uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_laststruc");
    tws* c = ts_common(ws);
    zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
    const uint16_t structure = read_be<uint16_t>(ws, fn, in);
    tc_trace(ws, TC_TRC_STATE, fn, "CRMU reported structure %hx : conn %hu dir %hu", structure, c->conn, c->dir);
    switch (structure) {
        case DS_STRUCT_HEADER:
        case DS_STRUCT_AGENT:
        case DS_STRUCT_SERVER:
            // A stored structure is what lets a CRMU in state SUSPENDED pass the last check of
            // ts_parse_cmu. The refused cases below leave the field at 0.
            ws->ts.crmu_last_structure = structure;
            break;
        // These two have a message of their own, but the unit is refused just as for an unknown
        // structure.
        case 0x1570:
        case 0x1571:
            co_log2(ws, TS_MSG_LAST_IS_HEADER, 0, 0, nullptr, "%hx|%s|%hu", structure, conn_name(ws), c->dir);
            reject(ws);
            break;
        default:
            co_log2(ws, TS_MSG_LAST_UNKNOWN, 0, 0, nullptr, "%hx|%s|%hu", structure, conn_name(ws), c->dir);
            reject(ws);
            break;
    }
    return fn.ret(int16_t{0}, "return data = %hd");
}

int16_t ts_pfn_lastbyte(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                        uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_lastbyte");
    tws* c = ts_common(ws);
    zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
    const uint32_t high = read_be<uint32_t>(ws, fn, in);
    const uint32_t low = read_be<uint32_t>(ws, fn, in);
    tc_trace(ws, TC_TRC_STATE, fn, "CRMU reported byte offset %lu : conn %hu dir %hu", low, c->conn, c->dir);
    // A position fits 32 bits; eight X'FF' bytes say "none".
    if (high == 0 || (high == 0xFFFFFFFF && low == 0xFFFFFFFF)) {
        // The low word alone is kept: X'00000000 00001000' stores 4096, and eight X'FF' bytes
        // store X'FFFFFFFF'. X'00000001 00000000' needs more than 32 bits and is refused.
        ws->ts.crmu_last_byte = low;
    } else {
        co_log2(ws, TS_MSG_BAD_LAST_BYTE, 0, 0, nullptr, "%lu|%lu|%s|%hu", high, low, conn_name(ws), c->dir);
        reject(ws);
    }
    return fn.ret(int16_t{0}, "return data = %hd");
}

int16_t ts_pfn_action(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_action");
    tws* c = ts_common(ws);
    zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
    const uint8_t action = read_be<uint8_t>(ws, fn, in);
    tc_trace(ws, TC_TRC_STATE, fn, "REMU sender retry action  %hu : conn %hu dir %hu", uint16_t{action}, c->conn,
             c->dir);
    // A value outside 1 to 3 leaves remu_retry_action at 0, so 0 there means that no valid action
    // was read.
    if (action >= 1 && action <= 3) {
        ws->ts.remu_retry_action = action;
    } else {
        co_log2(ws, TS_MSG_BAD_ACTION, 0, 0, nullptr, "%hu|%s|%hu", uint16_t{action}, conn_name(ws), c->dir);
        reject(ws);
    }
    return fn.ret(int16_t{0}, "return data = %hd");
}

// Has no checks of its own: ts_get_name verifies the descriptor, translates the name and marks the
// unit if that fails. The same holds for ts_pfn_rcvren, which differs in the destination.
int16_t ts_pfn_rcvrgn(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length) {
    ts_tws* ws = engine(w);
    return static_cast<int16_t>(ts_get_name(ws, e, cookie, buffer, value_length, ws->ts.remu_receiver_rgn));
}

int16_t ts_pfn_rcvren(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length) {
    ts_tws* ws = engine(w);
    return static_cast<int16_t>(ts_get_name(ws, e, cookie, buffer, value_length, ws->ts.remu_receiver_ren));
}

int16_t ts_pfn_time(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                    uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_time");
    zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
    std::span<const uint8_t> value;
    // The bound protects the cast to 16 bits below, where a length of 65545 would turn into a
    // plausible 9.
    if (value_length > 0xFFFF || !in.get_bytes(value_length, value)) TU_FATAL(ws, fn, kModule);
    // Filled locally first, because ts_get_datetime writes its output even for a time it then
    // finds invalid. A bad time thus leaves ramu_reset_time zeroed.
    int16_t stamp[9] = {};
    if (ts_get_datetime(ws, value.data(), static_cast<uint16_t>(value.size()), stamp) == 0) {
        // The nine values are stored as raw bytes, which receive_answers copies into a
        // tc_date_time and compares with the stamp of its request. Their order and width must
        // therefore match that type.
        std::memcpy(ws->ts.ramu_reset_time, stamp, sizeof stamp);
    } else {
        co_log2(ws, TS_MSG_BAD_RESET_TIME, 0, 0, nullptr, "%s", conn_name(ws));
        reject(ws);
    }
    return fn.ret(int16_t{0}, "return data = %hd");
}

int16_t ts_pfn_snacr(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                     uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_snacr");
    // Tested before the copy, so the first segment of a longer report is not kept and
    // remu_snacr_length stays 0.
    if (continued(ws, fn, cookie, e)) {
        refuse_continued(ws, "SNACR");
        fn.quit();
        return fn.ret(int16_t{0}, "return data = %hd");
    }
    // The structure with its header: the value and the 4 bytes before it.
    // The row bounds it to the 1024-byte copy; anything else is a broken tree.
    value_of(ws, fn, cookie, e, buffer, value_length);
    // A value of 20 bytes at offset 4 gives a total of 24, copied from offset 0. The addition
    // cannot wrap, because value_of has already held the length to the data of the unit.
    const uint32_t total = value_length + 4;
    // Needs no null check: value_of has stopped the task if the context is missing or not genuine.
    const auto* ctx = static_cast<const ng_parse_context*>(cookie);
    zel::byte_reader whole(ctx->data, ctx->data_length);
    // The offset is tested before 4 is subtracted from it, as the unsigned difference would
    // otherwise wrap.
    if (!ws->ts.remu_snacr || total > TC_SNACR_BUFFER_SIZE || e->value_offset < 4 ||
        !whole.skip(e->value_offset - 4) || !whole.copy_bytes(ws->ts.remu_snacr, total))
        TU_FATAL(ws, fn, kModule);
    ws->ts.remu_snacr_length = static_cast<uint16_t>(total);
    return fn.ret(int16_t{0}, "return data = %hd");
}

int16_t ts_pfn_snarc(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                     uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_snarc");
    tws* c = ts_common(ws);
    zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
    const uint32_t code = read_be<uint32_t>(ws, fn, in);
    tc_trace(ws, TC_TRC_STATE, fn, "received SNACR report code  %lx : conn %hu dir %hu", code, c->conn, c->dir);
    // Shares its field with take_report_code, which runs after the parse. If the library reports
    // an error in the same unit, its code replaces the partner's.
    c->sense_code = code;
    c->snacr_len = 0;   // only the code is known
    return fn.ret(int16_t{0}, "return data = %hd");
}

int16_t ts_pfn_suprpt(void* w, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                      uint32_t value_length) {
    ts_tws* ws = engine(w);
    tc_scope fn(ws, "ts_pfn_suprpt");
    tws* c = ts_common(ws);
    ts_engine_fields& t = ws->ts;
    tc_trace(ws, TC_TRC_STATE, fn, "received REMU supplemental report %hd : conn %hu dir %hu",
             static_cast<int16_t>(t.remu_suppl_count + 1), c->conn, c->dir);
    // Reports beyond TS_SUPPL_REPORTS are counted but not stored. Whoever reads the array must
    // limit the index to TS_SUPPL_REPORTS and not rely on the count alone.
    if (t.remu_suppl_count < TS_SUPPL_REPORTS) {
        zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
        // The row keeps a value at 253 bytes.
        if (value_length >= 256 || value_length > TS_SUPPL_REPORT_MAX ||
            !in.copy_bytes(t.remu_suppl_report[t.remu_suppl_count], value_length))
            TU_FATAL(ws, fn, kModule);
        t.remu_suppl_length[t.remu_suppl_count] = static_cast<uint16_t>(value_length);
    }
    // Stops at the largest 16-bit value, since wrapping to 0 would make the next report overwrite
    // the first.
    if (t.remu_suppl_count < 0xFFFF) ++t.remu_suppl_count;
    return fn.ret(int16_t{0}, "return data = %hd");
}

// ---------------------------------------------------------------- values

uint16_t ts_get_datetime(ts_tws* ws, const uint8_t* value, uint16_t length, int16_t out[9]) {
    tc_scope fn(ws, "ts_get_datetime");
    constexpr uint16_t kInvalid = 1;
    // Nine bytes are the two-byte year, six single-byte fields and the zone sign; two more hold
    // the zone's hours and minutes. Anything shorter or longer gives 1, and out is then untouched.
    if (length < 9 || length > 11 || !value) {
        fn.quit();
        return fn.ret(kInvalid, "return data = %hu");
    }
    zel::byte_reader in(value, length);
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0, hundredths = 0, sign = 0;
    // The length was checked above: nine bytes or more.
    (void)in.get_u16(year);
    (void)in.get_u8(month);
    (void)in.get_u8(day);
    (void)in.get_u8(hour);
    (void)in.get_u8(minute);
    (void)in.get_u8(second);
    (void)in.get_u8(hundredths);
    (void)in.get_u8(sign);
    // Written before the checks, so out has meaning just when the result is 0. For example X'07E8
    // 02 1D 0C 00 00 00 E9' gives 2024, 2, 29, 12 and five zeros.
    out[0] = static_cast<int16_t>(year);
    out[1] = month;
    out[2] = day;
    out[3] = hour;
    out[4] = minute;
    out[5] = second;
    out[6] = hundredths;
    int zone_hours = 0, zone_minutes = 0;
    uint8_t h = 0, m = 0;
    switch (sign) {
        case 0xE9:   // EBCDIC Z: UTC, whatever follows
            break;
        case 0x4E:   // EBCDIC +
        case 0x60:   // EBCDIC -
            // An offset needs both zone bytes, hence exactly 11 bytes in total; with 9 or 10 the
            // time is invalid.
            if (length != 11 || !in.get_u8(h) || !in.get_u8(m)) return fn.ret(kInvalid, "return data = %hu");
            // The sign applies to hours and minutes alike: X'60 05 1E' becomes -5 and -30.
            zone_hours = sign == 0x60 ? -h : h;
            zone_minutes = sign == 0x60 ? -m : m;
            break;
        default:
            return fn.ret(kInvalid, "return data = %hu");
    }
    out[7] = static_cast<int16_t>(zone_hours);
    out[8] = static_cast<int16_t>(zone_minutes);
    const int leap = year % 4 == 0 ? 1 : 0;
    // The order matters: the month is known to be 1 to 12 before it indexes days_in_month, where
    // month 0 would reach in front of the row.
    const bool valid = month >= 1 && month <= 12 && day >= 1 && day <= days_in_month[leap][month - 1] && hour <= 23 &&
                       minute <= 59 && second <= 59 && hundredths <= 99 && zone_hours >= -23 && zone_hours <= 23 &&
                       zone_minutes >= -59 && zone_minutes <= 59;
    return fn.ret(valid ? uint16_t{0} : kInvalid, "return data = %hu");
}

// Translates a name half from the SNADS character set to the local one, for both receiver
// handlers. It returns 0 even when the translation fails; the failure shows in parse_error alone.
uint16_t ts_get_name(ts_tws* ws, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t value_length,
                     char destination[8]) {
    tc_scope fn(ws, "ts_get_name");
    tws* c = ts_common(ws);
    zel::byte_reader in = value_of(ws, fn, cookie, e, buffer, value_length);
    std::span<const uint8_t> name;
    // The rows keep a name half at 1 to 8 bytes; a longer one would not fit.
    if (value_length > 8 || !in.get_bytes(value_length, name)) TU_FATAL(ws, fn, kModule);
    // Translating into a scratch area keeps a failed attempt out of the destination, which then
    // holds the zeros ts_parse_cmu put there.
    char scratch[8] = {};
    tc_trace(ws, TC_TRC_FAIL, fn, "XL028: Calling co_xlate");
    const uint16_t rc = co_xlate(ws, scratch, CO_CS_LOCAL, static_cast<uint16_t>(name.size()), name.data(),
                                 CO_CS_SNADS, static_cast<uint16_t>(name.size()), 1);
    if (rc != 0) {
        co_log2(ws, TS_MSG_NAME_XLATE, 0, 0, nullptr, "%s|%hu|%hx", conn_name(ws), c->dir, rc);
        reject(ws);
    } else {
        // Zeros pad a shorter name: 3 characters are followed by 5 zero bytes. A name of 8
        // characters fills the field and has no terminator, so readers must go by the size of the
        // field.
        std::memset(destination, 0, 8);
        std::memcpy(destination, scratch, name.size());
    }
    return fn.ret(uint16_t{0}, "return data = %hu");
}
