// The clock, the pauses, the timers and the product's signal words.
//
// Under ZEL_FAKE_CLOCK=<seconds since 1970> the clock starts at that second
// and moves only by pauses, so a test can run hours of polling at once.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/zelco/node_files.h"
#include "platform/zelco/clock.h"
#include "zel_node.h"
#include "platform/zelco/task_state.h"
#include "zel_durable.h"
#include "zel_test_hooks.h"
#include "zelco.h"

namespace zelco {
namespace {

std::atomic<int64_t> g_fake_elapsed{0};

// The fake clock's start in milliseconds, or -1 for the real clock.
int64_t fake_start_ms() {
    static const int64_t start = [] {
        const char* env = ZEL_TEST_HOOK("ZEL_FAKE_CLOCK");
        if (!env || !*env) return int64_t{-1};
        // A start the clock cannot count from (not a second of the years 1970
        // to 9999) would run the test on a clock it did not ask for.
        constexpr long long last_second = 253402300799;   // 9999-12-31 23:59:59
        char* end = nullptr;
        errno = 0;
        const long long seconds = std::strtoll(env, &end, 10);
        if (errno != 0 || end == env || *end != '\0' || seconds < 0 || seconds > last_second) {
            std::fprintf(stderr, "ZEL_FAKE_CLOCK=%s is not a second from 0 to %lld (9999-12-31)\n", env, last_second);
            std::_Exit(2);
        }
        return static_cast<int64_t>(seconds) * 1000;
    }();
    return start;
}

int64_t read_ms(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void note_fake_pause(void* ws, uint32_t milliseconds) {
    std::string path = node_path("log/fake_clock.log");
    if (path.empty()) return;
    std::string line = program_name(ws) + "[" + std::to_string(getpid()) + "] co_delay " +
                       std::to_string(milliseconds) + " at +" + std::to_string(g_fake_elapsed.load()) + "\n";
    // A test's record of pauses: one it cannot keep is not the task's failure.
    (void)zel::append_line(path, line);
}

}  // namespace

bool clock_is_fake() { return fake_start_ms() >= 0; }

int64_t clock_wall_ms() {
    if (clock_is_fake()) return fake_start_ms() + g_fake_elapsed.load();
    return read_ms(CLOCK_REALTIME);
}

int64_t clock_mono_ms() {
    if (clock_is_fake()) return g_fake_elapsed.load();
    return read_ms(CLOCK_MONOTONIC);
}

void clock_pause(uint32_t milliseconds) {
    if (clock_is_fake()) {
        g_fake_elapsed += milliseconds;
        return;
    }
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace zelco

uint16_t co_delay(void* ws, uint32_t milliseconds) {
    if (zelco::clock_is_fake()) zelco::note_fake_pause(ws, milliseconds);
    zelco::clock_pause(milliseconds);
    return 0;
}

// A timer is the low 32 bits of its expiry on the never-going-back clock;
// comparing by signed difference survives the wrap every 49 days.
uint32_t co_start_timer(void*, uint32_t seconds) {
    return static_cast<uint32_t>(zelco::clock_mono_ms() + static_cast<int64_t>(seconds) * 1000);
}

uint16_t co_test_timer(void*, uint32_t timer) {
    const auto now = static_cast<uint32_t>(zelco::clock_mono_ms());
    return static_cast<int32_t>(now - timer) >= 0 ? 1 : 0;
}

uint16_t co_get_signal(void*, int number, uint16_t* value) {
    if (!value || number < 0 || number > 15) return 1;
    *value = 0;
    if (zelco::node_dir().empty()) return 0;
    int fd = zelco::open_node_file("signal/" + std::to_string(number), zel::node_read());
    if (fd < 0) return 0;
    char text[16] = {};
    const zel::read_result r = zel::read_full(fd, text, sizeof text - 1);
    close(fd);
    if (r.got > 0 && r.end != zel::read_end::error) *value = static_cast<uint16_t>(std::strtoul(text, nullptr, 10));
    return 0;
}
