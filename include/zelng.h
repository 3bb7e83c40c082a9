// zelng: the general-services library as the SNA/DS engines call it.
//
// ng_gen_prs_env checks a unit of SNA/DS data against a code-point tree of
// snads_parse_row rows and calls the handler of every row for every element
// it matches; when the data break the tree it builds an SNA condition report
// (X'1532') in the caller's report buffer. The ng_snacr_* builders let a
// handler refuse a value with such a report. Both engines (send and receive)
// use the same parser and the same tree format.
//
// Data layout
//   LLID structure: [LL u16][ID u16][value]; LL counts itself, the ID and the
//     value. In the root's own list the LL's X'8000' (continuation) bit is
//     masked off: the caller hands over one logical record, which may be the
//     first segment of a longer structure; the caller judges segmentation.
//     A set continuation bit on a structure nested inside another is an error
//     (NG_RC_SEGMENTED).
//   LT subfield: [L u8][T u8][value]; L counts itself, T and the value.
//   All numbers are big-endian.
//
// Trees
//   A tree starts at a root row (one row, its list ends with it) whose length
//   bounds apply to the whole data and whose child list describes the data.
//   A list is a run of rows ending with the row flagged NG_ROW_LAST. A row's
//   child list describes the contents of the row's value; a row without one
//   leaves its value unparsed. All rows of one list are of one kind (LLID or
//   LT); a group row is of its children's kind.
//   Lengths (min_length, max_length) include the element's header. The
//   optional flag makes a row's minimum number of occurrences 0; otherwise
//   min_occurs is the minimum.
//
// Matching
//   - Order: elements whose code point a row of the list names must appear in
//     row order; a row takes consecutive elements up to its maximum number of
//     occurrences. A named element that no later row can take is out of
//     order (NG_RC_ORDER); one more than its row allows is NG_RC_EXCESS.
//   - Choice: rows flagged first/middle/last alternative are one position in
//     the list. The first alternative whose code point matches is taken, and
//     further elements at that position must match the same alternative. A
//     choice may be absent only when one of its alternatives may be absent.
//   - Any: an NG_ROW_ANY row takes every element whose code point no other
//     row of its list names (through groups too), wherever it appears in the
//     list, so that unknown subfields are skipped; at most one per list.
//     Without such a row, an unnamed element is NG_RC_UNRECOGNISED.
//   - Group (NG_ROW_GROUP): the row stands for a run of sibling elements
//     described by its child list, one run per occurrence. An occurrence
//     starts at an element whose code point is the group row's (or, for a
//     group row with code point 0, one that its child list names) and ends at
//     the first element its child list cannot take. Its length is the sum of
//     its elements' lengths.
//   - A missing required element is NG_RC_MISSING; a length outside the row's
//     bounds, or an LL/L that runs past the enclosing data, NG_RC_LENGTH; an
//     LL/L below its header size, or a header cut off, NG_RC_SHORT.
//
// Handlers
//   Called while parsing, depth first in data order: an element's handler
//   after the handlers of its children, a group row's once per occurrence
//   after all elements of that occurrence, the root row's last. A handler
//   gets the data buffer, the element descriptor (value at buffer +
//   value_offset, value_length bytes without the header) and the cookie,
//   which it passes on to the ng_snacr_* builders. It returns 0 to go on, -1
//   after it had a builder make a report (when it returns -1 without one, the
//   parser makes an unrecognised-data report on the element so that -1 always
//   comes with a report), or -2 after it set its own report; the parse stops
//   at the first non-zero result and returns it.
//
// Results of ng_gen_prs_env: 0 matched; -1 a condition report is in the
// report buffer (bytes 6 to 9 hold the report code) and its length in
// *report_length; -2 a handler's own error; -3 a programming error of the
// caller: the tree is malformed (see ng_check_tree) or data is null with a
// non-zero length. The tree is checked before any data is looked at.
// A handler result other than 0, -1, -2 is returned as it is.
// *report_length is written only when a report is built.
//
// Condition report: [LL][X'1532'][X'06' X'7D' report code u32] followed by up
// to three supplemental items [L X'03' data]. The parser's reports carry the
// code point concerned as 2 bytes (the element's, the missing row's, or 0 for
// the whole unit and for a header cut off) and, with NG_RC_LENGTH, the
// largest length allowed there (2 bytes). ng_snacr_ud adds the unrecognised
// bytes, ng_snacr_bd the largest allowed value and the value received; an
// item is cut to 253 bytes, to what lies inside the parsed data and to the
// room left in the report. A report made during ng_gen_prs_env is at most
// NG_REPORT_MAX bytes, whatever the data, so that the engine can always send
// it on behind an error report MU.
//
// Report codes are of the syntax-error family X'100B00nn', which the
// error-action decision's code table classifies for every side and place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct snads_parse_row;

