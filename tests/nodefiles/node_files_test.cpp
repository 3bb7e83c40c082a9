// Every node file reached by the real programs with a FIFO, a symbolic link
// and a hard link planted at its name (or a link in place of its folder): the
// program returns within seconds naming the file, and the file outside the
// node that the plant points to is left as it was.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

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
        {"shm/.ended", {zelnode_bin, "start", zeltest::bin_path("zeltcps"), "PARTNER1"}, second_name::refused},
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

// Every file of the node's folder, with its bytes: what a refusal must leave.
std::map<std::string, std::string> records_files(const std::string& node) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(node)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("records.", 0) != 0) continue;
        out[name] = fs::is_regular_file(fs::symlink_status(e.path())) ? zeltest::read_file(e.path().string())
                                                                    : "not a regular file";
    }
    return out;
}

// A records database that is not the node's (another application's, an
// empty file, records of a newer version), or one with a journal or a FIFO
// beside it that SQLite would open: every program that opens the records
// refuses it, names it, and leaves the records' files byte for byte, with no
// log or shared memory made beside them.
TEST_F(node_files, a_records_database_that_is_not_the_nodes_is_left_byte_for_byte_by_every_program) {
    const std::string db = node_.path("records.db");
    const auto sql = [](const std::string& path, const char* text) {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(h, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        sqlite3_close(h);
    };
    struct plant {
        const char* what;
        std::function<void()> make;
        const char* named;   // the file the refusal names, below the node
    };
    const std::vector<plant> plants = {
        {"another application's database",
         [&] {
             fs::remove(db);
             sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE mail (x); INSERT INTO mail VALUES ('kept')");
         },
         "records.db"},
        {"a zero-length file",
         [&] {
             fs::remove(db);
             std::ofstream{db};
         },
         "records.db"},
        {"records of a newer version", [&] { sql(db, "PRAGMA user_version=2"); }, "records.db"},
        {"another database's journal beside the records",
         [&] {
             std::ofstream(db + "-journal", std::ios::binary)
                 << std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) << std::string(1016, '\7');
         },
         "records.db-journal"},
        {"a FIFO at the journal's name", [&] { ASSERT_EQ(mkfifo((db + "-journal").c_str(), 0600), 0); },
         "records.db-journal"},
    };
    const std::string zelnode_bin = zeltest::bin_path("zelnode");
    // zeltr without a conversation ends before it opens the records: only
    // that it leaves them as they are is checked for it.
    const std::vector<std::vector<std::string>> programs = {
        {zelnode_bin, "show"},
        {zelnode_bin, "queue", "PARTNER1", "--server", "../server.bin"},
        {zelnode_bin, "check"},
        {zelnode_bin, "recover"},
        {zelnode_bin, "start", zeltest::bin_path("zeltcps"), "PARTNER1"},
        {zeltest::bin_path("zeltcps"), "YI81", "0"},
        {zeltest::bin_path("zeltr"), "AZ09", "0"},
        {zeltest::bin_path("zelsts")},
    };
    const std::string kept = work_.dir() + "/records.db.kept";
    fs::copy_file(db, kept);
    for (const plant& p : plants) {
        SCOPED_TRACE(p.what);
        fs::copy_file(kept, db, fs::copy_options::overwrite_existing);
        p.make();
        const auto before = records_files(node_.dir());
        for (const std::vector<std::string>& run : programs) {
            SCOPED_TRACE(run[0] + (run.size() > 1 ? " " + run[1] : ""));
            const int code = program(run, 15000);
            EXPECT_NE(code, 0) << out_;
            EXPECT_NE(code, -1) << "did not end: " << out_;
            if (run[0] != zeltest::bin_path("zeltr")) {
                EXPECT_NE(out_.find(node_.path(p.named)), std::string::npos) << out_;
            }
            EXPECT_EQ(records_files(node_.dir()), before) << out_;
        }
        fs::remove(db + "-journal");
    }
    fs::copy_file(kept, db, fs::copy_options::overwrite_existing);
}

// The node's programs on a disk that fails one sync (the test hook
// ZEL_FAIL_SYNC_SUFFIX makes the first sync of the named file fail): each stops at once with exit
// 74, naming the file and the system's cause, and reports nothing done; the
// node goes on once the disk does.
TEST_F(node_files, a_failed_sync_of_the_records_stops_the_program_at_once) {
    struct row {
        const char* what;
        std::vector<std::string> run;
        const char* fails;   // the end of the path whose first sync fails
        const char* done;    // what the program says when it succeeds
    };
    const std::string zelnode_bin = zeltest::bin_path("zelnode");
    std::ofstream(work_.dir() + "/other.cfg") << CONFIG;
    const std::vector<row> rows = {
        {"a distribution queued (the log's sync)",
         {zelnode_bin, "queue", "PARTNER1", "--server", "../server.bin"}, "records.db-wal", ""},
        {"a node made (the database's sync as the log is taken into it)",
         {zelnode_bin, "init", work_.dir() + "/other.cfg"}, "/records.db", "created"},
    };
    const std::string other = work_.dir() + "/other";
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string base = "OSTMBASE=" + (r.run[1] == "init" ? other : node_.dir());
        std::vector<std::string> failing{"/usr/bin/env", base, std::string("ZEL_FAIL_SYNC_SUFFIX=") + r.fails};
        failing.insert(failing.end(), r.run.begin(), r.run.end());
        EXPECT_EQ(program(failing), 74) << out_;
        EXPECT_NE(out_.find(r.fails), std::string::npos) << out_;
        EXPECT_NE(out_.find(std::strerror(EIO)), std::string::npos) << out_;
        if (*r.done) {
            EXPECT_EQ(out_.find(r.done), std::string::npos) << out_;
        }
        // Without the failure the same command goes through.
        std::vector<std::string> plain{"/usr/bin/env", base};
        plain.insert(plain.end(), r.run.begin(), r.run.end());
        EXPECT_EQ(program(plain), 0) << out_;
    }
}

// A node reached through a linked folder above it (its parent, or its own
// name as a link) is the operator's choice: made, used and checked through
// either, as through its real path.
TEST_F(node_files, a_node_made_and_used_through_a_linked_parent_folder) {
    fs::create_directory(work_.dir() + "/real");
    fs::create_directory_symlink(work_.dir() + "/real", work_.dir() + "/parent");
    const std::string through_parent = work_.dir() + "/parent/node";
    const std::string named = work_.dir() + "/named";
    const std::string zelnode_bin = zeltest::bin_path("zelnode");
    const auto run = [&](const std::string& node, std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", "OSTMBASE=" + node, zelnode_bin});
        return program(args);
    };
    ASSERT_EQ(run(through_parent, {"init", work_.dir() + "/node.cfg"}), 0) << out_;
    fs::create_directory_symlink(work_.dir() + "/real/node", named);
    for (const std::string& node : {through_parent, named}) {
        SCOPED_TRACE(node);
        EXPECT_EQ(run(node, {"queue", "PARTNER1", "--server", "../server.bin"}), 0) << out_;
        EXPECT_EQ(run(node, {"show"}), 0) << out_;
        EXPECT_EQ(run(node, {"check"}), 0) << out_;
    }
    EXPECT_EQ(zeltest::queue_ids(work_.dir() + "/real/node", "ZELNGSEQ").size(), 2u);
}

}  // namespace
