#include "tc/cpic/tests/support/cpic_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace cpictest {

// Must agree with write_addresses(): SYM1 and SYM2 have side information there, SYM3 and NOSUCH
// have none.
const char kNodeConfig[] =
    "local RGN=NETA REN=NODEA\n"
    "pools tx=64 muid=64 cmuq=16\n"
    "connection NAME=CONN0 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n"
    "connection NAME=CONN1 RGN=NETC REN=NODEC TYPE=lu62 SYMDEST=SYM1 PARTNER_LU=NETC.LU1 MODE=MODE1\n"
    "connection NAME=CONN2 RGN=NETD REN=NODED TYPE=lu62 SYMDEST=SYM2 PARTNER_LU=NETD.LU2 MODE=MODE2\n"
    "connection NAME=CONN3 RGN=NETE REN=NODEE TYPE=lu62 SYMDEST=SYM3 PARTNER_LU=NETE.LU3 MODE=MODE2\n"
    "connection NAME=CONN4 RGN=NETF REN=NODEF TYPE=lu62 SYMDEST=NOSUCH PARTNER_LU=NETF.LU4 MODE=EIGHTCHR\n";

namespace {

std::vector<std::string> file_lines(const std::string& path) { return tcptest::record_lines(path); }

// Waits until a process of ours has ended (gone, or a zombie its parent has
// not reaped yet), at most timeout_ms.
void wait_gone(long pid, int timeout_ms) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        std::ifstream in(stat);
        std::string text;
        if (!std::getline(in, text)) return;
        // The name in parentheses may itself hold blanks or parentheses, so the last ')' is
        // sought; the state letter stands two characters on, as Z in "4711 (cpic_conv_task) Z 1".
        const size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return;
        usleep(10000);
    }
}

outcome collect(const tcptest::node_dir& node, const std::string& out, const std::string& rec) {
    outcome o;
    o.task = file_lines(out);
    o.partner = file_lines(rec);
    o.log = node.log();
    return o;
}

// Each run starts from an empty log and no failed-allocation times.
void fresh_run(const tcptest::node_dir& node) {
    std::remove((node.path() + "/log/node.log").c_str());
    // Opening for both reading and writing keeps the rest of the control file, where plain output
    // mode would truncate it; a missing file is not created.
    std::fstream ctl(node.path() + "/shm/MOXNGCTL", std::ios::in | std::ios::out | std::ios::binary);
    const char zeros[8] = {};
    for (int conn = 0; conn < 5; ++conn) {
        // Connection entries of 160 bytes at 6500; the two times at +68.
        ctl.seekp(6500 + conn * 160 + 68);
        // For connection 1 this clears bytes 6728 to 6735 (6500 + 160 + 68).
        ctl.write(zeros, sizeof zeros);
    }
}

}  // namespace

void cpic_node::SetUp() {
    ASSERT_TRUE(node.init(kNodeConfig));
    ::mkdir((node.path() + "/cpic").c_str(), 0755);
    address_ = node.path() + "/cpic/server.sock";
    partner_address_ = node.path() + "/cpic/partner.sock";
    write_addresses();
}

// Call it before starting a run: it replaces both addresses and rewrites the files made by
// SetUp().
void cpic_node::use_tcp() {
    address_ = "127.0.0.1:" + std::to_string(tcptest::free_port());
    partner_address_ = "127.0.0.1:" + std::to_string(tcptest::free_port());
    write_addresses();
}

void cpic_node::write_addresses() const {
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // process is started.
    std::ofstream(node.path() + "/cpic/server.addr") << address() << "\n";
    std::ofstream(node.path() + "/cpic/sideinfo")
        << "# SYMDEST PARTNER-LU MODE TP-NAME ADDRESS\n"
        << "SYM1 NETC.LU1 MODE1 SNAD007 " << partner_address() << "\n"
        << "SYM2 NETD.LU2 MODE2 SNAD008 " << node.path() << "/cpic/nobody.sock\n";
}

outcome cpic_node::attach(const std::string& steps, const std::vector<std::string>& partner_steps,
                          const std::string& faults) {
    std::vector<std::string> argv = {tcptest::bin("lu62_sender_partner"), "--record", record(), "--connect",
                                     address()};
    argv.insert(argv.end(), partner_steps.begin(), partner_steps.end());
    return serve_one(steps, argv, {}, faults);
}

