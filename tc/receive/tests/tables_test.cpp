// The receive engine's trees and field handlers, run through ng_gen_prs_env
// as the parser runs them: golden headers and first records written by hand
// from the byte tables of the message units, each compared, byte for byte
// at the offsets of the control block's layout, with what the handlers
// stored; then tables of malformed fields with the result and the condition
// report each must give. The workspace is attached to a real node, so the
// MU_ID lookups and the messages are real.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/formats/ds_control_block.h"
#include "tc/receive/moxtrtbl.h"
#include "tc/receive/tests/support/rcv_parse_fixture.h"
#include "tc/receive/tests/support/record_feed.h"
#include "tc/send/tests/cmu_units.h"
#include "tests/support/node_fixture.h"
#include "tests/support/raw_bytes.h"
#include "zel_cursor.h"

namespace {

using bytes = std::vector<uint8_t>;
using cmu_units::hex;

// The parts go in as given, in order, with no length of their own. An empty part adds nothing,
// which command() relies on when its caller leaves an optional group of fields out.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
using rcv_feed::ebcdic;
using rcv_feed::gds;
using rcv_feed::lt;
// Agent names, correlation data and the images' name fields take the characters unchanged, while
// the DSU and user names sent in a pair go through ebcdic(). Swapping the two in a header would
// change the bytes that the stored names are compared with.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }
// A name pair subfield (DSU or user): X'01' first name, X'02' second.
bytes pair(uint8_t type, const std::string& first, const std::string& second) {
    // The inner subfields are built first, so that the outer L counts both. pair(0x01, "A", "B")
    // gives 08 01 03 01 C1 03 02 C2: two inner subfields of 3 bytes, and an outer L of 6 + 2 = 8.
    // The names may hold only capitals and digits, the letters that ebcdic() knows.
    return lt(type, cat({lt(0x01, ebcdic(first)), lt(0x02, ebcdic(second))}));
}

// ---------------------------------------------------------------- expected images

// A control-block image written at the offsets of the layout, little-endian.
struct image {
    // Whatever no setter touches is expected to be zero, so a handler that writes to a place it
    // should leave alone shows up as a difference.
    bytes b = bytes(DS_CB_MAX_SIZE, 0);
    image& u8(size_t at, uint8_t v) {
        // at() checks the offset, so a wrong one in a test throws instead of writing past the
        // image. The other setters end here and share the check.
        b.at(at) = v;
        return *this;
    }
    // The low byte goes first: 0x1572 at 0x062 becomes 72 at 0x062 and 15 at 0x063. Message fields
    // travel the other way round, high byte first, so a value must not be copied from a header
    // into an image with raw().
    image& u16(size_t at, uint16_t v) { return u8(at, v & 0xFF).u8(at + 1, static_cast<uint8_t>(v >> 8)); }
    // Two u16 halves, the low one first, keep the same byte order over four bytes.
    image& u32(size_t at, uint32_t v) {
        return u16(at, static_cast<uint16_t>(v)).u16(at + 2, static_cast<uint16_t>(v >> 16));
    }
    image& raw(size_t at, const bytes& v) {
        for (size_t i = 0; i < v.size(); ++i) u8(at + i, v[i]);
        return *this;
    }
    // An 8-byte name field, zero-padded.
    image& name(size_t at, const std::string& s) {
        // The field is cleared before the name goes in, so a short name set over a longer one
        // leaves no tail. The name itself is not cut: more than 8 characters would run into the
        // next field.
        raw(at, bytes(8, 0));
        return raw(at, text(s));
    }
    // ds_agent_name: length, 2 reserved, 8 name bytes.
    image& agent(size_t at, const std::string& s) {
        // The two reserved bytes at +2 are not written and keep what the image holds. With
        // "SERVER01" at 0x318 the length 8 is at 0x318 and the name fills 0x31C to 0x323, right up
        // to the server byte count at 0x324.
        u16(at, static_cast<uint16_t>(s.size()));
        raw(at + 4, bytes(8, 0));
        return raw(at + 4, text(s));
    }
    // ds_date_time: nine u16 fields.
    image& time(size_t at, std::initializer_list<int> fields) {
        // The position moves by two bytes per value given, so a full list of nine covers 18 bytes.
        // A negative zone part is stored in two's complement: -5 becomes 0xFFFB, bytes FB FF.
        for (int f : fields) {
            u16(at, static_cast<uint16_t>(f));
            at += 2;
        }
        return *this;
    }
    image& destination(uint32_t index, const std::string& rgn, const std::string& ren, const std::string& dgn = "",
                       const std::string& den = "") {
        // Entries follow the header without a gap, 32 bytes each, as four 8-byte names. Entry 0 is
        // at 944, entry 1 at 976 and entry 999 at 32912. The two user names default to empty,
        // which is how a destination without users is stored.
        const size_t at = DS_CB_HEADER_SIZE + 32 * index;
        return name(at, rgn).name(at + 8, ren).name(at + 16, dgn).name(at + 24, den);
    }
};

// The block as the parser creates it before a DTMU or DRMU header is parsed.
image created(bool dtmu) {
    image i;
    // These are the values that must survive a header which does not mention them. The tests copy
    // this image into the workspace before parsing and derive the expected image from it, so a
    // field added here is in both the input and the expectation.
    i.u16(0x000, 1).u16(0x002, 1).u32(0x008, 0xFFFFFFFF).u16(0x03A, 0xFFFF).raw(0x04C, text("CONN1"));
    i.u32(0x068, 0xFFFFFFFF).u32(0x074, 0xFFFFFFFF).u32(0x080, 0xFFFFFFFF);
    // Priority X'F0', protection X'10', capacity X'00' and security X'01' are in force until a
    // service-parameter field replaces them. A DTMU and a DRMU start with the same four.
    i.u8(0x094, 0xF0).u8(0x095, 0x10).u8(0x096, 0x00).u8(0x097, 0x01);
    if (dtmu) {
        // A DTMU also starts with parameters for the reports on it: priority, protection and
        // security at 0x313 to 0x315, without a capacity.
        i.u16(0x08C, 1).u8(0x313, 0xF0).u8(0x314, 0x10).u8(0x315, 0x01).u16(0x062, 0x1572).u32(0x064, 0xFFFFFFFF);
    } else {
        // A DRMU has 2 at 0x08C where a DTMU has 1. Its report parameters at 0x313 stay zero, and
        // the service-parameter test checks that they are still zero after the parse.
        i.u16(0x08C, 2);
    }
    return i;
}

// A condition report from its code and items, lengths counted here.
bytes snacr(const std::string& code, std::initializer_list<std::string> items) {
    // The body is put together first and LL goes in front at the end, because LL counts everything
    // behind it and itself. snacr("100B0001", {"0004"}) has 8 bytes of ID and code and a 4-byte
    // item 04 03 00 04, so LL is 8 + 4 + 2 = 14.
    bytes body = cat({hex("1532 067D"), hex(code)});
    for (const std::string& item : items) {
        // Items keep the order of the list and share the type X'03', so their position alone tells
        // a field's type from a limit or a received value. Their L counts itself and the type.
        const bytes data = hex(item);
        body = cat({body, {static_cast<uint8_t>(data.size() + 2), 0x03}, data});
    }
    bytes ll(2);
    // The 2 added here is LL's own size. Without it the expected report would be two short of the
    // one it is compared with.
    zel::byte_writer(ll.data(), ll.size()).put_u16(static_cast<uint16_t>(body.size() + 2));
    return cat({ll, body});
}

// Names the offsets at which two images differ, for failure output.
std::string differences(const bytes& want, const uint8_t* got, size_t n) {
    // Both sides must have n bytes. The text stops growing once it has passed 600 characters, so a
    // block that is wrong throughout does not flood the log; the first differences are the ones
    // shown.
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (want[i] == got[i]) continue;
        char line[64];
        std::snprintf(line, sizeof line, " 0x%03zX: want %02X got %02X;", i, want[i], got[i]);
        out += line;
        if (out.size() > 600) break;
    }
    return out;
}

