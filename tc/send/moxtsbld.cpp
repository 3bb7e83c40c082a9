// Message-unit builders: the pieces of a DTMU, DCMU and DRMU from the loaded
// control block and its agent object, and the control MUs that the send
// agent queues. Every byte goes through a byte_writer over its buffer; a
// header, agent object or condition report that would not fit its piece is
// refused with TC_BUILD_ERROR rather than cut.
#include "tc/send/moxtsbld.h"
#include "tc/formats/snads_ids.h"

#include <cstddef>
#include <cstring>

#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/tc_trace.h"
#include "zelfs.h"

namespace {

constexpr char kModule[] = "moxtsbld";


// Subfield types that several structures share.
constexpr uint8_t T_HOP_COUNT = 0x01;
// put_mu_id writes this subfield for the distribution MUs and the control MUs alike; in an RRMU it
// carries the next MU_ID.
constexpr uint8_t T_MU_ID = 0x03;
constexpr uint8_t T_INSTANCE = 0x06;
constexpr uint8_t T_RESTART_POSITION = 0x02;
constexpr uint8_t T_REPORT_CODE = 0x7D;
constexpr uint8_t T_RESET_TIME = 0x09;

// The top bit of a 16-bit LL. A length must stay at or below 0x7FFF before this is ORed in, which
// server_piece ensures by testing against TS_PIECE_MAX first.
constexpr uint16_t LL_CONTINUED = 0x8000;
// The suffix is a bare structure: two bytes of LL and two of ID, with no data.
constexpr uint16_t SUFFIX_LENGTH = 4;
// A piece shorter than this still has room for the suffix.
constexpr uint16_t SUFFIX_FITS_BELOW = TS_PIECE_MAX - SUFFIX_LENGTH + 1;
// Pins TS_PIECE_MAX to 32767, since 32767 - 4 + 1 = 32764. A piece of 32763 bytes takes the suffix
// and ends at exactly 32767; one of 32764 leaves the suffix to a piece of its own.
static_assert(SUFFIX_FITS_BELOW == 32764);

// The middle byte of each three-byte service entry that ts_add_service writes.
constexpr uint8_t SERVICE_QUALIFIER = 0xC0;
// The server that a distribution names without saying so on the wire.
constexpr uint8_t kImpliedServer[4] = {0x21, 0xF0, 0xF0, 0xF6};

// A name half counts as absent when its first byte is zero; whatever lies behind that byte is not
// looked at.
bool named(const char* half) { return half[0] != 0; }

// The DSU and user halves of a four-name record, as ts_compare_* take them.
const char* dsu_of(const ds_names& n) { return reinterpret_cast<const char*>(&n) + offsetof(ds_names, rgn); }
// The comparison reads 16 bytes from here, so den must directly follow dgn in ds_names, and ren
// must follow rgn for dsu_of.
const char* user_of(const ds_names& n) { return reinterpret_cast<const char*>(&n) + offsetof(ds_names, dgn); }

// The distribution builders fetch their entry through here before they read a field of it. A
// missing buffer, or an entry shorter than the fixed header, is fatal and not a refusal, because
// the caller has to load the entry before it asks for a piece.
const ds_control_block* loaded_cb(ts_tws* ws, const char* fn) {
    tws* t = ts_common(ws);
    if (!t->sl_entry_buf || t->sl_entry_len < DS_CB_HEADER_SIZE) TU_FATAL(ws, fn, kModule);
    return ds_cb(t->sl_entry_buf);
}

// Leaves the sense code for the caller and clears both lengths, so that neither a half-built piece
// nor an old condition report looks ready to send. dmu_build_step is not touched; the next
// TC_BUILD_FIRST sets it again.
TC_EVENT refuse(ts_tws* ws, uint32_t sense, const tc_scope& fn) {
    tws* t = ts_common(ws);
    t->sense_code = sense;
    t->snacr_len = 0;
    t->data_length = 0;
    fn.quit();
    return TC_BUILD_ERROR;
}

// The length byte counts itself and the type: 1 + 1 + 4 = 6.
void put_mu_id(zel::byte_writer& w, int32_t mu_id) {
    w.put_u8(6);
    w.put_u8(T_MU_ID);
    w.put_u32(static_cast<uint32_t>(mu_id));
}

// Two bytes of value, so 1 + 1 + 2 = 4. The cast keeps the bits of the instance as they are.
void put_instance(zel::byte_writer& w, int16_t instance) {
    w.put_u8(4);
    w.put_u8(T_INSTANCE);
    w.put_u16(static_cast<uint16_t>(instance));
}

// A TP name (agent or server) as stored, untranslated.
void put_tp_name(ts_tws* ws, zel::byte_writer& w, uint8_t type, const ds_agent_name& name, const char* fn) {
    // The length is checked before the copy, as a larger one would read beyond the stored name. On
    // the wire it grows by 2 for the length and type bytes: a stored 4 goes out as 6.
    if (name.length < 1 || name.length > sizeof name.name) TU_FATAL(ws, fn, kModule);
    w.put_u8(static_cast<uint8_t>(name.length + 2));
    w.put_u8(type);
    w.put_bytes(name.name, name.length);
}

// Wraps the two parts that ts_bld_name writes in one outer subfield. A group of 3 characters and
// an element of 5 take 1 + 1 + 5 + 7 = 14 bytes. The outer length depends on both names, so it
// stays open until they are written.
void put_name_pair(ts_tws* ws, zel::byte_writer& w, uint8_t type, const char group[8], const char element[8]) {
    zel::byte_writer::length_mark l;
    w.open_length8(l);
    w.put_u8(type);
    // The writer's failure is sticky and tested once by the caller.
    (void)ts_bld_name(ws, group, element, w);
    w.close(l);
}

// The kind picks the set of services: 1 for a distribution, 2 for a report, 9 for the services
// wanted for a report. The number of entries comes back in count, which is not needed here because
// closing the mark fills in the length.
void put_services(ts_tws* ws, zel::byte_writer& w, uint8_t type, const ds_control_block* cb, uint16_t kind) {
    zel::byte_writer::length_mark l;
    uint16_t count = 0;
    w.open_length8(l);
    w.put_u8(type);
    ts_add_service(ws, w, cb, &count, kind);
    w.close(l);
}

// Takes 11 bytes for a UTC time and 13 for one with a zone offset, as ts_bld_time writes 9 or 11
// behind the length and type.
void put_time(ts_tws* ws, zel::byte_writer& w, uint8_t type, const ds_date_time& time) {
    zel::byte_writer::length_mark l;
    w.open_length8(l);
    w.put_u8(type);
    // The writer's failure is sticky and tested once by the caller.
    (void)ts_bld_time(ws, &time, w);
    w.close(l);
}

// Sequence number and origin time share one subfield: 1 + 1 + 4 bytes, then 9 or 11 for the time,
// so 15 or 17 in all.
void put_sequence_and_time(ts_tws* ws, zel::byte_writer& w, uint8_t type, const ds_control_block* cb) {
    zel::byte_writer::length_mark l;
    w.open_length8(l);
    w.put_u8(type);
    w.put_u32(static_cast<uint32_t>(cb->sequence_number));
    // The writer's failure is sticky and tested once by the caller.
    (void)ts_bld_time(ws, &cb->origin_time, w);
    w.close(l);
}

// The check keeps the copy within the stored array. Callers leave the subfield out for a zero
// length; called with zero, this would write an empty one of two bytes.
void put_correlation(ts_tws* ws, zel::byte_writer& w, uint8_t type, const ds_control_block* cb, const char* fn) {
    if (cb->agent_correlation_length > sizeof cb->agent_correlation) TU_FATAL(ws, fn, kModule);
    w.put_u8(static_cast<uint8_t>(cb->agent_correlation_length + 2));
    w.put_u8(type);
    w.put_bytes(cb->agent_correlation, cb->agent_correlation_length);
}

// The prefix of a DTMU and of a DRMU, which differ in the ID alone: 4 bytes of LL and ID, 4 of hop
// count, 6 of MU_ID and 4 of instance, 18 in all. A DCMU carries no hop count and writes its own
// prefix.
void put_prefix(zel::byte_writer& w, uint16_t id, int16_t hop_count, int32_t mu_id, int16_t instance) {
    zel::byte_writer::length_mark ll;
    w.open_length16(ll);
    w.put_u16(id);
    w.put_u8(4);
    w.put_u8(T_HOP_COUNT);
    w.put_u16(static_cast<uint16_t>(hop_count));
    put_mu_id(w, mu_id);
    put_instance(w, instance);
    w.close(ll);
}

// The instance of the distribution's MU_ID entry, reached through the
// transmission entry this task has taken.
int16_t dmu_instance(ts_tws* ws, const ds_control_block* cb, const char* fn) {
    tws* t = ts_common(ws);
    // tx_index must already name the transmission entry of this unit: the index of the MU_ID entry
    // is taken from there, not searched for.
    const tc_tx_entry* tx = tc_tx_at(t, t->tx_index, fn, kModule);
    tc_muid_entry entry{};
    tu_muid_inspect(t, t->conn, t->dir, t->table_sema, cb->entry_mu_id, tx->muid_index, &entry);
    return entry.instance;
}

// A distribution that came from another node has made one more hop here.
int16_t dmu_hop_count(ts_tws* ws, const ds_control_block* cb, const char* fn) {
    // The reduction applies to the returned value alone and the stored count stays as it is, so
    // building the same distribution again after a broken conversation sends the same number. A
    // stored 5 goes out as 4, or as 5 when the distribution started here.
    if (cb->local_origin != 0) return cb->hop_count;
    tc_trace(ws, TC_TRC_STATE, fn, "Intermediate node : hop count %hd less 1", cb->hop_count);
    return static_cast<int16_t>(cb->hop_count - 1);
}

// Length and bytes must both match, so a longer name that starts with the same four bytes still
// goes out on the wire.
bool implied_server(const ds_agent_name& server) {
    return server.length == sizeof kImpliedServer && std::memcmp(server.name, kImpliedServer, sizeof kImpliedServer) == 0;
}

// The first piece of a DTMU: transport prefix, transport command and
// destination list. False when they do not fit one piece, or the
// destinations counted are not all stored in the entry.
bool dtmu_header(ts_tws* ws, const ds_control_block* cb, zel::byte_writer& w, const char* fn) {
    tws* t = ts_common(ws);
    const int16_t instance = dmu_instance(ws, cb, fn);
    const int16_t hop_count = dmu_hop_count(ws, cb, fn);
    tc_trace(ws, TC_TRC_STATE, fn, "MU_ID %lx", cb->entry_mu_id);
    tc_trace(ws, TC_TRC_STATE, fn, "instance %hu", static_cast<uint16_t>(instance));
    tc_trace(ws, TC_TRC_STATE, fn, "hop count %ld", static_cast<int32_t>(hop_count));
    put_prefix(w, GDS_TRANSPORT_PREFIX, hop_count, cb->entry_mu_id, instance);

    // The origin agent has to be there: it is sent in its own right and also stands in below for a
    // missing report agent or destination agent.
    if (cb->origin_agent.length == 0) TU_FATAL(ws, fn, kModule);
    const ds_names& origin = cb->origin_names;
    const ds_names& report_to = cb->report_to_names;
    zel::byte_writer::length_mark ll;
    w.open_length16(ll);
    w.put_u16(GDS_TRANSPORT_COMMAND);
    // The 5 covers the length, the type and three flag bytes, so it is tied to the size of
    // dist_flags.
    if (cb->presence & DS_PRESENT_DIST_FLAGS) {
        w.put_u8(5);
        w.put_u8(0x01);
        w.put_bytes(cb->dist_flags, sizeof cb->dist_flags);
    }
    put_services(ws, w, 0x02, cb, 1);
    // An eight-byte count behind length and type, 1 + 1 + 8 = 10. The stored count has 32 bits, so
    // the upper four bytes are zero. Without server bytes the subfield is left out.
    if (cb->server_byte_count != 0) {
        w.put_u8(10);
        w.put_u8(0x03);
        w.put_u32(0);
        w.put_u32(cb->server_byte_count);
    }
    put_tp_name(ws, w, 0x04, cb->origin_agent, fn);
    // Left out both when no server is stored and when the implied one is, so the two cases look
    // alike on the wire.
    if ((cb->presence & DS_PRESENT_SERVER) && !implied_server(cb->server_name))
        put_tp_name(ws, w, 0x05, cb->server_name, fn);
    put_name_pair(ws, w, 0x06, origin.rgn, origin.ren);
    if (named(origin.dgn)) put_name_pair(ws, w, 0x07, origin.dgn, origin.den);
    put_sequence_and_time(ws, w, 0x08, cb);
    if (cb->agent_correlation_length != 0) put_correlation(ws, w, 0x0A, cb, fn);
    // Report-to names travel only where they tell the partner something new.
    if ((named(report_to.rgn) || named(report_to.dgn)) &&
        (ts_compare_dsu(ws, dsu_of(report_to), dsu_of(origin)) != 0 ||
         ts_compare_user(ws, user_of(report_to), user_of(origin)) != 0)) {
        // One difference is enough to send both pairs: with the same DSU but another user, 0x0B
        // goes out as well as 0x0C. Each pair still needs a name of its own.
        if (named(report_to.rgn)) put_name_pair(ws, w, 0x0B, report_to.rgn, report_to.ren);
        if (named(report_to.dgn)) put_name_pair(ws, w, 0x0C, report_to.dgn, report_to.den);
    }
    put_services(ws, w, 0x0D, cb, 9);
    // The agent subfields 0x0E and 0x0F are written in either case; the presence flag decides
    // whether the stored name or the origin agent fills them.
    put_tp_name(ws, w, 0x0E, (cb->presence & DS_PRESENT_REPORT_AGENT) ? cb->report_agent : cb->origin_agent, fn);
    put_tp_name(ws, w, 0x0F, (cb->presence & DS_PRESENT_DEST_AGENT) ? cb->dest_agent : cb->origin_agent, fn);
    w.close(ll);

    const uint16_t count = static_cast<uint16_t>(cb->dest_count);   // its low 16 bits
    if (count == 0) TU_FATAL(ws, fn, kModule);
    std::span<const uint8_t> stored = ds_cb_variable(t->sl_entry_buf, t->sl_entry_len);
    // Compared before the list is opened, with the product taken in size_t so that a large count
    // cannot wrap. The mismatch is a fault of this one entry, so it leads to a refusal with a
    // sense code and does not end the process.
    if (size_t{count} * sizeof(ds_destination_entry) > stored.size()) {
        tc_trace(ws, TC_TRC_FAIL, fn, "%hu destinations counted, %lu bytes stored", count,
                 static_cast<uint32_t>(stored.size()));
        return false;
    }
    // The mark was closed with the transport command and is used again for the next structure.
    w.open_length16(ll);
    w.put_u16(GDS_DESTINATION_LIST);
    zel::byte_reader entries(stored);
    // Stops as soon as the writer has failed, so an overlong list does not go on translating names
    // that no longer fit.
    for (uint16_t i = 0; i < count && w.ok(); ++i) {
        ds_destination_entry d;
        if (!ds_get_destination(entries, d)) return false;   // counted against the stored bytes above
        // The first entry must name its DSU. A later one may hold a user pair alone, which then
        // follows the DSU pair already written.
        if (i == 0 && !named(d.rgn)) TU_FATAL(ws, fn, kModule);
        if (named(d.rgn)) put_name_pair(ws, w, 0x01, d.rgn, d.ren);
        if (named(d.dgn)) put_name_pair(ws, w, 0x02, d.dgn, d.den);
    }
    w.close(ll);
    // The one test of the writer for the whole header. The subfields above write on regardless,
    // because a failed writer stays failed.
    if (!w.ok()) tc_trace(ws, TC_TRC_LIMIT, fn, "header of %hu destinations exceeds one piece", count);
    return w.ok();
}

// The agent object from byte offset + 1 on, as one X'1573' structure at the
// start of the buffer; *length gets the piece's length. An object that does
// not end within the piece is refused: the partner would take a cut one for
// whole. Refused only for a failure of the object's own: one that the
// node's store meets for every object stops the node instead (tc_chk_store),
// and the distribution waits for its mending.
bool agent_piece(ts_tws* ws, const ds_control_block* cb, uint32_t offset, uint16_t* length, const char* fn) {
    // Opens, reads and closes the object within this one call, so no file stays open between
    // pieces. The failing paths after a successful open close it too.
    tws* t = ts_common(ws);
    char name[FS_NAME_SIZE] = {};
    int16_t name_rc = db_ufid_getname(ws, &cb->agent_ufid, 0, 0, name);
    if (name_rc != 0) {
        // Asked first, so that the node's failure is logged once, with its cause.
        tc_chk_store(t);
        co_log2(ws, TC_MSG_UFID_FAILED, 0, 0, nullptr, "%hx", static_cast<uint16_t>(name_rc));
        return false;
    }
    // The name goes to co_open and into messages as a C string, so its end is forced here.
    name[FS_NAME_SIZE - 1] = '\0';
    // co_lseek takes a signed 32-bit offset; a larger one would turn negative in the cast below.
    if (offset > 0x7FFFFFFFu) {
        tc_trace(ws, TC_TRC_LIMIT, fn, "agent object restart position %lu too large", offset);
        return false;
    }
    co_file file = 0;
    uint16_t rc = co_open(ws, name, CO_OPEN_READ, &file);
    if (rc != 0) {
        // Logged before tc_chk_store, since that call may stop the node and the message would then
        // be lost. The copy of rc and the name still describe this failure.
        co_log2(ws, TC_MSG_AGENT_OPEN, 0, 0, nullptr, "%hx|%s", rc, name);
        tc_chk_store(t);
        return false;
    }
    if (offset != 0) {
        uint32_t position = 0;
        rc = co_lseek(ws, file, static_cast<int32_t>(offset), 0, &position);
        if (rc != 0) {
            co_log2(ws, TC_MSG_AGENT_SEEK, 0, 0, nullptr, "%hx|%s", rc, name);
            // The object was only read; the seek's failure is what counts.
            (void)co_close(ws, file);
            tc_chk_store(t);
            return false;
        }
    }
    // On the way in this is the room, on return the number of bytes read. The data go in behind
    // four bytes kept for the LL and ID, which are filled at the end once the size is known.
    uint32_t got = TS_AGENT_OBJECT_MAX;
    rc = co_read(ws, file, t->data_buffer + 4, &got);
    // A full buffer does not tell an object of exactly TS_AGENT_OBJECT_MAX bytes from a longer
    // one, so one more byte is asked for. If beyond comes back as 0, the object has ended.
    uint8_t probe = 0;
    uint32_t beyond = 1;
    if (rc == 0) rc = co_read(ws, file, &probe, &beyond);
    // The object was only read.
    (void)co_close(ws, file);
    // Tested before beyond: after a failed first read the probe was not made and beyond still
    // holds its initial 1, which would pass for an object that is too long.
    if (rc != 0) {
        co_log2(ws, TS_MSG_AGENT_READ, 0, 0, nullptr, "%hx|%s", rc, name);
        tc_chk_store(t);
        return false;
    }
    if (beyond != 0) {
        tc_trace(ws, TC_TRC_LIMIT, fn, "agent object %s exceeds %lu bytes", name, TS_AGENT_OBJECT_MAX);
        return false;
    }
    // The writer covers just the four header bytes, so it cannot run into the data behind them.
    // For an object of 500 bytes resumed at offset 200, 300 are read and the LL is 304: it counts
    // this piece and not the whole object.
    zel::byte_writer w(t->data_buffer, 4);
    w.put_u16(static_cast<uint16_t>(4 + got));
    w.put_u16(GDS_AGENT_OBJECT);
    *length = static_cast<uint16_t>(4 + got);
    return true;
}

// Frames the server data that the caller put into the buffer behind room for
// the segment's header: LL with the continuation bit while more data follow,
// and the ID in the structure's first segment. Returns the piece's length.
uint16_t server_piece(ts_tws* ws, TC_EVENT action, bool first, const char* fn) {
    tws* t = ts_common(ws);
    // The caller has set data_length to the whole piece, header room included, so the LL needs no
    // addition.
    const uint16_t length = t->data_length;
    const uint16_t header = first ? TS_SERVER_OFFSET_FIRST : TS_SERVER_OFFSET_MORE;
    // The first segment carries at least one data byte.
    if (length > TS_PIECE_MAX || length < header + (first ? 1 : 0)) TU_FATAL(ws, fn, kModule);
    // TC_BUILD_FIRST does not belong here: it sends both callers back to their first step, before
    // any server data is asked for.
    if (action != TC_BUILD_NEXT && action != TC_BUILD_LAST) TU_FATAL(ws, fn, kModule);
    const bool more = action == TC_BUILD_NEXT;
    zel::byte_writer w(t->data_buffer, header);
    // A piece of 1000 bytes gets 0x83E8 while more data follow and 0x03E8 when it is the last.
    w.put_u16(more ? static_cast<uint16_t>(length | LL_CONTINUED) : length);
    if (first) w.put_u16(GDS_SERVER_OBJECT);
    // TC_BUILD_LAST is what ends the server object; with TC_BUILD_NEXT end_of_piece asks for
    // another segment.
    ws->ts.dmu_build_step = more ? TS_STEP_SERVER_MORE : TS_STEP_SUFFIX;
    return length;
}

// What every DTMU and DCMU call does after its own step: skip the objects
// the distribution lacks, ask for server data, and append the suffix when
// the unit is at its end and the suffix fits the piece.
TC_EVENT end_of_piece(ts_tws* ws, const ds_control_block* cb, uint16_t length, uint16_t* header_offset,
                      const char* completed, const char* fn) {
    tws* t = ts_common(ws);
    uint16_t& step = ws->ts.dmu_build_step;
    TC_EVENT result = TC_BUILD_MORE;
    // These tests must stay in step order, as each may set the step that the next one looks at. A
    // DTMU without agent and server object passes from TS_STEP_AGENT through TS_STEP_SERVER_FIRST
    // to TS_STEP_SUFFIX in this one call: a header of 300 bytes becomes a complete unit of 304.
    if (step == TS_STEP_AGENT && fs_ufid_is_none(cb->agent_ufid)) step = TS_STEP_SERVER_FIRST;
    if (step == TS_STEP_SERVER_FIRST) {
        if (fs_ufid_is_none(cb->server_ufid)) {
            step = TS_STEP_SUFFIX;
        } else {
            *header_offset = TS_SERVER_OFFSET_FIRST;
            // Before the next call the caller must put server data at *header_offset and set
            // data_length to header plus data, as server_piece takes both for granted.
            result = TC_BUILD_SERVER_NEXT;
        }
    }
    // Reached after a segment that was built with TC_BUILD_NEXT; later segments have no ID and so
    // a smaller offset.
    if (step == TS_STEP_SERVER_MORE) {
        *header_offset = TS_SERVER_OFFSET_MORE;
        result = TC_BUILD_SERVER_NEXT;
    }
    // When the suffix does not fit, the step stays and the result is still TC_BUILD_MORE. The next
    // call then arrives with length 0 and sends the four suffix bytes as a piece of their own.
    if (step == TS_STEP_SUFFIX && length < SUFFIX_FITS_BELOW) {
        zel::byte_writer w(t->data_buffer + length, TS_PIECE_MAX - length);
        w.put_u16(SUFFIX_LENGTH);
        w.put_u16(GDS_SUFFIX);
        if (!w.ok()) TU_FATAL(ws, fn, kModule);
        length = static_cast<uint16_t>(length + SUFFIX_LENGTH);
        step = TS_STEP_DONE;
        result = TC_BUILD_COMPLETE;
        tc_trace(ws, TC_TRC_STATE, fn, completed, t->conn);
    }
    // Set last, because until server_piece has run this field holds the caller's own length.
    t->data_length = length;
    return result;
}

// A control MU has a small, bounded layout, so one that overflows TC_CMU_MAX is a programming
// error and fatal. The length is set only after that test.
void finish_cmu(ts_tws* ws, const zel::byte_writer& w, const char* fn) {
    if (!w.ok()) TU_FATAL(ws, fn, kModule);
    ts_common(ws)->cmu_length = static_cast<uint16_t>(w.size());
}

}  // namespace

