// zelnode init: creates a node's shared state, all or nothing.
//
// Everything is built in a hidden sibling folder of the node and moved into
// place at the end, so a failure (or a crash) never leaves a half-made node:
// - a node folder that does not exist yet is the staging folder renamed;
// - an existing folder without state (say, with empty sub-folders) gets the
//   staged sub-folders moved in, shm/ last, so that the segments appear
//   together and only when everything else is there; what was moved is moved
//   back when a later step fails.
// In the segments `ready` is set last.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "admin/zelnode.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zelco.h"

namespace zelnode {
namespace {

namespace fs = std::filesystem;

// Sub-folders and files whose contents are a node's state.
constexpr const char* STATE_FOLDERS[] = {"shm", "sema", "secq", "token"};
constexpr const char SERVICES_FILE[] = "services";
// Moved from the staging folder into an existing node folder, in this order.
constexpr const char* PUBLISHED_FOLDERS[] = {"secq", "sema", "shm"};

std::string os_error(const std::string& what, int rc) { return what + ": " + std::strerror(rc); }

template <size_t N>
void copy_text(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// The first piece of state found in the node folder, or "".
std::string existing_state(const std::string& node) {
    std::error_code ec;
    for (const char* sub : STATE_FOLDERS) {
        const fs::path p = fs::path(node) / sub;
        if (!fs::exists(p, ec)) continue;
        if (!fs::is_directory(p, ec)) return sub;
        fs::directory_iterator it(p, ec);
        if (ec) return sub;
        if (it != fs::directory_iterator()) return std::string(sub) + "/" + it->path().filename().string();
    }
    if (fs::exists(fs::path(node) / SERVICES_FILE, ec)) return SERVICES_FILE;
    return {};
}

std::string write_services(const std::string& stage, const node_config& cfg) {
    if (!cfg.rcv_port && !cfg.snd_port) return {};
    std::string text;
    if (cfg.rcv_port) text += "Ostrel-rcv\t" + std::to_string(*cfg.rcv_port) + "/tcp\n";
    if (cfg.snd_port) text += "Ostrel-snd\t" + std::to_string(*cfg.snd_port) + "/tcp\n";
    const std::string path = stage + "/" + SERVICES_FILE;
    const int rc = zel::write_durably(zel::durable_file(path).taking(zel::take_name::only_if_free), text);
    return rc ? os_error(path, rc) : std::string();
}

std::string create_objects(const std::string& stage, const node_config& cfg) {
    int rc = zelco::create_node_folders(stage);
    if (rc) return os_error(stage, rc);
    const struct {
        const char* name;
        uint32_t size;
    } segments[] = {
        {TC_CONTROL_SEGMENT, tc_control_segment_size()},
        {TC_TXLIST_SEGMENT, tc_txlist_segment_size(cfg.tx_pool)},
        {TC_MUID_SEGMENT, tc_muid_segment_size(cfg.muid_pool)},
        {TC_CMUQ_SEGMENT, tc_cmuq_segment_size(cfg.cmuq_pool)},
        {TC_LOCK_OWNER_SEGMENT, static_cast<uint32_t>(sizeof(tc_muid_lock_owners))},
    };
    for (const auto& s : segments)
        if ((rc = zelco::create_segment(stage, s.name, s.size))) return os_error(std::string("segment ") + s.name, rc);
    for (const char* name : {TC_SSS_SEMA, TC_SND_SEMA, TC_RCV_SEMA, TC_FRS_SEMA})
        if ((rc = zelco::create_semaphore(stage, name))) return os_error(std::string("semaphore ") + name, rc);
    for (const tc_secq_def& q : TC_SECURE_QUEUES)
        if ((rc = zelco::create_secure_queue(stage, q.name)))
            return os_error(std::string("secure queue ") + q.name, rc);
    return write_services(stage, cfg);
}

// Every entry free, chained from 0 upwards; an empty pool has no chain.
template <typename Entry>
void init_pool(tc_pool_header& pool, Entry* entries, uint16_t pool_max) {
    pool.pool_max = pool_max;
    pool.pool_used = 0;
    pool.free_head = pool_max ? 0 : TC_NO_ENTRY;
    pool.free_tail = pool_max ? pool_max - 1 : TC_NO_ENTRY;
    for (int32_t i = 0; i < pool_max; ++i) {
        entries[i].in_use = 0;
        entries[i].next_free = i + 1 < pool_max ? i + 1 : TC_NO_ENTRY;
    }
}

void fill_connection(tc_connection_entry& e, const connection_config& c, const node_config& cfg) {
    copy_text(e.name, c.name);
    copy_text(e.partner_rgn, c.rgn);
    copy_text(e.partner_ren, c.ren);
    e.retry_limit = c.retry_limit;
    e.crmu_limit = c.crmu_limit;
    e.conn_type = static_cast<uint8_t>(c.type);
    if (c.type == CONN_TYPE::TCPIP) {
        copy_text(e.transport.tcpip.host, c.host);
        e.transport.tcpip.select_timeout = c.select_timeout.value_or(cfg.select_timeout);
    } else {
        // One set of LU 6.2 names serves both directions' blocks.
        for (tc_lu62_block& b : e.transport.lu62) {
            copy_text(b.symbolic_destination, c.symdest);
            copy_text(b.partner_lu, c.partner_lu);
            copy_text(b.mode_name, c.mode);
        }
    }
}

void fill_segments(const node_segments& seg, const node_config& cfg) {
    tc_control_segment* ctl = seg.ctl;
    std::memset(ctl, 0, sizeof *ctl);
    tc_set_exit_flag(ctl, static_cast<int16_t>(TC_EXIT_FLAG::RUN));
    tc_set_shutdown(ctl, 0);
    copy_text(ctl->local_rgn, cfg.rgn);
    copy_text(ctl->local_ren, cfg.ren);
    for (tc_hold_entry& h : ctl->hold.entry) {
        h.hold_record_id = TC_NO_ELEMENT;
        h.hold_type = static_cast<uint16_t>(TC_HOLD_TYPE::NONE);
        h.hold_time = 0;
    }
    ctl->select_timeout = cfg.select_timeout;
    ctl->conn_count = static_cast<uint16_t>(cfg.connections.size());
    for (size_t i = 0; i < cfg.connections.size(); ++i) fill_connection(ctl->conn[i], cfg.connections[i], cfg);
    for (tc_token_slot& t : ctl->token) {
        t.in_use = 0;
        t.conn = TC_NO_CONN;
    }

    std::memset(seg.txlist, 0, tc_txlist_segment_size(cfg.tx_pool));
    for (tc_tx_conn_lists& lists : seg.txlist->conn) {
        for (tc_tx_prty_queue& q : lists.prty) q = {TC_NO_ENTRY, TC_NO_ENTRY, 0, 0};
        lists.timer_head = lists.timer_tail = TC_NO_ENTRY;
    }
    init_pool(seg.txlist->pool, tc_tx_entry_at(seg.txlist, 0), cfg.tx_pool);

    std::memset(seg.muid, 0, tc_muid_segment_size(cfg.muid_pool));   // lock tables free
    for (auto& per_conn : seg.muid->registry)
        for (tc_muid_registry& r : per_conn) {
            r.registry_record_id = TC_NO_ELEMENT;
            r.registry_flags = REG_NOT_INITIALISED;
            r.next_mu_id = 1;
            r.first = r.last = r.timer_head = r.timer_tail = TC_NO_ENTRY;
        }
    init_pool(seg.muid->pool, tc_muid_entry_at(seg.muid, 0), cfg.muid_pool);

    std::memset(seg.cmuq, 0, tc_cmuq_segment_size(cfg.cmuq_pool));
    for (auto& per_conn : seg.cmuq->head)
        for (tc_cmuq_head& h : per_conn) h = {TC_NO_ENTRY, TC_NO_ENTRY, 0, 0};
    init_pool(seg.cmuq->pool, tc_cmuq_entry_at(seg.cmuq, 0), cfg.cmuq_pool);

    std::memset(seg.owners, 0, sizeof *seg.owners);   // no MU_ID locked, so no owner

    // Last: a task that finds the segment ready finds all of it.
    tc_set_ready(ctl, 1);
}

std::string sync_segments(void* ws, const node_segments& seg) {
    for (void* base : {static_cast<void*>(seg.txlist), static_cast<void*>(seg.muid), static_cast<void*>(seg.cmuq),
                       static_cast<void*>(seg.owners), static_cast<void*>(seg.ctl)})
        if (msync(base, co_shmsize(ws, base), MS_SYNC) != 0) return os_error("msync", errno);
    return {};
}

int sync_folder(const std::string& path) { return zel::sync_folder_of(path + "/."); }

// Moves the staged state into an existing node folder that has none; on a
// failure puts back what was moved and leaves the node as it was.
std::string publish_into(const std::string& stage, const std::string& node) {
    std::vector<const char*> moved;
    auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            const std::string name = *it;
            if (name == SERVICES_FILE) {
                unlink((node + "/" + name).c_str());
            } else {
                (void)zel::move_name(node + "/" + name, stage + "/" + name);
                mkdir((node + "/" + name).c_str(), zelco::NODE_FOLDER_MODE);   // the empty folder it replaced
            }
        }
    };
    std::error_code ec;
    if (fs::exists(stage + "/" + SERVICES_FILE, ec)) {
        // link, not rename: it must not replace a file that appeared meanwhile.
        if (link((stage + "/" + SERVICES_FILE).c_str(), (node + "/" + SERVICES_FILE).c_str()) != 0)
            return os_error(node + "/" + SERVICES_FILE, errno);
        moved.push_back(SERVICES_FILE);
    }
    for (const char* sub : PUBLISHED_FOLDERS) {
        // Replaces an empty folder only; a non-empty one means another
        // creator got there first.
        if (const int rc = zel::move_name(stage + "/" + sub, node + "/" + sub); rc != 0) {
            undo();
            return os_error(node + "/" + sub, rc);
        }
        moved.push_back(sub);
    }
    return {};
}

std::string publish(const std::string& stage, const std::string& node, bool node_exists) {
    if (node_exists) return publish_into(stage, node);
    // The move would replace an empty folder made meanwhile; that is fine.
    if (const int rc = zel::move_name(stage, node); rc != 0) return os_error(node, rc);
    return {};
}

// After the move the node is complete and in use; what fails here is only
// reported.
void settle(const std::string& node, bool node_exists) {
    const std::string folder = node_exists ? node : fs::path(node).parent_path().string();
    int rc = sync_folder(folder);
    if (rc) std::fprintf(stderr, "zelnode: warning: node %s created, but %s\n", node.c_str(),
                         os_error(folder, rc).c_str());
}

std::string build_and_publish(const std::string& node, const std::string& stage, bool node_exists,
                              const node_config& cfg) {
    std::string err = create_objects(stage, cfg);
    if (!err.empty()) return err;

    node_task task(stage);
    if (!task.ws()) return "cannot start the task";
    node_segments seg;
    err = attach_new(task.ws(), seg, cfg.tx_pool, cfg.muid_pool, cfg.cmuq_pool);
    if (!err.empty()) return err;
    fill_segments(seg, cfg);
    err = sync_segments(task.ws(), seg);
    for (const char* sub : {"shm", "sema", "secq"}) {
        if (!err.empty()) break;
        if (int rc = sync_folder(stage + "/" + sub)) err = os_error(stage + "/" + sub, rc);
    }
    // An existing node folder gets its empty sub-folders before any state
    // moves in, so that a node with state never lacks one.
    if (err.empty() && node_exists)
        if (int rc = zelco::create_node_folders(node)) err = os_error(node, rc);
    if (err.empty()) err = publish(stage, node, node_exists);
    setenv("OSTMBASE", node.c_str(), 1);
    if (err.empty()) settle(node, node_exists);
    return err;
}

}  // namespace

