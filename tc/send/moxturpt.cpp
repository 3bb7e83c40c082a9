// Distribution reports: the report entry made of a terminated distribution,
// its routing notice, and the date-time stamp.
#include "tc/send/moxturpt.h"

#include <cstring>
#include <span>

#include "platform/zelco/faults.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/tc_trace.h"
#include "zel_cursor.h"
#include "zelco.h"

namespace {

constexpr char kModule[] = "moxturpt";

// Subfields of the destination bracket inside the condition report.
constexpr uint8_t kBracketStart[2] = {0x02, 0x08};
constexpr uint8_t kBracketEnd[2] = {0x02, 0x0B};
constexpr uint8_t kDestinationDsu = 0x09;
constexpr uint8_t kDestinationUser = 0x0A;
constexpr uint8_t kGroupName = 0x01;
constexpr uint8_t kElementName = 0x02;
constexpr uint8_t kReportLeadingType = 0x01;   // subfields kept in front of the bracket

struct wire_name {
    uint8_t bytes[8] = {};
    uint8_t length = 0;
};

// A name half into the code set of SNA/DS names: the characters before the
// first zero byte, at most 8. False when the conversion fails.
bool convert(tws* ws, const char (&field)[8], wire_name& out) {
    out.length = static_cast<uint8_t>(strnlen(field, sizeof field));
    if (out.length == 0) return true;
    return co_xlate(ws, out.bytes, CO_CS_SNADS, out.length, field, CO_CS_LOCAL, out.length, 1) == 0;
}

// [L type [2+a X'01' first] [2+b X'02' second]]
size_t group_size(const wire_name& first, const wire_name& second) { return 6u + first.length + second.length; }

void put_group(zel::byte_writer& out, uint8_t type, const wire_name& first, const wire_name& second) {
    out.put_u8(static_cast<uint8_t>(group_size(first, second)));
    out.put_u8(type);
    out.put_u8(static_cast<uint8_t>(first.length + 2));
    out.put_u8(kGroupName);
    out.put_bytes(first.bytes, first.length);
    out.put_u8(static_cast<uint8_t>(second.length + 2));
    out.put_u8(kElementName);
    out.put_bytes(second.bytes, second.length);
}

// Where the given report's leading X'01' subfields end: the bracket goes
// there. A subfield whose length byte is below 2 or runs past the report
// ends the scan, so that a damaged report can neither stall it nor move it
// outside the report.
size_t bracket_position(std::span<const uint8_t> cr) {
    size_t at = TC_REPORT_MIN_LENGTH;
    while (at + 1 < cr.size() && cr[at + 1] == kReportLeadingType) {
        const size_t l = cr[at];
        if (l < 2 || l > cr.size() - at) break;
        at += l;
    }
    return at;
}

}  // namespace

