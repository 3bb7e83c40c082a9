// ng_gen_prs_env against small trees: well-formed units and the order of the
// handler calls, malformed units and their condition reports, handler
// results, and malformed trees.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "recorder.h"
#include "sample_trees.h"

using namespace ngtest;

// Stands behind the rows of the sample trees. It records each call in the recorder that ws points
// to, under a name made from the descriptor, and answers 0 except for the name in fail_at, where
// it gives the reply that the test chose. The checks at its top therefore run on each element of
// every parse that reaches it.
int16_t sample_handler(void* ws, uint32_t, const ng_element* e, void* cookie, const uint8_t* buffer, uint32_t,
                       uint32_t value_length) {
    auto& rec = *static_cast<recorder*>(ws);
    EXPECT_EQ(value_length, e->value_length);
    // The sum is taken in 64 bits, so a wrong offset near the top of the 32-bit range cannot wrap
    // round and pass.
    EXPECT_LE(uint64_t{e->value_offset} + value_length, rec.data_length);
    // This holds for the root and for groups too: they have no header, so both offsets are the
    // same and the header length is 0.
    EXPECT_EQ(e->header_offset + e->header_length, e->value_offset);
    char name[8];
    // The root is tested first because it has no header length either and would otherwise be named
    // like a group. For the rest the header length tells the kinds apart: 4 bytes, 2 bytes, or
    // none for a group.
    if (e->depth == 0)
        std::snprintf(name, sizeof name, "root");
    else if (e->header_length == 4)
        std::snprintf(name, sizeof name, "%04X", e->code_point);
    else if (e->header_length == 2)
        std::snprintf(name, sizeof name, "%02X", e->code_point);
    else
        std::snprintf(name, sizeof name, "G%02X", e->code_point);
    rec.calls.push_back({name, e->value_offset, value_length, e->occurrence,
                         bytes(buffer + e->value_offset, buffer + e->value_offset + value_length)});
    // A name can occur more than once in a unit. The first match with a non-zero answer ends the
    // parse, so later ones are not reached.
    if (rec.fail_at != name) return 0;
    switch (rec.answer) {
        case reply::ok: return 0;
        case reply::ud: EXPECT_EQ(ng_snacr_ud(ws, e, cookie, buffer, value_length), 0); return -1;
        // Base and length move together, so the report holds the value from its second byte on:
        // for the value 00 02 only 02. The value must have at least one byte.
        case reply::ud_into: EXPECT_EQ(ng_snacr_ud(ws, e, cookie, buffer + 1, value_length - 1), 0); return -1;
        case reply::bd: {
            const uint8_t largest[2] = {0x7F, 0xFF};
            EXPECT_EQ(ng_snacr_bd(ws, e, cookie, buffer, largest, value_length, 2), 0);
            return -1;
        }
        case reply::er: EXPECT_EQ(ng_snacr_er(ws, e, cookie), 0); return -1;
        // No report is built here. The parser sees that its report count has not changed and
        // builds the unrecognised report itself.
        case reply::bare_minus1: return -1;
        case reply::own: return -2;
        // A value that the parser gives no meaning to. Anything but 0 stops the parse and is
        // handed to the caller unchanged.
        case reply::odd: return 7;
    }
    return 0;
}

namespace {

using names_t = std::vector<std::string>;

// The two name halves, subfields 01 and 02, that several of the units below nest inside another
// subfield.
bytes pair(const char* g, const char* e) { return cat({lt(0x01, hex(g)), lt(0x02, hex(e))}); }

// The unit that most tests start from. Its subfields differ in length and content, so a value
// reported for the wrong one shows up.
const bytes crmu_full = llid(0x157A, cat({lt(0x01, {0x02}), lt(0x03, hex("00000005")), lt(0x06, hex("0002")),
                                          lt(0x04, hex("1573")), lt(0x05, hex("000000000000012C"))}));

// ------------------------------------------------------------ well-formed

TEST(parse, crmu_calls_children_in_data_order_then_the_unit_then_the_root) {
    recorder rec;
    const parse_run r = run(sample::cmu_tree, crmu_full, rec);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.report_length, 0xBEEF) << "a clean parse leaves the report length alone";
    // An element's handler runs only after its whole value has been parsed, so a unit follows its
    // subfields and the root comes last.
    EXPECT_EQ(rec.names(), (names_t{"01", "03", "06", "04", "05", "157A", "root"}));
    // Values are where the descriptor says: the MU_ID, the last byte, the whole unit.
    EXPECT_EQ(rec.calls[1].value, hex("00000005"));
    // The 4-byte unit header, the 3 bytes of subfield 01 and the 2-byte header of this subfield
    // come before the value: 4 + 3 + 2 = 9.
    EXPECT_EQ(rec.calls[1].value_offset, 9u);
    EXPECT_EQ(rec.calls[4].value, hex("000000000000012C"));
    EXPECT_EQ(rec.calls[5].value_offset, 4u);
    // A unit's value leaves out its own 4-byte header. The root has no header, so its value is the
    // whole input.
    EXPECT_EQ(rec.calls[5].value_length, crmu_full.size() - 4);
    EXPECT_EQ(rec.calls[6].value_length, crmu_full.size());
}

