#include "arch/whisper/logit_sums.h"
#include "core/backend/cpu_isa.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// The vector helpers pass whole vectors by value inside this file only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vocrit::whisper {

namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// x86-64 builds target the baseline instruction set; GCC also compiles the passes for 512-bit
// vector units, taken when the CPU has them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOCRIT_WIDE_ROWS 1
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,bmi2")
namespace wide {
#include "arch/whisper/logit_rows.inc"
}  // namespace wide
#pragma GCC pop_options
#endif

namespace base {
#include "arch/whisper/logit_rows.inc"
}  // namespace base

#if defined(VOCRIT_WIDE_ROWS)
const bool k_wide = vocrit::kernel_isa_has(vocrit::cpu_isa::avx512);
#define VOCRIT_ROWS(call) (k_wide ? wide::call : base::call)
#else
#define VOCRIT_ROWS(call) (base::call)
#endif

}  // namespace

float max_value(const float * v, size_t n) { return VOCRIT_ROWS(max_value(v, n)); }

size_t first_max_index(const float * v, size_t n, float * top) { return VOCRIT_ROWS(first_max_index(v, n, top)); }

size_t first_max_index(const float * v, size_t n) {
    float top;
    return first_max_index(v, n, &top);
}

float max_finite_scaled(const float * v, size_t n, float k) { return VOCRIT_ROWS(max_finite_scaled(v, n, k)); }

double sum_exp_shifted(const float * v, size_t n, float k, float m) {
    return VOCRIT_ROWS(sum_exp_shifted(v, n, k, m));
}

void exp_weights(const float * v, size_t n, float m, float t, double * w) {
    VOCRIT_ROWS(exp_weights(v, n, m, t, w));
}

float softmax_prob(const float * v, size_t n, size_t id) {
    const float m = max_finite_scaled(v, n, 1.0f);
    if (id >= n || !std::isfinite(m) || !std::isfinite(v[id])) return 0.0f;
    const double s = sum_exp_shifted(v, n, 1.0f, m);
    return s > 0.0 ? static_cast<float>(std::exp(static_cast<double>(v[id]) - m) / s) : 0.0f;
}

}  // namespace vocrit::whisper
