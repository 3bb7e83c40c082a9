// The scheduled-work library: the segment, its lock and the calls of the STS
// sender.
//
// Tests script the lock through ZEL_SW_SCRIPT, a list of "N:action" items
// for the Nth sw_lock call of the process (from 1):
//   N:lost        the lock cannot be taken (as after its time-out)
//   N:move        entries are moved before the lock is granted
//   N:drop=CONN   the connection's queue is removed before the lock is granted
//   N:stop        the task's stop-request word is set when the lock is granted
//   N:die-unlinked  while holding the Nth lock, the process kills itself
//                 (SIGKILL) as soon as an entry has left its chain
//   N:die-added   ... as soon as an entry has joined its new chain
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/zelco/clock.h"
#include "platform/zelsw/sw_admin.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_test_hooks.h"
#include "zelco.h"

namespace zelsw {
namespace {

constexpr uint32_t kLockPauseMs = 20;

// The sw_lock call that granted the lock now held.
unsigned long g_granted = 0;

struct script_item {
    unsigned long call;
    std::string action;
    std::string argument;
};

const std::vector<script_item>& script() {
    static const std::vector<script_item> items = [] {
        std::vector<script_item> out;
        const char* env = ZEL_TEST_HOOK("ZEL_SW_SCRIPT");
        std::string items_text = env ? env : "";
        std::size_t at = 0;
        while (at < items_text.size()) {
            std::size_t end = items_text.find(',', at);
            if (end == std::string::npos) end = items_text.size();
            std::string item = items_text.substr(at, end - at);
            std::size_t colon = item.find(':');
            if (colon != std::string::npos) {
                script_item s{std::strtoul(item.c_str(), nullptr, 10), item.substr(colon + 1), ""};
                if (std::size_t eq = s.action.find('='); eq != std::string::npos) {
                    s.argument = s.action.substr(eq + 1);
                    s.action.resize(eq);
                }
                out.push_back(s);
            }
            at = end + 1;
        }
        return out;
    }();
    return items;
}

bool scripted(unsigned long call, const char* action, std::string* argument = nullptr) {
    for (const auto& s : script())
        if (s.call == call && s.action == action) {
            if (argument) *argument = s.argument;
            return true;
        }
    return false;
}

void die_if_scripted(const char* action) {
    if (scripted(g_granted, action)) raise(SIGKILL);
}

// The stores to the segment before it are made before the stores after it: a
// holder killed between two steps leaves them in this order.
void step() { std::atomic_signal_fence(std::memory_order_seq_cst); }

uint8_t* base(sw_context* c) { return reinterpret_cast<uint8_t*>(c->header); }

// When a process started, in clock ticks after boot (low 32 bits); 0 when
// it cannot be read.
uint32_t process_start(uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    char text[1024] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const zel::read_result r = zel::read_full(fd, text, sizeof text - 1);
    close(fd);
    if (r.got == 0 || r.end == zel::read_end::error) return 0;
    // The name in parentheses may hold blanks: the fields count from its end.
    const std::string fields(text, r.got);
    size_t at = fields.rfind(')');
    for (int field = 2; field < 22 && at != std::string::npos; ++field) at = fields.find(' ', at + 1);
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoull(fields.c_str() + at + 1, nullptr, 10));
}

// A process id comes back after a wrap: the owner is alive only as the
// process that started when it did.
bool owner_alive(const sw_conn_queue& q) {
    if (q.owner_pid == 0 || (kill(static_cast<pid_t>(q.owner_pid), 0) != 0 && errno != EPERM)) return false;
    const uint32_t start = q.owner_start ? process_start(q.owner_pid) : 0;
    return start == 0 || start == q.owner_start;
}

bool locked(sw_context* c) { return c && c->header && c->lock_held; }

sw_chain_head* head_of(sw_context* c, uint16_t chain, uint16_t queue) {
    if (chain == SW_CHAIN_COMPLETED) return &c->header->completed;
    if (chain < SW_CHAIN_MAX || chain > SW_CHAIN_LOW) return nullptr;
    sw_conn_queue* q = queue_at(c, queue);
    return q ? &q->chain[chain - SW_CHAIN_MAX] : nullptr;
}

sw_chain_head* chain_of(sw_context* c, const sw_work_entry& e) { return head_of(c, e.chain, e.queue); }

uint16_t chain_length(sw_context* c, const sw_chain_head& head) {
    uint16_t n = 0;
    for (uint16_t w = head.head; entry_at(c, w) && n < c->header->entry_max; w = entry_at(c, w)->next) ++n;
    return n;
}

// The two halves of a move, each of which does the same when it is run
// again after a holder was killed inside it.
// Takes entry w out of its neighbours' links; its own links stay.
void detach(sw_context* c, sw_chain_head* head, uint16_t w) {
    sw_work_entry* e = entry_at(c, w);
    if (sw_work_entry* prev = entry_at(c, e->prev)) prev->next = e->next; else head->head = e->next;
    if (sw_work_entry* next = entry_at(c, e->next)) next->prev = e->prev; else head->tail = e->prev;
}

// Puts entry w at the tail of the chain unless it is its tail already.
void attach_tail(sw_context* c, sw_chain_head* head, uint16_t chain, uint16_t queue, uint16_t w) {
    sw_work_entry* e = entry_at(c, w);
    e->chain = chain;
    if (queue != SW_NONE) e->queue = queue;
    if (chain == SW_CHAIN_COMPLETED) e->completed = static_cast<uint32_t>(zelco::clock_wall_ms() / 1000);
    if (head->tail == w) return;
    e->prev = head->tail;
    e->next = SW_NONE;
    step();
    if (sw_work_entry* tail = entry_at(c, head->tail)) tail->next = w; else head->head = w;
    step();
    head->tail = w;
}

// Which chain a head pointer is, with its queue; false for any other pointer.
bool identify_chain(sw_context* c, const sw_chain_head* head, uint16_t* chain, uint16_t* queue) {
    if (head == &c->header->completed) {
        *chain = SW_CHAIN_COMPLETED;
        *queue = SW_NONE;
        return true;
    }
    for (uint16_t i = 0; i < c->header->queue_max; ++i) {
        sw_conn_queue* q = queue_at(c, i);
        for (uint16_t k = 0; k < 3; ++k)
            if (head == &q->chain[k]) {
                *chain = static_cast<uint16_t>(SW_CHAIN_MAX + k);
                *queue = i;
                return true;
            }
    }
    return false;
}

// Puts entry `to` where entry `from` is in its chain.
void replace_in_chain(sw_context* c, uint16_t from, uint16_t to) {
    sw_work_entry* a = entry_at(c, from);
    sw_work_entry* b = entry_at(c, to);
    sw_chain_head* head = chain_of(c, *a);
    *b = *a;
    if (a->prev == SW_NONE)
        head->head = to;
    else
        entry_at(c, a->prev)->next = to;
    if (a->next == SW_NONE)
        head->tail = to;
    else
        entry_at(c, a->next)->prev = to;
}

uint16_t state_of(const sw_conn_queue& q) {
    if (q.flags & SW_Q_HELD) return SW_QS_HELD;
    if (q.flags & SW_Q_ACTIVE) return SW_QS_ACTIVE;
    if (q.flags & SW_Q_FAILED) return SW_QS_FAILED;
    if (q.flags & SW_Q_RETRY) return SW_QS_RETRY;
    if (q.current_work != SW_NONE || q.chain[0].count || q.chain[1].count || q.chain[2].count) return SW_QS_WAITING;
    return SW_QS_IDLE;
}

uint16_t try_lock(sw_context* c) {
    const int fd = c->lock_fd - 1;
    const int64_t deadline = zelco::clock_mono_ms() + int64_t{c->header->lock_wait} * 1000;
    for (;;) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return SW_OK;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) return SW_LOCK_ERROR;
        if (zelco::clock_mono_ms() >= deadline) return SW_LOCK_TIMEOUT;
        zelco::clock_pause(kLockPauseMs);
    }
}