void tu_build_report(tws* ws, uint32_t, uint16_t cr_length, const uint8_t* cr, const ds_node_names* receivers,
                     uint16_t* entry_length, uint8_t* block) {
    tc_scope fn(ws, "tu_build_report");
    // The given report and the loaded distribution are the caller's promise;
    // the bracket needs at least its own 4 bytes beside the report.
    if (!cr || !block || !entry_length || cr_length < TC_REPORT_MIN_LENGTH || cr_length > TC_REPORT_MAX_LENGTH - 4 ||
        ws->cur_sl_id == TC_NO_ELEMENT || ws->sl_entry_len < DS_CB_HEADER_SIZE ||
        ws->sl_entry_len > TC_SL_ENTRY_BUFFER_SIZE)
        TU_FATAL(ws, fn, kModule);

    ds_control_block h;
    std::memcpy(&h, ws->sl_entry_buf, sizeof h);
    h.tc_hold = static_cast<uint16_t>(DS_TC_HOLD::FREE);
    h.other_object = DS_NO_OTHER_OBJECT;
    h.local_origin = 1;
    h.related_sl_id = ws->cur_sl_id;
    std::memcpy(h.related_sl_key, ws->cur_sl_key, sizeof h.related_sl_key);
    h.discard_mark = 0;
    std::memset(h.arrival_conn, 0, sizeof h.arrival_conn);
    h.entry_mu_id = 0;
    h.muid_record_id = TC_NO_ELEMENT;
    for (fs_ufid* u : {&h.agent_ufid, &h.server_ufid, &h.data_ufid}) std::memset(u->bytes, 0xFF, 4);
    h.entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT);
    h.presence &= static_cast<uint16_t>(~(DS_PRESENT_DIST_FLAGS | DS_PRESENT_SERVER));
    h.service_params = {h.report_services.priority, h.report_services.protection, 0, h.report_services.security};
    if (h.report_to_names.rgn[0] == 0 && h.report_to_names.dgn[0] == 0) h.report_to_names = h.origin_names;
    if (!(h.presence & DS_PRESENT_REPORT_AGENT)) {
        h.report_agent = h.origin_agent;
        h.presence |= DS_PRESENT_REPORT_AGENT;
    }
    // Configuration, written before any task starts: read without MOXNGSSS.
    std::memcpy(h.reporting_names.rgn, ws->ctl->local_rgn, sizeof h.reporting_names.rgn);
    std::memcpy(h.reporting_names.ren, ws->ctl->local_ren, sizeof h.reporting_names.ren);
    tu_set_timestamp(ws, &h.report_time);
    if (receivers)
        h.receiver_names = *receivers;
    else
        std::memset(&h.receiver_names, 0, sizeof h.receiver_names);

    // The destinations: dest_count comes from a stored element, so only the
    // entries that the element really holds are read.
    const std::span<const uint8_t> variable = ds_cb_variable(ws->sl_entry_buf, ws->sl_entry_len);
    uint32_t count = h.dest_count;
    if (count > variable.size() / sizeof(ds_destination_entry)) {
        tc_trace(ws, TC_TRC_LIMIT, fn, "destination count %lu beyond the %lu entries stored", count,
                 static_cast<uint32_t>(variable.size() / sizeof(ds_destination_entry)));
        count = static_cast<uint32_t>(variable.size() / sizeof(ds_destination_entry));
    }

    const std::span<const uint8_t> given(cr, cr_length);
    const size_t head = bracket_position(given);
    const std::span<const uint8_t> rest = given.subspan(head);
    zel::byte_writer out(block + DS_CB_HEADER_SIZE, TC_REPORT_MAX_LENGTH);
    out.put_bytes(given.first(head));
    out.put_bytes(kBracketStart, sizeof kBracketStart);
    // What must still follow the groups: the end mark and the rest.
    const size_t tail = sizeof kBracketEnd + rest.size();
    uint32_t listed = 0;
    zel::byte_reader entries(variable);
    ds_destination_entry d;
    for (uint32_t i = 0; i < count && ds_get_destination(entries, d); ++i) {
        wire_name rgn, ren, dgn, den;
        size_t needed = 0;
        const bool dsu = d.rgn[0] != 0;
        const bool user = d.dgn[0] != 0;
        if (dsu) {
            tc_trace(ws, TC_TRC_FAIL, fn, "XL029: Calling co_xlate for RGN");
            if (!convert(ws, d.rgn, rgn)) TU_FATAL(ws, fn, kModule);
            tc_trace(ws, TC_TRC_FAIL, fn, "XL030: Calling co_xlate for REN");
            if (!convert(ws, d.ren, ren)) TU_FATAL(ws, fn, kModule);
            needed += group_size(rgn, ren);
        }
        if (user) {
            tc_trace(ws, TC_TRC_FAIL, fn, "XL031: Calling co_xlate for DGN");
            if (!convert(ws, d.dgn, dgn)) dgn.length = 0;
            tc_trace(ws, TC_TRC_FAIL, fn, "XL032: Calling co_xlate for DEN");
            if (!convert(ws, d.den, den)) den.length = 0;
            needed += group_size(dgn, den);
        }
        // A report longer than one structure could not travel: the
        // destinations that do not fit are left out.
        if (needed > out.room() || out.room() - needed < tail) {
            tc_trace(ws, TC_TRC_LIMIT, fn, "report holds %lu of %lu destinations", listed, count);
            break;
        }
        if (dsu) put_group(out, kDestinationDsu, rgn, ren);
        if (user) put_group(out, kDestinationUser, dgn, den);
        ++listed;
    }
    out.put_bytes(kBracketEnd, sizeof kBracketEnd);
    out.put_bytes(rest);
    const auto total = static_cast<uint16_t>(out.size());
    if (!out.ok() || !out.patch_u16(0, total)) TU_FATAL(ws, fn, kModule);
    h.report_length = total;
    std::memcpy(block, &h, sizeof h);
    *entry_length = static_cast<uint16_t>(DS_CB_HEADER_SIZE + total);
    tc_trace(ws, TC_TRC_STATE, fn, "report of %hu bytes with %lu destinations", total, listed);
}

