// Reaching a node's shared segments the agents' way: by name through the
// common-services library, with every size checked before a byte is read.
#include <cstdio>
#include <cstdlib>

#include "platform/node/zelnode.h"
#include "zelco.h"

namespace zelnode {
namespace {

// Workspace of the administration program: it keeps nothing of its own.
constexpr uint32_t ZELNODE_WS_SIZE = 16;

template <typename Segment>
std::string find_segment(void* ws, const char* name, Segment*& out, uint32_t& size) {
    void* base = co_shmfind(ws, name);
    if (!base) return std::string("segment ") + name + " not found";
    size = co_shmsize(ws, base);
    out = static_cast<Segment*>(base);
    return {};
}

std::string wrong_size(const char* name, uint32_t size, uint32_t expected) {
    return std::string("segment ") + name + " has " + std::to_string(size) + " bytes, expected " +
           std::to_string(expected);
}

// A pooled segment: the fixed head must be there before its pool header is
// read, then the whole size must match the header's pool_max, or the given
// pool_max of a segment not filled in yet.
template <typename Segment>
std::string find_pooled(void* ws, const char* name, Segment*& out, uint32_t (*size_for)(uint16_t),
                        const uint16_t* pool_max) {
    uint32_t size = 0;
    std::string err = find_segment(ws, name, out, size);
    if (!err.empty()) return err;
    if (size < sizeof(Segment)) return wrong_size(name, size, static_cast<uint32_t>(sizeof(Segment)));
    const uint32_t expected = size_for(pool_max ? *pool_max : out->pool.pool_max);
    if (size != expected) return wrong_size(name, size, expected);
    return {};
}

std::string attach(void* ws, node_segments& seg, const uint16_t* tx, const uint16_t* muid, const uint16_t* cmuq) {
    std::string err = attach_control(ws, seg);
    if (err.empty()) err = find_pooled(ws, TC_TXLIST_SEGMENT, seg.txlist, tc_txlist_segment_size, tx);
    if (err.empty()) err = find_pooled(ws, TC_MUID_SEGMENT, seg.muid, tc_muid_segment_size, muid);
    if (err.empty()) err = find_pooled(ws, TC_CMUQ_SEGMENT, seg.cmuq, tc_cmuq_segment_size, cmuq);
    return err;
}

}  // namespace

node_task::node_task(const std::string& dir) {
    setenv("OSTMBASE", dir.c_str(), 1);
    ws_ = co_init_task("zelnode", ZELNODE_WS_SIZE, 0);
}

node_task::~node_task() {
    if (ws_) coi_term_task(ws_, 0);
}

std::string attach_control(void* ws, node_segments& seg) {
    uint32_t size = 0;
    std::string err = find_segment(ws, TC_CONTROL_SEGMENT, seg.ctl, size);
    if (err.empty() && size != tc_control_segment_size())
        err = wrong_size(TC_CONTROL_SEGMENT, size, tc_control_segment_size());
    return err;
}

std::string attach_all(void* ws, node_segments& seg) { return attach(ws, seg, nullptr, nullptr, nullptr); }

std::string attach_new(void* ws, node_segments& seg, uint16_t tx_pool, uint16_t muid_pool, uint16_t cmuq_pool) {
    return attach(ws, seg, &tx_pool, &muid_pool, &cmuq_pool);
}

std::string field_text(const char* field, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && field[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace zelnode
