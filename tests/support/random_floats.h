// Deterministic pseudo-random values for test signals and weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vocrit::testing {

// `n` values drawn uniformly from [-scale, scale] by a Mersenne twister seeded with `seed`:
// the same seed gives the same values on every platform.
inline std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto & x : v) {
        x = dist(rng);
    }
    return v;
}

// `n` values in [-amp, amp) from a 32-bit linear congruential generator seeded with `seed`:
// cheap for large operands, and the same on every platform.
inline std::vector<float> lcg_floats(size_t n, uint32_t seed, float amp) {
    std::vector<float> v(n);
    for (float & f : v) {
        seed = seed * 1664525u + 1013904223u;
        f = (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f) * amp;
    }
    return v;
}

}  // namespace vocrit::testing
