// The few-query attention node on the CPU backend against a double-precision reference, with
// keys and values as views of a cache that holds every head of a position side by side (the
// decoders' layout): single- and half-precision caches, head sizes that are not a whole number
// of vectors, query counts across and past one group, position counts around the sixteen the
// scores go by, masks of either type. The result must not depend on the thread count. Also the
// softmax node's row maximum, which goes by vector lanes: a largest value anywhere in the row,
// the tail included, must be found, or the exponentials overflow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/backend/few_query_attention.h"
#include "core/backend/cpu_isa.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"

namespace {

using vocrit::testing::lcg_floats;
using vocrit::few_query_attention;
using vocrit::few_query_attention_fits;

// Copies x.size() elements to the start of the tensor, so t must have its data allocated, lie
// contiguous and hold at least that many. A type other than F16 takes the raw float copy, which is
// right for F32 tensors alone.
void fill(ggml_tensor * t, const std::vector<float> & x) {
    if (t->type == GGML_TYPE_F16) {
        for (size_t i = 0; i < x.size(); ++i) static_cast<ggml_fp16_t *>(t->data)[i] = ggml_fp32_to_fp16(x[i]);
    } else {
        std::memcpy(t->data, x.data(), x.size() * sizeof(float));
    }
}

// Gives the reference the rounding that fill applied to the tensor, so a comparison measures the
// attention's arithmetic and not the loss of storing. For example 0.1 comes back from F16 as about
// 0.09998, and from F32 unchanged.
float stored(ggml_type type, float x) { return type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)) : x; }

// f32_tail closes the same trailing positions for each query. f16_rows closes different positions
// by query and adds a finite bias to the scores of the open ones, so it also tests that the mask
// is added and not just used as a switch.
enum class Mask { none, f32_tail, f16_rows };

struct Case {
    const char * name;
    // A query or a cache position holds hd * heads values, called D below.
    int64_t hd, heads, n_q, n_kv;
    // The type of both keys and values; the queries are F32 in each case.
    ggml_type cache;
    Mask mask;
};

// When the operands are refused, built stays false and out stays empty, so a caller must check
// built before it indexes out.
struct Result {
    std::vector<float> out;
    bool built = false;
};