TEST(parse, any_row_takes_unknown_subfields_wherever_they_stand) {
    recorder rec;
    // Subfields 40 and 77 are not named in the list, so the any row takes them without moving the
    // position in the list; 03 after 40 is therefore still in order. 77 is empty, the shortest
    // subfield there can be.
    const bytes remu = llid(0x1577, cat({lt(0x01, {0x03}), lt(0x40, hex("AABB")), lt(0x03, hex("00000007")),
                                         lt(0x06, hex("0001")), lt(0x16, pair("C1C2", "C3")), lt(0x77, {})}));
    const parse_run r = run(sample::cmu_tree, remu, rec);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(rec.names(), (names_t{"01", "40", "03", "06", "01", "02", "16", "77", "1577", "root"}));
    // Index 4 is the 01 nested in subfield 16. The unit's own 01 is at index 0.
    EXPECT_EQ(rec.calls[4].value, hex("C1C2"));
}

TEST(parse, last_alternative_of_the_choice_and_optional_rows_absent) {
    recorder rec;
    // The unit is the last alternative of the choice, so the search must pass over the others
    // without taking them for missing.
    const bytes ramu = llid(0x1586, cat({lt(0x03, hex("00000001")), lt(0x09, hex("07D0010100000000E9"))}));
    ASSERT_EQ(run(sample::cmu_tree, ramu, rec).result, 0);
    EXPECT_EQ(rec.names(), (names_t{"03", "09", "1586", "root"}));

    recorder rec2;
    ASSERT_EQ(run(sample::cmu_tree, llid(0x157A, lt(0x01, {0x00})), rec2).result, 0);
    EXPECT_EQ(rec2.names(), (names_t{"01", "157A", "root"}));
}

TEST(parse, destination_groups_call_the_group_handler_after_each_destination) {
    const bytes prefix = llid(0x1570, cat({lt(0x01, hex("0001")), lt(0x03, hex("00000007")), lt(0x06, hex("0001"))}));
    const bytes command =
        llid(0x1571, cat({lt(0x04, hex("C1C2C3")), lt(0x06, pair("C1C1", "C2")),
                          lt(0x08, hex("00000001 07D0010100000000E9")), lt(0x99, hex("0102"))}));
    // The destinations are one 01 with two 02 elements and one 01 by itself. No header encloses a
    // group: the parser starts a new occurrence when it meets an 01 that the current one cannot
    // take.
    const bytes dsu1 = lt(0x01, pair("D1", "D2"));
    const bytes user1 = lt(0x02, pair("E1", "E2"));
    const bytes user2 = lt(0x02, pair("E3", "E4"));
    const bytes dsu2 = lt(0x01, pair("D3", "D4"));
    const bytes dests = llid(0x1572, cat({dsu1, user1, user2, dsu2}));
    recorder rec;
    ASSERT_EQ(run(sample::dtmu_tree, cat({prefix, command, dests}), rec).result, 0);
    EXPECT_EQ(rec.names(),
              (names_t{"01", "03", "06", "1570",                                  //
                       "04", "01", "02", "06", "08", "99", "1571",                //
                       "01", "02", "01", "01", "02", "02", "01", "02", "02", "G01",  // DSU and two users
                       "01", "02", "01", "G01",                                   // DSU alone
                       "1572", "root"}));
    // Each group occurrence covers its own elements, headers included.
    const size_t first = prefix.size() + command.size() + 4;
    // The prefix makes 4 calls, the command 7, and the three destination elements 3 each with
    // their halves, so 4 + 7 + 9 = 20 calls come before the first group's.
    const auto& g1 = rec.calls[20];
    EXPECT_EQ(g1.value_offset, first);
    EXPECT_EQ(g1.value, cat({dsu1, user1, user2}));
    // Occurrences are counted from 1.
    EXPECT_EQ(g1.occurrence, 1);
    const auto& g2 = rec.calls[24];
    EXPECT_EQ(g2.value, dsu2);
    EXPECT_EQ(g2.occurrence, 2);
}

