// Records older than the segments are never built upon: when the records
// lose their last commits (the log that held them discarded, or another
// one in its place) while the segments keep what was built on them, every
// program refuses, naming both generations; zelnode check names it, and
// zelnode recover builds the segments again from the records, after which
// the node is used again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "admin/zelnode.h"
#include "tests/support/node_fixture.h"

namespace {

namespace fs = std::filesystem;
using zeltest::zelnode;

const char kConfig[] =
    "local RGN=NETA REN=NODEA\n"
    "services rcv=7001 snd=7002\n"
    "pools tx=8 muid=8 cmuq=8\n"
    "connection NAME=CONN0 RGN=NETB REN=NODEB TYPE=TCPIP HOST=127.0.0.1 SELECT_TIMEOUT=20\n";

struct zelnode_older_records_test : ::testing::Test {
    zeltest::temp_node node;
    zeltest::temp_dir files;

    void SetUp() override {
        const std::string cfg = node.path("node.cfg");
        std::ofstream(cfg) << kConfig;
        const zeltest::zelnode_result r = zelnode({"init", cfg});
        ASSERT_EQ(r.code, 0) << r.out;
    }
    zeltest::zelnode_result queue_one(const std::string& name) {
        const std::string server = files.dir() + "/" + name;
        std::ofstream(server) << "server data of " << name;
        return zelnode({"queue", "CONN0", "--server", server});
    }
    // The records' files as they are now (no program has them open).
    void keep_records() {
        for (const char* suffix : {"", "-wal"}) {
            const fs::path from = node.path(std::string("records.db") + suffix);
            const fs::path to = files.dir() + "/kept" + suffix;
            fs::remove(to);
            if (fs::exists(from)) fs::copy_file(from, to);
        }
    }
    // The records put back as they were kept: what a discarded log leaves.
    void discard_later_commits() {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(node.path(std::string("records.db") + suffix));
        for (const char* suffix : {"", "-wal"}) {
            const fs::path kept = files.dir() + "/kept" + suffix;
            if (fs::exists(kept)) fs::copy_file(kept, node.path(std::string("records.db") + suffix));
        }
    }
};

TEST_F(zelnode_older_records_test, are_refused_by_every_program_until_recover_builds_the_segments_from_them) {
    ASSERT_EQ(queue_one("a").code, 0);
    keep_records();
    const zeltest::zelnode_result b = queue_one("b");
    ASSERT_EQ(b.code, 0) << b.out;
    discard_later_commits();

    // The secure-list id and the transmission entry of b are in the
    // segments only: a new distribution would be given them again.
    const zeltest::zelnode_result c = queue_one("c");
    EXPECT_NE(c.code, 0) << c.out;
    EXPECT_NE(c.out.find("generation"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("zelnode recover"), std::string::npos) << c.out;
    const zeltest::zelnode_result started = zelnode({"start", zeltest::bin_path("zeltcps"), "CONN0"});
    EXPECT_NE(started.code, 0) << started.out;
    EXPECT_NE(started.out.find("generation"), std::string::npos) << started.out;
    // The agent itself, started as the router starts it, refuses too.
    std::string agent_out;
    const int agent = zeltest::run_program({zeltest::bin_path("zeltcps"), "YI81", "0"}, &agent_out);
    EXPECT_TRUE(WIFEXITED(agent) && WEXITSTATUS(agent) != 0) << agent << agent_out;
    EXPECT_NE(zeltest::read_file(node.path("log/node.log")).find("are older than its segments"), std::string::npos)
        << zeltest::read_file(node.path("log/node.log"));

    // Shown as it is, to see what the refusal is about, and not taken for fit.
    const zeltest::zelnode_result shown = zelnode({"show"});
    EXPECT_EQ(shown.code, zelnode::EXIT_SHOWN_REFUSED) << shown.out;
    EXPECT_NE(shown.out.find("secure list (queued distributions and reports)"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("older than its segments"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("zelnode recover"), std::string::npos) << shown.out;

    const zeltest::zelnode_result check = zelnode({"check"});
    EXPECT_NE(check.code, 0) << check.out;
    EXPECT_NE(check.out.find("older than its segments"), std::string::npos) << check.out;
    // A repair is never made against them.
    const zeltest::zelnode_result repair = zelnode({"check", "--repair"});
    EXPECT_NE(repair.code, 0) << repair.out;

    const zeltest::zelnode_result recovered = zelnode({"recover"});
    ASSERT_EQ(recovered.code, 0) << recovered.out;
    EXPECT_NE(recovered.out.find("built again from the records"), std::string::npos) << recovered.out;
    const zeltest::zelnode_result consistent = zelnode({"check"});
    EXPECT_EQ(consistent.code, 0) << consistent.out;
    EXPECT_EQ(zelnode({"show"}).code, zelnode::EXIT_DONE);
    EXPECT_EQ(queue_one("d").code, 0);
    const zeltest::zelnode_result after = zelnode({"check"});
    EXPECT_EQ(after.code, 0) << after.out;
}

// The same records, as new as the segments, are used as ever: a node that
// only lost nothing is never refused.
TEST_F(zelnode_older_records_test, records_as_new_as_the_segments_are_used) {
    for (const char* n : {"a", "b", "c"}) ASSERT_EQ(queue_one(n).code, 0);
    const zeltest::zelnode_result check = zelnode({"check"});
    EXPECT_EQ(check.code, 0) << check.out;
}

}  // namespace