// ---------------------------------------------------------------- fixture

// The parser's fixture: a receive task on CONN1 of the small node (LU 6.2).
struct rcv_tables : rcv_feed::rcv_parse_fixture {
    // Starts a unit as the preparser and the parser do: the MU type, and for
    // a header the control block in the workspace buffer.
    void start(RCV_MU_TYPE type, const image* block = nullptr) {
        // The pending destination and its user mark are cleared with the type, because a unit
        // refused in the middle of its destination list can leave them set. Without this the next
        // case would begin with a half-finished entry of the one before.
        ws->tr.mu_type = type;
        std::memset(&ws->tr.scratch_dest, 0, sizeof ws->tr.scratch_dest);
        ws->tr.user_entry_stored = 0;
        // Preparse tests pass no block, and the control-block buffer and its length are then left
        // as they were.
        if (block) {
            // The whole buffer is copied, not just the header, so that destination entries of an
            // earlier parse are wiped. destination_limits counts on this when it checks that the
            // space behind the last entry is zero.
            std::memcpy(common->sl_entry_buf, block->b.data(), DS_CB_MAX_SIZE);
            // The length starts at the bare header, and the tests expect it to grow by 32 for each
            // destination stored.
            common->sl_entry_len = DS_CB_HEADER_SIZE;
        }
    }
    // The data on an exactly sized heap copy, so that the sanitizer build
    // sees any read past it.
    int16_t parse(const snads_parse_row* tree, const bytes& data) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() ? data.size() : 1]);
        std::memcpy(copy.get(), data.data(), data.size());
        // The report area is emptied and filled with X'EE', so a report left by an earlier parse
        // cannot pass for the one this parse should write. report() reads no further than the
        // length, so no report reads as an empty vector.
        common->snacr_len = 0;
        std::memset(common->snacr_buf, 0xEE, TC_SNACR_BUFFER_SIZE);
        // The report goes to the same buffer and length that report() reads. The data length is
        // cut to 16 bits, so a header must stay under 65536 bytes; the longest one here, with 1001
        // destination entries, is well below that.
        return ng_gen_prs_env(ws, 0, common->snacr_buf, &common->snacr_len, copy.get(), tree, 0,
                              static_cast<uint16_t>(data.size()));
    }
    bytes report() const { return bytes(common->snacr_buf, common->snacr_buf + common->snacr_len); }
    void expect_block(image want, uint32_t count) {
        // The image is taken by value, so the count can be set here without changing the caller's
        // copy, and callers need not set it themselves.
        want.u32(0x374, count);
        // Bytes behind the last counted entry are not compared. A test that cares about them has
        // to look for itself, as destination_limits does.
        const size_t n = ds_cb_distribution_size(count);
        EXPECT_EQ(std::memcmp(want.b.data(), common->sl_entry_buf, n), 0)
            << differences(want.b, common->sl_entry_buf, n);
        // The comparison above covers the count already. Reading it once more names it in the
        // failure output, where a list of differing offsets would not.
        EXPECT_EQ(zeltest::raw::of(common->sl_entry_buf, DS_CB_HEADER_SIZE).u32(0x374), count);
    }
};

// ---------------------------------------------------------------- DTMU headers

bytes prefix(uint16_t id, const std::string& fields) { return gds(id, hex(fields)); }

// Transport command with every field: flags X'800000', service parameters
// priority X'70' and security X'20', 70000 server bytes, agents, origin and
// report-to DSU and user, sequence 7 at 2024-02-29 23:59:58.99 zone -05:30,
// the X'09' field, 5 bytes of agent correlation, report service parameters.
const bytes kFullCommand = gds(
    0x1571, cat({lt(0x01, hex("800000")), lt(0x02, hex("01C070 04C020")), lt(0x03, hex("0000000000011170")),
                 lt(0x04, text("ORIGAGT")), lt(0x05, text("SERVER01")), pair(0x06, "NETA", "NODEA"),
                 pair(0x07, "ALICE", "DEPT1"), lt(0x08, hex("00000007 07E8 02 1D 17 3B 3A 63 60 05 1E")),
                 lt(0x09, hex("0102")), lt(0x0A, text("CORR5")), pair(0x0B, "NETR", "NODER"),
                 pair(0x0C, "BOB", "DEPT2"), lt(0x0D, hex("01C008 02C030 04C001 05A0FF")), lt(0x0E, text("RPTAGT")),
                 lt(0x0F, text("DSTAGENT")), lt(0x7E, hex("AABB"))}));

// Destination list: NETB.NODEB with users U1.D1, U2.D2, U3.D3; NETC.NODEC
// without users; NETD.NODED with user U4.D4.
const bytes kThreeDestinations = gds(
    0x1572, cat({pair(0x01, "NETB", "NODEB"), pair(0x02, "U1", "D1"), pair(0x02, "U2", "D2"), pair(0x02, "U3", "D3"),
                 pair(0x01, "NETC", "NODEC"), pair(0x01, "NETD", "NODED"), pair(0x02, "U4", "D4")}));

// Three destinations become five entries. A DSU with users is repeated in the entry of each of
// them, and one without users gets a single entry with empty user names, so NETB takes entries 0
// to 2, NETC entry 3 and NETD entry 4.
TEST_F(rcv_tables, dtmu_header_with_every_field_fills_the_control_block) {
    const image before = created(true);
    start(RCV_MU_DTMU, &before);
    // In the prefix, 0401 0003 is hop count 3, 0603 00000009 is MU_ID 9 and 0406 0002 is instance
    // 2. The image below expects the first two at 0x090 and 0x05C; the instance has no place in
    // it.
    const bytes header = cat({prefix(0x1570, "0401 0003 0603 00000009 0406 0002"), kFullCommand, kThreeDestinations});
    ASSERT_EQ(parse(tr_dtmu_tree, header), 0) << ::testing::PrintToString(report());

    image want = before;
    // The hop count is stored as received, not counted down here.
    want.u16(0x090, 3).u32(0x05C, 9);
    // The four bits at 0x08E depend on which optional fields came: the header with only the
    // required fields leaves them at zero, and the DRMU test further down expects no more than 0x8
    // and 0x4.
    want.raw(0x310, hex("800000")).u16(0x08E, 0x1 | 0x2 | 0x4 | 0x8);
    // Priority X'70' is bulk: protection, report protection and capacity follow.
    want.u8(0x094, 0x70).u8(0x095, 0x30).u8(0x096, 0x18).u8(0x097, 0x20);
    // Then the report service parameters replace the report defaults.
    want.u8(0x313, 0x08).u8(0x314, 0x30).u8(0x315, 0x01);
    // 70000 is X'11170', the low half of the 8-byte field X'0000000000011170'. The block has four
    // bytes for it, which is why a count that needs 33 bits is refused in the malformed table.
    want.u32(0x324, 70000);
    want.agent(0x0B8, "ORIGAGT").agent(0x318, "SERVER01").agent(0x18C, "RPTAGT").agent(0x160, "DSTAGENT");
    // The same kind of name pair lands in different places by its field type: X'06' and X'07' give
    // the origin at 0x098 to 0x0B7, X'0B' and X'0C' the report-to names at 0x16C to 0x18B.
    want.name(0x098, "NETA").name(0x0A0, "NODEA").name(0x0A8, "ALICE").name(0x0B0, "DEPT1");
    want.name(0x16C, "NETR").name(0x174, "NODER").name(0x17C, "BOB").name(0x184, "DEPT2");
    // The field is 00000007 for the number, then 07E8 02 1D 17 3B 3A 63 for 2024-02-29
    // 23:59:58.99, then 60 05 1E for the zone. The sign byte X'60' makes both zone parts negative,
    // so -5 and -30 are stored, not -5 and 30.
    want.u32(0x0C4, 7).time(0x0C8, {2024, 2, 29, 23, 59, 58, 99, -5, -30});
    // The correlation carries its length in front, as its bytes may have any value and cannot mark
    // their own end.
    want.u16(0x0DC, 5).raw(0x0E0, text("CORR5"));
    want.destination(0, "NETB", "NODEB", "U1", "D1").destination(1, "NETB", "NODEB", "U2", "D2");
    want.destination(2, "NETB", "NODEB", "U3", "D3").destination(3, "NETC", "NODEC");
    want.destination(4, "NETD", "NODED", "U4", "D4");
    expect_block(want, 5);
    // Five entries make 944 + 5 * 32 = 1104 bytes.
    EXPECT_EQ(common->sl_entry_len, DS_CB_HEADER_SIZE + 5 * 32);
    // Nothing of the last destination is left for the next unit.
    EXPECT_EQ(zeltest::raw::of(&ws->tr.scratch_dest, sizeof ws->tr.scratch_dest).zero(0, 32), true);
    // A mark left standing would make the next unit's first DSU look as if its user entry had been
    // stored.
    EXPECT_EQ(ws->tr.user_entry_stored, 0);
}

