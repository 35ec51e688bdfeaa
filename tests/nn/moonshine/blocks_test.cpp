// The Moonshine family's shared blocks against plain host arithmetic: the SwiGLU half order,
// attention over padded heads, the partial rotation, and the cache's sizes and release.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "nn/moonshine/block_weights.h"
#include "nn/moonshine/moonshine.h"

namespace vocrit::moonshine {
namespace {

// Each test writes inputs directly into tensors that own their memory, runs a block on one thread
// and compares the output with plain loops or with a second way of building the same result. The
// context holds tensors, graph and work memory together, so it must stay alive until the results
// have been copied out. The cache tests also need a CPU backend, whose buffers have to be released
// before the backend itself.
struct Ctx {
    ggml_context * ctx = nullptr;
    Ctx() {
        ggml_init_params ip = {};
        ip.mem_size = 16u << 20;
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
    // Sizes are in ggml order with the innermost first. The values are copied without a length
    // check, so v must match the product of ne.
    ggml_tensor * f32(std::vector<int64_t> ne, const std::vector<float> & v) {
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        std::copy(v.begin(), v.end(), static_cast<float *>(t->data));
        return t;
    }
    // Returns a copy, so the values outlive the context. The output is read as one flat run of
    // floats and therefore has to be contiguous F32.
    std::vector<float> compute(ggml_tensor * out) {
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 1), GGML_STATUS_SUCCESS);
        const float * p = static_cast<const float *>(out->data);
        return std::vector<float>(p, p + ggml_nelements(out));
    }
};

// A fixed seed makes the values repeatable. Callers give each tensor its own seed, since equal
// contents would hide swapped arguments.
std::vector<float> rnd(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto & x : v) x = d(g);
    return v;
}

TEST(MoonshineBlocks, SwigluTakesTheValueHalfFirstAndGatesWithTheSecond) {
    const int D = 4, F = 3, T = 2;
    const auto x = rnd(D * T, 1), w1 = rnd(D * 2 * F, 2), b1 = rnd(2 * F, 3), w2 = rnd(F * D, 4), b2 = rnd(D, 5);
    Ctx c;
    ggml_tensor * out = ffn_decoder_swiglu(c.ctx, {c.f32({D, T}, x)}, c.f32({D, 2 * F}, w1), c.f32({2 * F}, b1),
                                           c.f32({F, D}, w2), c.f32({D}, b2), F, nullptr);
    const auto got = c.compute(out);
    for (int t = 0; t < T; ++t) {
        // The first projection yields 2 * F = 6 values: entries 0 to 2 are the value half and 3 to
        // 5 the gate half.
        std::vector<double> g(2 * F);
        for (int r = 0; r < 2 * F; ++r) {
            double s = b1[r];
            // Row r of the weight holds D consecutive input factors, because the input width is
            // the innermost dimension.
            for (int i = 0; i < D; ++i) s += w1[r * D + i] * x[t * D + i];
            g[r] = s;
        }
        for (int o = 0; o < D; ++o) {
            double s = b2[o];
            for (int j = 0; j < F; ++j) {
                const double value = g[j], gate = g[F + j];
                // The gate passes through SiLU, x / (1 + exp(-x)), and the value half does not.
                // Exchanging the halves would therefore change the sum, which is what the test
                // relies on.
                s += w2[o * F + j] * (gate / (1.0 + std::exp(-gate))) * value;
            }
            EXPECT_NEAR(got[t * D + o], s, 1e-4) << "t=" << t << " o=" << o;
        }
    }
    // Without biases the block still builds (both are optional).
    Ctx c2;
    EXPECT_NE(ffn_decoder_swiglu(c2.ctx, {c2.f32({D, T}, x)}, c2.f32({D, 2 * F}, w1), nullptr, c2.f32({F, D}, w2),
                                 nullptr, F, nullptr),
              nullptr);
}