// Runs the node over a cache of n_kv + 3 positions (the views see n_kv of them) on `threads`.
Result run(const Case & c, int threads) {
    Result r;
    const int64_t D = c.hd * c.heads;
    // The three positions past the views hold ordinary finite values, so a read beyond n_kv shows
    // up as a wrong result against the reference, not as a NaN.
    const int64_t cap = c.n_kv + 3;
    ggml_init_params ip = {};
    // Both caches are counted at four bytes a value, which is more than F16 needs, then queries
    // and output at four bytes each, then the mask. The extra 8 MiB take the tensor headers, the
    // graph, the node's own needs and the two columns by which the mask is wider than cap.
    ip.mem_size = static_cast<size_t>(2 * D * cap * 4 + D * c.n_q * 8 + cap * c.n_q * 4) + (size_t{8} << 20);
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.hd, c.heads, c.n_q);
    ggml_tensor * kc = ggml_new_tensor_2d(ctx, c.cache, D, cap);
    ggml_tensor * vc = ggml_new_tensor_2d(ctx, c.cache, D, cap);
    // The reference draws these values again instead of reading the tensors, so the seeds, counts
    // and amplitudes here and there must change together.
    fill(q, lcg_floats(static_cast<size_t>(D * c.n_q), 1u, 1.0f));
    fill(kc, lcg_floats(static_cast<size_t>(D * cap), 2u, 1.0f));
    fill(vc, lcg_floats(static_cast<size_t>(D * cap), 3u, 2.0f));
    const size_t es = ggml_element_size(kc);
    // The second stride steps a whole position (D values) and the third steps one head (hd
    // values), so element (d, p, h) lies at p * D + h * hd + d. With heads of 64 and three heads,
    // D is 192 and head 1 of position 2 starts at 2 * 192 + 64 = 448.
    ggml_tensor * k = ggml_view_3d(ctx, kc, c.hd, c.n_kv, c.heads, D * es, c.hd * es, 0);
    ggml_tensor * v = ggml_view_3d(ctx, vc, c.hd, c.n_kv, c.heads, D * es, c.hd * es, 0);
    ggml_tensor * mask = nullptr;
    if (c.mask != Mask::none) {
        const int64_t width = c.n_kv + 5;  // rows wider than the positions, as a padded mask
        mask = ggml_new_tensor_2d(ctx, c.mask == Mask::f16_rows ? GGML_TYPE_F16 : GGML_TYPE_F32, width, c.n_q);
        std::vector<float> m(static_cast<size_t>(width * c.n_q), 0.0f);
        const std::vector<float> bias = lcg_floats(m.size(), 4u, 3.0f);
        // With f16_rows, query 0 loses positions 3, 6, 9 and so on, query 1 loses 2, 5, 8 and
        // query 2 loses 1, 4, 7. Position 0 is exempt, so that a row has a finite score even when
        // there are few positions.
        for (int64_t j = 0; j < c.n_q; ++j) {
            for (int64_t p = 0; p < width; ++p) {
                float & x = m[static_cast<size_t>(j * width + p)];
                if (c.mask == Mask::f32_tail) {
                    // Half the positions, rounded up, stay open: 100 of 200, and still one if
                    // there were a single position. The padding columns past n_kv are closed too.
                    x = p < (c.n_kv + 1) / 2 ? 0.0f : -INFINITY;  // the positions in use, then none
                } else {
                    // Every row keeps its own first position; the rest open or closed by row.
                    x = p > 0 && (p + j) % 3 == 0 ? -INFINITY : bias[static_cast<size_t>(j * width + p)];
                }
            }
        }
        // For an F16 mask this rounds the bias, which the reference repeats through stored; minus
        // infinity survives the conversion.
        fill(mask, m);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
    if (few_query_attention_fits(q, k, v, mask)) {
        r.built = true;
        ggml_tensor * o = few_query_attention(ctx, q, k, v, mask, scale);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, o);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions
        // that return void.
        EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        // The backend can go before the output is read: the tensors' data lies in the context's
        // memory, which lasts until ggml_free. The copy into r.out must therefore come before that
        // call.
        ggml_backend_free(cpu);
        EXPECT_EQ(o->ne[0], D);
        EXPECT_EQ(o->ne[1], c.n_q);
        // The output keeps the heads of a query side by side, so value d of head h for query j is
        // at j * D + h * hd + d, the order in which reference fills its result.
        r.out.assign(static_cast<const float *>(o->data), static_cast<const float *>(o->data) + D * c.n_q);
    }
    ggml_free(ctx);
    return r;
}