int cmd_init(const std::string& node, const std::vector<std::string>& args) {
    node_config cfg;
    const std::string bad = parse_config(args[0], cfg);
    if (!bad.empty()) {
        std::fprintf(stderr, "%s\n", bad.c_str());
        return EXIT_USAGE;
    }

    std::error_code ec;
    const bool node_exists = fs::exists(node, ec);
    if (node_exists && !fs::is_directory(node, ec)) {
        std::fprintf(stderr, "zelnode: %s is not a folder\n", node.c_str());
        return EXIT_FAILED;
    }
    if (node_exists) {
        if (const std::string fault = zelco::node_folder_fault(node); !fault.empty()) {
            std::fprintf(stderr, "zelnode: %s; nothing changed\n", fault.c_str());
            return EXIT_FAILED;
        }
        const std::string state = existing_state(node);
        if (!state.empty()) {
            std::fprintf(stderr, "zelnode: node %s already has state (%s); nothing changed\n", node.c_str(),
                         state.c_str());
            return EXIT_FAILED;
        }
    }

    const fs::path target(node);
    std::string stage = (target.parent_path() / ("." + target.filename().string() + ".init-XXXXXX")).string();
    if (!mkdtemp(stage.data())) {
        std::fprintf(stderr, "zelnode: cannot create a folder beside %s: %s\n", node.c_str(), std::strerror(errno));
        return EXIT_FAILED;
    }
    const std::string err = build_and_publish(node, stage, node_exists, cfg);
    fs::remove_all(stage, ec);
    if (!err.empty()) {
        std::fprintf(stderr, "zelnode: init of %s failed: %s; nothing changed\n", node.c_str(), err.c_str());
        return EXIT_FAILED;
    }
    std::printf("node %s created: %zu connection(s), pools tx %u muid %u cmuq %u\n", node.c_str(),
                cfg.connections.size(), unsigned{cfg.tx_pool}, unsigned{cfg.muid_pool}, unsigned{cfg.cmuq_pool});
    return EXIT_DONE;
}

}  // namespace zelnode
