// zelnode: the node administration program, standing in for the product's
// services around the transmission agents. It creates a node's shared state
// from a configuration file, shows it and sets its flags, writing the shared
// records through the same structs as the agents.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tc/common/shared_state.h"
#include "tc/common/tws.h"

namespace zelnode {

// Exit status of every command.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;   // refused or failed: no node, state already there, I/O
constexpr int EXIT_USAGE = 2;    // bad command line or configuration file
constexpr int EXIT_REPAIRED = 3; // check --repair: faults were found and all repaired
constexpr int EXIT_SHOWN_REFUSED = 4;   // show: shown as it is, but every program refuses the node (the cause on stderr)
// start: the agent ran, and the node's state says that its work did not all
// go (each says what continues it; the agent's own non-zero code passes
// through when none of these holds).
constexpr int EXIT_UNDELIVERED = 10;      // a conversation failed after it opened: the next start resumes it
constexpr int EXIT_NO_CONVERSATION = 11;  // no conversation could be opened
constexpr int EXIT_NODE_STOPPED = 12;     // the node is stopped, or the agent stopped it
constexpr int EXIT_TERMINATED = 13;       // the agent terminated a distribution (for good)
constexpr int EXIT_EXIT_FLAG = 14;        // the exit flag refused or ended the agent
constexpr int EXIT_HELD = 15;             // the connection is held

// ---------------------------------------------------------------- configuration

constexpr uint32_t DEFAULT_SELECT_TIMEOUT = 60;
constexpr uint16_t DEFAULT_TX_POOL = 2000;
constexpr uint16_t DEFAULT_MUID_POOL = 2000;
constexpr uint16_t DEFAULT_CMUQ_POOL = 1000;
constexpr uint16_t DEFAULT_RETRY_LIMIT = 3;
constexpr uint16_t DEFAULT_CRMU_LIMIT = 10;

struct connection_config {
    int line = 0;
    std::string name, rgn, ren;
    CONN_TYPE type = CONN_TYPE::TCPIP;
    std::string host;                        // TCP/IP
    std::optional<uint32_t> select_timeout;  // TCP/IP; the node's when not given
    uint16_t retry_limit = DEFAULT_RETRY_LIMIT;
    uint16_t crmu_limit = DEFAULT_CRMU_LIMIT;
    std::string symdest, partner_lu, mode;   // LU 6.2
};

struct node_config {
    std::string rgn, ren;
    uint32_t select_timeout = DEFAULT_SELECT_TIMEOUT;
    uint16_t tx_pool = DEFAULT_TX_POOL;
    uint16_t muid_pool = DEFAULT_MUID_POOL;
    uint16_t cmuq_pool = DEFAULT_CMUQ_POOL;
    std::optional<uint16_t> rcv_port, snd_port;
    std::vector<connection_config> connections;
};

// Reads the whole file; on a fault returns one message naming the file, the
// line and the field, and cfg is not to be used.
[[nodiscard]] std::string parse_config(const std::string& path, node_config& cfg);

// ---------------------------------------------------------------- the node's state

// The library's task of this run on the node folder `dir`, which becomes
// OSTMBASE; ended when it goes out of scope. ws() is null when it could not
// be started.
class node_task {
public:
    explicit node_task(const std::string& dir);
    ~node_task();
    node_task(const node_task&) = delete;
    node_task& operator=(const node_task&) = delete;
    void* ws() const { return ws_; }

private:
    void* ws_;
};

struct node_segments {
    tc_control_segment* ctl = nullptr;
    tc_txlist_segment* txlist = nullptr;
    tc_muid_segment* muid = nullptr;
    tc_cmuq_segment* cmuq = nullptr;
    tc_muid_lock_owners* owners = nullptr;
    // Entries that each pool's mapping holds, fixed when it was attached:
    // the limit for every index read from the segments afterwards.
    uint16_t tx_entries = 0, muid_entries = 0, cmuq_entries = 0;
};

// Records older than the segments refuse every view of the node
// (tc_records_older), but for the commands that look at them or mend them
// (check, recover), which call this first.
void look_at_older_records();
// Segments of another build's size are made again, and built from the
// records, by the views of the commands that recover the node (start,
// listen, recover), which call this first; every other view refuses them
// with the command to run (tc/common/segments_of_other_size.h).
void make_segments_of_other_size_again();
// The node check's finding of records older than the segments: 1 (the line
// in found) or 0.
uint32_t check_records_generation(tws* ws, std::vector<std::string>& found);
// The person's recovery of records older than the segments: the segments
// built again from the records, when no task runs. "" or why not.
std::string segments_from_older_records(tws* ws, unsigned live_tasks, std::vector<std::string>& done);

// Finds the segments by name as the agents do and checks each one's size
// against its pool header; returns "" or what is wrong.
[[nodiscard]] std::string attach_control(void* ws, node_segments& seg);
[[nodiscard]] std::string attach_all(void* ws, node_segments& seg);
// The same for segments just created, whose pool headers are still zero.
[[nodiscard]] std::string attach_new(void* ws, node_segments& seg, uint16_t tx_pool, uint16_t muid_pool, uint16_t cmuq_pool);

// A send task's view of the node, attached as an agent's start-up attaches
// it: a tws of direction 0 (connection unbound until the caller binds it)
// with the segments found by name (sizes checked), ZELNGSEQ open and the
// semaphores MOXNGFRS, MOXNGSND and MOXNGSSS open. Through it zelnode changes the shared records
// with the agents' own operations. ws() is null when something is missing,
// and error() says what.
class agent_view {
public:
    // ws_size: the workspace's size, larger for a caller that runs an
    // engine's builders on it.
    explicit agent_view(const std::string& dir, uint32_t ws_size = sizeof(tws));
    ~agent_view();
    agent_view(const agent_view&) = delete;
    agent_view& operator=(const agent_view&) = delete;
    [[nodiscard]] tws* ws() const { return ws_; }
    const node_segments& segments() const { return seg_; }
    const std::string& error() const { return error_; }

private:
    void release();
    tws* ws_ = nullptr;
    node_segments seg_;
    std::string error_;
};

// Whether a live process holds the token queue of free-token slot `slot`
// (only asked, never taken); unknown when it cannot be probed (why says it).
enum class token_holder { live, dead, unknown };
[[nodiscard]] token_holder probe_token_slot(const std::string& node, unsigned slot, std::string& why);
// The process that last claimed the slot's token queue; 0 when unknown.
[[nodiscard]] pid_t token_slot_claimer(const std::string& node, unsigned slot);

// Raises (+1) or lowers (-1, never below zero) the counts the router raises
// for one agent: the connection's task count and the direction's node total,
// each under its own semaphore as the agents hold them; "" or what went wrong.
// `lowered`, when given, gains the units lowered.
[[nodiscard]] std::string change_counts(agent_view& view, uint16_t conn, TC_DIRECTION dir, int delta,
                                        unsigned* lowered = nullptr);

// The index of the connection named `conn_name`; false when the node has none.
bool find_connection(tws* ws, const std::string& conn_name, uint16_t& conn);

// The common services end the process with exit code 0 when they meet a
// broken invariant; while a guard lives, such an end of a command is a
// failure instead: a message naming the command and EXIT_FAILED.
class services_end_guard {
public:
    explicit services_end_guard(const char* command);
    ~services_end_guard();
    services_end_guard(const services_end_guard&) = delete;
    services_end_guard& operator=(const services_end_guard&) = delete;
};

// Fixed-size text field -> printable text: stops at the first zero byte,
// never reads past the field, shows other bytes outside ASCII as \xNN.
[[nodiscard]] std::string field_text(const char* field, size_t size);

// What show prints of secure-list element `id` (`length` bytes), with the
// places in the shared lists that name it (`refs`).
void show_control_block(void* ws, uint16_t id, const uint8_t* element, uint32_t length,
                        const std::vector<std::string>& refs);

// ---------------------------------------------------------------- the node's log

// The node log's size now: where the lines of what runs next begin.
[[nodiscard]] off_t node_log_end(const std::string& node);
// The log's whole lines from offset `from` on (at most its last MiB).
[[nodiscard]] std::vector<std::string> node_log_lines(const std::string& node, off_t from);
// The "program[pid]" and the message number of a log line; false for
// another line.
bool log_line_fields(const std::string& line, std::string* task, std::string* msg);
// Whether a log line's message is of severity E.
[[nodiscard]] bool log_line_is_error(const std::string& line);
// Whether the node's folder takes a new durable file now; the system's
// reason when it does not ("" when it does).
[[nodiscard]] std::string node_folder_trouble(const std::string& node);

// ---------------------------------------------------------------- commands

// Each takes the node folder (absolute, or empty when none was named) and
// the command's own arguments, and returns the exit status.
// Why the node's shutdown flag is set, and what resumes the node.
void show_stop_cause(const std::string& node, FILE* to = stdout);

[[nodiscard]] int cmd_init(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_show(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_exit_flag(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_shutdown(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_queue(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_tokens(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_check(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_start(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_routing(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_recover(const std::string& node, const std::vector<std::string>& args);
[[nodiscard]] int cmd_release(const std::string& node, const std::vector<std::string>& args);

// Why a connection with hold `type` is held, "" when it is not.
std::string hold_reason(uint16_t type, uint16_t registry_flags);

// Parts of `check`: each adds one line per fault to findings (and, with
// repair, one per change made) and returns the number of faults. A segment
// file that is not the segment it is named for cannot be repaired; of the
// file server only its counter can be (set past every number in use).
[[nodiscard]] uint32_t check_segment_files(const std::string& node, std::vector<std::string>& findings);
// The file server's part; the faults no repair mends to *lasting when given.
[[nodiscard]] uint32_t check_file_server(const std::string& node, bool repair, std::vector<std::string>& findings,
                                         uint32_t* lasting = nullptr);
// A node folder, fixed sub-folder or records file that others may write:
// printed with its mode and the command that closes it; 1, else 0.
[[nodiscard]] uint32_t check_node_modes(const std::string& node);

// The file that `start` and `listen` run for PROGRAM: a bare name is taken
// from zelnode's own folder when the agent is there (the programs are built
// and installed side by side), else it is looked up in PATH as given.
[[nodiscard]] std::string agent_program_path(const std::string& program);

}  // namespace zelnode