// Plain attention of q [hd, Tq, H] over k, v [hd, Tk, H] → [hd·H, Tq].
std::vector<double> reference_attention(const std::vector<float> & q, const std::vector<float> & k,
                                        const std::vector<float> & v, int hd, int Tq, int Tk, int H, float scale,
                                        const std::vector<float> * mask) {
    std::vector<double> out(static_cast<size_t>(hd * H * Tq));
    for (int h = 0; h < H; ++h)
        for (int i = 0; i < Tq; ++i) {
            std::vector<double> s(Tk);
            // Starts below any score that can occur here. Masked scores of minus infinity do not
            // raise it.
            double mx = -1e300;
            for (int j = 0; j < Tk; ++j) {
                double d = 0;
                // Vectors lie head by head, then by position, so element e of query i in head h is
                // at (h * Tq + i) * hd + e.
                for (int e = 0; e < hd; ++e) d += q[(h * Tq + i) * hd + e] * k[(h * Tk + j) * hd + e];
                s[j] = d * scale + (mask != nullptr ? (*mask)[i * Tk + j] : 0.0);
                mx = std::max(mx, s[j]);
            }
            double z = 0;
            // Each score is replaced by its exponential while the sum is formed. Subtracting the
            // maximum makes the largest term 1, so z is at least 1 and nothing overflows; a masked
            // key contributes 0.
            for (auto & e : s) z += (e = std::exp(e - mx));
            for (int e = 0; e < hd; ++e) {
                double a = 0;
                for (int j = 0; j < Tk; ++j) a += s[j] / z * v[(h * Tk + j) * hd + e];
                // The output puts the heads of one query side by side. With hd = 6 and H = 2,
                // query 1 of head 1 starts at (1 * 2 + 1) * 6 = 18.
                out[(i * H + h) * hd + e] = a;
            }
        }
    return out;
}

TEST(MoonshineBlocks, PaddedHeadsGiveThePlainAttention) {
    const int hd = 6, Tq = 3, Tk = 5, H = 2;
    // The scale follows the real head width of 6. Zeros added up to 8 or 16 leave the dot products
    // unchanged, so the padded width must not enter here.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const auto q = rnd(hd * Tq * H, 11), k = rnd(hd * Tk * H, 12), v = rnd(hd * Tk * H, 13);
    std::vector<float> mask(Tq * Tk, 0.0f);
    // Query i may look at keys 0 to i + 2: query 0 loses keys 3 and 4, query 1 loses key 4, and
    // query 2 sees everything.
    for (int i = 0; i < Tq; ++i)
        for (int j = i + 3; j < Tk; ++j) mask[i * Tk + j] = -INFINITY;
    // A padded width equal to hd is the case without padding. Together with the wider ones, each
    // runs through both attention forms, with and without a mask.
    for (bool flash : {false, true})
        for (int padded : {hd, 8, 16})
            for (bool masked : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "flash=" << flash << " padded=" << padded << " mask=" << masked);
                Ctx c;
                ggml_tensor * m = nullptr;
                if (masked) {
                    // ggml's flash attention reads its mask as F16 on the CPU, and minus infinity
                    // survives the conversion.
                    m = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, Tk, Tq);
                    ggml_fp32_to_fp16_row(mask.data(), static_cast<ggml_fp16_t *>(m->data), Tq * Tk);
                }
                ggml_tensor * out = attend_padded(c.ctx, c.f32({hd, Tq, H}, q), c.f32({hd, Tk, H}, k),
                                                  c.f32({hd, Tk, H}, v), m, scale, padded, flash);
                // The padding has to be gone from the output, so the width is hd * H = 12 whatever
                // the padded size was.
                ASSERT_EQ(out->ne[0], hd * H);
                ASSERT_EQ(out->ne[1], Tq);
                const auto got = c.compute(out);
                const auto want = reference_attention(q, k, v, hd, Tq, Tk, H, scale, masked ? &mask : nullptr);
                for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-3) << i;
            }
}