TEST(parse, condition_report_unit_any_structures_around_the_report) {
    // Two supplemental items follow the code subfield, so the list takes a repeated row as well.
    const bytes snacr = llid(0x1532, cat({lt(0x7D, hex("100B0003")), lt(0x03, hex("AB")), lt(0x03, hex("CD"))}));
    const bytes remu = llid(0x1577, lt(0x01, {0x01}));
    recorder rec;
    ASSERT_EQ(run(sample::snacr_tree, cat({remu, snacr, llid(0x1234, {})}), rec).result, 0);
    // The 1577 structure holds a subfield 01, yet no call for it appears: here an any row takes
    // the structure, and its content is not parsed.
    EXPECT_EQ(rec.names(), (names_t{"1577", "7D", "03", "03", "1532", "1234", "root"}));

    // A unit with no condition report in it is accepted too, since that structure may be absent.
    recorder none;
    ASSERT_EQ(run(sample::snacr_tree, remu, none).result, 0);
    EXPECT_EQ(none.names(), (names_t{"1577", "root"}));
}

TEST(parse, continuation_bit_of_a_top_level_structure_is_masked) {
    bytes unit = llid(0x157A, lt(0x01, {0x03}));
    // LL is 0007 and becomes 8007. The bit must be masked before the length is compared with the
    // bytes left, or the unit would be refused as too long.
    unit[0] |= 0x80;
    recorder rec;
    ASSERT_EQ(run(sample::cmu_tree, unit, rec).result, 0);
    EXPECT_EQ(rec.names(), (names_t{"01", "157A", "root"}));
    // The masked length less the header, 7 - 4.
    EXPECT_EQ(rec.calls[1].value_length, 3u);
}

// ------------------------------------------------------------ malformed units

// A tree with an LLID structure inside another, for the continuation bit.
const snads_parse_row inner_llid[] = {sample::row(0, 0x2000, 0x045, 4, 100, 0, 5)};
// The continuation bit is accepted only in the root's own list. The inner structure stands one
// list deeper, so the bit is refused there even though the rest of the unit is well formed.
const snads_parse_row outer_llid[] = {sample::row(0, 0x1000, 0x041, 4, 200, 1, 1, inner_llid)};
const snads_parse_row nested_tree[] = {sample::row(0, 0, 0x040, 4, 200, 1, 1, outer_llid)};

// One malformed unit and the report it must give. The text in what becomes the test's name, so two
// cases must still differ once their punctuation and spaces have turned into underscores.
struct bad_case {
    const char* what;
    const snads_parse_row* tree;
    bytes data;
    uint32_t code;
    uint16_t code_point;
    int limit;  // supplemental largest length, -1 none
};

// One destination: an 01 and n users after it. With n = 0 the 01 stands alone, which is a complete
// destination too.
bytes users(int n) {
    bytes out = lt(0x01, pair("D1", "D2"));
    for (int i = 0; i < n; ++i) out = cat({out, lt(0x02, pair("E1", "E2"))});
    return out;
}
// A complete unit in which only the destination list varies, so that a refusal can come from
// nothing else.
bytes dtmu_with(const bytes& destinations) {
    return cat({llid(0x1570, lt(0x01, hex("0001"))),
                llid(0x1571, cat({lt(0x04, hex("C1C2C3")), lt(0x06, pair("C1C1", "C2")),
                                  lt(0x08, hex("00000001 07D0010100000000E9"))})),
                llid(0x1572, destinations)});
}
bytes supplementals(int n) {
    bytes v = lt(0x7D, hex("100B0003"));
    for (int i = 0; i < n; ++i) v = cat({v, lt(0x03, hex("AA"))});
    return llid(0x1532, v);
}

class malformed : public ::testing::TestWithParam<bad_case> {};

// The parser's own reports have a fixed layout: 10 bytes up to the end of the code, a 4-byte item
// with the code point, and for a length error a second 4-byte item with the limit. That gives 14
// or 18 bytes.
TEST_P(malformed, ends_with_a_condition_report) {
    const bad_case& c = GetParam();
    recorder rec;
    const parse_run r = run(c.tree, c.data, rec);
    ASSERT_EQ(r.result, -1);
    // Stops the test before the fixed offsets below are read from a report that is too short to
    // have them.
    ASSERT_GE(r.report_length, 14);
    const zeltest::raw report = zeltest::raw::of(r.report);
    EXPECT_EQ(report.be16(0), r.report_length);
    EXPECT_EQ(report.be16(2), 0x1532);
    EXPECT_EQ(r.report[4], 0x06);
    EXPECT_EQ(r.report[5], 0x7D);
    EXPECT_EQ(r.code(), c.code) << std::hex << r.code();
    EXPECT_EQ(r.report[10], 4);
    EXPECT_EQ(r.report[11], 0x03);
    EXPECT_EQ(report.be16(12), c.code_point) << std::hex << report.be16(12);
    if (c.limit < 0) {
        EXPECT_EQ(r.report_length, 14);
    } else {
        ASSERT_EQ(r.report_length, 18);
        EXPECT_EQ(report.be16(16), c.limit);
    }
    // The byte just past the buffer's stated capacity must keep its fill.
    EXPECT_EQ(r.report[NG_REPORT_CAPACITY], 0xEE);
}