// This is the counterpart of the full header: what is absent from it must come out exactly as
// created() set it, service and report parameters included. The values present sit at their
// limits, with the highest sequence number X'7FFFFFFF' and names that fill all 8 bytes.
TEST_F(rcv_tables, dtmu_header_with_only_the_required_fields_keeps_the_defaults) {
    const image before = created(true);
    start(RCV_MU_DTMU, &before);
    // No MU_ID, a UTC date-time of 9 bytes, one destination DSU of 8-byte names.
    const bytes header = cat({prefix(0x1570, "0401 0001"),
                              gds(0x1571, cat({lt(0x04, text("A")), pair(0x06, "N", "M"),
                                               lt(0x08, hex("7FFFFFFF 07D0 0C 1F 00 00 00 00 E9"))})),
                              gds(0x1572, pair(0x01, "NETWORK8", "ELEMENT8"))});
    ASSERT_EQ(parse(tr_dtmu_tree, header), 0) << ::testing::PrintToString(report());
    image want = before;
    want.u16(0x090, 1).agent(0x0B8, "A").name(0x098, "N").name(0x0A0, "M");
    // X'07D0 0C 1F' is 2000-12-31, and the zone byte X'E9' stands alone and gives zero for both
    // zone parts.
    want.u32(0x0C4, 0x7FFFFFFF).time(0x0C8, {2000, 12, 31, 0, 0, 0, 0, 0, 0});
    want.destination(0, "NETWORK8", "ELEMENT8");
    // The 8-byte names leave no room for a terminating zero, so the comparison also shows that
    // nothing spills into the name behind.
    expect_block(want, 1);
}

// A destination user limit of 256 per destination and an entry limit of 1000
// per distribution: the limits themselves are stored whole.
bytes users_list(int destinations, int users_each) {
    // User names start again at U0 for each destination, so it takes both the DSU and the user
    // name to tell entries apart. users_each may be 0, which gives a list of bare DSUs.
    bytes list;
    for (int d = 0; d < destinations; ++d) {
        list = cat({list, pair(0x01, "N" + std::to_string(d), "E")});
        for (int u = 0; u < users_each; ++u) list = cat({list, pair(0x02, "U" + std::to_string(u), "D")});
    }
    // LL has 15 bits for the length, as its top bit marks a segment. The list of 4 times 250 users
    // comes to 10600 bytes, so the bit stays clear.
    return gds(0x1572, list);
}
// The list is taken as a finished GDS variable, so a test can change it, LL included, before it
// goes behind the fixed prefix and command.
bytes minimal_with(const bytes& destinations) {
    return cat({prefix(0x1570, "0401 0001"),
                gds(0x1571, cat({lt(0x04, text("A")), pair(0x06, "N", "M"), lt(0x08, hex("00000001 07D0 010100000000 E9"))})),
                destinations});
}

TEST_F(rcv_tables, destination_limits) {
    const image before = created(true);
    start(RCV_MU_DTMU, &before);
    // The thousand users are spread over four destinations because 257 under one DSU would be
    // refused for that reason, and the limit on the whole distribution would not be reached.
    ASSERT_EQ(parse(tr_dtmu_tree, minimal_with(users_list(4, 250))), 0) << ::testing::PrintToString(report());
    EXPECT_EQ(ds_cb(common->sl_entry_buf)->dest_count, 1000u);
    // 944 bytes of header and 1000 entries of 32 bytes make 32944.
    EXPECT_EQ(common->sl_entry_len, 32944);
    image last = before;
    // The last user of the last destination is entry 3 * 250 + 249 = 999. Comparing this one entry
    // shows that the index did not slip on the way there.
    last.destination(999, "N3", "E", "U249", "D");
    EXPECT_EQ(std::memcmp(last.b.data() + 944 + 999 * 32, common->sl_entry_buf + 944 + 999 * 32, 32), 0);

    // The 1001st entry, be it a user or a destination without users, is
    // refused and stored nowhere.
    for (const bool as_user : {true, false}) {
        SCOPED_TRACE(as_user ? "user" : "destination");
        // The buffer still holds the thousand entries of the run before, so it is set up afresh
        // for both cases.
        start(RCV_MU_DTMU, &before);
        // The extra user is only the 251st under N3, below the limit per destination, so a refusal
        // can come from the total alone. The other case adds a fifth DSU, likewise far from the
        // 256 allowed.
        bytes list = cat({users_list(4, 250), pair(as_user ? 0x02 : 0x01, "X", "Y")});
        // The pair was added behind a finished variable, whose LL still says 10600. It is
        // rewritten to 10608 to take in the 8 new bytes; otherwise the parser would take them for
        // the start of another structure.
        zel::byte_writer(list.data(), 2).put_u16(static_cast<uint16_t>(list.size()));
        ASSERT_EQ(parse(tr_dtmu_tree, minimal_with(list)), -1);
        // The report names the kind of entry that was one too many: X'0002' for a user, X'0001'
        // for a DSU.
        EXPECT_EQ(report(), snacr("100B0003", {as_user ? "0002" : "0001"}));
        EXPECT_EQ(ds_cb(common->sl_entry_buf)->dest_count, 1000u);
        EXPECT_EQ(common->sl_entry_len, 32944);
        // With the buffer zeroed by start(), any trace of the refused entry behind the thousandth
        // would be seen here.
        EXPECT_TRUE(zeltest::raw::of(common->sl_entry_buf, DS_CB_MAX_SIZE).zero(32944, DS_CB_MAX_SIZE - 32944));
    }
}

// One transport command field replaced: the DTMU header with the given
// command subfields, the destination list of one DSU.
bytes dtmu_with_command(const bytes& fields) {
    // Prefix and destination list are valid and fixed, so a refusal points to the command fields
    // passed in.
    return cat({prefix(0x1570, "0401 0001"), gds(0x1571, fields), gds(0x1572, pair(0x01, "NETB", "NODEB"))});
}
// This and kSequence must stay above kMalformedDtmu. Objects of one source file are initialised in
// the order of their definitions, so a table placed higher would be built from empty vectors.
const bytes kOrigin = cat({lt(0x04, text("A")), pair(0x06, "N", "M")});
// Sequence number 1 at 2000-01-01 00:00:00.00 UTC. It is kept apart from kOrigin so that a test
// can put a bad one in its place or set fields between the two.
const bytes kSequence = lt(0x08, hex("00000001 07D0 0101 000000 00 E9"));
// The tree takes fields in a fixed order, so there are two places for extra ones: types X'01' to
// X'03' go before the origin agent, and those above X'08' behind the sequence number. The
// malformed table uses the second place for X'05' to provoke the out-of-order report.
bytes command(const bytes& before_origin, const bytes& after_sequence = {}) {
    return cat({before_origin, kOrigin, kSequence, after_sequence});
}

// ---------------------------------------------------------------- values taken

