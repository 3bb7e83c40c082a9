// zelnode init killed at random moments, or failing while it moves its parts
// into an existing node folder, never leaves a half-made node: the programs
// never see the segments without the rest, the next init (killed too, at
// times) clears what was left and makes the node, and no stage stays beside
// it. ZEL_INIT_KILL_ROUNDS sets the number of rounds.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "platform/zelco/tests/child_process.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"
#include "zel_node.h"

namespace {

namespace fs = std::filesystem;
using zeltest::zelnode;

const char CONFIG[] =
    "local RGN=NETA REN=NODEA\n"
    "services rcv=7001 snd=7002\n"
    "pools tx=4 muid=4 cmuq=4\n"
    "connection NAME=PARTNER1 RGN=NETB REN=NODEB TYPE=TCPIP HOST=127.0.0.1\n";

std::string write_config(const std::string& dir) {
    const std::string path = dir + "/node.cfg";
    std::ofstream(path) << CONFIG;
    return path;
}

size_t entries(const std::string& folder) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// The stage folders of node `n` in `parent`.
std::vector<std::string> stages(const std::string& parent) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(parent))
        if (e.path().filename().string().rfind(".n.init-", 0) == 0) found.push_back(e.path().string());
    return found;
}

bool publishing(const std::string& parent) {
    for (const std::string& s : stages(parent))
        if (fs::exists(s + "/publishing")) return true;
    return false;
}

// What the programs see: segments only beside every other part.
void expect_never_half_made(const std::string& node) {
    if (entries(node + "/shm") == 0) return;
    // Five segments, the mark of their boot, the records' generation and
    // the counts of distributions ended without a report.
    EXPECT_EQ(entries(node + "/shm"), 8u);
    EXPECT_EQ(entries(node + "/sema"), 4u);
    EXPECT_EQ(zeltest::queue_count(node), 4u);
    EXPECT_TRUE(fs::exists(node + "/services"));
}

unsigned rounds_from_environment(unsigned fallback) {
    return static_cast<unsigned>(zeltest::rounds_from("ZEL_INIT_KILL_ROUNDS", static_cast<int>(fallback)));
}

// Starts an init, waits until `wait()` returns, and kills it.
template <typename Wait>
void kill_init(const std::string& node, const std::string& cfg, Wait wait) {
    // Its messages are read with its output, not printed among the test's.
    zeltest::child_process init(
        {"/bin/sh", "-c", "exec \"$0\" --node \"$1\" init \"$2\" 2>&1", zeltest::bin_path("zelnode"), node, cfg});
    ASSERT_TRUE(init.started());
    wait();
    init.kill_and_wait();
}

TEST(zelnode_init_kill, a_killed_init_is_cleared_by_the_next_and_the_node_is_whole) {
    std::mt19937 rng(zeltest::test_seed());
    const unsigned rounds = rounds_from_environment(12);
    std::chrono::microseconds whole_init;
    {
        zeltest::temp_dir parent;
        const std::string node = parent.dir() + "/n", cfg = write_config(parent.dir());
        ASSERT_EQ(zelco::create_node_folders(node), 0);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(zelnode({"--node", node, "init", cfg}).code, 0);
        whole_init = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    auto sleep_up_to = [&](std::chrono::microseconds longest) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (longest.count() + 1)));
    };
    // Half the rounds kill at any moment of the init, half while it moves
    // its parts in, which is over in a few milliseconds; a third kill the
    // init that clears up after the first as well.
    constexpr unsigned MAX_FACTOR = 8, MIN_TAKEN_BACK = 2;
    unsigned taken_back = 0, round = 0;
    for (; round < rounds || (taken_back < MIN_TAKEN_BACK && round < rounds * MAX_FACTOR); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        zeltest::temp_dir parent;
        const std::string node = parent.dir() + "/n", cfg = write_config(parent.dir());
        const bool existing = rng() % 4 != 0;
        if (existing) {
            ASSERT_EQ(zelco::create_node_folders(node), 0);
        }
        if (existing && round % 2 == 1) {
            kill_init(node, cfg, [&] {
                const auto start = std::chrono::steady_clock::now();
                while (!publishing(parent.dir()) && std::chrono::steady_clock::now() - start < 5 * whole_init)
                    std::this_thread::yield();
                sleep_up_to(std::chrono::microseconds(1000));
            });
        } else {
            kill_init(node, cfg, [&] { sleep_up_to(whole_init * 5 / 4); });
        }
        expect_never_half_made(node);
        if (rng() % 3 == 0) {
            kill_init(node, cfg, [&] { sleep_up_to(whole_init / 4); });
            expect_never_half_made(node);
        }

        const zeltest::zelnode_result again = zelnode({"--node", node, "init", cfg});
        if (again.out.find("took back") != std::string::npos) ++taken_back;
        if (again.code != 0) {
            // The killed init had made the node.
            EXPECT_EQ(again.code, 1) << again.out;
            EXPECT_NE(again.out.find("already has state"), std::string::npos) << again.out;
        } else {
            EXPECT_NE(again.out.find("node " + node + " created"), std::string::npos) << again.out;
        }
        const zeltest::zelnode_result check = zelnode({"--node", node, "check"});
        EXPECT_EQ(check.code, 0) << again.out << check.out;
        expect_never_half_made(node);
        EXPECT_EQ(stages(parent.dir()), std::vector<std::string>{}) << again.out;
        if (HasFailure()) break;
    }
    std::printf("%u rounds, %u half-made nodes taken back (a whole init: %lld us)\n", round, taken_back,
                static_cast<long long>(whole_init.count()));
    EXPECT_GE(taken_back, 1u) << "no round killed an init while it moved its parts in";
}

