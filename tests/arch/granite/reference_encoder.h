// Double-precision references the granite-family encoder tests share: file tensors as
// reference arrays, column softmax, the largest difference from a graph's output, and the
// pieces of one conformer block over the file's tensors as each family member names them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite/fixture_common.h"
#include "nn/reference/conformer.h"
#include "nn/reference/ops.h"

namespace vocrit::testing::granite_fixture {

// The values the fixture `f` writes for tensor `name`, as an array of the given shape.
template <class Fixture>
ref::Arr fixture_arr(const Fixture & f, const std::string & name, int64_t n0, int64_t n1 = 1, int64_t n2 = 1) {
    const std::vector<float> v = f.values(name);
    ref::Arr a(n0, n1, n2);
    EXPECT_EQ(static_cast<int64_t>(v.size()), a.size()) << name;
    for (size_t i = 0; i < v.size() && i < a.v.size(); ++i) a.v[i] = v[i];
    return a;
}

// Softmax over each column.
inline ref::Arr softmax_cols(const ref::Arr & x) {
    ref::Arr y = x;
    std::vector<double> row(static_cast<size_t>(x.ne[0]));
    for (int64_t t = 0; t < x.ne[1] * x.ne[2]; ++t) {
        for (int64_t c = 0; c < x.ne[0]; ++c) row[static_cast<size_t>(c)] = x.v[static_cast<size_t>(t * x.ne[0] + c)];
        ref::softmax(row);
        for (int64_t c = 0; c < x.ne[0]; ++c) y.v[static_cast<size_t>(t * x.ne[0] + c)] = row[static_cast<size_t>(c)];
    }
    return y;
}

// The largest element difference; infinite when the sizes differ or a value is not finite.
inline double max_diff(const std::vector<float> & a, const ref::Arr & b) {
    if (static_cast<int64_t>(a.size()) != b.size()) return std::numeric_limits<double>::infinity();
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(a[i] - b.v[i]);
        if (!std::isfinite(d)) return std::numeric_limits<double>::infinity();  // NaN included
        m = std::max(m, d);
    }
    return m;
}

// A file tensor by name and shape.
using ArrOf = std::function<ref::Arr(const std::string & name, int64_t n0, int64_t n1)>;

// The pieces of the conformer block at `p` ("enc.blocks.<i>."): width E, feed-forward inner
// width F, convolution inner width C with a depthwise kernel K; tensors named as `n` says.
struct ConformerBlockRef {
    ArrOf arr;
    std::string p;
    BlockNames n;
    int E, F, C, K;

    std::string part(const std::string & module, const std::string & name) const {
        return p + module + std::string(1, n.sep) + name;
    }
    // The half feed-forward `ff` ("ff1" or "ff2") with its residual.
    ref::Arr half_ff(const ref::Arr & z, const std::string & ff) const {
        return ref::macaron(z, arr(p + "norm_" + ff + ".weight", E, 1), arr(p + "norm_" + ff + ".bias", E, 1),
                            arr(part(ff, n.ff_in) + ".weight", E, F), arr(part(ff, n.ff_in) + ".bias", F, 1),
                            arr(part(ff, n.ff_out) + ".weight", F, E), arr(part(ff, n.ff_out) + ".bias", E, 1));
    }
    // Block-local relative-position attention (H heads of width d) with its residual.
    ref::Arr attention(const ref::Arr & z, int H, int d, int max_pos, int S, int nb,
                       const std::function<int64_t(int64_t, int64_t)> & row_of, const ref::Arr & mask) const {
        ref::ShawWeights sw{arr(p + "norm_attn.weight", E, 1), arr(p + "norm_attn.bias", E, 1),
                            arr(part("attn", "q.weight"), E, E),  arr(part("attn", "kv.weight"), E, 2 * E),
                            arr(part("attn", "rel_pos_emb.weight"), d, 2 * max_pos + 1),
                            arr(part("attn", "out.weight"), E, E), arr(part("attn", "out.bias"), E, 1)};
        return ref::add(z, ref::shaw_block_attn(z, sw, H, d, S, nb, 1e-5, row_of, mask));
    }
    // The convolution module's output (batch norm folded), without the residual.
    ref::Arr conv_branch(const ref::Arr & z) const {
        ref::BlockWeights bw;
        bw.pw1_w = arr(part("conv", "pointwise1.weight"), E, 2 * C);
        bw.pw1_b = arr(part("conv", "pointwise1.bias"), 2 * C, 1);
        bw.dw_w = arr(part("conv", "depthwise.weight"), K, C);
        bw.pw2_w = arr(part("conv", "pointwise2.weight"), C, E);
        bw.pw2_b = arr(part("conv", "pointwise2.bias"), E, 1);
        const ref::Arr bn_w = arr(part("conv", "bn.weight"), C, 1), bn_b = arr(part("conv", "bn.bias"), C, 1);
        const ref::Arr mean = arr(part("conv", "bn.running_mean"), C, 1);
        const ref::Arr var = arr(part("conv", "bn.running_var"), C, 1);
        bw.bn_scale = ref::Arr(C);
        bw.bn_shift = ref::Arr(C);
        for (int c = 0; c < C; ++c) {
            bw.bn_scale(c) = bn_w(c) / std::sqrt(var(c) + 1e-5);
            bw.bn_shift(c) = bn_b(c) - mean(c) * bw.bn_scale(c);
        }
        const ref::Arr cn_b = arr(p + "norm_conv.bias", E, 1);
        ref::ConvConfig cc;
        cc.K = K;
        return ref::conv_module(ref::layer_norm(z, arr(p + "norm_conv.weight", E, 1), &cn_b, 1e-5), bw, cc);
    }
    // The block's output norm.
    ref::Arr out_norm(const ref::Arr & z) const {
        const ref::Arr b = arr(p + n.out_norm + ".bias", E, 1);
        return ref::layer_norm(z, arr(p + n.out_norm + ".weight", E, 1), &b, 1e-5);
    }
};

}  // namespace vocrit::testing::granite_fixture
