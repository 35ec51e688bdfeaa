// The whisper graphs against a plain host implementation of the same network: encoder,
// cache-free decoder, cross fill with the cached prompt pass, rebuilt and fixed single-token
// steps, and the batched step, each with and without flash attention; then the builders'
// refusals, the caches and the compute-context reuse.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/fixture.h"
#include "arch/whisper/graphs.h"
#include "arch/whisper/whisper.h"
#include "core/exec/threads.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using namespace vocrit::whisper;
using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyWhisper;
using Vec = std::vector<float>;

// ---- host reference -------------------------------------------------------------------

struct Ref {
    // Tensor values by catalogue name, stored flat with the input index running fastest: entry (o,
    // i) of a matrix sits at o * in + i.
    std::map<std::string, Vec> w;
    // Copied from the TinyWhisper in SetUp: width, heads, feed-forward width, Mel bins,
    // vocabulary, encoder layers, decoder layers.
    int D = 0, H = 0, F = 0, M = 0, V = 0, Le = 0, Ld = 0;

    // at() throws for an unknown name, so a misspelt tensor stops the test instead of reading as
    // zeros.
    const Vec & t(const std::string & n) const { return w.at(n); }

    // Sums in double and divides the variance by n, with the epsilon inside the root; g scales and
    // b shifts afterwards. For {1, 3} the mean is 2 and the variance 1, so the normalised row is
    // about {-1, 1}. A constant row normalises to zero and comes out as b.
    static Vec layer_norm(const Vec & x, const Vec & g, const Vec & b) {
        const size_t n = x.size();
        double mean = 0, var = 0;
        for (float v : x) mean += v;
        mean /= n;
        for (float v : x) var += (v - mean) * (v - mean);
        var /= n;
        Vec y(n);
        for (size_t i = 0; i < n; ++i) y[i] = static_cast<float>((x[i] - mean) / std::sqrt(var + 1e-5)) * g[i] + b[i];
        return y;
    }
    // The input width is taken from x, so W must hold out * x.size() entries. A null b means no
    // bias, as for the key projection and the output head. With W = {1, 2, 3, 4}, x = {1, 1} and
    // out = 2 the result is {3, 7}.
    static Vec linear(const Vec & W, const Vec * b, const Vec & x, size_t out) {
        const size_t in = x.size();
        Vec y(out, 0.0f);
        for (size_t o = 0; o < out; ++o) {
            double s = b != nullptr ? (*b)[o] : 0.0;
            for (size_t i = 0; i < in; ++i) s += static_cast<double>(W[o * in + i]) * x[i];
            y[o] = static_cast<float>(s);
        }
        return y;
    }
    // The exact form through erf, not the tanh approximation.
    static float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }

    // Attention of queries q[n_q][D] over k, v [n_kv][D]; allowed(i, j) decides the mask.
    template <class Allowed>
    Vec attend(const std::vector<Vec> & q, const std::vector<Vec> & k, const std::vector<Vec> & v, Allowed allowed,
               std::vector<Vec> & out) const {
        // D must divide evenly by H. With width 16 and 2 heads hd is 8, so head 0 reads columns 0
        // to 7 and head 1 columns 8 to 15.
        const int hd = D / H;
        // Cleared here because the weighted values below are added up term by term.
        out.assign(q.size(), Vec(D, 0.0f));
        for (size_t i = 0; i < q.size(); ++i) {
            for (int h = 0; h < H; ++h) {
                std::vector<double> s(k.size(), -1e30);
                double mx = -1e30;
                for (size_t j = 0; j < k.size(); ++j) {
                    // A masked key keeps its placeholder score and is skipped in the weighting
                    // loop as well, so it adds nothing to the sum or to the output.
                    if (!allowed(i, j)) continue;
                    double d = 0;
                    for (int c = 0; c < hd; ++c) d += q[i][h * hd + c] * k[j][h * hd + c];
                    s[j] = d / std::sqrt(static_cast<double>(hd));
                    mx = std::max(mx, s[j]);
                }
                double z = 0;
                // Subtracting the largest score keeps the exponentials at or below 1, so they
                // cannot overflow. The best allowed key contributes exactly 1, which keeps z at 1
                // or more whenever a key is allowed; under the causal rule key 0 is open to every
                // query.
                for (size_t j = 0; j < k.size(); ++j) z += allowed(i, j) ? std::exp(s[j] - mx) : 0.0;
                for (size_t j = 0; j < k.size(); ++j) {
                    if (!allowed(i, j)) continue;
                    const double p = std::exp(s[j] - mx) / z;
                    for (int c = 0; c < hd; ++c) out[i][h * hd + c] += static_cast<float>(p * v[j][h * hd + c]);
                }
            }
        }
        // The result travels through out; the returned vector is empty and mha ignores it.
        return Vec();
    }

    // Queries come from x, keys and values from src: the same rows for self-attention, the encoder
    // rows for cross-attention. The prefix p carries no trailing dot, unlike the one ffn takes.
    // Keys have no bias tensor. The residual is left to the caller.
    std::vector<Vec> mha(const std::string & p, const std::vector<Vec> & x, const std::vector<Vec> & src,
                         bool causal, size_t n_past = 0) const {
        std::vector<Vec> q, k, v, o;
        for (const Vec & r : x) q.push_back(linear(t(p + ".q.weight"), &t(p + ".q.bias"), r, D));
        for (const Vec & r : src) {
            k.push_back(linear(t(p + ".k.weight"), nullptr, r, D));
            v.push_back(linear(t(p + ".v.weight"), &t(p + ".v.bias"), r, D));
        }
        // Query i sits at position n_past + i and sees keys up to and including itself. With
        // n_past 0, query 1 sees keys 0 and 1.
        attend(q, k, v, [&](size_t i, size_t j) { return !causal || j <= n_past + i; }, o);
        std::vector<Vec> y;
        for (const Vec & r : o) y.push_back(linear(t(p + ".out.weight"), &t(p + ".out.bias"), r, D));
        return y;
    }

    // Normalises first and adds the untouched input last, so the result already includes the
    // residual and callers replace their row with it. The prefix p ends in a dot, such as
    // "enc.blocks.0.".
    Vec ffn(const std::string & p, const Vec & x) const {
        Vec h = layer_norm(x, t(p + "norm_ffn.weight"), t(p + "norm_ffn.bias"));
        h = linear(t(p + "ffn.fc1.weight"), &t(p + "ffn.fc1.bias"), h, F);
        for (float & e : h) e = gelu(e);
        h = linear(t(p + "ffn.fc2.weight"), &t(p + "ffn.fc2.bias"), h, D);
        for (int i = 0; i < D; ++i) h[i] += x[i];
        return h;
    }

    // conv over time: in[t][c_in] -> out[t'][c_out], kernel (k, c, o) at k + 3 (c + C_in o).
    static std::vector<Vec> conv(const std::vector<Vec> & in, const Vec & K, const Vec & b, int c_out, int stride) {
        const int T = static_cast<int>(in.size());
        const int c_in = static_cast<int>(in[0].size());
        // One frame of padding on each side and a kernel of 3. For 16 frames, stride 1 gives 15 /
        // 1 + 1 = 16 and stride 2 gives 15 / 2 + 1 = 8.
        const int T_out = (T + 2 - 3) / stride + 1;
        std::vector<Vec> out(T_out, Vec(c_out));
        for (int to = 0; to < T_out; ++to) {
            for (int o = 0; o < c_out; ++o) {
                double s = b[o];
                for (int k = 0; k < 3; ++k) {
                    // The kernel is centred on frame to * stride. Frames outside the input count
                    // as zero padding, so they are skipped: output 0 drops k = 0, which would read
                    // frame -1.
                    const int ti = to * stride + k - 1;
                    if (ti < 0 || ti >= T) continue;
                    for (int c = 0; c < c_in; ++c) s += K[k + 3 * (c + c_in * o)] * in[ti][c];
                }
                // The activation is part of this helper, so the rows it returns are to be compared
                // with graph tensors taken after the GELU.
                out[to][o] = gelu(static_cast<float>(s));
            }
        }
        return out;
    }

    // mel in ggml layout [M, frames]; returns [T][D].
    std::vector<Vec> encoder(const Vec & mel, int frames) const {
        // Splits the flat Mel buffer into one row per frame; bin m of frame f is at m + M * f.
        std::vector<Vec> x(frames, Vec(M));
        for (int f = 0; f < frames; ++f)
            for (int m = 0; m < M; ++m) x[f][m] = mel[m + M * f];
        x = conv(x, t("enc.conv.0.weight"), t("enc.conv.0.bias"), D, 1);
        // Stride 2 halves the time axis: the 16 window frames become 8 rows, which is exactly
        // max_source, the length of the position table.
        x = conv(x, t("enc.conv.1.weight"), t("enc.conv.1.bias"), D, 2);
        for (size_t i = 0; i < x.size(); ++i)
            for (int c = 0; c < D; ++c) x[i][c] += t("enc.pos_emb.weight")[i * D + c];
        for (int l = 0; l < Le; ++l) {
            const std::string p = "enc.blocks." + std::to_string(l) + ".";
            std::vector<Vec> h;
            // Attention reads normalised rows while the residual below adds to the unnormalised x.
            // Swapping the two would describe a different network.
            for (const Vec & r : x) h.push_back(layer_norm(r, t(p + "norm_attn.weight"), t(p + "norm_attn.bias")));
            const std::vector<Vec> a = mha(p + "attn", h, h, false);
            for (size_t i = 0; i < x.size(); ++i) {
                for (int c = 0; c < D; ++c) x[i][c] += a[i][c];
                x[i] = ffn(p, x[i]);
            }
        }
        for (Vec & r : x) r = layer_norm(r, t("enc.final_norm.weight"), t("enc.final_norm.bias"));
        return x;
    }

    // Raw logits of every position of `tokens` over the encoder output.
    std::vector<Vec> decoder(const std::vector<int> & tokens, const std::vector<Vec> & enc) const {
        // Runs the whole sequence at once without a cache. Row i depends only on tokens 0 to i
        // because self-attention is causal, so one call supplies the expected logits for a prompt
        // pass and for each single-token step after it.
        std::vector<Vec> x;
        for (size_t i = 0; i < tokens.size(); ++i) {
            Vec r(D);
            for (int c = 0; c < D; ++c)
                r[c] = t("dec.token_embd.weight")[tokens[i] * D + c] + t("dec.pos_emb.weight")[i * D + c];
            x.push_back(r);
        }
        for (int l = 0; l < Ld; ++l) {
            const std::string p = "dec.blocks." + std::to_string(l) + ".";
            std::vector<Vec> h;
            for (const Vec & r : x) h.push_back(layer_norm(r, t(p + "norm_self.weight"), t(p + "norm_self.bias")));
            // All rows are normalised before any is updated, so each query attends to the same
            // layer input.
            std::vector<Vec> a = mha(p + "self_attn", h, h, true);
            for (size_t i = 0; i < x.size(); ++i)
                for (int c = 0; c < D; ++c) x[i][c] += a[i][c];
            // Rebuilt from x after the self-attention residual has been added; cross-attention
            // must see the updated rows.
            h.clear();
            for (const Vec & r : x) h.push_back(layer_norm(r, t(p + "norm_cross.weight"), t(p + "norm_cross.bias")));
            // No mask is needed here, as enc holds only real frames. The cached graphs pad the
            // cross keys and need a mask to match this.
            a = mha(p + "cross_attn", h, enc, false);
            for (size_t i = 0; i < x.size(); ++i) {
                for (int c = 0; c < D; ++c) x[i][c] += a[i][c];
                x[i] = ffn(p, x[i]);
            }
        }
        std::vector<Vec> logits;
        for (const Vec & r : x) {
            const Vec n = layer_norm(r, t("dec.final_norm.weight"), t("dec.final_norm.bias"));
            // The head is tied: the token embedding serves again as the output matrix, one row per
            // token and no bias.
            logits.push_back(linear(t("dec.token_embd.weight"), nullptr, n, V));
        }
        return logits;
    }
};

