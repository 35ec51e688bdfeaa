/*
 * Computes each operation with plain nested loops over doubles and returns a new array, except
 * softmax, which rewrites its row in place. Nothing is shared between calls, so larger references
 * chain them freely, feeding one result into the next. The first dimension varies fastest, so flat
 * indexing walks whole rows of it. The convolutions apply their kernels unflipped and get zero
 * padding by skipping source positions outside the input. Shapes are not checked: callers must
 * pass arrays that fit together.
 */
#include "nn/reference/ops.h"

#include <cmath>
#include <limits>

namespace vocrit::ref {

// The fastest dimension of x must equal w.ne[0]. The other dimensions are flattened into cols, so
// one loop serves sequences, batches and plain matrices alike.
Arr linear(const Arr & w, const Arr & x, const Arr * bias) {
    const int64_t in = w.ne[0];
    const int64_t out = w.ne[1];
    const int64_t cols = x.size() / in;
    Arr y(out, x.ne[1], x.ne[2], x.ne[3]);
    for (int64_t c = 0; c < cols; ++c) {
        for (int64_t o = 0; o < out; ++o) {
            // A null bias and an empty one both mean no bias, so callers may pass the address of
            // an optional array without testing it.
            double s = bias != nullptr && !bias->empty() ? bias->v[static_cast<size_t>(o)] : 0.0;
            for (int64_t i = 0; i < in; ++i) {
                s += w.v[static_cast<size_t>(o * in + i)] * x.v[static_cast<size_t>(c * in + i)];
            }
            y.v[static_cast<size_t>(c * out + o)] = s;
        }
    }
    return y;
}

// Each row along the fastest dimension is normalised by itself, with the same w and b applied to
// every row.
Arr layer_norm(const Arr & x, const Arr & w, const Arr * b, double eps) {
    const int64_t n = x.ne[0];
    Arr y = x;
    for (int64_t r = 0; r < x.size() / n; ++r) {
        double mean = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            mean += x.v[static_cast<size_t>(r * n + i)];
        }
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const double d = x.v[static_cast<size_t>(r * n + i)] - mean;
            var += d * d;
        }
        // The variance divides by n, not n - 1, and eps is added inside the root. For the row {1,
        // 3} the mean is 2 and the variance 1, giving about {-1, 1} before w and b. A constant row
        // has variance 0, and only a positive eps keeps inv finite.
        var /= static_cast<double>(n);
        const double inv = 1.0 / std::sqrt(var + eps);
        for (int64_t i = 0; i < n; ++i) {
            double v = (x.v[static_cast<size_t>(r * n + i)] - mean) * inv * w.v[static_cast<size_t>(i)];
            if (b != nullptr && !b->empty()) {
                v += b->v[static_cast<size_t>(i)];
            }
            y.v[static_cast<size_t>(r * n + i)] = v;
        }
    }
    return y;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }
double relu(double x) { return x > 0.0 ? x : 0.0; }

// Any function from double to double fits, including the three above, and the shape of x is kept.
Arr map(const Arr & x, double (*f)(double)) {
    Arr y = x;
    for (double & v : y.v) {
        v = f(v);
    }
    return y;
}

namespace {

// The result takes the shape of a, and only b is stretched. The larger operand must therefore come
// first, even for the commutative add and mul.
template <typename Op>
Arr broadcast_op(const Arr & a, const Arr & b, Op op) {
    Arr y = a;
    for (int64_t i3 = 0; i3 < a.ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < a.ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < a.ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < a.ne[0]; ++i0) {
                    y(i0, i1, i2, i3) = op(a(i0, i1, i2, i3), b.bcast(i0, i1, i2, i3));
                }
            }
        }
    }
    return y;
}

}  // namespace

Arr add(const Arr & a, const Arr & b) {
    return broadcast_op(a, b, [](double x, double y) { return x + y; });
}

Arr mul(const Arr & a, const Arr & b) {
    return broadcast_op(a, b, [](double x, double y) { return x * y; });
}

