/*
 * Fills, reshapes and compares the arrays the reference code works on; the random fills advance
 * one generator state, so the order of calls decides the values.
 */
#include "nn/reference/arr.h"

#include <cmath>
#include <limits>

namespace vocrit::ref {

Arr::Arr(int64_t n0, int64_t n1, int64_t n2, int64_t n3, double fill) : ne{n0, n1, n2, n3} {
    v.assign(static_cast<size_t>(n0 * n1 * n2 * n3), fill);
}

Arr Arr::reshaped(int64_t n0, int64_t n1, int64_t n2, int64_t n3) const {
    Arr r;
    r.ne[0] = n0;
    r.ne[1] = n1;
    r.ne[2] = n2;
    r.ne[3] = n3;
    r.v = v;
    // A mismatched element count keeps the requested shape but drops the data, so empty() reports
    // the failure: 6 values reshaped to 4 x 2 come back empty.
    if (n0 * n1 * n2 * n3 != size()) {
        r.v.clear();
    }
    return r;
}

Arr Rng::uniform(double scale, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
    std::uniform_real_distribution<double> dist(-scale, scale);
    Arr a(n0, n1, n2, n3);
    for (double & x : a.v) {
        x = dist(gen_);
    }
    return a;
}

Arr Rng::near_one(double scale, int64_t n0) {
    Arr a = uniform(scale, n0);
    for (double & x : a.v) {
        x += 1.0;
    }
    return a;
}

double max_abs_diff(const Arr & a, const Arr & b) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 4; ++i) {
        if (a.ne[i] != b.ne[i]) {
            return kInf;
        }
    }
    if (a.v.size() != b.v.size()) {
        return kInf;
    }
    double worst = 0.0;
    for (size_t i = 0; i < a.v.size(); ++i) {
        // Equality is tested first because inf - inf is NaN, which would make two matching
        // infinities count as different.
        if (a.v[i] == b.v[i]) {
            continue;  // also equal infinities
        }
        const double d = std::fabs(a.v[i] - b.v[i]);
        if (std::isnan(d)) {
            return kInf;
        }
        if (d > worst) {
            worst = d;
        }
    }
    return worst;
}

}  // namespace vocrit::ref
