// The moss encoder and adaptor graphs against plain host arithmetic on the fixture's weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/moss/fixture.h"
#include "arch/moss/graphs.h"
#include "arch/moss/moss.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "support/files.h"
#include "support/graph_model.h"
#include "support/random_floats.h"
#include "vocrit.h"

namespace vocrit::moss {
namespace {

using Vec = std::vector<float>;

// The exact erf form, not the tanh approximation: gelu(1) is about 0.8413.
float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }

// x [T][D] rows normalised with weight and bias.
void layer_norm(Vec & x, int T, int D, const Vec & w, const Vec & b, float eps) {
    // Each row is normalised in place with the population variance (divided by D, not D − 1) and
    // eps inside the root. A row {1, 3} has mean 2 and variance 1, so it becomes about {−1, 1}
    // before weight and bias. Sums are kept in double so that the reference adds little rounding
    // of its own.
    for (int t = 0; t < T; ++t) {
        float * r = &x[(size_t) t * D];
        double mean = 0, var = 0;
        for (int d = 0; d < D; ++d) mean += r[d];
        mean /= D;
        for (int d = 0; d < D; ++d) var += (r[d] - mean) * (r[d] - mean);
        var /= D;
        // An empty b means no offset.
        for (int d = 0; d < D; ++d) r[d] = (float) ((r[d] - mean) / std::sqrt(var + eps)) * w[d] + (b.empty() ? 0 : b[d]);
    }
}

// y [T][O] = x [T][I] W^T + b, W stored as ggml [I, O] (row o holds I inputs).
Vec linear(const Vec & x, int T, int I, int O, const Vec & W, const Vec * b) {
    // A null b means no bias. The sum runs in double and is narrowed once per output.
    Vec y((size_t) T * O);
    for (int t = 0; t < T; ++t) {
        for (int o = 0; o < O; ++o) {
            double s = b != nullptr ? (*b)[o] : 0.0;
            for (int i = 0; i < I; ++i) s += (double) x[(size_t) t * I + i] * W[(size_t) o * I + i];
            y[(size_t) t * O + o] = (float) s;
        }
    }
    return y;
}

// Convolution over time, kernel 3, padding 1: x [C][L] -> [O][L'] (channel-major).
Vec conv(const Vec & x, int C, int L, int O, const Vec & W, const Vec & b, int stride) {
    // For L = 20, stride 1 keeps 19 / 1 + 1 = 20 steps and stride 2 gives 19 / 2 + 1 = 10.
    const int Lo = (L + 2 - 3) / stride + 1;
    Vec y((size_t) O * Lo);
    for (int o = 0; o < O; ++o) {
        for (int t = 0; t < Lo; ++t) {
            double s = b[o];
            for (int c = 0; c < C; ++c) {
                for (int k = 0; k < 3; ++k) {
                    const int at = t * stride + k - 1;
                    // Positions outside the input count as zero: at t = 0, k = 0 the position is
                    // −1 and adds nothing. The weight index follows the ggml shape [3, C, O].
                    if (at >= 0 && at < L) s += (double) W[(size_t) k + 3 * ((size_t) c + (size_t) C * o)] * x[(size_t) c * L + at];
                }
            }
            // The activation is applied here, so callers must not apply it again.
            y[(size_t) o * Lo + t] = gelu((float) s);
        }
    }
    return y;
}

using Fixture = testing::GraphModel<testing::TinyMoss, MossModel>;

// Allocates the graph, uploads `in` into `input`, computes and returns `out`.
Vec run_graph(ggml_backend_t backend, ggml_cgraph * g, ggml_tensor * input, const Vec & in, ggml_tensor * out) {
    // The graph's tensors have no memory until the allocator places them, so the upload has to
    // come after the allocation. The allocator owns that memory, so the result is copied out
    // before it is freed. `in` must hold at least as many bytes as the input tensor, and `out`
    // must be a float tensor.
    ggml_gallocr_t a = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(a, g));
    ggml_backend_tensor_set(input, in.data(), 0, ggml_nbytes(input));
    EXPECT_EQ(ggml_backend_graph_compute(backend, g), GGML_STATUS_SUCCESS);
    Vec r((size_t) ggml_nelements(out));
    ggml_backend_tensor_get(out, r.data(), 0, ggml_nbytes(out));
    ggml_gallocr_free(a);
    return r;
}

