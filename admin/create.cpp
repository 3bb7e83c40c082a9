// zelnode init: creates a node's shared state, all or nothing.
//
// Everything is built in a hidden sibling folder of the node (its stage) and
// moved into place at the end, so a failure, a kill or a power cut never
// leaves a half-made node:
// - a node folder that does not exist yet is the stage renamed;
// - an existing folder without state gets the staged parts moved in one by
//   one, shm/ last: the programs find a node by its segments, so the node
//   counts as made only once everything else is in. Before the first move
//   the stage is marked; a failure takes back what was moved.
// The init under way holds a lock on its stage. A stage that nobody holds is
// what an init that did not finish left; the next init clears it (taking
// back from the node folder what it had moved in, unless shm/ went too and
// the node is whole) and says so, so stages never pile up.
// In the segments `ready` is set last.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "admin/zelnode.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/segments_after_boot.h"
#include "tc/common/unreported_ends.h"
#include "zel_cause.h"
#include "zel_durable.h"
#include "zel_node.h"
#include "zel_records.h"
#include "zelco.h"

namespace zelnode {
namespace {

namespace fs = std::filesystem;

// Sub-folders and files whose contents are a node's state.
constexpr const char* STATE_FOLDERS[] = {"shm", "sema", "secq", "token"};
constexpr const char SERVICES_FILE[] = "services";
// Moved from the stage into an existing node folder, in this order, after
// the services file; the last one makes the node.
constexpr const char* PUBLISHED_FOLDERS[] = {"secq", zel::RECORDS_FILE, "sema", "shm"};
constexpr const char LAST_FOLDER[] = "shm";
// In a stage whose parts are being moved into the node folder.
constexpr const char STAGE_MARK[] = "publishing";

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

// The node's own sub-folders, which an earlier init that did not finish may
// have left empty in the node folder (log/ with its log).
constexpr const char* OWN_FOLDERS[] = {"shm", "sema", "secq", "token", "log", "trace", "objects"};
// The records database and its lock, made with the node's folders; SQLite's
// own files beside it come and go with its connections.
constexpr const char* OWN_FILES[] = {"records.db", "records.db-wal", "records.db-shm", "records.db-journal",
                                     "records.lock"};

// What the folder holds besides what an earlier unfinished init left and
// the configuration the node is made from: a node is never built around
// files of another's ("" when there are none).
std::string foreign_contents(const std::string& node, const std::string& config) {
    std::error_code config_ec;
    const fs::path own_config = fs::weakly_canonical(config, config_ec);
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(node, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_ec;
        if (!config_ec && it->is_regular_file(kind_ec) && !it->is_symlink(kind_ec) &&
            fs::weakly_canonical(it->path(), kind_ec) == own_config)
            continue;
        const bool folder = it->is_directory(kind_ec) && !it->is_symlink(kind_ec);
        const bool file = it->is_regular_file(kind_ec) && !it->is_symlink(kind_ec);
        if (file && std::find(std::begin(OWN_FILES), std::end(OWN_FILES), name) != std::end(OWN_FILES)) continue;
        bool left = folder && std::find(std::begin(OWN_FOLDERS), std::end(OWN_FOLDERS), name) != std::end(OWN_FOLDERS);
        if (left) {
            std::error_code in_ec;
            for (fs::directory_iterator in(it->path(), in_ec), none; left && !in_ec && in != none; in.increment(in_ec))
                left = name == "log" && in->path().filename() == "node.log" && in->is_regular_file(in_ec) &&
                       !in->is_symlink(in_ec);
            left = left && !in_ec;
        }
        if (!left) names.push_back(name + (folder ? "/" : ""));
    }
    if (ec) return os_error(node, ec.value());
    if (names.empty()) return {};
    std::sort(names.begin(), names.end());
    std::string text;
    for (size_t i = 0; i < names.size() && i < 8; ++i) text += (i ? ", " : "") + names[i];
    if (names.size() > 8) text += " and " + std::to_string(names.size() - 8) + " more";
    return text;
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

// Why the node's folders or its records database could not be made.
std::string folders_error(const std::string& dir, int rc) {
    const std::string cause = zelco::last_cause();
    return cause.empty() ? os_error(dir, rc) : cause;
}

std::string create_objects(const std::string& stage, const node_config& cfg) {
    zelco::clear_cause();
    int rc = zelco::create_node_folders(stage);
    if (rc) return folders_error(stage, rc);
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
    tc_txlist_clear(seg.txlist, cfg.tx_pool);

    std::memset(seg.muid, 0, tc_muid_segment_size(cfg.muid_pool));   // lock tables free
    for (auto& per_conn : seg.muid->registry)
        for (tc_muid_registry& r : per_conn) r = tc_fresh_registry();
    tc_pool_reset(seg.muid->pool, tc_muid_entry_at(seg.muid, 0), cfg.muid_pool);

    std::memset(seg.cmuq, 0, tc_cmuq_segment_size(cfg.cmuq_pool));
    tc_cmuq_clear(seg.cmuq, cfg.cmuq_pool);

    std::memset(seg.owners, 0, sizeof *seg.owners);   // no MU_ID locked, so no owner

    // Last: a task that finds the segment ready finds all of it.
    tc_set_ready(ctl, 1);
}

std::string sync_segments(void* ws, const node_segments& seg) {
    for (void* base : {static_cast<void*>(seg.txlist), static_cast<void*>(seg.muid), static_cast<void*>(seg.cmuq),
                       static_cast<void*>(seg.owners), static_cast<void*>(seg.ctl)})
        if (const int err = zel::sync_mapping(base, co_shmsize(ws, base))) return os_error("msync", err);
    return {};
}

int sync_folder(const std::string& path) { return zel::sync_folder_of(path + "/."); }

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool has(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Moves the staged state into an existing node folder that has none. On a
// failure the caller takes back what was moved (clear_stage).
std::string publish_into(const std::string& stage, const std::string& node) {
    const std::string mark = stage + "/" + STAGE_MARK;
    if (const int rc = zel::write_durably(zel::durable_file(mark).taking(zel::take_name::only_if_free), node + "\n"))
        return os_error(mark, rc);
    if (has(stage + "/" + SERVICES_FILE)) {
        // link, not rename: it must not replace a file that appeared
        // meanwhile, and the stage's name tells whose it is.
        if (link((stage + "/" + SERVICES_FILE).c_str(), (node + "/" + SERVICES_FILE).c_str()) != 0)
            return os_error(node + "/" + SERVICES_FILE, errno);
    }
    for (const char* sub : PUBLISHED_FOLDERS) {
        // Everything else is durably in before the last part makes the node.
        if (sub == std::string_view(LAST_FOLDER))
            if (const int rc = sync_folder(node)) return os_error(node, rc);
        // Replaces an empty folder only; a non-empty one means another
        // creator got there first.
        if (const int rc = zel::move_name(stage + "/" + sub, node + "/" + sub); rc != 0)
            return os_error(node + "/" + sub, rc);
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
    // The segments are this boot's: the first program after a reboot builds
    // them again from the records.
    if (err.empty())
        if (const int rc = tc_mark_boot(stage, true)) err = os_error(stage + "/" + TC_BOOT_MARK, rc);
    // And built on the records as they are: the segments keep their generation.
    if (err.empty()) {
        uint64_t records = 0, segments = 0;
        bool kept = false;
        if (co_generation(task.ws(), &records, &segments, &kept) != 0 || co_set_generation(task.ws(), records) != 0)
            err = "the records' generation cannot be kept in the segments: " + zelco::last_cause();
    }
    // The counts of distributions ended without a report, which the router's
    // start reads, are there before the first start (a full disk then).
    tc_unreported_ends ends;
    if (err.empty()) err = tc_read_unreported_ends(stage, 0, &ends);
    for (const char* sub : {"shm", "sema", "secq"}) {
        if (!err.empty()) break;
        if (int rc = sync_folder(stage + "/" + sub)) err = os_error(stage + "/" + sub, rc);
    }
    // An existing node folder gets its empty sub-folders before any state
    // moves in, so that a node with state never lacks one.
    if (err.empty() && node_exists)
        if (int rc = zelco::create_node_folders(node)) err = folders_error(node, rc);
    // The stage's records database closed, its log taken into the file, so
    // that the file alone moves whole.
    zel::records::forget(stage);
    if (err.empty()) err = publish(stage, node, node_exists);
    setenv("OSTMBASE", node.c_str(), 1);
    if (err.empty()) settle(node, node_exists);
    return err;
}

// How far the init that made a stage got.
enum class stage_progress {
    building,     // nothing of it is in the node folder
    publishing,   // some of its parts may be in the node folder, not the last
    published,    // the node is whole; only the stage is left
};

stage_progress progress_of(const std::string& stage) {
    if (!has(stage + "/" + STAGE_MARK)) return stage_progress::building;
    return has(stage + "/" + LAST_FOLDER) ? stage_progress::publishing : stage_progress::published;
}

// Takes back into the stage what was moved from it into the node folder,
// last moved first, and leaves the node folder's empty sub-folders.
std::string take_back(const std::string& stage, const std::string& node) {
    if (!has(node)) return {};   // removed meanwhile: nothing to take back, nothing to make
    for (auto it = std::rbegin(PUBLISHED_FOLDERS); it != std::rend(PUBLISHED_FOLDERS); ++it) {
        const std::string from = node + "/" + *it, to = stage + "/" + *it;
        if (has(to) || !has(from)) continue;
        if (const int rc = zel::move_name(from, to)) return os_error(from, rc);
    }
    const std::string services = node + "/" + SERVICES_FILE;
    if (same_file(services, stage + "/" + SERVICES_FILE) && unlink(services.c_str()) != 0)
        return os_error(services, errno);
    if (const int rc = zelco::create_node_folders(node)) return folders_error(node, rc);
    if (const int rc = sync_folder(node)) return os_error(node, rc);
    return {};
}

// Leaves neither the stage nor anything of it in a node folder that is not
// whole. The mark goes first, so that a removal cut short leaves a stage
// that is cleared as one that never published.
std::string clear_stage(const std::string& stage, const std::string& node, stage_progress progress) {
    if (progress == stage_progress::publishing)
        if (std::string err = take_back(stage, node); !err.empty()) return err;
    const std::string mark = stage + "/" + STAGE_MARK;
    if (unlink(mark.c_str()) != 0 && errno != ENOENT) return os_error(mark, errno);
    if (progress != stage_progress::building)
        if (const int rc = sync_folder(stage)) return os_error(stage, rc);
    std::error_code ec;
    fs::remove_all(stage, ec);
    return ec ? os_error(stage, ec.value()) : std::string();
}

// A stage's folder, open and locked by its init for the init's whole life.
class stage_lock {
public:
    explicit stage_lock(const std::string& stage)
        : fd_(open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~stage_lock() {
        if (fd_ >= 0) close(fd_);
    }
    stage_lock(const stage_lock&) = delete;
    stage_lock& operator=(const stage_lock&) = delete;
    // 0, EWOULDBLOCK while another process holds it, or errno.
    int take(bool wait) {
        if (fd_ < 0) return errno;
        if (flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) return errno;
        // Another init may have taken it for a leftover and removed it.
        struct stat st {};
        return fstat(fd_, &st) != 0 ? errno : st.st_nlink == 0 ? ENOENT : 0;
    }

private:
    int fd_;
};

std::string stage_prefix(const std::string& node) { return "." + fs::path(node).filename().string() + ".init-"; }

// The stages of this node's inits beside it: folders of this user's that
// only it can write in, named as init names them.
std::vector<std::string> stages_of(const std::string& node) {
    const std::string prefix = stage_prefix(node);
    const fs::path parent = fs::path(node).parent_path();
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            continue;
        found.push_back((parent / name).string());
    }
    return found;
}

// Clears the stages that inits of this node which did not finish left.
// False when one could not be cleared or another init is under way.
bool clear_left_stages(const std::string& node) {
    for (const std::string& stage : stages_of(node)) {
        stage_lock lock(stage);
        if (const int rc = lock.take(false); rc == EWOULDBLOCK) {
            std::fprintf(stderr, "zelnode: another init of node %s is under way (%s); nothing changed\n",
                         node.c_str(), stage.c_str());
            return false;
        } else if (rc != 0) {
            if (rc == ENOENT) continue;   // cleared meanwhile
            std::fprintf(stderr, "zelnode: %s: %s; nothing changed\n", stage.c_str(), std::strerror(rc));
            return false;
        }
        const stage_progress progress = progress_of(stage);
        if (const std::string err = clear_stage(stage, node, progress); !err.empty()) {
            std::fprintf(stderr,
                         "zelnode: cannot clear %s, left by an init of node %s that did not finish: %s; run "
                         "zelnode init again once that is mended\n",
                         stage.c_str(), node.c_str(), err.c_str());
            return false;
        }
        if (progress == stage_progress::publishing)
            std::printf("zelnode: an init of node %s did not finish: took back what it had moved into the node "
                        "folder and removed %s\n",
                        node.c_str(), stage.c_str());
        else
            std::printf("zelnode: removed %s, left by an init of node %s that %s\n", stage.c_str(), node.c_str(),
                        progress == stage_progress::published ? "had made the node" : "did not finish");
    }
    return true;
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
    // The node is a folder of its own, named as one: never "/", "." or "..",
    // whose init would build beside or around everything else there.
    std::string named = node;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    const std::string last = fs::path(named).filename().string();
    if (last.empty() || last == "." || last == "..") {
        std::fprintf(stderr, "zelnode: %s is not a folder of its own for a node (set OSTMBASE to one); nothing "
                             "changed\n", node.c_str());
        return EXIT_FAILED;
    }
    bool node_exists = fs::exists(node, ec);
    if (node_exists && !fs::is_directory(node, ec)) {
        std::fprintf(stderr, "zelnode: %s is not a folder\n", node.c_str());
        return EXIT_FAILED;
    }
    if (node_exists) {
        if (const std::string fault = zelco::node_folder_fault(node); !fault.empty()) {
            std::fprintf(stderr, "zelnode: %s; nothing changed\n", fault.c_str());
            return EXIT_FAILED;
        }
    }
    if (!clear_left_stages(node)) return EXIT_FAILED;
    node_exists = fs::exists(node, ec);
    if (node_exists) {
        const std::string state = existing_state(node);
        if (!state.empty()) {
            std::fprintf(stderr, "zelnode: node %s already has state (%s); nothing changed\n", node.c_str(),
                         state.c_str());
            return EXIT_FAILED;
        }
        if (const std::string foreign = foreign_contents(node, args[0]); !foreign.empty()) {
            std::fprintf(stderr,
                         "zelnode: %s holds what is not a node's (%s): a node is made in a new or empty folder; "
                         "nothing changed\n",
                         node.c_str(), foreign.c_str());
            return EXIT_FAILED;
        }
    }

    std::string stage = (fs::path(node).parent_path() / (stage_prefix(node) + "XXXXXX")).string();
    if (!mkdtemp(stage.data())) {
        std::fprintf(stderr, "zelnode: cannot create a folder beside %s: %s\n", node.c_str(), std::strerror(errno));
        return EXIT_FAILED;
    }
    stage_lock lock(stage);
    if (const int rc = lock.take(true)) {
        std::fprintf(stderr, "zelnode: %s: %s; nothing changed\n", stage.c_str(), std::strerror(rc));
        fs::remove_all(stage, ec);
        return EXIT_FAILED;
    }
    const std::string err = build_and_publish(node, stage, node_exists, cfg);
    const stage_progress progress = progress_of(stage);
    const std::string left = clear_stage(stage, node, progress);
    if (!err.empty()) {
        if (left.empty())
            std::fprintf(stderr, "zelnode: init of %s failed: %s; nothing changed\n", node.c_str(), err.c_str());
        else
            std::fprintf(stderr,
                         "zelnode: init of %s failed: %s; what it had moved into the node folder is still there "
                         "(%s): zelnode init takes it back when run again\n",
                         node.c_str(), err.c_str(), left.c_str());
        return EXIT_FAILED;
    }
    if (!left.empty())
        std::fprintf(stderr, "zelnode: warning: node %s created, but %s is left: %s\n", node.c_str(), stage.c_str(),
                     left.c_str());
    std::printf("node %s created: %zu connection(s), pools tx %u muid %u cmuq %u\n", node.c_str(),
                cfg.connections.size(), unsigned{cfg.tx_pool}, unsigned{cfg.muid_pool}, unsigned{cfg.cmuq_pool});
    return EXIT_DONE;
}

}  // namespace zelnode
