/*
 * Computes rotary attention as two independent steps in plain loops. rope_neox turns pairs of
 * dimensions within each head by an angle that grows with position; self_attention then scores
 * queries against keys, normalises each query's row and mixes the values. Neither applies a
 * projection, so callers pass projected tensors, and D must be divisible by H.
 */
#include "nn/reference/attention.h"

#include <cmath>
#include <vector>

#include "nn/reference/ops.h"

namespace vocrit::ref {

Arr rope_neox(const Arr & x, int H, double base) {
    const int64_t D = x.ne[0], T = x.ne[1], B = x.ne[2];
    const int64_t d = D / H;
    const int64_t half = d / 2;
    // Starting from a copy carries over any dimension without a partner, such as the last one of a
    // head when d is odd.
    Arr y = x;
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t h = 0; h < H; ++h) {
                for (int64_t i = 0; i < half; ++i) {
                    // With d = 4 and base 10000, pair 0 turns by t and pair 1 by t / 100; position
                    // 0 stays unrotated.
                    const double theta = static_cast<double>(t) * std::pow(base, -2.0 * static_cast<double>(i) / d);
                    const double x0 = x(h * d + i, t, b);
                    const double x1 = x(h * d + i + half, t, b);
                    y(h * d + i, t, b) = x0 * std::cos(theta) - x1 * std::sin(theta);
                    y(h * d + i + half, t, b) = x0 * std::sin(theta) + x1 * std::cos(theta);
                }
            }
        }
    }
    return y;
}

Arr self_attention(const Arr & q, const Arr & k, const Arr & v, int H, const Arr * key_pad) {
    const int64_t D = q.ne[0], T = q.ne[1], B = q.ne[2];
    const int64_t d = D / H;
    const double scale = 1.0 / std::sqrt(static_cast<double>(d));
    Arr out(D, T, B);
    std::vector<double> row(static_cast<size_t>(T));
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t tq = 0; tq < T; ++tq) {
                for (int64_t tk = 0; tk < T; ++tk) {
                    double s = 0.0;
                    for (int64_t j = 0; j < d; ++j) s += q(h * d + j, tq, b) * k(h * d + j, tk, b);
                    s *= scale;
                    // The pad term is added after scaling, so finite values act at full size; -inf
                    // gives that key zero weight.
                    if (key_pad != nullptr) s += key_pad->bcast(tk, 0, 0, b);
                    row[static_cast<size_t>(tk)] = s;
                }
                softmax(row);
                for (int64_t j = 0; j < d; ++j) {
                    double acc = 0.0;
                    for (int64_t tk = 0; tk < T; ++tk) acc += row[static_cast<size_t>(tk)] * v(h * d + j, tk, b);
                    out(h * d + j, tq, b) = acc;
                }
            }
        }
    }
    return out;
}

}  // namespace vocrit::ref
