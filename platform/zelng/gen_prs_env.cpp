// ng_gen_prs_env: the table-driven code-point parser (semantics in zelng.h).
//
// The tree is checked once per call before any data is read, so that the
// walk below can rely on well-formed lists; recursion then follows the tree,
// whose depth is bounded, never the data. Every byte of data is read through
// a bounds-checked cursor.
#include <algorithm>

#include "snacr.h"
#include "zel_cursor.h"
#include "zelng.h"

namespace {

using ng_tree_check::kind;
using ng_tree_check::kind_of;

uint16_t min_occurs(const snads_parse_row& r) { return (r.flags & NG_ROW_OPTIONAL) ? 0 : r.min_occurs; }

// Rows in a list of a checked tree.
int list_size(const snads_parse_row* list) { return ng_tree_check::list_rows(list); }

// Whether a row of the list other than its any row names the code point.
bool names(const snads_parse_row* list, uint16_t id) {
    for (int i = 0;; ++i) {
        const snads_parse_row& r = list[i];
        if (!(r.flags & NG_ROW_ANY)) {
            if (r.flags & NG_ROW_GROUP) {
                if ((r.id != 0 && r.id == id) || names(r.child_list, id)) return true;
            } else if (r.id == id) {
                return true;
            }
        }
        if (r.flags & NG_ROW_LAST) return false;
    }
}

// Whether an element with this code point begins an occurrence of the row.
bool starts(const snads_parse_row& r, uint16_t id) {
    if (r.flags & NG_ROW_GROUP) return r.id != 0 ? r.id == id : names(r.child_list, id);
    return r.id == id;
}

struct element_header {
    uint16_t id = 0;
    uint32_t total = 0;  // header and value
    uint8_t size = 0;    // header
};

struct parse_state {
    void* ws;
    ng_parse_context ctx;
    const uint8_t* data;
};

int16_t fail(parse_state& s, uint32_t code, uint16_t code_point, uint32_t limit = 0) {
    uint8_t cp[2], lim[2];
    zel::byte_writer(cp, sizeof cp).put_u16(code_point);
    zel::byte_writer(lim, sizeof lim).put_u16(static_cast<uint16_t>(std::min<uint32_t>(limit, 0xFFFF)));
    zelng::build_report(s.ctx, code, cp, limit ? std::span<const uint8_t>(lim) : std::span<const uint8_t>());
    return NG_PRS_REPORT;
}

// Reads the header of the element at the cursor without moving it; the
// element must lie wholly within the cursor's range.
int16_t peek_header(parse_state& s, const zel::byte_reader& in, kind k, bool top, element_header& h) {
    if (k == kind::llid) {
        uint16_t ll = 0, id = 0;
        if (!in.peek_u16(0, ll) || !in.peek_u16(2, id)) return fail(s, NG_RC_SHORT, 0);
        if (ll & 0x8000) {
            if (!top) return fail(s, NG_RC_SEGMENTED, id);
            ll &= 0x7FFF;
        }
        if (ll < 4) return fail(s, NG_RC_SHORT, id);
        if (ll > in.remaining()) return fail(s, NG_RC_LENGTH, id, static_cast<uint32_t>(in.remaining()));
        h = {id, ll, 4};
    } else {
        uint8_t l = 0, t = 0;
        if (!in.peek_u8(0, l) || !in.peek_u8(1, t)) return fail(s, NG_RC_SHORT, 0);
        if (l < 2) return fail(s, NG_RC_SHORT, t);
        if (l > in.remaining()) return fail(s, NG_RC_LENGTH, t, static_cast<uint32_t>(in.remaining()));
        h = {t, l, 2};
    }
    return NG_PRS_OK;
}

int16_t call_handler(parse_state& s, const snads_parse_row& row, const ng_element& e) {
    if (!row.handler) return NG_PRS_OK;
    const uint32_t before = s.ctx.reports_built;
    const int16_t r = row.handler(s.ws, 0, &e, &s.ctx, s.data, 0, e.value_length);
    // -1 promises a report to the caller; make sure there is one.
    if (r == NG_PRS_REPORT && s.ctx.reports_built == before) (void)ng_snacr_ud(s.ws, &e, &s.ctx, s.data, e.value_length);  // fails only without a parse context, which is ours
    return r;
}

ng_element make_element(const snads_parse_row& row, const ng_element* parent, uint32_t occurrence, size_t at) {
    ng_element e{};
    e.code_point = row.id;
    e.header_offset = static_cast<uint32_t>(at);
    e.value_offset = static_cast<uint32_t>(at);
    e.row = &row;
    e.parent = parent;
    e.occurrence = static_cast<uint16_t>(std::min<uint32_t>(occurrence, 0xFFFF));
    e.depth = static_cast<uint16_t>(parent ? parent->depth + 1 : 0);
    return e;
}

int16_t parse_list(parse_state& s, const snads_parse_row* list, zel::byte_reader& in, const ng_element* parent,
                   bool top, const snads_parse_row* group_row);

// One element with a header, its value parsed against the row's children.
int16_t take_element(parse_state& s, const snads_parse_row& row, zel::byte_reader& in, const element_header& h,
                     const ng_element* parent, uint32_t occurrence) {
    if (h.total < row.min_length || h.total > row.max_length) return fail(s, NG_RC_LENGTH, h.id, row.max_length);
    ng_element e = make_element(row, parent, occurrence, in.offset());
    e.code_point = h.id;
    e.header_length = h.size;
    e.value_offset = static_cast<uint32_t>(in.offset() + h.size);
    e.value_length = h.total - h.size;
    zel::byte_reader value;
    if (!in.get_sub(h.total, value) || !value.skip(h.size)) return fail(s, NG_RC_LENGTH, h.id);
    if (row.child_list) {
        if (const int16_t r = parse_list(s, row.child_list, value, &e, false, nullptr)) return r;
    }
    return call_handler(s, row, e);
}

// One occurrence of a group without a header: the run of sibling elements
// that its child list takes.
int16_t take_group(parse_state& s, const snads_parse_row& row, zel::byte_reader& in, const element_header& h,
                   const ng_element* parent, uint32_t occurrence, bool top) {
    ng_element g = make_element(row, parent, occurrence, in.offset());
    const size_t start = in.offset();
    if (const int16_t r = parse_list(s, row.child_list, in, &g, top, &row)) return r;
    const size_t used = in.offset() - start;
    // A group whose children cannot take the element that starts it.
    if (used == 0) return fail(s, NG_RC_ORDER, h.id);
    g.value_length = static_cast<uint32_t>(used);
    if (used < row.min_length || used > row.max_length) return fail(s, NG_RC_LENGTH, row.id, row.max_length);
    return call_handler(s, row, g);
}

// The positions of a list are its rows, a choice counting as one position
// [first, end); the any row stands apart.
struct position {
    int first = 0;
    int end = 0;
    int chosen = -1;
    uint32_t count = 0;
};

void settle(const snads_parse_row* list, int n, position& p) {
    while (p.first < n && (list[p.first].flags & NG_ROW_ANY)) ++p.first;
    p.end = p.first;
    if (p.first >= n) return;
    if (list[p.first].flags & NG_ROW_CHOICE_FIRST) {
        while (!(list[p.end].flags & NG_ROW_CHOICE_LAST)) ++p.end;
    }
    ++p.end;
    p.chosen = -1;
    p.count = 0;
}

void next_position(const snads_parse_row* list, int n, position& p) {
    p.first = p.end;
    settle(list, n, p);
}

bool satisfied(const snads_parse_row* list, const position& p) {
    if (p.chosen >= 0) return p.count >= min_occurs(list[p.chosen]);
    for (int i = p.first; i < p.end; ++i)
        if (min_occurs(list[i]) == 0) return true;
    return false;
}

// The row at this position that takes the code point, or -1.
int pick(const snads_parse_row* list, const position& p, uint16_t id) {
    if (p.chosen >= 0) return starts(list[p.chosen], id) ? p.chosen : -1;
    for (int i = p.first; i < p.end; ++i)
        if (starts(list[i], id)) return i;
    return -1;
}

// Parses elements at the cursor against the list. Inside a structure
// (group_row null) the list must take everything up to the cursor's end;
// for a group occurrence it stops at the first element it cannot take.
int16_t parse_list(parse_state& s, const snads_parse_row* list, zel::byte_reader& in, const ng_element* parent,
                   bool top, const snads_parse_row* group_row) {
    const int n = list_size(list);
    const kind k = kind_of(list[0]);
    int any = -1;
    for (int i = 0; i < n; ++i)
        if (list[i].flags & NG_ROW_ANY) any = i;
    uint32_t any_count = 0;
    position p;
    settle(list, n, p);

    while (!in.empty()) {
        element_header h;
        if (const int16_t r = peek_header(s, in, k, top, h)) return r;
        if (!names(list, h.id)) {
            if (any < 0) {
                if (group_row) break;
                return fail(s, NG_RC_UNRECOGNISED, h.id);
            }
            if (any_count >= list[any].max_occurs) return fail(s, NG_RC_EXCESS, h.id);
            ++any_count;
            if (const int16_t r = take_element(s, list[any], in, h, parent, any_count)) return r;
            continue;
        }
        int alt = -1;
        while (p.first < n && (alt = pick(list, p, h.id)) < 0) {
            if (!satisfied(list, p)) return fail(s, NG_RC_MISSING, list[p.first].id);
            next_position(list, n, p);
        }
        if (alt < 0) {
            if (group_row) break;
            return fail(s, NG_RC_ORDER, h.id);
        }
        const snads_parse_row& row = list[alt];
        if (p.count >= row.max_occurs) {
            // In a group a repeated leading element begins the next occurrence.
            if (group_row && starts(*group_row, h.id)) break;
            return fail(s, NG_RC_EXCESS, h.id);
        }
        p.chosen = alt;
        ++p.count;
        const int16_t r = (row.flags & NG_ROW_GROUP) ? take_group(s, row, in, h, parent, p.count, top)
                                                     : take_element(s, row, in, h, parent, p.count);
        if (r) return r;
    }
    for (; p.first < n; next_position(list, n, p))
        if (!satisfied(list, p)) return fail(s, NG_RC_MISSING, list[p.first].id);
    if (any >= 0 && any_count < min_occurs(list[any])) return fail(s, NG_RC_MISSING, 0);
    return NG_PRS_OK;
}

}  // namespace

int16_t ng_gen_prs_env(void* ws, uint32_t, uint8_t* report_buffer, uint16_t* report_length, const uint8_t* data,
                       const snads_parse_row* root, uint32_t, uint16_t data_length) {
    if (ng_check_tree(root) != NG_PRS_OK || (!data && data_length)) return NG_PRS_BAD_CALL;
    parse_state s{ws, {NG_CONTEXT_MAGIC, report_buffer, report_length, NG_REPORT_MAX, data, data_length, 0}, data};
    if (data_length < root->min_length || data_length > root->max_length)
        return fail(s, NG_RC_LENGTH, root->id, root->max_length);
    ng_element e = make_element(*root, nullptr, 1, 0);
    e.value_length = data_length;
    zel::byte_reader in(data, data_length);
    if (root->child_list) {
        if (const int16_t r = parse_list(s, root->child_list, in, &e, true, nullptr)) return r;
    }
    return call_handler(s, *root, e);
}
