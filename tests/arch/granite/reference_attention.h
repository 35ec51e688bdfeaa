// Double-precision references the granite-family projector tests share.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "nn/reference/ops.h"

namespace vocrit::testing::granite_fixture {

// Multi-head attention without a mask over columns: q [P, Nq], k and v [P, Nk].
inline ref::Arr ref_mha(const ref::Arr & q, const ref::Arr & k, const ref::Arr & v, int H) {
    const int64_t P = q.ne[0], d = P / H;
    ref::Arr out(P, q.ne[1]);
    std::vector<double> row(static_cast<size_t>(k.ne[1]));
    for (int h = 0; h < H; ++h)
        for (int64_t i = 0; i < q.ne[1]; ++i) {
            for (int64_t j = 0; j < k.ne[1]; ++j) {
                double s = 0;
                for (int64_t e = 0; e < d; ++e) s += q(h * d + e, i) * k(h * d + e, j);
                row[static_cast<size_t>(j)] = s / std::sqrt(static_cast<double>(d));
            }
            ref::softmax(row);
            for (int64_t e = 0; e < d; ++e) {
                double acc = 0;
                for (int64_t j = 0; j < k.ne[1]; ++j) acc += row[static_cast<size_t>(j)] * v(h * d + e, j);
                out(h * d + e, i) = acc;
            }
        }
    return out;
}

// GELU in its exact (erf) form.
inline double gelu_erf(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

}  // namespace vocrit::testing::granite_fixture