// The limit in a length report depends on the check that failed. An element running past its
// enclosure reports the bytes that were left: LL 0009 with 7 bytes present gives 7. One outside
// its row's range reports the row's maximum, even when it is too short: the 16-byte unit 1586
// gives 23. A code point of 0 means that no whole header could be read, or that the root itself
// was refused, its row having the code point 0.
INSTANTIATE_TEST_SUITE_P(
    units, malformed,
    ::testing::Values(
        bad_case{"empty unit", sample::cmu_tree, {}, NG_RC_LENGTH, 0, 512},
        bad_case{"longer than the root allows", sample::cmu_tree, bytes(513, 0), NG_RC_LENGTH, 0, 512},
        bad_case{"header cut off", sample::snacr_tree, hex("0004 1234 00"), NG_RC_SHORT, 0, -1},
        bad_case{"LL below its header", sample::cmu_tree, hex("0003 157A 030100"), NG_RC_SHORT, 0x157A, -1},
        bad_case{"LL past the end", sample::cmu_tree, hex("0009 157A 030100"), NG_RC_LENGTH, 0x157A, 7},
        bad_case{"L below its header", sample::cmu_tree, llid(0x157A, hex("030100 0103")), NG_RC_SHORT, 0x03, -1},
        bad_case{"L past its structure", sample::cmu_tree, llid(0x157A, hex("030100 0603 0000")), NG_RC_LENGTH, 0x03,
                 4},
        bad_case{"inner L past its subfield", sample::cmu_tree,
                 llid(0x1577, cat({lt(0x01, {1}), lt(0x16, hex("0A01C1C2 0302C3"))})), NG_RC_LENGTH, 0x01, 7},
        bad_case{"subfield longer than its row", sample::cmu_tree,
                 llid(0x157A, cat({lt(0x01, {3}), lt(0x03, hex("000005"))})), NG_RC_LENGTH, 0x03, 6},
        bad_case{"unit shorter than its row", sample::cmu_tree,
                 llid(0x1586, cat({lt(0x03, hex("00000001")), lt(0x09, hex("07D00101"))})), NG_RC_LENGTH, 0x1586,
                 23},
        bad_case{"required subfield missing", sample::cmu_tree, llid(0x157A, lt(0x03, hex("00000005"))),
                 NG_RC_MISSING, 0x01, -1},
        bad_case{"required name half missing", sample::cmu_tree,
                 llid(0x1577, cat({lt(0x01, {1}), lt(0x16, lt(0x01, hex("C1C2C3C4")))})), NG_RC_MISSING, 0x02, -1},
        bad_case{"subfields out of order", sample::cmu_tree,
                 llid(0x157A, cat({lt(0x01, {3}), lt(0x06, hex("0001")), lt(0x03, hex("00000005"))})), NG_RC_ORDER,
                 0x03, -1},
        bad_case{"subfield repeated", sample::cmu_tree,
                 llid(0x157A, cat({lt(0x01, {3}), lt(0x03, hex("00000005")), lt(0x03, hex("00000005"))})),
                 NG_RC_EXCESS, 0x03, -1},
        bad_case{"unit of another kind", sample::cmu_tree,
                 llid(0x1579, cat({lt(0x03, hex("00000005")), lt(0x06, hex("0001"))})), NG_RC_UNRECOGNISED, 0x1579,
                 -1},
        bad_case{"unknown subfield where no any row stands", sample::cmu_tree,
                 llid(0x1577, cat({lt(0x01, {1}), lt(0x16, cat({pair("C1", "C2"), lt(0x03, {})}))})),
                 NG_RC_UNRECOGNISED, 0x03, -1},
        bad_case{"two alternatives of one choice", sample::cmu_tree,
                 cat({llid(0x157A, lt(0x01, {3})), llid(0x1577, lt(0x01, {1}))}), NG_RC_ORDER, 0x1577, -1},
        bad_case{"continuation bit inside a structure", nested_tree, llid(0x1000, hex("8004 2000")),
                 NG_RC_SEGMENTED, 0x2000, -1},
        bad_case{"too many supplemental reports", sample::snacr_tree, supplementals(6), NG_RC_EXCESS, 0x03, -1},
        bad_case{"destination list starting with a user", sample::dtmu_tree,
                 dtmu_with(lt(0x02, pair("E1", "E2"))), NG_RC_MISSING, 0x01, -1},
        bad_case{"257 users of one destination", sample::dtmu_tree, dtmu_with(users(257)), NG_RC_EXCESS, 0x02, -1},
        bad_case{"257 destinations", sample::dtmu_tree,
                 dtmu_with([] {
                     bytes b;
                     // Each 01 ends the group before it and begins the next, so the 257th is
                     // refused by the row of the group, not by a row inside it.
                     for (int i = 0; i < 257; ++i) b = cat({b, users(0)});
                     return b;
                 }()),
                 NG_RC_EXCESS, 0x01, -1}),
    [](const auto& info) {
        std::string n = info.param.what;
        // Test names may hold only letters, digits and underscores. The cast is needed because
        // isalnum is undefined for negative char values.
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The counterparts of the three cases above with one element too many: 5 against 6 supplementals,
// and 256 against 257 users and destinations. A change to a limit in the trees must change both.
TEST(parse, limits_themselves_are_accepted) {
    recorder a, b, c;
    EXPECT_EQ(run(sample::snacr_tree, supplementals(5), a).result, 0);
    EXPECT_EQ(run(sample::dtmu_tree, dtmu_with(users(256)), b).result, 0);
    bytes dests;
    for (int i = 0; i < 256; ++i) dests = cat({dests, users(0)});
    EXPECT_EQ(run(sample::dtmu_tree, dtmu_with(dests), c).result, 0);
}

TEST(parse, handlers_before_the_fault_have_run_and_none_after) {
    recorder rec;
    const bytes unit = llid(0x157A, cat({lt(0x01, {3}), lt(0x03, hex("00000005")), lt(0x03, hex("00000005"))}));
    ASSERT_EQ(run(sample::cmu_tree, unit, rec).result, -1);
    // The second 03 is refused before its value is looked at, so it makes no call. The unit and
    // the root make none either, since the error returns before their handlers are reached.
    EXPECT_EQ(rec.names(), (names_t{"01", "03"}));
}

// ------------------------------------------------------------ choices

const snads_parse_row choice_optional[] = {
    sample::row(0, 0x0A, 0x00A, 3, 10, 0, 1),
    sample::row(1, 0x0B, 0x022, 3, 10, 1, 2),
    sample::row(2, 0x0C, 0x046, 3, 10, 0, 1),
};
// Differs from the list above only in the first alternative's minimum, 1 in place of 0. A choice
// may be absent when at least one of its alternatives has the minimum 0; once one is taken, that
// row's own limits count.
const snads_parse_row choice_required[] = {
    sample::row(0, 0x0A, 0x00A, 3, 10, 1, 1),
    sample::row(1, 0x0B, 0x022, 3, 10, 1, 2),
    sample::row(2, 0x0C, 0x046, 3, 10, 0, 1),
};
const snads_parse_row opt_tree[] = {sample::row(0, 0, 0x040, 0, 100, 1, 1, choice_optional)};
const snads_parse_row req_tree[] = {sample::row(0, 0, 0x040, 0, 100, 1, 1, choice_required)};

TEST(parse, choices) {
    struct {
        const snads_parse_row* tree;
        bytes data;
        int16_t result;
        uint32_t code;
    } cases[] = {
        {opt_tree, lt(0x0C, {1}), 0, 0},                                         // absent: one alternative may be
        {opt_tree, cat({lt(0x0B, {1}), lt(0x0B, {2}), lt(0x0C, {1})}), 0, 0},    // second alternative, twice
        {opt_tree, cat({lt(0x0A, {1}), lt(0x0B, {1})}), -1, NG_RC_ORDER},        // both alternatives
        {opt_tree, cat({lt(0x0B, {1}), lt(0x0B, {1}), lt(0x0B, {1})}), -1, NG_RC_EXCESS},
        {req_tree, lt(0x0C, {1}), -1, NG_RC_MISSING},                            // no alternative may be absent
        {req_tree, {}, -1, NG_RC_MISSING},
        {req_tree, lt(0x0A, {1}), 0, 0},
    };
    // With 0A then 0B, the choice is already held by 0A, so the position moves past it and past 0C
    // to the end of the list; 0B is a known name with no place left, hence an order error. A third
    // 0B still fits the chosen row and meets its maximum of 2, hence an excess error.
    for (const auto& c : cases) {
        recorder rec;
        const parse_run r = run(c.tree, c.data, rec);
        EXPECT_EQ(r.result, c.result);
        if (c.result == -1) {
            EXPECT_EQ(r.code(), c.code) << std::hex << r.code();
        }
    }
}

// A choice of seven units, one record holding one of them: the first, five
// middle and the last alternative, as the receive side's first records are.
constexpr snads_parse_row unit_fields[] = {sample::row(0, 0x03, 0x046, 6, 6, 0, 1)};
// Each alternative may occur once and must occur if chosen, so a record holds exactly one unit.
// Their one subfield is optional, so a bare 4-byte unit is well formed.
constexpr snads_parse_row seven_units[] = {
    sample::row(0, 0x1578, 0x009, 4, 64, 1, 1, unit_fields), sample::row(1, 0x1579, 0x011, 4, 64, 1, 1, unit_fields),
    sample::row(2, 0x157E, 0x011, 4, 64, 1, 1, unit_fields), sample::row(3, 0x1585, 0x011, 4, 64, 1, 1, unit_fields),
    sample::row(4, 0x1570, 0x011, 4, 64, 1, 1, unit_fields), sample::row(5, 0x157C, 0x011, 4, 64, 1, 1, unit_fields),
    sample::row(6, 0x157B, 0x061, 4, 64, 1, 1, unit_fields),
};
constexpr snads_parse_row seven_tree[] = {sample::row(0, 0, 0x040, 4, 256, 1, 1, seven_units)};
// The check reads the rows at compile time, which is why the lists above are constexpr.
static_assert(ng_valid_tree<seven_tree>);

TEST(parse, seven_way_choice_takes_any_one_alternative) {
    for (uint16_t id : {0x1578, 0x1579, 0x157E, 0x1585, 0x1570, 0x157C, 0x157B}) {
        recorder rec;
        const parse_run r = run(seven_tree, llid(id, lt(0x03, hex("00000001"))), rec);
        EXPECT_EQ(r.result, 0) << std::hex << id;
        char name[8];
        std::snprintf(name, sizeof name, "%04X", id);
        EXPECT_EQ(rec.names(), (names_t{"03", name, "root"}));
    }
    // The units are empty, so the reports can only concern the choice. A different alternative
    // moves the position past the choice, the same one again meets its maximum, and 1577 is in no
    // row and there is no any row to take it.
    struct {
        bytes data;
        uint32_t code;
    } refused[] = {
        {cat({llid(0x1570, {}), llid(0x157B, {})}), NG_RC_ORDER},    // a second unit of another alternative
        {cat({llid(0x1585, {}), llid(0x1585, {})}), NG_RC_EXCESS},   // the same one twice
        {llid(0x1577, {}), NG_RC_UNRECOGNISED},                      // none of the seven
    };
    for (const auto& c : refused) {
        recorder rec;
        const parse_run r = run(seven_tree, c.data, rec);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.code(), c.code) << std::hex << r.code();
    }
}

// ------------------------------------------------------------ handler results

TEST(parse, handler_results) {
    // The refused subfield 06 has the value 0002. Each report is 10 bytes of head, 4 for the code
    // point and then its items: ud adds the value, 10 + 4 + 4 = 0x12; ud_into one byte of it,
    // 0x11; bd the limit and the value, 0x16; er nothing, 0x0E. bare_minus1 must match ud, because
    // the parser then builds the same report.
    struct {
        reply answer;
        int16_t result;
        uint32_t code;
        bytes report;  // expected report, empty: untouched
    } cases[] = {
        {reply::ud, -1, NG_RC_UNRECOGNISED, hex("0012 1532 067D 100B0002 0403 0006 0403 0002")},
        {reply::ud_into, -1, NG_RC_UNRECOGNISED, hex("0011 1532 067D 100B0002 0403 0006 0303 02")},
        {reply::bd, -1, NG_RC_BAD_VALUE, hex("0016 1532 067D 100B000F 0403 0006 0403 7FFF 0403 0002")},
        {reply::er, -1, NG_RC_EXCESS, hex("000E 1532 067D 100B0003 0403 0006")},
        {reply::bare_minus1, -1, NG_RC_UNRECOGNISED, hex("0012 1532 067D 100B0002 0403 0006 0403 0002")},
        {reply::own, -2, 0, {}},
        {reply::odd, 7, 0, {}},
    };
    for (const auto& c : cases) {
        recorder rec;
        rec.fail_at = "06";
        rec.answer = c.answer;
        const parse_run r = run(sample::cmu_tree, crmu_full, rec);
        EXPECT_EQ(r.result, c.result);
        // Parsing stopped at the handler.
        EXPECT_EQ(rec.names(), (names_t{"01", "03", "06"}));
        // Results other than -1 promise no report, so the length must still hold its fill.
        if (c.report.empty()) {
            EXPECT_EQ(r.report_length, 0xBEEF);
        } else {
            EXPECT_EQ(r.report_bytes(), c.report);
            EXPECT_EQ(r.code(), c.code);
        }
    }
}

// A refused value of any length gives a report that an error report MU can
// still carry: the value's item is cut to the room left, the head kept.
TEST(parse, report_on_a_long_value_is_cut_to_what_an_error_report_carries) {
    // With its header the subfield is 202 bytes long, which a 1-byte length can still hold. The
    // 200 bytes all differ, so a cut at the wrong end or a shifted copy is noticed.
    bytes unknown(200);
    for (size_t i = 0; i < unknown.size(); ++i) unknown[i] = static_cast<uint8_t>(i);
    const bytes unit = llid(0x157A, cat({lt(0x01, {3}), lt(0x7E, unknown)}));
    for (reply answer : {reply::ud, reply::bd, reply::bare_minus1}) {
        recorder rec;
        rec.fail_at = "7E";
        rec.answer = answer;
        const parse_run r = run(sample::cmu_tree, unit, rec);
        ASSERT_EQ(r.result, -1);
        // The value is longer than the room left, so the cut item fills the report to its last
        // permitted byte.
        ASSERT_EQ(r.report_length, NG_REPORT_MAX);
        const bytes report = r.report_bytes();
        EXPECT_EQ(zeltest::raw::of(report).be16(0), NG_REPORT_MAX);
        // The items still walk to the end; the last holds the value's first bytes.
        size_t at = 10, item = 0;
        // The walk starts after the 10-byte head and steps by each item's length. A length below 2
        // is refused first, as a length of 0 would keep the loop in place. The last start is kept,
        // since the value is the final item in all three reports.
        while (at < report.size()) {
            ASSERT_GE(report[at], 2);
            ASSERT_EQ(report[at + 1], 0x03);
            item = at;
            at += report[at];
        }
        ASSERT_EQ(at, report.size());
        EXPECT_EQ(bytes(report.begin() + item + 2, report.end()),
                  bytes(unknown.begin(), unknown.begin() + (report.size() - item - 2)));
        EXPECT_EQ(r.report[NG_REPORT_MAX], 0xEE);
    }
}

// The root's handler runs after all others have accepted their values, and its refusal still turns
// the result into a report.
TEST(parse, root_handler_sees_the_whole_unit_and_can_refuse_it) {
    recorder rec;
    rec.fail_at = "root";
    rec.answer = reply::er;
    const parse_run r = run(sample::cmu_tree, crmu_full, rec);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.code(), NG_RC_EXCESS);
    EXPECT_EQ(rec.calls.back().value, crmu_full);
}