// Room for 16 MiB of tensor and graph descriptions; the last field turns data allocation off,
// which leaves that to run_graph. The caller frees the context.
ggml_context * graph_ctx() {
    ggml_init_params ip = {16u << 20, nullptr, true};
    return ggml_init(ip);
}

TEST(MossGraphs, EncoderMatchesPlainArithmetic) {
    Fixture f;
    ASSERT_EQ(f.status, VOCRIT_OK);
    const MossHParams & hp = f.m().hparams;
    // With the fixture's sizes, 20 Mel frames become T = 10 encoder frames, and width 16 over 2
    // heads gives hd = 8.
    const int n = 20, mels = hp.enc_num_mel_bins, D = hp.enc_d_model, T = n / 2, H = hp.enc_n_heads, hd = D / H;
    const Vec mel = testing::random_floats((size_t) n * mels, 11);
    // Reference.
    Vec x = conv(mel, mels, n, D, f.v("enc.conv.0.weight"), f.v("enc.conv.0.bias"), 1);
    // Stride 2 is what halves the 20 frames to the 10 of T.
    x = conv(x, D, n, D, f.v("enc.conv.1.weight"), f.v("enc.conv.1.bias"), 2);  // [D][T]
    Vec h((size_t) T * D);
    for (int t = 0; t < T; ++t) {
        // Turns the channel-major [D][T] output into rows [T][D] and adds the position embedding
        // of row t.
        for (int d = 0; d < D; ++d) h[(size_t) t * D + d] = x[(size_t) d * T + t] + f.v("enc.pos_emb.weight")[(size_t) t * D + d];
    }
    const std::string b = "enc.blocks.0.";
    // The normalisation works on a copy, because h itself is needed unnormalised for the residual
    // sum.
    Vec ln = h;
    layer_norm(ln, T, D, f.v(b + "norm_attn.weight"), f.v(b + "norm_attn.bias"), 1e-5f);
    const Vec q = linear(ln, T, D, D, f.v(b + "attn.q.weight"), &f.v(b + "attn.q.bias"));
    const Vec k = linear(ln, T, D, D, f.v(b + "attn.k.weight"), nullptr);
    const Vec vv = linear(ln, T, D, D, f.v(b + "attn.v.weight"), &f.v(b + "attn.v.bias"));
    Vec att((size_t) T * D, 0.0f);
    for (int head = 0; head < H; ++head) {
        for (int i = 0; i < T; ++i) {
            std::vector<double> s((size_t) T);
            // The largest score is subtracted before exp, which keeps exp from overflowing and
            // leaves the ratios alone: scores 3 and 1 become 1 and 0.135, so weights of about 0.88
            // and 0.12.
            double mx = -1e30, sum = 0;
            for (int j = 0; j < T; ++j) {
                double dot = 0;
                // Each head reads its own slice of the row: head 1 takes columns 8 to 15.
                for (int e = 0; e < hd; ++e) dot += (double) q[(size_t) i * D + head * hd + e] * k[(size_t) j * D + head * hd + e];
                s[(size_t) j] = dot / std::sqrt((double) hd);
                mx = std::max(mx, s[(size_t) j]);
            }
            // Replaces each score by its exponential while adding it to the sum that the loop
            // below divides by.
            for (double & e : s) sum += (e = std::exp(e - mx));
            for (int e = 0; e < hd; ++e) {
                double o = 0;
                for (int j = 0; j < T; ++j) o += s[(size_t) j] / sum * vv[(size_t) j * D + head * hd + e];
                att[(size_t) i * D + head * hd + e] = (float) o;
            }
        }
    }
    const Vec proj = linear(att, T, D, D, f.v(b + "attn.out.weight"), &f.v(b + "attn.out.bias"));
    for (size_t i = 0; i < h.size(); ++i) h[i] += proj[i];
    // The feed-forward half repeats the pattern: normalise a copy, transform it, add it back to h.
    ln = h;
    layer_norm(ln, T, D, f.v(b + "norm_ffn.weight"), f.v(b + "norm_ffn.bias"), 1e-5f);
    Vec ff = linear(ln, T, D, hp.enc_ffn_dim, f.v(b + "ffn.fc1.weight"), &f.v(b + "ffn.fc1.bias"));
    for (float & e : ff) e = gelu(e);
    ff = linear(ff, T, hp.enc_ffn_dim, D, f.v(b + "ffn.fc2.weight"), &f.v(b + "ffn.fc2.bias"));
    for (size_t i = 0; i < h.size(); ++i) h[i] += ff[i];
    layer_norm(h, T, D, f.v("enc.final_norm.weight"), f.v("enc.final_norm.bias"), 1e-5f);

    // Both attention paths must agree with the same reference, so each gets a fresh context and
    // graph.
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        ggml_context * ctx = graph_ctx();
        const MossEncoderGraph g = build_encoder_graph(ctx, f.m().weights, hp, n, flash);
        ASSERT_NE(g.graph, nullptr);
        const Vec out = run_graph(f.backend, g.graph, g.mel_in, mel, g.out);
        ASSERT_EQ(out.size(), h.size());
        for (size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(out[i], h[i], 2e-3) << i;
        ggml_free(ctx);
    }
    ggml_context * ctx = graph_ctx();
    EXPECT_EQ(build_encoder_graph(ctx, f.m().weights, hp, 21, true).graph, nullptr);   // odd
    // 130 frames would need 65 positions and the table has 64.
    EXPECT_EQ(build_encoder_graph(ctx, f.m().weights, hp, 130, true).graph, nullptr);  // beyond the positions
    ggml_free(ctx);
}