// The same in double precision from the stored values.
std::vector<double> reference(const Case & c) {
    const int64_t D = c.hd * c.heads;
    const int64_t cap = c.n_kv + 3;
    const std::vector<float> q = lcg_floats(static_cast<size_t>(D * c.n_q), 1u, 1.0f);
    const std::vector<float> k = lcg_floats(static_cast<size_t>(D * cap), 2u, 1.0f);
    const std::vector<float> v = lcg_floats(static_cast<size_t>(D * cap), 3u, 2.0f);
    const int64_t width = c.n_kv + 5;
    // The bias is drawn over the padded width, not n_kv, because the index j * width + p has to
    // land on the value that run put in the mask.
    const std::vector<float> bias = lcg_floats(static_cast<size_t>(width * c.n_q), 4u, 3.0f);
    const double scale = 1.0 / std::sqrt(static_cast<double>(static_cast<float>(c.hd)));
    std::vector<double> out(static_cast<size_t>(D * c.n_q));
    for (int64_t j = 0; j < c.n_q; ++j) {
        for (int64_t h = 0; h < c.heads; ++h) {
            std::vector<double> w(static_cast<size_t>(c.n_kv));
            double top = -INFINITY;
            for (int64_t p = 0; p < c.n_kv; ++p) {
                double s = 0;
                for (int64_t d = 0; d < c.hd; ++d) {
                    // The query enters unrounded, since its tensor is F32 whatever the cache type;
                    // only the keys pass through the cache's type.
                    s += static_cast<double>(q[static_cast<size_t>(j * D + h * c.hd + d)]) *
                         stored(c.cache, k[static_cast<size_t>(p * D + h * c.hd + d)]);
                }
                // The scale is narrowed to single precision because the node receives a float; a
                // double factor would add a difference that is not the node's error. For heads of
                // 64 it is exactly 0.125.
                s *= static_cast<float>(scale);
                if (c.mask == Mask::f32_tail && p >= (c.n_kv + 1) / 2) s = -INFINITY;
                // The bias is added after scaling, so it is not scaled itself.
                if (c.mask == Mask::f16_rows) {
                    s = p > 0 && (p + j) % 3 == 0 ? -INFINITY
                                                  : s + stored(GGML_TYPE_F16, bias[static_cast<size_t>(j * width + p)]);
                }
                w[static_cast<size_t>(p)] = s;
                top = std::max(top, s);
            }
            double sum = 0;
            // Subtracting the largest score makes the largest weight exp(0) = 1 and a closed
            // position's weight 0, so the sum is at least 1 and nothing overflows. This needs one
            // open position, or the subtraction would give NaN. The assignment also replaces each
            // score by its weight for the loop below.
            for (double & x : w) sum += (x = std::exp(x - top));
            for (int64_t d = 0; d < c.hd; ++d) {
                double o = 0;
                for (int64_t p = 0; p < c.n_kv; ++p) {
                    o += w[static_cast<size_t>(p)] * stored(c.cache, v[static_cast<size_t>(p * D + h * c.hd + d)]);
                }
                // The weights were left unnormalized, so the division by their sum happens here,
                // once per output value.
                out[static_cast<size_t>(j * D + h * c.hd + d)] = o / sum;
            }
        }
    }
    return out;
}

TEST(CpuFewQueryAttention, MatchesTheReferenceOnEveryThreadCount) {
    if (!vocrit::kernel_isa_has(vocrit::cpu_isa::avx2)) GTEST_SKIP() << "no engine kernels at this width";
    const std::vector<Case> cases = {
        {"a prompt over an encoder's positions", 64, 8, 4, 1500, GGML_TYPE_F16, Mask::none},
        {"the same, single precision", 64, 8, 4, 1500, GGML_TYPE_F32, Mask::none},
        {"padded cross positions", 64, 3, 4, 200, GGML_TYPE_F16, Mask::f32_tail},
        {"padded, single precision", 64, 3, 3, 200, GGML_TYPE_F32, Mask::f32_tail},
        {"one query", 64, 2, 1, 37, GGML_TYPE_F32, Mask::none},
        {"five queries (two groups)", 64, 2, 5, 37, GGML_TYPE_F16, Mask::f16_rows},
        {"sixteen queries", 64, 3, 16, 50, GGML_TYPE_F32, Mask::f16_rows},
        {"one position", 64, 2, 3, 1, GGML_TYPE_F16, Mask::none},
        {"fifteen positions", 64, 2, 4, 15, GGML_TYPE_F32, Mask::none},
        {"seventeen positions", 64, 2, 4, 17, GGML_TYPE_F16, Mask::none},
        {"head of 8", 8, 5, 4, 33, GGML_TYPE_F16, Mask::f16_rows},
        {"head of 20", 20, 3, 6, 40, GGML_TYPE_F32, Mask::f32_tail},
        {"head of 36", 36, 4, 2, 65, GGML_TYPE_F16, Mask::none},
        {"head of 80 (two queries a group)", 80, 2, 5, 31, GGML_TYPE_F32, Mask::f16_rows},
        {"head of 128", 128, 2, 3, 64, GGML_TYPE_F16, Mask::f32_tail},
        // Rows ending in a partial vector of eight lanes: an odd number of half floats past the
        // whole vectors, an even one, and single precision.
        {"head of 13", 13, 3, 4, 41, GGML_TYPE_F16, Mask::f16_rows},
        {"head of 100", 100, 2, 3, 70, GGML_TYPE_F16, Mask::none},
        {"head of 100, single precision", 100, 2, 2, 70, GGML_TYPE_F32, Mask::f32_tail},
        {"head of 44, seven positions", 44, 2, 4, 7, GGML_TYPE_F32, Mask::f16_rows},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> want = reference(c);
        const Result one = run(c, 1);
        // Stops before the loop below, which would index an empty vector if the node had not been
        // built.
        ASSERT_TRUE(one.built);
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            // NaN needs its own check: std::max(worst, NaN) compares false and returns worst, so
            // the error measure below would drop it silently.
            ASSERT_FALSE(std::isnan(one.out[i])) << i;
            // The error is absolute for values near zero and relative for large ones: a difference
            // of 4e-6 at a wanted value of 3 counts as 1e-6.
            worst = std::max(worst, std::fabs(one.out[i] - want[i]) / (1.0 + std::fabs(want[i])));
        }
        EXPECT_LT(worst, 2e-6);
        for (int threads : {2, 3, 8}) {
            const Result many = run(c, threads);
            // Vector equality has no tolerance, so the split of the work must not change the order
            // of any rounding that matters. Eight threads are more than the queries of each case
            // but the one with sixteen.
            EXPECT_EQ(many.out, one.out) << threads << " threads";
        }
    }
}