// ---------------------------------------------------------------- distribution MUs

TC_EVENT ts_build_dmu(ts_tws* ws, TC_EVENT action, uint16_t* header_offset, uint32_t* server_start) {
    // The kind of unit is chosen afresh at each call from the loaded entry, while dmu_build_step
    // alone remembers how far it got. The same entry must therefore stay loaded, with its type and
    // restart point unchanged, from TC_BUILD_FIRST until TC_BUILD_COMPLETE.
    tc_scope fn(ws, "ts_build_dmu");
    tc_trace(ws, TC_TRC_FLOW, fn, "build action %hu", action);
    if (action != TC_BUILD_FIRST && action != TC_BUILD_NEXT && action != TC_BUILD_LAST) TU_FATAL(ws, fn, kModule);
    const ds_control_block* cb = loaded_cb(ws, fn);
    TC_EVENT result;
    // Tested before the restart point, so a report goes to the DRMU builder even when its entry
    // has one.
    if (cb->entry_type == static_cast<uint16_t>(DS_ENTRY_TYPE::REPORT)) {
        // A report is always sent whole, also when its MU_ID is resumed.
        *server_start = 1;
        // header_offset is not passed on and stays as the caller left it: a DRMU asks for no
        // server data.
        result = ts_build_drmu(ws, action);
    } else if (cb->restart_structure != DS_RESTART_NONE) {
        result = ts_build_dcmu(ws, action, header_offset, server_start);
    } else {
        result = ts_build_dtmu(ws, action, header_offset, server_start);
    }
    return fn.ret(result);
}

