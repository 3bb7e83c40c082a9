// The receive parser: preparse of a unit's first record, segment accounting,
// header reassembly, the three unit drivers and the header parse.
#include "tc/receive/moxtrprs.h"

#include <algorithm>
#include <cstring>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/tc_trace.h"
#include "tc/formats/ds_control_block.h"
#include "tc/formats/snads_ids.h"
#include "tc/receive/moxtrsna.h"
#include "tc/receive/moxtrtbl.h"
#include "zel_cursor.h"
#include "zelco.h"
#include "zelng.h"

namespace {

constexpr char kModule[] = "moxtrprs";
constexpr uint16_t kMoreSegments = 0x8000;
constexpr uint16_t kLengthMask = 0x7FFF;
// A first segment's LL and ID; an object's first segment holds data only
// beyond them.
constexpr uint16_t kGdsHeader = 4;
constexpr uint16_t kLlSize = 2;
constexpr uint16_t kGdsLengthMax = 0xFFFF;
constexpr uint16_t kNoSlEntry = 0xFFFF;
static_assert(sizeof(ds_control_block::co_glob) == CO_GLOB_SIZE);

// The unit classes the first record's GDS ID gives.
struct mu_class {
    uint16_t id;
    RCV_MU_TYPE type;
    TC_EVENT result;
};
constexpr mu_class kClasses[] = {
    {GDS_TRANSPORT_PREFIX, RCV_MU_DTMU, TC_RCV_GOT_DMU},
    {GDS_CONTINUATION_PREFIX, RCV_MU_DCMU, TC_RCV_GOT_DMU},
    {GDS_REPORT_PREFIX, RCV_MU_DRMU, TC_RCV_GOT_DMU},
    {GDS_CQMU, RCV_MU_CQMU, TC_RCV_GOT_CQMU},
    {GDS_PRMU, RCV_MU_PRMU, TC_RCV_GOT_PRMU},
    {GDS_SEMU, RCV_MU_SEMU, TC_RCV_GOT_SEMU},
    {GDS_RRMU, RCV_MU_RRMU, TC_RCV_GOT_RRMU},
};

// How the header structures of a unit are collected in the header area.
enum class placing : uint8_t {
    at_start,          // the unit's prefix: starts the area
    appended,          // behind what the area holds
};
struct header_structure {
    RCV_MU_TYPE type;
    uint16_t id;
    bool one_segment;
    uint16_t limit;    // largest GDS length; 0: the header tree limits it
    placing where;
    bool ends_header;  // its last segment completes the header: parse it
};
constexpr header_structure kHeaderStructures[] = {
    {RCV_MU_DTMU, GDS_TRANSPORT_PREFIX, true, TR_PREFIX_MAX, placing::at_start, false},
    {RCV_MU_DTMU, GDS_TRANSPORT_COMMAND, false, TR_COMMAND_MAX, placing::appended, false},
    {RCV_MU_DTMU, GDS_DESTINATION_LIST, false, TR_DEST_LIST_MAX, placing::appended, true},
    {RCV_MU_DRMU, GDS_REPORT_PREFIX, true, TR_PREFIX_MAX, placing::at_start, false},
    {RCV_MU_DRMU, GDS_REPORT_COMMAND, false, TR_COMMAND_MAX, placing::appended, false},
    {RCV_MU_DRMU, GDS_REPORT_TO, true, TR_REPORT_TO_MAX, placing::appended, false},
    {RCV_MU_DRMU, GDS_REPORT_INFORMATION, false, TR_COMMAND_MAX, placing::appended, false},
    {RCV_MU_DCMU, GDS_CONTINUATION_PREFIX, true, 0, placing::at_start, true},
};

// Structure X'1580', which a DTMU or DCMU may carry after its header or an
// object; it is skipped.
constexpr uint16_t kGdsSkipped = 0x1580;
// Reported-on supplemental information of a DRMU, skipped.
constexpr uint16_t kGdsReportedOnSupp = 0x1582;

const header_structure* header_structure_of(uint16_t type, uint16_t id) {
    for (const header_structure& h : kHeaderStructures)
        if (h.type == type && h.id == id) return &h;
    return nullptr;
}

// The structure that ends the header of each unit that has objects, and
// the one that must come before anything else after the header.
uint16_t header_end(uint16_t type) {
    return type == RCV_MU_DCMU ? GDS_CONTINUATION_PREFIX : GDS_DESTINATION_LIST;
}
uint16_t first_id(uint16_t type) {
    return type == RCV_MU_DCMU ? GDS_CONTINUATION_PREFIX : GDS_TRANSPORT_PREFIX;
}
// What a missing header ends with, for the reports.
uint16_t expected_header_end(uint16_t type) {
    switch (type) {
        case RCV_MU_DRMU: return GDS_SNACR;
        case RCV_MU_DCMU: return GDS_CONTINUATION_PREFIX;
        default: return GDS_DESTINATION_LIST;
    }
}

const char (&conn_name(tr_tws* ws))[16] { return tc_conn_name(tr_common(ws), ws->tc.conn); }

// The record in the data buffer, as the segment accounting has checked it.
struct record {
    std::span<const uint8_t> bytes;
    bool more() const { return (bytes[0] & 0x80) != 0; }
    uint16_t length() const { return static_cast<uint16_t>(bytes.size()); }
    // The bytes that belong to the GDS variable: a first segment whole, a
    // continuation after its LL.
    std::span<const uint8_t> contribution(bool first) const { return first ? bytes : bytes.subspan(kLlSize); }
};

record current_record(tr_tws* ws, const char* fn) {
    tws* c = tr_common(ws);
    if (!c->data_buffer || c->data_length > TC_DATA_BUFFER_SIZE) TU_FATAL(ws, fn, kModule);
    return record{{c->data_buffer, c->data_length}};
}

// Adds n bytes to the GDS length without letting a long object wrap it:
// past the field's range it stays at its largest value, beyond every limit.
uint16_t grown(uint16_t length, uint32_t n) {
    return static_cast<uint16_t>(std::min<uint32_t>(uint32_t{length} + n, kGdsLengthMax));
}

// Writes a big-endian length over bytes already in place (an LL).
void store_be16(tr_tws* ws, const char* fn, std::span<uint8_t> area, size_t at, uint16_t value) {
    if (!area.data() || at > area.size() || !zel::byte_writer(area.subspan(at)).put_u16(value))
        TU_FATAL(ws, fn, kModule);
}

// A refusal: the report wrapper has built the report (and returned 0).
constexpr TC_EVENT refused(uint16_t) { return TC_PARSE_ERROR; }

// ---------------------------------------------------------------- header reassembly

// Places a segment of a header structure in the header area after the
// order, segmentation and length checks.
TC_EVENT take_header_segment(tr_tws* ws, const header_structure& h, const record& r) {
    tc_scope fn(ws, "tr_take_header_segment");
    tr_fields& t = ws->tr;
    const bool first = t.first_segment != 0;
    if (t.header_parsed) return fn.ret(refused(tr_snacr_mr(ws, h.id)));
    if (h.one_segment && r.more()) return fn.ret(refused(tr_snacr_sg(ws, h.id)));
    const uint16_t length = h.one_segment ? r.length() : t.gds_length;
    if (h.limit != 0 && length > h.limit) return fn.ret(refused(tr_snacr_lr(ws, length, h.id, h.limit)));
    // A unit's prefix comes once, first: a second one before the header's
    // end is refused, never taken as the start of a new header.
    if (h.where == placing::at_start && t.prev_gds_id != 0) return fn.ret(refused(tr_snacr_mr(ws, h.id)));

    const std::span<const uint8_t> bytes = r.contribution(first);
    const uint32_t at = h.where == placing::at_start ? 0 : t.header_fill;
    if (at + bytes.size() > TR_HEADER_AREA_SIZE)
        return fn.ret(refused(tr_snacr_lr(ws, length, h.id, TR_HEADER_AREA_SIZE)));
    if (!t.header_area) TU_FATAL(ws, fn, kModule);
    if (!bytes.empty()) std::memcpy(t.header_area + at, bytes.data(), bytes.size());
    t.header_fill = static_cast<uint16_t>(at + bytes.size());
    if (h.where == placing::at_start) t.gds_start = 0;

    if (!h.ends_header || r.more()) return fn.ret(TC_RCV_MORE_DATA);
    store_be16(ws, fn, {t.header_area, TR_HEADER_AREA_SIZE}, t.gds_start, t.gds_length);
    const TC_EVENT rc = tr_parse_buffer(ws);
    t.header_parsed = 1;
    return fn.ret(rc);
}

// ---------------------------------------------------------------- after the header

TC_EVENT tr_parse_agt_obj(tr_tws* ws, const record& r) {
    tc_scope fn(ws, "tr_parse_agt_obj");
    tr_fields& t = ws->tr;
    const uint16_t type = t.mu_type;
    if (!t.first_segment) {
        if (t.gds_length > TR_STRUCTURE_MAX)
            return fn.ret(refused(tr_snacr_lr(ws, t.gds_length, GDS_AGENT_OBJECT, TR_STRUCTURE_MAX)));
        return fn.ret(r.more() ? TC_RCV_AGENT_MIDDLE : TC_RCV_AGENT_LAST);
    }
    if (!t.header_parsed) return fn.ret(refused(tr_snacr_sa(ws, GDS_DESTINATION_LIST, GDS_AGENT_OBJECT)));
    if (t.prev_gds_id == GDS_AGENT_OBJECT) return fn.ret(refused(tr_snacr_mr(ws, GDS_AGENT_OBJECT)));
    if (t.prev_gds_id != header_end(type))
        return fn.ret(refused(tr_snacr_bc(ws, first_id(type), t.prev_gds_id, GDS_AGENT_OBJECT)));
    // An agent object holds at least one byte, whether or not more follow.
    if (r.length() <= kGdsHeader) return fn.ret(refused(tr_snacr_lr(ws, r.length(), GDS_AGENT_OBJECT, 0)));
    return fn.ret(r.more() ? TC_RCV_AGENT_FIRST : TC_RCV_AGENT_WHOLE);
}

TC_EVENT tr_parse_svr_obj(tr_tws* ws, const record& r) {
    tc_scope fn(ws, "tr_parse_svr_obj");
    tr_fields& t = ws->tr;
    const uint16_t type = t.mu_type;
    // A server object has no length limit.
    if (!t.first_segment) return fn.ret(r.more() ? TC_RCV_SERVER_MIDDLE : TC_RCV_SERVER_LAST);
    if (!t.header_parsed) return fn.ret(refused(tr_snacr_sa(ws, GDS_DESTINATION_LIST, GDS_SERVER_OBJECT)));
    if (t.prev_gds_id == GDS_SERVER_OBJECT) return fn.ret(refused(tr_snacr_mr(ws, GDS_SERVER_OBJECT)));
    if (t.prev_gds_id != header_end(type) && t.prev_gds_id != GDS_AGENT_OBJECT)
        return fn.ret(refused(tr_snacr_bc(ws, first_id(type), t.prev_gds_id, GDS_SERVER_OBJECT)));
    if (!r.more() && r.length() <= kGdsHeader)
        return fn.ret(refused(tr_snacr_lr(ws, r.length(), GDS_SERVER_OBJECT, 0)));
    return fn.ret(r.more() ? TC_RCV_SERVER_FIRST : TC_RCV_SERVER_WHOLE);
}

TC_EVENT tr_parse_ds_sfx(tr_tws* ws, const record& r) {
    tc_scope fn(ws, "tr_parse_ds_sfx");
    tr_fields& t = ws->tr;
    if (!t.header_parsed) return fn.ret(refused(tr_snacr_sa(ws, expected_header_end(t.mu_type), GDS_SUFFIX)));
    if (r.more()) return fn.ret(refused(tr_snacr_sg(ws, GDS_SUFFIX)));
    if (r.length() != TR_SUFFIX_LENGTH)
        return fn.ret(refused(tr_snacr_lr(ws, r.length(), GDS_SUFFIX, TR_SUFFIX_LENGTH)));
    tws* c = tr_common(ws);
    if (!c->sl_entry_buf) TU_FATAL(ws, fn, kModule);
    ds_control_block* cb = ds_cb(c->sl_entry_buf);
    cb->restart_structure = DS_STRUCT_SUFFIX;
    cb->restart_bytes = DS_BYTES_COMPLETE;
    return fn.ret(TC_RCV_SUFFIX);
}

// X'1580' after the header or an object of a DTMU or DCMU: skipped.
TC_EVENT tr_parse_skipped(tr_tws* ws) {
    tc_scope fn(ws, "tr_parse_skipped");
    tr_fields& t = ws->tr;
    if (!t.first_segment) return fn.ret(TC_RCV_MORE_DATA);
    if (!t.header_parsed) return fn.ret(refused(tr_snacr_sa(ws, GDS_DESTINATION_LIST, kGdsSkipped)));
    const uint16_t prev = t.prev_gds_id;
    if (prev != header_end(t.mu_type) && prev != GDS_AGENT_OBJECT && prev != GDS_SERVER_OBJECT)
        return fn.ret(refused(tr_snacr_bc(ws, first_id(t.mu_type), prev, kGdsSkipped)));
    return fn.ret(TC_RCV_MORE_DATA);
}

// Reported-on supplemental information of a DRMU: skipped after its
// condition report.
TC_EVENT tr_parse_supp2(tr_tws* ws) {
    tc_scope fn(ws, "tr_parse_supp2");
    tr_fields& t = ws->tr;
    if (!t.first_segment) return fn.ret(TC_RCV_MORE_DATA);
    if (!t.header_parsed) return fn.ret(refused(tr_snacr_sa(ws, GDS_SNACR, kGdsReportedOnSupp)));
    if (t.prev_gds_id != GDS_SNACR)
        return fn.ret(refused(tr_snacr_bc(ws, GDS_REPORT_PREFIX, t.prev_gds_id, kGdsReportedOnSupp)));
    return fn.ret(TC_RCV_MORE_DATA);
}

// A structure the unit does not name: refused before the header's end,
// skipped in all its segments after it.
TC_EVENT tr_parse_unrec(tr_tws* ws) {
    tc_scope fn(ws, "tr_parse_unrec");
    tr_fields& t = ws->tr;
    if (!t.header_parsed) return fn.ret(refused(tr_snacr_sa(ws, expected_header_end(t.mu_type), t.cur_gds_id)));
    return fn.ret(TC_RCV_MORE_DATA);
}

// The DRMU's condition report: it ends the header and goes into the
// control block's variable part.
TC_EVENT tr_parse_drmu_snacr(tr_tws* ws, const record& r) {
    tc_scope fn(ws, "tr_parse_drmu_snacr");
    tr_fields& t = ws->tr;
    tws* c = tr_common(ws);
    if (t.header_parsed) return fn.ret(refused(tr_snacr_mr(ws, GDS_SNACR)));
    const bool first = t.first_segment != 0;
    if (first) {
        const TC_EVENT rc = tr_parse_buffer(ws);
        if (rc != TC_RCV_HEADER_PARSED) return fn.ret(rc);
    }
    if (t.gds_length > TR_STRUCTURE_MAX)
        return fn.ret(refused(tr_snacr_lr(ws, t.gds_length, GDS_SNACR, TR_STRUCTURE_MAX)));
    if (!c->sl_entry_buf || c->sl_entry_len < DS_CB_HEADER_SIZE || c->sl_entry_len > TC_SL_ENTRY_BUFFER_SIZE)
        TU_FATAL(ws, fn, kModule);
    const std::span<const uint8_t> bytes = r.contribution(first);
    // The checked GDS length keeps this inside the buffer; the writer proves it.
    zel::byte_writer w(c->sl_entry_buf + c->sl_entry_len, TC_SL_ENTRY_BUFFER_SIZE - c->sl_entry_len);
    if (!w.put_bytes(bytes)) TU_FATAL(ws, fn, kModule);
    c->sl_entry_len = static_cast<uint16_t>(c->sl_entry_len + bytes.size());
    if (r.more()) return fn.ret(TC_RCV_MORE_DATA);

    store_be16(ws, fn, {c->sl_entry_buf, TC_SL_ENTRY_BUFFER_SIZE}, DS_CB_HEADER_SIZE, t.gds_length);
    ds_cb(c->sl_entry_buf)->report_length = t.gds_length;
    t.header_parsed = 1;
    if (t.gds_length < TR_SNACR_MIN_LENGTH)
        return fn.ret(refused(tr_snacr_lr(ws, t.gds_length, GDS_SNACR, TR_STRUCTURE_MAX)));
    return fn.ret(TC_RCV_HEADER_PARSED);
}

// ---------------------------------------------------------------- the drivers

// Where a structure after (or in place of) the header goes.
enum class piece : uint8_t { agent, server, suffix, skipped, supp2, drmu_snacr };
struct route {
    uint16_t id;
    piece to;
};
// A DTMU and a DCMU carry the same structures after their headers.
constexpr route kObjectUnitRoutes[] = {
    {GDS_AGENT_OBJECT, piece::agent},
    {GDS_SERVER_OBJECT, piece::server},
    {GDS_SUFFIX, piece::suffix},
    {kGdsSkipped, piece::skipped},
};
constexpr route kReportUnitRoutes[] = {
    {GDS_SNACR, piece::drmu_snacr},
    {kGdsReportedOnSupp, piece::supp2},
    {GDS_SUFFIX, piece::suffix},
};

TC_EVENT route_segment(tr_tws* ws, const record& r, std::span<const route> routes) {
    const uint16_t id = ws->tr.cur_gds_id;
    if (const header_structure* h = header_structure_of(ws->tr.mu_type, id)) return take_header_segment(ws, *h, r);
    for (const route& to : routes) {
        if (to.id != id) continue;
        switch (to.to) {
            case piece::agent: return tr_parse_agt_obj(ws, r);
            case piece::server: return tr_parse_svr_obj(ws, r);
            case piece::suffix: return tr_parse_ds_sfx(ws, r);
            case piece::skipped: return tr_parse_skipped(ws);
            case piece::supp2: return tr_parse_supp2(ws);
            case piece::drmu_snacr: return tr_parse_drmu_snacr(ws, r);
        }
    }
    return tr_parse_unrec(ws);
}

TC_EVENT tr_parse_dtmu(tr_tws* ws, const record& r) {
    tc_scope fn(ws, "tr_parse_dtmu");
    return fn.ret(route_segment(ws, r, kObjectUnitRoutes));
}

TC_EVENT tr_parse_dcmu(tr_tws* ws, const record& r) {
    tc_scope fn(ws, "tr_parse_dcmu");
    return fn.ret(route_segment(ws, r, kObjectUnitRoutes));
}

TC_EVENT tr_parse_drmu(tr_tws* ws, const record& r) {
    tc_scope fn(ws, "tr_parse_drmu");
    return fn.ret(route_segment(ws, r, kReportUnitRoutes));
}

// ---------------------------------------------------------------- control block

void create_control_block(tr_tws* ws, const char* fn) {
    tws* c = tr_common(ws);
    if (!c->sl_entry_buf) TU_FATAL(ws, fn, kModule);
    // Only the header is cleared: the variable part is written before
    // sl_entry_len counts it, and nothing reads the buffer past that length.
    std::memset(c->sl_entry_buf, 0, DS_CB_HEADER_SIZE);
    c->cur_sl_id = kNoSlEntry;
    c->sl_entry_len = DS_CB_HEADER_SIZE;
    ds_control_block* cb = ds_cb(c->sl_entry_buf);
    cb->entry_word = DS_ENTRY_WORD;
    cb->tc_hold = static_cast<uint16_t>(DS_TC_HOLD::RECEIVING);
    cb->other_object = DS_NO_OTHER_OBJECT;
    cb->related_sl_id = kNoSlEntry;
    cb->discard_mark = 0;
    const char(&name)[16] = conn_name(ws);
    std::memcpy(cb->arrival_conn, name, strnlen(name, sizeof cb->arrival_conn));
    for (fs_ufid* u : {&cb->agent_ufid, &cb->server_ufid, &cb->data_ufid})
        zel::byte_writer(u->bytes, sizeof u->bytes).put_u32_le(0xFFFFFFFF);
    // Fails only without a block.
    (void)co_init_glob(ws, cb->co_glob);
    cb->service_params = {0xF0, 0x10, 0x00, 0x01};
}

// The report the general-services parser built for a broken header becomes
// the workspace's report: its LL and ID written, its code the sense code.
void take_parser_report(tr_tws* ws, const char* fn) {
    tws* c = tr_common(ws);
    if (c->snacr_len < TR_SNACR_MIN_LENGTH || c->snacr_len > TC_SNACR_BUFFER_SIZE) TU_FATAL(ws, fn, kModule);
    zel::byte_writer w(c->snacr_buf, TC_SNACR_BUFFER_SIZE);
    w.put_u16(c->snacr_len);
    w.put_u16(GDS_SNACR);
    c->sense_code = tr_snacr_code(ws);
}

}  // namespace

