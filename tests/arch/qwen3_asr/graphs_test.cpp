// The Qwen3-ASR encoder graph (single clip and batched) against plain host arithmetic on the
// fixture's weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/qwen3_asr/fixture.h"
#include "arch/qwen3_asr/graphs.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "support/files.h"
#include "support/graph_model.h"
#include "support/random_floats.h"
#include "vocrit.h"

namespace vocrit::qwen3_asr {
namespace {

using Vec = std::vector<float>;

// The exact form with erf, not the tanh approximation; the two differ by enough to matter for a
// comparison against a small tolerance.
float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }

// Normalizes each of the T rows in place. The variance is divided by D, not D - 1, and the epsilon
// of 1e-5 sits inside the square root; both must agree with the graph. Sums run in double so that
// the reference adds little rounding of its own.
void layer_norm(Vec & x, int T, int D, const Vec & w, const Vec & b) {
    for (int t = 0; t < T; ++t) {
        float * r = &x[(size_t) t * D];
        double mean = 0, var = 0;
        for (int d = 0; d < D; ++d) mean += r[d];
        mean /= D;
        for (int d = 0; d < D; ++d) var += (r[d] - mean) * (r[d] - mean);
        var /= D;
        for (int d = 0; d < D; ++d) r[d] = (float) ((r[d] - mean) / std::sqrt(var + 1e-5)) * w[d] + b[d];
    }
}

Vec linear(const Vec & x, int T, int I, int O, const Vec & W, const Vec & b) {
    Vec y((size_t) T * O);
    for (int t = 0; t < T; ++t) {
        for (int o = 0; o < O; ++o) {
            double s = b[o];
            for (int i = 0; i < I; ++i) s += (double) x[(size_t) t * I + i] * W[(size_t) o * I + i];
            y[(size_t) t * O + o] = (float) s;
        }
    }
    return y;
}

// 3x3 stride-2 convolution with padding 1 and GELU: x [C][H][W] -> [O][H'][W'].
Vec conv2(const Vec & x, int C, int H, int W, int O, const Vec & K, const Vec & b, int & Ho, int & Wo) {
    // Halves and rounds up, for example 16 to 8 and 5 to 3. H and W arrive by value, so callers
    // may pass the same variables as outputs and have them updated for the next layer.
    Ho = (H - 1) / 2 + 1;
    Wo = (W - 1) / 2 + 1;
    Vec y((size_t) O * Ho * Wo);
    for (int o = 0; o < O; ++o) {
        for (int h = 0; h < Ho; ++h) {
            for (int w = 0; w < Wo; ++w) {
                double s = b[o];
                for (int c = 0; c < C; ++c) {
                    for (int kh = 0; kh < 3; ++kh) {
                        for (int kw = 0; kw < 3; ++kw) {
                            // The -1 is the padding: output 0 looks at inputs -1, 0 and 1. Cells
                            // outside the input count as zero, so skipping them below is enough.
                            const int ih = 2 * h + kh - 1, iw = 2 * w + kw - 1;
                            if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                            // Kernel width runs fastest, then height, input channel and output
                            // channel, as in the fixture's extents {3, 3, C, C}.
                            s += (double) K[(size_t) kw + 3 * (kh + 3 * ((size_t) c + (size_t) C * o))] *
                                 x[((size_t) c * H + ih) * W + iw];
                        }
                    }
                }
                y[((size_t) o * Ho + h) * Wo + w] = gelu((float) s);
            }
        }
    }
    return y;
}

using Fixture = testing::GraphModel<testing::TinyQwen3, QwenAsrModel>;

// The encoder of one clip (n_mels rows of n_frames) in plain arithmetic: T_enc rows of D.
Vec reference(const Fixture & f, const Vec & mel, int n_frames) {
    // Works in the order of the encoder: cut the Mel frames into chunks, convolve each chunk by
    // itself, join the tokens and drop the padding, then run attention and feed-forward over the
    // whole clip and project to the output width. Packing, timing and position tables come from
    // the code under test, which the geometry tests check separately.
    const QwenAsrHParams & hp = f.m().hparams;
    const EncoderTiming t = compute_encoder_timing(n_frames, hp);
    const int M = hp.enc_num_mel_bins, C = hp.enc_downsample_hidden, D = hp.enc_d_model;
    std::vector<float> chunks;
    pack_mel_chunks(mel, M, n_frames, t, chunks);
    // One table for a full chunk, added to every chunk below, so positions start again from zero
    // at each chunk border.
    const Vec pe = build_sinusoid_pe(D, t.tokens_per_chunk, 10000.0);
    Vec x;  // tokens_padded rows of D
    for (int c = 0; c < t.n_chunks; ++c) {
        // One chunk is M bands of chunk_len values, the layout that pack_mel_chunks produces, read
        // here as an image with one channel.
        Vec a(chunks.begin() + (ptrdiff_t) c * M * t.chunk_len, chunks.begin() + (ptrdiff_t) (c + 1) * M * t.chunk_len);
        int H = M, W = t.chunk_len;
        a = conv2(a, 1, H, W, C, f.v("enc.conv.0.weight"), f.v("enc.conv.0.bias"), H, W);
        a = conv2(a, C, H, W, C, f.v("enc.conv.1.weight"), f.v("enc.conv.1.bias"), H, W);
        a = conv2(a, C, H, W, C, f.v("enc.conv.2.weight"), f.v("enc.conv.2.bias"), H, W);
        // Per time step w: frequency fastest, then channel.
        Vec flat((size_t) W * C * H);
        for (int w = 0; w < W; ++w) {
            for (int ch = 0; ch < C; ++ch) {
                for (int h = 0; h < H; ++h) flat[((size_t) w * C + ch) * H + h] = a[((size_t) ch * H + h) * W + w];
            }
        }
        // enc.conv_out has no bias in the file, and linear() needs one.
        const Vec zero((size_t) D, 0.0f);
        Vec y = linear(flat, W, C * H, D, f.v("enc.conv_out.weight"), zero);
        for (size_t i = 0; i < y.size(); ++i) y[i] += pe[i];
        x.insert(x.end(), y.begin(), y.end());
    }
    const int T = t.tokens_total;
    // Only the last chunk is padded, so its surplus tokens are the final rows and shrinking the
    // vector removes them. With 40 frames, 3 chunks of 2 tokens give 6 rows, of which 5 stay.
    x.resize((size_t) T * D);
    const int Hh = hp.enc_n_heads, hd = D / Hh;
    const std::string b = "enc.blocks.0.";
    // The norm works on a copy, because the sum after attention needs x as it was before
    // normalization. The feed-forward part does the same.
    Vec ln = x;
    layer_norm(ln, T, D, f.v(b + "norm_attn.weight"), f.v(b + "norm_attn.bias"));
    const Vec q = linear(ln, T, D, D, f.v(b + "attn.q.weight"), f.v(b + "attn.q.bias"));
    const Vec k = linear(ln, T, D, D, f.v(b + "attn.k.weight"), f.v(b + "attn.k.bias"));
    const Vec vv = linear(ln, T, D, D, f.v(b + "attn.v.weight"), f.v(b + "attn.v.bias"));
    Vec att((size_t) T * D);
    for (int head = 0; head < Hh; ++head) {
        // Token i attends to all T tokens of the clip, also across chunk borders. Each head uses
        // its own run of hd columns within a row.
        for (int i = 0; i < T; ++i) {
            std::vector<double> s((size_t) T);
            double mx = -1e30, sum = 0;
            for (int j = 0; j < T; ++j) {
                double dot = 0;
                for (int e = 0; e < hd; ++e) dot += (double) q[(size_t) i * D + head * hd + e] * k[(size_t) j * D + head * hd + e];
                s[(size_t) j] = dot / std::sqrt((double) hd);
                mx = std::max(mx, s[(size_t) j]);
            }
            // Subtracting the largest score keeps exp from overflowing and cancels out in the
            // ratio. s now holds unnormalized weights, and the division by sum follows where they
            // are used.
            for (double & e : s) sum += (e = std::exp(e - mx));
            for (int e = 0; e < hd; ++e) {
                double o = 0;
                for (int j = 0; j < T; ++j) o += s[(size_t) j] / sum * vv[(size_t) j * D + head * hd + e];
                att[(size_t) i * D + head * hd + e] = (float) o;
            }
        }
    }
    const Vec proj = linear(att, T, D, D, f.v(b + "attn.out.weight"), f.v(b + "attn.out.bias"));
    for (size_t i = 0; i < x.size(); ++i) x[i] += proj[i];
    ln = x;
    layer_norm(ln, T, D, f.v(b + "norm_ffn.weight"), f.v(b + "norm_ffn.bias"));
    Vec ff = linear(ln, T, D, hp.enc_ffn_dim, f.v(b + "ffn.fc1.weight"), f.v(b + "ffn.fc1.bias"));
    for (float & e : ff) e = gelu(e);
    ff = linear(ff, T, hp.enc_ffn_dim, D, f.v(b + "ffn.fc2.weight"), f.v(b + "ffn.fc2.bias"));
    for (size_t i = 0; i < x.size(); ++i) x[i] += ff[i];
    // No residual follows this norm, so it may overwrite x.
    layer_norm(x, T, D, f.v("enc.ln_post.weight"), f.v("enc.ln_post.bias"));
    Vec y = linear(x, T, D, D, f.v("enc.proj1.weight"), f.v("enc.proj1.bias"));
    for (float & e : y) e = gelu(e);
    return linear(y, T, D, hp.enc_output_dim, f.v("enc.proj2.weight"), f.v("enc.proj2.bias"));
}

// Fills an input tensor, converting to half precision if the graph declares it so, as ggml's flash
// attention does for its mask. The byte count comes from the tensor, so v must hold as many values
// as the tensor has elements.
void set(ggml_tensor * t, const Vec & v) {
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t) v.size());
        ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
    } else {
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
}