bytes drmu_with_command(const bytes& fields) {
    // The smallest frame a DRMU command fits in: hop count 1, report-to A.B, and report
    // information that holds nothing but its sequence number.
    return cat({prefix(0x157C, "0401 0001"), gds(0x1575, fields), gds(0x1583, pair(0x01, "A", "B")),
                gds(0x1576, lt(0x08, hex("00000001 07E9 0101 000000 00 E9")))});
}
// Field X'02' must stand before the agent X'04', so the parameters go first. An empty argument
// leaves them out and gives a plain valid command.
bytes report_command(const bytes& service_parameters) {
    return cat({service_parameters, lt(0x04, text("R")), pair(0x06, "X", "Y"), lt(0x09, hex("07E9 0101 000000 00 E9"))});
}

// Priority sets the other values as well. X'70' alone gives protection X'30' and capacity X'18'
// and changes the report defaults to X'D0', X'30'. X'08' also moves the report defaults, but the
// subfields sent with it decide the distribution's own values. In a DRMU the protection follows
// the priority, while capacity and report parameters stay zero.
TEST_F(rcv_tables, service_parameters_and_their_report_defaults) {
    struct {
        const char* what;
        bool dtmu;
        const char* value;
        const char* service;   // priority, protection, capacity, security as stored
        const char* report;    // report priority, protection, security as stored
    } cases[] = {
        {"top priority keeps the defaults", true, "01C0F0", "F0 10 00 01", "F0 10 01"},
        {"bulk priority", true, "01C070", "70 30 18 01", "D0 30 01"},
        {"priority X'D0' counts as bulk", true, "01C0D0", "D0 30 18 01", "D0 30 01"},
        {"every subfield", true, "01C008 02C010 03C016 04C020 05A0FF", "08 10 16 20", "D0 30 01"},
        {"capacity required", true, "03E0FF", "F0 10 18 01", "F0 10 01"},
        {"bulk priority in a report", false, "01C070", "70 30 00 01", "00 00 00"},
        {"protection and security in a report", false, "02C030 04C020 05A0FF", "F0 30 00 20", "00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const image before = created(c.dtmu);
        start(c.dtmu ? RCV_MU_DTMU : RCV_MU_DRMU, &before);
        const bytes sp = lt(0x02, hex(c.value));
        // Type, tree and builder must agree, so all of them hang on the same flag.
        ASSERT_EQ(parse(c.dtmu ? tr_dtmu_tree : tr_drmu_tree,
                        c.dtmu ? dtmu_with_command(command(sp)) : drmu_with_command(report_command(sp))),
                  0)
            << ::testing::PrintToString(report());
        // The end offsets are exclusive: 0x094 to 0x097 are the four service values, 0x313 to
        // 0x315 the three for reports.
        EXPECT_EQ(bytes(common->sl_entry_buf + 0x094, common->sl_entry_buf + 0x098), hex(c.service));
        EXPECT_EQ(bytes(common->sl_entry_buf + 0x313, common->sl_entry_buf + 0x316), hex(c.report));
    }
}

TEST_F(rcv_tables, report_service_parameters_capacity_and_restart_refusals) {
    // A report's own fields: a capacity subfield is not recognised in it,
    // and its report date-time, agents and report information are checked
    // as a distribution's are.
    const image drmu = created(false);
    // The valid parts have names so that a case can spoil one and keep the others, and the report
    // then has just one possible cause.
    const bytes dsu = pair(0x06, "X", "Y");
    const bytes report_time = lt(0x09, hex("07E9 0101 000000 00 E9"));
    const bytes report_to = gds(0x1583, pair(0x01, "A", "B"));
    const bytes sequence = lt(0x08, hex("00000001 07E9 0101 000000 00 E9"));
    struct {
        const char* what;
        // The complete header rather than a command, since some cases break the report-to names or
        // the report information.
        bytes header;
        bytes report;
    } drmu_cases[] = {
        {"capacity", drmu_with_command(report_command(lt(0x02, hex("03C018")))), snacr("100B0002", {"0002", "03C018"})},
        {"report date-time 2001-02-29",
         drmu_with_command(cat({lt(0x04, text("R")), dsu, lt(0x09, hex("07D1 021D 000000 00 E9"))})),
         snacr("100B0002", {"0009", "07D1021D00000000E9"})},
        {"report agent with a leading blank", drmu_with_command(cat({lt(0x04, hex("40")), dsu, report_time})),
         snacr("100B0002", {"0004", "40"})},
        {"report-to user without its DSU",
         cat({prefix(0x157C, "0401 0001"), gds(0x1575, report_command({})), gds(0x1583, pair(0x02, "A", "B")),
              gds(0x1576, sequence)}),
         snacr("100B0001", {"0001"})},
        {"sequence number 0 in the report information",
         cat({prefix(0x157C, "0401 0001"), gds(0x1575, report_command({})), report_to,
              gds(0x1576, lt(0x08, hex("00000000 07E9 0101 000000 00 E9")))}),
         snacr("100B000F", {"0008", "7FFFFFFF", "00000000"})},
        {"destination agent with a leading blank",
         cat({prefix(0x157C, "0401 0001"), gds(0x1575, report_command({})), report_to,
              gds(0x1576, cat({sequence, lt(0x0C, hex("40C1"))}))}),
         snacr("100B0002", {"000C", "40C1"})},
        {"receiver REN before its RGN",
         cat({prefix(0x157C, "0401 0001"), gds(0x1575, report_command({})), report_to,
              gds(0x1576, cat({sequence, lt(0x10, cat({lt(0x02, ebcdic("W")), lt(0x01, ebcdic("V"))}))}))}),
         snacr("100B0001", {"0001"})},
    };
    for (const auto& c : drmu_cases) {
        SCOPED_TRACE(c.what);
        // Both the block and the pending destination start afresh, so the order of the cases does
        // not matter.
        start(RCV_MU_DRMU, &drmu);
        ASSERT_EQ(parse(tr_drmu_tree, c.header), -1);
        EXPECT_EQ(report(), c.report);
    }

    // Restart positions: zero, a non-zero first half, 4 bytes, none at all.
    struct {
        // The field is written out with its own L and type, since its length is part of what is
        // tested: X'0A' is the full 8-byte form, X'06' a 4-byte value, X'02' no value at all.
        const char* field;
        const char* value;
    } positions[] = {
        {"0A02 0000000000000000", "0000000000000000"},
        {"0A02 0000000100000001", "0000000100000001"},
        {"0602 00000005", "00000005"},
        {"0202", ""},
    };
    for (const auto& p : positions) {
        SCOPED_TRACE(p.field);
        const image dcmu = created(true);
        start(RCV_MU_DCMU, &dcmu);
        // A value of 1 set beforehand shows whether a refused field was stored: the check at the
        // end of the loop must find it unchanged.
        ws->tr.restart_position = 1;
        // MU_ID and instance are valid, which leaves the restart position as the one thing to
        // refuse.
        ASSERT_EQ(parse(tr_dcmu_tree, prefix(0x157B, std::string("0603 00000004 0406 0002 ") + p.field)), -1);
        // The report gives the field type, the highest position allowed and then the value
        // received. A field without value bytes has nothing to repeat, so its report ends after
        // the limit.
        EXPECT_EQ(report(), *p.value ? snacr("100B000F", {"0002", "00000000FFFFFFFF", p.value})
                                     : snacr("100B000F", {"0002", "00000000FFFFFFFF"}));
        EXPECT_EQ(ws->tr.restart_position, 1u);
    }
}

// Each row moves one part of the date-time to its limit or just past it. Hundredths of 99 (X'63')
// are taken and 100 (X'64') refused; zone minutes of 59 (X'3B') are taken and 60 (X'3C') refused.
TEST_F(rcv_tables, date_times_at_their_edges) {
    struct {
        const char* value;
        bool valid;
        // The lists are initialised directly in the braces of cases, so their values live as long
        // as the array does. A row copied to somewhere that outlives this function would be left
        // pointing at nothing.
        std::initializer_list<int> fields;
    } cases[] = {
        {"07D0 021D 000000 00 E9", true, {2000, 2, 29, 0, 0, 0, 0, 0, 0}},
        {"076C 021D 000000 00 E9", true, {1900, 2, 29, 0, 0, 0, 0, 0, 0}},
        {"07D1 021D 000000 00 E9", false, {2001, 2, 29, 0, 0, 0, 0, 0, 0}},
        {"07D1 041F 000000 00 E9", false, {2001, 4, 31, 0, 0, 0, 0, 0, 0}},
        {"07D1 0D01 000000 00 E9", false, {2001, 13, 1, 0, 0, 0, 0, 0, 0}},
        {"07D1 0100 000000 00 E9", false, {2001, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"07D1 0101 173B3B 63 E9 FF", true, {2001, 1, 1, 23, 59, 59, 99, 0, 0}},
        {"07D1 0101 000000 64 E9", false, {2001, 1, 1, 0, 0, 0, 100, 0, 0}},
        {"07D1 0101 003C00 00 E9", false, {2001, 1, 1, 0, 60, 0, 0, 0, 0}},
        {"07D1 0101 00003C 00 E9", false, {2001, 1, 1, 0, 0, 60, 0, 0, 0}},
        {"07D1 0101 000000 00 4E 17 3B", true, {2001, 1, 1, 0, 0, 0, 0, 23, 59}},
        {"07D1 0101 000000 00 60 17 3C", false, {2001, 1, 1, 0, 0, 0, 0, -23, -60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const image before = created(true);
        start(RCV_MU_DTMU, &before);
        // The sequence number in front is valid, so the date-time decides the result.
        const bytes sequence = lt(0x08, cat({hex("00000001"), hex(c.value)}));
        const int16_t r = parse(tr_dtmu_tree, dtmu_with_command(cat({kOrigin, sequence})));
        EXPECT_EQ(r, c.valid ? 0 : -1);
        if (!c.valid) {
            // The report repeats the date-time bytes and leaves out the four bytes of the sequence
            // number before them.
            EXPECT_EQ(report(), snacr("100B0002", {"0008", c.value}));
        }
        // Written also when refused.
        image want;
        // For X'60 17 3C' that means -23 and -60 are stored, though 60 minutes is what gets the
        // field refused. A caller must go by the result and not by the presence of a time in the
        // block.
        want.time(0x0C8, c.fields);
        // Nine fields of two bytes cover 0x0C8 to 0x0D9, so the end offset is 0x0DA.
        EXPECT_EQ(bytes(common->sl_entry_buf + 0x0C8, common->sl_entry_buf + 0x0DA),
                  bytes(want.b.begin() + 0x0C8, want.b.begin() + 0x0DA));
    }
}

// ---------------------------------------------------------------- DRMU headers

const bytes kReportCommand = gds(
    0x1575, cat({lt(0x02, hex("01C0F0 02C030")), lt(0x04, text("REPORTER")), pair(0x06, "NETX", "NODEX"),
                 lt(0x09, hex("07E9 0C 1F 17 3B 3B 63 4E 0E 00")), lt(0x55, hex("00"))}));

// The origin of the distribution reported on is optional. If the report information names it, that
// is stored; if not, the report-to names and the reporting agent take its place. The two cases
// differ in this and in the optional fields around it, and must agree on everything else.
TEST_F(rcv_tables, drmu_header_names_the_report_and_its_origin) {
    const image before = created(false);
    struct {
        const char* what;
        bytes report_information;
        // Origin as stored: from the report information, else the report-to names and agent.
        const char* rgn;
        // These follow from the case: NETO.NODEO with CAROL.DEPT3 is sent in the report
        // information, NETR.NODER with BOB.DEPT2 comes from the report-to names used for both
        // cases.
        const char* ren;
        const char* dgn;
        const char* den;
        const char* agent;
    } cases[] = {
        {"own origin", gds(0x1576, cat({pair(0x06, "NETO", "NODEO"), pair(0x07, "CAROL", "DEPT3"),
                                        lt(0x08, hex("00000042 07E9 0102 030405 06 E9 0000")), lt(0x09, hex("01")),
                                        lt(0x0A, text("C")), lt(0x0B, text("OAGENT")), lt(0x0C, text("DAGENT")),
                                        pair(0x10, "NETV", "NODEV")})),
         "NETO", "NODEO", "CAROL", "DEPT3", "OAGENT"},
        {"report-to as origin", gds(0x1576, cat({lt(0x08, hex("00000042 07E9 0102 030405 06 E9")),
                                                 lt(0x0C, text("DAGENT")), pair(0x10, "NETV", "NODEV")})),
         "NETR", "NODER", "BOB", "DEPT2", "REPORTER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(RCV_MU_DRMU, &before);
        // Hop count 2, MU_ID X'0B' = 11 and instance 1, of which the image expects the first two.
        const bytes header = cat({prefix(0x157C, "0401 0002 0603 0000000B 0406 0001"), kReportCommand,
                                  gds(0x1583, cat({pair(0x01, "NETR", "NODER"), pair(0x02, "BOB", "DEPT2")})),
                                  c.report_information});
        ASSERT_EQ(parse(tr_drmu_tree, header), 0) << ::testing::PrintToString(report());
        image want = before;
        want.u16(0x090, 2).u32(0x05C, 11);
        // Priority X'F0', protection X'30': no report defaults in a DRMU.
        want.u8(0x095, 0x30);
        want.agent(0x18C, "REPORTER").u16(0x08E, 0x8 | 0x4).agent(0x160, "DAGENT");
        // The DSU that made the report and the time it did so have fields of their own from 0x378
        // on. The zone 4E 0E 00 is +14:00, stored as 14 and 0.
        want.name(0x378, "NETX").name(0x380, "NODEX").time(0x388, {2025, 12, 31, 23, 59, 59, 99, 14, 0});
        // The report-to names are stored here in both cases, also when they are used a second time
        // as the origin.
        want.name(0x16C, "NETR").name(0x174, "NODER").name(0x17C, "BOB").name(0x184, "DEPT2");
        want.name(0x098, c.rgn).name(0x0A0, c.ren).name(0x0A8, c.dgn).name(0x0B0, c.den).agent(0x0B8, c.agent);
        // The first case sends two more bytes behind the zone byte X'E9'. They change nothing:
        // both cases expect the same time with a zone of zero.
        want.u32(0x0C4, 0x42).time(0x0C8, {2025, 1, 2, 3, 4, 5, 6, 0, 0});
        want.name(0x39C, "NETV").name(0x3A4, "NODEV");
        // The length tells the cases apart: the first report information has 89 bytes, the second
        // 42. The first alone carries a correlation, one byte long. A new case has to keep to this
        // split or bring a flag of its own.
        if (c.report_information.size() > 60) want.u16(0x0DC, 1).raw(0x0E0, text("C"));
        // A DRMU has no destination entries, so the count is 0.
        expect_block(want, 0);
    }
}

TEST_F(rcv_tables, drmu_header_of_the_smallest_length_is_taken) {
    const image before = created(false);
    start(RCV_MU_DRMU, &before);
    // The parts have 8, 26, 12 and 19 bytes: one-letter names and agent, the 9-byte date-time, and
    // no optional field. That adds up to 65.
    const bytes header = cat({prefix(0x157C, "0401 0001"),
                              gds(0x1575, cat({lt(0x04, text("R")), pair(0x06, "X", "Y"),
                                               lt(0x09, hex("07E9 0101 000000 00 E9"))})),
                              gds(0x1583, pair(0x01, "A", "B")),
                              gds(0x1576, lt(0x08, hex("00000001 07E9 0101 000000 00 E9")))});
    // Should a helper or a field grow, this fails first and shows that the header is no longer the
    // smallest one.
    ASSERT_EQ(header.size(), 65u);
    EXPECT_EQ(parse(tr_drmu_tree, header), 0) << ::testing::PrintToString(report());
}

// ---------------------------------------------------------------- DCMU prefix

TEST_F(rcv_tables, dcmu_prefix_sets_the_restart_position_only) {
    image block = created(true);
    // The block has the MU_ID 4 that the prefixes below carry, as it would for a unit that is
    // being continued.
    block.u32(0x05C, 4);
    start(RCV_MU_DCMU, &block);
    // Without a restart field the position must keep the value it had, so it is set to a known one
    // first.
    ws->tr.restart_position = 1;
    ASSERT_EQ(parse(tr_dcmu_tree, prefix(0x157B, "0603 00000004 0406 0002")), 0);
    EXPECT_EQ(ws->tr.restart_position, 1u);
    ASSERT_EQ(parse(tr_dcmu_tree, prefix(0x157B, "0603 00000004 0406 0002 0A02 00000000 00000065")), 0);
    // The position has 8 bytes on the wire, of which the low four are used: X'65' is 101.
    EXPECT_EQ(ws->tr.restart_position, 101u);
    // The DCMU prefix leaves the control block alone, its length of nothing but a header included
    // in what is compared: no entry is expected.
    expect_block(block, 0);
}

// ---------------------------------------------------------------- preparse

TEST_F(rcv_tables, preparse_takes_each_of_the_seven_first_records) {
    // MU_ID 3 is registered on the receive side; the others are not.
    ASSERT_EQ(tu_muid_reset(common, kConn, 1, common->table_sema, 1, nullptr), 0);
    // -1 is also what an unknown MU_ID gives in the table below, so the index must turn out to be
    // 0 or more before the rows can tell the two apart.
    int32_t registered = -1;
    ASSERT_EQ(tu_muid_receive(common, kConn, 1, common->table_sema, 3, 1, &registered), 0);
    ASSERT_GE(registered, 0);
    struct {
        const char* what;
        RCV_MU_TYPE type;
        bytes record;
        int32_t mu_id;
        // 0 where the record has no instance field, as in the PRMU and RRMU rows.
        int16_t instance;
        // The registered index is expected wherever the record carries MU_ID 3, whatever the type
        // of unit; other MU_IDs and records without one give -1.
        int32_t index;
        uint32_t sense;
    } cases[] = {
        {"SEMU", RCV_MU_SEMU, prefix(0x1578, "067D 085C0001 0603 00000003 0406 0002 057F 010203"), 3, 2, registered,
         0x085C0001},
        {"SEMU without MU_ID", RCV_MU_SEMU, prefix(0x1578, "067D 085D0005"), 0, 0, -1, 0x085D0005},
        {"CQMU", RCV_MU_CQMU, prefix(0x1579, "0603 01020304 0406 0002 0370 00"), 0x01020304, 2, -1, 0},
        {"PRMU", RCV_MU_PRMU, prefix(0x157E, "0603 00000003"), 3, 0, registered, 0},
        {"RRMU", RCV_MU_RRMU, prefix(0x1585, "0603 00000010 0D09 07E8 0C 1F 17 3B 3B 63 4E 01 1E"), 16, 0, -1, 0},
        {"DTMU", RCV_MU_DTMU, prefix(0x1570, "0401 0002 0603 00000005 0406 0001"), 5, 1, -1, 0},
        {"DTMU without MU_ID", RCV_MU_DTMU, prefix(0x1570, "0401 0002"), 0, 0, -1, 0},
        {"DRMU", RCV_MU_DRMU, prefix(0x157C, "0401 0001 0603 00000003 0406 0003"), 3, 3, registered, 0},
        {"DCMU", RCV_MU_DCMU, prefix(0x157B, "0603 00000003 0406 0004 0A02 0000000000000009"), 3, 4, registered, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.type);
        // The four results are reset for each row. Several rows expect the same MU_ID and index,
        // so a value left from the row before could hide a field that was never stored.
        common->mu_id = 0;
        common->mu_instance = 0;
        common->muid_index = -1;
        common->sense_code = 0;
        EXPECT_EQ(parse(tr_preparse_tree, c.record), 0) << ::testing::PrintToString(report());
        EXPECT_EQ(common->mu_id, c.mu_id);
        EXPECT_EQ(common->mu_instance, c.instance);
        EXPECT_EQ(common->muid_index, c.index);
        EXPECT_EQ(common->sense_code, c.sense);
    }
    // The segmented first record of a unit: its LL carries X'8000'.
    start(RCV_MU_SEMU);
    // Only the top bit of LL is set: a length of 10 goes out as 80 0A. The parse has to take the
    // bit off before it uses the length, or the record would seem far longer than its data.
    bytes segmented = prefix(0x1578, "067D 085C0002");
    segmented[0] |= 0x80;
    EXPECT_EQ(parse(tr_preparse_tree, segmented), 0);
    EXPECT_EQ(common->sense_code, 0x085C0002u);
}

TEST_F(rcv_tables, rrmu_reset_time_is_kept_decoded_and_as_received) {
    start(RCV_MU_RRMU);
    // The area is filled with X'55', so the zeros expected behind the received bytes must have
    // been put there by the parse.
    std::memset(ws->tr.raw_resynch_time, 0x55, sizeof ws->tr.raw_resynch_time);
    ASSERT_EQ(parse(tr_preparse_tree, prefix(0x1585, "0603 00000001 0D09 07E8 0C 1F 17 3B 3B 63 60 01 1E")), 0);
    // Nine date-time fields and a tenth that stays zero. The zone 60 01 1E is -01:30, and both
    // parts carry the sign.
    const int16_t zoned[10] = {2024, 12, 31, 23, 59, 59, 99, -1, -30, 0};
    EXPECT_EQ(std::memcmp(ws->tr.resynch_time, zoned, sizeof zoned), 0);
    // The field has L X'0D' = 13, less 2 for L and type, which leaves 11 bytes as received.
    EXPECT_EQ(ws->tr.raw_resynch_length, 11);
    EXPECT_EQ(bytes(ws->tr.raw_resynch_time, ws->tr.raw_resynch_time + 16),
              cat({hex("07E8 0C 1F 17 3B 3B 63 60 01 1E"), bytes(5, 0)}));
    // A second, shorter time leaves nothing of the first behind.
    ASSERT_EQ(parse(tr_preparse_tree, prefix(0x1585, "0603 00000001 0B09 07E9 01 01 00 00 00 00 E9")), 0);
    const int16_t utc[10] = {2025, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(ws->tr.resynch_time, utc, sizeof utc), 0);
    // 9 bytes this time. The two bytes by which the first time was longer must have been cleared.
    EXPECT_EQ(ws->tr.raw_resynch_length, 9);
    EXPECT_EQ(bytes(ws->tr.raw_resynch_time, ws->tr.raw_resynch_time + 16),
              cat({hex("07E9 01 01 00 00 00 00 E9"), bytes(7, 0)}));
    // The 8-byte form carries no zone at all.
    ASSERT_EQ(parse(tr_preparse_tree, prefix(0x1585, "0603 00000001 0A09 07EA 06 0F 0C 1E 2D 32")), 0);
    // X'07EA 06 0F 0C 1E 2D 32' is 2026-06-15 12:30:45.50. Both zone parts are zero, as for UTC,
    // so the stored length of 8 is what tells that no zone was sent.
    const int16_t bare[10] = {2026, 6, 15, 12, 30, 45, 50, 0, 0, 0};
    EXPECT_EQ(std::memcmp(ws->tr.resynch_time, bare, sizeof bare), 0);
    EXPECT_EQ(ws->tr.raw_resynch_length, 8);
}

TEST_F(rcv_tables, preparse_refusals_keep_only_the_sense_code) {
    struct {
        const char* what;
        RCV_MU_TYPE type;
        bytes record;
        uint32_t msg;
        // MU_ID and instance are signed: X'80000000' appears as -2147483648 and X'FFFF' as -1.
        const char* text;   // the message with its inserts
    } cases[] = {
        {"CQMU with MU_ID 0", RCV_MU_CQMU, prefix(0x1579, "0603 00000000 0406 0001"), TR_MSG_BAD_MUID,
         "MU_ID 0 in the CQMU on connection CONN1 direction 1 "},
        {"PRMU with a negative MU_ID", RCV_MU_PRMU, prefix(0x157E, "0603 80000000"), TR_MSG_BAD_MUID,
         "MU_ID -2147483648 in the PRMU on connection CONN1 direction 1 "},
        {"DTMU with instance 0", RCV_MU_DTMU, prefix(0x1570, "0401 0001 0603 00000002 0406 0000"),
         TR_MSG_BAD_INSTANCE, "MU instance 0 of MU_ID 2 in the DTMU on connection CONN1 direction 1 "},
        {"SEMU with a negative instance", RCV_MU_SEMU, prefix(0x1578, "067D 08000000 0603 00000002 0406 FFFF"),
         TR_MSG_BAD_INSTANCE, "MU instance -1 of MU_ID 2 in the SEMU on connection CONN1 direction 1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.type);
        // The log grows over the whole test, so its present end is noted and the searches start
        // there. Otherwise a message of an earlier row could satisfy a later one.
        const size_t at = log().size();
        // A bad MU_ID or instance ends the parse with the handler's own error, not with the -1
        // that comes with a condition report. The report length must therefore still be the 0 that
        // parse() set.
        EXPECT_EQ(parse(tr_preparse_tree, c.record), NG_PRS_HANDLER_ERROR);
        EXPECT_EQ(common->sense_code, TR_SENSE_BAD_MUID);
        EXPECT_EQ(common->snacr_len, 0);
        EXPECT_TRUE(logged_since(at, c.msg)) << log().substr(at);
        EXPECT_NE(log().find(c.text, at), std::string::npos) << log().substr(at);
    }
    // A reset time that fails its checks: logged, refused with the
    // date-time's report, and echoed all the same.
    start(RCV_MU_RRMU);
    const size_t at = log().size();
    // 2001-02-29 does not exist, and the zone 4E 01 00 is sound, so the day is what fails. Unlike
    // the rows above, this refusal does give a report.
    EXPECT_EQ(parse(tr_preparse_tree, prefix(0x1585, "0603 00000001 0D09 07D1 02 1D 00 00 00 00 4E 01 00")), -1);
    EXPECT_TRUE(logged_since(at, TR_MSG_BAD_RESYNCH_TIME));
    EXPECT_EQ(report(), snacr("100B0002", {"0009", "07D1021D000000004E0100"}));
    EXPECT_EQ(ws->tr.raw_resynch_length, 11);
    // Index 2 is the day. The decoded time is written even though it is refused, as it is for a
    // distribution's date-time.
    EXPECT_EQ(ws->tr.resynch_time[2], 29);
}

TEST_F(rcv_tables, preparse_of_first_records_that_break_the_tree) {
    struct {
        const char* what;
        RCV_MU_TYPE type;
        bytes record;
        // For X'100B0006' the second item is the greatest length allowed, not the one received:
        // X'0006' for a MU_ID, X'000D' for a time. In the RRMU with something behind the time it
        // is X'0017' = 23, that is 4 bytes of LL and ID, 6 of MU_ID and 13 of time.
        bytes report;
    } cases[] = {
        {"SEMU without report code", RCV_MU_SEMU, prefix(0x1578, "0603 00000001 0406 0001"),
         snacr("100B0001", {"007D"})},
        {"CQMU without instance", RCV_MU_CQMU, prefix(0x1579, "0603 00000001 0370 00 0370 00"),
         snacr("100B0001", {"0006"})},
        {"CQMU with two MU_IDs", RCV_MU_CQMU, prefix(0x1579, "0603 00000001 0603 00000002 0406 0001"),
         snacr("100B0003", {"0003"})},
        {"PRMU with a 3-byte MU_ID", RCV_MU_PRMU, prefix(0x157E, "0503 000001 0370 00"),
         snacr("100B0006", {"0003", "0006"})},
        {"RRMU with a 7-byte time", RCV_MU_RRMU, prefix(0x1585, "0603 00000001 0909 07E8 0C1F 173B3B 63 00"),
         snacr("100B0006", {"0009", "000D"})},
        {"RRMU with something behind the time", RCV_MU_RRMU,
         prefix(0x1585, "0603 00000001 0B09 07E8 0C1F 173B3B 63 E9 0370 00"), snacr("100B0006", {"1585", "0017"})},
        {"DTMU prefix with an unknown field", RCV_MU_DTMU, prefix(0x1570, "0401 0001 0305 00"),
         snacr("100B0002", {"0005"})},
        {"DCMU prefix without instance", RCV_MU_DCMU, prefix(0x157B, "0603 00000001 0A02 0000000000000001"),
         snacr("100B0001", {"0006"})},
        {"two units in one record", RCV_MU_CQMU,
         cat({prefix(0x1579, "0603 00000001 0406 0001"), prefix(0x1579, "0603 00000001 0406 0001")}),
         snacr("100B0003", {"1579"})},
        {"record of 6 bytes", RCV_MU_PRMU, prefix(0x157E, "0203"), snacr("100B0006", {"0000", "0100"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No block is passed, since the first record is examined before a control block exists.
        start(c.type);
        EXPECT_EQ(parse(tr_preparse_tree, c.record), -1);
        EXPECT_EQ(report(), c.report);
    }
}

// ---------------------------------------------------------------- malformed fields

struct malformed {
    // Also the source of the generated test name, so it must be unique even after its punctuation
    // has been replaced.
    const char* what;
    bytes header;
    // -1 for a refusal by the tree or a field's checks, -2 for a service-parameter subfield whose
    // type or value is not supported.
    int16_t result;
    bytes report;
    uint32_t code;  // the sense code of an engine's own report (-2)
};
// GoogleTest finds this by its argument's namespace, so it must stay beside the struct. Without it
// a failing case would be shown as a dump of its bytes.
void PrintTo(const malformed& m, std::ostream* os) { *os << m.what; }

// Each row breaks one rule in an otherwise valid header. The code tells the kind: X'100B0001'
// missing, X'100B0003' too often, X'100B0014' out of order, X'100B0006' bad length, X'100B000F'
// out of range with the limit before the value, X'100B0002' unknown or invalid. Security X'02'
// shows that the field matters too: -2 in the distribution's parameters, -1 in the report's.
const malformed kMalformedDtmu[] = {
    // The tree: missing, repeated, out of order, unknown, bad length.
    {"origin agent missing", dtmu_with_command(cat({pair(0x06, "NETA", "NODEA"), kSequence})), -1,
     snacr("100B0001", {"0004"}), 0},
    {"origin agent twice", dtmu_with_command(cat({lt(0x04, text("A")), kOrigin, kSequence})), -1,
     snacr("100B0003", {"0004"}), 0},
    {"server after the sequence number", dtmu_with_command(command({}, lt(0x05, text("S")))), -1,
     snacr("100B0014", {"0005"}), 0},
    {"unknown prefix field", cat({prefix(0x1570, "0401 0001 0307 00"), gds(0x1571, command({})),
                                  gds(0x1572, pair(0x01, "NETB", "NODEB"))}),
     -1, snacr("100B0002", {"0007"}), 0},
    {"unknown structure", cat({dtmu_with_command(command({})), gds(0x1599, hex("00"))}), -1,
     snacr("100B0002", {"1599"}), 0},
    {"hop count of 3 bytes", cat({prefix(0x1570, "0501 000001"), gds(0x1571, command({})),
                                  gds(0x1572, pair(0x01, "NETB", "NODEB"))}),
     -1, snacr("100B0006", {"0001", "0004"}), 0},
    {"name of 9 bytes", dtmu_with_command(cat({lt(0x04, text("A")), lt(0x06, cat({lt(0x01, ebcdic("NINELETTR")),
                                                                                 lt(0x02, ebcdic("M"))})),
                                               kSequence})),
     -1, snacr("100B0006", {"0001", "000A"}), 0},
    {"destination user before its DSU", cat({prefix(0x1570, "0401 0001"), gds(0x1571, command({})),
                                             gds(0x1572, pair(0x02, "U", "D"))}),
     -1, snacr("100B0001", {"0001"}), 0},
    {"257 users of one destination", minimal_with(users_list(1, 257)), -1, snacr("100B0003", {"0002"}),
     0},
    {"257 destinations", minimal_with(users_list(257, 0)), -1, snacr("100B0003", {"0001"}), 0},
    // The handlers: bad values.
    {"hop count 0", cat({prefix(0x1570, "0401 0000"), gds(0x1571, command({})), gds(0x1572, pair(0x01, "B", "C"))}),
     -1, snacr("100B000F", {"0001", "7FFF", "0000"}), 0},
    {"negative hop count", cat({prefix(0x1570, "0401 8000"), gds(0x1571, command({})),
                                gds(0x1572, pair(0x01, "B", "C"))}),
     -1, snacr("100B000F", {"0001", "7FFF", "8000"}), 0},
    {"negative MU_ID", cat({prefix(0x1570, "0401 0001 0603 FFFFFFFF"), gds(0x1571, command({})),
                            gds(0x1572, pair(0x01, "B", "C"))}),
     -1, snacr("100B000F", {"0003", "7FFFFFFF", "FFFFFFFF"}), 0},
    {"distribution flags X'010000'", dtmu_with_command(command(lt(0x01, hex("010000")))), -1,
     snacr("100B0002", {"0001", "010000"}), 0},
    {"distribution flags X'000100'", dtmu_with_command(command(lt(0x01, hex("000100")))), -1,
     snacr("100B0002", {"0001", "000100"}), 0},
    {"server byte count 0", dtmu_with_command(command(lt(0x03, hex("0000000000000000")))), -1,
     snacr("100B000F", {"0003", "00000000FFFFFFFF", "0000000000000000"}), 0},
    {"server byte count of 33 bits", dtmu_with_command(command(lt(0x03, hex("0000000100000000")))), -1,
     snacr("100B000F", {"0003", "00000000FFFFFFFF", "0000000100000000"}), 0},
    {"origin agent with a leading blank", dtmu_with_command(cat({lt(0x04, hex("40C1")), pair(0x06, "N", "M"),
                                                                 kSequence})),
     -1, snacr("100B0002", {"0004", "40C1"}), 0},
    {"sequence number 0", dtmu_with_command(cat({kOrigin, lt(0x08, hex("00000000 07D0 0101 000000 00 E9"))})), -1,
     snacr("100B000F", {"0008", "7FFFFFFF", "00000000"}), 0},
    {"2001-02-29", dtmu_with_command(cat({kOrigin, lt(0x08, hex("00000001 07D1 021D 000000 00 E9"))})), -1,
     snacr("100B0002", {"0008", "07D1021D00000000E9"}), 0},
    {"10-byte date-time with a sign", dtmu_with_command(cat({kOrigin, lt(0x08, hex("00000001 07D0 0101 000000 00 4E 01"))})),
     -1, snacr("100B0002", {"0008", "07D00101000000004E01"}), 0},
    {"zone byte X'C1'", dtmu_with_command(cat({kOrigin, lt(0x08, hex("00000001 07D0 0101 000000 00 C1"))})), -1,
     snacr("100B0002", {"0008", "07D0010100000000C1"}), 0},
    {"hour 24", dtmu_with_command(cat({kOrigin, lt(0x08, hex("00000001 07D0 0101 180000 00 E9"))})), -1,
     snacr("100B0002", {"0008", "07D0010118000000E9"}), 0},
    {"zone of 24 hours", dtmu_with_command(cat({kOrigin, lt(0x08, hex("00000001 07D0 0101 000000 00 60 18 00"))})),
     -1, snacr("100B0002", {"0008", "07D0010100000000601800"}), 0},
    // Service parameters.
    {"priority X'09'", dtmu_with_command(command(lt(0x02, hex("01C009")))), -2, snacr("10030017", {"01C009"}),
     0x10030017},
    {"subfield type X'06'", dtmu_with_command(command(lt(0x02, hex("01C0F0 06C001")))), -2,
     snacr("10030016", {"06C001"}), 0x10030016},
    {"protection X'20' behind a priority", dtmu_with_command(command(lt(0x02, hex("01C0F0 02C020")))), -2,
     snacr("10030017", {"02C020"}), 0x10030017},
    {"security X'02'", dtmu_with_command(command(lt(0x02, hex("01C0F0 03C018 04C002")))), -2,
     snacr("10030017", {"04C002"}), 0x10030017},
    {"priority twice", dtmu_with_command(command(lt(0x02, hex("01C0F0 01C0F0")))), -1,
     snacr("100B0002", {"0002", "01C0F0"}), 0},
    {"acceptable delay X'FE'", dtmu_with_command(command(lt(0x02, hex("05A0FE")))), -1,
     snacr("100B0002", {"0002", "05A0FE"}), 0},
    {"2 bytes left", dtmu_with_command(command(lt(0x02, hex("01C0F0 0102")))), -1,
     snacr("100B0002", {"0002", "0102"}), 0},
    {"priority after protection", dtmu_with_command(command(lt(0x02, hex("02C010 01C0F0")))), -1,
     snacr("100B0002", {"0002", "01C0F0"}), 0},
    {"priority qualifier X'A0'", dtmu_with_command(command(lt(0x02, hex("01A0F0")))), -1,
     snacr("100B0002", {"0002", "01A0F0"}), 0},
    {"capacity required X'FE'", dtmu_with_command(command(lt(0x02, hex("03E0FE")))), -1,
     snacr("100B0002", {"0002", "03E0FE"}), 0},
    {"capacity X'15'", dtmu_with_command(command(lt(0x02, hex("03C015")))), -2, snacr("10030017", {"03C015"}),
     0x10030017},
    {"report capacity", dtmu_with_command(command({}, lt(0x0D, hex("01C0F0 03C018")))), -1,
     snacr("100B0002", {"000D", "03C018"}), 0},
    {"report security X'02'", dtmu_with_command(command({}, lt(0x0D, hex("04C002")))), -1,
     snacr("100B0002", {"000D", "04C002"}), 0},
    {"report parameters, 1 byte left", dtmu_with_command(command({}, lt(0x0D, hex("05A0FF 05")))), -1,
     snacr("100B0002", {"000D", "05"}), 0},
};

// The parameter comes on top of the fixture, so each row runs as a test of its own with its own
// workspace and can be picked by name.
class rcv_tables_malformed : public rcv_tables, public ::testing::WithParamInterface<malformed> {};

TEST_P(rcv_tables_malformed, gives_its_report) {
    const malformed& m = GetParam();
    const image before = created(true);
    start(RCV_MU_DTMU, &before);
    // Taken before the parse, so that the message looked for below can only come from this row.
    const size_t at = log().size();
    const int16_t r = parse(tr_dtmu_tree, m.header);
    // A wrong result ends the test here, as the checks behind it depend on which kind of refusal
    // it was.
    ASSERT_EQ(r, m.result) << ::testing::PrintToString(report());
    EXPECT_EQ(report(), m.report);
    if (r == -2) {
        // The engine's own service-parameter report, with the subfield.
        EXPECT_EQ(common->sense_code, m.code);
        EXPECT_TRUE(logged_since(at, 40463));
    }
    // Checked for the long reports too, since they repeat received bytes and their size depends on
    // the input.
    EXPECT_LE(common->snacr_len, NG_REPORT_MAX);
}

INSTANTIATE_TEST_SUITE_P(units, rcv_tables_malformed, ::testing::ValuesIn(kMalformedDtmu),
                         [](const ::testing::TestParamInfo<malformed>& info) {
                             // GoogleTest wants names of letters, digits and underscores, unique
                             // within the suite. "hop count 0" becomes hop_count_0, and "zone byte
                             // X'C1'" becomes zone_byte_X_C1_. Two descriptions that differ in
                             // punctuation alone would end up with the same name.
                             std::string n = info.param.what;
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can have.
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
