// Linked into every test binary: a test that ends the whole process (a
// fatal internal error, tu_shutdown, exit) outside a death test would end
// with exit code 0 and pass unseen. This turns such an end into a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

std::atomic<const ::testing::TestInfo*> g_running{nullptr};

void check_at_exit() {
    const ::testing::TestInfo* t = g_running.load();
    if (!t || ::testing::internal::InDeathTestChild()) return;
    std::fprintf(stderr, "FAILED: %s.%s ended the process in the middle of the test\n", t->test_suite_name(),
                 t->name());
    std::fflush(stderr);
    _exit(1);
}

class exit_guard : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override { g_running.store(&info); }
    void OnTestEnd(const ::testing::TestInfo&) override { g_running.store(nullptr); }
};

const bool g_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new exit_guard);
    std::atexit(check_at_exit);
    return true;
}();

}  // namespace