// Builds one piece per call. With both objects present the calls run: TC_BUILD_FIRST for the
// header, answered TC_BUILD_MORE; TC_BUILD_NEXT for the agent object, answered
// TC_BUILD_SERVER_NEXT; then server segments, the final one with TC_BUILD_LAST, answered
// TC_BUILD_COMPLETE if the suffix fits.
TC_EVENT ts_build_dtmu(ts_tws* ws, TC_EVENT action, uint16_t* header_offset, uint32_t* server_start) {
    tc_scope fn(ws, "ts_build_dtmu");
    tws* t = ts_common(ws);
    const ds_control_block* cb = loaded_cb(ws, fn);
    uint16_t& step = ws->ts.dmu_build_step;
    // The first call puts the step back, so a unit that was refused or given up half-way has no
    // effect on this one.
    if (action == TC_BUILD_FIRST) {
        *server_start = 1;
        step = TS_STEP_TRANSPORT;
    }
    uint16_t length = 0;
    switch (step) {
    case TS_STEP_TRANSPORT: {
        tc_trace(ws, TC_TRC_STATE, fn, "DTMU build started : Transport prefix : conn %hu", t->conn);
        zel::byte_writer w(t->data_buffer, TS_PIECE_MAX);
        if (!dtmu_header(ws, cb, w, fn)) return fn.ret(refuse(ws, TS_SENSE_OBJECT_ERROR, fn));
        length = static_cast<uint16_t>(w.size());
        // Moved on only after the header has been built. Whether there is an agent object at all
        // is left to end_of_piece.
        step = TS_STEP_AGENT;
        break;
    }
    case TS_STEP_AGENT:
        tc_trace(ws, TC_TRC_STATE, fn, "DTMU continues : Agent_object : conn %hu", t->conn);
        if (!agent_piece(ws, cb, 0, &length, fn)) return fn.ret(refuse(ws, TS_SENSE_OBJECT_ERROR, fn));
        step = TS_STEP_SERVER_FIRST;
        break;
    case TS_STEP_SERVER_FIRST:
        tc_trace(ws, TC_TRC_STATE, fn, "DTMU continues : Start Server Object : conn %hu", t->conn);
        length = server_piece(ws, action, true, fn);
        break;
    case TS_STEP_SERVER_MORE:
        tc_trace(ws, TC_TRC_STATE, fn, "DTMU continues : Continue Server Object : conn %hu", t->conn);
        length = server_piece(ws, action, false, fn);
        break;
    case TS_STEP_SUFFIX:
        // Nothing to add here: length stays 0 and end_of_piece writes the suffix at the start of
        // the buffer.
        tc_trace(ws, TC_TRC_STATE, fn, "DTMU build continues with DS Suffix : conn %hu", t->conn);
        break;
    default:
        // A further call after TS_STEP_DONE ends here, as does a step that belongs to another kind
        // of unit.
        TU_FATAL(ws, fn, kModule);
    }
    TC_EVENT result = end_of_piece(ws, cb, length, header_offset, "DTMU build completed : conn %hu", fn);
    return fn.ret(result);
}

