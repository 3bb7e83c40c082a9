// The library's one clock, real or fake (see co_delay in zelco.h).
#pragma once

#include <cstdint>

namespace zelco {

// Milliseconds since 1970 (wall clock): dates and windows.
[[nodiscard]] int64_t clock_wall_ms();
// Milliseconds of a clock that never goes back: timers.
[[nodiscard]] int64_t clock_mono_ms();
// Pauses for `milliseconds`; under the fake clock it only moves the clock.
void clock_pause(uint32_t milliseconds);
// True when ZEL_FAKE_CLOCK is set.
[[nodiscard]] bool clock_is_fake();

}  // namespace zelco