bool finished(const sw_work_entry& e) { return (e.flags & (SW_E_SENT | SW_E_DONE)) != 0; }

// Finishes what a holder killed with the lock left halfway (see sw_lock).
void recover(sw_context* c) {
    sw_sts_header* h = c->header;
    if (sw_work_entry* e = h->transit ? entry_at(c, static_cast<uint16_t>(h->transit - 1)) : nullptr) {
        const auto w = static_cast<uint16_t>(h->transit - 1);
        if (h->transit_phase == SW_TRANSIT_UNLINKING) {
            if (sw_chain_head* from = head_of(c, h->transit_chain, h->transit_queue)) {
                detach(c, from, w);
                from->count = chain_length(c, *from);
            }
            step();
            h->transit_phase = SW_TRANSIT_UNLINKED;
            step();
        }
        if (h->transit_phase == SW_TRANSIT_UNLINKED) {
            e->next = e->prev = SW_NONE;
            e->chain = SW_CHAIN_FREE;
            // A finished entry was on its way to the completed chain; any
            // other goes back to the chain it left.
            if (finished(*e)) {
                h->transit_chain = SW_CHAIN_COMPLETED;
                h->transit_queue = SW_NONE;
            }
            step();
            h->transit_phase = SW_TRANSIT_LINKING;
            step();
        }
        if (sw_chain_head* to = head_of(c, h->transit_chain, h->transit_queue)) {
            attach_tail(c, to, h->transit_chain, h->transit_queue, w);
            to->count = chain_length(c, *to);
        }
    }
    step();
    h->transit = 0;
    for (uint16_t i = 0; i < h->queue_max; ++i) {
        sw_conn_queue* q = queue_at(c, i);
        if (!q->in_use) continue;
        for (sw_chain_head& chain : q->chain) {
            uint16_t w = chain.head;
            for (uint32_t n = 0; entry_at(c, w) && n < h->entry_max; ++n) {
                const uint16_t next = entry_at(c, w)->next;
                if (finished(*entry_at(c, w)) && sw_unlnk_q_entry(nullptr, c, w) == SW_OK)
                    // Fails only on a damaged completed chain, which nothing here can mend.
                    (void)sw_add_to_tail(nullptr, c, &h->completed, w);
                w = next;
            }
        }
        const sw_work_entry* current = entry_at(c, q->current_work);
        if (q->current_work != SW_NONE &&
            (!current || current->chain < SW_CHAIN_MAX || current->chain > SW_CHAIN_LOW || current->queue != i))
            q->current_work = SW_NONE;
    }
}

}  // namespace

