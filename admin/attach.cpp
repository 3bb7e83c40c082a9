// Reaching a node's shared segments the agents' way: by name through the
// common-services library, with every size checked before a byte is read.
#include <cstdio>
#include <cstdlib>

#include "admin/zelnode.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/segments_after_boot.h"
#include "tc/common/segments_of_other_size.h"
#include "zel_cause.h"
#include "zel_node.h"
#include "zelco.h"
#include "zelfs.h"

namespace zelnode {
namespace {

// Workspace of the administration program: it keeps nothing of its own.
constexpr uint32_t ZELNODE_WS_SIZE = 16;

bool g_older_records_looked_at = false;
bool g_segments_made_again = false;

template <typename Segment>
std::string find_segment(void* ws, const char* name, Segment*& out, uint32_t& size) {
    void* base = co_shmfind(ws, name);
    if (!base) {
        // The segment's file may be there but not usable (a read-only node).
        const std::string cause = zelco::last_cause();
        return std::string("segment ") + name + (cause.empty() ? " not found" : " cannot be mapped: " + cause);
    }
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
                        const uint16_t* pool_max, uint16_t& entries) {
    uint32_t size = 0;
    std::string err = find_segment(ws, name, out, size);
    if (!err.empty()) return err;
    if (size < sizeof(Segment)) return wrong_size(name, size, static_cast<uint32_t>(sizeof(Segment)));
    const uint16_t max = pool_max ? *pool_max : out->pool.pool_max;
    const uint32_t expected = size_for(max);
    if (size != expected) return wrong_size(name, size, expected);
    entries = max;
    return {};
}

std::string attach(void* ws, node_segments& seg, const uint16_t* tx, const uint16_t* muid, const uint16_t* cmuq) {
    // Segments of another build (a node being made has the sizes given):
    // the command that makes them again.
    std::vector<tc_segment_size> other;
    if (!tx) tc_segments_of_other_size(zelco::node_dir(), other);
    if (!other.empty()) return tc_other_size_refusal(zelco::node_dir(), other);
    std::string err = attach_control(ws, seg);
    if (err.empty())
        err = find_pooled(ws, TC_TXLIST_SEGMENT, seg.txlist, tc_txlist_segment_size, tx, seg.tx_entries);
    if (err.empty())
        err = find_pooled(ws, TC_MUID_SEGMENT, seg.muid, tc_muid_segment_size, muid, seg.muid_entries);
    if (err.empty())
        err = find_pooled(ws, TC_CMUQ_SEGMENT, seg.cmuq, tc_cmuq_segment_size, cmuq, seg.cmuq_entries);
    if (err.empty()) {
        uint32_t size = 0;
        err = find_segment(ws, TC_LOCK_OWNER_SEGMENT, seg.owners, size);
        if (err.empty() && size != sizeof(tc_muid_lock_owners))
            err = wrong_size(TC_LOCK_OWNER_SEGMENT, size, static_cast<uint32_t>(sizeof(tc_muid_lock_owners)));
    }
    return err;
}

}  // namespace

void look_at_older_records() { g_older_records_looked_at = true; }

void make_segments_of_other_size_again() { g_segments_made_again = true; }

node_task::node_task(const std::string& dir) {
    setenv("OSTMBASE", dir.c_str(), 1);
    ws_ = co_init_task("zelnode", ZELNODE_WS_SIZE, 0);
}

node_task::~node_task() {
    if (ws_) (void)coi_term_task(ws_, 0);  // the task ends here whatever the library says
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

agent_view::agent_view(const std::string& dir, uint32_t ws_size) {
    setenv("OSTMBASE", dir.c_str(), 1);
    ws_ = static_cast<tws*>(co_init_task("zelnode", ws_size < sizeof(tws) ? sizeof(tws) : ws_size, 0));
    if (!ws_) {
        error_ = "cannot start the task";
        return;
    }
    ws_->dir = static_cast<uint16_t>(TC_DIRECTION::SEND);
    ws_->conn = TC_NO_CONN;
    ws_->cur_sl_id = TC_NO_ELEMENT;
    ws_->muid_index = ws_->tx_index = ws_->cmuq_index = TC_NO_ENTRY;
    ws_->sl_entry_buf = static_cast<uint8_t*>(co_malloc(ws_, TC_SL_ENTRY_BUFFER_SIZE, 1, TC_SL_ENTRY_BUFFER_TAG));
    if (!ws_->sl_entry_buf) error_ = "no memory for the control-block buffer";
    // Before this process maps a segment: made again at this build's size,
    // then built from the records by the boot path below.
    if (error_.empty() && g_segments_made_again) {
        std::vector<std::string> done;
        error_ = tc_remake_segments_of_other_size(dir, done);
        for (const std::string& line : done) std::fprintf(stderr, "zelnode: %s\n", line.c_str());
    }
    if (error_.empty()) error_ = attach_all(ws_, seg_);
    if (error_.empty()) {
        ws_->ctl = seg_.ctl;
        ws_->txlist = seg_.txlist;
        ws_->muid_seg = seg_.muid;
        ws_->cmuq_seg = seg_.cmuq;
        if (const uint16_t rc = co_open_secq(ws_, TC_SEQ_QUEUE.name, &ws_->seq_queue, TC_SECQ_COUNT,
                                             TC_SEQ_QUEUE.element_size, TC_SEQ_QUEUE.mode);
            rc != 0) {
            const std::string cause = zelco::last_cause();
            error_ = std::string("secure queue ") + TC_SEQ_QUEUE.name + " cannot be opened (result " +
                     std::to_string(rc) + (cause.empty() ? ")" : "): " + cause);
        } else if (const uint16_t moved = tc_sl_move_deaths(ws_); moved != 0) {
            const std::string cause = zelco::last_cause();
            error_ = std::string("the local deaths in the control blocks of ") + TC_SEQ_QUEUE.name +
                     " cannot be moved into the records (result " + std::to_string(moved) +
                     (cause.empty() ? ")" : "): " + cause);
        }
    }
    if (error_.empty()) error_ = tc_segments_after_boot(ws_);
    if (error_.empty() && !g_older_records_looked_at) error_ = tc_records_older(ws_);
    const struct {
        const char* name;
        co_sema_handle* handle;
    } semas[] = {{TC_FRS_SEMA, &ws_->frs_sema}, {TC_SND_SEMA, &ws_->table_sema}, {TC_SSS_SEMA, &ws_->sss_sema}};
    for (const auto& s : semas)
        if (error_.empty() && co_open_sema4(ws_, s.name, s.handle, 0, 1) != 0) {
            const std::string cause = zelco::last_cause();
            error_ = std::string("semaphore ") + s.name + " cannot be opened" + (cause.empty() ? "" : ": " + cause);
        }
    // The services' operations that give a distribution's objects back (a
    // disposal the recovery finishes) release them through the General
    // Server, as a task does. Without a session they could not, and the
    // objects would stay; a node whose objects folder is missing gets none,
    // and the node check names the folder.
    if (error_.empty() && ws_->gs_handle == 0) (void)gs_initiate_svr(ws_, &ws_->gs_handle);
    if (!error_.empty()) release();
}

agent_view::~agent_view() { release(); }

void agent_view::release() {
    if (!ws_) return;
    if (ws_->sl_entry_buf) co_free_int(ws_, ws_->sl_entry_buf, "agent_view");
    ws_->sl_entry_buf = nullptr;
    // The task ends here whatever the library says.
    (void)coi_term_task(ws_, 0);
    ws_ = nullptr;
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
