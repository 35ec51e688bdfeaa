// granite_nar host pieces (hypothesis, slots, collapse), the graphs' geometry, and the
// unmasked forward pass against a double-precision reference on random weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite_nar/decode.h"
#include "arch/granite_nar/fixture.h"
#include "arch/granite_nar/granite_nar.h"
#include "arch/granite_nar/graphs.h"
#include "arch/granite/reference_attention.h"
#include "arch/granite/reference_encoder.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "nn/reference/ops.h"
#include "support/files.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::granite_nar {
namespace {

using ref::Arr;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyGraniteNar;

// Logits whose argmax per row is the given id.
std::vector<float> rows(const std::vector<int> & argmax, int V) {
    // Rows are V wide and start at zero, so the one raised entry in each row is its strict
    // maximum.
    std::vector<float> l(argmax.size() * static_cast<size_t>(V), 0.0f);
    // An id must be below V, or the peak would be written into another row or beyond the buffer.
    for (size_t t = 0; t < argmax.size(); ++t) l[t * static_cast<size_t>(V) + static_cast<size_t>(argmax[t])] = 2.0f;
    return l;
}

// In the first row, windows of two pool to 5, 5, 0, 5, 9. Collapsing drops the second 5, the blank
// separates the next one, and subtracting 1 for blank 0 gives 4, 4, 8.
TEST(GraniteNarDecode, Hypothesis) {
    struct Case {
        const char * name;
        // One weight per frame. A window whose weights are all zero is skipped and acts as a
        // blank, so it also separates equal neighbours.
        std::vector<float> importance;
        std::vector<int> argmax;  // per frame; windows of two frames pool to the same id
        // The shift by one applies with blank 0. With blank 3 the ids 4, 3, 4 come out as 4, 4,
        // unshifted.
        int blank;
        std::vector<int32_t> want;
    } cases[] = {
        {"blank 0 shifts ids down", std::vector<float>(10, 0.5f), {5, 5, 5, 5, 0, 0, 5, 5, 9, 9}, 0, {4, 4, 8}},
        {"all frames blank-certain", {0, 0, 0, 0}, {5, 5, 6, 6}, 0, {}},
        {"a skipped window counts as blank", {1, 1, 0, 0, 1, 1}, {5, 5, 7, 7, 5, 5}, 0, {4, 4}},
        {"blank elsewhere lets a repeat through", std::vector<float>(6, 1.0f), {4, 4, 3, 3, 4, 4}, 3, {4, 4}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> l = rows(c.argmax, 10);
        // The stale 99 shows that the function clears its output, notably in the row that expects
        // nothing.
        std::vector<int32_t> out = {99};
        compute_bpe_ctc_initial_hypothesis(c.importance, l.data(), 10, static_cast<int>(c.argmax.size()), 2, c.blank,
                                           out);
        EXPECT_EQ(out, c.want);
    }
    // Importance-weighted pooling: the heavier frame wins its window.
    std::vector<float> l(2 * 4, 0.0f);
    // Frame 0 votes for id 1 and frame 1 for id 2, both with the same height, so only the
    // importance can decide between them.
    l[0 * 4 + 1] = 1.0f;
    l[1 * 4 + 2] = 1.0f;
    std::vector<int32_t> out;
    // With weights 0.9 and 0.1 id 1 wins the window and is shifted to 0. Swapping the weights
    // makes id 2 win, which becomes 1.
    compute_bpe_ctc_initial_hypothesis({0.9f, 0.1f}, l.data(), 4, 2, 2, 0, out);
    EXPECT_EQ(out, (std::vector<int32_t>{0}));
    compute_bpe_ctc_initial_hypothesis({0.1f, 0.9f}, l.data(), 4, 2, 2, 0, out);
    EXPECT_EQ(out, (std::vector<int32_t>{1}));
    // Width 1, too few importance values: nothing.
    compute_bpe_ctc_initial_hypothesis({1.0f, 1.0f}, l.data(), 1, 2, 2, 0, out);
    EXPECT_TRUE(out.empty());
    // The capture has to exist before the call whose log line it is meant to see.
    LogCapture log;
    // Two frames come with a single weight; the function must log this and return nothing rather
    // than read past the importance vector.
    compute_bpe_ctc_initial_hypothesis({1.0f}, l.data(), 4, 2, 2, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("granite_nar BPE CTC: importance has 1 entries, need >= 2"));
}

// A slot goes before each token and after the last, giving 2n + 1 entries, and the result is
// filled with slots up to at least 8. Three tokens give 7, padded to 8; five give 11; none give 8.
TEST(GraniteNarDecode, SlotsAndCollapse) {
    std::vector<int32_t> out;
    add_insertion_slots({11, 12, 13}, 2, out);
    EXPECT_EQ(out, (std::vector<int32_t>{2, 11, 2, 12, 2, 13, 2, 2}));
    add_insertion_slots({1, 2, 3, 4, 5}, 0, out);
    EXPECT_EQ(out, (std::vector<int32_t>{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0}));
    add_insertion_slots({}, 7, out);
    EXPECT_EQ(out, std::vector<int32_t>(8, 7));

    const std::vector<float> l = rows({2, 11, 11, 2, 11, 12}, 16);
    // Repeats are merged before the end token is dropped. The 2 at frame 3 therefore keeps the two
    // runs of 11 apart; dropping it first would merge them and give 11, 12.
    argmax_collapse_drop_eos(l.data(), 16, 6, 2, out);
    EXPECT_EQ(out, (std::vector<int32_t>{11, 11, 12}));
    // Width 1: every argmax is 0.
    argmax_collapse_drop_eos(l.data(), 1, 3, 2, out);
    // Three equal rows collapse to one 0, which stays because the end token here is 2.
    EXPECT_EQ(out, (std::vector<int32_t>{0}));
}

// Keeps the fixture beside the model loaded from it, so a reference can take its weights from the
// fixture rather than from tensors that went through the loader.
struct Loaded : testing::LoadedModel {
    // A failed load is only recorded in status, so tests must check that before they call m().
    explicit Loaded(const TinyGraniteNar & t) : fixture(t) { testing::load_on_cpu(t, *this); }
    const GraniteNarModel & m() const { return *static_cast<const GraniteNarModel *>(model); }
    // n0 is the dimension that varies fastest, as in ggml, so a linear weight is asked for as
    // (inputs, outputs). The default n1 suits bias and norm vectors.
    Arr arr(const std::string & name, int64_t n0, int64_t n1 = 1) const {
        return testing::granite_fixture::fixture_arr(fixture, name, n0, n1);
    }
    // Held by value, so arr() keeps working after the caller's fixture is gone.
    TinyGraniteNar fixture;
};

// Owns one ggml context. Tensors and graphs built in it die with it, so a graph must not be used
// after its Ctx leaves scope.
struct Ctx {
    Ctx() {
        ggml_init_params ip = {};
        ip.mem_size = size_t{32} << 20;
        // The 32 MiB hold only tensor and graph descriptions. Data memory comes later from a graph
        // allocator, and the geometry checks never need it.
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
    ggml_context * ctx = nullptr;
};

// Checks shapes and counts without computing anything, so the graphs can be built with sizes that
// differ from the loaded model.
TEST(GraniteNarGraphs, Geometry) {
    TinyGraniteNar t;
    t.enc_layers = 16;
    t.layer_indices = {4, 8, 12, 16};
    t.block = 15;
    t.downsample = 5;
    t.refresh_keys();
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // A copy, so the block length can be changed below without touching the loaded model.
    GraniteNarHParams hp = l.m().hparams;
    hp.enc_context_size = 4;
    {
        Ctx c;
        // Ten frames in blocks of 4 need n = 3 blocks, the last holding r = 10 - 8 = 2 frames, so
        // zero_pad supplies the 2 missing ones.
        const EncoderGraph g = build_encoder_graph(c.ctx, l.m().weights, hp, 10, false);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.n, 3);
        EXPECT_EQ(g.r, 2);
        ASSERT_NE(g.zero_pad, nullptr);
        EXPECT_EQ(g.zero_pad->ne[1], 2);
        // The outputs of the four listed layers are joined along the feature axis, each 8 wide.
        EXPECT_EQ(g.cat_out->ne[0], 4 * 8);
        EXPECT_NE(g.ctc_logits, nullptr);
        EXPECT_NE(g.mid_blank_probs, nullptr);
        EXPECT_NE(g.bpe_logits, nullptr);
        // Conditioning follows block 7: its output is named before, block 8's after.
        EXPECT_STREQ(ggml_get_name(g.block_mid_before), "enc.block.7.out");
        EXPECT_STREQ(ggml_get_name(g.block_mid), "enc.block.8.out");
    }
    {
        Ctx c;
        // Eight frames fill two blocks exactly. r is then the full 4, not 0, and no padding tensor
        // exists, so callers must test zero_pad for null before filling it.
        const EncoderGraph g = build_encoder_graph(c.ctx, l.m().weights, hp, 8, false);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.r, 4);
        EXPECT_EQ(g.zero_pad, nullptr);
    }
    {
        LogCapture log;
        Ctx c;
        // A second copy keeps the bad index away from the hp used by the later cases.
        GraniteNarHParams bad = hp;
        bad.enc_layer_indices = {17};
        const EncoderGraph g = build_encoder_graph(c.ctx, l.m().weights, bad, 8, false);
        // A builder reports failure through a null graph and a log line, so callers have to check
        // graph before using any other field.
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains("granite_nar encoder: missing capture for layer index 17"));
    }
    {
        Ctx c;
        // 100 frames in windows of 15 need 7 windows and 105 - 100 = 5 padding frames. Each window
        // yields 15 / 5 = 3 outputs, so 21 in all.
        const ProjectorGraph g = build_projector_graph(c.ctx, l.m().weights, hp, 100);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.n_windows, 7);
        EXPECT_EQ(g.n_pad, 5);
        EXPECT_EQ(g.n_audio, 21);
        EXPECT_EQ(g.out->ne[1], 21);
        ASSERT_NE(g.t_pad_zero, nullptr);
        EXPECT_EQ(g.t_pad_zero->ne[1], 5);
    }
    {
        LogCapture log;
        Ctx c;
        // A text-only pass is refused: at least one audio position is required.
        const ForwardGraph g = build_forward_graph(c.ctx, l.m().weights, hp, 0, 8);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains("granite_nar decoder: invalid (n_audio=0, n_text=8)"));
    }
}

