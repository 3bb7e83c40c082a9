// A node folder copied whole (cp -a) and the original moved (rename) are two
// nodes: each sends the distributions it was given before (zeltcps to the
// TCP partner double) and receives new ones (zeltr from the LU 6.2 partner
// double through its own SNA-server stand-in), and neither changes or names
// a file of the other or of the folder's first place. What a node may
// not touch is held to its file list, contents and modification times
// taken before the other ran, and every file of a node is searched for the
// other node's paths afterwards.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tc/tcpip/tests/support/conv_support.h"
#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;
using tcptest::process;

constexpr int kWaitMs = 60000;   // a bound on every wait, never a measure

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// What a folder holds: each entry's kind, bytes and modification time.
using folder_state = std::map<std::string, std::string>;
folder_state state_of(const std::string& dir) {
    folder_state out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + " size " + std::to_string(st.st_size);
        if (S_ISREG(st.st_mode))
            what += " bytes " + std::to_string(std::hash<std::string>{}(zeltest::read_file(e.path())));
        out[fs::relative(e.path(), dir).string()] = what;
    }
    return out;
}
std::string differences(const folder_state& was, const folder_state& is) {
    std::string out;
    for (const auto& [name, what] : was)
        if (!is.count(name)) out += "  gone: " + name + "\n";
        else if (is.at(name) != what) out += "  changed: " + name + " (" + what + " -> " + is.at(name) + ")\n";
    for (const auto& [name, what] : is)
        if (!was.count(name)) out += "  new: " + name + "\n";
    return out;
}

// Objects as a failure shows them: each one's size and a hash of its bytes.
std::string summary(const std::vector<std::string>& objects) {
    std::string out;
    for (const std::string& o : objects)
        out += std::to_string(o.size()) + " bytes (hash " + std::to_string(std::hash<std::string>{}(o)) + ") ";
    return out;
}

struct moved_node : ::testing::Test {
    zeltest::temp_dir work;
    const std::string original = work.dir() + "/first", copied = work.dir() + "/copied", moved = work.dir() + "/moved";
    int port = 0;                       // the TCP partner's, in the node's services
    std::vector<std::string> queued;    // the server objects queued before the copy
    std::vector<std::string> incoming;  // server object files the LU 6.2 partner sends each node

    void TearDown() override { unsetenv("OSTMBASE"); }