// ------------------------------------------------------------ trees

constexpr snads_parse_row lt_leaf(uint16_t id, uint32_t flags, const snads_parse_row* child = nullptr) {
    // A subfield row that may be absent and sets no length limit of its own: 2 to 255 is all that
    // a 1-byte length can express.
    return sample::row(0, id, flags, 2, 255, 0, 1, child);
}
const snads_parse_row no_kind[] = {lt_leaf(1, 0x040)};
// The parser takes the header kind from the first row and reads every header in the list with it,
// so a list cannot hold two kinds.
const snads_parse_row mixed_kinds[] = {lt_leaf(1, 0x002), lt_leaf(2, 0x041)};
// The parser follows a group's child list without testing it for null.
const snads_parse_row group_without_children[] = {lt_leaf(1, 0x442)};
// Only one any row is remembered per list, so a second one would hide the first.
const snads_parse_row two_any[] = {lt_leaf(0, 0x102), lt_leaf(0, 0x142)};
// The search for a choice's end runs until it meets the closing row and has no other bound, so a
// choice left open would lead it out of the list.
const snads_parse_row open_choice[] = {lt_leaf(1, 0x00A), lt_leaf(2, 0x042)};
const snads_parse_row stray_middle[] = {lt_leaf(1, 0x012), lt_leaf(2, 0x062)};
const snads_parse_row any_in_choice[] = {lt_leaf(1, 0x00A), lt_leaf(0, 0x162)};
// The middle row is not marked as part of the choice, yet it would be taken as an alternative,
// since all rows from first to last are.
const snads_parse_row plain_row_in_choice[] = {lt_leaf(1, 0x00A), lt_leaf(2, 0x002), lt_leaf(3, 0x062)};
const snads_parse_row llid_children[] = {sample::row(0, 0x1000, 0x041, 4, 100, 0, 1)};
// A group has no header of its own, so its children are read from the same bytes as its siblings
// and must have the same header kind.
const snads_parse_row group_of_other_kind[] = {lt_leaf(1, 0x442, llid_children)};
extern const snads_parse_row looping[];
// The list is its own child, so a check that followed children without a depth bound would not
// come to an end.
const snads_parse_row looping[] = {lt_leaf(1, 0x042, looping)};