// Shifts by the maximum before exponentiating so that large logits do not overflow. Two equal
// logits give about -0.693 each.
Vec log_softmax(const Vec & x) {
    double mx = -1e30, z = 0;
    for (float v : x) mx = std::max<double>(mx, v);
    for (float v : x) z += std::exp(v - mx);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(x[i] - mx - std::log(z));
    return y;
}

// Judges a row by its largest absolute difference, which must be strictly below tol. The size
// check is fatal only for this function: it returns here and the calling test goes on.
void expect_near(const Vec & got, const Vec & want, float tol, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LT(worst, tol) << what;
}

// The generator is seeded by the caller, so a test works on the same inputs in each run and
// different seeds give different data.
Vec random_vec(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Vec v(n);
    for (float & x : v) x = u(rng);
    return v;
}

// ---- the model under test ---------------------------------------------------------------

class WhisperGraphs : public ::testing::Test {
protected:
    // Writes the toy model, loads it on the CPU, opens a session and hands the same weights to the
    // host reference. A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        path_ = m_.write(dir_.file("m.gguf"));
        vocrit_model_load_params p;
        vocrit_model_load_params_init(&p);
        p.backend = VOCRIT_BACKEND_CPU;
        ASSERT_EQ(vocrit_model_load_file(path_.c_str(), &p, &model_), VOCRIT_OK);
        vocrit_session * s = nullptr;
        ASSERT_EQ(whisper_init_context(model_, nullptr, &s), VOCRIT_OK);
        // The init call returns the base type; the tests need the whisper session's caches,
        // scheduler and scratch context.
        session_ = static_cast<WhisperSession *>(s);
        // Must come before backend(), which takes the front of this list.
        ASSERT_EQ(ensure_session_backends(*session_, wm()), VOCRIT_OK);
        ref_.D = m_.d_model;
        ref_.H = m_.n_heads;
        ref_.F = m_.ffn;
        ref_.M = m_.n_mels;
        ref_.V = m_.n_vocab;
        ref_.Le = m_.enc_layers;
        ref_.Ld = m_.dec_layers;
        // tensors() reports values after edits, so a tensor replaced by a derived fixture reaches
        // the file and the reference alike.
        for (const auto & t : m_.tensors()) ref_.w[t.name] = t.values;
    }
    void TearDown() override {
        // The session was created from the model, so it goes first.
        delete session_;
        vocrit_model_free(model_);
    }
    const WhisperModel & wm() const { return *static_cast<const WhisperModel *>(model_); }
    ggml_backend_t backend() const { return session_->backends.front(); }

    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. The
    // builders take their context from here, asking for 16 MiB each time.
    ggml_context * ctx() {
        EXPECT_EQ(ensure_compute_ctx(*session_, size_t{16} << 20), VOCRIT_OK);
        return session_->ctx;
    }
    // Gives a built graph its memory. Inputs can be written only after this, so each test builds,
    // allocates, sets inputs and then computes. The fatal checks leave only this helper, not the
    // test.
    void alloc(ggml_cgraph * g) {
        ASSERT_NE(g, nullptr);
        // The node budget of the batched step is requested for every graph, so the same request
        // fits whichever one a test builds.
        ASSERT_EQ(ensure_sched(*session_, wm(), k_batched_step_graph_nodes), VOCRIT_OK);
        // Drops the previous graph's allocation before the next one is placed.
        ggml_backend_sched_reset(session_->sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(session_->sched, g));
        // Toy sizes: one thread computes them fastest on a busy machine.
        vocrit::configure_sched_n_threads(session_->sched, 1);
    }
    void compute(ggml_cgraph * g) { ASSERT_EQ(ggml_backend_sched_graph_compute(session_->sched, g), GGML_STATUS_SUCCESS); }
    // Writes from the start of the tensor at 4 bytes a value; v must not hold more values than the
    // tensor does.
    static void set_f32(ggml_tensor * t, const Vec & v) { ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4); }
    static void set_i32(ggml_tensor * t, const std::vector<int32_t> & v) {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    }
    // Cache cell indices are 64-bit, hence 8 bytes each.
    static void set_i64(ggml_tensor * t, const std::vector<int64_t> & v) {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * 8);
    }
    // For half-float masks: converts each value first and writes 2 bytes apiece. Minus infinity
    // survives the conversion.
    static void set_f16(ggml_tensor * t, const Vec & v) {
        std::vector<ggml_fp16_t> h(v.size());
        for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * 2);
    }
    // Reads one row of a contiguous F32 tensor. Row 2 of width 16 starts at byte 2 * 16 * 4 = 128.
    static Vec get(const ggml_tensor * t, size_t row, size_t width) {
        Vec v(width);
        ggml_backend_tensor_get(t, v.data(), row * width * 4, width * 4);
        return v;
    }

    // The encoder output of one window, uploaded into the session's holder.
    std::vector<Vec> encoder_output(uint32_t seed) {
        const int T = m_.max_source;
        const Vec e = random_vec(static_cast<size_t>(T) * m_.d_model, seed);
        EXPECT_TRUE(enc_out_init(session_->enc_out, backend(), m_.d_model, T));
        set_f32(session_->enc_out.tensor, e);
        std::vector<Vec> rows(T);
        for (int i = 0; i < T; ++i) rows[i] = Vec(e.begin() + i * m_.d_model, e.begin() + (i + 1) * m_.d_model);
        return rows;
    }

    TempDir dir_;
    // A derived fixture may edit this in its constructor; SetUp writes it to disk afterwards.
    TinyWhisper m_;
    std::string path_;
    vocrit_model * model_ = nullptr;
    // Null until SetUp gets this far, which keeps the delete in TearDown harmless after an early
    // failure.
    WhisperSession * session_ = nullptr;
    Ref ref_;
};

