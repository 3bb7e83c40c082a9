// The shared segments built again from the records after a reboot (see
// segments_after_boot.h).
#include "tc/common/segments_after_boot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucmn_muid_record.h"
#include "tc/formats/ds_control_block.h"
#include "zel_cause.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_node_file.h"
#include "zelco.h"
#include "zelfs_admin.h"

namespace {

constexpr char kModule[] = "tcboot";
constexpr int32_t NONE = TC_NO_ENTRY;
constexpr size_t kMarkLimit = 256;

// The boot the mark names; nothing when there is no mark; "" with *why set
// when something else than a file stands there (a link, a FIFO).
std::optional<std::string> read_mark(const std::string& node, std::string* why = nullptr) {
    std::string refused;
    const int fd = zel::open_beneath(node, TC_BOOT_MARK, zel::node_read(), &refused);
    const int err = fd < 0 ? errno : 0;
    if (fd < 0 && err != ENOENT && why) *why = refused;
    if (fd < 0) return err == ENOENT ? std::nullopt : std::optional<std::string>(std::string());
    char buf[kMarkLimit];
    const zel::read_result r = zel::pread_full(fd, buf, sizeof buf, 0);
    close(fd);
    std::string mark(buf, r.end == zel::read_end::error ? 0 : r.got);
    while (!mark.empty() && mark.back() == '\n') mark.pop_back();
    return mark;
}

// One queue's element ids and bytes, read whole.
struct element {
    uint16_t id;
    uint8_t key[8];
    std::vector<uint8_t> bytes;
};

// A queue opened for the rebuild, closed with it.
struct open_queue {
    open_queue(tws* ws, const tc_secq_def& def) : ws_(ws) {
        if (co_open_secq(ws, def.name, &handle, TC_SECQ_COUNT, def.element_size, def.mode) != 0) handle = 0;
    }
    ~open_queue() {
        if (handle != 0) static_cast<void>(co_close_secq(ws_, handle));
    }
    open_queue(const open_queue&) = delete;
    open_queue& operator=(const open_queue&) = delete;
    tws* ws_;
    co_secq_handle handle = 0;
};

// Every element of a queue, read whole; one that cannot be read is left to
// the node check.
std::string read_queue(tws* ws, const tc_secq_def& def, const open_queue& q, std::vector<element>& out) {
    std::vector<uint16_t> ids(CO_SECQ_ID_COUNT);
    uint32_t count = 0;
    if (q.handle == 0 || co_list_secq(ws, q.handle, ids.data(), CO_SECQ_ID_COUNT, &count) != 0)
        return std::string("secure queue ") + def.name + " cannot be read";
    std::vector<uint8_t> buf(TC_SL_ENTRY_BUFFER_SIZE);
    for (uint32_t k = 0; k < count; ++k) {
        element e{ids[k], {}, {}};
        uint32_t length = static_cast<uint32_t>(buf.size());
        if (co_getelt_secq(ws, q.handle, buf.data(), &length, e.id, e.key) != 0) continue;
        e.bytes.assign(buf.begin(), buf.begin() + length);
        out.push_back(std::move(e));
    }
    return {};
}

class rebuild {
public:
    explicit rebuild(tws* ws) : ws_(ws) {
        conns_ = std::min<uint16_t>(ws->ctl->conn_count, TC_MAX_CONNECTIONS);
    }