    std::pair<int, std::string> zelnode(const std::string& node, const std::vector<std::string>& args) {
        std::vector<std::string> argv{zeltest::bin_path("zelnode")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        std::vector<std::pair<std::string, std::string>> env{{"OSTMBASE", node}};
        // Local ports below 1024 are root's: another user's agent takes these.
        if (geteuid() != 0) env.emplace_back("ZEL_TCP_LOCAL_PORTS", "39000-39999");
        const int status = zeltest::run_program(argv, &out, kWaitMs, "", env);
        return {exit_code(status), out};
    }

    // The stand-in of the node at `node` listens in the node's own folder.
    std::unique_ptr<process> start_sna(const std::string& node) {
        std::ofstream(node + "/cpic/server.addr") << node + "/cpic/sna.sock\n";
        auto sna = std::make_unique<process>(std::vector<std::string>{tcptest::bin("zelsnasrv")},
                                             process::options{node, {}, ""});
        EXPECT_NE(sna->wait_line("listening", kWaitMs), "") << sna->output();
        return sna;
    }
    int lu62_partner(const std::string& node, const std::vector<std::string>& steps, std::string* output) {
        std::vector<std::string> argv{tcptest::bin("lu62_sender_partner"), "--record",
                                      work.dir() + "/lu62-" + fs::path(node).filename().string() + ".rec"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        process p(argv, {node, {}, ""});
        const int code = exit_code(p.wait(kWaitMs));
        *output = p.output();
        return code;
    }

    // The node made and given its work, then copied and moved.
    void SetUp() override {
        port = tcptest::free_port();
        ASSERT_NE(port, 0);
        const std::string cfg = work.dir() + "/node.cfg";
        std::ofstream(cfg) << "local RGN=NETA REN=NODEA\nselect_timeout 10\npools tx=16 muid=16 cmuq=8\nservices rcv="
                           << port
                           << "\nconnection NAME=CONN0 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1 SELECT_TIMEOUT=2\n"
                              "connection NAME=CONN1 RGN=NETC REN=NODEC TYPE=lu62 SYMDEST=SYM1 PARTNER_LU=NETC.LU1 "
                              "MODE=MODE1\n";
        fs::create_directory(original);
        auto [code, out] = zelnode(original, {"init", cfg});
        ASSERT_EQ(code, 0) << out;
        for (size_t i = 0; i < 3; ++i) {
            queued.push_back(zeltest::pattern_bytes(5000 + 70000 * i, uint32_t(i + 1)));
            const std::string file = work.dir() + "/queued" + std::to_string(i);
            std::ofstream(file, std::ios::binary) << queued.back();
            std::tie(code, out) = zelnode(original, {"queue", "CONN0", "--server", file});
            ASSERT_EQ(code, 0) << out;
        }
        for (size_t i = 0; i < 2; ++i) {
            incoming.push_back(work.dir() + "/incoming" + std::to_string(i));
            std::ofstream(incoming.back(), std::ios::binary)
                << zeltest::pattern_bytes(3000 + 40000 * i, uint32_t(i + 11));
        }
        // The LU 6.2 partner's resynchronisation, once on the first node:
        // both inherit it, MU_IDs from 1 in their windows.
        fs::create_directories(original + "/cpic");
        {
            auto sna = start_sna(original);
            ASSERT_EQ(lu62_partner(original, {"attach:SNAD007:MODE1", "rrmu:1", "send:65536:turn", "recv", "turn",
                                              "expect:dealloc:0"},
                                   &out),
                      0)
                << out;
            // The node's files at rest before the copy.
            ASSERT_TRUE(tcptest::first_tp_ended(*sna, kWaitMs)) << sna->output();
        }
        fs::remove(original + "/cpic/server.addr");
        fs::remove(original + "/cpic/sna.sock");
        std::string cp_out;
        ASSERT_EQ(exit_code(zeltest::run_program({"/bin/cp", "-a", original, copied}, &cp_out)), 0) << cp_out;
        ASSERT_EQ(std::rename(original.c_str(), moved.c_str()), 0);
    }

    // The node at `node` sends what was queued and receives the incoming
    // objects, each once; what it handed to routing is its own.
    void run_both_agents(const std::string& node) {
        SCOPED_TRACE(node);
        const std::string objects = work.dir() + "/delivered-" + fs::path(node).filename().string();
        fs::create_directory(objects);
        {
            process partner({tcptest::bin("tcp_receiver_partner"), "--listen", std::to_string(port), "--names",
                             "NETB.NODEB/NETA.NODEA", "--record", objects + ".rec", "--objects", objects, "--state",
                             objects + ".state", "--timeout", "20", "--repeat", "0", "recv-init", "accept", "node"},
                            process::options{});
            ASSERT_EQ(tcptest::partner_port(partner), port) << partner.output();
            const auto [code, out] = zelnode(node, {"start", tcptest::bin("zeltcps"), "CONN0"});
            EXPECT_EQ(code, 0) << out;
        }
        std::vector<std::string> delivered;
        for (int k = 1; fs::exists(objects + "/dist-" + std::to_string(k) + ".server"); ++k)
            delivered.push_back(zeltest::read_file(objects + "/dist-" + std::to_string(k) + ".server"));
        EXPECT_EQ(summary(delivered), summary(queued)) << "what the TCP partner received from " << node;

        std::vector<std::string> steps{"attach:SNAD007:MODE1"};
        for (size_t m = 0; m < incoming.size(); ++m)
            steps.insert(steps.end(),
                         {"dtmu:" + std::to_string(m + 1) + ":1:-:" + incoming[m], "send:65536:turn", "recv"});
        steps.insert(steps.end(), {"turn", "expect:dealloc:0"});
        {
            auto sna = start_sna(node);
            std::string out;
            EXPECT_EQ(lu62_partner(node, steps, &out), 0) << out;
            EXPECT_TRUE(tcptest::first_tp_ended(*sna, kWaitMs)) << sna->output();
        }
        fs::remove(node + "/cpic/sna.sock");
        const auto [code, listing] = zelnode(node, {"routing"});
        ASSERT_EQ(code, 0) << listing;
        std::istringstream lines(listing);
        std::vector<std::string> routed;
        const std::string file = "server object file: ";
        for (std::string line; std::getline(lines, line);) {
            const size_t f = line.find(file);
            if (f == std::string::npos) continue;
            const std::string path = line.substr(f + file.size());
            EXPECT_EQ(path.rfind(node + "/objects/", 0), 0u) << "a notice of " << node << " names " << path;
            routed.push_back(zeltest::read_file(path));
        }
        std::vector<std::string> want;
        for (const std::string& f : incoming) want.push_back(zeltest::read_file(f));
        EXPECT_EQ(summary(routed), summary(want)) << "what " << node << " handed to routing:\n" << listing;
    }

    // No file of the node holds the name of another node's folder.
    void expect_names_none_of(const std::string& node, const std::vector<std::string>& others) {
        for (const auto& e : fs::recursive_directory_iterator(node)) {
            if (!e.is_regular_file()) continue;
            const std::string bytes = zeltest::read_file(e.path());
            for (const std::string& other : others)
                EXPECT_EQ(bytes.find(other + "/"), std::string::npos) << e.path() << " names " << other;
        }
    }
};

TEST_F(moved_node, a_copied_and_a_moved_node_each_send_and_receive_on_their_own_files) {
    const folder_state moved_before = state_of(moved);
    // The folder holds the records and the queued objects the agents work on.
    ASSERT_TRUE(moved_before.count("records.db"));
    ASSERT_GE(std::count_if(moved_before.begin(), moved_before.end(),
                            [](const auto& e) { return e.first.rfind("objects/", 0) == 0; }),
              3);
    run_both_agents(copied);
    EXPECT_EQ(differences(moved_before, state_of(moved)), "") << "the copy's agents touched the moved node";

    const folder_state copied_after = state_of(copied);
    run_both_agents(moved);
    EXPECT_EQ(differences(copied_after, state_of(copied)), "") << "the moved node's agents touched the copy";

    EXPECT_FALSE(fs::exists(original)) << "a program made the folder's first place again";
    for (const std::string& node : {copied, moved}) {
        const auto [code, out] = zelnode(node, {"check"});
        EXPECT_EQ(code, 0) << node << ":\n" << out;
    }
    expect_names_none_of(copied, {original, moved});
    expect_names_none_of(moved, {original, copied});
}

}  // namespace
