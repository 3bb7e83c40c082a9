// zelnode start PROGRAM CONNECTION: starts a transmission agent for one
// connection as the product's router does. The connection's task count and
// the node's total for the agent's direction are raised first, then the
// program runs with its keyword and the connection's index; zelnode waits
// for it. A program that cannot be started gets its counts back, as the
// router gives them back.
//
// The agents end with 0 also when their work did not go (no conversation
// could be opened, one failed in the middle of a distribution, the node is
// stopped): zelnode judges the run from the node's state before and after it
// (start_verdict.cpp), prints what went wrong with the agent's own lines and
// what continues it, and exits with a code of its own for each case. A
// SIGINT or SIGTERM to zelnode reaches the agent too, whose exit routine then
// stops the node.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/recover.h"
#include "admin/start_verdict.h"
#include "admin/zelnode.h"
#include "tc/common/moxtucm2_holders.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/moxtucm2_txlist.h"
#include "zel_durable.h"

namespace zelnode {
namespace {

// The agents the router starts: task name, direction, command keyword and
// the connection type each serves (the router starts no other pairing, and
// an agent refuses one without giving the router's counts back).
struct agent_row {
    const char* name;
    TC_DIRECTION dir;
    const char* keyword;
    CONN_TYPE type;
    const char* type_name;
};
constexpr agent_row AGENTS[] = {
    {"zeltcps", TC_DIRECTION::SEND, "YI81", CONN_TYPE::TCPIP, "TCP/IP"},
    {"zeltr", TC_DIRECTION::RECEIVE, "AZ09", CONN_TYPE::LU62, "LU 6.2"},
};

// A program path's task name as the frame derives it: the file name, cut at
// its first ".", in lower case.
std::string task_name_of(const std::string& program) {
    const size_t slash = program.find_last_of("/\\");
    std::string name = program.substr(slash == std::string::npos ? 0 : slash + 1);
    name = name.substr(0, name.find('.'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

// Raises (+1) or lowers (-1) the counts of one agent, each under its own
// semaphore as the agents hold them; "" or what went wrong.
std::string change_counts(agent_view& view, uint16_t conn, TC_DIRECTION dir, int delta, unsigned* lowered) {
    tws* ws = view.ws();
    const auto d = static_cast<uint16_t>(dir);
    co_sema_handle table = ws->table_sema;   // the view holds the send side's
    if (dir == TC_DIRECTION::RECEIVE && co_open_sema4(ws, TC_RCV_SEMA, &table, 0, 1) != 0)
        return std::string("semaphore ") + TC_RCV_SEMA + " cannot be opened";
    // This process is their holder until its task takes them over.
    const auto step = [&](uint16_t bit) {
        if (delta > 0)
            tc_count_raise(ws, conn, d, bit);
        else if (const uint16_t n = tc_count_lower(ws, conn, d, bit); lowered)
            *lowered += n;
    };
    if (co_req_sema4(ws, table, 0) != 0) return "the connection's table semaphore cannot be taken";
    step(TC_HELD_TASK);
    // Releasing a semaphore held: a failure leaves nothing to undo.
    (void)co_clear_sema4(ws, table);
    if (co_req_sema4(ws, ws->sss_sema, 0) != 0) return std::string("semaphore ") + TC_SSS_SEMA + " cannot be taken";
    step(TC_HELD_TOTAL);
    // Releasing a semaphore held: a failure leaves nothing to undo.
    (void)co_clear_sema4(ws, ws->sss_sema);
    return {};
}

bool find_connection(tws* ws, const std::string& conn_name, uint16_t& conn) {
    char name[16] = {};
    if (conn_name.size() > sizeof name) return false;
    std::memcpy(name, conn_name.data(), conn_name.size());
    return tu_find_conn(ws, name, &conn) == 1;
}

namespace {

// The agent being waited for: a SIGINT or SIGTERM to zelnode is passed on to
// it (a terminal's Ctrl-C reaches both anyway), and zelnode waits for its end.
volatile sig_atomic_t g_agent_pid = 0;

void pass_on_signal(int sig) {
    if (g_agent_pid > 0) kill(g_agent_pid, sig);
}

class signals_passed_on {
public:
    signals_passed_on() {
        struct sigaction sa {};
        sa.sa_handler = pass_on_signal;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &sa, &old_[i]);
    }
    ~signals_passed_on() {
        for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &old_[i], nullptr);
        g_agent_pid = 0;
    }
    signals_passed_on(const signals_passed_on&) = delete;
    signals_passed_on& operator=(const signals_passed_on&) = delete;

private:
    static constexpr int kSignals[2] = {SIGINT, SIGTERM};
    struct sigaction old_[2];
};

// Runs the program; -1 when it could not be started (errno-like code in
// *error), else its wait status; the child's process id goes to *child.
int run(const std::vector<std::string>& words, int* error, pid_t* child) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *error = errno;
        close(report[0]);
        close(report[1]);
        return -1;
    }
    *child = pid;
    if (pid > 0) g_agent_pid = pid;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        const int e = errno;
        (void)zel::write_all(report[1], &e, sizeof e);
        _exit(127);
    }
    close(report[1]);
    int e = 0;
    const bool reported = zel::read_full(report[0], &e, sizeof e).full();
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (reported) {
        *error = e;
        return -1;
    }
    return status;
}

}  // namespace