    std::string run() {
        const open_queue mui(ws_, TC_MUI_QUEUE), seq(ws_, TC_SEQ_QUEUE), hld(ws_, TC_HLD_QUEUE);
        std::vector<element> muids, entries, holds;
        std::string err = read_queue(ws_, TC_MUI_QUEUE, mui, muids);
        if (err.empty()) err = read_queue(ws_, TC_SEQ_QUEUE, seq, entries);
        if (err.empty()) err = read_queue(ws_, TC_HLD_QUEUE, hld, holds);
        if (!err.empty()) return err;
        hold_slots(holds);
        registries(muids);
        transmission_lists(entries);
        control_mu_queues();
        locks();
        counts();
        // A registry moved past a MU_ID recorded before it: its record too.
        for (const auto& [c, d] : moved_) {
            const tc_muid_registry& r = ws_->muid_seg->registry[c][d];
            const tc_registry_record rec = tc_registry_record_of(ws_->ctl->conn[c].name, d, r);
            if (co_update_secq(ws_, mui.handle, &rec, sizeof rec, r.registry_record_id) != 0)
                return std::string("the record of a MU_ID registry cannot be written in ") + TC_MUI_QUEUE.name;
        }
        return {};
    }

private:
    int32_t conn_named(const char (&name)[16]) const {
        for (uint16_t c = 0; c < conns_; ++c)
            if (std::memcmp(ws_->ctl->conn[c].name, name, 16) == 0) return c;
        return NONE;
    }

    // The holds kept as records (the more severe ones); a lighter hold ended
    // with the tasks that raised it.
    void hold_slots(const std::vector<element>& records) {
        for (tc_hold_entry& h : ws_->ctl->hold.entry) h = {TC_NO_ELEMENT, 0, 0};
        for (const element& el : records) {
            if (el.bytes.size() != sizeof(tc_hold_record)) continue;
            tc_hold_record rec;
            std::memcpy(&rec, el.bytes.data(), sizeof rec);
            const int32_t c = conn_named(rec.conn_name);
            if (c == NONE || rec.hold_type > static_cast<uint16_t>(TC_HOLD_TYPE::MOST_SEVERE)) continue;
            ws_->ctl->hold.entry[c] = {el.id, rec.hold_type, rec.hold_time};
        }
    }

    // The registries from their records, then their MU_IDs in ascending
    // order, each on its registry's list and on its timer list where its
    // state runs a timer.
    void registries(const std::vector<element>& records) {
        for (auto& per_conn : ws_->muid_seg->registry)
            for (tc_muid_registry& r : per_conn) r = tc_fresh_registry();
        struct loaded {
            uint16_t conn, dir, id;
            tc_muid_record rec;
        };
        std::vector<loaded> muids;
        for (const element& el : records) {
            if (el.bytes.size() != sizeof(tc_muid_record)) continue;   // the node check's
            tc_muid_record rec;
            std::memcpy(&rec, el.bytes.data(), sizeof rec);
            const int32_t c = conn_named(rec.conn_name);
            if (c == NONE || rec.direction >= TC_DIRECTIONS) continue;
            const auto d = rec.direction;
            if (rec.mu_id != 0) {
                muids.push_back({static_cast<uint16_t>(c), d, el.id, rec});
                continue;
            }
            tc_registry_record reg;
            std::memcpy(&reg, el.bytes.data(), sizeof reg);
            tc_muid_registry& r = ws_->muid_seg->registry[c][d];
            r.registry_record_id = el.id;
            r.registry_flags = reg.resynch_needed ? REG_RESYNCH_NEEDED : 0;
            std::memcpy(r.resynch_stamp, reg.resynch_stamp, sizeof r.resynch_stamp);
            r.next_mu_id = reg.next_mu_id;
        }
        std::sort(muids.begin(), muids.end(), [](const loaded& a, const loaded& b) {
            return std::tie(a.conn, a.dir, a.rec.mu_id) < std::tie(b.conn, b.dir, b.rec.mu_id);
        });
        const uint16_t mapped = tc_mapped_entries(ws_, ws_->muid_seg, TC_MUID_ENTRIES_OFFSET, sizeof(tc_muid_entry));
        const auto used = static_cast<uint16_t>(std::min<size_t>(muids.size(), mapped));
        tc_pool_reset(ws_->muid_seg->pool, tc_muid_entry_at(ws_->muid_seg, 0), mapped, used);
        for (int32_t i = 0; i < used; ++i) {
            const loaded& m = muids[static_cast<size_t>(i)];
            tc_muid_entry& e = *tc_muid_entry_at(ws_->muid_seg, i);
            e.record_id = m.id;
            e.mu_id = m.rec.mu_id;
            e.state = m.rec.state;
            e.instance = m.rec.instance;
            e.sl_entry_id = m.rec.sl_entry_id;
            std::memcpy(e.sl_entry_key, m.rec.sl_entry_key, sizeof e.sl_entry_key);
            e.sense_code = m.rec.sense_code;
            e.conv_failed = m.rec.conv_failed;
            e.disposition = m.rec.disposition;
            e.tx_index = e.cmuq_index = e.timer_next = e.timer_prev = NONE;
            tc_muid_registry& r = ws_->muid_seg->registry[m.conn][m.dir];
            tc_list_append(r.first, r.last, tc_muid_at, ws_, i, &tc_muid_entry::next, &tc_muid_entry::prev, kModule,
                           kModule);
            const auto state = static_cast<MUID_STATE>(e.state);
            const bool send_side = m.dir == static_cast<uint16_t>(TC_DIRECTION::SEND);
            if (state >= MUID_STATE::TRANSFER_PENDING || (state == MUID_STATE::SUSPENDED && !send_side))
                tu_muid_timer(ws_, m.conn, m.dir, i);
        }
        // A MU_ID recorded before its registry moved past it: the registry
        // moves on now, as the addition would have moved it.
        for (uint16_t c = 0; c < conns_; ++c)
            for (uint16_t d = 0; d < TC_DIRECTIONS; ++d) {
                tc_muid_registry& r = ws_->muid_seg->registry[c][d];
                if (r.registry_flags & REG_NOT_INITIALISED) continue;
                const int32_t old_next = r.next_mu_id;
                for (int32_t i = r.first; i >= 0; i = tc_muid_entry_at(ws_->muid_seg, i)->next)
                    if (tc_muid_entry_at(ws_->muid_seg, i)->mu_id == r.next_mu_id)
                        r.next_mu_id = static_cast<int32_t>(static_cast<uint32_t>(r.next_mu_id) + 1);
                if (r.next_mu_id != old_next) moved_.push_back({c, d});
            }
    }

