// Every node file reached by the real programs with a FIFO, a symbolic link
// and a hard link planted at its name (or a link in place of its folder): the
// program returns within seconds naming the file, and the file outside the
// node that the plant points to is left as it was.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;

const char CONFIG[] =
    "local RGN=NETA REN=NODEA\n"
    "pools tx=4 muid=4 cmuq=4\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=tcpip HOST=127.0.0.1\n";

enum class second_name {
    refused,    // written in place: a hard link is refused, naming the file
    harmless,   // replaced whole or only read, and the program ends by itself
    skip,       // only read, and found it makes the program serve on: not run
};

struct node_file {
    const char* name;              // below the node; "cwd/NAME" in the folder the program runs in; ends in "/" for a folder
    std::vector<std::string> run;  // the program and its arguments; "$N" is replaced by the run's number
    second_name hard;
    bool named = true;             // the program names the file when it refuses it
};

class node_files : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(cwd_);
        std::ofstream(work_.dir() + "/node.cfg") << CONFIG;
        ASSERT_EQ(zelnode({"init", work_.dir() + "/node.cfg"}), 0) << out_;
        std::ofstream(work_.dir() + "/server.bin") << std::string(100, 's');
        ASSERT_EQ(program({zeltest::bin_path("zelswadm"), "create", "--lock-wait", "5"}), 0) << out_;
        fs::create_directory(node_.path("cpic"));
        std::ofstream(node_.path("cpic/server.addr")) << node_.path("cpic/server.sock") << "\n";
        fs::create_directory(node_.path("lockown"));
    }

    int program(std::vector<std::string> argv, int timeout_ms = 20000) {
        ++runs_;
        for (std::string& a : argv)
            if (const size_t at = a.find("$N"); at != std::string::npos) a.replace(at, 2, std::to_string(runs_));
        // In the folder the program works in.
        std::vector<std::string> in_cwd{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd_};
        in_cwd.insert(in_cwd.end(), argv.begin(), argv.end());
        const int status =
            zeltest::run_program(in_cwd, &out_, timeout_ms, "", {{"ZEL_REGISTRY", cwd_ + "/registry"}});
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int zelnode(const std::vector<std::string>& args) {
        std::vector<std::string> argv{zeltest::bin_path("zelnode")};
        argv.insert(argv.end(), args.begin(), args.end());
        return program(argv);
    }
    std::string where(const std::string& name) const {
        return name.rfind("cwd/", 0) == 0 ? cwd_ + "/" + name.substr(4) : node_.path(name);
    }

    zeltest::temp_node node_;
    zeltest::temp_dir work_;
    const std::string cwd_ = work_.dir() + "/cwd";
    std::string out_;
    int runs_ = 0;
};

TEST_F(node_files, each_planted_fifo_link_or_second_name_is_refused_within_seconds_and_nothing_outside_changes) {
    const std::string zelnode_bin = zeltest::bin_path("zelnode");
    const std::string swadm = zeltest::bin_path("zelswadm");
    const std::vector<node_file> files = {
        {"shm/MOXNGCTL", {zelnode_bin, "show"}, second_name::refused},
        {"shm/.boot", {zelnode_bin, "show"}, second_name::skip},
        {"shm/", {zelnode_bin, "show"}, second_name::skip},
        {"sema/MOXNGFRS", {zelnode_bin, "show"}, second_name::refused},
        {"services", {zelnode_bin, "listen", "--once", "zeltcps"}, second_name::skip},
        {"objects/.lock", {zelnode_bin, "queue", "PARTNER1", "--server", "../server.bin"}, second_name::refused},
        {"objects/", {zelnode_bin, "queue", "PARTNER1", "--server", "../server.bin"}, second_name::skip},
        {"db/connections", {swadm, "conn", "C$N", "--rb", "RB.ONE"}, second_name::harmless},
        {"db/.lock", {swadm, "conn", "C$N", "--rb", "RB.TWO"}, second_name::refused},
        {"db/", {swadm, "conn", "C$N", "--rb", "RB.THREE"}, second_name::skip},
        {"cpic/server.addr", {zeltest::bin_path("zelsnasrv")}, second_name::skip},
        {"lockown/1.0000000000000001", {zelnode_bin, "recover"}, second_name::harmless, false},
        {"cwd/RETOSVER", {zeltest::bin_path("osvercheck")}, second_name::refused},
        {"cwd/registry", {zeltest::bin_path("zelreg"), "dump"}, second_name::harmless},
        {"cwd/registry.lock", {zeltest::bin_path("zelreg"), "set", "HKLM\\SOFTWARE\\X", "V", "REG_SZ", "v"},
         second_name::refused},
    };
    enum class plant { fifo, link, hard };
    zeltest::temp_dir outside;
    const std::string target = outside.dir() + "/target";
    for (const node_file& f : files) {
        for (const plant p : {plant::fifo, plant::link, plant::hard}) {
            const std::string name = f.name;
            const bool folder = name.back() == '/';
            if (p == plant::hard && (folder || f.hard == second_name::skip)) continue;
            if (p == plant::fifo && folder) continue;
            const char* kind = p == plant::fifo ? "a FIFO" : p == plant::link ? "a symbolic link" : "a hard link";
            SCOPED_TRACE(name + " as " + kind);
            const std::string path = where(folder ? name.substr(0, name.size() - 1) : name);
            // The node's own file or folder is put aside and back afterwards.
            const std::string kept = path + ".kept";
            const bool had = fs::exists(fs::symlink_status(path));
            if (had) fs::rename(path, kept);
            fs::remove_all(target);
            if (folder) {
                fs::create_directory(target);
                fs::create_directory_symlink(target, path);
            } else {
                std::ofstream(target) << "outside";
                if (p == plant::fifo) {
                    ASSERT_EQ(mkfifo(path.c_str(), 0660), 0);
                }
                if (p == plant::link) fs::create_symlink(target, path);
                if (p == plant::hard) fs::create_hard_link(target, path);
            }
            const auto started = std::chrono::steady_clock::now();
            const int code = program(f.run, 15000);
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_NE(code, -1) << "did not end: " << out_;
            EXPECT_LT(took, std::chrono::seconds(10)) << out_;
            const bool refusal = folder || p != plant::hard || f.hard == second_name::refused;
            if (refusal && f.named) {
                EXPECT_NE(out_.find(path), std::string::npos) << out_;
            }
            if (folder) {
                EXPECT_TRUE(fs::is_empty(target)) << out_;
            } else {
                EXPECT_EQ(zeltest::read_file(target), "outside") << out_;
            }
            fs::remove(path);
            if (had) fs::rename(kept, path);
        }
    }
}

}  // namespace