TEST(parse, malformed_trees_are_refused_before_any_data) {
    const snads_parse_row* lists[] = {no_kind,      mixed_kinds,   group_without_children, two_any,
                                      open_choice,  stray_middle,  any_in_choice,          plain_row_in_choice,
                                      group_of_other_kind,          looping};
    for (const snads_parse_row* list : lists) {
        // Each list hangs below a sound root, so that the refusal can only come from the list.
        const snads_parse_row root[] = {sample::row(0, 0, 0x040, 0, 100, 1, 1, list)};
        recorder rec;
        const parse_run r = run(root, lt(1, {}), rec);
        EXPECT_EQ(r.result, NG_PRS_BAD_CALL);
        EXPECT_EQ(r.report_length, 0xBEEF);
        EXPECT_TRUE(rec.calls.empty());
    }
    // A root without its flag is refused without a look at what follows it.
    const snads_parse_row not_last_root[] = {sample::row(0, 0, 0x000, 0, 100, 1, 1)};
    uint16_t len = 0;
    uint8_t report[NG_REPORT_CAPACITY];
    // The three calls are refused for a null tree, a root without its last-row flag, and null data
    // with a length of 7. No handler runs, so a null workspace will do.
    EXPECT_EQ(ng_gen_prs_env(nullptr, 0, report, &len, crmu_full.data(), nullptr, 0, 7), NG_PRS_BAD_CALL);
    EXPECT_EQ(ng_gen_prs_env(nullptr, 0, report, &len, crmu_full.data(), not_last_root, 0, 7), NG_PRS_BAD_CALL);
    EXPECT_EQ(ng_gen_prs_env(nullptr, 0, report, &len, nullptr, sample::cmu_tree, 0, 7), NG_PRS_BAD_CALL);
}