TC_EVENT tr_parse_buffer(tr_tws* ws) {
    tc_scope fn(ws, "tr_parse_buffer");
    tws* c = tr_common(ws);
    tr_fields& t = ws->tr;
    const snads_parse_row* tree = nullptr;
    switch (t.mu_type) {
        case RCV_MU_DTMU: {
            create_control_block(ws, fn);
            ds_control_block* cb = ds_cb(c->sl_entry_buf);
            cb->entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
            t.scratch_dest = {};
            t.user_entry_stored = 0;
            cb->report_services = {0xF0, 0x10, 0x01};
            cb->restart_structure = DS_STRUCT_HEADER;
            cb->restart_bytes = DS_BYTES_COMPLETE;
            tree = tr_dtmu_tree;
            break;
        }
        case RCV_MU_DRMU:
            create_control_block(ws, fn);
            ds_cb(c->sl_entry_buf)->entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT);
            tree = tr_drmu_tree;
            break;
        case RCV_MU_DCMU:
            t.restart_position = 1;
            tree = tr_dcmu_tree;
            break;
        default:
            TU_FATAL(ws, fn, kModule);
    }
    if (!t.header_area || !c->snacr_buf) TU_FATAL(ws, fn, kModule);
    const int16_t rc = ng_gen_prs_env(ws, 0, c->snacr_buf, &c->snacr_len, t.header_area, tree, 0, t.header_fill);
    switch (rc) {
        case NG_PRS_OK:
            return fn.ret(t.mu_type == RCV_MU_DCMU ? TC_RCV_MORE_DATA : TC_RCV_HEADER_PARSED);
        case NG_PRS_REPORT: {
            take_parser_report(ws, fn);
            const uint32_t code = c->sense_code;
            co_log2(ws, TR_MSG_HEADER_FAILED, 0, 0, nullptr, "%04.4hx|%04.4hx|%s|%s|%ld",
                    static_cast<uint16_t>(code >> 16), static_cast<uint16_t>(code), conn_name(ws),
                    tr_mu_type_name(t.mu_type), c->mu_id);
            return fn.ret(TC_PARSE_ERROR);
        }
        case NG_PRS_HANDLER_ERROR:
            return fn.ret(TC_PARSE_ERROR);
        default:
            TU_FATAL(ws, fn, kModule);
    }
}

