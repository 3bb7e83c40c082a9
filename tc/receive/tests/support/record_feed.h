// Feeds a message unit to the receive parser as the conversation layer
// delivers it: a sequence of logical records, each GDS variable cut into
// segments in any way a partner may cut it (every segment but the last with
// the LL's X'8000' bit, continuations without the ID). The same unit runs as
// one record per structure, cut at any position, or cut at every byte, and
// the outcome (results, control block, workspace fields, the object bytes
// as the writers would take them) must not depend on the cuts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tc/cpic/tr_workspace.h"
#include "tc/receive/moxtrprs.h"
#include "tc/send/tests/cmu_units.h"

namespace rcv_feed {

using bytes = std::vector<uint8_t>;
using cmu_units::cat;
using cmu_units::hex;

// A unit: its GDS variables in order, each whole (LL = its length, ID, data).
using unit = std::vector<bytes>;

// "NETB" in code set 0xF110 (EBCDIC): A-I C1-C9, J-R D1-D9, S-Z E2-E9, 0-9 F0-F9.
inline bytes ebcdic(const std::string& text) {
    bytes out;
    for (char ch : text) {
        if (ch >= 'A' && ch <= 'I') out.push_back(static_cast<uint8_t>(0xC1 + (ch - 'A')));
        else if (ch >= 'J' && ch <= 'R') out.push_back(static_cast<uint8_t>(0xD1 + (ch - 'J')));
        else if (ch >= 'S' && ch <= 'Z') out.push_back(static_cast<uint8_t>(0xE2 + (ch - 'S')));
        else if (ch >= '0' && ch <= '9') out.push_back(static_cast<uint8_t>(0xF0 + (ch - '0')));
        else ADD_FAILURE() << "no EBCDIC letter for " << ch;
    }
    return out;
}

// A 32-bit value big-endian, as MU_IDs and positions travel.
inline bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// An LT subfield: L (counting itself and T), T, value.
inline bytes lt(uint8_t type, const bytes& value) {
    bytes out{static_cast<uint8_t>(value.size() + 2), type};
    return cat(out, value);
}
// A GDS variable in one piece: LL (counting itself and the ID), ID, data.
inline bytes gds(uint16_t id, const bytes& data) {
    const size_t n = data.size() + 4;
    bytes out{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), static_cast<uint8_t>(id >> 8),
              static_cast<uint8_t>(id)};
    return cat(out, data);
}
template <typename... B>
bytes join(const bytes& first, const B&... rest) {
    bytes out = first;
    (out.insert(out.end(), rest.begin(), rest.end()), ...);
    return out;
}

inline uint16_t id_of(const bytes& g) { return g.size() >= 4 ? static_cast<uint16_t>(g[2] << 8 | g[3]) : 0; }

// The structures that a partner must send in one segment.
inline bool one_segment(uint16_t id) {
    return id == 0x1570 || id == 0x157B || id == 0x157C || id == 0x1583 || id == 0x157F;
}

// How a GDS variable is cut: the data bytes (after LL and ID) that each of
// its segments carries, in order. Empty: one segment.
using cutter = std::function<std::vector<size_t>(size_t index, const bytes& g)>;

inline cutter whole() {
    return [](size_t, const bytes&) { return std::vector<size_t>{}; };
}
// Variable `which` in two segments, the first carrying `first` data bytes.
inline cutter split(size_t which, size_t first) {
    return [=](size_t index, const bytes& g) {
        if (index != which) return std::vector<size_t>{};
        return std::vector<size_t>{first, g.size() - 4 - first};
    };
}
// Every variable that may be segmented in segments of one data byte.
inline cutter every_byte() {
    return [](size_t, const bytes& g) {
        if (one_segment(id_of(g)) || g.size() <= 5) return std::vector<size_t>{};
        return std::vector<size_t>(g.size() - 4, 1);
    };
}

// Every variable that may be segmented with a first segment that carries no
// data (an agent object's one byte, which it must carry) and a last one of
// its LL alone.
inline cutter bare_ends() {
    return [](size_t, const bytes& g) {
        if (one_segment(id_of(g)) || g.size() <= 5) return std::vector<size_t>{};
        const size_t lead = id_of(g) == 0x1573 ? 1 : 0;
        return std::vector<size_t>{lead, g.size() - 4 - lead, 0};
    };
}