TEST(MoonshineBlocks, PartialRotationTurnsOnlyTheFirstPairs) {
    // Six of the eight values rotate: pairs 0/1, 2/3 and 4/5 turn, and pair 6/7 must come through
    // unchanged.
    const int hd = 8, H = 1, T = 3, n_rot = 6;
    const float theta = 10000.0f;
    const auto x = rnd(hd * H * T, 21);
    Ctx c;
    ggml_tensor * pos = ggml_new_tensor_1d(c.ctx, GGML_TYPE_I32, T);
    // Positions start at 2, so a block that counted from zero instead of reading pos would give
    // other angles.
    for (int i = 0; i < T; ++i) static_cast<int32_t *>(pos->data)[i] = i + 2;
    const auto got = c.compute(rope_partial(c.ctx, c.f32({hd, H, T}, x), pos, n_rot, theta));
    for (int t = 0; t < T; ++t) {
        const double p = t + 2;
        for (int i = 0; i < hd; i += 2) {
            const float a = x[t * hd + i], b = x[t * hd + i + 1];
            double ea = a, eb = b;
            if (i < n_rot) {  // adjacent pairs, frequency theta^(-i/n_rot)
                // The exponent is divided by n_rot and not by the head width. For i = 2 the
                // frequency is 10000^(-1/3), about 0.0464, so position 2 turns the pair by about
                // 0.093 radians.
                const double ang = p * std::pow(theta, -static_cast<double>(i) / n_rot);
                ea = a * std::cos(ang) - b * std::sin(ang);
                eb = a * std::sin(ang) + b * std::cos(ang);
            }
            EXPECT_NEAR(got[t * hd + i], ea, 1e-4) << t << "," << i;
            EXPECT_NEAR(got[t * hd + i + 1], eb, 1e-4) << t << "," << i;
        }
    }
    Ctx c2;
    ggml_tensor * same = c2.f32({hd, H, T}, x);
    // With nothing to rotate, the input tensor itself comes back, not a copy.
    EXPECT_EQ(rope_partial(c2.ctx, same, pos, 0, theta), same);
}

// The self-attention over q, k, v from one product over the fused weights (views whose columns
// lie apart) gives the separate products' outputs and cache rows to the bit: tokens written
// from n_past on and one token per sequence at named rows; no, partial and full rotation;
// plain and padded heads.
TEST(MoonshineBlocks, FusedSelfProjectionsGiveTheSeparateProjectionsResults) {
    const int H = 2, hd = 4, D = H * hd, cols = 3;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    const auto wq = rnd(D * D, 31), wk = rnd(D * D, 32), wv = rnd(D * D, 33), x = rnd(D * cols, 34);
    struct Case {
        int n_rot, padded;
        bool batched;
    };
    // With a head width of 4, n_rot values of 0, 2 and 4 mean no, partial and full rotation. A
    // padded width of 8 doubles the head, and 0 leaves it plain.
    for (const Case cs : {Case{0, 0, false}, Case{2, 0, false}, Case{4, 0, true}, Case{2, 8, true}, Case{4, 8, false}}) {
        std::vector<std::vector<float>> got[2];
        for (int fused = 0; fused < 2; ++fused) {
            Ctx c;
            MoonshineDecBlock b;
            if (fused == 1) {
                // The matrices are joined row after row, so q takes rows 0 to 7, k rows 8 to 15
                // and v rows 16 to 23 of the 24.
                std::vector<float> all = wq;
                all.insert(all.end(), wk.begin(), wk.end());
                all.insert(all.end(), wv.begin(), wv.end());
                b.self_qkv = c.f32({D, 3 * D}, all);
                // The views step by the fused tensor's own row stride and start 0, D and 2 * D
                // rows into it, in the order in which the data was joined.
                b.self_q = ggml_view_2d(c.ctx, b.self_qkv, D, D, b.self_qkv->nb[1], 0);
                b.self_k = ggml_view_2d(c.ctx, b.self_qkv, D, D, b.self_qkv->nb[1], D * b.self_qkv->nb[1]);
                b.self_v = ggml_view_2d(c.ctx, b.self_qkv, D, D, b.self_qkv->nb[1], 2 * D * b.self_qkv->nb[1]);
            } else {
                b.self_q = c.f32({D, D}, wq);
                b.self_k = c.f32({D, D}, wk);
                b.self_v = c.f32({D, D}, wv);
            }
            ggml_tensor * pos = ggml_new_tensor_1d(c.ctx, GGML_TYPE_I32, cols);
            for (int i = 0; i < cols; ++i) static_cast<int32_t *>(pos->data)[i] = i + 1;
            const SelfQkv p = self_qkv(c.ctx, b, {c.f32({D, cols}, x)}, H, pos, cs.n_rot, 10000.0f);
            MoonshineKvCache cache;
            // The same three columns serve as three sequences of one token each when batched, and
            // otherwise as three tokens of one sequence.
            const int n_seq = cs.batched ? cols : 1;
            // Room for 4 self positions and 2 encoder positions, width 8, one layer.
            ASSERT_TRUE(kv_cache_init_batched(cache, cpu, 4, 2, D, 1, n_seq, GGML_TYPE_F32));
            // The caches are compared as a whole, including rows that this step does not write.
            // Without clearing, those would hold leftover memory and the two runs could differ.
            ggml_backend_buffer_clear(cache.buffer, 0);
            ggml_tensor * idx = nullptr;
            if (cs.batched) {
                idx = ggml_new_tensor_2d(c.ctx, GGML_TYPE_I64, 1, n_seq);
                for (int i = 0; i < n_seq; ++i) static_cast<int64_t *>(idx->data)[i] = i;
            }
            ggml_cgraph * gf = ggml_new_graph(c.ctx);
            const int T = cs.batched ? 1 : cols;
            // The factor 0.5 is 1 / sqrt(4) for the real head width, and stays the same for padded
            // heads.
            ggml_tensor * o = self_attend_cached(c.ctx, gf, p.q, p.k, p.v, cache, 0, H, T, n_seq, 0, cs.batched ? 3 : 4,
                                                 idx, nullptr, 0.5f, cs.padded, false);
            ggml_build_forward_expand(gf, o);
            ASSERT_EQ(ggml_graph_compute_with_ctx(c.ctx, gf, 1), GGML_STATUS_SUCCESS);
            // Output, keys and values are copied out here because the cache is freed at the end of
            // the pass. Its tensors can be read directly since they live in CPU memory.
            for (ggml_tensor * t : {o, cache.self_k, cache.self_v}) {
                const float * d = static_cast<const float *>(t->data);
                got[fused].emplace_back(d, d + ggml_nelements(t));
            }
            cache.free();
        }
        for (size_t i = 0; i < got[0].size(); ++i) {
            // Exact equality is intended: both ways must do the same arithmetic, so a tolerance
            // would hide a difference. Index 0 is the attention output, 1 the cached keys and 2
            // the cached values.
            EXPECT_EQ(got[0][i], got[1][i]) << "rot " << cs.n_rot << " padded " << cs.padded << " batched "
                                            << cs.batched << " output " << i;
        }
    }
    ggml_backend_free(cpu);
}

