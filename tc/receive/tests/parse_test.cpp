// The receive parser on whole units: golden units of every type the receive
// side takes give the control block (compared byte for byte against an image
// written from the layout) and the workspace fields; the same units cut into
// segments at every position, and at every byte, give the same outcome; and
// a table of malformed units gives the result, condition report and message
// each must give. Everything runs on a workspace attached to a real node, so
// the MU_ID lookups, the name translation and the log are real.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tc/formats/ds_control_block.h"
#include "tc/receive/moxtrprs.h"
#include "tc/receive/moxtrsna.h"
#include "tc/receive/tests/support/golden_units.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"
#include "tests/support/raw_bytes.h"

namespace {

using namespace rcv_feed;

// A control-block image written field by field at the layout's offsets
// (little-endian integers, names in ASCII, TP names as received).
struct cb_image {
    // Bytes that no setter touches stay zero, and the comparison covers the whole block, so an
    // image also states which fields must be zero.
    bytes b;
    explicit cb_image(size_t n) : b(n, 0) {}
    // Every setter ends up here, and at() throws on an offset past the image, so a wrong offset or
    // a length too small for its entries stops the test instead of writing elsewhere.
    cb_image& u8(size_t at, uint8_t v) {
        b.at(at) = v;
        return *this;
    }
    // Low byte first: 0x157F at 0x062 puts 7F at 0x062 and 15 at 0x063. u32 builds on this the
    // same way, low half first.
    cb_image& u16(size_t at, uint16_t v) {
        return u8(at, static_cast<uint8_t>(v)).u8(at + 1, static_cast<uint8_t>(v >> 8));
    }
    cb_image& u32(size_t at, uint32_t v) {
        return u16(at, static_cast<uint16_t>(v)).u16(at + 2, static_cast<uint16_t>(v >> 16));
    }
    // Writes exactly the bytes given and clears nothing behind them. Setting a shorter value over
    // a longer one would leave the longer one's tail in place.
    cb_image& raw(size_t at, const bytes& v) {
        for (size_t i = 0; i < v.size(); ++i) u8(at + i, v[i]);
        return *this;
    }
    // No terminator or blank padding is written; a short name is followed by the zeros the image
    // began with.
    cb_image& text(size_t at, const std::string& s) { return raw(at, bytes(s.begin(), s.end())); }
    // A two-byte length, two bytes left as they are, then the name at offset 4. The seven bytes of
    // ORIGAGT at 0x0B8 give 7 there and the name from 0x0BC.
    cb_image& agent(size_t at, const bytes& name) {
        return u16(at, static_cast<uint16_t>(name.size())).raw(at + 4, name);
    }
    // Each field takes 16 bits, one after the other, so nine of them fill 18 bytes. A negative
    // zone hour goes through the cast as two's complement: -5 becomes 0xFFFB.
    cb_image& time(size_t at, std::initializer_list<int> fields) {
        for (int f : fields) {
            u16(at, static_cast<uint16_t>(f));
            at += 2;
        }
        return *this;
    }
    // Four slots of eight bytes, 32 in all, which is also the size of one destination entry. An
    // empty group or user leaves its slot zero.
    cb_image& names(size_t at, const std::string& rgn, const std::string& ren, const std::string& dgn = "",
                    const std::string& den = "") {
        return text(at, rgn).text(at + 8, ren).text(at + 16, dgn).text(at + 24, den);
    }
    cb_image& services(size_t at, const bytes& v) { return raw(at, v); }
};

// What every control block the parser creates holds before the parse.
cb_image created(size_t length, uint16_t type) {
    // A zeroed image of the full final length, so the callers must add the room for destination
    // entries or for the carried report themselves.
    cb_image i(length);
    i.u16(0x000, 1).u16(0x002, 1).u32(0x008, 0xFFFFFFFF).u16(0x03A, 0xFFFF).text(0x04C, "CONN1");
    // The type at 0x08C is 1 for the DTMU images and 2 for the DRMU image.
    i.u32(0x068, 0xFFFFFFFF).u32(0x074, 0xFFFFFFFF).u32(0x080, 0xFFFFFFFF).u16(0x08C, type);
    // Default service bytes. A unit that names its own service overwrites them in its image; the
    // minimal and server-only images keep these values.
    i.services(0x094, hex("F0 10 00 01"));
    // The second group of service bytes is expected in type 1 blocks alone; in the DRMU image
    // these three bytes stay zero.
    if (type == 1) i.services(0x313, hex("F0 10 01"));
    return i;
}

// The block for the unit with every optional part. It has five destination entries of 32 bytes
// behind the 944-byte fixed part, and it also serves as the base for the suspended block and for
// both DCMU results.
cb_image dtmu_full_image() {
    cb_image i = created(944 + 5 * 32, 1);
    // 0x05C holds the MU_ID. 0x062 and 0x064 hold the restart point: 0x157F with 0xFFFFFFFF says
    // that the suffix has arrived and the unit is complete.
    i.u32(0x05C, 7).u16(0x062, 0x157F).u32(0x064, 0xFFFFFFFF).u16(0x08E, 0xF).u16(0x090, 5);
    i.services(0x094, hex("70 30 18 20"));
    i.names(0x098, "NETA", "NODEA", "GRP1", "USER1").agent(0x0B8, ebcdic("ORIGAGT")).u32(0x0C4, 42);
    // The last two fields are the zone, here plus 2 hours 30 minutes.
    i.time(0x0C8, {2025, 12, 31, 10, 30, 45, 50, 2, 30});
    // The length 5 at 0x0DC counts the five bytes at 0x0E0; nothing behind them is filled in.
    i.u16(0x0DC, 5).raw(0x0E0, hex("0102030405")).agent(0x160, ebcdic("DSTAGT"));
    i.names(0x16C, "NETR", "NODER", "RGRP", "RUSER").agent(0x18C, ebcdic("RPTAGT"));
    i.raw(0x310, hex("800000")).services(0x313, hex("80 30 20"));
    i.agent(0x318, ebcdic("SERVER01")).u32(0x324, 100000).u32(0x374, 5);
    // The entries start at 944 and step by 32: 944, 976, 1008, 1040, 1072. The DSU names are
    // repeated for each of its users, so NETB NODEB stands in three entries, while a destination
    // without users (NETC NODEC) gets one entry with zero group and user.
    i.names(944, "NETB", "NODEB", "G1", "U1").names(976, "NETB", "NODEB", "G1", "U2");
    i.names(1008, "NETB", "NODEB", "G2", "U3").names(1040, "NETC", "NODEC").names(1072, "NETD", "NODED", "G4", "U4");
    return i;
}

// The smallest accepted DTMU. The MU_ID at 0x05C stays zero because the unit has none, and the
// services stay as created() set them.
cb_image dtmu_minimal_image() {
    cb_image i = created(944 + 32, 1);
    i.u16(0x062, 0x157F).u32(0x064, 0xFFFFFFFF).u16(0x090, 1);
    i.names(0x098, "N1", "N2").agent(0x0B8, ebcdic("AG1")).u32(0x0C4, 1);
    i.time(0x0C8, {2024, 2, 29, 23, 59, 59, 99, 0, 0}).u32(0x374, 1).names(944, "NETB", "NODEB");
    return i;
}

// Differs from the minimal block in having a MU_ID and a destination user, and in a time zone west
// of UTC, which checks that a negative hour is stored with its sign.
cb_image dtmu_server_only_image() {
    cb_image i = created(944 + 32, 1);
    i.u32(0x05C, 8).u16(0x062, 0x157F).u32(0x064, 0xFFFFFFFF).u16(0x090, 2);
    i.names(0x098, "NETA", "NODEA").agent(0x0B8, ebcdic("AG2")).u32(0x0C4, 2);
    i.time(0x0C8, {2024, 2, 29, 23, 59, 59, 99, -5, 0}).u32(0x374, 1).names(944, "NETB", "NODEB", "G1", "U1");
    return i;
}

cb_image drmu_full_image() {
    // A DRMU has no destination entries. The carried condition report takes their place at 944, so
    // the length follows the report's size.
    cb_image i = created(944 + kDrmuReport.size(), 2);
    i.u32(0x05C, 9).u16(0x062, 0x157F).u32(0x064, 0xFFFFFFFF).u16(0x08E, 0xC).u16(0x090, 3);
    i.services(0x094, hex("D0 30 00 01"));
    // The report-to user stands for the origin user, which the report
    // information does not name; its origin DSU and agent replace the others.
    i.names(0x098, "NETO", "NODEO", "GRP1", "USER1").agent(0x0B8, ebcdic("OAGT")).u32(0x0C4, 16);
    i.time(0x0C8, {2024, 2, 29, 23, 59, 59, 99, 0, 0}).agent(0x160, ebcdic("DAGT"));
    i.names(0x16C, "NETA", "NODEA", "GRP1", "USER1").agent(0x18C, ebcdic("RAGT"));
    i.names(0x378, "NETR", "NODER").time(0x388, {2024, 2, 29, 23, 59, 59, 99, -5, 0});
    // The length stored here counts the whole report structure with its LL and ID, because the
    // bytes copied to 944 include them.
    i.names(0x39C, "NETX", "NODEX").u16(0x3AC, static_cast<uint16_t>(kDrmuReport.size()));
    i.raw(944, kDrmuReport);
    return i;
}

// The offsets at which two images differ, for a readable failure.
std::string differences(const bytes& got, const bytes& want) {
    std::string out;
    if (got.size() != want.size())
        out += "length " + std::to_string(got.size()) + " instead of " + std::to_string(want.size()) + "; ";
    int shown = 0;
    // Only the common length is compared, so a block of the wrong size is reported by the length
    // line above without reading past the shorter one. After twelve differing bytes the listing
    // stops.
    for (size_t i = 0; i < std::min(got.size(), want.size()) && shown < 12; ++i) {
        if (got[i] == want[i]) continue;
        char line[64];
        std::snprintf(line, sizeof line, "0x%03zX: %02X not %02X; ", i, got[i], want[i]);
        out += line;
        ++shown;
    }
    return out;
}

// A control block that a DCMU's MU_ID names, as the reception machine reads
// it back before the DCMU's records reach the parser: the full DTMU's, its
// agent object begun.
void load_suspended(tr_tws* ws) {
    cb_image i = dtmu_full_image();
    // Puts the restart point inside the agent object (0x1573) with 100 bytes held, where the full
    // image has the suffix. The golden dcmu_restart goes on from 101, the next byte.
    i.u16(0x062, 0x1573).u32(0x064, 100);
    tws* c = tr_common(ws);
    std::memcpy(c->sl_entry_buf, i.b.data(), i.b.size());
    // The block is 944 + 160 = 1104 bytes, well inside the 16-bit length field.
    c->sl_entry_len = static_cast<uint16_t>(i.b.size());
    // An id other than 0xFFFF, the value the control unit test expects when a unit has no control
    // block.
    c->cur_sl_id = 3;
}
// Passed to feed as its hook. It decides by mu_type, so it works only once the preparser has set
// the type; for the other types it leaves the buffer alone.
void load_if_dcmu(tr_tws* ws) {
    if (ws->tr.mu_type == RCV_MU_DCMU) load_suspended(ws);
}

// One accepted unit with everything it must leave behind. The table fills it by position, so a new
// field has to go at the end or every row must change.
struct golden {
    const char* name;
    unit u;
    // Compared after folded(), so the same list holds however the unit was cut: the first, middle
    // and last pieces of an object count as one WHOLE.
    std::vector<TC_EVENT> results;   // folded
    bytes control_block;
    int32_t mu_id;
    int16_t instance;
    uint32_t restart_position;      // the DCMUs'
};

// The order matters to the tests, because they feed all units through one workspace: each unit
// meets what the one before it left behind, and a field that is not reset shows up in the next
// comparison.
std::vector<golden> golden_dmus() {
    cb_image dcmu = dtmu_full_image();   // the suspended block, its suffix now arrived
    std::vector<golden> g;
    g.push_back({"dtmu_full", dtmu_full(),
                 {TC_RCV_HEADER_PARSED, TC_RCV_AGENT_WHOLE, TC_RCV_SERVER_WHOLE, TC_RCV_SUFFIX},
                 dtmu_full_image().b, 7, 1, 0});
    g.push_back(
        {"dtmu_minimal", dtmu_minimal(), {TC_RCV_HEADER_PARSED, TC_RCV_SUFFIX}, dtmu_minimal_image().b, 0, 0, 0});
    g.push_back({"dtmu_server_only", dtmu_server_only(), {TC_RCV_HEADER_PARSED, TC_RCV_SERVER_WHOLE, TC_RCV_SUFFIX},
                 dtmu_server_only_image().b, 8, 3, 0});
    g.push_back({"drmu_full", drmu_full(), {TC_RCV_HEADER_PARSED, TC_RCV_SUFFIX}, drmu_full_image().b, 9, 2, 0});
    // A DCMU gives no TC_RCV_HEADER_PARSED in its list. Its control block is loaded beforehand,
    // and the finished block is the full DTMU's again, with the restart point moved on to the
    // suffix.
    g.push_back({"dcmu_restart", dcmu_restart(), {TC_RCV_AGENT_WHOLE, TC_RCV_SERVER_WHOLE, TC_RCV_SUFFIX}, dcmu.b, 7,
                 2, 101});
    // Here the agent object is absent, and the restart position must come out as 1 when the unit
    // does not state one.
    g.push_back({"dcmu_no_position", dcmu_no_position(), {TC_RCV_SERVER_WHOLE, TC_RCV_SUFFIX}, dcmu.b, 7, 3, 1});
    return g;
}

// The object data of a unit as the writers must receive them.
bytes object_data(const unit& u, uint16_t id) {
    // Takes the first structure with this ID and drops its four bytes of LL and ID. The golden
    // units are uncut, so its data is in one piece.
    for (const bytes& g : u)
        if (id_of(g) == id) return bytes(g.begin() + 4, g.end());
    // A unit without the object must leave the writer's bytes empty, so the comparison also
    // catches data delivered for an object that was not sent.
    return {};
}

// The object pieces the writers must be told of, read from the records
// alone: a structure in one segment is whole, else a first piece, middles
// and a last.
std::vector<TC_EVENT> expected_pieces(const std::vector<bytes>& recs) {
    // Both arrays share one index order: 0 first, 1 middle, 2 last, 3 whole.
    constexpr TC_EVENT agent[] = {TC_RCV_AGENT_FIRST, TC_RCV_AGENT_MIDDLE, TC_RCV_AGENT_LAST, TC_RCV_AGENT_WHOLE};
    constexpr TC_EVENT server[] = {TC_RCV_SERVER_FIRST, TC_RCV_SERVER_MIDDLE, TC_RCV_SERVER_LAST,
                                   TC_RCV_SERVER_WHOLE};
    std::vector<TC_EVENT> out;
    bool starts = true;
    // Kept over the records of one structure, since a continuation carries only its LL and no ID.
    uint16_t id = 0;
    for (const bytes& r : recs) {
        // The top bit of the LL says that another segment of the same structure follows.
        const bool more = (r.at(0) & 0x80) != 0;
        if (starts) id = id_of(r);
        // Three segments have the bit set, set and clear, which gives 0, 1, 2: first, middle,
        // last. A single segment with the bit clear gives 3, whole.
        const int which = starts ? (more ? 0 : 3) : (more ? 1 : 2);
        // Header structures and the suffix match neither ID and add nothing to the list, but they
        // still move the segment state on.
        if (id == 0x1573) out.push_back(agent[which]);
        if (id == 0x1574) out.push_back(server[which]);
        starts = !more;
    }
    return out;
}
std::vector<TC_EVENT> pieces_of(const std::vector<TC_EVENT>& results) {
    std::vector<TC_EVENT> out;
    // Selects by enum range, so it depends on the agent and server events standing together
    // between TC_RCV_AGENT_FIRST and TC_RCV_SERVER_WHOLE. An unrelated event added between them
    // would be counted as a piece.
    for (TC_EVENT e : results)
        if (e >= TC_RCV_AGENT_FIRST && e <= TC_RCV_SERVER_WHOLE) out.push_back(e);
    return out;
}

struct parse_test : rcv_parse_fixture {
    std::vector<TC_EVENT> want_pieces;   // of the records the last run fed
    // Cuts the unit, works out the pieces expected from that cut, then feeds it. want_pieces
    // belongs to the latest run, so an outcome must be checked before the next run.
    outcome run(const unit& u, const cutter& cut) {
        const std::vector<bytes> recs = records(u, cut);
        want_pieces = expected_pieces(recs);
        return feed(ws, recs, load_if_dcmu);
    }