// Runs one Mel window through each attention form and holds every output row to the same host
// result.
TEST_F(WhisperGraphs, EncoderMatchesTheHostNetwork) {
    const int frames = m_.window_frames;
    const Vec mel = random_vec(static_cast<size_t>(m_.n_mels) * frames, 3);
    const std::vector<Vec> want = ref_.encoder(mel, frames);
    // The three self-attention forms: softmax nodes, the fused kernel, the CPU's tiled node.
    for (int form : {0, 1, 2}) {
        SCOPED_TRACE(form == 0 ? "softmax" : form == 1 ? "flash" : "tiled");
        // Form 1 turns on the flash argument, form 2 the last argument, and form 0 neither.
        const WhisperEncoderGraph g =
            build_encoder_graph(ctx(), wm().weights, wm().hparams, frames, form == 1, form == 2);
        alloc(g.graph);
        set_f32(g.mel_in, mel);
        compute(g.graph);
        // Dimension 1 counts time steps: 16 frames leave 8 after the stride-2 convolution.
        ASSERT_EQ(g.out->ne[1], frames / 2);
        // One entry per encoder layer.
        ASSERT_EQ(g.block_outs.size(), 2u);
        for (int t = 0; t < frames / 2; ++t) expect_near(get(g.out, t, m_.d_model), want[t], 2e-3f, "frame " + std::to_string(t));
    }
}