uint32_t segment_size(uint16_t queues, uint16_t entries) {
    return static_cast<uint32_t>(sizeof(sw_sts_header) + queues * sizeof(sw_conn_queue) +
                                 entries * sizeof(sw_work_entry));
}

sw_conn_queue* queue_at(sw_context* c, uint16_t index) {
    if (!c || !c->header || index >= c->header->queue_max) return nullptr;
    return reinterpret_cast<sw_conn_queue*>(base(c) + sizeof(sw_sts_header) + index * sizeof(sw_conn_queue));
}

sw_work_entry* entry_at(sw_context* c, uint16_t w) {
    if (!c || !c->header || w >= c->header->entry_max) return nullptr;
    return reinterpret_cast<sw_work_entry*>(base(c) + sizeof(sw_sts_header) +
                                            c->header->queue_max * sizeof(sw_conn_queue) + w * sizeof(sw_work_entry));
}

uint16_t find_queue(sw_context* c, const std::string& name) {
    if (name.empty() || name.size() > 16) return SW_NONE;
    for (uint16_t i = 0; c->header && i < c->header->queue_max; ++i) {
        const sw_conn_queue* q = queue_at(c, i);
        if (q->in_use && std::string(q->name, strnlen(q->name, sizeof q->name)) == name) return i;
    }
    return SW_NONE;
}