// The parser's record of an element found; handlers read value_offset.
struct ng_element {
    uint16_t code_point;              // ID, T, or the group row's code point
    uint16_t header_length;           // 4 LLID, 2 LT, 0 group or root
    uint32_t value_offset;            // value at buffer + value_offset
    uint32_t value_length;            // without the header
    uint32_t header_offset;           // where the element (its header) starts
    const snads_parse_row* row;       // the row that matched
    const ng_element* parent;         // enclosing element, nullptr for the root
    uint16_t occurrence;              // 1 for the row's first occurrence in its parent
    uint16_t depth;                   // 0 root, 1 its elements, ...
};
static_assert(offsetof(ng_element, value_offset) == 4);

using snads_parse_handler = int16_t (*)(void* ws, uint32_t reserved, const ng_element* element, void* cookie,
                                        const uint8_t* buffer, uint32_t reserved2, uint32_t value_length);

// One row of a code-point tree. Field order as in the original record; the
// addresses are native pointers.
struct snads_parse_row {
    uint16_t number;                    // position in its list, from 0
    uint16_t id;                        // GDS ID or LT type; 0 for the root and any rows
    const snads_parse_row* child_list;  // nullptr: value not parsed
    uint32_t flags;                     // NG_ROW_*
    uint32_t min_length;                // header included
    uint32_t max_length;
    uint16_t min_occurs;
    uint16_t max_occurs;
    uint32_t reserved1;
    uint32_t reserved2;
    snads_parse_handler handler;        // nullptr: none
};

// A row as the tables give it: number, ID, flags, length range, occurrence
// range, handler, child list; the reserved words are 0.
[[nodiscard]] constexpr snads_parse_row ng_row(uint16_t number, uint16_t id, uint32_t flags, uint32_t min_length,
                                 uint32_t max_length, uint16_t min_occurs, uint16_t max_occurs,
                                 snads_parse_handler handler = nullptr, const snads_parse_row* child = nullptr) {
    return {number, id, child, flags, min_length, max_length, min_occurs, max_occurs, 0, 0, handler};
}

constexpr uint32_t NG_ROW_LLID = 0x001;
constexpr uint32_t NG_ROW_LT = 0x002;
constexpr uint32_t NG_ROW_OPTIONAL = 0x004;
constexpr uint32_t NG_ROW_CHOICE_FIRST = 0x008;
constexpr uint32_t NG_ROW_CHOICE_MIDDLE = 0x010;
constexpr uint32_t NG_ROW_CHOICE_LAST = 0x020;
constexpr uint32_t NG_ROW_LAST = 0x040;
constexpr uint32_t NG_ROW_ANY = 0x100;
constexpr uint32_t NG_ROW_GROUP = 0x400;

constexpr int16_t NG_PRS_OK = 0;
constexpr int16_t NG_PRS_REPORT = -1;
constexpr int16_t NG_PRS_HANDLER_ERROR = -2;
constexpr int16_t NG_PRS_BAD_CALL = -3;