TEST(MoonshineBlocks, CacheSizesLayoutsAndRelease) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    {
        MoonshineKvCache c;
        ASSERT_TRUE(kv_cache_init(c, cpu, 10, 4, 8, 2, GGML_TYPE_F16));
        // Two layers of 10 positions with width 8 give 160 elements; the cross cache below has 4
        // encoder positions and so 64.
        EXPECT_EQ(ggml_nelements(c.self_k), 2 * 10 * 8);
        EXPECT_EQ(ggml_nelements(c.cross_v), 2 * 4 * 8);
        EXPECT_EQ(c.self_k->type, GGML_TYPE_F16);
        EXPECT_EQ(c.n_batch, 1);
        c.free();
        EXPECT_EQ(c.buffer, nullptr);
        EXPECT_EQ(c.self_k, nullptr);
        EXPECT_EQ(c.n_ctx, 10);  // kept
        // The encoder length drops to 0 on release, unlike the context length.
        EXPECT_EQ(c.n_enc, 0);
        c.free();  // twice is harmless

        // The same object is set up again after its release. The batch of 3 multiplies both
        // caches: 2 * 3 * 16 * 8 = 768 elements for self and 2 * 3 * 5 * 8 = 240 for cross.
        ASSERT_TRUE(kv_cache_init_batched(c, cpu, 16, 5, 8, 2, 3, GGML_TYPE_F32));
        EXPECT_EQ(c.n_batch, 3);
        EXPECT_EQ(ggml_nelements(c.self_v), 2 * 3 * 16 * 8);
        EXPECT_EQ(ggml_nelements(c.cross_k), 2 * 3 * 5 * 8);
        c.free();
        // Release also puts the batch size back to 1.
        EXPECT_EQ(c.n_batch, 1);
        // A block-quantized type is refused, and the refusal must leave no context behind, since
        // the test does not free the cache after it.
        EXPECT_FALSE(kv_cache_init(c, cpu, 10, 4, 8, 2, GGML_TYPE_Q8_0));
        EXPECT_EQ(c.ctx, nullptr);
    }
    ggml_backend_free(cpu);
}

}  // namespace
}  // namespace vocrit::moonshine
