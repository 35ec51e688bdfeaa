// Deterministic weights for the tiny FastConformer model files (parakeet, sortformer): each
// tensor's values come from the fixture's seed and the tensor's name, so that a tensor keeps
// its values when others are added, omitted or replaced.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vocrit::testing {

// How a tensor's values are drawn: matrices scaled by their fan-in, norm scales near 1, small
// offsets near 0, strictly positive values (running variances).
enum class SeededInit { matrix, norm_w, small, positive };

// FNV-1a of the name.
inline uint32_t seeded_name_hash(const std::string & s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

// The values of tensor `name` with dimensions ne (innermost first).
inline std::vector<float> seeded_values(const std::string & name, uint32_t seed, const std::vector<int64_t> & ne,
                                        SeededInit init) {
    int64_t n = 1;
    for (int64_t e : ne) {
        n *= e;
    }
    std::mt19937 rng(seed * 7919u + seeded_name_hash(name));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Matrices scaled by their fan-in keep activations of order one through the blocks.
    const float fan_in = ne.size() >= 2 && n > 0 ? static_cast<float>(n / ne.back()) : 1.0f;
    std::vector<float> v(static_cast<size_t>(n));
    for (float & x : v) {
        switch (init) {
            case SeededInit::matrix: x = u(rng) / std::sqrt(fan_in); break;
            case SeededInit::norm_w: x = 1.0f + 0.1f * u(rng); break;
            case SeededInit::small: x = 0.1f * u(rng); break;
            case SeededInit::positive: x = 1.0f + 0.5f * u(rng); break;
        }
    }
    return v;
}

}  // namespace vocrit::testing
