// A small dense array of doubles in ggml's dimension order (fastest first), the value type
// of the reference implementations.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace vocrit::ref {

struct Arr {
    int64_t ne[4] = {0, 1, 1, 1};
    std::vector<double> v;

    Arr() = default;
    explicit Arr(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1, double fill = 0.0);

    bool empty() const { return v.empty(); }
    int64_t size() const { return static_cast<int64_t>(v.size()); }
    int64_t index(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) const {
        return ((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0;
    }
    double & operator()(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
        return v[static_cast<size_t>(index(i0, i1, i2, i3))];
    }
    double operator()(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) const {
        return v[static_cast<size_t>(index(i0, i1, i2, i3))];
    }
    // Value at (i0..i3) of an array broadcast (ggml's repeat rule) over a larger shape.
    double bcast(int64_t i0, int64_t i1, int64_t i2, int64_t i3) const {
        return (*this)(i0 % ne[0], i1 % ne[1], i2 % ne[2], i3 % ne[3]);
    }
    Arr reshaped(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) const;
};

// Deterministic uniform values in [-scale, scale].
class Rng {
public:
    explicit Rng(uint32_t seed) : gen_(seed) {}
    Arr uniform(double scale, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1);
    // 1 + uniform(scale): a norm weight or a batch-norm scale near one.
    Arr near_one(double scale, int64_t n0);

private:
    std::mt19937 gen_;
};

// The largest |a - b| (inf when shapes differ; NaN anywhere counts as inf).
double max_abs_diff(const Arr & a, const Arr & b);

}  // namespace vocrit::ref