    void expect_golden(const golden& g, const outcome& o) {
        EXPECT_EQ(o.preparse, TC_RCV_GOT_DMU);
        // Folding hides how the objects were cut; the next check compares the unfolded pieces, so
        // both the overall sequence and every single piece are covered.
        EXPECT_EQ(folded(o.results), g.results);
        EXPECT_EQ(pieces_of(o.results), want_pieces);
        EXPECT_EQ(o.control_block, g.control_block) << differences(o.control_block, g.control_block);
        // The writers' bytes must equal the uncut data, which shows that no continuation LL
        // slipped into an object and that no byte was lost at a cut.
        EXPECT_EQ(o.agent, object_data(g.u, 0x1573));
        EXPECT_EQ(o.server, object_data(g.u, 0x1574));
        EXPECT_EQ(common->mu_id, g.mu_id);
        EXPECT_EQ(common->mu_instance, g.instance);
        EXPECT_EQ(common->muid_index, -1);
        // An accepted unit leaves no condition report and no sense code behind.
        EXPECT_EQ(common->snacr_len, 0);
        EXPECT_EQ(common->sense_code, 0u);
        EXPECT_EQ(ws->tr.header_parsed, 1);
        EXPECT_EQ(ws->tr.prev_gds_id, 0x157F);
        // The parser must again expect the start of a structure; otherwise the first record of the
        // next unit would be taken for a continuation.
        EXPECT_EQ(ws->tr.first_segment, 1);
        // Looked at for DCMUs alone; the 0 in the other golden rows is a filler and is not
        // compared.
        if (ws->tr.mu_type == RCV_MU_DCMU) {
            EXPECT_EQ(ws->tr.restart_position, g.restart_position);
        }
        // The destination scratch is clean after every destination.
        EXPECT_EQ(ws->tr.user_entry_stored, 0);
        // Comparing the raw bytes covers every member at once. It also fixes the size of the
        // scratch at 32 bytes, because vectors of different length are unequal.
        EXPECT_EQ(raw_scratch(), bytes(32, 0));
    }
    bytes raw_scratch() const {
        const auto* p = reinterpret_cast<const uint8_t*>(&ws->tr.scratch_dest);
        return bytes(p, p + sizeof ws->tr.scratch_dest);
    }
};

TEST_F(parse_test, golden_units_give_their_control_blocks_and_fields) {
    for (const golden& g : golden_dmus()) {
        SCOPED_TRACE(g.name);
        // The log position is taken before the run, so the check sees this unit's lines and not
        // those of an earlier one: an accepted unit logs nothing.
        const size_t from = log_size();
        expect_golden(g, run(g.u, whole()));
        EXPECT_EQ(log_since(from), "");
    }
}

TEST_F(parse_test, golden_units_cut_anywhere_give_the_same_outcome) {
    for (const golden& g : golden_dmus()) {
        SCOPED_TRACE(g.name);
        // Two extreme cuts that apply to all structures together. The loop after them cuts one
        // structure at a time in two.
        const struct {
            const char* name;
            cutter cut;
        } cuts[] = {{"every byte its own segment", every_byte()}, {"empty first and last segments", bare_ends()}};
        for (const auto& c : cuts) {
            SCOPED_TRACE(c.name);
            expect_golden(g, run(g.u, c.cut));
        }
        for (size_t i = 0; i < g.u.size(); ++i) {
            // Counts the data alone, without the four bytes of LL and ID, because the cutters
            // measure segments in data bytes.
            const size_t data = g.u[i].size() - 4;
            // Structures that must come in one segment would be refused when cut, as the malformed
            // table shows for the prefix and the suffix. With fewer than two data bytes there is
            // no position inside the data.
            if (one_segment(id_of(g.u[i])) || data < 2) continue;
            // Runs from 1 to data - 1, so both segments have data: ten data bytes give nine cuts.
            // Empty segments are left to the bare_ends cutter above.
            for (size_t at = 1; at < data; ++at) {
                SCOPED_TRACE("structure " + std::to_string(i) + " cut after data byte " + std::to_string(at));
                const outcome o = run(g.u, split(i, at));
                expect_golden(g, o);
                // Ends the test at the first failing position; otherwise one fault would be
                // reported again for nearly every later cut.
                if (HasFailure()) return;
            }
        }
    }
}

// A header structure sent in several segments is reassembled under one LL
// that counts the whole structure; the continuations' LLs are not kept.
TEST_F(parse_test, segmented_transport_command_is_reassembled_under_one_length) {
    const unit u = dtmu_full();
    const bytes& command = u[1];
    const size_t n = command.size() - 4;
    // The sizes 5, n - 12 and 7 add up to n. The subtraction is unsigned, so the command must have
    // more than 12 data bytes. An empty list leaves a structure uncut.
    const cutter three = [&](size_t i, const bytes&) {
        return i == 1 ? std::vector<size_t>{5, n - 12, 7} : std::vector<size_t>{};
    };
    const std::vector<bytes> recs = records(u, three);
    // Cutting one structure into three adds two records.
    ASSERT_EQ(recs.size(), u.size() + 2);
    // The prefix is put in place twice: here for the preparser, which finds the unit type, and
    // again as record 0 of the loop, where the parser takes it into the header.
    put_record(ws, recs[0]);
    ASSERT_EQ(tr_preparser(ws), TC_RCV_GOT_DMU);
    // Record 0 is the prefix and 1 to 3 are the command's segments. Each must ask for more data,
    // since the destination list that ends the header has not come yet.
    for (size_t i = 0; i < 4; ++i) {
        put_record(ws, recs[i]);
        ASSERT_EQ(tr_parser(ws), TC_RCV_MORE_DATA) << i;
    }
    const bytes area(ws->tr.header_area, ws->tr.header_area + ws->tr.header_fill);
    // The command must stand in the area as if it had arrived uncut: its original LL, which counts
    // all of it, then ID and data. The first segment's own LL counted just nine bytes.
    EXPECT_EQ(area, join(u[0], command));
}

TEST_F(parse_test, control_units_leave_their_fields_in_the_workspace) {
    struct case_t {
        const char* name;
        bytes record;
        TC_EVENT result;
        uint16_t mu_type;
        int32_t mu_id;
        int16_t instance;
        uint32_t sense;
    } cases[] = {
        {"cqmu", cqmu(), TC_RCV_GOT_CQMU, RCV_MU_CQMU, 5, 1, 0},
        {"prmu", prmu(), TC_RCV_GOT_PRMU, RCV_MU_PRMU, 6, 0, 0},
        {"semu", semu(), TC_RCV_GOT_SEMU, RCV_MU_SEMU, 4, 1, 0x08790002},
        {"semu without MU_ID", semu_without_muid(), TC_RCV_GOT_SEMU, RCV_MU_SEMU, 0, 0, 0x10030000},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        common->sense_code = 0;
        // A leftover length put there on purpose, so the later check that it is 0 proves a SEMU
        // clears it. For the other types neither it nor the sense code is checked.
        common->snacr_len = 33;
        const outcome o = feed(ws, {c.record});
        EXPECT_EQ(o.preparse, c.result);
        EXPECT_EQ(ws->tr.mu_type, c.mu_type);
        EXPECT_EQ(common->mu_id, c.mu_id);
        EXPECT_EQ(common->mu_instance, c.instance);
        EXPECT_EQ(common->muid_index, -1);
        // A control unit has no control block, so the id is 0xFFFF and the entry length 0.
        EXPECT_EQ(common->cur_sl_id, 0xFFFF);
        EXPECT_EQ(common->sl_entry_len, 0);
        if (c.mu_type == RCV_MU_SEMU) {
            EXPECT_EQ(common->sense_code, c.sense);
            EXPECT_EQ(common->snacr_len, 0);
        }
    }
}

TEST_F(parse_test, rrmu_time_in_each_form_reaches_the_workspace) {
    struct case_t {
        const char* name;
        bytes time;
        // Nine fields, the last two being the zone's hours and minutes. For the row without a
        // zone, 07E8 02 1D 17 3B 3B 63 decodes to 2024, 2, 29, 23, 59, 59, 99, and both zone
        // fields come out as 0.
        std::vector<int16_t> decoded;
    } cases[] = {
        {"sign form", kPlusTime, {2025, 12, 31, 10, 30, 45, 50, 2, 30}},
        {"UTC form", kUtcTime, {2024, 2, 29, 23, 59, 59, 99, 0, 0}},
        {"no zone", hex("07E8 02 1D 17 3B 3B 63"), {2024, 2, 29, 23, 59, 59, 99, 0, 0}},
        {"minus", kMinusTime, {2024, 2, 29, 23, 59, 59, 99, -5, 0}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(ws, {rrmu(c.time)}).preparse, TC_RCV_GOT_RRMU);
        EXPECT_EQ(common->mu_id, 100);
        EXPECT_EQ(std::vector<int16_t>(ws->tr.resynch_time, ws->tr.resynch_time + 9), c.decoded);
        EXPECT_EQ(ws->tr.raw_resynch_length, c.time.size());
        bytes raw = c.time;
        // The received bytes must be kept as they came, with zeros up to the full field. Since the
        // cases share one workspace, the rest of a longer earlier time would show here.
        raw.resize(TR_RAW_RESYNCH_SIZE, 0);
        EXPECT_EQ(bytes(ws->tr.raw_resynch_time, ws->tr.raw_resynch_time + TR_RAW_RESYNCH_SIZE), raw);
    }
}

// ---------------------------------------------------------------- malformed units

bytes more(bytes r) {
    // Sets the more-segments bit in the LL's first byte and leaves the length: 0009 becomes 8009.
    // The argument is a copy, so the structure passed in can be used again uncut.
    r.at(0) |= 0x80;
    return r;
}
// Joins whole records in the order given, as they would arrive. Unlike records(), it does no
// cutting, so a row can hold sequences that no proper unit has.
template <typename... R>
std::vector<bytes> list(const R&... r) {
    return {r...};
}

// A malformed unit and all the traces of its refusal. The records are fed as they stand, and the
// one that breaks the unit must be the last in the list.
struct malformed {
    const char* name;
    std::vector<bytes> records;
    TC_EVENT preparse;
    TC_EVENT last;          // tr_parser's last result (TC_PARSE_ERROR), or the preparse's
    // Written as hex text and compared with the whole report in the workspace, length included.
    const char* report;     // the report left in the workspace; nullptr: none kept
    uint32_t sense;
    uint32_t msg;
    const char* text;       // part of the logged line
};

std::vector<malformed> malformed_units() {
    const unit d = dtmu_full();
    // References into the local units, in the order of their structures: prefix, transport
    // command, destination list, agent object, server object, suffix. They hold until the return,
    // and the rows copy the bytes.
    const bytes &P = d[0], &C = d[1], &D = d[2], &A = d[3], &S = d[4], &X = d[5];
    const unit r = drmu_full();
    const bytes &RP = r[0], &RC = r[1], &RT = r[2], &RI = r[3], &RS = r[4], &RO = r[5];
    const bytes minimal_command = dtmu_minimal()[1];
    const bytes C_tail(minimal_command.begin() + 4, minimal_command.end());   // no X'01' before X'02'
    // 4096 bytes with LL and ID, the largest command taken. Three of them and the prefix still fit
    // the header area; the fourth passes 16384.
    const bytes big_command = gds(0x1571, bytes(4092, 0x40));
    const bytes long_agent = more(gds(0x1573, bytes(30000, 1)));
    // The tail's own LL does not count towards the object's length: 30004 + 2998 = 33002.
    const bytes agent_tail = join(hex("0BB8"), bytes(2998, 2));   // 3000 bytes with its LL: 33002 in all
    // 6004 bytes with LL and ID; the tail adds 5265 data bytes, which makes 11269, one more than
    // the limit.
    const bytes long_list_head = more(gds(0x1572, bytes(6000, 3)));
    const bytes long_list_tail = join(hex("1493"), bytes(5265, 3));   // 5267 bytes: 11269 in all
    // Three subfields of 4, 6 and 5 bytes and the four of LL and ID make 19. The instance has
    // three bytes here; with two, the prefix would have the largest allowed length, 18.
    const bytes prefix_19 = gds(0x1570, join(lt(0x01, hex("0005")), lt(0x03, hex("00000007")), lt(0x06, hex("000100"))));
    // A report opens with its LL, the ID 1532 and a 06 7D subfield with the code, 10 bytes in all.
    // A length refusal may add a 04 03 subfield holding the limit, so 000E ends in 0012 for 18 or
    // in 2C04 for 11268. In the row with the second transport command that subfield holds the
    // structure's ID, 1571, instead. A null report can still go with a sense code, as in the rows
    // where the preparser fails.
    return {
        {"three-byte first record", {hex("0003 15")}, TC_RCV_PREPARSE_FAILED, TC_RCV_PREPARSE_FAILED, nullptr, 0,
         40615, "too short"},
        {"unknown unit ID", {gds(0x1577, hex("0301 02"))}, TC_RCV_GOT_UNKNOWN, TC_RCV_GOT_UNKNOWN,
         "000A 1532 067D 100C0001", 0x100C0001, 40449, "unknown ID 5495"},
        {"MU_ID without instance", {gds(0x1570, join(lt(0x01, hex("0005")), lt(0x03, hex("00000007"))))},
         TC_RCV_PREPARSE_FAILED, TC_RCV_PREPARSE_FAILED, nullptr, 0, 40456, "MU_ID 7 and MU instance 0"},
        {"prefix of 19 bytes", {prefix_19}, TC_RCV_PREPARSE_FAILED, TC_RCV_PREPARSE_FAILED, nullptr, 0x100B0006, 40609,
         "prefix of the DTMU with MU_ID 0 on connection CONN1 is not valid: report code 100b0006"},
        {"CQMU with MU_ID 0", {gds(0x1579, join(lt(0x03, hex("00000000")), lt(0x06, hex("0001"))))},
         TC_RCV_PREPARSE_FAILED, TC_RCV_PREPARSE_FAILED, nullptr, 0x100B000F, 40457, "MU_ID 0 in the CQMU"},
        {"RRMU with 2001-02-29", {rrmu(hex("07D1 02 1D 00 00 00 00 E9"))}, TC_RCV_PREPARSE_FAILED,
         TC_RCV_PREPARSE_FAILED, nullptr, 0x100B0002, 40459, "CONN1"},
        {"segmented transport prefix", list(more(P)), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0010", 0x100B0010, 40452, "Structure 1570 of the DTMU with MU_ID 7"},
        {"first segment of 3 bytes", list(P, hex("0003 15")), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0007", 0x100B0007, 40453, "Structure 3 of the DTMU"},
        {"repeated prefix before the header's end", list(P, C, P), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0003", 0x100B0003, 40450, "Structure 1570 occurs more than once"},
        // A repeated prefix goes through the checks of any prefix first.
        {"repeated prefix of 19 bytes", list(P, C, prefix_19), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000E 1532 067D 100B0006 0403 0012", 0x100B0006, 40454, "Structure 1570 of the DTMU with MU_ID 7 on "
         "connection CONN1 has length 19, outside the allowed range (largest 18)"},
        {"repeated prefix, segmented", list(P, C, more(P)), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0010", 0x100B0010, 40452, "Structure 1570 of the DTMU with MU_ID 7 on connection CONN1 "
         "was segmented"},
        {"repeated report prefix before the header's end", list(RP, RC, RT, RP), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0003", 0x100B0003, 40450, "Structure 157c occurs more than once in the DRMU"},
        {"repeated continuation prefix", list(dcmu_restart()[0], dcmu_restart()[0]), TC_RCV_GOT_DMU,
         TC_PARSE_ERROR, "000A 1532 067D 100B0003", 0x100B0003, 40450, "Structure 157b occurs more than once"},
        {"transport command after the destination list", list(P, C, D, C), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0003", 0x100B0003, 40450, "Structure 1571 occurs more than once"},
        {"second transport command before the destination list", list(P, C, C, D), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000E 1532 067D 100B0003 0403 1571", 0x100B0003, 40610,
         "header of the DTMU with MU_ID 7 on connection CONN1 is not valid: report code 100b0003"},
        {"transport command of 4097 bytes", list(P, gds(0x1571, bytes(4093, 0x40))), TC_RCV_GOT_DMU,
         TC_PARSE_ERROR, "000E 1532 067D 100B0006 0403 1000", 0x100B0006, 40454, "has length 4097"},
        {"header past the header area", list(P, big_command, big_command, big_command, big_command),
         TC_RCV_GOT_DMU, TC_PARSE_ERROR, "000E 1532 067D 100B0006 0403 4000", 0x100B0006, 40454,
         "(largest 16384)"},
        {"destination list of 11269 bytes", list(P, C, long_list_head, long_list_tail), TC_RCV_GOT_DMU,
         TC_PARSE_ERROR, "000E 1532 067D 100B0006 0403 2C04", 0x100B0006, 40454, "has length 11269"},
        {"agent object before the destination list", list(P, C, A), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0001", 0x100B0001, 40451, "Structure 1572 is missing"},
        {"unknown structure before the header's end", list(P, C, gds(0x1599, hex("01"))), TC_RCV_GOT_DMU,
         TC_PARSE_ERROR, "000A 1532 067D 100B0001", 0x100B0001, 40451, "structure 1599 arrived"},
        {"X'1580' before the header's end", list(P, gds(0x1580, hex("01"))), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0001", 0x100B0001, 40451, "structure 1580 arrived"},
        {"X'1580' after X'1580'", list(P, C, D, gds(0x1580, hex("01")), gds(0x1580, hex("01"))), TC_RCV_GOT_DMU,
         TC_PARSE_ERROR, "000A 1532 067D 100B0014", 0x100B0014, 40455, "Structure 1580 may not follow structure 1580"},
        {"agent object of 4 bytes", list(P, C, D, gds(0x1573, {})), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0006", 0x100B0006, 40454, "(largest 0)"},
        {"agent object's first segment of 4 bytes", list(P, C, D, more(gds(0x1573, {}))), TC_RCV_GOT_DMU,
         TC_PARSE_ERROR, "000A 1532 067D 100B0006", 0x100B0006, 40454, "(largest 0)"},
        {"agent object past 32767 bytes", list(P, C, D, long_agent, agent_tail), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000E 1532 067D 100B0006 0403 7FFF", 0x100B0006, 40454, "has length 33002"},
        {"second agent object", list(P, C, D, A, A), TC_RCV_GOT_DMU, TC_PARSE_ERROR, "000A 1532 067D 100B0003",
         0x100B0003, 40450, "Structure 1573 occurs"},
        {"second server object", list(P, C, D, S, S), TC_RCV_GOT_DMU, TC_PARSE_ERROR, "000A 1532 067D 100B0003",
         0x100B0003, 40450, "Structure 1574 occurs"},
        {"agent object after the server object", list(P, C, D, S, A), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0014", 0x100B0014, 40455, "Structure 1573 may not follow structure 1574"},
        {"server object of 4 bytes", list(P, C, D, gds(0x1574, {})), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0006", 0x100B0006, 40454, "Structure 1574"},
        {"suffix before the header's end", list(P, C, X), TC_RCV_GOT_DMU, TC_PARSE_ERROR, "000A 1532 067D 100B0001",
         0x100B0001, 40451, "Structure 1572 is missing"},
        {"suffix of 5 bytes", list(P, C, D, gds(0x157F, hex("00"))), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000E 1532 067D 100B0006 0403 0004", 0x100B0006, 40454, "has length 5"},
        {"segmented suffix", list(P, C, D, more(X)), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0010", 0x100B0010, 40452, "Structure 157f"},
        {"segmented report-to", list(RP, RC, more(RT)), TC_RCV_GOT_DMU, TC_PARSE_ERROR, "000A 1532 067D 100B0010",
         0x100B0010, 40452, "Structure 1583 of the DRMU with MU_ID 9"},
        {"supplemental information before the report", list(RP, RC, RT, RI, RO), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0001", 0x100B0001, 40451, "Structure 1532 is missing"},
        {"report suffix before the report", list(RP, RC, RT, RI, X), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0001", 0x100B0001, 40451, "structure 157f arrived"},
        {"second condition report", list(RP, RC, RT, RI, RS, RS), TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "000A 1532 067D 100B0003", 0x100B0003, 40450, "Structure 1532 occurs"},
        {"condition report of 9 bytes", list(RP, RC, RT, RI, hex("0009 1532 067D 0879 00")), TC_RCV_GOT_DMU,
         TC_PARSE_ERROR, "000E 1532 067D 100B0006 0403 7FFF", 0x100B0006, 40454, "has length 9"},
        {"priority the node does not take", list(P, gds(0x1571, join(lt(0x02, hex("01C009")), C_tail)), D),
         TC_RCV_GOT_DMU, TC_PARSE_ERROR, "000F 1532 067D 10030017 0503 01C009", 0x10030017, 40463,
         "Service parameter 1 c0 9 of the DTMU"},
        {"restart position 0", list(gds(0x157B, join(lt(0x03, hex("00000007")), lt(0x06, hex("0002")),
                                                     lt(0x02, hex("00000000 00000000"))))),
         TC_RCV_GOT_DMU, TC_PARSE_ERROR,
         "0022 1532 067D 100B000F 0403 0002 0A03 00000000FFFFFFFF 0A03 0000000000000000", 0x100B000F, 40610,
         "header of the DCMU with MU_ID 7 on connection CONN1 is not valid: report code 100b000f"},
        {"segmented continuation prefix", list(more(dcmu_restart()[0])), TC_RCV_GOT_DMU,
         TC_PARSE_ERROR, "000A 1532 067D 100B0010", 0x100B0010, 40452, "Structure 157b of the DCMU"},
    };
}

TEST_F(parse_test, malformed_units_give_their_report_message_and_result) {
    for (const malformed& m : malformed_units()) {
        SCOPED_TRACE(m.name);
        // Cleared for each row, because a refusal leaves its code and report in the workspace and
        // a row that expects none would find the last one's.
        common->sense_code = 0;
        common->snacr_len = 0;
        const size_t from = log_size();
        const outcome o = feed(ws, m.records, load_if_dcmu);
        EXPECT_EQ(o.preparse, m.preparse);
        // When the preparser ends the unit, the last result is the preparser's own, so those rows
        // name the same event twice.
        EXPECT_EQ(o.last(), m.last);
        if (m.report) {
            EXPECT_EQ(bytes(common->snacr_buf, common->snacr_buf + common->snacr_len), hex(m.report));
        } else {
            EXPECT_EQ(common->snacr_len, 0);
        }
        EXPECT_EQ(common->sense_code, m.sense);
        EXPECT_LE(common->snacr_len, TR_SNACR_MAX_LENGTH);
        EXPECT_TRUE(logged_since(from, m.msg, m.text)) << log_since(from);
        // A refusal ends the unit at the record that broke it.
        if (m.last == TC_PARSE_ERROR) {
            // The refusal must come at the last record and not earlier, which also proves that the
            // records before it were accepted.
            EXPECT_EQ(o.records_taken, m.records.size());
        }
    }
}

// Each length limit taken at its largest value and refused one byte above
// it: the header structures the parser limits itself, the agent object and
// the condition report a DRMU carries (stored whole at 944 + 32767 bytes).
TEST_F(parse_test, structures_at_their_largest_length_are_taken_one_byte_more_is_refused) {
    const unit m = dtmu_minimal();
    const unit r = drmu_full();
    // Names of eight characters, the longest that fit a slot, make one pair 22 bytes long.
    const auto eight = [](const char* a, const char* b) { return name_pair(0x01, a, b); };
    // 4096: the minimal command (34 bytes) and 4062 bytes of unknown
    // subfields, fifteen of 255 and one of 237.
    bytes command = bytes(m[1].begin() + 4, m[1].end());
    // lt() adds two bytes to its data, so each subfield has 255 bytes and fifteen have 3825. With
    // the last one of 237 that is 4062, and 34 + 4062 = 4096.
    for (int i = 0; i < 15; ++i) command = join(command, lt(0x1F, bytes(253, 1)));
    const bytes command_4096 = gds(0x1571, join(command, lt(0x1F, bytes(235, 1))));
    // 11268: two destinations of one DSU and 255 users, 22 bytes each.
    bytes destination = eight("NETBNETB", "NODEBNOD");
    for (int u = 0; u < 255; ++u) destination = join(destination, name_pair(0x02, "GROUPGRP", "USERUSER"));
    // One DSU and 255 users are 256 pairs of 22 bytes, 5632 in all. Two such destinations and the
    // four bytes of LL and ID make 11268.
    const bytes list_11268 = gds(0x1572, join(destination, destination));
    // 4 + 22 + 22 = 48. The next one adds a single zero byte to reach 49.
    const bytes report_to_48 = gds(0x1583, join(eight("NETANETA", "NODEANOD"), name_pair(0x02, "GRP1GRP1", "USR1USR1")));
    const bytes report_to_49 = gds(0x1583, join(eight("NETANETA", "NODEANOD"), name_pair(0x02, "GRP1GRP1", "USR1USR1"),
                                                hex("00")));
    const bytes agent_head = more(gds(0x1573, bytes(30000, 1)));   // 30004
    // The LL 0ACD is 2765, two more than the 2763 data bytes; 30004 + 2763 = 32767. The tail after
    // it has one byte more and reaches 32768.
    const bytes agent_tail_32767 = join(hex("0ACD"), bytes(2763, 2));
    const bytes agent_tail_32768 = join(hex("0ACE"), bytes(2764, 2));
    // 4 bytes of LL and ID, 6 of the sense subfield and 32757 of filler make 32767.
    const bytes report_32767 = gds(0x1532, join(hex("067D 08790002"), bytes(32757, 3)));
    const bytes report_head = more(gds(0x1532, join(hex("067D 08790002"), bytes(29990, 3))));   // 30000
    // 30000 + 2768 = 32768, reached only with the second segment, so the limit has to be applied
    // to the sum and not to each segment.
    const bytes report_tail_32768 = join(hex("0AD2"), bytes(2768, 3));
    // The shortest report taken: LL, ID and the sense subfield, with nothing behind them.
    const bytes report_10 = hex("000A 1532 067D 08790002");
    const unit d = dtmu_full();
    struct case_t {
        const char* name;
        std::vector<bytes> records;
        std::vector<TC_EVENT> results;
        size_t entry_length;   // the control block's; 0: not looked at
        const char* report;    // for a refusal
    } cases[] = {
        {"transport command of 4096", list(m[0], command_4096, m[2], m[3]), {TC_RCV_HEADER_PARSED, TC_RCV_SUFFIX},
         944 + 32, nullptr},
        {"destination list of 11268", list(m[0], m[1], list_11268, m[3]), {TC_RCV_HEADER_PARSED, TC_RCV_SUFFIX},
         944 + 510 * 32, nullptr},
        {"report-to of 48", list(r[0], r[1], report_to_48, r[3], r[4], r[6]), {TC_RCV_HEADER_PARSED, TC_RCV_SUFFIX},
         944 + kDrmuReport.size(), nullptr},
        {"report-to of 49", list(r[0], r[1], report_to_49), {TC_PARSE_ERROR}, 0, "000E 1532 067D 100B0006 0403 0030"},
        {"agent object of 32767", list(d[0], d[1], d[2], agent_head, agent_tail_32767, d[5]),
         {TC_RCV_HEADER_PARSED, TC_RCV_AGENT_FIRST, TC_RCV_AGENT_LAST, TC_RCV_SUFFIX}, 0, nullptr},
        {"agent object of 32768", list(d[0], d[1], d[2], agent_head, agent_tail_32768),
         {TC_RCV_HEADER_PARSED, TC_RCV_AGENT_FIRST, TC_PARSE_ERROR}, 0, "000E 1532 067D 100B0006 0403 7FFF"},
        {"condition report of 10", list(r[0], r[1], r[2], r[3], report_10, r[6]),
         {TC_RCV_HEADER_PARSED, TC_RCV_SUFFIX}, 944 + 10, nullptr},
        {"condition report of 32767", list(r[0], r[1], r[2], r[3], report_32767, r[6]),
         {TC_RCV_HEADER_PARSED, TC_RCV_SUFFIX}, 944 + 32767, nullptr},
        {"condition report of 32768", list(r[0], r[1], r[2], r[3], report_head, report_tail_32768), {TC_PARSE_ERROR},
         0, "000E 1532 067D 100B0006 0403 7FFF"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        common->snacr_len = 0;
        const outcome o = feed(ws, c.records);
        // Compared without folding, so the objects sent in two segments must show as first and
        // last. In the refused agent object the first piece is already out when the second one
        // breaks the limit.
        EXPECT_EQ(o.results, c.results);
        if (c.entry_length) {
            EXPECT_EQ(o.control_block.size(), c.entry_length);
        }
        // Checked for the accepted structures too: at the largest length no report may be left.
        EXPECT_EQ(bytes(common->snacr_buf, common->snacr_buf + common->snacr_len),
                  c.report ? hex(c.report) : bytes{});
    }
}

// A prefix repeated before the header's end does not start a new header:
// the structures collected so far stay as they were.
TEST_F(parse_test, repeated_prefix_leaves_the_collected_header_alone) {
    const unit d = dtmu_full();
    const outcome o = feed(ws, list(d[0], d[1], d[0]));
    ASSERT_EQ(o.last(), TC_PARSE_ERROR);
    // The repeated prefix is neither appended nor allowed to restart the area, so the area still
    // holds exactly the first prefix and the command.
    EXPECT_EQ(bytes(ws->tr.header_area, ws->tr.header_area + ws->tr.header_fill), join(d[0], d[1]));
    EXPECT_EQ(ws->tr.header_parsed, 0);
}

// The DRMU's report is in the control block before its length is refused.
TEST_F(parse_test, short_drmu_report_is_copied_before_it_is_refused) {
    const unit r = drmu_full();
    const bytes report = hex("0009 1532 067D 0879 00");
    ASSERT_EQ(feed(ws, list(r[0], r[1], r[2], r[3], report)).last(), TC_PARSE_ERROR);
    const ds_control_block* cb = ds_cb(common->sl_entry_buf);
    // The length is stored as received, although 9 is below the 10 bytes a report needs; the entry
    // length grows with it to 953.
    EXPECT_EQ(cb->report_length, 9);
    EXPECT_EQ(common->sl_entry_len, 944 + 9);
    EXPECT_EQ(bytes(common->sl_entry_buf + 944, common->sl_entry_buf + 953), report);
}

// A server object has no length limit: one far longer than a GDS length can
// count arrives whole, its length never wrapping into a refusal.
TEST_F(parse_test, server_object_longer_than_a_length_field_arrives_whole) {
    const unit d = dtmu_full();
    const bytes head = more(gds(0x1574, bytes(30000, 9)));
    // The LL 7532 is 30002: two bytes of its own and 30000 of data. One segment stays below 32767,
    // but the four together come to 120000 data bytes, more than even a 16-bit count can hold.
    const bytes middle = more(join(hex("7532"), bytes(30000, 9)));
    const bytes tail = join(hex("7532"), bytes(30000, 9));
    const outcome o = feed(ws, list(d[0], d[1], d[2], head, middle, middle, tail, d[5]));
    // Both middle segments are reported separately, so a writer is called once for each segment.
    EXPECT_EQ(o.results, (std::vector<TC_EVENT>{TC_RCV_HEADER_PARSED, TC_RCV_SERVER_FIRST, TC_RCV_SERVER_MIDDLE,
                                                TC_RCV_SERVER_MIDDLE, TC_RCV_SERVER_LAST, TC_RCV_SUFFIX}));
    EXPECT_EQ(o.server.size(), 4 * 30000u);
}

}  // namespace

namespace {

// A connection name of 16 characters fills the arrival connection field
// without a terminator and leaves the MU_ID behind it alone.
TEST_F(parse_test, sixteen_character_connection_name_fills_the_arrival_field) {
    // Changes the name in the connection table itself, before the feed, since the block takes its
    // connection name from there. Exactly 16 bytes are copied, with no zero behind them.
    std::memcpy(common->ctl->conn[kConn].name, "CONNECTION16CHAR", 16);
    const outcome o = feed(ws, records(dtmu_server_only(), whole()));
    ASSERT_EQ(o.last(), TC_RCV_SUFFIX);
    const zeltest::raw cb = zeltest::raw::of(o.control_block);
    EXPECT_EQ(cb.text(0x04C, 16), "CONNECTION16CHAR");
    // The MU_ID at 0x05C directly follows the 16 bytes from 0x04C, so a terminator written behind
    // the name would damage it.
    EXPECT_EQ(cb.i32(0x05C), 8);
}

// A destination list of 1000 destination users, four destinations of 250,
// is reassembled from many records and stored whole; one user more is
// refused by the count limit.
TEST_F(parse_test, thousand_destination_users_are_stored_and_one_more_is_refused) {
    // Builds a minimal DTMU with another destination list. The extra users go to the last
    // destination, so list_of(1) has 3 * 250 + 251 = 1001 users.
    auto list_of = [](int extra) {
        bytes destinations;
        for (int d = 0; d < 4; ++d) {
            destinations = join(destinations, name_pair(0x01, "R" + std::to_string(d), "E"));
            const int users = 250 + (d == 3 ? extra : 0);
            for (int u = 0; u < users; ++u) destinations = join(destinations, name_pair(0x02, "G", "U"));
        }
        unit m = dtmu_minimal();
        m[2] = gds(0x1572, destinations);
        return m;
    };
    // Cuts the destination list alone, into segments of 100 data bytes and a remainder: 2050 bytes
    // would give twenty of 100 and one of 50. For an exact multiple the remainder is 0, and an
    // empty last segment ends the structure.
    const cutter every_100 = [](size_t i, const bytes& g) {
        if (i != 2) return std::vector<size_t>{};
        std::vector<size_t> sizes((g.size() - 4) / 100, 100);
        sizes.push_back((g.size() - 4) % 100);
        return sizes;
    };
    const outcome o = feed(ws, records(list_of(0), every_100));
    EXPECT_EQ(o.results, (std::vector<TC_EVENT>{TC_RCV_HEADER_PARSED, TC_RCV_SUFFIX}));
    // One 32-byte entry for each user; the four DSUs add none of their own.
    EXPECT_EQ(o.control_block.size(), 944u + 32000u);
    EXPECT_EQ(ds_cb(common->sl_entry_buf)->dest_count, 1000u);

    // The next blocks are built over the 32 KB this one left in the buffer:
    // each is still exactly its own image.
    for (const golden& g : golden_dmus()) {
        SCOPED_TRACE(g.name);
        expect_golden(g, run(g.u, whole()));
    }

    const outcome refused = feed(ws, records(list_of(1), every_100));
    EXPECT_EQ(refused.last(), TC_PARSE_ERROR);
    // The code 0x100B0003 and not 0x100B0006, the one for lengths, shows that the number of
    // destinations was refused and not the size of the list.
    EXPECT_EQ(tr_snacr_code(ws), 0x100B0003u);
}

}  // namespace

namespace {

// Until its suffix arrives a DTMU's block records its complete header and a
// DRMU's records nothing reached; the suffix marks either complete.
TEST_F(parse_test, restart_point_waits_for_the_suffix) {
    struct case_t {
        const char* name;
        unit u;
        uint16_t structure;
        // The value expected at 0x064: 0xFFFFFFFF says that the structure named at 0x062 is held
        // completely, 0 that nothing is.
        uint32_t held;
    } cases[] = {
        {"dtmu", dtmu_full(), 0x1572, 0xFFFFFFFF},
        {"drmu", drmu_full(), 0, 0},
    };
    // Not const, because the loop takes the suffix off each case's own unit.
    for (case_t& c : cases) {
        SCOPED_TRACE(c.name);
        c.u.pop_back();
        const outcome o = feed(ws, records(c.u, whole()));
        ASSERT_NE(o.last(), TC_PARSE_ERROR);
        const zeltest::raw cb = zeltest::raw::of(o.control_block);
        // The agent and server objects have been fed as well, yet the DTMU's block still names the
        // destination list, 0x1572: the parser itself does not move the restart point on for
        // object data.
        EXPECT_EQ(cb.u16(0x062), c.structure);
        EXPECT_EQ(cb.u32(0x064), c.held);
    }
}

}  // namespace
