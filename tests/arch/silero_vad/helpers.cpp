/*
 * Synthesises the test signal at 16000 samples a second, mixing a tone of changing pitch with
 * seeded noise.
 */
#include "arch/silero_vad/helpers.h"

#include <cmath>

#include "support/random_floats.h"

namespace vocrit::testing {

std::vector<float> test_audio(size_t n_samples, uint32_t seed) {
    const std::vector<float> noise = random_floats(n_samples, seed, 0.2f);
    std::vector<float> s(n_samples);
    double phase = 0.0;
    for (size_t i = 0; i < n_samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // Summing the phase keeps the tone continuous while its frequency moves between 50 and 350
        // Hz.
        phase += 2.0 * 3.14159265358979 * (200.0 + 150.0 * std::sin(3.0 * t)) / 16000.0;
        const bool voiced = std::fmod(t, 0.7) < 0.45;
        s[i] = static_cast<float>((voiced ? 0.5 * std::sin(phase) : 0.0) + (voiced ? 1.0 : 0.1) * noise[i]);
    }
    return s;
}

}  // namespace vocrit::testing