// The language-model pass in double precision: RMSNorm, rotary (NeoX halves), attention over
// every position without a mask, SwiGLU, tied head.
Arr reference_forward(const Loaded & l, const Arr & audio, const std::vector<int32_t> & ids) {
    const GraniteNarHParams & hp = l.m().hparams;
    const int D = hp.dec_hidden, H = hp.dec_n_heads, Hk = hp.dec_n_kv_heads, hd = hp.dec_head_dim;
    const int F = hp.dec_intermediate, V = hp.dec_vocab_size;
    // Audio positions come first and text follows, so text token i sits at position na + i.
    const int na = static_cast<int>(audio.ne[1]), nt = static_cast<int>(ids.size()), L = na + nt;
    const Arr emb = l.arr("dec.token_embd.weight", D, V);
    Arr x(D, L);
    // The embedding multiplier scales the audio vectors as well as the token embeddings.
    for (int t = 0; t < L; ++t)
        for (int d = 0; d < D; ++d)
            x(d, t) = (t < na ? audio(d, t) : emb(d, ids[static_cast<size_t>(t - na)])) * hp.dec_embedding_multiplier;
    // Normalises each position on its own by its root mean square, with no mean subtraction and no
    // bias. Epsilon is added inside the square root, which matters when matching small inputs.
    auto rms = [&](const Arr & a, const Arr & w) {
        Arr y = a;
        for (int t = 0; t < a.ne[1]; ++t) {
            double s = 0;
            for (int d = 0; d < D; ++d) s += a(d, t) * a(d, t);
            const double inv = 1.0 / std::sqrt(s / D + hp.dec_rms_norm_eps);
            for (int d = 0; d < D; ++d) y(d, t) = a(d, t) * inv * w(d);
        }
        return y;
    };
    // Rotates in place. The head count is a parameter because queries have H heads while keys have
    // only Hk.
    auto rope = [&](Arr & a, int heads) {
        for (int t = 0; t < L; ++t)
            for (int h = 0; h < heads; ++h)
                for (int i = 0; i < hd / 2; ++i) {
                    // Positions run on from audio into text without restarting. Pair 0 turns by t
                    // radians and later pairs turn more slowly; position 0 is left unchanged.
                    const double th = t * std::pow(static_cast<double>(hp.dec_rope_theta), -2.0 * i / hd);
                    // Feature i is paired with i + hd / 2, not with its neighbour. Both old values
                    // are read first because each new value needs both.
                    const double x0 = a(h * hd + i, t), x1 = a(h * hd + i + hd / 2, t);
                    a(h * hd + i, t) = x0 * std::cos(th) - x1 * std::sin(th);
                    a(h * hd + i + hd / 2, t) = x0 * std::sin(th) + x1 * std::cos(th);
                }
    };
    for (int layer = 0; layer < hp.dec_n_layers; ++layer) {
        const std::string p = "dec.blocks." + std::to_string(layer) + ".";
        const Arr h = rms(x, l.arr(p + "norm_attn.weight", D));
        // Queries and keys are rotated below and so are not const; the values stay unrotated.
        Arr q = ref::linear(l.arr(p + "attn.q.weight", D, H * hd), h);
        Arr k = ref::linear(l.arr(p + "attn.k.weight", D, Hk * hd), h);
        const Arr v = ref::linear(l.arr(p + "attn.v.weight", D, Hk * hd), h);
        rope(q, H);
        rope(k, Hk);
        Arr o(H * hd, L);
        std::vector<double> row(static_cast<size_t>(L));
        for (int hh = 0; hh < H; ++hh) {
            // Consecutive query heads share one key/value head: with H = 4 and Hk = 2, heads 0 and
            // 1 use 0, and heads 2 and 3 use 1. H has to be a multiple of Hk.
            const int kh = hh / (H / Hk);
            for (int i = 0; i < L; ++i) {
                // j covers the whole sequence, so every position also attends to later ones.
                // Stopping at i would turn this into a causal decoder and no longer match the
                // graph.
                for (int j = 0; j < L; ++j) {
                    double s = 0;
                    for (int e = 0; e < hd; ++e) s += q(hh * hd + e, i) * k(kh * hd + e, j);
                    // The configured multiplier takes the place of the usual 1 / sqrt(head size).
                    row[static_cast<size_t>(j)] = s * hp.dec_attention_multiplier;
                }
                ref::softmax(row);
                for (int e = 0; e < hd; ++e) {
                    double acc = 0;
                    for (int j = 0; j < L; ++j) acc += row[static_cast<size_t>(j)] * v(kh * hd + e, j);
                    o(hh * hd + e, i) = acc;
                }
            }
        }
        // The residual is added to the x from before normalisation, and only the branch is scaled.
        x = ref::add(x, ref::scale(ref::linear(l.arr(p + "attn.o.weight", H * hd, D), o), hp.dec_residual_multiplier));
        const Arr f = rms(x, l.arr(p + "norm_ffn.weight", D));
        const Arr g = ref::linear(l.arr(p + "ffn.gate.weight", D, F), f);
        const Arr u = ref::linear(l.arr(p + "ffn.up.weight", D, F), f);
        // Copied for its shape; the loop overwrites each element with silu(gate) * up.
        Arr gu = g;
        for (int64_t i = 0; i < gu.size(); ++i) gu.v[static_cast<size_t>(i)] = ref::silu(g.v[static_cast<size_t>(i)]) * u.v[static_cast<size_t>(i)];
        x = ref::add(x, ref::scale(ref::linear(l.arr(p + "ffn.down.weight", F, D), gu), hp.dec_residual_multiplier));
    }
    const Arr y = rms(x, l.arr("dec.output_norm.weight", D));
    // Only the text positions reach the head, so the audio outputs are dropped here, after they
    // have taken part in attention.
    Arr text(D, nt);
    for (int t = 0; t < nt; ++t)
        for (int d = 0; d < D; ++d) text(d, t) = y(d, na + t);
    // The token embedding matrix doubles as the output head, giving V logits per text position.
    return ref::scale(ref::linear(emb, text), 1.0 / hp.dec_logits_scaling);
}