Arr scale(const Arr & a, double s) {
    Arr y = a;
    for (double & v : y.v) {
        v *= s;
    }
    return y;
}

// Subtracting the largest score first keeps exp from overflowing: {1000, 1000} becomes exp(0)
// twice and gives {0.5, 0.5}.
void softmax(std::vector<double> & row) {
    double mx = -std::numeric_limits<double>::infinity();
    for (double v : row) {
        mx = v > mx ? v : mx;
    }
    double sum = 0.0;
    for (double & v : row) {
        // The -inf test has to come before the subtraction, because in a row of only -inf the
        // maximum is -inf too, and -inf minus -inf is NaN.
        v = std::isinf(v) && v < 0 ? 0.0 : std::exp(v - mx);
        sum += v;
    }
    for (double & v : row) {
        v = sum > 0.0 ? v / sum : 0.0;  // a row with every score -inf attends to nothing
    }
}

// Expects an even channel count. With 6 channels C is 3, and output channel 1 is input channel 1
// times the sigmoid of channel 4.
Arr glu_channels(const Arr & x) {
    const int64_t C = x.ne[0] / 2;
    Arr y(C, x.ne[1], x.ne[2], x.ne[3]);
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3) {
        for (int64_t b = 0; b < x.ne[2]; ++b) {
            for (int64_t t = 0; t < x.ne[1]; ++t) {
                for (int64_t c = 0; c < C; ++c) {
                    y(c, t, b, i3) = x(c, t, b, i3) * sigmoid(x(c + C, t, b, i3));
                }
            }
        }
    }
    return y;
}

// Taps are read by flat index, so a kernel shaped [K, C] and one shaped [K, 1, C] give the same
// result. The output has three dimensions, so x must not use a fourth.
Arr depthwise_conv_time(const Arr & x, const Arr & k, int K, int pad_left, int pad_right) {
    const int64_t C = x.ne[0];
    const int64_t T = x.ne[1];
    // With T = 14, K = 11 and 5 frames of padding on each side this is 14 + 10 - 11 + 1 = 14, the
    // input length.
    const int64_t T_out = T + pad_left + pad_right - K + 1;
    Arr y(C, T_out, x.ne[2]);
    for (int64_t b = 0; b < x.ne[2]; ++b) {
        for (int64_t t = 0; t < T_out; ++t) {
            for (int64_t c = 0; c < C; ++c) {
                double s = 0.0;
                for (int j = 0; j < K; ++j) {
                    const int64_t src = t + j - pad_left;
                    // Padded frames are zero and would add nothing to the sum, so they are skipped
                    // instead of being stored.
                    if (src >= 0 && src < T) {
                        s += k.v[static_cast<size_t>(c * K + j)] * x(c, src, b);
                    }
                }
                y(c, t, b) = s;
            }
        }
    }
    return y;
}

Arr conv2d(const Arr & x, const Arr & k, int s, int pw_lo, int pw_hi, int ph_lo, int ph_hi) {
    const int64_t W = x.ne[0], H = x.ne[1], Cin = x.ne[2], N = x.ne[3];
    const int64_t KW = k.ne[0], KH = k.ne[1], Cout = k.ne[3];
    // The division rounds down, so a last step that does not fit whole is dropped. W = 5 with
    // padding 1 and 1, KW = 3 and s = 2 gives (5 + 2 - 3) / 2 + 1 = 3.
    const int64_t Wo = (W + pw_lo + pw_hi - KW) / s + 1;
    const int64_t Ho = (H + ph_lo + ph_hi - KH) / s + 1;
    Arr y(Wo, Ho, Cout, N);
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t co = 0; co < Cout; ++co) {
            for (int64_t oy = 0; oy < Ho; ++oy) {
                for (int64_t ox = 0; ox < Wo; ++ox) {
                    double acc = 0.0;
                    for (int64_t ci = 0; ci < Cin; ++ci) {
                        for (int64_t ky = 0; ky < KH; ++ky) {
                            for (int64_t kx = 0; kx < KW; ++kx) {
                                const int64_t ix = ox * s + kx - pw_lo;
                                const int64_t iy = oy * s + ky - ph_lo;
                                if (ix >= 0 && ix < W && iy >= 0 && iy < H) {
                                    acc += k(kx, ky, ci, co) * x(ix, iy, ci, n);
                                }
                            }
                        }
                    }
                    y(ox, oy, co, n) = acc;
                }
            }
        }
    }
    return y;
}