// Resumes a distribution behind what the partner already holds. The first piece is a continuation
// prefix in place of the header; the pieces after it start at the structure where the transfer
// broke off, or at the next one if that structure had arrived whole.
TC_EVENT ts_build_dcmu(ts_tws* ws, TC_EVENT action, uint16_t* header_offset, uint32_t* server_start) {
    tc_scope fn(ws, "ts_build_dcmu");
    tws* t = ts_common(ws);
    const ds_control_block* cb = loaded_cb(ws, fn);
    uint16_t& step = ws->ts.dmu_build_step;
    // The restart point is read afresh at every call; what a call learns
    // about it stays with that call.
    const uint16_t restart = cb->restart_structure;
    // 0 means that nothing of the structure arrived, DS_BYTES_COMPLETE that all of it did, and a
    // value between is the number of bytes the partner has. The copy may be raised to
    // DS_BYTES_COMPLETE below; the entry itself is not changed.
    uint32_t held = cb->restart_bytes;
    if (restart != DS_STRUCT_HEADER && restart != DS_STRUCT_AGENT && restart != DS_STRUCT_SERVER)
        TU_FATAL(ws, fn, kModule);
    // The header is only ever restarted after it arrived whole.
    if (restart == DS_STRUCT_HEADER && held != DS_BYTES_COMPLETE) TU_FATAL(ws, fn, kModule);

    if (action == TC_BUILD_FIRST) {
        *server_start = 1;
        // The restart point is tested against the stored objects on the first call, before the
        // prefix is written, because the prefix tells the partner where the data will resume.
        step = TS_STEP_CONTINUATION;
        if (held != 0 && held != DS_BYTES_COMPLETE && restart == DS_STRUCT_AGENT) {
            uint32_t size = 0;
            if (tu_agt_obj_size(t, &cb->agent_ufid, &size) != 0) {
                tc_trace(ws, TC_TRC_FAIL, fn, "dropping out owing to error accessing Agent Object");
                return fn.ret(refuse(ws, TS_SENSE_OBJECT_ERROR, fn));
            }
            // With 500 bytes held of a 500-byte object nothing is left to send, so the agent
            // object counts as complete and the unit goes on with the server object.
            if (size <= held) held = DS_BYTES_COMPLETE;
        } else if (held != 0 && held != DS_BYTES_COMPLETE && restart == DS_STRUCT_SERVER) {
            // Positions in the server object count from 1: with 1000 bytes held, reading resumes
            // at 1001, which is also what *server_start tells the caller.
            int16_t rc = gs_init_read(ws, t->gs_handle, &cb->server_ufid, held + 1);
            if (rc == FS_GS_OK) {
                // The read was opened only to test the restart point.
                (void)gs_term_read(ws, t->gs_handle);
                *server_start = held + 1;
            } else if (rc == FS_GS_BEYOND_END) {
                tc_trace(ws, TC_TRC_STATE, fn, "Tried to start off end of Server Object - reset length to0xffffffff");
                // The partner has the whole server object, so just the suffix follows the prefix.
                // *server_start keeps its 1, and no server data is asked for.
                held = DS_BYTES_COMPLETE;
            } else {
                // A missing object or missing data gets a sense code of its own; other failures of
                // the read count as an object error.
                uint32_t sense = (rc == FS_GS_NO_OBJECT || rc == FS_GS_NO_DATA) ? TS_SENSE_SERVER_UNAVAILABLE
                                                                                : TS_SENSE_OBJECT_ERROR;
                char name[FS_NAME_SIZE] = {};
                // The message names no file when there is none.
                (void)db_ufid_getname(ws, &cb->server_ufid, 0, 0, name);
                name[FS_NAME_SIZE - 1] = '\0';
                co_log2(ws, TS_MSG_SERVER_RESTART, 0, 0, nullptr, "%hx|%s", static_cast<uint16_t>(rc), name);
                tc_chk_store(t);
                return fn.ret(refuse(ws, sense, fn));
            }
        }
    }

    uint16_t length = 0;
    switch (step) {
    case TS_STEP_CONTINUATION: {
        tc_trace(ws, TC_TRC_STATE, fn, "DCMU build started : Continuation_prefix : conn %hu", t->conn);
        const int16_t instance = dmu_instance(ws, cb, fn);
        tc_trace(ws, TC_TRC_STATE, fn, "MU_ID %ld", cb->entry_mu_id);
        tc_trace(ws, TC_TRC_STATE, fn, "instance %hu", static_cast<uint16_t>(instance));
        zel::byte_writer w(t->data_buffer, TS_PIECE_MAX);
        zel::byte_writer::length_mark ll;
        w.open_length16(ll);
        w.put_u16(GDS_CONTINUATION_PREFIX);
        put_mu_id(w, cb->entry_mu_id);
        put_instance(w, instance);
        // The position goes out for a structure held in part. With nothing held it is sent from
        // its start, and with all of it held the next structure follows, so in both cases there is
        // no position to give. For 1000 bytes held the value is 1001, again with four zero bytes
        // in front.
        if (held != 0 && held != DS_BYTES_COMPLETE) {
            // The partner's position of the first byte sent again.
            tc_trace(ws, TC_TRC_STATE, fn, "restart byte %ld", static_cast<int64_t>(held) + 1);
            w.put_u8(10);
            w.put_u8(T_RESTART_POSITION);
            w.put_u32(0);
            w.put_u32(held + 1);
        }
        w.close(ll);
        // At most 4 + 6 + 4 + 10 = 24 bytes, so a failure here does not depend on the distribution
        // and is fatal.
        if (!w.ok()) TU_FATAL(ws, fn, kModule);
        length = static_cast<uint16_t>(w.size());
        if (held != DS_BYTES_COMPLETE)
            step = restart;
        else
            step = restart == DS_STRUCT_HEADER ? TS_STEP_AGENT
                   : restart == DS_STRUCT_AGENT ? TS_STEP_SERVER_FIRST
                                                : TS_STEP_SUFFIX;
        break;
    }
    case TS_STEP_AGENT: {
        tc_trace(ws, TC_TRC_STATE, fn, "DCMU build continues with Agent Object : conn %hu", t->conn);
        // Applies to the agent object alone: after a restart at the header it is sent from offset
        // 0. With 200 bytes held, offset 200 is the partner's byte 201. An agent object found
        // complete in the first call does not reach this step, since that call moved on to the
        // server object.
        const uint32_t offset = restart == DS_STRUCT_AGENT && held != DS_BYTES_COMPLETE ? held : 0;
        if (!agent_piece(ws, cb, offset, &length, fn))
            return fn.ret(refuse(ws, TS_SENSE_OBJECT_ERROR, fn));
        step = TS_STEP_SERVER_FIRST;
        break;
    }
    case TS_STEP_SERVER_FIRST:
        tc_trace(ws, TC_TRC_STATE, fn, "DCMU build continues with Server Object : conn %hu", t->conn);
        // The first segment sent here carries the structure's ID even when the data start in the
        // middle of the server object; the position in the prefix tells the partner where they
        // belong.
        length = server_piece(ws, action, true, fn);
        break;
    case TS_STEP_SERVER_MORE:
        tc_trace(ws, TC_TRC_STATE, fn, "DCMU build continues with more Server Object : conn %hu", t->conn);
        length = server_piece(ws, action, false, fn);
        break;
    case TS_STEP_SUFFIX:
        tc_trace(ws, TC_TRC_STATE, fn, "DCMU build continues with DS Suffix : conn %hu", t->conn);
        break;
    // TS_STEP_TRANSPORT is refused here too: a DCMU has no transport header.
    default:
        TU_FATAL(ws, fn, kModule);
    }
    TC_EVENT result = end_of_piece(ws, cb, length, header_offset, "DCMU build completed : conn %hu", fn);
    return fn.ret(result);
}

