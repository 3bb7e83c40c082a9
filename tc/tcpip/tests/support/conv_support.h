// What the conversation layer's tests need around real processes: node
// folders side by side, programs started with their own node and with their
// output captured, free loopback ports, and a private view of the host table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tcptest {

// A node folder under /tmp, removed with everything in it at the end.
class node_dir {
public:
    node_dir();
    ~node_dir();
    node_dir(const node_dir&) = delete;
    node_dir& operator=(const node_dir&) = delete;
    const std::string& path() const { return dir_; }
    // zelnode init from the configuration text; true when it worked.
    bool init(const std::string& config) const;
    std::string log() const;
    // The failed-allocation time of a connection and direction, read from
    // the control segment's bytes.
    uint32_t failed_alloc_time(uint16_t conn, uint16_t dir) const;

private:
    std::string dir_;
};

// A started program with its standard output (and error) captured.
class process {
public:
    struct options {
        std::string node;                          // OSTMBASE of the program
        std::map<std::string, std::string> env;    // further variables
        std::string hosts;   // non-empty: the program sees this host table and only files
    };
    process(const std::vector<std::string>& argv, const options& opt);
    ~process();   // kills the program if it still runs
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Reads output until a line starting with `prefix` arrives; that line,
    // or "" after timeout_ms or the end of the output.
    std::string wait_line(const std::string& prefix, int timeout_ms);
    // Waits until `count` lines begin with `prefix`; returns how many do.
    size_t wait_lines(const std::string& prefix, size_t count, int timeout_ms);
    // Waits for the end (killing it after timeout_ms) and returns the wait
    // status; -1 when it had to be killed.
    int wait(int timeout_ms);
    // All output read so far (wait() reads to the end).
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    bool read_some(int timeout_ms);
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    std::vector<std::string> temp_files_;
    int status_ = 0;
    bool done_ = false;
};

std::string bin(const std::string& program);
// A TCP port on loopback that was free a moment ago and that no other test
// process of this machine is given while this one runs, whichever user runs it.
int free_port();
// The folder of the port claims, shared by every user of the machine.
constexpr const char kPortFolder[] = "/tmp/zeltest-ports";
// Whether this machine lets a test give a program its own host table
// (a private mount namespace: root only).
bool private_hosts_possible();

// ---------------------------------------------------------------- nodes and tasks

// A node's configuration: "RGN.REN" names, the node's select_timeout, the
// services file's ports (0: none), and connection lines.
std::string node_config(const std::string& local, int select_timeout, int rcv_port, int snd_port,
                        const std::vector<std::string>& connections);
// A TCP/IP connection line; select_timeout 0 takes the node's.
std::string tcp_conn(const std::string& name, const std::string& partner, const std::string& host,
                     int select_timeout = 0);
// The environment of a task of the node: its OSTMBASE and, for a user who
// may not bind reserved ports, a local port range it may use.
process::options task_env(const node_dir& node);
// The lines a tcp_conv_task printed for its steps (not "end", not the
// listener's own line).
std::vector<std::string> step_lines(const std::string& output);
// A listening partner double: started, and its port read from its output
// (0 when it did not say).
int partner_port(process& partner);
// Whether the process has ended: gone, or a zombie not yet reaped.
bool process_ended(pid_t pid);
// Waits until the TP that the SNA-server stand-in `sna` started for its
// first conversation (its "started" line) has ended; false when none was
// started or it runs on after timeout_ms.
bool first_tp_ended(process& sna, int timeout_ms);
// Every line of a partner's record file.
std::vector<std::string> record_lines(const std::string& path);
// Hex of an 8-byte name field holding `name`.
std::string name_hex(const std::string& name);

// The line of `output` starting with `prefix`, or "".
std::string line_of(const std::string& output, const std::string& prefix);
// Number of log lines carrying message `msg`.
size_t count_msg(const std::string& log, uint32_t msg);
// The log lines carrying message `msg`, joined.
std::string msg_lines(const std::string& log, uint32_t msg);

}  // namespace tcptest