// Trees are checked where they are defined: a well-formed one passes at
// compile time, a malformed one does not compile, including a list that
// lacks its last-row flag, which no check through a pointer could find.
static_assert(ng_valid_tree<sample::cmu_tree> && ng_valid_tree<sample::snacr_tree> &&
              ng_valid_tree<sample::dtmu_tree>);
constexpr snads_parse_row unterminated[] = {lt_leaf(1, 0x002), lt_leaf(2, 0x002)};
constexpr snads_parse_row unterminated_root[] = {sample::row(0, 0, 0x040, 0, 100, 1, 1, unterminated)};
// The first operand lets the assertion hold in builds where trees are not checked at compile time;
// there the second says nothing about this list.
static_assert(!NG_TREES_CHECKED_AT_COMPILE_TIME || !ng_valid_tree<unterminated_root>);
constexpr snads_parse_row gap_in_choice[] = {lt_leaf(1, 0x00A), lt_leaf(2, 0x002), lt_leaf(3, 0x062)};
constexpr snads_parse_row gap_in_choice_root[] = {sample::row(0, 0, 0x040, 0, 100, 1, 1, gap_in_choice)};
static_assert(!NG_TREES_CHECKED_AT_COMPILE_TIME || !ng_valid_tree<gap_in_choice_root>);
constexpr snads_parse_row no_last_root[] = {sample::row(0, 0, 0x000, 0, 100, 1, 1)};
static_assert(!NG_TREES_CHECKED_AT_COMPILE_TIME || !ng_valid_tree<no_last_root>);