// Packs as much as fits into each piece, so a small report takes a single call. A report of 32767
// bytes takes three: the headers, the report alone, then the suffix.
TC_EVENT ts_build_drmu(ts_tws* ws, TC_EVENT action) {
    tc_scope fn(ws, "ts_build_drmu");
    tws* t = ts_common(ws);
    const ds_control_block* cb = loaded_cb(ws, fn);
    uint16_t& step = ws->ts.dmu_build_step;
    // The stored condition report goes out unchanged in one piece: it must
    // lie within the entry and fit a piece of its own.
    std::span<const uint8_t> stored = ds_cb_variable(t->sl_entry_buf, t->sl_entry_len);
    const uint16_t report_length = cb->report_length;
    // Tested at each call, before anything is written. The limit also ensures progress: a report
    // that did not fit behind the headers fits the empty piece of the next call.
    if (report_length > stored.size() || report_length > TS_PIECE_MAX) {
        tc_trace(ws, TC_TRC_LIMIT, fn, "condition report of %hu bytes, %lu stored", report_length,
                 static_cast<uint32_t>(stored.size()));
        return fn.ret(refuse(ws, TS_SENSE_OBJECT_ERROR, fn));
    }

    // One writer serves the whole call, so its room and size count the headers, the report and the
    // suffix together.
    zel::byte_writer w(t->data_buffer, TS_PIECE_MAX);
    if (action == TC_BUILD_FIRST) {
        // Both agents are written without a substitute, so an entry that lacks either is fatal.
        if (cb->origin_agent.length == 0 || !(cb->presence & DS_PRESENT_REPORT_AGENT)) TU_FATAL(ws, fn, kModule);
        const ds_names& origin = cb->origin_names;
        const ds_names& report_to = cb->report_to_names;
        tc_trace(ws, TC_TRC_STATE, fn, "DRMU build started : Report_prefix : conn %hu", t->conn);
        const int16_t instance = dmu_instance(ws, cb, fn);
        const int16_t hop_count = dmu_hop_count(ws, cb, fn);
        tc_trace(ws, TC_TRC_STATE, fn, "MU_ID %ld", cb->entry_mu_id);
        tc_trace(ws, TC_TRC_STATE, fn, "instance %hu", static_cast<uint16_t>(instance));
        tc_trace(ws, TC_TRC_STATE, fn, "hop count %hu", static_cast<uint16_t>(hop_count));
        put_prefix(w, GDS_REPORT_PREFIX, hop_count, cb->entry_mu_id, instance);

        tc_trace(ws, TC_TRC_STATE, fn, "DRMU continues with Report_command : conn %hu", t->conn);
        zel::byte_writer::length_mark ll;
        w.open_length16(ll);
        w.put_u16(GDS_REPORT_COMMAND);
        // Kind 2 leaves out capacity, which the set for a DTMU includes.
        put_services(ws, w, 0x02, cb, 2);
        put_tp_name(ws, w, 0x04, cb->report_agent, fn);
        put_name_pair(ws, w, 0x06, cb->reporting_names.rgn, cb->reporting_names.ren);
        put_time(ws, w, 0x09, cb->report_time);
        w.close(ll);

        tc_trace(ws, TC_TRC_STATE, fn, "DRMU continues with Report-To_DSU_User : conn %hu", t->conn);
        w.open_length16(ll);
        w.put_u16(GDS_REPORT_TO);
        // The DSU pair is written in any case, the user pair only when one is stored.
        put_name_pair(ws, w, 0x01, report_to.rgn, report_to.ren);
        if (named(report_to.dgn)) put_name_pair(ws, w, 0x02, report_to.dgn, report_to.den);
        w.close(ll);

        tc_trace(ws, TC_TRC_STATE, fn, "DRMU continues with Report_information : conn %hu", t->conn);
        w.open_length16(ll);
        w.put_u16(GDS_REPORT_INFORMATION);
        // The origin travels only where it differs from the report-to names.
        if (ts_compare_dsu(ws, dsu_of(origin), dsu_of(report_to)) != 0 ||
            ts_compare_user(ws, user_of(origin), user_of(report_to)) != 0) {
            put_name_pair(ws, w, 0x06, origin.rgn, origin.ren);
            if (named(origin.dgn)) put_name_pair(ws, w, 0x07, origin.dgn, origin.den);
        }
        put_sequence_and_time(ws, w, 0x08, cb);
        if (cb->agent_correlation_length != 0) put_correlation(ws, w, 0x0A, cb, fn);
        put_tp_name(ws, w, 0x0B, cb->origin_agent, fn);
        // Left out when not stored, unlike in a DTMU, where the origin agent takes its place.
        if (cb->presence & DS_PRESENT_DEST_AGENT) put_tp_name(ws, w, 0x0C, cb->dest_agent, fn);
        if (named(cb->receiver_names.rgn)) put_name_pair(ws, w, 0x10, cb->receiver_names.rgn, cb->receiver_names.ren);
        w.close(ll);
        // A few hundred bytes at most: these headers always fit a piece.
        if (!w.ok()) TU_FATAL(ws, fn, kModule);
        // Set once the headers are whole. A later call skips the block above and starts with an
        // empty buffer.
        step = TS_STEP_SNACR;
    } else if (step != TS_STEP_SNACR && step != TS_STEP_SUFFIX) {
        // A call that is not the first must find the report or the suffix outstanding; one after
        // TS_STEP_DONE is fatal.
        TU_FATAL(ws, fn, kModule);
    }

    // The report goes in whole or waits for the next piece. While it waits, the step keeps the
    // suffix back as well.
    if (step == TS_STEP_SNACR && w.room() >= report_length) {
        tc_trace(ws, TC_TRC_STATE, fn, "DRMU continues with SNACR : conn %hu", t->conn);
        w.put_bytes(stored.data(), report_length);
        step = TS_STEP_SUFFIX;
    }
    TC_EVENT result = TC_BUILD_MORE;
    // Also true in a call that has just the suffix left; the writer is then empty and the piece is
    // four bytes long.
    if (step == TS_STEP_SUFFIX && w.size() < SUFFIX_FITS_BELOW) {
        tc_trace(ws, TC_TRC_STATE, fn, "DRMU continues with DS_Suffix : conn %hu", t->conn);
        w.put_u16(SUFFIX_LENGTH);
        w.put_u16(GDS_SUFFIX);
        step = TS_STEP_DONE;
        result = TC_BUILD_COMPLETE;
        tc_trace(ws, TC_TRC_STATE, fn, "DRMU build complete : conn %hu", t->conn);
    }
    t->data_length = static_cast<uint16_t>(w.size());
    return fn.ret(result);
}