TC_EVENT tr_preparser(tr_tws* ws) {
    tc_scope fn(ws, "tr_preparser");
    tws* c = tr_common(ws);
    tr_fields& t = ws->tr;
    t.mu_type = RCV_MU_UNKNOWN;
    c->mu_id = 0;
    c->muid_index = TC_NO_ENTRY;
    c->mu_instance = 0;
    c->cur_sl_id = kNoSlEntry;
    c->sl_entry_len = 0;

    const record r = current_record(ws, fn);
    zel::byte_reader in(r.bytes);
    uint16_t id = 0;
    if (r.length() < kGdsHeader || !in.skip(kLlSize) || !in.get_u16(id)) {
        co_log2(ws, TR_MSG_SHORT_RECORD, 0, 0, nullptr, "%s", conn_name(ws));
        return fn.ret(TC_RCV_PREPARSE_FAILED);
    }
    const mu_class* cls = nullptr;
    for (const mu_class& k : kClasses)
        if (k.id == id) cls = &k;
    if (!cls) {
        tr_build_snacr(ws, TR_RC_UNKNOWN_MU, nullptr, 0, nullptr, 0, nullptr, 0);
        co_log2(ws, TR_MSG_UNKNOWN_MU, 0, 0, nullptr, "%s|%hu", conn_name(ws), id);
        return fn.ret(TC_RCV_GOT_UNKNOWN);
    }
    t.mu_type = cls->type;
    tc_trace(ws, TC_TRC_STATE, fn, "preparse mu of type %hd", static_cast<int16_t>(t.mu_type));

    if (!c->snacr_buf) TU_FATAL(ws, fn, kModule);
    const int16_t rc =
        ng_gen_prs_env(ws, 0, c->snacr_buf, &c->snacr_len, c->data_buffer, tr_preparse_tree, 0, c->data_length);
    switch (rc) {
        case NG_PRS_OK:
            break;
        case NG_PRS_REPORT: {
            // Only the code is kept: a unit that fails its preparse is
            // answered from the code alone.
            const uint32_t code = tr_snacr_code(ws);
            c->snacr_len = 0;
            c->sense_code = code;
            co_log2(ws, TR_MSG_PREPARSE_FAILED, 0, 0, nullptr, "%04.4hx|%04.4hx|%s|%s|%ld",
                    static_cast<uint16_t>(code >> 16), static_cast<uint16_t>(code), conn_name(ws),
                    tr_mu_type_name(t.mu_type), c->mu_id);
            return fn.ret(TC_RCV_PREPARSE_FAILED);
        }
        case NG_PRS_HANDLER_ERROR:
            return fn.ret(TC_RCV_PREPARSE_FAILED);
        default:
            TU_FATAL(ws, fn, kModule);
    }
    const bool dmu_or_semu = cls->result == TC_RCV_GOT_DMU || t.mu_type == RCV_MU_SEMU;
    if (dmu_or_semu && (c->mu_id == 0) != (c->mu_instance == 0)) {
        co_log2(ws, TR_MSG_MUID_INSTANCE, 0, 0, nullptr, "%ld|%hd|%s|%s", c->mu_id, c->mu_instance, conn_name(ws),
                tr_mu_type_name(t.mu_type));
        return fn.ret(TC_RCV_PREPARSE_FAILED);
    }
    t.header_fill = 0;
    t.header_parsed = 0;
    t.first_segment = 1;
    t.prev_gds_id = 0;
    return fn.ret(cls->result);
}