    // The MU_ID entry of the send direction whose record names this
    // secure-list entry by id and key (a task may have died before the
    // control block named it in turn); NONE when there is none, or when the
    // control block names another MU_ID.
    int32_t muid_of(uint16_t c, const element& el, const ds_control_block& cb) const {
        const tc_muid_registry& r = ws_->muid_seg->registry[c][static_cast<uint16_t>(TC_DIRECTION::SEND)];
        for (int32_t i = r.first; i >= 0; i = tc_muid_entry_at(ws_->muid_seg, i)->next) {
            const tc_muid_entry& e = *tc_muid_entry_at(ws_->muid_seg, i);
            if (e.sl_entry_id == el.id && std::memcmp(e.sl_entry_key, el.key, sizeof el.key) == 0)
                return cb.entry_mu_id == 0 || cb.entry_mu_id == e.mu_id ? i : NONE;
        }
        return NONE;
    }

    void transmission_lists(const std::vector<element>& entries) {
        tc_txlist_segment* seg = ws_->txlist;
        const uint16_t mapped = tc_mapped_entries(ws_, seg, TC_TXLIST_ENTRIES_OFFSET, sizeof(tc_tx_entry));
        tc_txlist_clear(seg, mapped);
        int32_t next = 0;
        for (const element& el : entries) {
            if (el.bytes.size() < DS_CB_HEADER_SIZE) continue;
            const ds_control_block& cb = *ds_cb(el.bytes.data());
            if (cb.entry_type != static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION) || cb.queued_conn[0] == 0 ||
                cb.discard_mark != 0)
                continue;
            const int32_t c = conn_named(cb.queued_conn);
            const uint8_t* slot =
                std::find(std::begin(TC_PRIORITY_TABLE), std::end(TC_PRIORITY_TABLE), cb.service_params.priority);
            if (c == NONE || slot == std::end(TC_PRIORITY_TABLE) || next >= mapped) continue;
            const int32_t m = muid_of(static_cast<uint16_t>(c), el, cb);
            if (cb.entry_mu_id != 0 && m == NONE) continue;   // the node check names it
            // Taken from the pool in order: entry `next` is the chain's head.
            const int32_t t = next++;
            tc_pool_header& pool = seg->pool;
            pool.free_head = tc_tx_entry_at(seg, t)->next_free;
            if (pool.free_tail == t) pool.free_tail = NONE;
            ++pool.pool_used;
            tc_tx_entry& e = *tc_tx_entry_at(seg, t);
            e.in_use = 1;
            e.next_free = NONE;
            e.conn = static_cast<uint16_t>(c);
            e.prty_slot = static_cast<uint16_t>(slot - TC_PRIORITY_TABLE);
            e.sl_entry_id = el.id;
            e.timer_next = e.timer_prev = NONE;
            e.muid_index = m;
            tc_tx_prty_queue& q = seg->conn[c].prty[e.prty_slot];
            tc_list_append(q.first, q.last, tc_tx_at, ws_, t, &tc_tx_entry::next, &tc_tx_entry::prev, kModule,
                           kModule);
            ++q.count;
            TX_READY_STATE ready = TX_READY_STATE::NEW;
            if (m != NONE) {
                tc_muid_entry& mu = *tc_muid_entry_at(ws_->muid_seg, m);
                mu.tx_index = t;
                ready = mu.state == static_cast<uint16_t>(MUID_STATE::SUSPENDED) ? TX_READY_STATE::RESUME
                                                                                  : TX_READY_STATE::NOT_READY;
            }
            e.ready_state = static_cast<uint16_t>(ready);
            if (ready != TX_READY_STATE::NOT_READY) ++q.ready_count;
        }
    }

