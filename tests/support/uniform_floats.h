// Seeded uniform values and element counts for the tiny model files the fixtures write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vocrit::testing {

// n values drawn uniformly from [lo, hi) by a Mersenne twister seeded with seed.
inline std::vector<float> uniform_floats(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto & x : v) x = d(rng);
    return v;
}

// The number of elements of a tensor with dimensions ne.
inline size_t element_count(const std::vector<int64_t> & ne) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    return n;
}

}  // namespace vocrit::testing