std::string agent_program_path(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return program;
    std::string beside(self, static_cast<size_t>(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + program;
    return access(beside.c_str(), X_OK) == 0 ? beside : program;
}

int cmd_start(const std::string& node, const std::vector<std::string>& args) {
    const std::string& program = args[0];
    const std::string& conn_name = args[1];
    const std::string task = task_name_of(program);
    const agent_row* agent = nullptr;
    for (const agent_row& a : AGENTS)
        if (task == a.name) agent = &a;
    if (!agent) {
        std::fprintf(stderr, "zelnode: start: %s is not an agent the router starts (zeltcps, zeltr)\n",
                     program.c_str());
        return EXIT_USAGE;
    }
    uint16_t conn = TC_NO_CONN;
    std::string symdest;
    make_segments_of_other_size_again();
    {
        agent_view view(node);
        if (!view.ws()) {
            std::fprintf(stderr, "zelnode: node %s: %s\n", node.c_str(), view.error().c_str());
            return EXIT_FAILED;
        }
        if (!find_connection(view.ws(), conn_name, conn)) {
            std::fprintf(stderr, "zelnode: node %s has no connection '%s'\n", node.c_str(), conn_name.c_str());
            return EXIT_USAGE;
        }
        if (view.ws()->ctl->conn[conn].conn_type != static_cast<uint8_t>(agent->type)) {
            std::fprintf(stderr, "zelnode: start: %s serves %s connections; %s is not one\n", agent->name,
                         agent->type_name, conn_name.c_str());
            return EXIT_USAGE;
        }
        if (agent->type == CONN_TYPE::LU62) {
            const tc_lu62_block& b = view.ws()->ctl->conn[conn].transport.lu62[static_cast<uint16_t>(agent->dir)];
            symdest = field_text(b.symbolic_destination, sizeof b.symbolic_destination);
        }
    }
    // Nothing the connection's last tasks left in doubt waits for a person:
    // each such MU_ID gets its CQMU before the agent starts, which sends it
    // first.
    if (agent->dir == TC_DIRECTION::SEND) query_in_doubt_before_start(node, conn);
    {
        agent_view view(node);
        if (!view.ws()) {
            std::fprintf(stderr, "zelnode: node %s: %s\n", node.c_str(), view.error().c_str());
            return EXIT_FAILED;
        }
        // Distributions whose MU_ID was purged for a retry wait on their
        // transmission entry's timer; the router makes them work again
        // before it starts a send agent, which then takes them as new.
        if (agent->dir == TC_DIRECTION::SEND) {
            const uint32_t renewed = tc_tx_expire_timers(view.ws(), conn, view.ws()->table_sema, 0);
            if (renewed > 0)
                std::fprintf(stderr, "zelnode: start: %u distribution(s) of %s ready to be sent again\n", renewed,
                             conn_name.c_str());
        }
        const std::string err = change_counts(view, conn, agent->dir, +1);
        if (!err.empty()) {
            std::fprintf(stderr, "zelnode: start: %s\n", err.c_str());
            return EXIT_FAILED;
        }
    }
    agent_run judged;
    judged.node = node;
    judged.task = task;
    judged.conn_name = conn_name;
    judged.symdest = symdest;
    judged.dir = agent->dir;
    judged.before = read_run_snapshot(node, conn, agent->dir);
    // The program finds the same node.
    setenv("OSTMBASE", node.c_str(), 1);
    int error = 0;
    pid_t child = 0;
    judged.log_from = node_log_end(node);
    int status = -1;
    {
        const signals_passed_on passing;
        status = run({agent_program_path(program), agent->keyword, std::to_string(conn)}, &error, &child);
    }
    if (status >= 0) {
        recover_child(node, ended_task{status, true, conn, agent->dir, child});
        judged.pid = child;
        judged.status = status;
        judged.after = read_run_snapshot(node, conn, agent->dir, &judged.before);
        return judge_agent_run(judged);
    }

    std::fprintf(stderr, "zelnode: cannot start %s: %s\n", program.c_str(), std::strerror(error));
    agent_view view(node);
    const std::string err = view.ws() ? change_counts(view, conn, agent->dir, -1) : view.error();
    if (!err.empty()) std::fprintf(stderr, "zelnode: start: counts not given back: %s\n", err.c_str());
    return EXIT_FAILED;
}

}  // namespace zelnode