TEST(CpuFewQueryAttention, OperandsItDoesNotTake) {
    if (!vocrit::kernel_isa_has(vocrit::cpu_isa::avx2)) GTEST_SKIP() << "no engine kernels at this width";
    ggml_init_params ip = {};
    ip.mem_size = size_t{16} << 20;
    // The tensors get shapes and strides but no data, which is enough here because no graph is
    // computed.
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    auto qt = [&](ggml_type t, int64_t hd, int64_t n_q) { return ggml_new_tensor_3d(ctx, t, hd, 4, n_q); };
    auto kv = [&](ggml_type t, int64_t hd, int64_t n) { return ggml_new_tensor_3d(ctx, t, hd, n, 4); };
    ggml_tensor * q = qt(GGML_TYPE_F32, 64, 4);
    ggml_tensor * k = kv(GGML_TYPE_F16, 64, 100);
    ggml_tensor * v = kv(GGML_TYPE_F16, 64, 100);
    // These two checks show that the shared q, k and v fit, with and without a mask, so a refusal
    // below comes from what its row changes. The accepted mask is exactly 100 by 4; the table
    // tries 99 positions and then 3 rows.
    EXPECT_TRUE(few_query_attention_fits(q, k, v, nullptr));
    EXPECT_TRUE(few_query_attention_fits(q, k, v, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 100, 4)));
    struct Bad {
        const char * name;
        ggml_tensor *q, *k, *v, *mask;
    };
    // Where a row changes the head size or the cache type as a whole, keys and values change
    // together, so that they still agree with each other and the refusal has one cause.
    const std::vector<Bad> bad = {
        {"more queries than one node takes", qt(GGML_TYPE_F32, 64, vocrit::kFewQueriesMax + 1), k, v, nullptr},
        {"half-float queries", qt(GGML_TYPE_F16, 64, 4), k, v, nullptr},
        {"heads wider than 128", qt(GGML_TYPE_F32, 144, 4), kv(GGML_TYPE_F16, 144, 100), kv(GGML_TYPE_F16, 144, 100),
         nullptr},
        {"keys and values of two types", q, k, kv(GGML_TYPE_F32, 64, 100), nullptr},
        {"8-bit cache", q, kv(GGML_TYPE_Q8_0, 64, 100), kv(GGML_TYPE_Q8_0, 64, 100), nullptr},
        {"values over fewer positions", q, k, kv(GGML_TYPE_F16, 64, 99), nullptr},
        {"another head size", q, kv(GGML_TYPE_F16, 32, 100), kv(GGML_TYPE_F16, 32, 100), nullptr},
        {"mask shorter than the positions", q, k, v, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 99, 4)},
        {"mask with fewer rows than queries", q, k, v, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 100, 3)},
        {"transposed cache", q, ggml_permute(ctx, k, 1, 0, 2, 3), v, nullptr},
    };
    for (const Bad & b : bad) EXPECT_FALSE(few_query_attention_fits(b.q, b.k, b.v, b.mask)) << b.name;
    ggml_free(ctx);
}