void tu_gen_report(tws* ws, uint16_t sl_entry_id, uint32_t report_code, uint16_t cr_length, const uint8_t* cr,
                   const ds_node_names* receivers) {
    tc_scope fn(ws, "tu_gen_report");
    tc_trace(ws, TC_TRC_STATE, fn, "generating report for entry id %hu, report code %lx", sl_entry_id, report_code);
    if (sl_entry_id == TC_NO_ELEMENT || cr_length == 0) TU_FATAL(ws, fn, kModule);
    tc_sl_load(ws, sl_entry_id, fn, kModule);

    auto* block = static_cast<uint8_t*>(co_malloc(ws, DS_CB_MAX_SIZE, 1, nullptr));
    if (!block) {
        co_log2(ws, TC_MSG_REPORT_NO_MEMORY, 0, 0, nullptr, "");
        tu_shutdown(ws);
    }
    uint16_t length = 0;
    tu_build_report(ws, report_code, cr_length, cr, receivers, &length, block);
    uint16_t report_id = TC_NO_ELEMENT;
    uint8_t report_key[8];
    // The report entry names the distribution's entry by id and key: a task
    // killed anywhere from here on has its report finished by the recovery.
    tu_sl_add(ws, ws->seq_queue, block, length, &report_id, report_key);
    co_free_int(ws, block, fn);
    zelco::die_after("tu_gen_report.added");

    tu_sl_discard(ws, ws->cur_sl_id, 0);
    zelco::die_after("tu_gen_report.discarded");
    tu_sl_route(ws, report_id, report_key);
    zelco::die_after("tu_gen_report");
    tc_trace(ws, TC_TRC_STATE, fn, "report entry id %hu handed to routing", report_id);
}

void tu_timestamp_at(time_t t, tc_date_time* stamp) {
    tm utc{}, local{};
    gmtime_r(&t, &utc);
    localtime_r(&t, &local);
    // The zone is local minus UTC, hours and minutes with the same sign.
    const int zone_hours = static_cast<int>(local.tm_gmtoff / 3600);
    const int zone_minutes = static_cast<int>(local.tm_gmtoff % 3600 / 60);
    stamp->year = static_cast<uint16_t>(utc.tm_year + 1900);
    stamp->month = static_cast<uint16_t>(utc.tm_mon + 1);
    stamp->day = static_cast<uint16_t>(utc.tm_mday);
    stamp->hour = static_cast<uint16_t>(utc.tm_hour);
    stamp->minute = static_cast<uint16_t>(utc.tm_min);
    stamp->second = static_cast<uint16_t>(utc.tm_sec);
    stamp->hundredths = 0;
    stamp->zone_hours = static_cast<int16_t>(zone_hours);
    stamp->zone_minutes = static_cast<int16_t>(zone_minutes);
}

void tu_set_timestamp(tws* ws, tc_date_time* stamp) {
    tc_scope fn(ws, "tu_set_timestamp");
    if (!stamp) TU_FATAL(ws, fn, kModule);
    tu_timestamp_at(time(nullptr), stamp);
}
