// Disposal beside other processes: the node check run over and over beside
// a live send task that discards, reports and restarts distributions never
// finds damage; and a send task killed at random moments leaves a node that
// the check's repair makes consistent, on which the next task works on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/tests/support/tc_task.h"
#include "tc/send/tests/support/take_on.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"

namespace {

// disposal_task as a child process, its output in a file of the node.
class disposal_task {
public:
    explicit disposal_task(const zeltest::temp_node& node, const std::string& rounds)
        : out_(node.path("disposal_task.out")) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            const std::string prog = zeltest::bin_path("disposal_task");
            execl(prog.c_str(), prog.c_str(), rounds.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~disposal_task() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // True once the task has ended; its wait status in *status.
    bool ended(int* status) {
        if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        *status = status_;
        return ended_;
    }
    std::string output() const { return zeltest::read_file(out_); }
    // Waits until the task has begun round n (or ended).
    void wait_for_round(long n) { wait_for("round " + std::to_string(n) + "\n"); }
    // Waits until the task has printed `text` (or ended).
    void wait_for(const std::string& text) {
        int status = 0;
        while (output().find(text) == std::string::npos && !ended(&status)) usleep(500);
    }
    void kill_now() {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        ended_ = true;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

struct disposal_task_test : ::testing::Test {
    zeltest::temp_node node;
    void SetUp() override { ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode)); }
};

TEST_F(disposal_task_test, the_check_beside_a_live_task_never_sees_damage) {
    disposal_task task(node, "30");
    ASSERT_TRUE(task.started());
    int checks = 0, status = 0;
    for (bool done = false; !done;) {
        done = task.ended(&status);
        const zeltest::zelnode_result r = zeltest::zelnode({"check"});
        ++checks;
        ASSERT_EQ(r.code, 0) << "check " << checks << ":\n" << r.out << "\ntask:\n" << task.output();
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << task.output();
    EXPECT_NE(task.output().find("done\n"), std::string::npos);
}

// Twenty kills, each followed by the check's repair; then a task works on
// the node and the services leave it consistent.
void kill_rounds(const zeltest::temp_node& node, std::mt19937& random) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        {
            disposal_task task(node, "0");
            ASSERT_TRUE(task.started());
            task.wait_for_round(std::uniform_int_distribution<long>(1, 3)(random));
            usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
            task.kill_now();
        }
        const zeltest::zelnode_result repair = zeltest::zelnode({"check", "--repair"});
        EXPECT_TRUE(repair.code == 0 || repair.code == 3) << repair.out;
        const zeltest::zelnode_result check = zeltest::zelnode({"check"});
        ASSERT_EQ(check.code, 0) << repair.out << "\n" << check.out;
    }
    // The node is still good for work: the locks of the killed tasks are
    // taken over, their leftovers stay out of the way.
    disposal_task task(node, "6");
    int status = 0;
    while (!task.ended(&status)) usleep(2000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << task.output();
    // The task drops every queued control MU at its start, the queries the
    // repairs queued for the MU_IDs killed rounds left in doubt too; the
    // services ask about those again after it, as after every task.
    const zeltest::zelnode_result services = zeltest::zelnode({"recover"});
    EXPECT_EQ(services.code, 0) << services.out;
    const zeltest::zelnode_result check = zeltest::zelnode({"check"});
    EXPECT_EQ(check.code, 0) << services.out << "\n" << check.out;
}

// ZEL_DISPOSAL_KILL_NODES runs the rounds on that many fresh nodes in turn
// (a node's pools hold the leftovers of a few dozen kills only).
TEST_F(disposal_task_test, a_task_killed_at_any_moment_leaves_a_node_the_repair_makes_consistent) {
    std::mt19937 random(zeltest::test_seed());
    kill_rounds(node, random);
    const char* more = std::getenv("ZEL_DISPOSAL_KILL_NODES");
    for (int n = 1; more && n < std::atoi(more) && !HasFailure(); ++n) {
        SCOPED_TRACE("node " + std::to_string(n));
        zeltest::temp_node fresh;
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        kill_rounds(fresh, random);
    }
}

// A task killed in a completion's disposal, before its purge: the services
// finish the disposal on the entry the MU_ID names (id and key), and spare
// a later distribution that was given the id freed by the discard.
TEST_F(disposal_task_test, the_services_finish_the_disposal_a_killed_task_began_on_its_own_entry_only) {
    struct kill_case {
        const char* mode;
        bool queue_after;   // a new distribution takes the freed id
        const char* entries_left;
    };
    const kill_case cases[] = {
        {"dies-before-delete", false, "secure list (queued distributions and reports): 0 entries"},
        {"dies-after-discard", true, "secure list (queued distributions and reports): 1 entries"},
    };
    for (const kill_case& k : cases) {
        SCOPED_TRACE(k.mode);
        zeltest::temp_node fresh;
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        std::string out;
        const int status = zeltest::run_program({zeltest::bin_path("disposal_task"), k.mode}, &out);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << out;
        const size_t at = out.find("discarded ");
        ASSERT_NE(at, std::string::npos) << out;
        if (k.queue_after) {
            const uint16_t discarded = static_cast<uint16_t>(std::stoul(out.substr(at + 10)));
            const uint16_t queued = zeltest::zelnode_queue({"CONN0", "--dest", "NETB.NODEB"});
            ASSERT_EQ(queued, discarded) << "the new distribution must take the freed id for the case to hold";
        }
        const zeltest::zelnode_result services = zeltest::zelnode({"recover"});
        EXPECT_EQ(services.code, 0) << services.out;
        EXPECT_NE(services.out.find("the disposal its task began finished"), std::string::npos) << services.out;
        const zeltest::zelnode_result check = zeltest::zelnode({"check"});
        EXPECT_EQ(check.code, 0) << services.out << "\n" << check.out;
        const zeltest::zelnode_result shown = zeltest::zelnode({"show"});
        EXPECT_NE(shown.out.find(k.entries_left), std::string::npos) << services.out << "\n" << shown.out;
    }
}

// A task killed at each step of making the report of a terminated
// distribution (report entry added, distribution's entry deleted, routing
// notice written): the services finish the report, so that one routing
// notice hands over one report entry and the distribution and its MU_ID are
// gone, and a later distribution given the freed id is spared.
TEST_F(disposal_task_test, the_services_route_the_report_a_killed_task_was_making_once) {
    struct kill_case {
        const char* dies_after;   // "": not killed
        bool queue_after;         // a new distribution takes the freed id
        const char* entries_left;
    };
    const kill_case cases[] = {
        {"", false, "secure list (queued distributions and reports): 1 entries"},
        {"tu_gen_report.added", false, "secure list (queued distributions and reports): 1 entries"},
        {"tu_gen_report.discarded", true, "secure list (queued distributions and reports): 2 entries"},
        {"tu_gen_report", true, "secure list (queued distributions and reports): 2 entries"},
    };
    for (const kill_case& k : cases) {
        SCOPED_TRACE(k.dies_after);
        zeltest::temp_node fresh;
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        const std::string armed = fresh.path("die.armed");
        std::ofstream(armed) << "armed";
        std::string out;
        const bool killed = *k.dies_after != 0;
        const int status = zeltest::run_program(
            {zeltest::bin_path("disposal_task"), "terminates"}, &out, 30000, "",
            killed ? std::vector<std::pair<std::string, std::string>>{{"ZEL_CO_DIE_AFTER",
                                                                       std::string(k.dies_after) + ":" + armed}}
                   : std::vector<std::pair<std::string, std::string>>{});
        if (killed)
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << out;
        else
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
        const size_t at = out.find("taken on ");
        ASSERT_NE(at, std::string::npos) << out;
        const uint16_t dist = static_cast<uint16_t>(std::stoul(out.substr(at + 9)));
        if (k.queue_after) {
            const uint16_t queued = zeltest::zelnode_queue({"CONN0", "--dest", "NETB.NODEB"});
            ASSERT_EQ(queued, dist) << "the new distribution must take the freed id for the case to hold";
        }
        // Twice: a recovery run again changes nothing.
        for (int run = 0; run < 2; ++run) {
            const zeltest::zelnode_result services = zeltest::zelnode({"recover"});
            EXPECT_EQ(services.code, 0) << services.out;
        }
        const zeltest::zelnode_result check = zeltest::zelnode({"check"});
        EXPECT_EQ(check.code, 0) << check.out;
        const zeltest::zelnode_result routing = zeltest::zelnode({"routing"});
        EXPECT_NE(routing.out.find("routing notices (ZELNGRTQ): 1\n"), std::string::npos) << routing.out;
        EXPECT_NE(routing.out.find("reports on entry " + std::to_string(dist)), std::string::npos) << routing.out;
        const zeltest::zelnode_result shown = zeltest::zelnode({"show"});
        EXPECT_NE(shown.out.find(k.entries_left), std::string::npos) << shown.out;
        EXPECT_EQ(shown.out.find("MU_ID entries:"), std::string::npos) << shown.out;
    }
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The same killed at random moments around the report's making, many rounds
// on one node (ZEL_REPORT_KILL_ROUNDS, default 20): after the services'
// recovery every report entry is handed to routing by exactly one notice,
// and the check finds the node consistent.
TEST_F(disposal_task_test, a_report_killed_at_random_moments_is_routed_once) {
    std::mt19937 random(zeltest::test_seed());
    const int rounds = zeltest::rounds_from("ZEL_REPORT_KILL_ROUNDS", 20);
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        {
            disposal_task task(node, "terminates");
            ASSERT_TRUE(task.started());
            task.wait_for("taken on ");
            usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
            task.kill_now();
        }
        const zeltest::zelnode_result services = zeltest::zelnode({"recover"});
        ASSERT_EQ(services.code, 0) << services.out;
        const zeltest::zelnode_result check = zeltest::zelnode({"check"});
        ASSERT_EQ(check.code, 0) << services.out << "\n" << check.out;
        const zeltest::zelnode_result routing = zeltest::zelnode({"routing"});
        const zeltest::zelnode_result shown = zeltest::zelnode({"show"});
        const size_t notices = occurrences(routing.out, "hands over secure-list entry");
        EXPECT_EQ(occurrences(routing.out, "reports on entry"), notices) << routing.out;
        EXPECT_EQ(occurrences(shown.out, "reports on entry"), notices) << services.out << "\n" << shown.out << routing.out;
    }
}

}  // namespace