// Half-float convolution kernels, as legacy files carry them; their values are ones a half float
// holds, so the host network convolves with the same kernels.
class WhisperGraphsHalfConv : public WhisperGraphs {
protected:
    // Runs before SetUp, so the replaced kernels are in place when the model file is written.
    WhisperGraphsHalfConv() {
        for (const std::string name : {"enc.conv.0.weight", "enc.conv.1.weight"}) {
            Vec v = m_.values(name);
            // Rounds to half precision and back, so the later conversion to F16 loses nothing. For
            // example 0.1 becomes 0.0999755859375.
            for (float & e : v) e = ggml_fp16_to_fp32(ggml_fp32_to_fp16(e));
            // Kernel dimensions are width, input channels, output channels. The first convolution
            // reads the 80 Mel bins, the second the 16 channels the first one produced.
            const int64_t c_in = name == "enc.conv.0.weight" ? m_.n_mels : m_.d_model;
            m_.set_tensor(name, GGML_TYPE_F16, {3, c_in, m_.d_model}, v);
        }
    }
};

// Both convolutions on either path against the host's: the CPU's reads its input in place, the
// other goes through im2col. A product of half-float kernels may round its input to half floats.
TEST_F(WhisperGraphsHalfConv, ConvolutionsMatchTheHostOnEitherPath) {
    const int frames = m_.window_frames;
    const Vec mel = random_vec(static_cast<size_t>(m_.n_mels) * frames, 5);
    std::vector<Vec> x(frames, Vec(m_.n_mels));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < m_.n_mels; ++c) x[f][c] = mel[c + m_.n_mels * f];
    const std::vector<Vec> conv1 = Ref::conv(x, ref_.t("enc.conv.0.weight"), ref_.t("enc.conv.0.bias"), m_.d_model, 1);
    // Fed with the host's own first result, so errors of the graph's first convolution also show
    // up in the second comparison.
    const std::vector<Vec> conv2 = Ref::conv(conv1, ref_.t("enc.conv.1.weight"), ref_.t("enc.conv.1.bias"), m_.d_model, 2);
    for (bool cpu : {true, false}) {
        SCOPED_TRACE(cpu ? "in place" : "im2col");
        const WhisperEncoderGraph g = build_encoder_graph(ctx(), wm().weights, wm().hparams, frames, false, cpu);
        ASSERT_NE(g.graph, nullptr);
        // Marks the intermediate results as outputs so the allocator does not reuse their memory
        // before they are read back. It has to happen before alloc.
        ggml_set_output(g.conv1_out);
        ggml_set_output(g.conv2_out);
        alloc(g.graph);
        set_f32(g.mel_in, mel);
        compute(g.graph);
        // Wider than the 2e-3 of the full encoder test, to leave room for half-float rounding of
        // the input.
        const float tol = 5e-3f;
        for (int t = 0; t < frames; ++t) expect_near(get(g.conv1_out, t, m_.d_model), conv1[t], tol, "conv1 " + std::to_string(t));
        for (int t = 0; t < frames / 2; ++t) expect_near(get(g.conv2_out, t, m_.d_model), conv2[t], tol, "conv2 " + std::to_string(t));
    }
}

