// Semaphores: exclusion between opens and between processes, release when
// the holder dies, a mutex left held in the file by a power cut or a copy
// never blocks, and a free take costs no system call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "platform/zelco/tests/child_process.h"
#include "tests/support/node_fixture.h"
#include "tests/support/test_seed.h"
#include "zel_cause.h"
#include "zel_node.h"
#include "zelco.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A thread that takes a semaphore through a handle and holds it until told
// to release it, which it does itself: only the thread that took a node
// semaphore can release it. A take that never returns leaves the thread
// blocked until the test program ends; the test has failed by then anyway.
class taker {
public:
    explicit taker(co_sema_handle h) : state_(std::make_shared<state>()) {
        took_ = state_->took.get_future();
        released_ = state_->released.get_future();
        std::thread([s = state_, h] {
            const uint16_t rc = co_req_sema4(nullptr, h, 0);
            s->took.set_value(rc);
            s->release.get_future().wait();
            s->released.set_value(rc == 0 ? co_clear_sema4(nullptr, h) : rc);
        }).detach();
    }
    ~taker() {
        if (!told_) state_->release.set_value();
    }
    taker(const taker&) = delete;
    taker& operator=(const taker&) = delete;

    // Whether the take returned within `wait`, and what it returned.
    bool took(std::chrono::milliseconds wait) { return took_.wait_for(wait) == std::future_status::ready; }
    uint16_t result() { return took_.get(); }
    // The release's result; 0xFFFF when the thread never got to it.
    uint16_t release() {
        told_ = true;
        state_->release.set_value();
        return released_.wait_for(2s) == std::future_status::ready ? released_.get() : 0xFFFF;
    }

private:
    struct state {
        std::promise<uint16_t> took, released;
        std::promise<void> release;
    };
    std::shared_ptr<state> state_;
    std::future<uint16_t> took_, released_;
    bool told_ = false;
};

co_sema_handle open_sema(const char* name) {
    co_sema_handle h = 0;
    EXPECT_EQ(co_open_sema4(nullptr, name, &h, 0, 1), 0) << zelco::last_cause();
    return h;
}

// Sets ZEL_BOOT_ID for the life of the object (children started meanwhile
// inherit it).
struct boot_as {
    explicit boot_as(const std::string& id) { setenv("ZEL_BOOT_ID", id.c_str(), 1); }
    ~boot_as() { unsetenv("ZEL_BOOT_ID"); }
};

TEST(co_sema4, two_opens_in_one_process_exclude_each_other) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGFRS"), 0);
    const co_sema_handle a = open_sema("MOXNGFRS"), b = open_sema("MOXNGFRS");
    ASSERT_NE(a, b);

    ASSERT_EQ(co_req_sema4(nullptr, a, 0), 0);
    EXPECT_EQ(co_req_sema4(nullptr, a, 0), 0) << "the holder's own handle must give it at once";
    taker second(b);
    EXPECT_FALSE(second.took(300ms)) << "both opens held the semaphore";
    ASSERT_EQ(co_clear_sema4(nullptr, a), 0);   // one release frees it, however often it was asked for
    ASSERT_TRUE(second.took(2s));
    EXPECT_EQ(second.result(), 0);

    // And the other way round. Another thread cannot release it for the
    // holder: that is refused and leaves it held.
    taker first(a);
    EXPECT_FALSE(first.took(300ms));
    EXPECT_NE(co_clear_sema4(nullptr, b), 0) << "a thread released what another took";
    EXPECT_NE(zelco::last_cause().find("another thread"), std::string::npos) << zelco::last_cause();
    EXPECT_NE(zelco::close_semaphore(b), 0) << "a thread closed what another holds";
    EXPECT_FALSE(first.took(100ms));
    EXPECT_EQ(second.release(), 0);
    ASSERT_TRUE(first.took(2s));
    EXPECT_EQ(first.result(), 0);
    EXPECT_EQ(first.release(), 0);

    // Closing a handle that holds it releases it.
    ASSERT_EQ(co_req_sema4(nullptr, a, 0), 0);
    taker third(b);
    EXPECT_FALSE(third.took(300ms));
    EXPECT_EQ(zelco::close_semaphore(a), 0);
    ASSERT_TRUE(third.took(2s)) << "the closed handle kept it";
    EXPECT_EQ(third.release(), 0);
    EXPECT_EQ(zelco::close_semaphore(b), 0);
}