outcome cpic_node::attach_by_task(const std::string& steps, const std::string& alloc_steps) {
    partner_address_ = address_;
    write_addresses();
    std::vector<std::string> argv = {tcptest::bin("cpic_conv_task")};
    std::istringstream words(alloc_steps);
    for (std::string w; words >> w;) argv.push_back(w);
    const std::string out = task_out() + ".alloc";
    std::remove(out.c_str());
    // The allocating task gets its own output file, as two tasks would otherwise append to the
    // same one; its local LU is the PARTNER_LU of CONN1.
    outcome o = serve_one(steps, argv, {{"CPIC_TASK_OUT", out}, {"ZEL_CPIC_LOCAL_LU", "NETC.LU1"}}, "");
    o.allocator = file_lines(out);
    return o;
}

outcome cpic_node::serve_one(const std::string& steps, const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env, const std::string& faults) {
    // The task opens its output for appending, so lines of an earlier run would be counted again
    // if the file stayed.
    std::remove(task_out().c_str());
    std::remove(record().c_str());
    fresh_run(node);
    tcptest::process server({tcptest::bin("zelsnasrv")},
                            {node.path(),
                             {{"ZEL_SNA_TP_PROGRAM", tcptest::bin("cpic_conv_task")},
                              {"CPIC_TASK_STEPS", steps},
                              {"CPIC_TASK_OUT", task_out()},
                              {"ZEL_CPIC_FAULTS", faults}},
                             ""});
    EXPECT_NE(server.wait_line("listening", 20000), "") << server.output();
    tcptest::process initiator(argv, {node.path(), env, ""});
    const int status = initiator.wait(30000);
    outcome o;
    // The TP, when one was started, is waited for before anything is read.
    std::string started;
    // Stops at the first sign of either result: a started TP, or a line beginning with "rejected"
    // or "bad attach", after which there is no TP to wait for.
    for (int waited = 0; started.empty() && waited < 20000; waited += 50) {
        started = server.wait_line("started", 50);
        const std::string& said = server.output();
        if (said.find("\nrejected") != std::string::npos || said.find("\nbad attach") != std::string::npos) break;
    }
    // The process number is what follows the last blank of the line.
    if (!started.empty()) wait_gone(std::strtol(started.substr(started.rfind(' ') + 1).c_str(), nullptr, 10), 30000);
    // This replaces the whole outcome, so started and partner_status have to be set after it.
    o = collect(node, task_out(), record());
    o.started = !started.empty();
    o.partner_status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

outcome cpic_node::allocate(const std::string& steps, const std::vector<std::string>& partner_steps,
                            const std::string& faults, bool partner_listens) {
    std::remove(task_out().c_str());
    std::remove(record().c_str());
    fresh_run(node);
    std::unique_ptr<tcptest::process> partner;
    if (partner_listens) {
        std::vector<std::string> argv = {tcptest::bin("lu62_sender_partner"), "--record", record(), "--listen",
                                         partner_address()};
        argv.insert(argv.end(), partner_steps.begin(), partner_steps.end());
        partner = std::make_unique<tcptest::process>(argv, tcptest::process::options{node.path(), {}, ""});
        // The task may connect at once, so the partner has to be listening first.
        EXPECT_NE(partner->wait_line("listening", 20000), "");
    }
    std::istringstream words(steps);
    std::vector<std::string> argv = {tcptest::bin("cpic_conv_task")};
    for (std::string w; words >> w;) argv.push_back(w);
    tcptest::process task(argv, {node.path(),
                                 {{"CPIC_TASK_OUT", task_out()}, {"ZEL_CPIC_FAULTS", faults},
                                  {"ZEL_CPIC_LOCAL_LU", "NETA.LUA"}},
                                 ""});
    task.wait(30000);
    outcome o;
    // Without a partner the status counts as 0, so partner_status reads as success; a partner that
    // did not exit normally gives -1.
    const int status = partner ? partner->wait(30000) : 0;
    o = collect(node, task_out(), record());
    o.partner_status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

size_t logged(const outcome& o, uint32_t msg) { return tcptest::count_msg(o.log, msg); }

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

}  // namespace cpictest