// The logical records of the unit as `cut` segments it.
inline std::vector<bytes> records(const unit& u, const cutter& cut) {
    std::vector<bytes> out;
    for (size_t i = 0; i < u.size(); ++i) {
        const bytes& g = u[i];
        std::vector<size_t> sizes = cut(i, g);
        if (sizes.empty() || g.size() < 4) {
            out.push_back(g);
            continue;
        }
        size_t at = 4;
        for (size_t s = 0; s < sizes.size(); ++s) {
            const bool first = s == 0;
            const bool more = s + 1 < sizes.size();
            const size_t header = first ? 4 : 2;
            const size_t n = header + sizes[s];
            bytes r{static_cast<uint8_t>((n >> 8) | (more ? 0x80 : 0)), static_cast<uint8_t>(n)};
            if (first) r.insert(r.end(), g.begin() + 2, g.begin() + 4);
            r.insert(r.end(), g.begin() + static_cast<long>(at), g.begin() + static_cast<long>(at + sizes[s]));
            at += sizes[s];
            out.push_back(r);
        }
    }
    return out;
}

// What a unit gave.
struct outcome {
    TC_EVENT preparse = 0;
    std::vector<TC_EVENT> results;   // tr_parser's, in order, without TC_RCV_MORE_DATA
    size_t records_taken = 0;        // records handed to the parser
    bytes agent;                     // the object data as the writers take them
    bytes server;
    bytes control_block;             // the entry in the control-block buffer, its length's worth
    TC_EVENT last() const { return results.empty() ? preparse : results.back(); }
};

inline void put_record(tr_tws* ws, const bytes& r) {
    tws* c = tr_common(ws);
    ASSERT_LE(r.size(), TC_DATA_BUFFER_SIZE);
    std::memcpy(c->data_buffer, r.data(), r.size());
    c->data_length = static_cast<uint16_t>(r.size());
}

// Runs the records through tr_preparser and, for a DMU, tr_parser until the
// suffix or a refusal. `after_preparse` stands for the reception machine's
// work between the two (a DCMU's control block read back).
inline outcome feed(tr_tws* ws, const std::vector<bytes>& recs,
                    const std::function<void(tr_tws*)>& after_preparse = {}) {
    outcome o;
    if (recs.empty()) return o;
    put_record(ws, recs[0]);
    o.preparse = tr_preparser(ws);
    if (o.preparse != TC_RCV_GOT_DMU) return o;
    if (after_preparse) after_preparse(ws);
    for (const bytes& r : recs) {
        put_record(ws, r);
        const TC_EVENT e = tr_parser(ws);
        ++o.records_taken;
        if (e != TC_RCV_MORE_DATA) o.results.push_back(e);
        switch (e) {
            case TC_RCV_AGENT_FIRST:
            case TC_RCV_AGENT_WHOLE: o.agent.insert(o.agent.end(), r.begin() + 4, r.end()); break;
            case TC_RCV_AGENT_MIDDLE:
            case TC_RCV_AGENT_LAST: o.agent.insert(o.agent.end(), r.begin() + 2, r.end()); break;
            case TC_RCV_SERVER_FIRST:
            case TC_RCV_SERVER_WHOLE: o.server.insert(o.server.end(), r.begin() + 4, r.end()); break;
            case TC_RCV_SERVER_MIDDLE:
            case TC_RCV_SERVER_LAST: o.server.insert(o.server.end(), r.begin() + 2, r.end()); break;
            default: break;
        }
        if (e == TC_RCV_SUFFIX || e == TC_PARSE_ERROR) break;
    }
    tws* c = tr_common(ws);
    o.control_block.assign(c->sl_entry_buf, c->sl_entry_buf + c->sl_entry_len);
    return o;
}

// The results with consecutive object pieces folded into one, so that a
// unit's outcome reads the same however its objects were cut.
inline std::vector<TC_EVENT> folded(const std::vector<TC_EVENT>& results) {
    std::vector<TC_EVENT> out;
    for (TC_EVENT e : results) {
        if (e >= TC_RCV_AGENT_FIRST && e <= TC_RCV_AGENT_WHOLE) e = TC_RCV_AGENT_WHOLE;
        if (e >= TC_RCV_SERVER_FIRST && e <= TC_RCV_SERVER_WHOLE) e = TC_RCV_SERVER_WHOLE;
        if (!out.empty() && out.back() == e && (e == TC_RCV_AGENT_WHOLE || e == TC_RCV_SERVER_WHOLE)) continue;
        out.push_back(e);
    }
    return out;
}

}  // namespace rcv_feed