TEST(Qwen3Graphs, EncoderMatchesPlainArithmetic) {
    Fixture f;
    ASSERT_EQ(f.status, VOCRIT_OK);
    const QwenAsrHParams & hp = f.m().hparams;
    const int M = hp.enc_num_mel_bins;
    const int frames[2] = {40, 21};  // 3 chunks (16, 16, 8) -> 5 tokens; 2 chunks (16, 5) -> 3 tokens
    Vec mel[2], want[2];
    for (int c = 0; c < 2; ++c) {
        // A different seed per clip, so mixing up the clips in the batched graph would not go
        // unnoticed.
        mel[c] = testing::random_floats((size_t) M * frames[c], 21 + c);
        want[c] = reference(f, mel[c], frames[c]);
    }
    // Both attention paths have to meet the same reference.
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        for (int c = 0; c < 2; ++c) {
            // The last field is no_alloc: the 16 MiB hold tensor descriptions and the graph, while
            // the data gets its memory from the graph allocator.
            ggml_init_params ip = {16u << 20, nullptr, true};
            ggml_context * ctx = ggml_init(ip);
            const EncoderTiming t = compute_encoder_timing(frames[c], hp);
            const QwenAsrEncoderGraph g = build_encoder_graph(ctx, f.m().weights, hp, t, flash);
            ASSERT_NE(g.graph, nullptr);
            ggml_gallocr_t a = ggml_gallocr_new(ggml_backend_get_default_buffer_type(f.backend));
            // Has to come before the calls of set(), since the inputs have no memory until the
            // graph is allocated.
            ASSERT_TRUE(ggml_gallocr_alloc_graph(a, g.graph));
            Vec packed;
            pack_mel_chunks(mel[c], M, frames[c], t, packed);
            set(g.mel_in, packed);
            set(g.pos_emb_in, build_sinusoid_pe(hp.enc_d_model, t.tokens_per_chunk, 10000.0));
            set(g.attn_mask_in, build_cu_seqlens_mask(t, hp));
            ASSERT_EQ(ggml_backend_graph_compute(f.backend, g.graph), GGML_STATUS_SUCCESS);
            Vec out((size_t) ggml_nelements(g.out));
            ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
            // The graph must return real tokens only: 5 rows for the first clip and 3 for the
            // second, without the padded rows.
            ASSERT_EQ(out.size(), want[c].size());
            // The tolerance covers the difference between the graph's float arithmetic and the
            // double sums of the reference.
            for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], want[c][i], 2e-3) << c << " " << i;
            ggml_gallocr_free(a);
            ggml_free(ctx);
        }
        // Both clips in one batched graph: each clip's rows of its slice, padding masked.
        ggml_init_params ip = {16u << 20, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        // Three chunks per clip and two clips. Three is what the longer clip needs; the shorter
        // one fills two and leaves the third empty.
        const QwenAsrEncoderGraphBatched g = build_encoder_graph_batched(ctx, f.m().weights, hp, 3, 2, flash);
        ASSERT_NE(g.graph, nullptr);
        ggml_gallocr_t a = ggml_gallocr_new(ggml_backend_get_default_buffer_type(f.backend));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(a, g.graph));
        const size_t per_chunk = (size_t) M * 2 * hp.enc_n_window;
        // Each chunk is 16 bands x 16 frames = 256 values, so a clip owns 768. Zeros stand in for
        // the chunk that the second clip lacks.
        Vec all(2 * 3 * per_chunk, 0.0f);
        const size_t tpu = (size_t) g.tokens_per_utt;
        // Starts fully blocked; one square of tokens_per_utt rows and columns per clip.
        Vec mask(tpu * tpu * 2, -INFINITY);
        for (int c = 0; c < 2; ++c) {
            const EncoderTiming t = compute_encoder_timing(frames[c], hp);
            Vec packed;
            pack_mel_chunks(mel[c], M, frames[c], t, packed);
            std::copy(packed.begin(), packed.end(), all.begin() + (ptrdiff_t) (c * 3 * per_chunk));
            // Opens the columns of real tokens in every row, including the rows of padding tokens.
            // A row left entirely at -INFINITY would turn into NaN in the softmax.
            for (size_t r = 0; r < tpu; ++r) std::fill_n(mask.begin() + (ptrdiff_t) ((c * tpu + r) * tpu), t.tokens_total, 0.0f);
        }
        set(g.mel_in, all);
        set(g.pos_emb_in, build_sinusoid_pe(hp.enc_d_model, g.tokens_per_chunk, 10000.0));
        set(g.attn_mask_in, mask);
        ASSERT_EQ(ggml_backend_graph_compute(f.backend, g.graph), GGML_STATUS_SUCCESS);
        Vec out((size_t) ggml_nelements(g.out));
        ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
        const size_t D = (size_t) hp.enc_output_dim;
        for (int c = 0; c < 2; ++c) {
            // Only the real tokens are compared. The rows after them in a clip's slice come from
            // padding and have no reference value.
            for (size_t i = 0; i < want[c].size(); ++i) {
                EXPECT_NEAR(out[c * tpu * D + i], want[c][i], 2e-3) << "batched " << c << " " << i;
            }
        }
        ggml_gallocr_free(a);
        ggml_free(ctx);
    }
}

}  // namespace
}  // namespace vocrit::qwen3_asr
