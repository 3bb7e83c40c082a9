// The seed of a test that draws random numbers: ZEL_TEST_SEED when it is
// set, else the test's own fixed seed or a fresh one. It is printed, so that
// a failing run can be replayed with ZEL_TEST_SEED=<seed>. And the number of
// its rounds.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include <gtest/gtest.h>

namespace zeltest {

inline uint32_t test_seed(std::optional<uint32_t> fixed = std::nullopt) {
    uint32_t seed = fixed ? *fixed : std::random_device{}();
    if (const char* given = std::getenv("ZEL_TEST_SEED"); given && *given) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(given, &end, 10);
        if (*end != '\0' || errno != 0 || value > UINT32_MAX)
            ADD_FAILURE() << "ZEL_TEST_SEED is not a seed: " << given;
        else
            seed = static_cast<uint32_t>(value);
    }
    std::printf("seed %u (replay with ZEL_TEST_SEED=%u)\n", seed, seed);
    std::fflush(stdout);
    return seed;
}

// The rounds a test of random moments runs: the environment variable's
// number when it is set (at least 1), else `fallback`.
inline int rounds_from(const char* variable, int fallback) {
    const char* given = std::getenv(variable);
    return given && *given ? std::max(1, std::atoi(given)) : fallback;
}

// The same for a soak whose assertions hold for any number of rounds: its
// fallback scaled by ZEL_TEST_ROUNDS_PERCENT when that is set, so that the
// sanitizer build, several times slower, runs a part of its rounds.
inline int soak_rounds_from(const char* variable, int fallback) {
    if (const char* given = std::getenv(variable); given && *given) return std::max(1, std::atoi(given));
    if (const char* percent = std::getenv("ZEL_TEST_ROUNDS_PERCENT"); percent && *percent)
        return std::max(1, static_cast<int>(int64_t{fallback} * std::clamp(std::atoi(percent), 1, 100) / 100));
    return fallback;
}

}  // namespace zeltest