    void control_mu_queues() {
        tc_cmuq_segment* seg = ws_->cmuq_seg;
        tc_cmuq_clear(seg, tc_mapped_entries(ws_, seg, TC_CMUQ_ENTRIES_OFFSET, sizeof(tc_cmuq_entry)));
    }

    // No task of the last boot lives: none is counted, none holds a token.
    void counts() {
        tc_control_segment* ctl = ws_->ctl;
        for (uint16_t& total : ctl->task_total) total = 0;
        for (tc_connection_entry& c : ctl->conn)
            for (tc_conn_counts& n : c.counts) n = {0, 0};
        for (tc_token_slot& t : ctl->token) t = {0, TC_NO_CONN};
    }

    // Nor is any MU_ID locked.
    void locks() {
        std::memset(&ws_->muid_seg->lock_table, 0, sizeof ws_->muid_seg->lock_table);
        void* owners = co_shmfind(ws_, TC_LOCK_OWNER_SEGMENT);
        if (owners && co_shmsize(ws_, owners) == sizeof(tc_muid_lock_owners))
            std::memset(owners, 0, sizeof(tc_muid_lock_owners));
    }

    tws* ws_;
    struct where {
        uint16_t conn, dir;
    };
    std::vector<where> moved_;   // the registries whose next MU_ID moved
    uint16_t conns_ = 0;
};

}  // namespace

int tc_mark_boot(const std::string& node_dir, bool durable) {
    const std::string boot = zel::boot_id();
    if (boot.empty()) return EIO;
    const int shm = zel::open_beneath(node_dir, "shm", zel::node_folder(), nullptr);
    if (shm < 0) return errno;
    zel::durable_file mark(".boot", shm);
    if (!durable) mark.unsynced();
    const int rc = zel::write_durably(mark, boot + "\n");
    close(shm);
    return rc;
}

int tc_mark_no_boot(const std::string& node_dir) {
    const int shm = zel::open_beneath(node_dir, "shm", zel::node_folder(), nullptr);
    if (shm < 0) return errno;
    const int rc = zel::write_durably(zel::durable_file(".boot", shm).unsynced(), std::string_view("none\n"));
    close(shm);
    return rc;
}