// Runs the graph in single precision on the CPU and compares it with reference_forward on the same
// weights and inputs.
TEST(GraniteNarGraphs, ForwardPassMatchesTheReference) {
    TinyGraniteNar t;
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const GraniteNarHParams & hp = l.m().hparams;
    ref::Rng rng(13);
    const Arr audio = rng.uniform(1.0, hp.dec_hidden, 5);
    // This is the layout add_insertion_slots would give for 40, 41, 42 with slot id 256: seven
    // entries padded to eight.
    const std::vector<int32_t> ids = {256, 40, 256, 41, 256, 42, 256, 256};
    Ctx c;
    const ForwardGraph g = build_forward_graph(c.ctx, l.m().weights, hp, 5, 8);
    ASSERT_NE(g.graph, nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // The context holds no data, so inputs can be written only after the allocator has placed the
    // graph's tensors.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g.graph));
    // The reference works in double while the graph input is read as raw float bytes, so the
    // values are converted first.
    const std::vector<float> a(audio.v.begin(), audio.v.end());
    ggml_backend_tensor_set(g.audio_in, a.data(), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.text_ids, ids.data(), 0, ggml_nbytes(g.text_ids));
    // 5 audio plus 8 text positions, numbered 0 to 12 in one run as the reference's rotary step
    // counts them.
    std::vector<int32_t> pos(13);
    for (int i = 0; i < 13; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(g.text_logits)));
    // The result is copied to host memory before the allocator and backend that own it are freed.
    ggml_backend_tensor_get(g.text_logits, got.data(), 0, ggml_nbytes(g.text_logits));
    ggml_gallocr_free(galloc);
    ggml_backend_free(cpu);
    const Arr want = reference_forward(l, audio, ids);
    ASSERT_EQ(static_cast<int64_t>(got.size()), want.size());
    double m = 0;
    for (size_t i = 0; i < got.size(); ++i) m = std::max(m, std::fabs(got[i] - want.v[i]));
    // The bound applies to the largest single difference, leaving room for float rounding against
    // the double reference.
    EXPECT_LT(m, 1e-3);
}

