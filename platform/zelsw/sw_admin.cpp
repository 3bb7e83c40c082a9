// The scheduler's side of the scheduled-work segment (see sw_admin.h).
#include "platform/zelsw/sw_admin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/zelco/clock.h"
#include "zel_node.h"
#include "zelco.h"

namespace zelsw {
namespace {

// Builds the scheduled-work segment and edits it in place. Queues and entries sit in fixed pools
// and refer to each other by index, with SW_NONE ending a chain. create lays out both pools and
// links every entry into the free list; schedule takes an entry from there to the tail of a
// connection's chain, and remove_queue gives such entries back. Changes to a connection's chains
// or hold flag are followed by sw_state_change, so that its state matches. show walks the same
// chains to produce text. Apart from create, the calls need an open context with the lock held.
constexpr const char* kChainNames[] = {"free", "MAX", "HIGH", "LOW", "completed"};

std::string hex16(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

std::string id_text(uint16_t v) { return v == SW_NONE ? "-" : std::to_string(v); }

// The id must be a valid one, as the entry is used unchecked; show_chain tests it first. A zero
// bound means no limit and prints as a dash, so start 0 and end 500 give "-..500".
std::string entry_line(sw_context* c, uint16_t w) {
    const sw_work_entry* e = entry_at(c, w);
    std::string s = "    entry " + std::to_string(w) + " record " + std::to_string(e->recptr) + " flags " +
                    hex16(e->flags) + " window ";
    s += e->window.start ? std::to_string(e->window.start) : std::string("-");
    s += "..";
    s += e->window.end ? std::to_string(e->window.end) : std::string("-");
    // Completed entries of all connections share one chain, so only there must the line name its
    // connection. A 16-byte name has no terminator, hence strnlen.
    if (e->chain == SW_CHAIN_COMPLETED) s += " conn " + std::string(e->conn_name, strnlen(e->conn_name, 16));
    return s + "\n";
}

void show_chain(sw_context* c, std::string& out, const char* name, const sw_chain_head& chain) {
    out += "  " + std::string(name) + " (" + std::to_string(chain.count) + ")\n";
    uint16_t w = chain.head;
    // A sound chain holds at most entry_max entries, so the count ends the walk even if damaged
    // links form a loop.
    for (uint32_t n = 0; w != SW_NONE && n < c->header->entry_max; ++n) {
        const sw_work_entry* e = entry_at(c, w);
        if (!e) break;
        out += entry_line(c, w);
        w = e->next;
    }
}

}  // namespace

// A lock or schedule queue that already exists is kept, but an error from creating the segment
// ends the call.
int create(const std::string& dir, uint16_t queues, uint16_t entries, uint16_t sts_max, uint16_t lock_wait) {
    // Indexes run from 0 to count - 1, and SW_NONE is reserved to mean no index.
    if (queues == 0 || entries == 0 || entries == SW_NONE || queues == SW_NONE) return EINVAL;
    if (int rc = zelco::create_node_folders(dir)) return rc;
    for (const char* sub : {"/db", "/signal", "/rb"}) {
        std::string p = dir + sub;
        if (mkdir(p.c_str(), zelco::NODE_FOLDER_MODE) != 0 && errno != EEXIST) return errno;
    }
    if (int rc = zelco::create_semaphore(dir, SW_LOCK_NAME); rc != 0 && rc != EEXIST) return rc;
    if (int rc = zelco::create_secure_queue(dir, "ZELSHSCH"); rc != 0 && rc != EEXIST) return rc;
    if (int rc = zelco::create_segment(dir, SW_SEGMENT_NAME, segment_size(queues, entries))) return rc;
    // The lookup takes no folder, so dir must be the node this process works in.
    auto* h = static_cast<sw_sts_header*>(co_shmfind(nullptr, SW_SEGMENT_NAME));
    if (!h) return EIO;
    h->queue_max = queues;
    h->entry_max = entries;
    h->sts_max = sts_max;
    h->lock_wait = lock_wait;
    // Index 0 is a real entry, so an empty chain has to say SW_NONE; a zeroed head would point at
    // entry 0.
    h->completed = {SW_NONE, SW_NONE, 0, 0};
    sw_context c{};
    c.header = h;
    for (uint16_t i = 0; i < queues; ++i) {
        sw_conn_queue* q = queue_at(&c, i);
        q->current_work = SW_NONE;
        for (auto& chain : q->chain) chain = {SW_NONE, SW_NONE, 0, 0};
    }
    h->free_head = SW_NONE;
    // Pushing from the highest index down leaves the list in rising order: 3 entries give 0, 1, 2,
    // SW_NONE. The test comes before the decrement, so the unsigned counter still handles 0 and
    // then stops.
    for (uint16_t w = entries; w-- > 0;) {
        sw_work_entry* e = entry_at(&c, w);
        e->chain = SW_CHAIN_FREE;
        e->prev = SW_NONE;
        e->next = h->free_head;
        h->free_head = w;
    }
    h->free_count = entries;
    // The magic goes in last: sw_open refuses a segment still being set up.
    __atomic_store_n(&h->magic, SW_MAGIC, __ATOMIC_RELEASE);
    return 0;
}

// Takes the first unused slot, so the index of a removed connection can come back under another
// name.
int add_queue(sw_context* c, const std::string& name, uint16_t* index) {
    // The name field has 16 bytes, and a name may fill them without a terminator.
    if (name.empty() || name.size() > 16) return EINVAL;
    if (find_queue(c, name) != SW_NONE) return EEXIST;
    for (uint16_t i = 0; i < c->header->queue_max; ++i) {
        sw_conn_queue* q = queue_at(c, i);
        if (q->in_use) continue;
        // Wipes the flags, owner and retries of an earlier connection and pads the name with
        // zeros.
        std::memset(q, 0, sizeof *q);
        q->in_use = 1;
        std::memcpy(q->name, name.data(), name.size());
        q->current_work = SW_NONE;
        for (auto& chain : q->chain) chain = {SW_NONE, SW_NONE, 0, 0};
        if (index) *index = i;
        return 0;
    }
    return ENOSPC;
}

int remove_queue(sw_context* c, const std::string& name) {
    sw_conn_queue* q = queue_at(c, find_queue(c, name));
    if (!q) return ENOENT;
    for (auto& chain : q->chain) {
        uint16_t w = chain.head;
        for (uint32_t n = 0; w != SW_NONE && n < c->header->entry_max; ++n) {
            sw_work_entry* e = entry_at(c, w);
            if (!e) break;
            // Read before free_entry, which relinks the entry into the free list.
            uint16_t next = e->next;
            free_entry(c, w);
            w = next;
        }
    }
    // This also clears in_use, so show skips the slot and add_queue may take it, setting the chain
    // heads afresh.
    std::memset(q, 0, sizeof *q);
    q->current_work = SW_NONE;
    return 0;
}

int schedule(sw_context* c, const std::string& conn, uint16_t chain, uint16_t recptr, const sw_exec_window& window,
             uint16_t* work_id) {
    sw_conn_queue* q = queue_at(c, find_queue(c, conn));
    if (!q) return ENOENT;
    // The range check also keeps the chain index below within 0 to 2.
    if (chain < SW_CHAIN_MAX || chain > SW_CHAIN_LOW) return EINVAL;
    const uint16_t w = alloc_entry(c);
    sw_work_entry* e = entry_at(c, w);
    if (!e) return ENOSPC;
    // Copied from the queue, so the zero padding comes along.
    std::memcpy(e->conn_name, q->name, sizeof e->conn_name);
    // Milliseconds become seconds, the unit of the execution window.
    e->scheduled = static_cast<uint32_t>(zelco::clock_wall_ms() / 1000);
    e->window = window;
    e->recptr = recptr;
    if (uint16_t rc = sw_add_to_tail(nullptr, c, &q->chain[chain - SW_CHAIN_MAX], w)) return rc == SW_NOT_LOCKED ? ENOLCK : EIO;
    sw_conn_id id{};
    std::memcpy(id.name, q->name, sizeof id.name);
    id.index = find_queue(c, conn);
    // Fails only for a queue not found, and this one was just found.
    (void)sw_state_change(nullptr, c, &id);
    if (work_id) *work_id = w;
    return 0;
}

// Only the hold bit changes; entries already on the chains stay there.
int set_held(sw_context* c, const std::string& conn, bool held) {
    sw_conn_queue* q = queue_at(c, find_queue(c, conn));
    if (!q) return ENOENT;
    if (held)
        q->flags |= SW_Q_HELD;
    else
        q->flags &= static_cast<uint16_t>(~SW_Q_HELD);
    sw_conn_id id{};
    std::memcpy(id.name, q->name, sizeof id.name);
    id.index = find_queue(c, conn);
    // Fails only for a queue not found, and this one was just found.
    (void)sw_state_change(nullptr, c, &id);
    return 0;
}

std::string show(sw_context* c) {
    const sw_sts_header* h = c->header;
    std::string out = "STS state " + std::to_string(h->sts_state) +
                      (h->sts_state == SW_STS_QUIESCED ? " (quiesced)" : "") + ", tasks running " +
                      std::to_string(h->sts_running) + " of " + std::to_string(h->sts_max) + ", timer " +
                      std::to_string(h->sts_timer) + ", lock wait " + std::to_string(h->lock_wait) + " s, free entries " +
                      std::to_string(h->free_count) + " of " + std::to_string(h->entry_max) + "\n";
    for (uint16_t i = 0; i < h->queue_max; ++i) {
        sw_conn_queue* q = queue_at(c, i);
        if (!q->in_use) continue;
        out += "connection " + std::string(q->name, strnlen(q->name, 16)) + " (queue " + std::to_string(i) +
               ") state " + std::to_string(q->state) + " flags " + hex16(q->flags) + " current " +
               id_text(q->current_work) + " retries " + std::to_string(q->retries) + "\n";
        // Relies on the chain numbers following each other in the order of kChainNames: k = 1
        // pairs "HIGH" with chain[1].
        for (int k = 0; k < 3; ++k) show_chain(c, out, kChainNames[SW_CHAIN_MAX + k], q->chain[k]);
    }
    show_chain(c, out, "completed", h->completed);
    return out;
}

}  // namespace zelsw