// ---------------------------------------------------------------- control MUs

uint16_t ts_build_cqmu(ts_tws* ws, int32_t mu_id, int16_t instance) {
    tc_scope fn(ws, "ts_build_cqmu");
    // Starts again at the front of cmu_buffer, as the other control MU builders do, so the caller
    // must be done with one control MU before it builds the next. This one is 4 + 6 + 4 = 14
    // bytes.
    zel::byte_writer w(ts_common(ws)->cmu_buffer, TC_CMU_MAX);
    zel::byte_writer::length_mark ll;
    w.open_length16(ll);
    w.put_u16(GDS_CQMU);
    put_mu_id(w, mu_id);
    put_instance(w, instance);
    w.close(ll);
    finish_cmu(ws, w, fn);
    tc_trace(ws, TC_TRC_STATE, fn, "CQMU generated : MU_ID %ld inst %hd", mu_id, instance);
    return fn.ret(uint16_t{0});
}

// Names the MU_ID without an instance, which makes 4 + 6 = 10 bytes.
uint16_t ts_build_prmu(ts_tws* ws, int32_t mu_id) {
    tc_scope fn(ws, "ts_build_prmu");
    zel::byte_writer w(ts_common(ws)->cmu_buffer, TC_CMU_MAX);
    zel::byte_writer::length_mark ll;
    w.open_length16(ll);
    w.put_u16(GDS_PRMU);
    put_mu_id(w, mu_id);
    w.close(ll);
    finish_cmu(ws, w, fn);
    tc_trace(ws, TC_TRC_STATE, fn, "PRMU generated : MU_ID %ld", mu_id);
    return fn.ret(uint16_t{0});
}