using testing::granite_fixture::gelu_erf;
using testing::granite_fixture::ref_mha;

// Rebuilds the projector window by window in double precision, then compares it with the graph,
// which handles all windows in one pass.
TEST(GraniteNarGraphs, ProjectorMatchesTheReference) {
    TinyGraniteNar t;
    t.layer_indices = {1, -1};
    t.refresh_keys();
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const GraniteNarHParams & hp = l.m().hparams;
    const int G = hp.prj_encoder_dim, N = 2, P = hp.prj_hidden, w = hp.prj_block_size, ds = hp.prj_downsample_rate;
    // nw is set by hand, so the block size must split 10 frames into two windows with the second
    // only partly filled; the check on t_pad_zero further down depends on that.
    const int q = w / ds, T = 10, nw = 2, Pr = P * hp.prj_mlp_ratio;
    const double eps = hp.prj_layernorm_eps;
    ref::Rng rng(17);
    const Arr enc = rng.uniform(1.0, G * N, T);

    auto lnorm = [&](const Arr & x, const std::string & name, int width) {
        const Arr b = l.arr(name + ".bias", width);
        return ref::layer_norm(x, l.arr(name + ".weight", width), &b, eps);
    };
    auto lin = [&](const std::string & name, const Arr & x, int in, int out) {
        const Arr b = l.arr(name + ".bias", out);
        return ref::linear(l.arr(name + ".weight", in, out), x, &b);
    };
    // Each encoder layer's slice of G features gets its own layer norm before the slices are
    // joined again, so scale differences between layers are removed separately.
    Arr cat(G * N, T);
    for (int j = 0; j < N; ++j) {
        Arr part(G, T);
        for (int f = 0; f < T; ++f)
            for (int c = 0; c < G; ++c) part(c, f) = enc(j * G + c, f);
        part = lnorm(part, "prj.layer_norms." + std::to_string(j), G);
        for (int f = 0; f < T; ++f)
            for (int c = 0; c < G; ++c) cat(j * G + c, f) = part(c, f);
    }
    const Arr y = ref::map(lin("prj.layer_projector", cat, G * N, P), gelu_erf);
    // Positions and queries are indexed within a window, so every window uses the same ones.
    const Arr pos = l.arr("prj.window_positions", P, w);
    const Arr query = l.arr("prj.query", P, q);
    Arr all(P, nw * q);
    for (int win = 0; win < nw; ++win) {
        // All three are rebuilt for each window, so no information passes from one window to
        // another.
        Arr frames(P, w), kv(P, w), h(P, q);
        for (int f = 0; f < w; ++f)
            for (int c = 0; c < P; ++c) {
                const int src = win * w + f;
                // Padding is applied after the projection, so missing frames are exact zeros;
                // padding before it would put the projector's bias there.
                frames(c, f) = src < T ? y(c, src) : 0.0;
                // Positions enter the keys and values only. The pooling below reads frames without
                // them.
                kv(c, f) = frames(c, f) + pos(c, f);
            }
        for (int i = 0; i < q; ++i)
            for (int c = 0; c < P; ++c) {
                double s = 0;
                // Each query starts from the mean of ds consecutive frames. Padding zeros count in
                // that mean, as the divisor stays ds even at the end of the audio.
                for (int k = 0; k < ds; ++k) s += frames(c, i * ds + k);
                h(c, i) = s / ds + query(c, i);
            }
        // h is refined from block to block, while every block attends to the same kv. There is no
        // attention among the queries themselves.
        for (int b = 0; b < hp.prj_n_layers; ++b) {
            const std::string p = "prj.blocks." + std::to_string(b) + ".";
            const Arr n1 = lnorm(h, p + "norm_attn", P);
            const Arr a = ref_mha(lin(p + "cross_attn_q", n1, P, P), lin(p + "cross_attn_k", kv, P, P),
                                  lin(p + "cross_attn_v", kv, P, P), hp.prj_n_heads);
            h = ref::add(h, lin(p + "cross_attn_o", a, P, P));
            const Arr f = ref::map(lin(p + "ffn_fc1", lnorm(h, p + "norm_ffn", P), P, Pr), ref::silu);
            h = ref::add(h, lin(p + "ffn_fc2", f, Pr, P));
        }
        // Windows are laid out one after another in time order, q outputs each.
        for (int i = 0; i < q; ++i)
            for (int c = 0; c < P; ++c) all(c, win * q + i) = h(c, i);
    }
    const Arr want = lin("prj.out_linear", lnorm(all, "prj.out_norm", P), P, hp.prj_llm_dim);

    Ctx c;
    const ProjectorGraph g = build_projector_graph(c.ctx, l.m().weights, hp, T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_audio, nw * q);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g.graph));
    const std::vector<float> in(enc.v.begin(), enc.v.end());
    ggml_backend_tensor_set(g.enc_in, in.data(), 0, ggml_nbytes(g.enc_in));
    ASSERT_NE(g.t_pad_zero, nullptr);
    // Allocated graph memory is not cleared, so the padding must be written explicitly or the last
    // window would read leftover values.
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.t_pad_zero)), 0.0f);
    ggml_backend_tensor_set(g.t_pad_zero, zeros.data(), 0, ggml_nbytes(g.t_pad_zero));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, got.data(), 0, ggml_nbytes(g.out));
    ggml_gallocr_free(galloc);
    ggml_backend_free(cpu);
    ASSERT_EQ(static_cast<int64_t>(got.size()), want.size());
    double m = 0;
    for (size_t i = 0; i < got.size(); ++i) m = std::max(m, std::fabs(got[i] - want.v[i]));
    EXPECT_LT(m, 1e-3);
}