// Sets or clears the immutable flag of a folder; false where the file
// system or the user cannot.
bool set_immutable(const std::string& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// The last part cannot replace the node's empty shm/ (it may not be
// removed): what was moved in before it is taken back.
TEST(zelnode_init_kill, an_init_failing_at_its_last_part_takes_back_the_others) {
    zeltest::temp_dir parent;
    const std::string node = parent.dir() + "/n", cfg = write_config(parent.dir());
    ASSERT_EQ(zelco::create_node_folders(node), 0);
    if (!set_immutable(node + "/shm", true)) GTEST_SKIP() << "no immutable folders here";
    const zeltest::zelnode_result r = zelnode({"--node", node, "init", cfg});
    ASSERT_TRUE(set_immutable(node + "/shm", false));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("init of " + node + " failed: " + node + "/shm"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing changed"), std::string::npos) << r.out;
    for (const char* sub : {"shm", "sema", "secq"}) {
        EXPECT_TRUE(fs::is_directory(node + "/" + sub)) << sub;
        EXPECT_EQ(entries(node + "/" + sub), 0u) << sub;
    }
    EXPECT_EQ(zeltest::queue_count(node), 0u);
    EXPECT_FALSE(fs::exists(node + "/services"));
    EXPECT_EQ(stages(parent.dir()), std::vector<std::string>{});

    ASSERT_EQ(zelnode({"--node", node, "init", cfg}).code, 0);
    EXPECT_EQ(zelnode({"--node", node, "check"}).code, 0);
}

// A stage whose init still runs holds its lock: another init leaves it (and
// the node) alone; once the lock is gone the stage is cleared.
TEST(zelnode_init_kill, a_stage_held_by_a_running_init_is_left_alone_and_cleared_once_it_ends) {
    zeltest::temp_dir parent;
    const std::string node = parent.dir() + "/n", cfg = write_config(parent.dir());
    const std::string stage = parent.dir() + "/.n.init-abc123";
    ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
    std::ofstream(stage + "/half-written") << "x";
    const int held = open(stage.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    zeltest::zelnode_result r = zelnode({"--node", node, "init", cfg});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("another init of node " + node + " is under way (" + stage + "); nothing changed"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(node));
    EXPECT_TRUE(fs::exists(stage + "/half-written"));

    close(held);
    r = zelnode({"--node", node, "init", cfg});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("removed " + stage + ", left by an init of node " + node + " that did not finish"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(stages(parent.dir()), std::vector<std::string>{});
    EXPECT_EQ(zelnode({"--node", node, "check"}).code, 0);
}

// Killed after its last part went in, an init leaves only its stage: the
// next init removes it and keeps the node it made.
TEST(zelnode_init_kill, a_stage_left_beside_a_whole_node_is_removed_and_the_node_kept) {
    zeltest::temp_dir parent;
    const std::string node = parent.dir() + "/n", cfg = write_config(parent.dir());
    ASSERT_EQ(zelnode({"--node", node, "init", cfg}).code, 0);
    const std::string stage = parent.dir() + "/.n.init-Zz09aB";
    ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((stage + "/log").c_str(), 0700), 0);
    std::ofstream(stage + "/publishing") << node << "\n";

    const zeltest::zelnode_result r = zelnode({"--node", node, "init", cfg});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("removed " + stage + ", left by an init of node " + node + " that had made the node"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("already has state"), std::string::npos) << r.out;
    EXPECT_EQ(stages(parent.dir()), std::vector<std::string>{});
    EXPECT_EQ(zelnode({"--node", node, "check"}).code, 0);
}

}  // namespace
