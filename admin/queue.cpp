// zelnode queue: queues a distribution that originates at this node for one
// connection, as the product's services do: the objects first (file server),
// then the control block on the secure list, then the transmission entry at
// the distribution's priority. The records are written with the agents' own
// operations through an attached send-task workspace.
//
//   zelnode queue CONN [--priority HEX] [--agent FILE] [--server FILE]
//                 [--server-name NAME] [--dest RGN.REN[.DGN.DEN]]...
//                 [--origin-agent NAME] [--dest-agent NAME] [--report]
//
// Agent and server names are TP names, kept in the control block as they go
// on the wire: NAME is translated to the code set of SNA/DS names, X'hex'
// gives the bytes themselves.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admin/zelnode.h"
#include "platform/zelco/faults.h"
#include "zelfs_admin.h"
#include "tc/common/moxtucm2_seclist.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "tc/formats/ds_control_block.h"
#include "zel_cause.h"
#include "zelco.h"
#include "zelfs.h"

namespace zelnode {
namespace {

constexpr int16_t DEFAULT_HOP_COUNT = 16;
// The service parameters that an entry gets when nothing else is said, as
// the receive engine fills them for a unit that gives none.
constexpr ds_service_params DEFAULT_SERVICES = {0xF0, 0x10, 0x00, 0x01};
constexpr ds_report_services DEFAULT_REPORT_SERVICES = {0xF0, 0x10, 0x01};
// The node's default server: named in the entry, never sent.
constexpr uint8_t DEFAULT_SERVER[] = {0x21, 0xF0, 0xF0, 0xF6};
// The origin agent must never be empty.
constexpr const char DEFAULT_ORIGIN_AGENT[] = "ZELNODE";

struct destination {
    std::string rgn, ren, dgn, den;
};

struct queue_request {
    std::string conn;
    uint8_t priority = DEFAULT_SERVICES.priority;
    std::string agent_file, server_file;
    std::vector<destination> dests;
    std::string origin_agent = DEFAULT_ORIGIN_AGENT, dest_agent, server_name;
    bool report = false;
};

// ---------------------------------------------------------------- the command line

std::string parse_hex_byte(const std::string& text, uint8_t& out) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 2) return "'" + text + "' is not one hexadecimal byte";
    unsigned v = 0;
    for (char c : t) {
        const int d = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return "'" + text + "' is not one hexadecimal byte";
        v = v * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<uint8_t>(v);
    return {};
}

// An RGN, REN, DGN or DEN: 1 to 8 printable characters without blanks.
bool valid_name(const std::string& s) {
    if (s.empty() || s.size() > 8) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

std::string parse_destination(const std::string& text, destination& d) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 2 && parts.size() != 4)
        return "destination '" + text + "' is not RGN.REN or RGN.REN.DGN.DEN";
    for (const std::string& p : parts)
        if (!valid_name(p)) return "destination '" + text + "': each name has 1 to 8 characters, no blanks";
    d = {parts[0], parts[1], parts.size() == 4 ? parts[2] : "", parts.size() == 4 ? parts[3] : ""};
    return {};
}

// A TP name: 1 to 8 printable characters, or X'hex' of 1 to 8 bytes.
std::string check_tp_name(const char* what, const std::string& text) {
    const std::string bad = std::string(what) + " '" + text + "' is not 1 to 8 characters or X'hex' of 1 to 8 bytes";
    if (text.size() >= 3 && (text[0] == 'x' || text[0] == 'X') && text[1] == '\'' && text.back() == '\'') {
        const std::string hex = text.substr(2, text.size() - 3);
        if (hex.empty() || hex.size() % 2 || hex.size() > 16) return bad;
        uint8_t b;
        for (size_t i = 0; i < hex.size(); i += 2)
            if (!parse_hex_byte(hex.substr(i, 2), b).empty()) return bad;
        return {};
    }
    if (text.empty() || text.size() > 8) return bad;
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x7F) return bad;
    return {};
}

std::string parse_args(const std::vector<std::string>& args, queue_request& rq) {
    rq.conn = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& opt = args[i];
        if (opt == "--report") {
            rq.report = true;
            continue;
        }
        const char* takes_value[] = {"--priority", "--agent",        "--server",     "--server-name",
                                     "--dest",     "--origin-agent", "--dest-agent"};
        bool known = false;
        for (const char* o : takes_value) known = known || opt == o;
        if (!known) return "unknown option '" + opt + "'";
        if (i + 1 >= args.size()) return opt + " needs a value";
        const std::string& v = args[++i];
        std::string err;
        if (opt == "--priority") err = parse_hex_byte(v, rq.priority);
        if (opt == "--agent") rq.agent_file = v;
        if (opt == "--server") rq.server_file = v;
        if (opt == "--server-name") err = check_tp_name("server name", rq.server_name = v);
        if (opt == "--origin-agent") err = check_tp_name("origin agent", rq.origin_agent = v);
        if (opt == "--dest-agent") err = check_tp_name("destination agent", rq.dest_agent = v);
        if (opt == "--dest") {
            if (rq.dests.size() >= DS_MAX_DESTINATIONS)
                return "more than " + std::to_string(DS_MAX_DESTINATIONS) + " destinations";
            destination d;
            err = parse_destination(v, d);
            rq.dests.push_back(d);
        }
        if (!err.empty()) return err;
    }
    if (!rq.server_name.empty() && rq.server_file.empty()) return "--server-name needs --server";
    return {};
}