TEST(co_sema4, lock_of_a_killed_holder_is_released) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSSS"), 0);
    zeltest::child_process holder({zeltest::bin_path("sema_holder"), "MOXNGSSS"});
    ASSERT_TRUE(holder.wait_for("held\n", 5000)) << holder.output();

    taker mine(open_sema("MOXNGSSS"));
    EXPECT_FALSE(mine.took(300ms)) << "the holder did not exclude this process";
    EXPECT_TRUE(zeltest::lock_waited_for(node.path("sema/MOXNGSSS")));
    const auto killed = std::chrono::steady_clock::now();
    const int status = holder.kill_and_wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(mine.took(2s)) << "the dead holder's lock was kept";
    EXPECT_EQ(mine.result(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
    EXPECT_EQ(mine.release(), 0);

    // Released here, so the next process gets it at once.
    zeltest::child_process next({zeltest::bin_path("sema_holder"), "MOXNGSSS"});
    EXPECT_TRUE(next.wait_for("held\n", 5000)) << next.output();
}

// Processes that add to one counter under the semaphore by a plain read
// and write: any two holders at once lose counts.
TEST(co_sema4, processes_adding_under_it_lose_no_count) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSND"), 0);
    const std::string counter = node.path("counter");
    std::ofstream(counter) << std::string(16, '\0');
    constexpr int kProcesses = 4, kRounds = 20000;
    std::vector<std::unique_ptr<zeltest::child_process>> adders;
    for (int i = 0; i < kProcesses; ++i)
        adders.push_back(std::make_unique<zeltest::child_process>(std::vector<std::string>{
            zeltest::bin_path("sema_counter"), "MOXNGSND", counter, std::to_string(kRounds)}));
    for (auto& a : adders) {
        const int status = a->wait(60000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << a->output();
    }
    uint64_t total = 0;
    std::memcpy(&total, zeltest::read_file(counter).data(), sizeof total);
    EXPECT_EQ(total, uint64_t{kProcesses} * kRounds);
}

// Adders killed at random moments, many rounds over: after each kill the
// others go on (a holder's death releases it), no two ever hold it at
// once, and at the end it is free.
TEST(co_sema4, adders_killed_at_random_moments_never_stop_the_others) {
    zeltest::temp_node node("/dev/shm");
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSND"), 0);
    const std::string counter = node.path("counter");
    std::ofstream(counter) << std::string(16, '\0');
    const auto count = [&] {
        uint64_t n = 0;
        std::memcpy(&n, zeltest::read_file(counter).data(), sizeof n);
        return n;
    };
    std::mt19937 rng(zeltest::test_seed());
    const int rounds = zeltest::rounds_from("ZEL_SEMA_KILL_ROUNDS", 40);
    const auto adder = [&] {
        auto a = std::make_unique<zeltest::child_process>(
            std::vector<std::string>{zeltest::bin_path("sema_counter"), "MOXNGSND", counter, "0"});
        EXPECT_TRUE(a->wait_for("ready\n", 5000)) << a->output();
        return a;
    };
    std::vector<std::unique_ptr<zeltest::child_process>> adders;
    for (int i = 0; i < 3; ++i) adders.push_back(adder());
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        auto& victim = adders[rng() % adders.size()];
        victim->kill_and_wait();
        EXPECT_EQ(victim->output().find("two holders"), std::string::npos) << "round " << round;
        victim = adder();
        const uint64_t before = count();
        bool moved = false;
        for (int i = 0; i < 500 && !(moved = count() > before); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(moved) << "round " << round << ": nobody could take the semaphore after the kill";
    }
    for (auto& a : adders) {
        a->kill_and_wait();
        EXPECT_EQ(a->output().find("two holders"), std::string::npos);
    }
    taker last(open_sema("MOXNGSND"));
    EXPECT_TRUE(last.took(2s)) << "the semaphore stayed held after every adder was killed";
}

// A semaphore file as a power cut leaves it (or a copy of a node made while
// it was held): its mutex held by a thread that no longer exists, and no
// process has the file open. Whatever boot it was left by, it is free.
TEST(co_sema4, a_mutex_left_held_in_the_file_does_not_block) {
    for (const char* then : {"the-boot-before", "this-boot"}) {
        SCOPED_TRACE(then);
        zeltest::temp_node node;
        ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSSS"), 0);
        const std::string file = node.path("sema/MOXNGSSS");
        std::string held;
        {
            boot_as boot(then);
            zeltest::child_process holder({zeltest::bin_path("sema_holder"), "MOXNGSSS"});
            ASSERT_TRUE(holder.wait_for("held\n", 5000)) << holder.output();
            held = zeltest::read_file(file);
            holder.kill_and_wait();
        }
        ASSERT_EQ(held.size(), 128u);
        uint32_t word = 0;
        std::memcpy(&word, held.data() + 64, sizeof word);
        ASSERT_NE(word, 0u) << "the file does not show the mutex held: the test proves nothing";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << held;

        boot_as boot("this-boot");
        taker next(open_sema("MOXNGSSS"));
        ASSERT_TRUE(next.took(2s)) << "the mutex left in the file blocked";
        EXPECT_EQ(next.result(), 0);
        EXPECT_EQ(next.release(), 0);
    }
}

// A mutex in use is never made anew, whatever the boot id says: every
// open beside a live holder is excluded by it.
TEST(co_sema4, a_mutex_in_use_is_never_made_anew) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGFRS"), 0);
    std::unique_ptr<zeltest::child_process> holder;
    {
        boot_as boot("the-boot-before");
        holder = std::make_unique<zeltest::child_process>(
            std::vector<std::string>{zeltest::bin_path("sema_holder"), "MOXNGFRS"});
        ASSERT_TRUE(holder->wait_for("held\n", 5000)) << holder->output();
    }
    boot_as boot("a-new-boot");
    taker mine(open_sema("MOXNGFRS"));
    EXPECT_FALSE(mine.took(300ms)) << "an open beside a live holder made the mutex anew";
    holder->kill_and_wait();
    ASSERT_TRUE(mine.took(2s));
    EXPECT_EQ(mine.release(), 0);
}

