// Passes over one row of logits, the host work of every decoding step: the largest value, the
// largest finite value, and sums of exponentials in double precision. A row is the whole
// vocabulary (51865 values), so each pass is written for the vector unit: exp is evaluated by
// a double-precision polynomial within a few units in the last place of the library's, and
// sums run over lanes of doubles; what the callers make of them (a log-probability in single
// precision, a sampled id) comes out as with one exp call per value.
#pragma once

#include <cstddef>

namespace vocrit::whisper {

// The largest value of v[0, n), NaN left out; -infinity when there is none.
float max_value(const float * v, size_t n);

// The first index of the largest value, ties keeping the lowest index; NaN never replaces a
// candidate, and a NaN first value stays the answer (as a scan with "greater than" gives).
// 0 for n < 2.
size_t first_max_index(const float * v, size_t n);

// The same, with the largest value of v[0, n) (as max_value gives it) in *top.
size_t first_max_index(const float * v, size_t n, float * top);

// The largest finite value of v[0, n) scaled by k (k * v[i] formed in single precision);
// -infinity when none is finite.
float max_finite_scaled(const float * v, size_t n, float k);

// Sum of exp((double)(k * v[i]) - m) over the i whose k * v[i] is finite (m finite, at least
// every such value).
double sum_exp_shifted(const float * v, size_t n, float k, float m);

// w[i] = exp(((double)v[i] - m) / t) for finite v[i], else 0 (m finite, t > 0).
void exp_weights(const float * v, size_t n, float m, float t, double * w);

// The softmax probability of v[id] over the finite values of v[0, n) (in double precision,
// returned in single); 0 when v[id] or every value is not finite.
float softmax_prob(const float * v, size_t n, size_t id);

}  // namespace vocrit::whisper