// Checks a named file before anything is made: a readable regular file of
// at most `max` bytes (and at least `min`).
std::string check_file(const char* what, const std::string& path, uint64_t min, uint64_t max, uint64_t& size) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::string(what) + " file " + path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return std::string(what) + " file " + path + " is not a regular file";
    if (access(path.c_str(), R_OK) != 0) return std::string(what) + " file " + path + ": " + std::strerror(errno);
    size = static_cast<uint64_t>(st.st_size);
    if (size > max)
        return std::string(what) + " file " + path + " has " + std::to_string(size) + " bytes, more than " +
               std::to_string(max);
    if (size < min) return std::string(what) + " file " + path + " is empty";
    return {};
}

// ---------------------------------------------------------------- the control block

template <size_t N>
void copy_name(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

// A checked TP name into its stored form.
void set_tp_name(tws* ws, ds_agent_name& out, const std::string& text) {
    std::memset(&out, 0, sizeof out);
    if (text.size() >= 3 && (text[0] == 'x' || text[0] == 'X') && text[1] == '\'') {
        const std::string hex = text.substr(2, text.size() - 3);
        for (size_t i = 0; i < hex.size(); i += 2) parse_hex_byte(hex.substr(i, 2), out.name[i / 2]);
        out.length = static_cast<uint16_t>(hex.size() / 2);
        return;
    }
    // Both code sets are known and the name was checked.
    (void)co_xlate(ws, out.name, CO_CS_SNADS, static_cast<uint16_t>(text.size()), text.data(), CO_CS_LOCAL,
             static_cast<uint16_t>(text.size()), 1);
    out.length = static_cast<uint16_t>(text.size());
}

// Now as the nine-field date-time: UTC, then local minus UTC.
ds_date_time now_date_time(timeval& tv) {
    gettimeofday(&tv, nullptr);
    const time_t t = tv.tv_sec;
    tm utc{}, local{};
    gmtime_r(&t, &utc);
    localtime_r(&t, &local);
    ds_date_time d{};
    d.year = static_cast<uint16_t>(utc.tm_year + 1900);
    d.month = static_cast<uint16_t>(utc.tm_mon + 1);
    d.day = static_cast<uint16_t>(utc.tm_mday);
    d.hour = static_cast<uint16_t>(utc.tm_hour);
    d.minute = static_cast<uint16_t>(utc.tm_min);
    d.second = static_cast<uint16_t>(utc.tm_sec);
    d.hundredths = static_cast<uint16_t>(tv.tv_usec / 10000);
    d.zone_hours = static_cast<int16_t>(local.tm_gmtoff / 3600);          // both keep the offset's sign
    d.zone_minutes = static_cast<int16_t>(local.tm_gmtoff % 3600 / 60);
    return d;
}

// Fills the entry in the workspace's control-block buffer; returns its length.
uint32_t build_control_block(tws* ws, const queue_request& rq, uint16_t conn, const fs_ufid& agent,
                             const fs_ufid& server, uint64_t server_bytes) {
    uint8_t* buf = ws->sl_entry_buf;
    std::memset(buf, 0, TC_SL_ENTRY_BUFFER_SIZE);
    ds_control_block* cb = ds_cb(buf);
    cb->entry_word = DS_ENTRY_WORD;
    cb->tc_hold = static_cast<uint16_t>(DS_TC_HOLD::FREE);
    cb->other_object = DS_NO_OTHER_OBJECT;
    cb->local_origin = 1;
    cb->related_sl_id = TC_NO_ELEMENT;
    cb->entry_mu_id = 0;
    cb->muid_record_id = TC_NO_ELEMENT;
    cb->restart_structure = DS_RESTART_NONE;
    cb->restart_bytes = 0;
    cb->agent_ufid = agent;
    cb->server_ufid = server;
    cb->data_ufid = fs_ufid_none();
    // The connection goes into the entry itself, so that the secure list
    // alone says where the distribution was queued.
    std::memcpy(cb->queued_conn, ws->ctl->conn[conn].name, sizeof cb->queued_conn);
    cb->entry_type = static_cast<uint16_t>(DS_ENTRY_TYPE::DISTRIBUTION);
    cb->hop_count = DEFAULT_HOP_COUNT;
    cb->service_params = DEFAULT_SERVICES;
    cb->service_params.priority = rq.priority;
    cb->report_services = DEFAULT_REPORT_SERVICES;
    // Local names are configuration, written before any task starts.
    std::memcpy(cb->origin_names.rgn, ws->ctl->local_rgn, sizeof cb->origin_names.rgn);
    std::memcpy(cb->origin_names.ren, ws->ctl->local_ren, sizeof cb->origin_names.ren);
    set_tp_name(ws, cb->origin_agent, rq.origin_agent);
    if (!rq.dest_agent.empty()) {
        set_tp_name(ws, cb->dest_agent, rq.dest_agent);
        cb->presence |= DS_PRESENT_DEST_AGENT;
    }
    if (!rq.server_file.empty()) {
        if (rq.server_name.empty()) {
            cb->server_name.length = sizeof DEFAULT_SERVER;
            std::memcpy(cb->server_name.name, DEFAULT_SERVER, sizeof DEFAULT_SERVER);
        } else {
            set_tp_name(ws, cb->server_name, rq.server_name);
        }
        cb->server_byte_count = static_cast<uint32_t>(server_bytes);
        cb->presence |= DS_PRESENT_SERVER;
    }
    if (rq.report) {
        cb->dist_flags[0] = DS_REPORT_ON_TERMINATION;
        cb->presence |= DS_PRESENT_DIST_FLAGS;
    }
    timeval tv{};
    cb->origin_time = now_date_time(tv);
    // With the origin and its date-time this names the distribution; the
    // microseconds keep two entries of one second apart.
    const uint64_t usec = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    cb->sequence_number = static_cast<int32_t>(1 + usec % 0x7FFFFFFEu);

    std::vector<destination> dests = rq.dests;
    if (dests.empty()) {
        const tc_connection_entry& e = ws->ctl->conn[conn];
        dests.push_back({field_text(e.partner_rgn, sizeof e.partner_rgn),
                         field_text(e.partner_ren, sizeof e.partner_ren), "", ""});
    }
    cb->dest_count = static_cast<uint32_t>(dests.size());
    zel::byte_writer entries(ds_cb_variable(buf, ds_cb_distribution_size(cb->dest_count)));
    for (const destination& dest : dests) {
        ds_destination_entry e{};
        copy_name(e.rgn, dest.rgn);
        copy_name(e.ren, dest.ren);
        copy_name(e.dgn, dest.dgn);
        copy_name(e.den, dest.den);
        ds_put_destination(entries, e);   // as many as the request may name: they fit
    }
    return ds_cb_distribution_size(cb->dest_count);
}

// ---------------------------------------------------------------- the queueing

// The agents' secure-list and list operations end the process with exit
// code 0 when they meet a failure (after setting the node's shutdown flag)
// or find the flag set. While they run for this command, such an end is
// turned into a failure of the command, and the objects made for an entry
// that never reached the secure list are given up again.
std::atomic<bool> g_guarded{false};
std::atomic<bool> g_entry_added{false};
fs_ufid g_made[2] = {fs_ufid_none(), fs_ufid_none()};   // agent and server object made here
void* g_ws = nullptr;

void give_up_objects(void* ws) {
    for (fs_ufid& u : g_made)
        if (!fs_ufid_is_none(u)) (void)db_ufid_dec_use(ws, &u, 0, 0);  // giving up after a failure already reported: best effort
}

void on_exit_while_guarded() {
    if (!g_guarded.load()) return;
    if (!g_entry_added.load()) give_up_objects(g_ws);
    std::fflush(stdout);
    const std::string cause = zelco::last_cause();
    std::fprintf(stderr, "zelnode: queue: the node's services ended the command (the node is shutting down or its "
                         "secure list failed; see the node log)%s%s\n",
                 cause.empty() ? "" : (": " + cause).c_str(),
                 g_entry_added.load()
                     ? "; the control block is on the secure list (the next zelnode start or recover queues it)"
                     : "; nothing was queued");
    _exit(EXIT_FAILED);
}

int refuse(int code, const std::string& what) {
    std::fprintf(stderr, "zelnode: queue: %s\n", what.c_str());
    return code;
}

}  // namespace