// Deepest nesting of lists below the root (groups count as a level).
constexpr int NG_MAX_DEPTH = 16;
// Longest list the parser accepts before it decides the last-row flag is missing.
constexpr int NG_MAX_LIST_ROWS = 128;
// The workspace's condition-report buffer.
constexpr uint16_t NG_REPORT_CAPACITY = 1024;
// The longest report ng_gen_prs_env builds: what a 100-byte control MU holds
// behind the longest error report MU (39 bytes: retry action, MU_ID, instance
// and two 8-byte names).
constexpr uint16_t NG_REPORT_MAX = 100 - 39;

// ---------------------------------------------------------------- tree check
//
// ng_check_tree(root) is NG_PRS_OK for a well-formed tree and
// NG_PRS_BAD_CALL for a malformed one: a root that is not one row with the
// last-row flag; a row of no kind or of both; rows of two kinds in a list;
// more than one choice flag on a row; a middle or last alternative outside
// a choice, a row without a choice flag inside one, a choice left open; an
// any row that is an alternative or a group, or two in a list; a group
// without children of its own kind; nesting deeper than NG_MAX_DEPTH (which
// also catches a tree that loops). The parser runs it on every call.
//
// A list ends only at its last-row flag: through a pointer no check can see
// where the array of a list without one ends. Trees are constant data, so
// each is checked where it is defined, at compile time:
//   static_assert(ng_valid_tree<my_root>);
// which fails to compile for every fault above and also for a list without
// its last-row flag (reading past an array is no constant expression).

namespace ng_tree_check {

enum class kind : uint8_t { none, llid, lt };

[[nodiscard]] constexpr kind kind_of(const snads_parse_row& r) {
    switch (r.flags & (NG_ROW_LLID | NG_ROW_LT)) {
        case NG_ROW_LLID: return kind::llid;
        case NG_ROW_LT: return kind::lt;
        default: return kind::none;
    }
}

constexpr uint32_t kChoiceBits = NG_ROW_CHOICE_FIRST | NG_ROW_CHOICE_MIDDLE | NG_ROW_CHOICE_LAST;

// Rows in the list up to its last-row flag; 0 when none turns up within
// NG_MAX_LIST_ROWS rows.
[[nodiscard]] constexpr int list_rows(const snads_parse_row* list) {
    for (int i = 0; i < NG_MAX_LIST_ROWS; ++i)
        if (list[i].flags & NG_ROW_LAST) return i + 1;
    return 0;
}

[[nodiscard]] constexpr bool valid_list(const snads_parse_row* list, int depth, kind& list_kind) {
    if (!list || depth > NG_MAX_DEPTH) return false;
    const int n = list_rows(list);
    if (n == 0) return false;
    list_kind = kind_of(list[0]);
    bool in_choice = false;
    int anys = 0;
    for (int i = 0; i < n; ++i) {
        const snads_parse_row& r = list[i];
        const kind k = kind_of(r);
        if (k == kind::none || k != list_kind) return false;
        const uint32_t c = r.flags & kChoiceBits;
        if (c & (c - 1)) return false;
        if (c == NG_ROW_CHOICE_FIRST) {
            if (in_choice) return false;
            in_choice = true;
        } else if (c != 0) {
            if (!in_choice) return false;
            if (c == NG_ROW_CHOICE_LAST) in_choice = false;
        } else if (in_choice) {
            return false;   // between two alternatives only alternatives
        }
        if (r.flags & NG_ROW_ANY) {
            if (++anys > 1 || c != 0 || (r.flags & NG_ROW_GROUP)) return false;
        }
        kind child_kind = kind::none;
        if (r.flags & NG_ROW_GROUP) {
            if (!valid_list(r.child_list, depth + 1, child_kind) || child_kind != k) return false;
        } else if (r.child_list && !valid_list(r.child_list, depth + 1, child_kind)) {
            return false;
        }
    }
    return !in_choice;
}

}  // namespace ng_tree_check