// reset_time must not be null: it is encoded and then read again for the trace. The unit takes 4 +
// 6 + 11 = 21 bytes for a UTC time and 23 with a zone offset.
uint16_t ts_build_rrmu(ts_tws* ws, int32_t next_mu_id, const tc_date_time* reset_time) {
    tc_scope fn(ws, "ts_build_rrmu");
    zel::byte_writer w(ts_common(ws)->cmu_buffer, TC_CMU_MAX);
    zel::byte_writer::length_mark ll;
    zel::byte_writer::length_mark l;
    w.open_length16(ll);
    w.put_u16(GDS_RRMU);
    put_mu_id(w, next_mu_id);
    w.open_length8(l);
    w.put_u8(T_RESET_TIME);
    // The writer's failure is sticky and tested once by the caller.
    (void)ts_bld_time(ws, reset_time, w);
    // The inner length is closed before the outer one, so that the structure's length covers the
    // finished time subfield.
    w.close(l);
    w.close(ll);
    finish_cmu(ws, w, fn);
    // Here t is the reset time and not the common workspace as in the distribution builders.
    const tc_date_time& t = *reset_time;
    tc_trace(ws, TC_TRC_STATE, fn,
             "RRMU generated : next MU_ID %ld reset time %2.2hu/%2.2hu/%4.4hu %2.2hu:%2.2hu:%2.2hu.%2.2hu conn %hu",
             next_mu_id, t.day, t.month, t.year, t.hour, t.minute, t.second, t.hundredths, ts_common(ws)->conn);
    return fn.ret(uint16_t{0});
}