int cmd_queue(const std::string& node, const std::vector<std::string>& args) {
    queue_request rq;
    std::string err = parse_args(args, rq);
    if (!err.empty()) return refuse(EXIT_USAGE, err + "; nothing queued");
    // tu_prty_idx ends the process on a byte outside the table: checked first.
    bool known_priority = false;
    for (uint8_t p : TC_PRIORITY_TABLE) known_priority = known_priority || p == rq.priority;
    if (!known_priority) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", unsigned{rq.priority});
        return refuse(EXIT_USAGE, std::string("priority X'") + hex + "' is not an SNA/DS priority; nothing queued");
    }
    uint64_t agent_bytes = 0, server_bytes = 0;
    if (!rq.agent_file.empty()) err = check_file("agent", rq.agent_file, 0, zelfs::FS_AGENT_OBJECT_MAX, agent_bytes);
    if (err.empty() && !rq.server_file.empty())
        err = check_file("server", rq.server_file, 1, FS_SERVER_MAX_BYTES, server_bytes);
    if (!err.empty()) return refuse(EXIT_USAGE, err + "; nothing queued");

    agent_view view(node);
    tws* ws = view.ws();
    if (!ws) return refuse(EXIT_FAILED, "node " + node + ": " + view.error());
    char name[16] = {};
    uint16_t conn = TC_NO_CONN;
    if (rq.conn.size() <= sizeof name) std::memcpy(name, rq.conn.data(), rq.conn.size());
    if (rq.conn.size() > sizeof name || tu_find_conn(ws, name, &conn) != 1)
        return refuse(EXIT_USAGE, "node " + node + " has no connection '" + rq.conn + "'; nothing queued");
    ws->conn = conn;
    if (tc_get_shutdown(ws->ctl) != 0)
        return refuse(EXIT_FAILED, "the node's shutdown flag is set: its transmission tasks are ending; nothing queued");
    static bool registered = false;
    if (!registered) registered = std::atexit(on_exit_while_guarded) == 0;
    g_ws = ws;
    g_guarded = true;
    int16_t free_entries = 0;
    tu_tx_chk(ws, &free_entries);
    // The count is pool_max - pool_used, which a pool above 32767 entries
    // carries past the sign bit.
    if (static_cast<uint16_t>(free_entries) == 0) {
        g_guarded = false;
        return refuse(EXIT_FAILED, "the transmission pool is full; nothing queued");
    }

    fs_ufid agent = fs_ufid_none(), server = fs_ufid_none();
    int16_t rc = 0;
    zelco::clear_cause();
    if (!rq.agent_file.empty()) rc = zelfs::admin_create_agent_object_from_file(node, rq.agent_file, &agent);
    if (rc == 0 && !rq.server_file.empty())
        rc = zelfs::admin_create_server_object_from_file(node, rq.server_file, &server);
    g_made[0] = agent;
    g_made[1] = server;
    if (rc != 0) {
        // The result is the file server's; the system's reason is what a
        // person can act on (a full disk above all). It is taken before the
        // objects are given up, which may note causes of their own.
        std::string cause = zelco::last_cause();
        g_guarded = false;
        give_up_objects(ws);
        if (cause.empty()) cause = node_folder_trouble(node);
        return refuse(EXIT_FAILED, "the file server could not store the objects (result " + std::to_string(rc) +
                                       (cause.empty() ? "" : ": " + cause) + "); nothing queued");
    }

    const uint32_t length = build_control_block(ws, rq, conn, agent, server, server_bytes);
    const uint16_t slot = tu_prty_idx(ws, rq.priority);
    // The control block and its transmission entry are written in one hold
    // of the table semaphore: no other queue takes the last free entry in
    // between, and the node's check never sees the one without the other
    // unless this process died between them.
    tc_sema_take(ws, ws->table_sema, "cmd_queue", "zelnode");
    tu_tx_chk(ws, &free_entries);
    if (static_cast<uint16_t>(free_entries) == 0) {
        tc_sema_give(ws, ws->table_sema, "cmd_queue", "zelnode");
        g_guarded = false;
        give_up_objects(ws);
        return refuse(EXIT_FAILED, "the transmission pool is full; nothing queued");
    }
    uint16_t sl_id = TC_NO_ELEMENT;
    uint8_t key[8] = {};
    tu_sl_add(ws, ws->seq_queue, ws->sl_entry_buf, static_cast<uint16_t>(length), &sl_id, key);
    g_entry_added = true;
    zelco::die_after("queue.listed");
    const int32_t tx = tc_tx_add_held(ws, conn, slot, sl_id);
    tc_sema_give(ws, ws->table_sema, "cmd_queue", "zelnode");
    g_guarded = false;
    // Cannot happen while the semaphore is held from the count on; said
    // rather than left as an entry that nothing sends.
    if (tx < 0) return refuse(EXIT_FAILED, "the transmission pool filled up; the control block " +
                                               std::to_string(sl_id) +
                                               " is queued by the next zelnode start or recover that finds room");
    std::printf("%u\n", unsigned{sl_id});
    return EXIT_DONE;
}

}  // namespace zelnode
