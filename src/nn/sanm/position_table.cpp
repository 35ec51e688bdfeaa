/*
 * Computes the table in double precision and stores it as float, with one geometric series of
 * frequencies shared by the rows.
 */
#include <cmath>

#include "nn/sanm/sanm.h"

namespace vocrit::sanm {

void build_sinusoidal_pe(std::vector<float> & out, int D, int T) {
    out.assign(T > 0 && D > 0 ? static_cast<size_t>(T) * static_cast<size_t>(D) : 0, 0.0f);
    if (D < 4 || T <= 0) {
        return;
    }
    // D >= 4 keeps h - 1 above zero for the division below. An odd D leaves its last column zero:
    // D = 5 gives h = 2 and fills columns 0 to 3.
    const int h = D / 2;
    constexpr double kLog10000 = 9.210340371976184;
    std::vector<double> inv(static_cast<size_t>(h));
    for (int i = 0; i < h; ++i) {
        inv[static_cast<size_t>(i)] = std::exp(-static_cast<double>(i) * kLog10000 / static_cast<double>(h - 1));
    }
    for (int t = 0; t < T; ++t) {
        const double p = static_cast<double>(t) + 1.0;  // positions start at 1
        float * row = out.data() + static_cast<size_t>(t) * static_cast<size_t>(D);
        for (int i = 0; i < h; ++i) {
            row[i] = static_cast<float>(std::sin(p * inv[static_cast<size_t>(i)]));
            row[h + i] = static_cast<float>(std::cos(p * inv[static_cast<size_t>(i)]));
        }
    }
}

}  // namespace vocrit::sanm