// The host decodes all six tokens once; each graph path must then reproduce the matching rows. The
// three prompt tokens fill positions 0 to 2 and the later ones are decoded singly at 3, 4 and 5.
TEST_F(WhisperGraphs, EveryDecoderPathGivesTheHostLogits) {
    const std::vector<Vec> enc = encoder_output(11);
    const int T = m_.max_source;
    const std::vector<int> prompt = {m_.sot, m_.lang0, m_.transcribe};
    const std::vector<int> later = {5, 30, 7};
    std::vector<int> all = prompt;
    all.insert(all.end(), later.begin(), later.end());
    const std::vector<Vec> want = ref_.decoder(all, enc);
    const float tol = 3e-3f;
    const int V = m_.n_vocab;
    const int n_ctx = m_.max_target;
    // Large enough that the softmax weight of a masked key becomes zero, while staying finite in
    // the F32 masks.
    const float neg = -1e9f;

    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "softmax");
        // Cache-free decoder over the whole sequence: log-probabilities.
        {
            const int n = static_cast<int>(all.size());
            // This graph uses no cache: it takes the encoder rows as an input and all tokens
            // together, and offers both log-probabilities and raw logits.
            const WhisperDecoderGraph g = build_decoder_prefill_graph(ctx(), wm().weights, wm().hparams, n, T, flash);
            alloc(g.graph);
            set_i32(g.token_ids, all);
            Vec enc_flat;
            for (const Vec & r : enc) enc_flat.insert(enc_flat.end(), r.begin(), r.end());
            set_f32(g.encoder_out, enc_flat);
            // One row per query and one column per key; row i opens columns 0 to i.
            Vec mask(static_cast<size_t>(n) * n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) mask[i * n + j] = j <= i ? 0.0f : neg;
            set_f32(g.causal_mask, mask);
            compute(g.graph);
            for (int i = 0; i < n; ++i) {
                expect_near(get(g.out, i, V), log_softmax(want[i]), tol, "prefill " + std::to_string(i));
                expect_near(get(g.logits_raw, i, V), want[i], tol, "prefill raw " + std::to_string(i));
            }
        }
        // Half-float caches and single-precision ones (the few-query form takes only those).
        for (ggml_type cache : {GGML_TYPE_F16, GGML_TYPE_F32}) {
            SCOPED_TRACE(ggml_type_name(cache));
            for (int kv_pad : {1, 32}) {
                for (const char * path : {"rebuilt", "fixed"}) {
                    SCOPED_TRACE(std::string(path) + " kv_pad " + std::to_string(kv_pad));
                    // Initialised anew for each combination, so entries written by an earlier path
                    // cannot make a later one pass.
                    ASSERT_TRUE(kv_cache_init(session_->kv, backend(), n_ctx, T, m_.d_model, m_.dec_layers, cache));
                    // The 8 encoder positions are padded to 256, so 248 cross cells hold no frame
                    // and must be masked.
                    ASSERT_EQ(session_->kv.n_cross_pad, 256);
                    // Reads the encoder rows straight from the session's holder, so there is no
                    // input to set. It must be computed before any decoder pass, since those read
                    // the cross keys and values from the cache.
                    const WhisperDecoderGraph cross = build_cross_kv_graph(ctx(), wm().weights, wm().hparams, session_->kv,
                                                                          session_->enc_out.tensor, T);
                    alloc(cross.graph);
                    compute(cross.graph);

                    const int P = session_->kv.n_cross_pad;
                    // Opens the first T columns of each row and closes the padding; rows is the
                    // number of query tokens.
                    auto cross_mask = [&](int rows) {
                        Vec cm(static_cast<size_t>(P) * rows);
                        for (int r = 0; r < rows; ++r)
                            for (int j = 0; j < P; ++j) cm[r * P + j] = j < T ? 0.0f : neg;
                        return cm;
                    };
                    // The prompt pass, its cross-attention fused or in the plain few-query form.
                    const int n = static_cast<int>(prompt.size());
                    // Declared outside the loop because the head-row pass below uses the same
                    // mask.
                    Vec mask;
                    for (bool few_plain : {false, true}) {
                        SCOPED_TRACE(few_plain ? "few-query cross-attention" : "cross-attention as the others");
                        // Both turns start at position 0 and write the same three cells, so the
                        // cache is left ready for position 3 whichever form ran last.
                        const WhisperDecoderGraph g = build_decoder_graph_kv(
                            ctx(), wm().weights, wm().hparams, session_->kv, n, 0, T, kv_pad, true, flash, 0, few_plain);
                        alloc(g.graph);
                        set_i32(g.token_ids, prompt);
                        // The position input is fetched from the graph by its name.
                        set_i32(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), {0, 1, 2});
                        // The key count is read from the graph because kv_pad may widen it beyond
                        // the three prompt tokens. Columns past the query are closed, and that
                        // covers cells nothing has written yet.
                        const int A = static_cast<int>(g.causal_mask->ne[0]);
                        mask.assign(static_cast<size_t>(A) * n, 0.0f);
                        for (int i = 0; i < n; ++i)
                            for (int j = 0; j < A; ++j) mask[i * A + j] = j <= i ? 0.0f : neg;
                        set_f32(g.causal_mask, mask);
                        set_f32(g.cross_mask, cross_mask(n));
                        compute(g.graph);
                        for (int i = 0; i < n; ++i)
                            expect_near(get(g.out, i, V), want[i], tol, "prompt " + std::to_string(i));
                    }
                    // The head on chosen positions only (the run's prompt pass reads two): their rows, in order.
                    {
                        const WhisperDecoderGraph h = build_decoder_graph_kv(ctx(), wm().weights, wm().hparams,
                                                                             session_->kv, n, 0, T, kv_pad, true, flash, 2);
                        ASSERT_NE(h.head_rows, nullptr);
                        alloc(h.graph);
                        set_i32(h.token_ids, prompt);
                        set_i32(ggml_graph_get_tensor(h.graph, "dec.pos_ids"), {0, 1, 2});
                        set_f32(h.causal_mask, mask);
                        set_f32(h.cross_mask, cross_mask(n));
                        // Deliberately not ascending: output row 0 must be the last position and
                        // row 1 the first, which shows that rows follow the requested order.
                        set_i32(h.head_rows, {n - 1, 0});
                        compute(h.graph);
                        ASSERT_EQ(h.out->ne[1], 2);
                        expect_near(get(h.out, 0, V), want[n - 1], tol, "head row of the last position");
                        expect_near(get(h.out, 1, V), want[0], tol, "head row of the first position");
                    }

                    if (std::string(path) == "rebuilt") {
                        // Builds a new graph per token with pos as the count of cached tokens.
                        // Steps must run in order, as each reads the cells the earlier ones wrote.
                        for (size_t k = 0; k < later.size(); ++k) {
                            const int pos = n + static_cast<int>(k);
                            const WhisperDecoderGraph s = build_decoder_graph_kv(ctx(), wm().weights, wm().hparams,
                                                                                 session_->kv, 1, pos, T, kv_pad, true, flash);
                            alloc(s.graph);
                            set_i32(s.token_ids, {all[pos]});
                            set_i32(ggml_graph_get_tensor(s.graph, "dec.pos_ids"), {pos});
                            // With kv_pad 1 a single token may see every cell in view, so the
                            // builder leaves the mask out.
                            if (s.causal_mask != nullptr) {
                                Vec cm(s.causal_mask->ne[0]);
                                for (int j = 0; j < static_cast<int>(cm.size()); ++j) cm[j] = j <= pos ? 0.0f : neg;
                                set_f32(s.causal_mask, cm);
                            }
                            set_f32(s.cross_mask, cross_mask(1));
                            compute(s.graph);
                            expect_near(get(s.out, 0, V), want[pos], tol, "rebuilt step " + std::to_string(pos));
                        }
                    } else {
                        // Built and allocated once over all n_ctx cells; between steps only the
                        // inputs change. This relies on the prompt pass having filled cells 0 to
                        // 2.
                        const WhisperStepGraph s = build_step_graph(ctx(), wm().weights, wm().hparams, session_->kv, n_ctx, T,
                                                                    flash);
                        alloc(s.graph);
                        for (size_t k = 0; k < later.size(); ++k) {
                            const int pos = n + static_cast<int>(k);
                            set_i32(s.token_ids, {all[pos]});
                            set_i32(s.pos_ids, {pos});
                            // Names the cache cell this token's keys and values are written to,
                            // equal to its position.
                            set_i64(s.kv_idx, {pos});
                            Vec sm(n_ctx);
                            // The mask spans the whole cache. At position 3, columns 0 to 3 are
                            // open and 4 to 23 closed, which hides cells not yet written.
                            for (int j = 0; j < n_ctx; ++j) sm[j] = j <= pos ? 0.0f : -INFINITY;
                            set_f16(s.self_mask, sm);
                            set_f32(s.cross_mask, cross_mask(1));
                            compute(s.graph);
                            expect_near(get(s.logits, 0, V), want[pos], tol, "fixed step " + std::to_string(pos));
                        }
                    }
                }
            }
        }
    }
}