namespace {

// The records' generation, "" with *why set when it cannot be read.
bool generations(tws* ws, uint64_t* records, uint64_t* segments, bool* kept, std::string* why) {
    if (co_generation(ws, records, segments, kept) == 0) return true;
    *why = "the records' generation cannot be read: " + zelco::last_cause();
    return false;
}

// Builds the segments from the records, as after a reboot; the caller holds
// the lock on shm/. "" or what failed.
std::string build_from_records(tws* ws, const std::string& node) {
    // Read first: commits made while the segments are built are in them.
    uint64_t records = 0, segments = 0;
    bool kept = false;
    std::string err;
    if (!generations(ws, &records, &segments, &kept, &err)) return err;
    err = rebuild(ws).run();
    // A power cut between an object's data file and the commit of its
    // record left a file that no record names and no task of this boot
    // writes: nothing else would ever take it away.
    if (err.empty()) err = zelfs::admin_remove_unnamed_files(node);
    if (err.empty() && co_set_generation(ws, records) != 0)
        err = "the segments' generation cannot be written: " + zelco::last_cause();
    if (err.empty())
        if (const int rc = tc_mark_boot(node, false); rc != 0) err = node + "/" + TC_BOOT_MARK + ": " + std::strerror(rc);
    return err;
}

}  // namespace

std::string tc_records_older(tws* ws) {
    uint64_t records = 0, segments = 0;
    bool kept = false;
    std::string why;
    if (!generations(ws, &records, &segments, &kept, &why)) return why;
    // Segments that keep none yet (a node made before they did) start from
    // the records'; a node that cannot be written is only looked at.
    if (!kept) {
        (void)co_set_generation(ws, records);
        return {};
    }
    if (records >= segments) return {};
    return "the node's records (generation " + std::to_string(records) + ") are older than its segments (generation " +
           std::to_string(segments) + "): commits of the records were lost (their log discarded or replaced), and " +
           "nothing is built on them; see what differs with: zelnode check; then build the segments again from the " +
           "records with: zelnode recover";
}

std::string tc_segments_from_records(tws* ws) {
    const std::string node = zelco::node_dir();
    if (node.empty() || !ws->ctl || !ws->txlist || !ws->muid_seg || !ws->cmuq_seg) return "the node's segments are missing";
    std::string refused;
    const int dir = zel::open_beneath(node, "shm", zel::node_folder(), &refused);
    if (dir < 0) return refused;
    while (flock(dir, LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::string err = build_from_records(ws, node);
    close(dir);
    return err;
}

std::string tc_segments_after_boot(tws* ws) {
    const std::string node = zelco::node_dir();
    if (node.empty() || !ws->ctl || !ws->txlist || !ws->muid_seg || !ws->cmuq_seg) return {};
    // A boot that cannot be told from the last is never taken for the same:
    // segments from before a reboot would be trusted.
    const std::string boot = zel::boot_id();
    if (boot.empty()) return "this boot's id cannot be read (/proc/sys/kernel/random/boot_id)";
    std::string refused;
    if (read_mark(node, &refused) == boot) return {};
    // Nothing is rebuilt over what the node's own programs did not make.
    if (!refused.empty()) return refused;
    const std::string shm = node + "/shm";
    const int dir = zel::open_beneath(node, "shm", zel::node_folder(), &refused);
    if (dir < 0) return errno == ENOENT ? std::string() : refused;
    while (flock(dir, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string err;
    const std::optional<std::string> mark = read_mark(node);
    if (access(shm.c_str(), W_OK) != 0) {
        // a node that cannot be written is only looked at
    } else if (!mark) {
        if (const int rc = tc_mark_boot(node, false); rc != 0) err = node + "/" + TC_BOOT_MARK + ": " + std::strerror(rc);
    } else if (*mark != boot) {
        err = build_from_records(ws, node);
    }
    close(dir);
    return err;
}
