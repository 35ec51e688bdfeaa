// Plain double-precision loops for the operations the graph builders are made of, written
// from their formulas. Sequences are [C, T, B] (channels fastest) unless stated.
#pragma once

#include <vector>

#include "nn/reference/arr.h"

namespace vocrit::ref {

// y[o, t, b] = sum_i w[i, o] x[i, t, b] (+ bias[o]); w is [in, out] as ggml_mul_mat(w, x).
Arr linear(const Arr & w, const Arr & x, const Arr * bias = nullptr);

// (x - mean) / sqrt(var + eps) * w (+ b) over the fastest dimension.
Arr layer_norm(const Arr & x, const Arr & w, const Arr * b, double eps);

double sigmoid(double x);
double silu(double x);
double relu(double x);
Arr map(const Arr & x, double (*f)(double));
Arr add(const Arr & a, const Arr & b);           // b broadcast over a
Arr mul(const Arr & a, const Arr & b);           // b broadcast over a
Arr scale(const Arr & a, double s);

// Softmax of one row in place; -inf entries get probability 0 (a row of only -inf, all 0).
void softmax(std::vector<double> & row);

// GLU over channels: x [2C, T, B] -> first C channels times sigmoid of the last C.
Arr glu_channels(const Arr & x);

// Depthwise convolution along time of x [C, T, B] with kernel k (tap-fastest: k[tap + K·c]),
// stride 1, pad_left / pad_right zero frames -> [C, T + pl + pr - K + 1, B].
Arr depthwise_conv_time(const Arr & x, const Arr & k, int K, int pad_left, int pad_right);

// Full 2-D convolution: x [W, H, Cin, N], k [KW, KH, Cin, Cout], stride s on both axes,
// zero padding lo/hi per axis -> [W', H', Cout, N].
Arr conv2d(const Arr & x, const Arr & k, int s, int pw_lo, int pw_hi, int ph_lo, int ph_hi);

// Depthwise 2-D convolution: x [W, H, C, N], k with KW·KH taps per channel (tap-fastest).
Arr depthwise_conv2d(const Arr & x, const Arr & k, int KW, int KH, int s, int pw_lo, int pw_hi, int ph_lo,
                     int ph_hi);

// 1-D convolution of x [L, Cin, N] (time fastest) with k [K, Cin, Cout]: stride, symmetric
// padding, dilation -> [L', Cout, N].
Arr conv1d(const Arr & x, const Arr & k, int stride, int pad, int dilation);

// [a, b, ...] -> [b, a, ...]
Arr transpose01(const Arr & x);

}  // namespace vocrit::ref