[[nodiscard]] constexpr int16_t ng_check_tree(const snads_parse_row* root) {
    // The root's list is one row: nothing after it is read.
    if (!root || !(root->flags & NG_ROW_LAST)) return NG_PRS_BAD_CALL;
    ng_tree_check::kind k = ng_tree_check::kind::none;
    if (root->child_list && !ng_tree_check::valid_list(root->child_list, 1, k)) return NG_PRS_BAD_CALL;
    return NG_PRS_OK;
}

// A tree that the check passes at compile time. A build whose compiler
// cannot evaluate the check (GCC's sanitizer build) leaves it to the others.
#ifdef ZEL_NO_CONSTEXPR_NULL_COMPARE
inline constexpr bool NG_TREES_CHECKED_AT_COMPILE_TIME = false;
#else
inline constexpr bool NG_TREES_CHECKED_AT_COMPILE_TIME = true;
#endif
template <const snads_parse_row* Root>
concept ng_valid_tree =
    !NG_TREES_CHECKED_AT_COMPILE_TIME ||
    (requires { typename std::integral_constant<int16_t, ng_check_tree(Root)>; } && ng_check_tree(Root) == NG_PRS_OK);

// Report codes of the reports this library builds (the syntax-error family
// that the error-action decision classifies).
constexpr uint32_t NG_RC_MISSING = 0x100B0001;       // required element missing
constexpr uint32_t NG_RC_UNRECOGNISED = 0x100B0002;  // element not in the tree; ng_snacr_ud
constexpr uint32_t NG_RC_EXCESS = 0x100B0003;        // more occurrences than allowed; ng_snacr_er
constexpr uint32_t NG_RC_LENGTH = 0x100B0006;        // length out of range
constexpr uint32_t NG_RC_SHORT = 0x100B0007;         // shorter than its header
constexpr uint32_t NG_RC_BAD_VALUE = 0x100B000F;     // ng_snacr_bd
constexpr uint32_t NG_RC_SEGMENTED = 0x100B0010;     // continuation bit inside a structure
constexpr uint32_t NG_RC_ORDER = 0x100B0014;         // element out of order

// The cookie: the parse context handed to every handler. The builders write
// into report (capacity bytes) and set *report_length; they take data bytes
// only from inside [data, data + data_length).
constexpr uint32_t NG_CONTEXT_MAGIC = 0x4E475058;  // "NGPX"
struct ng_parse_context {
    uint32_t magic;
    uint8_t* report;
    uint16_t* report_length;
    uint16_t capacity;
    const uint8_t* data;
    uint32_t data_length;
    uint32_t reports_built;  // counts the builders' reports
};

[[nodiscard]] int16_t ng_gen_prs_env(void* ws, uint32_t zero, uint8_t* report_buffer, uint16_t* report_length, const uint8_t* data,
                       const snads_parse_row* root, uint32_t zero2, uint16_t data_length);

// Unrecognised data: `length` bytes at base + element->value_offset (base is
// the buffer, or the buffer plus k to point k bytes into the value).
[[nodiscard]] int16_t ng_snacr_ud(void* ws, const ng_element* element, void* cookie, const uint8_t* base, uint32_t length);
// Bad numeric value: `largest` holds the largest allowed value big-endian in
// `width` bytes (2, 4 or 8); the value is value_length bytes at buffer +
// element->value_offset.
[[nodiscard]] int16_t ng_snacr_bd(void* ws, const ng_element* element, void* cookie, const uint8_t* buffer, const uint8_t* largest,
                    uint32_t value_length, uint16_t width);
// An element beyond a count limit.
[[nodiscard]] int16_t ng_snacr_er(void* ws, const ng_element* element, void* cookie);
// The builders return 0 when they built a report, -1 when the cookie is not
// a parse context (nothing written).
