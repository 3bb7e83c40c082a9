// Control message units and condition reports as the partner's receive
// agent sends them, written by hand from the byte tables: the valid forms
// that seed the parsers' fuzz corpora, and the malformed units with the
// result each must give. Blanks in the hex are for the reader; names are in
// EBCDIC: ABCDEFGH C1..C8, NET D5C5E3, NE D5C5, NO D5D6.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tc/send/moxtsprs.h"
#include "zelng.h"

namespace cmu_units {

// "0007 157A 0301 03" -> bytes; blanks are for the reader.
inline std::vector<uint8_t> hex(const std::string& text) {
    // Digits are paired in the order they appear, whatever stands between them, so the grouping in
    // the text has no effect on the bytes. Text without any digits gives an empty vector.
    std::vector<uint8_t> out;
    // Holds the high half of a byte while its low half is awaited. -1 means none is pending; 0
    // can't serve as the marker because it is a valid half.
    int nibble = -1;
    for (char c : text) {
        // Gives 0 to 15 for a hex digit in either case, and -1 for any other character.
        const int v = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
        // Drops every character that isn't a hex digit, not only blanks. A mistyped letter such as
        // O for 0 raises no error: it vanishes, and the digits after it pair up differently.
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            // The shift binds tighter than the OR, so "7A" gives 7 << 4 | 10 = X'7A'. Clearing the
            // pending half afterwards makes the next digit start a new byte.
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    // A half still pending here is not written: "015" gives the single byte X'01'. Each unit
    // therefore needs an even number of digits.
    return out;
}

// Appends b to a. The first argument is taken by value, so the caller's vector stays as it was,
// and passing the same vector twice works because b is then not the object that grows.
inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// REMU: retry action 2, MU_ID 3, instance 1, receiver ABCDEFGH.NET.
inline const char kRemu[] = "0022 1577 0301 02 0603 00000003 0406 0001 1116 0A01 C1C2C3C4C5C6C7C8 0502 D5C5E3";
// SNACR: report code X'085D0002', one X'01' subfield, five supplemental reports.
inline const char kSnacr[] =
    "0038 1532 067D 085D0002 0E01 000102030405060708090A0B"
    " 0603 00000010 0603 0000010F 0D03 07E9 0C 1F 0A 1E 00 00 60 05 1E 0403 AAAA 0303 BB";

// Valid units, named for the corpus files.
struct seed {
    std::string name;
    // Hex text, not bytes: it has to go through hex() before a parser can read it. A std::string,
    // since some entries are joined from pieces.
    std::string unit;
};

// The number in a crmu name is the length of the whole unit: crmu_17 has LL X'0011'. In a ramu
// name it counts the data bytes of the X'09' subfield: ramu_9 has L X'0B', 11 less the 2 bytes of
// L and key, in a unit of 21. Unknown subfields are valid in a CRMU or REMU, as
// crmu_unknown_subfields and remu_no_muid show, but kMalformed has a RAMU refused for one.
inline const std::vector<seed> kCmuSeeds = {
    {"crmu_7", "0007 157A 0301 03"},
    {"crmu_17", "0011 157A 0301 01 0603 00000001 0406 0003"},
    {"crmu_21", "0015 157A 0301 02 0603 00000009 0406 0001 0404 1573"},
    {"crmu_31", "001F 157A 0301 02 0603 00000009 0406 0002 0404 1574 0A05 00000000 00012345"},
    {"crmu_31_no_position", "001F 157A 0301 02 0603 00000009 0406 0002 0404 1572 0A05 FFFFFFFF FFFFFFFF"},
    {"crmu_purged_terminate", "0011 157A 0301 90 0603 00000001 0406 0001"},
    {"crmu_unknown_subfields", "001B 157A 0301 03 0420 ABCD 0603 00000009 0406 0002 0621 01020304"},
    {"remu", kRemu},
    {"remu_no_muid", "0019 1577 0301 03 0830 000000000000 0A16 0401 D5C5 0402 D5D6"},
    {"ramu_9", "0015 1586 0603 00000001 0B09 07D0 02 1D 17 3B 3B 63 E9"},
    {"ramu_11", "0017 1586 0603 00000100 0D09 07E9 0C 1F 0A 1E 00 00 60 05 1E"},
};

// Unlike the entries of kCmuSeeds, these may hold several units in a row or no X'1532' unit at
// all, so a reader has to step from unit to unit by LL. kRemu is wrapped in std::string because
// two character arrays can't be added.
inline const std::vector<seed> kSnacrSeeds = {
    {"snacr_full", kSnacr},
    {"snacr_code_only", "000A 1532 067D 10086047"},
    {"remu_then_snacr", std::string(kRemu) + " 000A 1532 067D 10086047"},
    {"snacr_then_other", "000A 1532 067D 10086047 0004 1599"},
    {"no_snacr", "0007 157A 0301 03"},
};

// A unit the parser must refuse, and how.
struct malformed {
    // Points at a string literal in the table, so nothing has to free it. PrintTo shows only this,
    // so it should tell the case apart from the others.
    const char* name;
    std::string unit;
    // TS_MSG_CMU_UNPARSED marks units refused for their structure; the other messages belong to
    // segmented units and to refused values or combinations of subfields.
    uint32_t message;   // the message the refusal logs
    // In kMalformed an NG_RC_ code goes with TS_MSG_CMU_UNPARSED and 0 with every other message;
    // keep the two fields in step when adding a row.
    uint32_t sense;     // report code of the library's report; 0: sense_code left as it was
};

// Shown by name in test output.
inline void PrintTo(const malformed& m, std::ostream* os) { *os << m.name; }

// Returns hex text, two digits for each byte, so padding(248) is 496 characters that hex() turns
// into 248 bytes of X'AA'. The CRMU of 257 bytes uses it: 4 + 3 + 2 + 248 = 257 = X'0101', and the
// filler's own L is 250 = X'FA'.
inline std::string padding(size_t bytes) { return std::string(2 * bytes, 'A'); }

// Outside the rows about lengths, LL and each L must add up, or a unit would be refused for its
// length before reaching the fault it is named for. Hence the two 0220 fillers in "RAMU without
// next MU_ID": 4 + 13 + 2 + 2 = 21 bytes, the length of the valid ramu_9. A required subfield
// found out of place counts as NG_RC_MISSING, as with Indicator_Flags after MU_ID, while an
// instance ahead of its MU_ID gives NG_RC_ORDER.
inline const malformed kMalformed[] = {
    // The unit's frame.
    {"shorter than any unit", "0005 157A 03", TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
    {"LL below its header", "0003 157A 0301 03", TS_MSG_CMU_UNPARSED, NG_RC_SHORT},
    {"LL past the data", "000A 157A 0301 03", TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
    {"bytes after the unit", "0007 157A 0301 03 0000", TS_MSG_CMU_UNPARSED, NG_RC_SHORT},
    {"two units", "0007 157A 0301 03 0007 157A 0301 03", TS_MSG_CMU_UNPARSED, NG_RC_EXCESS},
    {"CRMU of 257 bytes", "0101 157A 0301 03 FA20" + padding(248), TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
    {"RAMU of 25 bytes", "0019 1586 0603 00000001 0D09 07E9 0C 1F 0A 1E 00 00 60 05 1E 0203", TS_MSG_CMU_UNPARSED,
     NG_RC_LENGTH},
    {"REMU of 14 bytes", "000E 1577 0301 01 0716 0301 D5 0202", TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
    {"unit in segments", "8007 157A 0301 03", TS_MSG_INCOMPLETE, 0},
    // Unknown units.
    {"CQMU echoed back", "000E 1579 0603 00000001 0406 0001", TS_MSG_CMU_UNPARSED, NG_RC_UNRECOGNISED},
    {"condition report alone", "000A 1532 067D 10086047", TS_MSG_CMU_UNPARSED, NG_RC_UNRECOGNISED},
    // Required subfields.
    {"CRMU without Indicator_Flags", "000A 157A 0603 00000001", TS_MSG_CMU_UNPARSED, NG_RC_MISSING},
    {"REMU without retry action", "001F 1577 0603 00000003 0406 0001 1116 0A01 C1C2C3C4C5C6C7C8 0502 D5C5E3",
     TS_MSG_CMU_UNPARSED, NG_RC_MISSING},
    {"REMU without receiver", "0011 1577 0301 02 0603 00000003 0406 0001", TS_MSG_CMU_UNPARSED, NG_RC_MISSING},
    {"receiver without element name", "0013 1577 0301 02 0C16 0A01 C1C2C3C4C5C6C7C8", TS_MSG_CMU_UNPARSED,
     NG_RC_MISSING},
    {"RAMU without next MU_ID", "0015 1586 0D09 07E9 0C 1F 0A 1E 00 00 60 05 1E 0220 0220", TS_MSG_CMU_UNPARSED,
     NG_RC_MISSING},
    {"RAMU with another subfield", "0017 1586 0603 00000001 0B09 07D0 02 1D 17 3B 3B 63 E9 0220", TS_MSG_CMU_UNPARSED,
     NG_RC_UNRECOGNISED},
    // Order and repetition.
    {"instance before MU_ID", "0011 157A 0301 03 0406 0001 0603 00000001", TS_MSG_CMU_UNPARSED, NG_RC_ORDER},
    {"Indicator_Flags after MU_ID", "0011 157A 0603 00000001 0301 03 0406 0001", TS_MSG_CMU_UNPARSED, NG_RC_MISSING},
    {"Indicator_Flags twice", "000A 157A 0301 03 0301 03", TS_MSG_CMU_UNPARSED, NG_RC_EXCESS},
    {"RAMU time before MU_ID", "0017 1586 0D09 07E9 0C 1F 0A 1E 00 00 60 05 1E 0603 00000001", TS_MSG_CMU_UNPARSED,
     NG_RC_MISSING},
    // Subfield lengths.
    {"Indicator_Flags of 2 bytes", "0008 157A 0401 0300", TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
    {"MU_ID of 3 bytes", "0010 157A 0301 03 0503 000001 0406 0001", TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
    {"last byte of 4 bytes", "001B 157A 0301 02 0603 00000009 0406 0001 0404 1574 0605 00000001",
     TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
    {"subfield L below 2", "0009 157A 0301 03 0120", TS_MSG_CMU_UNPARSED, NG_RC_SHORT},
    {"subfield past the unit", "0009 157A 0301 03 0520", TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
    {"receiver name of 9 bytes", "0023 1577 0301 02 0603 00000003 0406 0001 1216 0B01 C1C2C3C4C5C6C7C8C9 0502 D5C5E3",
     TS_MSG_CMU_UNPARSED, NG_RC_LENGTH},
    {"empty receiver name", "0018 1577 0301 02 0603 00000003 0406 0001 0716 0201 0302 D5", TS_MSG_CMU_UNPARSED,
     NG_RC_LENGTH},
    {"reset time of 12 bytes", "0018 1586 0603 00000001 0E09 07E9 0C 1F 0A 1E 00 00 60 05 1E 00", TS_MSG_CMU_UNPARSED,
     NG_RC_LENGTH},
    // Values the handlers refuse.
    {"MU_ID 0", "0011 157A 0301 03 0603 00000000 0406 0001", TS_MSG_BAD_MUID, 0},
    {"MU_ID X'80000000'", "0011 157A 0301 03 0603 80000000 0406 0001", TS_MSG_BAD_MUID, 0},
    {"RAMU next MU_ID 0", "0015 1586 0603 00000000 0B09 07D0 02 1D 17 3B 3B 63 E9", TS_MSG_BAD_MUID, 0},
    {"instance 0", "0011 157A 0301 03 0603 00000001 0406 0000", TS_MSG_BAD_INSTANCE, 0},
    {"instance X'8000'", "0011 157A 0301 03 0603 00000001 0406 8000", TS_MSG_BAD_INSTANCE, 0},
    {"MU_ID without instance", "000D 157A 0301 03 0603 00000001", TS_MSG_INCOMPLETE, 0},
    {"instance without MU_ID", "000B 157A 0301 03 0406 0001", TS_MSG_INCOMPLETE, 0},
    {"REMU MU_ID without instance", "001E 1577 0301 02 0603 00000003 1116 0A01 C1C2C3C4C5C6C7C8 0502 D5C5E3",
     TS_MSG_INCOMPLETE, 0},
    {"suspended without last structure", "0011 157A 0301 02 0603 00000001 0406 0001", TS_MSG_INCOMPLETE, 0},
    {"last structure X'1571'", "0015 157A 0301 02 0603 00000001 0406 0001 0404 1571", TS_MSG_LAST_IS_HEADER, 0},
    {"last structure X'1570'", "0015 157A 0301 03 0603 00000001 0406 0001 0404 1570", TS_MSG_LAST_IS_HEADER, 0},
    {"last structure X'157F'", "0015 157A 0301 03 0603 00000001 0406 0001 0404 157F", TS_MSG_LAST_UNKNOWN, 0},
    {"last byte with high half 1", "001F 157A 0301 02 0603 00000001 0406 0001 0404 1574 0A05 00000001 00000000",
     TS_MSG_BAD_LAST_BYTE, 0},
    {"last byte FFFFFFFF 00000000", "001F 157A 0301 02 0603 00000001 0406 0001 0404 1574 0A05 FFFFFFFF 00000000",
     TS_MSG_BAD_LAST_BYTE, 0},
    {"retry action 0", "0018 1577 0301 00 1116 0A01 C1C2C3C4C5C6C7C8 0502 D5C5E3", TS_MSG_BAD_ACTION, 0},
    {"retry action 4", "0018 1577 0301 04 1116 0A01 C1C2C3C4C5C6C7C8 0502 D5C5E3", TS_MSG_BAD_ACTION, 0},
    {"reset time 24:00", "0015 1586 0603 00000001 0B09 07D0 02 1D 18 00 00 00 E9", TS_MSG_BAD_RESET_TIME, 0},
    {"reset time zone 24 hours", "0017 1586 0603 00000001 0D09 07D0 02 1D 00 00 00 00 4E 18 00",
     TS_MSG_BAD_RESET_TIME, 0},
};

}  // namespace cmu_units