// The two streams differ in encoder output, language token and text, so any mixing between them
// would show as a mismatch with the host.
TEST_F(WhisperGraphs, BatchedStepDecodesEachStreamLikeTheHost) {
    const int T = m_.max_source;
    const int B = 2;
    const int n_ctx = m_.max_target;
    std::vector<std::vector<Vec>> enc(B);
    Vec enc_flat;
    for (int b = 0; b < B; ++b) {
        const Vec e = random_vec(static_cast<size_t>(T) * m_.d_model, 20 + b);
        // Streams lie one after the other, the order the batched cross fill reads them in.
        enc_flat.insert(enc_flat.end(), e.begin(), e.end());
        for (int i = 0; i < T; ++i) enc[b].emplace_back(e.begin() + i * m_.d_model, e.begin() + (i + 1) * m_.d_model);
    }
    // Equal lengths, because the loop below advances both streams through the same positions.
    const std::vector<std::vector<int>> seqs = {{m_.sot, m_.lang0, 3, 4}, {m_.sot, m_.lang0 + 1, 9, 33}};
    std::vector<std::vector<Vec>> want;
    for (int b = 0; b < B; ++b) want.push_back(ref_.decoder(seqs[b], enc[b]));

    ASSERT_TRUE(kv_cache_init_batched(session_->kv, backend(), n_ctx, T, m_.d_model, m_.dec_layers, B, GGML_TYPE_F16));
    // A cache for two streams is not padded, so all 8 cross positions are real and the cross mask
    // below can be all zeros.
    EXPECT_EQ(session_->kv.n_cross_pad, T);
    const WhisperDecoderGraph cross = build_cross_kv_graph_batched(ctx(), wm().weights, wm().hparams, session_->kv, T, B);
    alloc(cross.graph);
    // Unlike the single-stream fill, this graph takes the encoder rows as an input.
    set_f32(cross.encoder_out, enc_flat);
    compute(cross.graph);

    // The last argument selects flash attention, the only form this builder accepts.
    const WhisperStepGraph s = build_step_graph_batched(ctx(), wm().weights, wm().hparams, session_->kv, n_ctx, T, B, true);
    alloc(s.graph);
    // There is no prompt pass: the step graph starts on an empty self cache and takes the tokens
    // one at a time from position 0.
    for (int pos = 0; pos < 4; ++pos) {
        set_i32(s.token_ids, {seqs[0][pos], seqs[1][pos]});
        set_i32(s.pos_ids, {pos, pos});
        // One cell index per stream; both write the same position, each in its own part of the
        // cache.
        set_i64(s.kv_idx, {pos, pos});
        Vec sm(static_cast<size_t>(n_ctx) * B);
        // One mask row of n_ctx columns per stream.
        for (int b = 0; b < B; ++b)
            for (int j = 0; j < n_ctx; ++j) sm[b * n_ctx + j] = j <= pos ? 0.0f : -INFINITY;
        set_f16(s.self_mask, sm);
        set_f16(s.cross_mask, Vec(static_cast<size_t>(T) * B, 0.0f));
        compute(s.graph);
        for (int b = 0; b < B; ++b) {
            expect_near(get(s.logits, b, m_.n_vocab), want[b][pos], 3e-3f,
                        "stream " + std::to_string(b) + " pos " + std::to_string(pos));
        }
    }
}