// The layers fed to the projector: block L/2 - 1 after its conditioning, the last block as it
// leaves the stack; the blank probabilities are the first row of the character softmax.
TEST(GraniteNarGraphs, EncoderFeedsTheListedLayers) {
    TinyGraniteNar t;
    t.layer_indices = {1, -1};
    t.refresh_keys();
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const GraniteNarHParams & hp = l.m().hparams;
    const int T = 7, E = hp.enc_hidden, O = hp.enc_output_dim, S = hp.enc_context_size;
    Ctx c;
    const EncoderGraph g = build_encoder_graph(c.ctx, l.m().weights, hp, T, false);
    ASSERT_NE(g.graph, nullptr);
    // Without the output mark the allocator may reuse these tensors' memory for later steps, and
    // the values read after the run would be wrong. The mark must be set before allocation.
    for (ggml_tensor * x : {g.block_mid_before, g.block_last, g.ctc_logits}) ggml_set_output(x);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g.graph));
    ref::Rng rng(3);
    const Arr x = rng.uniform(1.0, hp.enc_input_dim, T);
    const std::vector<float> in(x.v.begin(), x.v.end());
    ggml_backend_tensor_set(g.mel_in, in.data(), 0, ggml_nbytes(g.mel_in));
    const std::vector<int32_t> rows = precompute_pos_rows(S, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, ggml_nbytes(g.pos_rows));
    // One S x S mask per block. The full blocks keep zeros, since they have no padded frames to
    // hide.
    std::vector<float> mask(static_cast<size_t>(S * S * g.n), 0.0f);
    const std::vector<float> last = precompute_last_block_mask(S, g.r);
    // Only the final block's mask is overwritten, by aligning the copy with the end of the buffer.
    std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
    ggml_backend_tensor_set(g.last_block_mask, mask.data(), 0, ggml_nbytes(g.last_block_mask));
    // The 7 frames have to leave the last block partly empty, otherwise there would be no padding
    // tensor to fill.
    ASSERT_NE(g.zero_pad, nullptr);
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
    ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, ggml_nbytes(g.zero_pad));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    auto get = [](const ggml_tensor * t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    };
    // Everything is copied out before the allocator and backend are freed; the checks below use
    // only host vectors.
    const std::vector<float> cat = get(g.cat_out), before = get(g.block_mid_before), lastb = get(g.block_last);
    const std::vector<float> logits = get(g.ctc_logits), blank = get(g.mid_blank_probs);
    ggml_gallocr_free(galloc);
    ggml_backend_free(cpu);
    // Two listed layers of E features for each of the T frames.
    ASSERT_EQ(cat.size(), static_cast<size_t>(2 * E * T));
    const Arr bw = l.arr("enc.ctc_bypass.weight", O, E), bb = l.arr("enc.ctc_bypass.bias", E);
    double m = 0;
    for (int f = 0; f < T; ++f) {
        std::vector<double> p(static_cast<size_t>(O));
        for (int o = 0; o < O; ++o) p[static_cast<size_t>(o)] = logits[static_cast<size_t>(f * O + o)];
        ref::softmax(p);
        // The blank probability must come from the softmax over all O characters, not from the raw
        // logit of id 0.
        m = std::max(m, std::fabs(blank[static_cast<size_t>(f)] - p[0]));
        for (int e = 0; e < E; ++e) {
            // The conditioning term is the bypass layer applied to the character probabilities:
            // its bias plus the weighted sum over all O of them.
            double inj = bb(e);
            for (int o = 0; o < O; ++o) inj += bw(o, e) * p[static_cast<size_t>(o)];
            const size_t k = static_cast<size_t>(f * E + e);
            // The first E features of a frame are the middle block's output with that term added,
            // so a capture taken before the conditioning would fail here.
            m = std::max(m, std::fabs(cat[static_cast<size_t>(f * 2 * E + e)] - (before[k] + inj)));
            // The second E features come from index -1 and must equal the last block's output with
            // nothing added.
            m = std::max(m, static_cast<double>(std::fabs(cat[static_cast<size_t>(f * 2 * E + E + e)] - lastb[k])));
        }
    }
    EXPECT_LT(m, 1e-4);
}

}  // namespace
}  // namespace vocrit::granite_nar