uint16_t alloc_entry(sw_context* c) {
    sw_sts_header* h = c->header;
    uint16_t w = h->free_head;
    sw_work_entry* e = entry_at(c, w);
    if (!e || e->chain != SW_CHAIN_FREE) return SW_NONE;
    h->free_head = e->next;
    --h->free_count;
    std::memset(e, 0, sizeof *e);
    e->next = e->prev = SW_NONE;
    return w;
}

void free_entry(sw_context* c, uint16_t w) {
    if (c->header->transit == w + 1) c->header->transit = 0;   // no longer on its way anywhere
    step();
    sw_work_entry* e = entry_at(c, w);
    std::memset(e, 0, sizeof *e);
    e->chain = SW_CHAIN_FREE;
    e->prev = SW_NONE;
    e->next = c->header->free_head;
    c->header->free_head = w;
    ++c->header->free_count;
}

}  // namespace zelsw

using namespace zelsw;

uint16_t sw_open(void* ws, sw_context* c) {
    if (!c) return SW_NO_MEMORY;
    auto* h = static_cast<sw_sts_header*>(co_shmfind(ws, SW_SEGMENT_NAME));
    if (!h || co_shmsize(ws, h) < sizeof(sw_sts_header) || h->magic != SW_MAGIC ||
        co_shmsize(ws, h) != segment_size(h->queue_max, h->entry_max))
        return SW_NO_MEMORY;
    if (c->lock_fd == 0) {
        std::string path = zelco::node_path(std::string("sema/") + SW_LOCK_NAME);
        int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return SW_NO_MEMORY;
        c->lock_fd = fd + 1;
    }
    c->header = h;
    c->lock_held = 0;
    return SW_OK;
}

uint16_t sw_lock(void* ws, sw_context* c) {
    static unsigned long calls = 0;
    if (!c || !c->header || c->lock_fd == 0) return SW_NO_MEMORY;
    const unsigned long call = ++calls;
    if (scripted(call, "lost")) return SW_LOCK_TIMEOUT;
    if (uint16_t rc = try_lock(c)) return rc;
    c->lock_held = 1;
    g_granted = call;
    // A holder that released the lock has cleared its mark; one still marked
    // died holding it.
    if (c->header->lock_owner != 0) recover(c);
    c->header->lock_owner = static_cast<uint32_t>(getpid());
    std::string conn;
    if (scripted(call, "move")) (void)move_entries(c);  // a scripted fault for tests: its own result does not matter
    if (scripted(call, "drop", &conn)) (void)remove_queue(c, conn);
    if (scripted(call, "stop") && ws) co_header(ws)->stop_request = 1;
    return SW_OK;
}

uint16_t sw_unlock(void*, sw_context* c) {
    if (!c || c->lock_fd == 0) return SW_LOCK_ERROR;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    if (c->lock_held && c->header) {
        // A move noted is one of this hold: an entry the holder leaves off
        // its chains now is left so on purpose.
        c->header->transit = 0;
        step();
        c->header->lock_owner = 0;
    }
    step();
    c->lock_held = 0;
    return fcntl(c->lock_fd - 1, F_OFD_SETLK, &fl) == 0 ? SW_OK : SW_LOCK_ERROR;
}

void sw_close(void* ws, sw_context* c) {
    if (!c) return;
    if (c->lock_held) (void)sw_unlock(ws, c);  // closing the descriptor drops the lock anyway
    if (c->lock_fd != 0) close(c->lock_fd - 1);
    *c = sw_context{};
}