// A chain of lists, each row's child the next list: data nested as deep as
// the tree parses with the innermost handler first; one level more than the
// limit is refused as a tree error, so no data can drive the recursion deeper.
TEST(parse, nesting_is_bounded_by_the_tree_depth) {
    for (int levels : {NG_MAX_DEPTH, NG_MAX_DEPTH + 1}) {
        // The vector gets its full size at once, because the rows point at one another and growing
        // it would move them.
        std::vector<snads_parse_row> chain(levels);
        for (int i = levels - 1; i >= 0; --i)
            chain[i] = sample::row(0, 0x01, 0x042, 2, 255, 1, 1, i + 1 < levels ? &chain[i + 1] : nullptr);
        const snads_parse_row root[] = {sample::row(0, 0, 0x040, 0, 255, 1, 1, chain.data())};
        bytes data;
        // Each turn wraps the data so far in one more 2-byte header, so the nesting matches the
        // chain and the innermost subfield is empty.
        for (int i = 0; i < levels; ++i) data = lt(0x01, data);
        recorder rec;
        const parse_run r = run(root, data, rec);
        if (levels <= NG_MAX_DEPTH) {
            ASSERT_EQ(r.result, 0);
            // One call for each level and one for the root.
            ASSERT_EQ(rec.calls.size(), static_cast<size_t>(levels + 1));
            EXPECT_EQ(rec.calls.front().value_length, 0u);
            // The outermost subfield is called last before the root, and its value is everything
            // but its own 2-byte header.
            EXPECT_EQ(rec.calls[levels - 1].value_length, data.size() - 2);
        } else {
            EXPECT_EQ(r.result, NG_PRS_BAD_CALL);
        }
    }
}

}  // namespace
