// The MU_ID registry between processes of one node: two tasks racing for
// one MU_ID lock, a holder killed with SIGKILL (its lock is taken over), the
// assignment waiting for the next MU_ID, a node without lock owners, and
// tasks killed at random moments in the middle of registry work.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "admin/tests/zelnode_run.h"
#include "tc/common/moxtucmn_muid.h"
#include "tc/common/moxtucm2_services.h"
#include "tc/common/tests/support/muid_support.h"
#include "tc/common/tests/support/tc_task.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"

namespace {

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One muid_task process with its output lines.
class task_proc {
public:
    task_proc() = default;
    task_proc(const task_proc&) = delete;
    task_proc& operator=(const task_proc&) = delete;
    ~task_proc() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // trace: ZEL_TRACE for the task, or null for none.
    bool start(const std::vector<std::string>& args, const char* trace = nullptr) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(fds[1], 1);
            if (trace)
                setenv("ZEL_TRACE", trace, 1);
            else
                unsetenv("ZEL_TRACE");
            std::string prog = zeltest::bin_path("muid_task");
            std::vector<char*> argv{prog.data()};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        return true;
    }

    pid_t pid() const { return pid_; }

    // The next output line that starts with `prefix`, "" after timeout_ms.
    std::string wait_for(const std::string& prefix, int timeout_ms) {
        const long long end = now_ms() + timeout_ms;
        for (;;) {
            size_t nl;
            while ((nl = buf_.find('\n')) != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            long long left = end - now_ms();
            if (left <= 0 || out_ < 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[512];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                close(out_);
                out_ = -1;
                continue;
            }
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The number after the prefix in a line such as "locked 12345".
    long long wait_time(const std::string& prefix, int timeout_ms) {
        std::string line = wait_for(prefix, timeout_ms);
        if (line.empty()) return -1;
        return std::stoll(line.substr(line.rfind(' ') + 1));
    }

    // The wait status, or -1 when the process is still running after timeout_ms.
    int wait_exit(int timeout_ms) {
        const long long end = now_ms() + timeout_ms;
        while (pid_ > 0) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            if (now_ms() >= end) return -1;
            usleep(10000);
        }
        return -1;
    }

    // SIGKILL, and reaped at once: a dead holder must not stay a zombie,
    // which still counts as an existing process.
    void kill9() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // SIGKILL, and left unreaped: the process stays a zombie until the
    // destructor (or wait_exit) reaps it.
    void kill9_leave_zombie() {
        kill(pid_, SIGKILL);
        const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
        for (int i = 0; i < 1000; ++i) {
            const std::string text = zeltest::read_file(stat);
            const size_t close = text.rfind(')');
            if (close != std::string::npos && text.compare(close, 3, ") Z") == 0) return;
            usleep(10000);
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

bool exited_0(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

struct muid_lock_test : ::testing::Test {
    zeltest::temp_node node;
    tws* ws = nullptr;   // the send side of CONN0, as the test's own task
    void SetUp() override {
        ASSERT_TRUE(zeltest::init_node(zeltest::kSmallNode));
        ASSERT_TRUE(zeltest::ensure_lock_owner_segment());
        ws = zeltest::attach_task(0, 0);
        ASSERT_NE(ws, nullptr);
    }
    void TearDown() override { zeltest::detach_task(ws); }
    std::string log() { return zeltest::read_file(node.path("log/node.log")); }
    int32_t* slots(uint16_t conn = 0, uint16_t dir = 0) { return ws->muid_seg->lock_table.slot[conn][dir]; }

    // The trace file of a task process.
    std::string trace_of(pid_t pid) {
        std::string text;
        const std::string suffix = "." + std::to_string(pid) + ".trc";
        if (DIR* d = opendir(node.path("trace").c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    text += zeltest::read_file(node.path("trace/" + name));
            }
            closedir(d);
        }
        return text;
    }
    static size_t count_of(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(muid_lock_test, two_tasks_racing_for_one_mu_id_take_turns) {
    task_proc a, b;
    ASSERT_TRUE(a.start({"lock", "0", "0", "5", "1500"}, "29:3-5"));
    ASSERT_TRUE(b.start({"lock", "0", "0", "5", "1500"}, "29:3-5"));
    const long long a_locked = a.wait_time("locked", 10000);
    const long long b_locked = b.wait_time("locked", 10000);
    ASSERT_GT(a_locked, 0);
    ASSERT_GT(b_locked, 0);
    task_proc& first = a_locked < b_locked ? a : b;
    task_proc& second = a_locked < b_locked ? b : a;
    const pid_t second_pid = second.pid();
    const long long first_unlocking = first.wait_time("unlocking", 5000);
    const long long second_locked = std::max(a_locked, b_locked);
    ASSERT_GT(first_unlocking, 0);
    // The second gets it once it is released, at its next one-second poll.
    EXPECT_GE(second_locked, first_unlocking);
    EXPECT_LE(second_locked - first_unlocking, 1300);
    EXPECT_TRUE(exited_0(first.wait_exit(5000)));
    EXPECT_TRUE(exited_0(second.wait_exit(5000)));
    EXPECT_GE(count_of(trace_of(second_pid), "Waiting to lock MU_ID : conn 0 dir 0 MU_ID 5"), 1u);
    for (int k = 0; k < TC_LOCK_SLOTS; ++k) EXPECT_EQ(slots()[k], 0);
    for (int k = 0; k < TC_LOCK_SLOTS; ++k) EXPECT_EQ(zeltest::lock_owners(0, 0)[k].token, 0u);
}

TEST_F(muid_lock_test, the_waiter_polls_once_a_second_while_the_holder_lives) {
    task_proc a, b;
    ASSERT_TRUE(a.start({"lock", "0", "0", "5", "2500"}));
    ASSERT_GT(a.wait_time("locked", 10000), 0);
    ASSERT_TRUE(b.start({"lock", "0", "0", "5", "0"}, "29:3-5"));
    const pid_t b_pid = b.pid();
    const long long b_ready = b.wait_time("ready", 10000);
    const long long b_locked = b.wait_time("locked", 10000);
    const long long a_unlocking = a.wait_time("unlocking", 5000);
    ASSERT_GT(b_locked, 0);
    EXPECT_GE(b_locked, a_unlocking);
    EXPECT_TRUE(exited_0(a.wait_exit(5000)));
    EXPECT_TRUE(exited_0(b.wait_exit(5000)));
    const std::string trace = trace_of(b_pid);
    const size_t waits = count_of(trace, "Waiting to lock MU_ID : conn 0 dir 0 MU_ID 5");
    // About 2.5 s held after b came: two or three one-second polls.
    EXPECT_GE(waits, 2u) << trace;
    EXPECT_LE(waits, 3u) << trace;
    EXPECT_GE(b_locked - b_ready, 1000);
    EXPECT_NE(trace.find("Locked MU_ID : conn 0 dir 0 MU_ID 5"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("taken over"), std::string::npos) << trace;
}

TEST_F(muid_lock_test, the_lock_of_a_killed_holder_is_taken_over) {
    task_proc a, b;
    ASSERT_TRUE(a.start({"lock", "0", "0", "5", "60000"}));
    ASSERT_GT(a.wait_time("locked", 10000), 0);
    const pid_t a_pid = a.pid();
    EXPECT_EQ(slots()[0], 5);
    EXPECT_EQ(zeltest::lock_owners(0, 0)[0].pid, a_pid);
    ASSERT_TRUE(b.start({"lock", "0", "0", "5", "0"}, "29:3-5"));
    const pid_t b_pid = b.pid();
    ASSERT_GT(b.wait_time("ready", 10000), 0);
    usleep(300000);
    a.kill9();
    const long long killed = now_ms();
    const long long b_locked = b.wait_time("locked", 5000);
    ASSERT_GT(b_locked, 0) << "the waiter never got the lock";
    EXPECT_LE(b_locked - killed, 2500);
    EXPECT_TRUE(exited_0(b.wait_exit(5000)));
    const std::string trace = trace_of(b_pid);
    EXPECT_NE(trace.find(" 29.5 tu_muid_try_lock: Lock of ended process " + std::to_string(a_pid) +
                         " taken over : conn 0 dir 0 MU_ID 5"),
              std::string::npos)
        << trace;
    for (int k = 0; k < TC_LOCK_SLOTS; ++k) EXPECT_EQ(slots()[k], 0);
}

// A zombie has ended: its pid still exists, but it holds nothing.
TEST_F(muid_lock_test, the_lock_of_a_killed_holder_not_yet_reaped_is_taken_over) {
    task_proc a, b;
    ASSERT_TRUE(a.start({"lock", "0", "0", "5", "60000"}));
    ASSERT_GT(a.wait_time("locked", 10000), 0);
    a.kill9_leave_zombie();
    ASSERT_TRUE(b.start({"lock", "0", "0", "5", "0"}));
    EXPECT_NE(b.wait_for("locked", 10000), "") << "the waiter never got the lock";
    EXPECT_TRUE(exited_0(b.wait_exit(5000)));
}

// A task killed right after any store of its lock or its unlock: the next
// task that asks for its MU_ID gets it, and the locks of live tasks (the
// one before it and the one after it in the table) stay theirs.
TEST_F(muid_lock_test, a_locker_killed_after_any_store_leaves_no_lock_without_a_live_owner) {
    ASSERT_EQ(tu_muid_lock(ws, 0, 0, ws->table_sema, 1, 0), 0);   // this task's, throughout
    // The stores of one lock and unlock, counted by a task that survives them.
    unsigned steps = 0;
    {
        task_proc t;
        ASSERT_TRUE(t.start({"lockdie", "0", "0", "5", "7", "0"}));
        ASSERT_NE(t.wait_for("locked", 10000), "");
        ASSERT_EQ(tu_muid_lock(ws, 0, 0, ws->table_sema, 7, 0), 0);
        const std::string line = t.wait_for("steps", 10000);
        ASSERT_NE(line, "");
        steps = static_cast<unsigned>(std::stoul(line.substr(6)));
        EXPECT_TRUE(exited_0(t.wait_exit(5000)));
        ASSERT_EQ(tu_muid_unlock(ws, 0, 0, ws->table_sema, 7), 0);
    }
    ASSERT_GT(steps, 2u);
    for (unsigned step = 1; step <= steps; ++step) {
        SCOPED_TRACE("killed after store " + std::to_string(step) + " of " + std::to_string(steps));
        task_proc t;
        ASSERT_TRUE(t.start({"lockdie", "0", "0", "5", "7", std::to_string(step)}));
        t.wait_for("locked", 10000);   // not said when it dies while locking
        ASSERT_EQ(tu_muid_lock(ws, 0, 0, ws->table_sema, 7, 0), 0);
        const int status = t.wait_exit(10000);
        EXPECT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        task_proc waiter;
        ASSERT_TRUE(waiter.start({"lock", "0", "0", "5", "0"}));
        EXPECT_NE(waiter.wait_for("unlocked", 10000), "") << "the waiter never got MU_ID 5";
        EXPECT_TRUE(exited_0(waiter.wait_exit(5000)));

        tc_sema_take(ws, ws->table_sema, "test", "test");
        EXPECT_EQ(tu_muid_chk_lock(ws, 0, 0, 1), 1);
        const bool seven = tu_muid_chk_lock(ws, 0, 0, 7) == 1;
        EXPECT_TRUE(seven);
        EXPECT_EQ(tu_muid_chk_lock(ws, 0, 0, 5), 0);
        for (int k = 0; k < TC_LOCK_SLOTS; ++k) {
            const int32_t expected = k == 0 ? 1 : k == 1 ? 7 : 0;
            EXPECT_EQ(slots()[k], expected) << "slot " << k;
            if (expected != 0) {
                EXPECT_TRUE(zeltest::same_owner(zeltest::lock_owners(0, 0)[k], zeltest::own_lock_owner())) << "slot " << k;
            }
        }
        tc_sema_give(ws, ws->table_sema, "test", "test");
        if (seven) tu_muid_unlock(ws, 0, 0, ws->table_sema, 7);
        if (HasFailure()) break;
    }
}

// Tasks that lock and unlock their MU_IDs without pause beside each other,
// round after round; in each, one dies right after a random store to the
// lock table and another is killed at a random moment: every lock left in
// the table has its holder, the dead tasks' MU_IDs go to the next tasks
// that ask for them, and this task's own locks stay its own.
TEST_F(muid_lock_test, lockers_killed_at_random_points_leave_every_lock_with_its_holder) {
    ASSERT_EQ(tu_muid_lock(ws, 0, 0, ws->table_sema, 1, 0), 0);
    ASSERT_EQ(tu_muid_lock(ws, 0, 0, ws->table_sema, 9, 0), 0);
    const tc_lock_owner me = zeltest::own_lock_owner();
    auto* seg = static_cast<tc_muid_lock_owners*>(co_shmfind(ws, TC_LOCK_OWNER_SEGMENT));
    std::mt19937 rng(zeltest::test_seed(4242));
    const int kRounds = zeltest::soak_rounds_from("ZEL_LOCK_KILL_ROUNDS", 100);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Locker 0 dies after a random store (a lock and an unlock make 46);
        // one of the others is killed after a random pause.
        task_proc lockers[3];
        for (int i = 0; i < 3; ++i) {
            const unsigned step = i == 0 ? 1 + rng() % 230 : 0;
            ASSERT_TRUE(lockers[i].start({"cycle", "0", "0", std::to_string(5 + i), std::to_string(step)}));
            ASSERT_NE(lockers[i].wait_for("ready", 10000), "");
        }
        const int status = lockers[0].wait_exit(10000);
        EXPECT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        usleep(static_cast<useconds_t>(rng() % 5000));
        const int victim = 1 + static_cast<int>(rng() % 2);
        lockers[victim].kill9();

        tc_sema_take(ws, ws->table_sema, "test", "test");
        EXPECT_EQ(tu_muid_chk_lock(ws, 0, 0, 1), 1);   // also finishes a change left half written
        EXPECT_EQ(tu_muid_chk_lock(ws, 0, 0, 9), 1);
        EXPECT_EQ(seg->journal[0][0].pending, 0u);
        for (int k = 0; k < TC_LOCK_SLOTS; ++k) {
            const int32_t m = slots()[k];
            if (m == 0) {
                for (int j = k + 1; j < TC_LOCK_SLOTS; ++j) EXPECT_EQ(slots()[j], 0) << "slot " << j << " after a gap";
                break;
            }
            EXPECT_NE(zeltest::lock_owners(0, 0)[k].token, 0u) << "slot " << k << " MU_ID " << m << " has no holder";
            if (m == 1 || m == 9) {
                EXPECT_TRUE(zeltest::same_owner(zeltest::lock_owners(0, 0)[k], me)) << "MU_ID " << m;
            }
            for (int j = 0; j < k; ++j) EXPECT_NE(slots()[j], m) << "MU_ID " << m << " twice";
        }
        tc_sema_give(ws, ws->table_sema, "test", "test");

        for (int dead : {0, victim}) {
            task_proc waiter;
            ASSERT_TRUE(waiter.start({"lock", "0", "0", std::to_string(5 + dead), "0"}));
            EXPECT_NE(waiter.wait_for("unlocked", 10000), "") << "the waiter never got MU_ID " << 5 + dead;
            EXPECT_TRUE(exited_0(waiter.wait_exit(5000)));
        }
        for (task_proc& l : lockers)
            if (l.pid() > 0) l.kill9();
        if (HasFailure()) break;
    }
    EXPECT_EQ(tu_muid_unlock(ws, 0, 0, ws->table_sema, 1), 0);
    EXPECT_EQ(tu_muid_unlock(ws, 0, 0, ws->table_sema, 9), 0);
}

TEST_F(muid_lock_test, an_assignment_waits_for_the_next_mu_id_and_takes_a_killed_holders_lock) {
    ASSERT_EQ(tu_muid_reset(ws, 0, 0, ws->table_sema, 1, nullptr), 0);
    task_proc a, b;
    ASSERT_TRUE(a.start({"lock", "0", "0", "1", "60000"}));
    ASSERT_GT(a.wait_time("locked", 10000), 0);
    ASSERT_TRUE(b.start({"assign", "0", "0"}, "29:3-5"));
    const pid_t b_pid = b.pid();
    ASSERT_GT(b.wait_time("ready", 10000), 0);
    usleep(1300000);   // at least one poll while the holder lives
    a.kill9();
    const std::string assigned = b.wait_for("assigned", 5000);
    ASSERT_FALSE(assigned.empty());
    EXPECT_EQ(assigned.substr(0, 11), "assigned 1 ");
    EXPECT_TRUE(exited_0(b.wait_exit(5000)));
    const std::string trace = trace_of(b_pid);
    EXPECT_GE(count_of(trace, "Waiting to lock next MU_ID : conn 0 dir 0 MU_ID 1"), 1u) << trace;
    EXPECT_NE(trace.find("taken over : conn 0 dir 0 MU_ID 1"), std::string::npos) << trace;
    EXPECT_EQ(ws->muid_seg->registry[0][0].next_mu_id, 2);
}

TEST_F(muid_lock_test, an_assignment_takes_the_next_mu_id_current_when_it_gets_a_lock) {
    ASSERT_EQ(tu_muid_reset(ws, 0, 0, ws->table_sema, 1, nullptr), 0);
    task_proc a, b;
    ASSERT_TRUE(a.start({"lock", "0", "0", "1", "4000"}));
    ASSERT_GT(a.wait_time("locked", 10000), 0);
    ASSERT_TRUE(b.start({"assign", "0", "0"}));
    ASSERT_GT(b.wait_time("ready", 10000), 0);
    usleep(300000);
    ASSERT_EQ(tu_muid_reset(ws, 0, 0, ws->table_sema, 4, nullptr), 0);   // next_mu_id moves on meanwhile
    const std::string assigned = b.wait_for("assigned", 5000);
    ASSERT_FALSE(assigned.empty());
    EXPECT_EQ(assigned.substr(0, 11), "assigned 4 ");
    const long long a_unlocking = a.wait_time("unlocking", 6000);
    EXPECT_LT(std::stoll(assigned.substr(assigned.rfind(' ') + 1)), a_unlocking);
    EXPECT_TRUE(exited_0(a.wait_exit(5000)));
    EXPECT_TRUE(exited_0(b.wait_exit(5000)));
    EXPECT_EQ(ws->muid_seg->registry[0][0].next_mu_id, 5);
}

TEST_F(muid_lock_test, without_lock_owners_a_killed_holders_lock_is_waited_for) {
    ASSERT_EQ(unlink(node.path("shm/" + std::string(TC_LOCK_OWNER_SEGMENT)).c_str()), 0);
    task_proc a, b;
    ASSERT_TRUE(a.start({"lock", "0", "0", "5", "60000"}));
    ASSERT_GT(a.wait_time("locked", 10000), 0);
    a.kill9();
    ASSERT_TRUE(b.start({"lock", "0", "0", "5", "0"}));
    ASSERT_GT(b.wait_time("ready", 10000), 0);
    EXPECT_EQ(b.wait_for("locked", 2500), "");
    tc_set_shutdown(ws->ctl, 1);
    EXPECT_TRUE(exited_0(b.wait_exit(3000)));
    EXPECT_NE(log().find("] 40520 "), std::string::npos);
    EXPECT_EQ(slots()[0], 5);
}

// Tasks killed with SIGKILL at random moments of registry work leave only
// whole records that describe states the registry can hold, and the node
// goes on working afterwards, once the node check has repaired what the
// killed task left half done in the segments (as the node's services run it
// after a task's abnormal end).
TEST_F(muid_lock_test, tasks_killed_in_the_middle_of_registry_work_leave_only_whole_valid_records) {
    // The tasks' transmission entry stands on no list and names no stored
    // distribution, so each repair gives it back to the pool: every task
    // gets a fresh one.
    int32_t tx = zeltest::add_tx_entry(ws, 0, 0, 0);
    ASSERT_GE(tx, 0);
    std::mt19937 rng(zeltest::test_seed(12345));
    auto check_records = [&](const std::string& when) {
        size_t n = 0;
        for (const auto& el : zeltest::all_mui_elements(ws)) {
            EXPECT_EQ(el.rc, 0) << when << ": element " << el.id << " cannot be read";
            if (el.rc == 0) {
                EXPECT_EQ(zeltest::record_problem(ws, el.bytes), "") << when << ": element " << el.id;
            }
            ++n;
        }
        return n;
    };
    for (int round = 0; round < 5; ++round) {
        task_proc t;
        ASSERT_TRUE(t.start({"churn", std::to_string(round + 1), "0", std::to_string(tx)}));
        ASSERT_NE(t.wait_for("ready", 10000), "") << "round " << round << "\n" << log();
        usleep(static_cast<useconds_t>(50000 + rng() % 400000));
        t.kill9();
        EXPECT_GT(check_records("round " + std::to_string(round)), 0u);
        const zeltest::zelnode_result repaired = zeltest::zelnode({"check", "--repair"});
        EXPECT_TRUE(repaired.code == 0 || repaired.code == 3) << "round " << round << "\n" << repaired.out;
        tx = zeltest::add_tx_entry(ws, 0, 0, 0);
        ASSERT_GE(tx, 0);
    }

    // A task after them tidies up and works as before.
    task_proc t;
    ASSERT_TRUE(t.start({"churn", "99", "12", std::to_string(tx)}, "29:1-5,39:0"));
    const pid_t pid = t.pid();
    EXPECT_NE(t.wait_for("done", 15000), "");
    EXPECT_TRUE(exited_0(t.wait_exit(3000)));
    check_records("after the last task");
    const std::string text = log();
    EXPECT_EQ(text.find("] 35845 "), std::string::npos) << text;
    EXPECT_EQ(text.find("] 40494 "), std::string::npos);
    EXPECT_EQ(text.find("<?>"), std::string::npos);
    EXPECT_EQ(trace_of(pid).find("<?>"), std::string::npos);
    for (uint16_t conn : {0, 1}) {
        const uint16_t dir = conn;   // CONN0 send side, CONN1 receive side
        const tc_muid_registry& r = ws->muid_seg->registry[conn][dir];
        EXPECT_EQ(r.first, TC_NO_ENTRY);
        EXPECT_EQ(zeltest::read_mui(ws, r.registry_record_id),
                  zeltest::registry_record_bytes(ws->ctl->conn[conn].name, dir, r));
    }
}

}  // namespace