TEST(MossGraphs, AdaptorMatchesPlainArithmetic) {
    Fixture f;
    ASSERT_EQ(f.status, VOCRIT_OK);
    const MossHParams & hp = f.m().hparams;
    // Six encoder frames merged two at a time give T = 3 output rows.
    const int D = hp.enc_d_model, H = hp.dec_hidden_size, m = hp.audio_merge_size, T_trim = 6, T = T_trim / m;
    const Vec in = testing::random_floats((size_t) T_trim * D, 5);
    // Consecutive frames side by side, earliest first: the rows of `in` read m at a time.
    Vec y = linear(in, T, m * D, H, f.v("adaptor.fc1.weight"), &f.v("adaptor.fc1.bias"));
    // SiLU: x times the sigmoid of x.
    for (float & e : y) e = e / (1.0f + std::exp(-e));
    y = linear(y, T, H, H, f.v("adaptor.fc2.weight"), &f.v("adaptor.fc2.bias"));
    // The eps is the decoder's RMS norm value (1e-6 in the fixture), not the 1e-5 of the encoder
    // norms.
    layer_norm(y, T, H, f.v("adaptor.norm_out.weight"), f.v("adaptor.norm_out.bias"), hp.dec_rms_norm_eps);
    ggml_context * ctx = graph_ctx();
    const MossAdaptorGraph g = build_adaptor_graph(ctx, f.m().weights, hp, T_trim);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.T_enc, T);
    const Vec out = run_graph(f.backend, g.graph, g.input, in, g.output);
    ASSERT_EQ(out.size(), y.size());
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(out[i], y[i], 1e-3) << i;
    EXPECT_EQ(build_adaptor_graph(ctx, f.m().weights, hp, 5).graph, nullptr);  // not a multiple of the merge
    ggml_free(ctx);
}

}  // namespace
}  // namespace vocrit::moss