uint16_t sw_what_q_next(void*, sw_context* c, sw_conn_id* id) {
    if (!locked(c) || !id) return SW_NOT_LOCKED;
    // The cursor only moves forward within a pass: each connection is
    // offered at most once, so no caller's loop can spin on one.
    for (uint16_t i = c->cursor; i < c->header->queue_max; ++i) {
        const sw_conn_queue* q = queue_at(c, i);
        if (!q->in_use) continue;
        if ((q->flags & SW_Q_ACTIVE) && owner_alive(*q)) continue;
        std::memset(id, 0, sizeof *id);
        std::memcpy(id->name, q->name, sizeof id->name);
        id->index = i;
        c->cursor = static_cast<uint16_t>(i + 1);
        return SW_OK;
    }
    c->cursor = 0;
    id->index = SW_NONE;
    return SW_NO_MORE;
}

sw_conn_queue* sw_get_q_ptr(void*, sw_context* c, const sw_conn_id* id) {
    if (!locked(c) || !id) return nullptr;
    const std::string name(id->name, strnlen(id->name, sizeof id->name));
    sw_conn_queue* q = queue_at(c, id->index);
    if (q && q->in_use && std::string(q->name, strnlen(q->name, sizeof q->name)) == name) return q;
    return queue_at(c, find_queue(c, name));
}

uint16_t sw_state_change(void* ws, sw_context* c, const sw_conn_id* id) {
    sw_conn_queue* q = sw_get_q_ptr(ws, c, id);
    if (!q) return SW_BAD_ID;
    if (q->flags & SW_Q_ACTIVE) {
        // A new attempt: whatever ended the last one is over.
        if (q->owner_pid != static_cast<uint32_t>(getpid())) q->flags &= static_cast<uint16_t>(~(SW_Q_FAILED | SW_Q_RETRY));
        q->owner_pid = static_cast<uint32_t>(getpid());
        q->owner_start = process_start(q->owner_pid);
    } else {
        q->owner_pid = 0;
        q->owner_start = 0;
    }
    q->state = state_of(*q);
    return SW_OK;
}

uint16_t sw_retry_q(void* ws, sw_context* c, const sw_conn_id* id) {
    sw_conn_queue* q = sw_get_q_ptr(ws, c, id);
    if (!q) return SW_BAD_ID;
    q->flags |= SW_Q_RETRY;
    ++q->retries;
    q->state = state_of(*q);
    return SW_OK;
}

uint32_t* sw_get_sts_timer(void*, sw_context* c) { return locked(c) ? &c->header->sts_timer : nullptr; }

uint16_t sw_in_exec_wnd(void*, const sw_exec_window* window, int) {
    if (!window) return SW_WND_OPEN;
    const int64_t now = zelco::clock_wall_ms() / 1000;
    if (window->end != 0 && now >= window->end) return SW_WND_PASSED;
    if (window->start != 0 && now < window->start) return SW_WND_NOT_YET;
    return SW_WND_OPEN;
}

uint16_t sw_geth_q(void* ws, sw_context* c, const sw_conn_id* id) {
    sw_conn_queue* q = sw_get_q_ptr(ws, c, id);
    if (!q) return SW_NONE;
    for (const sw_chain_head& chain : q->chain) {
        uint16_t w = chain.head;
        for (uint32_t n = 0; w != SW_NONE && n < c->header->entry_max; ++n) {
            sw_work_entry* e = entry_at(c, w);
            if (!e) break;
            if (sw_in_exec_wnd(ws, &e->window, 0) != SW_WND_NOT_YET) return w;
            w = e->next;
        }
    }
    return SW_NONE;
}

uint16_t sw_get_head(void*, sw_context* c, const sw_chain_head* chain) {
    if (!locked(c) || !chain) return SW_NONE;
    return entry_at(c, chain->head) ? chain->head : SW_NONE;
}