// A take of a free semaphore and its release make no system call: the
// taker runs them with every call but write and exit trapped.
TEST(co_sema4, a_free_take_and_release_make_no_system_call) {
#ifdef ZEL_SANITIZED_PROGRAMS
    GTEST_SKIP() << "the sanitizers' own run-time makes system calls of its own in the taker";
#endif
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSND"), 0);
    std::string out;
    const int status = zeltest::run_program({zeltest::bin_path("sema_free_take"), "MOXNGSND", "1000"}, &out);
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) >= 100 ? "made system call number " : "failed: ")
                                      << WEXITSTATUS(status) - (WEXITSTATUS(status) >= 100 ? 100 : 0) << " " << out;
    EXPECT_EQ(out, "taken once\nfree\n");
}

// An empty file (as zelnode init makes it, or a node from before the mutex
// moved into the file) is made by its first open; a file of another size,
// or garbled while in use, is refused with its path.
TEST(co_sema4, files_that_are_no_semaphore_are_refused) {
    zeltest::temp_node node;
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSND"), 0);
    const std::string file = node.path("sema/MOXNGSND");
    ASSERT_EQ(fs::file_size(file), 0u);
    const co_sema_handle kept = open_sema("MOXNGSND");
    EXPECT_EQ(fs::file_size(file), 128u);

    // Garbled while another open has it.
    std::string bytes = zeltest::read_file(file);
    bytes[0] = 'X';
    std::fstream(file, std::ios::binary | std::ios::in | std::ios::out) << bytes;
    co_sema_handle h = 0;
    EXPECT_NE(co_open_sema4(nullptr, "MOXNGSND", &h, 0, 1), 0);
    EXPECT_NE(zelco::last_cause().find("garbled"), std::string::npos) << zelco::last_cause();
    EXPECT_EQ(zelco::close_semaphore(kept), 0);

    for (size_t size : {size_t{5}, size_t{4096}}) {
        fs::resize_file(file, size);
        EXPECT_NE(co_open_sema4(nullptr, "MOXNGSND", &h, 0, 1), 0) << size;
        EXPECT_NE(zelco::last_cause().find(std::to_string(size) + " bytes"), std::string::npos)
            << zelco::last_cause();
        EXPECT_NE(zelco::last_cause().find(file), std::string::npos) << zelco::last_cause();
    }
}

TEST(co_sema4, refusals) {
    zeltest::temp_node node;
    co_sema_handle h = 0;
    EXPECT_NE(co_open_sema4(nullptr, "MOXNGSND", &h, 0, 1), 0) << "a missing semaphore was opened";
    EXPECT_FALSE(std::filesystem::exists(node.path("sema/MOXNGSND"))) << "opening created the semaphore";
    ASSERT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSND"), 0);
    EXPECT_EQ(zelco::create_semaphore(node.dir(), "MOXNGSND"), EEXIST);
    unsetenv("OSTMBASE");
    EXPECT_NE(co_open_sema4(nullptr, "MOXNGSND", &h, 0, 1), 0);
    setenv("OSTMBASE", node.dir().c_str(), 1);
    for (co_sema_handle bad : {0u, 99999u}) {
        EXPECT_NE(co_req_sema4(nullptr, bad, 0), 0);
        EXPECT_NE(co_clear_sema4(nullptr, bad), 0);
    }
}

}  // namespace
