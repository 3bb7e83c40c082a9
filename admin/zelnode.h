// zelnode: the node administration program, standing in for the product's
// services around the transmission agents. It creates a node's shared state
// from a configuration file, shows it and sets its flags, writing the shared
// records through the same structs as the agents.
#pragma once

#include <cstdint>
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
std::string parse_config(const std::string& path, node_config& cfg);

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

// Finds the segments by name as the agents do and checks each one's size
// against its pool header; returns "" or what is wrong.
std::string attach_control(void* ws, node_segments& seg);
std::string attach_all(void* ws, node_segments& seg);
// The same for segments just created, whose pool headers are still zero.
std::string attach_new(void* ws, node_segments& seg, uint16_t tx_pool, uint16_t muid_pool, uint16_t cmuq_pool);

// A send task's view of the node, attached as an agent's start-up attaches
// it: a tws of direction 0 (connection unbound until the caller binds it)
// with the segments found by name (sizes checked), ZELNGSEQ open and the
// semaphores MOXNGFRS, MOXNGSND and MOXNGSSS open. Through it zelnode changes the shared records
// with the agents' own operations. ws() is null when something is missing,
// and error() says what.
class agent_view {
public:
    explicit agent_view(const std::string& dir);
    ~agent_view();
    agent_view(const agent_view&) = delete;
    agent_view& operator=(const agent_view&) = delete;
    tws* ws() const { return ws_; }
    const node_segments& segments() const { return seg_; }
    const std::string& error() const { return error_; }

private:
    void release();
    tws* ws_ = nullptr;
    node_segments seg_;
    std::string error_;
};

// Fixed-size text field -> printable text: stops at the first zero byte,
// never reads past the field, shows other bytes outside ASCII as \xNN.
std::string field_text(const char* field, size_t size);

// What show prints of secure-list element `id` (`length` bytes), with the
// places in the shared lists that name it (`refs`).
void show_control_block(void* ws, uint16_t id, const uint8_t* element, uint32_t length,
                        const std::vector<std::string>& refs);

// ---------------------------------------------------------------- commands

// Each takes the node folder (absolute, or empty when none was named) and
// the command's own arguments, and returns the exit status.
int cmd_init(const std::string& node, const std::vector<std::string>& args);
int cmd_show(const std::string& node, const std::vector<std::string>& args);
int cmd_exit_flag(const std::string& node, const std::vector<std::string>& args);
int cmd_shutdown(const std::string& node, const std::vector<std::string>& args);
int cmd_queue(const std::string& node, const std::vector<std::string>& args);
int cmd_tokens(const std::string& node, const std::vector<std::string>& args);
int cmd_check(const std::string& node, const std::vector<std::string>& args);
int cmd_start(const std::string& node, const std::vector<std::string>& args);
int cmd_routing(const std::string& node, const std::vector<std::string>& args);

}  // namespace zelnode