// Rows of each width with their largest value (80: e^80 overflows single precision) at the
// start, inside the vectors' span and in the tail, under a scale and an F16 mask, on 1 and 3
// threads: every row must match the reference.
TEST(CpuSoftMax, FindsTheLargestValueAnywhereInTheRow) {
    for (int64_t width : {1, 7, 16, 31, 63, 64, 65, 100, 1500}) {
        // At width 7 these are 0, 3 and 6; at width 1 all three are position 0.
        for (int64_t at : {int64_t{0}, width / 2, width - 1}) {
            SCOPED_TRACE("width " + std::to_string(width) + ", largest at " + std::to_string(at));
            const int64_t rows = 4;
            ggml_init_params ip = {};
            // Twelve bytes a value cover the input (4), the F16 mask (2) and the output (4); the 4
            // MiB are for headers, the graph and work space.
            ip.mem_size = static_cast<size_t>(width * rows * 12) + (size_t{4} << 20);
            ggml_context * ctx = ggml_init(ip);
            ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, rows);
            ggml_tensor * m = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, width, rows);
            std::vector<float> xs = lcg_floats(static_cast<size_t>(width * rows), 7u, 4.0f);
            std::vector<float> ms(xs.size(), 0.0f);
            for (int64_t r = 0; r < rows; ++r) {
                // After the scale of 1.5 the maxima are 120 to 124.5, while single-precision exp
                // overflows a little above 88, so the result is finite only if the row's true
                // maximum is subtracted first.
                xs[static_cast<size_t>(r * width + at)] = 80.0f + static_cast<float>(r);
                // Closes the position after the largest one, wrapping to 0 when the largest is
                // last. At width 1 that position would be the largest itself and the row would
                // have no open value, hence the guard.
                if (width > 2) ms[static_cast<size_t>(r * width + (at + 1) % width)] = -INFINITY;
            }
            fill(x, xs);
            fill(m, ms);
            ggml_tensor * y = ggml_soft_max_ext(ctx, x, m, 1.5f, 0.0f);
            ggml_cgraph * g = ggml_new_graph(ctx);
            ggml_build_forward_expand(g, y);
            std::vector<float> first;
            // One thread must come first, as its output is what the later pass is compared with.
            // Both passes compute the same graph into the same y, so that output is copied to
            // first before it is overwritten.
            for (int threads : {1, 3}) {
                ggml_backend_t cpu = ggml_backend_cpu_init();
                ggml_backend_cpu_set_n_threads(cpu, threads);
                ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
                ggml_backend_free(cpu);
                const float * got = static_cast<const float *>(y->data);
                for (int64_t r = 0; r < rows; ++r) {
                    double top = -INFINITY;
                    std::vector<double> s(static_cast<size_t>(width));
                    for (int64_t i = 0; i < width; ++i) {
                        // The mask is added after scaling, as the node does. Its values are 0 or
                        // minus infinity, both exact in F16, so no rounding has to be repeated
                        // here.
                        s[static_cast<size_t>(i)] = 1.5 * xs[static_cast<size_t>(r * width + i)] +
                                                    ms[static_cast<size_t>(r * width + i)];
                        top = std::max(top, s[static_cast<size_t>(i)]);
                    }
                    double sum = 0;
                    for (double & e : s) sum += (e = std::exp(e - top));
                    for (int64_t i = 0; i < width; ++i) {
                        const float o = got[r * width + i];
                        ASSERT_TRUE(std::isfinite(o)) << "row " << r << " value " << i;
                        // The tolerance grows with the wanted share: about 1.1e-5 for a share near
                        // 1, and 1e-6 for one near 0, such as a masked value.
                        EXPECT_NEAR(o, s[static_cast<size_t>(i)] / sum, 1e-6 + 1e-5 * s[static_cast<size_t>(i)] / sum)
                            << "row " << r << " value " << i;
                    }
                }
                if (threads == 1) first.assign(got, got + width * rows);
                else EXPECT_EQ(std::vector<float>(got, got + width * rows), first);
            }
            ggml_free(ctx);
        }
    }
}

}  // namespace