TC_EVENT tr_parser(tr_tws* ws) {
    tc_scope fn(ws, "tr_parser");
    tr_fields& t = ws->tr;
    const record r = current_record(ws, fn);
    zel::byte_reader in(r.bytes);
    uint16_t ll = 0;
    // The conversation layer delivers whole logical records only.
    if (!in.get_u16(ll) || (ll & kLengthMask) != r.length()) TU_FATAL(ws, fn, kModule);
    t.last_segment = (ll & kMoreSegments) ? 0 : 1;

    if (t.first_segment) {
        uint16_t id = 0;
        if (!in.get_u16(id)) return fn.ret(refused(tr_snacr_le(ws, r.length(), r.length())));
        t.gds_length = r.length();
        t.gds_start = t.header_fill;
        t.cur_gds_id = id;
    } else {
        t.gds_length = grown(t.gds_length, r.length() - kLlSize);
    }

    TC_EVENT rc = TC_PARSE_ERROR;
    switch (t.mu_type) {
        case RCV_MU_DTMU: rc = tr_parse_dtmu(ws, r); break;
        case RCV_MU_DCMU: rc = tr_parse_dcmu(ws, r); break;
        case RCV_MU_DRMU: rc = tr_parse_drmu(ws, r); break;
        default: TU_FATAL(ws, fn, kModule);
    }
    // After a refusal the unit is not parsed further; its state stays as it was.
    if (rc == TC_PARSE_ERROR) return fn.ret(rc);

    t.first_segment = t.last_segment;
    if (t.last_segment) {
        if (header_structure_of(t.mu_type, t.cur_gds_id))
            store_be16(ws, fn, {t.header_area, TR_HEADER_AREA_SIZE}, t.gds_start, t.gds_length);
        t.prev_gds_id = t.cur_gds_id;
    }
    return fn.ret(rc);
}