uint16_t ts_build_semu(ts_tws* ws, int32_t mu_id, int16_t instance, uint32_t report_code) {
    tc_scope fn(ws, "ts_build_semu");
    zel::byte_writer w(ts_common(ws)->cmu_buffer, TC_CMU_MAX);
    zel::byte_writer::length_mark ll;
    w.open_length16(ll);
    w.put_u16(GDS_SEMU);
    w.put_u8(6);
    w.put_u8(T_REPORT_CODE);
    w.put_u32(report_code);
    // A MU_ID of 0 stands for none: MU_ID and instance are then both left out, whatever the
    // instance argument holds, and the unit shrinks from 20 to 10 bytes.
    if (mu_id != 0) {
        put_mu_id(w, mu_id);
        put_instance(w, instance);
    }
    w.close(ll);
    finish_cmu(ws, w, fn);
    tc_trace(ws, TC_TRC_STATE, fn, "SEMU generated : MU_ID %ld inst %hd conn %hu", mu_id, instance,
             ts_common(ws)->conn);
    return fn.ret(uint16_t{0});
}

// ---------------------------------------------------------------- encoders

uint16_t ts_bld_name(ts_tws* ws, const char group[8], const char element[8], zel::byte_writer& out) {
    // Writes group and element as two parts of types 1 and 2 and returns the bytes they take: 3
    // and 8 characters give 5 + 10 = 15. An empty half still goes out, as two bytes of length and
    // type.
    tc_scope fn(ws, "ts_bld_name");
    const char* halves[2] = {group, element};
    uint16_t total = 0;
    for (uint8_t i = 0; i < 2; ++i) {
        tc_trace(ws, TC_TRC_FAIL, fn, i == 0 ? "XL026: Calling co_xlate for RGN/DGN" : "XL027: Calling co_xlate for REN/DEN");
        // A name of eight characters fills its field and has no terminating zero, so the search is
        // bounded.
        const uint16_t n = static_cast<uint16_t>(strnlen(halves[i], 8));
        uint8_t converted[8] = {};
        // The length is the same on both sides, so the translated name fits the eight bytes of
        // converted. A name that cannot be translated is fatal.
        if (co_xlate(ws, converted, CO_CS_SNADS, n, halves[i], CO_CS_LOCAL, n, 1) != 0) TU_FATAL(ws, fn, kModule);
        out.put_u8(static_cast<uint8_t>(n + 2));
        out.put_u8(static_cast<uint8_t>(i + 1));
        out.put_bytes(converted, n);
        total = static_cast<uint16_t>(total + n + 2);
    }
    return fn.ret(total, "return data = %hu");
}

// Two bytes of year, six of one byte each and a zone mark make 9 bytes; an offset adds hours and
// minutes for 11. The value returned is this count, whether or not the writer had room.
uint16_t ts_bld_time(ts_tws* ws, const tc_date_time* time, zel::byte_writer& out) {
    tc_scope fn(ws, "ts_bld_time");
    out.put_u16(time->year);
    for (uint16_t part : {time->month, time->day, time->hour, time->minute, time->second, time->hundredths})
        out.put_u8(static_cast<uint8_t>(part));
    const int16_t zone_hours = time->zone_hours;
    const int16_t zone_minutes = time->zone_minutes;
    // An offset of zero is written as the single Z byte, not as a plus sign with two zeros.
    if (zone_hours == 0 && zone_minutes == 0) {
        out.put_u8(0xE9);   // Z: UTC
        return fn.ret(uint16_t{9}, "return data = %hu");
    }
    if (zone_hours < 0 || zone_minutes < 0) {
        // Hours and minutes must point the same way, since one sign byte covers both. -3 and -30
        // go out as 0x60, 3, 30, and 0 with -30 as 0x60, 0, 30; a mixed pair such as -3 and 30 is
        // fatal.
        if (zone_hours > 0 || zone_minutes > 0) TU_FATAL(ws, fn, kModule);
        out.put_u8(0x60);   // -
        out.put_u8(static_cast<uint8_t>(-zone_hours));
        out.put_u8(static_cast<uint8_t>(-zone_minutes));
    } else {
        out.put_u8(0x4E);   // +
        out.put_u8(static_cast<uint8_t>(zone_hours));
        out.put_u8(static_cast<uint8_t>(zone_minutes));
    }
    return fn.ret(uint16_t{11}, "return data = %hu");
}

// Writes three bytes per service: number, qualifier and value, so 12 for kind 1 and 9 for kinds 2
// and 9. *count gets the number of services, not of bytes.
void ts_add_service(ts_tws* ws, zel::byte_writer& out, const ds_control_block* cb, uint16_t* count, uint16_t kind) {
    tc_scope fn(ws, "ts_add_service");
    struct entry {
        uint8_t number;
        uint8_t value;
    };
    const ds_service_params& s = cb->service_params;
    const ds_report_services& r = cb->report_services;
    const entry distribution[] = {{1, s.priority}, {2, s.protection}, {3, s.capacity}, {4, s.security}};
    // Capacity is left out here, and security keeps its number 4 rather than moving up to 3.
    const entry report[] = {{1, s.priority}, {2, s.protection}, {4, s.security}};
    const entry report_services[] = {{1, r.priority}, {2, r.protection}, {4, r.security}};
    // Points into one of the three local arrays above, so it must not outlive this call.
    std::span<const entry> entries;
    if (kind == 1)
        entries = distribution;
    else if (kind == 2)
        entries = report;
    else if (kind == 9)
        entries = report_services;
    else
        TU_FATAL(ws, fn, kModule);
    for (const entry& e : entries) {
        out.put_u8(e.number);
        out.put_u8(SERVICE_QUALIFIER);
        out.put_u8(e.value);
    }
    *count = static_cast<uint16_t>(entries.size());
}

namespace {

// Each 8-byte half compared as a string of at most 8 characters.
int compare_pairs(const char a[16], const char b[16]) {
    // The break leaves the inner loop alone, so the second half is compared even when the first
    // ends early. Bytes behind a zero do not count: two halves that hold AB, a zero and then
    // different leftovers are equal.
    for (int half = 0; half < 16; half += 8) {
        for (int i = half; i < half + 8; ++i) {
            // Compared as unsigned, so that characters above 0x7F sort after the others whatever
            // the sign of char.
            const auto x = static_cast<unsigned char>(a[i]);
            const auto y = static_cast<unsigned char>(b[i]);
            if (x != y) return x - y;
            if (x == 0) break;
        }
    }
    return 0;
}

}  // namespace

// Zero means equal. The builders test for that alone and do not use the sign.
int ts_compare_dsu(ts_tws* ws, const char a[16], const char b[16]) {
    tc_scope fn(ws, "ts_compare_dsu");
    return fn.ret(compare_pairs(a, b), "return data = %d");
}

// The same comparison over the user half; it has its own name so that the trace shows which pair
// was compared.
int ts_compare_user(ts_tws* ws, const char a[16], const char b[16]) {
    tc_scope fn(ws, "ts_compare_user");
    return fn.ret(compare_pairs(a, b), "return data = %d");
}