// Each channel is filtered by its own kernel and never mixes with another. The kernel sizes are
// arguments because k is read flat and its own shape is not consulted.
Arr depthwise_conv2d(const Arr & x, const Arr & k, int KW, int KH, int s, int pw_lo, int pw_hi, int ph_lo,
                     int ph_hi) {
    const int64_t W = x.ne[0], H = x.ne[1], C = x.ne[2], N = x.ne[3];
    const int64_t Wo = (W + pw_lo + pw_hi - KW) / s + 1;
    const int64_t Ho = (H + ph_lo + ph_hi - KH) / s + 1;
    Arr y(Wo, Ho, C, N);
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t oy = 0; oy < Ho; ++oy) {
                for (int64_t ox = 0; ox < Wo; ++ox) {
                    double acc = 0.0;
                    for (int64_t ky = 0; ky < KH; ++ky) {
                        for (int64_t kx = 0; kx < KW; ++kx) {
                            const int64_t ix = ox * s + kx - pw_lo;
                            const int64_t iy = oy * s + ky - ph_lo;
                            if (ix >= 0 && ix < W && iy >= 0 && iy < H) {
                                // The taps of channel c start at c * KH * KW. For a 3 x 3 kernel,
                                // channel 1, ky = 2 and kx = 0 give (3 + 2) * 3 = 15.
                                acc += k.v[static_cast<size_t>((c * KH + ky) * KW + kx)] * x(ix, iy, c, n);
                            }
                        }
                    }
                    y(ox, oy, c, n) = acc;
                }
            }
        }
    }
    return y;
}

// Time is the fastest dimension here and channels the second, the reverse of depthwise_conv_time.
// A [C, T, B] sequence needs transpose01 before and after.
Arr conv1d(const Arr & x, const Arr & k, int stride, int pad, int dilation) {
    const int64_t L = x.ne[0], Cin = x.ne[1], N = x.ne[2];
    const int64_t K = k.ne[0], Cout = k.ne[2];
    // A dilated kernel spans dilation * (K - 1) + 1 samples. L = 10, K = 3, dilation 2, pad 2 and
    // stride 1 give (10 + 4 - 4 - 1) / 1 + 1 = 10.
    const int64_t Lo = (L + 2 * pad - dilation * (K - 1) - 1) / stride + 1;
    Arr y(Lo, Cout, N);
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t co = 0; co < Cout; ++co) {
            for (int64_t o = 0; o < Lo; ++o) {
                double acc = 0.0;
                for (int64_t ci = 0; ci < Cin; ++ci) {
                    for (int64_t j = 0; j < K; ++j) {
                        const int64_t src = o * stride + j * dilation - pad;
                        if (src >= 0 && src < L) {
                            acc += k(j, ci, co) * x(src, ci, n);
                        }
                    }
                }
                y(o, co, n) = acc;
            }
        }
    }
    return y;
}

// Elements are copied into their new order, so flat indexing of the result is valid, unlike a view
// that only swaps strides.
Arr transpose01(const Arr & x) {
    Arr y(x.ne[1], x.ne[0], x.ne[2], x.ne[3]);
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < x.ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < x.ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < x.ne[0]; ++i0) {
                    y(i1, i0, i2, i3) = x(i0, i1, i2, i3);
                }
            }
        }
    }
    return y;
}

}  // namespace vocrit::ref