// A builder that refuses returns a null graph and logs why; the tests check the two together where
// the text matters.
TEST_F(WhisperGraphs, BuildersRefuseWhatDoesNotFit) {
    LogCapture logs;
    const WhisperHParams & hp = wm().hparams;
    const WhisperWeights & w = wm().weights;
    EXPECT_EQ(build_encoder_graph(ctx(), w, hp, 15, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("whisper encoder: n_mel_frames=15 must be even (stride-2 conv2 would produce fractional T_enc)"));
    // 18 frames are even but give 9 encoder positions, one more than the model's 8.
    EXPECT_EQ(build_encoder_graph(ctx(), w, hp, 18, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("whisper encoder: T_enc=9 exceeds max_source_positions=8"));
    EXPECT_EQ(build_decoder_prefill_graph(ctx(), w, hp, 25, 8, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("whisper decoder: seq_len=25 exceeds max_target_positions=24"));
    const WhisperDecoderGraph one = build_decoder_prefill_graph(ctx(), w, hp, 1, 8, true);
    // A single token has nothing to hide, so the graph is valid and carries no causal mask.
    EXPECT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);

    // A cache of the usual 448 positions.
    ASSERT_TRUE(kv_cache_init(session_->kv, backend(), 448, 8, m_.d_model, m_.dec_layers, GGML_TYPE_F32));
    // 440 new tokens after 10 cached ones need 450 cells; the message is checked a few lines
    // below.
    EXPECT_EQ(build_decoder_graph_kv(ctx(), w, hp, session_->kv, 440, 10, 8, 1, true, true).graph, nullptr);
    // Head rows: more than the positions, or with the log-softmax the run does not read.
    EXPECT_EQ(build_decoder_graph_kv(ctx(), w, hp, session_->kv, 2, 0, 8, 1, true, true, 3).graph, nullptr);
    EXPECT_EQ(build_decoder_graph_kv(ctx(), w, hp, session_->kv, 2, 0, 8, 1, false, true, 1).graph, nullptr);
    EXPECT_TRUE(logs.contains("whisper decoder_kv: n_kv=450 exceeds n_ctx=448"));
    // Five cached tokens and one new one make 6 cells, rounded up to 32. The padding cells need
    // hiding, so a mask exists even for one token.
    const WhisperDecoderGraph padded = build_decoder_graph_kv(ctx(), w, hp, session_->kv, 1, 5, 8, 32, true, true);
    ASSERT_NE(padded.causal_mask, nullptr);
    EXPECT_EQ(padded.causal_mask->ne[0], 32);
    // With padding 1 the view is exactly the 6 filled cells and the causal mask disappears.
    const WhisperDecoderGraph plain = build_decoder_graph_kv(ctx(), w, hp, session_->kv, 1, 5, 8, 1, true, true);
    ASSERT_NE(plain.graph, nullptr);
    EXPECT_EQ(plain.causal_mask, nullptr);
    EXPECT_NE(plain.cross_mask, nullptr);  // 8 of 256 cross positions hold the window
    EXPECT_EQ(build_step_graph(ctx(), w, hp, session_->kv, 449, 8, true).graph, nullptr);
    EXPECT_TRUE(logs.contains("whisper step: max_n_kv=449 exceeds kv_cache.n_ctx=448"));

    // Cross fills never write past the cache.
    ASSERT_TRUE(enc_out_init(session_->enc_out, backend(), m_.d_model, 300));
    EXPECT_EQ(build_cross_kv_graph(ctx(), w, hp, session_->kv, session_->enc_out.tensor, 300).graph, nullptr);
    EXPECT_TRUE(logs.contains("whisper cross_kv: T_enc=300 does not fit the cache"));
    ASSERT_TRUE(kv_cache_init_batched(session_->kv, backend(), 24, 8, m_.d_model, m_.dec_layers, 2, GGML_TYPE_F16));
    // The cache was made for two streams, so a fill for three is refused.
    EXPECT_EQ(build_cross_kv_graph_batched(ctx(), w, hp, session_->kv, 8, 3).graph, nullptr);
    EXPECT_EQ(build_step_graph_batched(ctx(), w, hp, session_->kv, 24, 8, 2, false).graph, nullptr);
    EXPECT_TRUE(logs.contains("whisper step(batched): requires flash path"));

    // A compute context too small for the graph: refused with a line, never an abort.
    ggml_init_params ip = {};
    // 64 KiB for tensor and graph records only; no_alloc keeps tensor data out of the context.
    ip.mem_size = 64 * 1024;
    ip.no_alloc = true;
    ggml_context * small = ggml_init(ip);
    EXPECT_EQ(build_encoder_graph(small, w, hp, 16, true).graph, nullptr);
    EXPECT_EQ(build_decoder_prefill_graph(small, w, hp, 4, 8, true).graph, nullptr);
    ggml_free(small);
    EXPECT_TRUE(logs.contains("graph context too small"));
}

// Covers cache shapes and names, the choice of padding and type, and when the session's scratch
// context is kept or replaced.
TEST_F(WhisperGraphs, CachesAndComputeContextReuse) {
    LogCapture logs;
    WhisperKvCache kv;
    ASSERT_TRUE(kv_cache_init(kv, backend(), 448, 1500, 16, 2, GGML_TYPE_F16));
    // 1500 rounds up to 6 * 256 = 1536.
    EXPECT_EQ(kv.n_cross_pad, 1536);
    // Layers times width times padded positions: 2 * 16 * 1536 = 49152.
    EXPECT_EQ(ggml_nelements(kv.cross_k), 2 * 16 * 1536);
    EXPECT_STREQ(ggml_get_name(kv.self_k), "kv_self_k");
    // A second initialisation releases the first cache itself.
    ASSERT_TRUE(kv_cache_init_batched(kv, backend(), 448, 1500, 16, 2, 3, GGML_TYPE_F32));
    EXPECT_EQ(kv.n_cross_pad, 1500);
    EXPECT_EQ(kv.n_batch, 3);
    // Batched tensors carry a "_b" suffix, so a log or graph dump tells the two layouts apart.
    EXPECT_STREQ(ggml_get_name(kv.cross_v), "kv_cross_v_b");
    // A batch of one falls back to the single-stream form: plain names and padded cross positions.
    ASSERT_TRUE(kv_cache_init_batched(kv, backend(), 448, 1500, 16, 2, 1, GGML_TYPE_F32));
    EXPECT_STREQ(ggml_get_name(kv.cross_v), "kv_cross_v");
    EXPECT_EQ(kv.n_cross_pad, 1536);
    EXPECT_FALSE(kv_cache_init(kv, backend(), 448, 1500, 16, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(logs.contains("whisper kv_cache: unsupported kv_type=8 (only F16/F32)"));
    EXPECT_FALSE(kv_cache_init_batched(kv, backend(), 448, 1500, 16, 2, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(logs.contains("whisper kv_cache(batched): unsupported kv_type=8"));
    kv.free();
    EXPECT_EQ(kv.buffer, nullptr);
    // Releasing puts the batch count back to its default of 1, not 0.
    EXPECT_EQ(kv.n_batch, 1);

    EXPECT_EQ(kv_pad_self_attn(vocrit::BackendKind::cpu, true), 1);
    EXPECT_EQ(kv_pad_self_attn(vocrit::BackendKind::cpu, false), 1);
    EXPECT_EQ(kv_pad_self_attn(vocrit::BackendKind::metal, false), 1);
    // Of the combinations tested, only Metal with flash attention pads the self-attention view, to
    // 32 cells.
    EXPECT_EQ(kv_pad_self_attn(vocrit::BackendKind::metal, true), 32);
    // The second argument asks for a type: 1 gives F32 and 2 gives F16, while 0 lets the model's
    // decoder weights decide.
    EXPECT_EQ(kv_cache_type(wm(), 1), GGML_TYPE_F32);
    EXPECT_EQ(kv_cache_type(wm(), 2), GGML_TYPE_F16);
    EXPECT_EQ(kv_cache_type(wm(), 0), GGML_TYPE_F32);  // F32 decoder weights

    ASSERT_EQ(ensure_compute_ctx(*session_, size_t{8} << 20), VOCRIT_OK);
    ggml_context * first = session_->ctx;
    // A smaller request must not shrink or move the context: the pointer stays the same and the
    // capacity remains 8 MiB.
    ASSERT_EQ(ensure_compute_ctx(*session_, size_t{4} << 20), VOCRIT_OK);
    EXPECT_EQ(session_->ctx, first);  // large enough: reused
    EXPECT_EQ(session_->compute_ctx_capacity, size_t{8} << 20);
    // Resets the capacity to 0, so the next request allocates just the 4 MiB it asks for instead
    // of finding the old 8 MiB.
    session_->release_scratch();
    EXPECT_EQ(session_->compute_ctx_capacity, 0u);
    ASSERT_EQ(ensure_compute_ctx(*session_, size_t{4} << 20), VOCRIT_OK);
    EXPECT_EQ(session_->compute_ctx_capacity, size_t{4} << 20);

    // Sessions never compute on the model's backend instances.
    for (ggml_backend_t b : session_->backends) {
        for (ggml_backend_t mb : wm().plan.backends) EXPECT_NE(b, mb);
    }
}

}  // namespace