uint16_t sw_get_next(void*, sw_context* c, const sw_chain_head*, uint16_t w) {
    if (!locked(c)) return SW_NONE;
    const sw_work_entry* e = entry_at(c, w);
    if (!e || !entry_at(c, e->next)) return SW_NONE;
    return e->next;
}

sw_work_entry* sw_get_ptr(void*, sw_context* c, int, uint16_t w) { return locked(c) ? entry_at(c, w) : nullptr; }

uint16_t sw_unlnk_q_entry(void*, sw_context* c, uint16_t w) {
    if (!locked(c)) return SW_NOT_LOCKED;
    sw_work_entry* e = entry_at(c, w);
    sw_chain_head* head = e ? chain_of(c, *e) : nullptr;
    if (!head) return SW_BAD_ID;
    sw_work_entry* prev = e->prev == SW_NONE ? nullptr : entry_at(c, e->prev);
    sw_work_entry* next = e->next == SW_NONE ? nullptr : entry_at(c, e->next);
    // Every link is checked before anything is changed.
    if ((e->prev == SW_NONE ? head->head != w : !prev || prev->next != w) ||
        (e->next == SW_NONE ? head->tail != w : !next || next->prev != w) || head->count == 0)
        return SW_BAD_ID;
    // The move is noted first, so that the next holder can finish it.
    sw_sts_header* h = c->header;
    h->transit_chain = e->chain;
    h->transit_queue = e->queue;
    h->transit_phase = SW_TRANSIT_UNLINKING;
    step();
    h->transit = static_cast<uint16_t>(w + 1);
    step();
    detach(c, head, w);
    --head->count;
    step();
    h->transit_phase = SW_TRANSIT_UNLINKED;
    step();
    die_if_scripted("die-unlinked");
    e->next = e->prev = SW_NONE;
    e->chain = SW_CHAIN_FREE;
    return SW_OK;
}

uint16_t sw_add_to_tail(void*, sw_context* c, sw_chain_head* head, uint16_t w) {
    if (!locked(c)) return SW_NOT_LOCKED;
    sw_work_entry* e = entry_at(c, w);
    uint16_t chain = 0, queue = 0;
    if (!e || !head || e->chain != SW_CHAIN_FREE || e->next != SW_NONE || e->prev != SW_NONE ||
        !identify_chain(c, head, &chain, &queue))
        return SW_BAD_ID;
    sw_work_entry* tail = head->tail == SW_NONE ? nullptr : entry_at(c, head->tail);
    if (head->tail != SW_NONE && (!tail || tail->next != SW_NONE)) return SW_BAD_ID;
    // Noted as the second half of a move (or as a move from no chain), so
    // that the next holder can finish it.
    sw_sts_header* h = c->header;
    const bool noted = h->transit == 0 || h->transit == w + 1;
    if (noted) {
        h->transit_chain = chain;
        h->transit_queue = queue;
        step();
        h->transit_phase = SW_TRANSIT_LINKING;
        step();
        h->transit = static_cast<uint16_t>(w + 1);
        step();
    }
    attach_tail(c, head, chain, queue, w);
    ++head->count;
    step();
    die_if_scripted("die-added");
    if (noted) h->transit = 0;
    return SW_OK;
}

namespace zelsw {

int move_entries(sw_context* c) {
    for (uint16_t i = 0; i < c->header->queue_max; ++i) {
        sw_conn_queue* q = queue_at(c, i);
        if (!q->in_use) continue;
        for (sw_chain_head& chain : q->chain) {
            uint16_t w = chain.head;
            for (uint32_t n = 0; w != SW_NONE && n < c->header->entry_max; ++n) {
                uint16_t next = entry_at(c, w)->next;
                uint16_t to = alloc_entry(c);
                if (to == SW_NONE) return ENOSPC;
                replace_in_chain(c, w, to);
                if (q->current_work == w) q->current_work = to;
                free_entry(c, w);
                w = next;
            }
        }
    }
    return 0;
}

}  // namespace zelsw
