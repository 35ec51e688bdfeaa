// The granite graphs on random weights: the encoder and the projector against the
// double-precision reference, the decoder's forms against one another (flash and plain,
// prefill then steps against a longer prefill, batched against single).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite/fixture.h"
#include "arch/granite/granite.h"
#include "arch/granite/graphs.h"
#include "arch/granite/reference_attention.h"
#include "arch/granite/reference_encoder.h"
#include "nn/granite/encoder.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "nn/reference/conformer.h"
#include "nn/reference/ops.h"
#include "support/files.h"
#include "support/loaded_model.h"
#include "vocrit.h"

namespace vocrit::granite {
namespace {

using ref::Arr;
namespace gf = testing::granite_fixture;
using gf::max_diff;
using testing::TempDir;
using testing::TinyGranite;

// Added to an attention score before the softmax, it brings that weight to exactly zero.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Holds a loaded model next to its own copy of the fixture, because the reference code reads sizes
// and weights from the fixture after loading. The cast in g() is unchecked, so a test asserts that
// status is VOCRIT_OK before it calls g().
struct Model : testing::LoadedModel {
    explicit Model(const TinyGranite & t) : fixture(t) { testing::load_on_cpu(t, *this); }
    const GraniteModel & g() const { return *static_cast<const GraniteModel *>(model); }
    // A file tensor as a reference array of the given shape.
    Arr arr(const std::string & name, int64_t n0, int64_t n1 = 1, int64_t n2 = 1) const {
        return gf::fixture_arr(fixture, name, n0, n1, n2);
    }
    TinyGranite fixture;
};

// Graph context, allocator and CPU backend for one test.
struct Runner {
    // With no_alloc set, the 64 MiB context holds just tensor and graph descriptions. Tensor data
    // gets its memory later, in alloc().
    Runner() {
        cpu = ggml_backend_cpu_init();
        ggml_init_params ip = {};
        ip.mem_size = size_t{64} << 20;
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    // The allocators own the buffers behind the graph tensors, so they go first, then the context
    // with the tensor descriptions, and the backend last.
    ~Runner() {
        for (ggml_gallocr_t g : allocs) ggml_gallocr_free(g);
        ggml_free(ctx);
        ggml_backend_free(cpu);
    }
    // Each graph gets an allocator of its own that lives as long as the Runner, so a step graph
    // built after a prefill does not take over the prefill graph's memory. Inputs can be set only
    // after this call, since tensors have no data before it. The helper returns void because
    // gtest's ASSERT macros need that.
    void alloc(ggml_cgraph * g) {
        allocs.push_back(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu)));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(allocs.back(), g));
    }
    void compute(ggml_cgraph * g) { ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS); }
    ggml_backend_t cpu = nullptr;
    ggml_context * ctx = nullptr;
    std::vector<ggml_gallocr_t> allocs;
};

// For F32 tensors: the check counts elements, while the copy takes its length in bytes from the
// tensor.
void set_f32(ggml_tensor * t, const std::vector<float> & v) {
    ASSERT_EQ(static_cast<int64_t>(v.size()), ggml_nelements(t)) << ggml_get_name(t);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}
template <typename T>
void set_raw(ggml_tensor * t, const std::vector<T> & v) {
    // Comparing bytes rather than elements also catches a wrong element type. An int32_t vector
    // given to a 64-bit index tensor of the same length fails here.
    ASSERT_EQ(v.size() * sizeof(T), ggml_nbytes(t)) << ggml_get_name(t);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}
// Expects a contiguous F32 tensor, as the vector is sized by element count and filled by byte
// count.
std::vector<float> get_f32(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}
std::vector<float> to_f(const Arr & a) { return std::vector<float>(a.v.begin(), a.v.end()); }

// Largest absolute difference between two float vectors. Every mismatch that cannot be measured
// comes back as infinity, so an EXPECT_LT against a tolerance fails instead of passing by
// accident.
double max_diff(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(static_cast<double>(a[i]) - b[i]);
        // std::max(m, NaN) would return m and hide the NaN, so it has to be caught before the
        // maximum is taken. Two equal infinities also land here, because their difference is NaN.
        if (!std::isfinite(d)) return std::numeric_limits<double>::infinity();  // NaN included
        m = std::max(m, d);
    }
    return m;
}

// Stacks the parts along the feature axis, frame by frame, so two parts of E features give 2E per
// frame. The frame count comes from the first part, so the list must not be empty and the parts
// must share that count.
Arr concat0(const std::vector<Arr> & parts) {
    int64_t C = 0;
    for (const Arr & p : parts) C += p.ne[0];
    const int64_t T = parts.front().ne[1];
    Arr out(C, T);
    int64_t off = 0;
    for (const Arr & p : parts) {
        for (int64_t t = 0; t < T; ++t)
            for (int64_t c = 0; c < p.ne[0]; ++c) out(off + c, t) = p(c, t);
        off += p.ne[0];
    }
    return out;
}

// The encoder in double precision from the file's weights.
Arr reference_encoder(const Model & m, const Arr & x, bool & ok) {
    // Frames are split into blocks of S, and attention stays within a block. Each layer runs half
    // feed-forward, attention, convolution, half feed-forward and output norm, and the result
    // stacks the kept layers below the final one.
    const TinyGranite & t = m.fixture;
    const int E = t.E, H = t.enc_heads, d = E / H, S = t.S, K = t.kernel, C = E * t.conv_exp, Em = E * t.ff_mult;
    const int64_t T = x.ne[1];
    // Rounds up, so a partial block counts as one. With S = 4, 10 frames give nb = 3 and valid =
    // 2, while 8 frames give nb = 2 and valid = 4, never 0.
    const int nb = static_cast<int>((T + S - 1) / S);
    const int valid = static_cast<int>(T - S * (nb - 1));
    const std::vector<int32_t> rows = granite_common::pos_rows(S, t.max_pos);
    // Just the last block can hold padding. Its positions from valid onwards are hidden as keys
    // from each query i, and when valid equals S the loop masks nothing.
    Arr mask(S, S, nb);
    for (int i = 0; i < S; ++i)
        for (int j = valid; j < S; ++j) mask(j, i, nb - 1) = kNegInf;
    // Maps a query and key pair to its row in the position table through the offset i - j. With S
    // = 4 and max_pos 200 the list runs from 203 down to 197: i = j picks index 3, row 200, and i
    // = 3 with j = 0 picks index 0, row 203.
    auto row_of = [&](int64_t i, int64_t j) -> int64_t { return rows[static_cast<size_t>(S - 1 - i + j)]; };
    Arr in_b = m.arr("enc.input_linear.bias", E);
    Arr z = ref::linear(m.arr("enc.input_linear.weight", 2 * t.num_mels, E), x, &in_b);
    std::vector<Arr> kept;
    const int mid = t.enc_layers / 2;
    const gf::ArrOf arr = [&m](const std::string & name, int64_t n0, int64_t n1) { return m.arr(name, n0, n1); };
    const gf::BlockNames names{'.', "up", "down", "norm_post", true};
    for (int i = 0; i < t.enc_layers; ++i) {
        const gf::ConformerBlockRef b{arr, "enc.blocks." + std::to_string(i) + ".", names, E, Em, C, K};
        z = b.attention(b.half_ff(z, "ff1"), H, d, t.max_pos, S, nb, row_of, mask);
        // conv_branch gives the branch alone, so its input is added here, whereas the results of
        // half_ff and attention are carried on as they are.
        z = ref::add(z, b.conv_branch(z));
        z = b.out_norm(b.half_ff(z, "ff2"));
        // cat_layers counts layers from 1. The copy is taken before the conditioning below, so a
        // layer that is both kept and the middle one is kept in its unconditioned form, which the
        // case with 3 layers and cat {1} exercises.
        if (std::find(t.cat_layers.begin(), t.cat_layers.end(), i + 1) != t.cat_layers.end()) kept.push_back(z);
        // After the middle layer, the CTC probabilities are projected back to E features and added
        // to the running state. Integer division puts this after layer 1 for 2 or 3 layers and
        // after layer 2 for 4.
        if (i + 1 == mid) {
            const Arr pb = m.arr("enc.ctc_proj.bias", t.ctc_dim), bb = m.arr("enc.ctc_bypass.bias", E);
            const Arr probs = gf::softmax_cols(ref::linear(m.arr("enc.ctc_proj.weight", E, t.ctc_dim), z, &pb));
            z = ref::add(z, ref::linear(m.arr("enc.ctc_bypass.weight", t.ctc_dim, E), probs, &bb));
        }
    }
    // The final output goes last, below the kept layers, so cat {1, 3} yields 3E features per
    // frame.
    kept.push_back(z);
    ok = true;
    return concat0(kept);
}

TEST(GraniteGraphs, EncoderMatchesTheReference) {
    struct Case {
        const char * name;
        int layers;
        std::vector<int32_t> cat;
        int T;
    } cases[] = {
        {"partial last block", 2, {}, 10},
        {"blocks filled exactly", 2, {}, 8},
        {"kept block before conditioning", 3, {1}, 7},
        {"two kept blocks", 4, {1, 3}, 5},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TinyGranite t;
        t.enc_layers = c.layers;
        t.cat_layers = c.cat;
        // Runs after both fields are changed and before Model copies and loads the fixture.
        t.refresh_keys();
        Model m(t);
        ASSERT_EQ(m.status, VOCRIT_OK);
        const GraniteHParams & hp = m.g().hparams;
        ref::Rng rng(7);
        const Arr x = rng.uniform(1.0, 2 * t.num_mels, c.T);
        Runner r;
        EncoderGraph g = build_encoder_graph(r.ctx, m.g().weights, hp, c.T, false);
        ASSERT_NE(g.graph, nullptr);
        // The padding input exists just when the frames do not fill the last block, which is why
        // it is tested for null again before being set.
        EXPECT_EQ(g.zero_pad != nullptr, c.T % t.S != 0);
        r.alloc(g.graph);
        set_f32(g.mel_in, to_f(x));
        set_raw(g.pos_rows, granite_common::pos_rows(hp.enc_context_size, hp.enc_max_pos_emb));
        // Block count and last block's fill come from the built graph, so the mask fits the
        // graph's own split of the frames.
        set_f32(g.block_mask, granite_common::block_masks(hp.enc_context_size, g.n_blocks, g.valid_last));
        if (g.zero_pad != nullptr) set_f32(g.zero_pad, std::vector<float>(ggml_nelements(g.zero_pad), 0.0f));
        r.compute(g.graph);
        bool ok = false;
        const Arr want = reference_encoder(m, x, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(g.out->ne[0], want.ne[0]);
        // Guards against an empty success: if the reference were close to zero everywhere, a graph
        // that output zeros would pass the tolerance below.
        EXPECT_GT(*std::max_element(want.v.begin(), want.v.end()), 0.5);
        EXPECT_LT(max_diff(get_f32(g.out), want), 1e-3);
    }
}

using testing::granite_fixture::gelu_erf;
using testing::granite_fixture::ref_mha;

// Rebuilds the projector window by window: a fixed set of queries attends to itself, then to one
// window of encoder frames, and the results of all windows are joined and projected to the decoder
// width.
TEST(GraniteGraphs, ProjectorMatchesTheReference) {
    TinyGranite t;
    Model m(t);
    ASSERT_EQ(m.status, VOCRIT_OK);
    const int T = 31, w = t.window, q = t.window / t.downsample, P = t.P, W = t.E;
    ref::Rng rng(11);
    const Arr enc = rng.uniform(1.0, W, T);
    Runner r;
    ProjectorGraph g = build_projector_graph(r.ctx, m.g().weights, m.g().hparams, T);
    ASSERT_NE(g.graph, nullptr);
    // 31 frames need 14 of padding to reach 45, which is 3 windows of 15, and each window yields 3
    // audio rows, hence 9.
    EXPECT_EQ(g.n_windows, 3);
    EXPECT_EQ(g.n_audio, 9);
    EXPECT_EQ(g.n_pad, 14);
    r.alloc(g.graph);
    set_f32(g.enc_in, to_f(enc));
    // The padding must be zeros to agree with the zero frames the reference puts past the end.
    set_f32(g.enc_pad, std::vector<float>(ggml_nelements(g.enc_pad), 0.0f));
    r.compute(g.graph);

    const double eps = 1e-12;
    const Arr qn_b = m.arr("proj.qformer.final_norm.bias", P);
    // The queries do not depend on the audio, so they are normalised once, and each window starts
    // from the same q3.
    const Arr q3 = ref::layer_norm(m.arr("proj.query", P, 3), m.arr("proj.qformer.final_norm.weight", P), &qn_b, eps);
    Arr want(t.D, g.n_audio);
    const std::string p = "proj.qformer.blocks.0.";
    // The output width is fixed at P. The input width varies because the cross-attention keys and
    // values read encoder frames of width W.
    auto lin = [&](const std::string & n, const Arr & x, int64_t in) {
        const Arr b = m.arr(p + n + ".bias", P);
        return ref::linear(m.arr(p + n + ".weight", in, P), x, &b);
    };
    auto lnorm = [&](const std::string & n, const Arr & x) {
        const Arr b = m.arr(p + n + ".bias", P);
        return ref::layer_norm(x, m.arr(p + n + ".weight", P), &b, eps);
    };
    // Gathers the query outputs in time order: window win fills columns win * q up to win * q + q
    // - 1.
    Arr all(P, g.n_audio);
    for (int win = 0; win < g.n_windows; ++win) {
        Arr h(P, q), kv(W, w);
        for (int i = 0; i < q; ++i)
            for (int c = 0; c < P; ++c) h(c, i) = q3(c, i % 3);
        // In the last window j = 0 is frame 30, the final real one, and the other 14 columns are
        // zero. They are not masked, so they still take a share of the attention weights, and the
        // graph has to treat them alike.
        for (int j = 0; j < w; ++j)
            for (int c = 0; c < W; ++c) kv(c, j) = win * w + j < T ? enc(c, win * w + j) : 0.0;
        // The norm comes after the residual sum, here and in the next two steps. Normalising the
        // input instead would give other numbers from the same weights.
        h = lnorm("norm_self_attn", ref::add(lin("self_attn.out", ref_mha(lin("self_attn.q", h, P),
                                                                          lin("self_attn.k", h, P),
                                                                          lin("self_attn.v", h, P), t.prj_heads),
                                                 P),
                                             h));
        // Queries come from the state h, while keys and values come from the encoder frames of
        // this window.
        h = lnorm("norm_cross_attn",
                  ref::add(lin("cross_attn.out",
                               ref_mha(lin("cross_attn.q", h, P), lin("cross_attn.k", kv, W),
                                       lin("cross_attn.v", kv, W), t.prj_heads),
                               P),
                           h));
        const Arr ub = m.arr(p + "ffn.up.bias", t.prj_inter), db = m.arr(p + "ffn.down.bias", P);
        Arr f = ref::linear(m.arr(p + "ffn.up.weight", P, t.prj_inter), h, &ub);
        f = ref::map(f, gelu_erf);
        f = ref::linear(m.arr(p + "ffn.down.weight", t.prj_inter, P), f, &db);
        h = lnorm("norm_ffn", ref::add(f, h));
        for (int i = 0; i < q; ++i)
            for (int c = 0; c < P; ++c) all(c, win * q + i) = h(c, i);
    }
    const Arr lb = m.arr("proj.linear.bias", t.D);
    want = ref::linear(m.arr("proj.linear.weight", P, t.D), all, &lb);
    EXPECT_LT(max_diff(get_f32(g.out), want), 1e-3);
}

// Row r is the query and column c the key, so for T = 3 row 1 reads 0, 0, -inf. The values are
// half floats to match the byte size that set_raw checks on the mask tensors.
std::vector<ggml_fp16_t> causal(int T) {
    std::vector<ggml_fp16_t> v(static_cast<size_t>(T) * T);
    for (int r = 0; r < T; ++r)
        for (int c = 0; c < T; ++c)
            v[static_cast<size_t>(r) * T + c] = ggml_fp32_to_fp16(c <= r ? 0.0f : -INFINITY);
    return v;
}
std::vector<int32_t> iota(int n, int from = 0) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

// One prefill of prefix + audio + suffix ids over a fresh cache; returns the last logits.
std::vector<float> prefill(const Model & m, Runner & r, causal_lm::KvCache & kv, const std::vector<int> & ids,
                           int n_prefix, const std::vector<float> & audio, int n_audio, bool flash) {
    // Whatever follows the prefix and the audio is the suffix, so its length is derived and the
    // three parts add up to T.
    const int T = static_cast<int>(ids.size());
    PrefillGraph g = build_prefill_graph(r.ctx, m.g().weights, m.g().hparams, kv, T, n_audio, n_prefix,
                                         T - n_prefix - n_audio, flash);
    // ASSERT cannot be used in a function that returns a value. On failure the empty result makes
    // max_diff return infinity, so the caller's comparison fails as well.
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    r.alloc(g.graph);
    set_raw(g.input_ids, std::vector<int32_t>(ids.begin(), ids.end()));
    set_f32(g.audio_features, audio);
    set_raw(g.positions, iota(T));
    set_raw(g.mask, causal(T));
    r.compute(g.graph);
    return get_f32(g.logits);
}

// The ids cover the whole prompt, with n_audio placeholder ids after the prefix. Audio holds one
// row of decoder width for each placeholder.
struct Prompt {
    std::vector<int> ids;
    int n_prefix = 3;
    int n_audio = 4;
    std::vector<float> audio;
};

Prompt make_prompt(const TinyGranite & t, int n_suffix, uint32_t seed) {
    Prompt p;
    ref::Rng rng(seed);
    // Ids stay below 250, and since 37 and 250 share no factor they do not repeat within 250
    // positions. Seed 3 starts with 3, 40, 77.
    for (int i = 0; i < p.n_prefix + p.n_audio + n_suffix; ++i) p.ids.push_back(static_cast<int>((i * 37 + seed) % 250));
    p.audio = to_f(rng.uniform(1.0, t.D, p.n_audio));
    return p;
}

TEST(GraniteGraphs, DecoderFormsAgree) {
    TinyGranite t;
    Model m(t);
    ASSERT_EQ(m.status, VOCRIT_OK);
    const GraniteHParams & hp = m.g().hparams;
    const Prompt p = make_prompt(t, 5, 3);
    const int T = static_cast<int>(p.ids.size());
    // The caches are created on this backend, so it is freed after the last kv.free().
    ggml_backend_t cpu = ggml_backend_cpu_init();

    // Flash and plain attention give the same logits; a tied-free prefill is deterministic.
    std::vector<float> flash, plain;
    {
        Runner r;
        causal_lm::KvCache kv;
        ASSERT_TRUE(causal_lm::kv_init(kv, cpu, 64, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                       GGML_TYPE_F32));
        flash = prefill(m, r, kv, p.ids, p.n_prefix, p.audio, p.n_audio, true);
        kv.free();
    }
    {
        Runner r;
        causal_lm::KvCache kv;
        ASSERT_TRUE(causal_lm::kv_init(kv, cpu, 64, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                       GGML_TYPE_F32));
        plain = prefill(m, r, kv, p.ids, p.n_prefix, p.audio, p.n_audio, false);
        kv.free();
    }
    // The prefill returns one row of vocabulary size, for the last position alone.
    ASSERT_EQ(flash.size(), static_cast<size_t>(TinyGranite::vocab_size()));
    EXPECT_LT(max_diff(flash, plain), 2e-3);

    // Prefill then three steps equals one prefill of the longer prompt.
    const std::vector<int> extra = {17, 99, 5};
    // The three ids lengthen the suffix, so the 12 tokens become 15 and the audio stays where it
    // was. The logits of position 14 are what the third step must reproduce.
    std::vector<int> longer = p.ids;
    longer.insert(longer.end(), extra.begin(), extra.end());
    std::vector<float> whole;
    {
        Runner r;
        causal_lm::KvCache kv;
        ASSERT_TRUE(causal_lm::kv_init(kv, cpu, 64, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                       GGML_TYPE_F32));
        whole = prefill(m, r, kv, longer, p.n_prefix, p.audio, p.n_audio, false);
        kv.free();
    }
    for (bool fl : {false, true}) {
        SCOPED_TRACE(fl ? "flash steps" : "plain steps");
        Runner r;
        causal_lm::KvCache kv;
        ASSERT_TRUE(causal_lm::kv_init(kv, cpu, 32, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                       GGML_TYPE_F32));
        // The returned logits are dropped. This call matters for the keys and values it leaves in
        // cache slots 0 to 11, which the steps then read.
        prefill(m, r, kv, p.ids, p.n_prefix, p.audio, p.n_audio, fl);
        const int N = 32;
        // Built and allocated once, then run three times. The inputs are all set anew before each
        // run, and the cache carries the state from one run to the next.
        StepGraph sg = build_step_graph(r.ctx, m.g().weights, hp, kv, N, fl);
        ASSERT_NE(sg.graph, nullptr);
        r.alloc(sg.graph);
        std::vector<float> logits;
        for (size_t k = 0; k < extra.size(); ++k) {
            // With a prompt of 12 tokens the steps take positions 12, 13 and 14.
            const int pos = T + static_cast<int>(k);
            std::vector<ggml_fp16_t> mask(N, ggml_fp32_to_fp16(-INFINITY));
            // Opens the slots up to and including pos, as the new token also attends to itself.
            // The first step opens 13 of 32, and the rest stay closed because nothing has been
            // written there.
            for (int i = 0; i <= pos; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
            set_raw(sg.input_id, std::vector<int32_t>{extra[k]});
            set_raw(sg.position, std::vector<int32_t>{pos});
            // Same number as the position, but this tensor holds 64-bit indices.
            set_raw(sg.kv_idx, std::vector<int64_t>{pos});
            set_raw(sg.mask, mask);
            r.compute(sg.graph);
            logits = get_f32(sg.logits);
        }
        // Just the logits of the last step are left here, and they belong to the same position as
        // those of the longer prefill.
        EXPECT_LT(max_diff(logits, whole), 2e-3);
        int32_t arg = -1;
        ggml_backend_tensor_get(sg.argmax, &arg, 0, sizeof arg);
        // The graph's own argmax must name the first largest logit, since max_element returns the
        // first of equals.
        EXPECT_EQ(arg, std::max_element(logits.begin(), logits.end()) - logits.begin());
        kv.free();
    }

    // Two prompts of different lengths in one batch equal their single prefills, and one
    // batched step equals a single step on each.
    const Prompt p2 = make_prompt(t, 2, 9);
    const std::vector<const Prompt *> prompts = {&p, &p2};
    std::vector<std::vector<float>> single_prefill, single_step;
    const std::vector<int> next = {42, 77};
    // The single runs use the F16 cache and flash attention, like the batched run below, so
    // batching is the one thing that differs between them.
    for (size_t s = 0; s < prompts.size(); ++s) {
        Runner r;
        causal_lm::KvCache kv;
        ASSERT_TRUE(causal_lm::kv_init(kv, cpu, 32, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                       GGML_TYPE_F16));
        single_prefill.push_back(
            prefill(m, r, kv, prompts[s]->ids, prompts[s]->n_prefix, prompts[s]->audio, prompts[s]->n_audio, true));
        const int Ts = static_cast<int>(prompts[s]->ids.size());
        StepGraph sg = build_step_graph(r.ctx, m.g().weights, hp, kv, 32, true);
        ASSERT_NE(sg.graph, nullptr);
        r.alloc(sg.graph);
        std::vector<ggml_fp16_t> mask(32, ggml_fp32_to_fp16(-INFINITY));
        // The step lands in slot Ts, 12 for the first prompt and 9 for the second, so Ts + 1 slots
        // are open.
        for (int i = 0; i <= Ts; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        set_raw(sg.input_id, std::vector<int32_t>{next[s]});
        set_raw(sg.position, std::vector<int32_t>{Ts});
        set_raw(sg.kv_idx, std::vector<int64_t>{Ts});
        set_raw(sg.mask, mask);
        r.compute(sg.graph);
        single_step.push_back(get_f32(sg.logits));
        kv.free();
    }
    {
        // Tm is the length of the longer prompt, 12, and the shorter one is padded to it. A equals
        // the audio length that both prompts share.
        const int n = 2, Tm = T, D = t.D, A = 4, N = 32;
        Runner r;
        causal_lm::KvCache kv;
        ASSERT_TRUE(causal_lm::kv_init_batched(kv, cpu, N, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, n,
                                               GGML_TYPE_F16));
        BatchedPrefillGraph g = build_prefill_graph_batched(r.ctx, m.g().weights, hp, kv, Tm, A, n, true);
        ASSERT_NE(g.graph, nullptr);
        r.alloc(g.graph);
        // Padding goes on the right with id 0. The second prompt fills positions 0 to 8, and its
        // last real token cannot see positions 9 to 11 through the causal mask, so the padding
        // does not change its logits.
        std::vector<int32_t> ids(static_cast<size_t>(Tm) * n, 0), last(n);
        // The two arrays complement each other: keep is 0 on exactly the rows that carry audio
        // features, and the audio array is 0 on the rows where keep is 1.
        std::vector<float> audio(static_cast<size_t>(D) * Tm * n, 0.0f), keep(static_cast<size_t>(Tm) * n, 1.0f);
        std::vector<int64_t> rows(static_cast<size_t>(Tm) * n);
        for (int s = 0; s < n; ++s) {
            const Prompt & q = *prompts[static_cast<size_t>(s)];
            for (size_t i = 0; i < q.ids.size(); ++i) ids[static_cast<size_t>(s) * Tm + i] = q.ids[i];
            for (int a = 0; a < q.n_audio; ++a) {
                // Rows run across the whole batch. The first audio row of the second sequence is 1
                // * 12 + 3 = 15.
                const size_t row = static_cast<size_t>(s) * Tm + q.n_prefix + a;
                keep[row] = 0.0f;
                for (int c = 0; c < D; ++c) audio[row * D + c] = q.audio[static_cast<size_t>(a) * D + c];
            }
            // Each sequence numbers its cache slots from 0, and the padded positions are written
            // too.
            for (int i = 0; i < Tm; ++i) rows[static_cast<size_t>(s) * Tm + i] = i;
            // Picks the last real token rather than the last column: 11 for the first prompt and 8
            // for the second.
            last[static_cast<size_t>(s)] = static_cast<int32_t>(q.ids.size()) - 1;
        }
        set_raw(g.input_ids, ids);
        set_f32(g.audio_rows, audio);
        set_f32(g.keep, keep);
        // Positions and mask are given once for the whole batch, which works because both prompts
        // start at column 0.
        set_raw(g.positions, iota(Tm));
        set_raw(g.mask, causal(Tm));
        set_raw(g.rows, rows);
        set_raw(g.last_pos, last);
        r.compute(g.graph);
        const std::vector<float> logits = get_f32(g.logits);
        const size_t V = single_prefill[0].size();
        for (int s = 0; s < n; ++s) {
            // The logits of the sequences lie one after another, V values each.
            const std::vector<float> one(logits.begin() + s * V, logits.begin() + (s + 1) * V);
            EXPECT_LT(max_diff(one, single_prefill[static_cast<size_t>(s)]), 2e-3) << "sequence " << s;
        }

        // Must come after the batched prefill has run, as it continues from the cache contents
        // that the prefill left behind.
        causal_lm::StepBatchedIO io = build_step_graph_batched(r.ctx, m.g().weights, hp, kv, N, n, true);
        ASSERT_NE(io.graph, nullptr);
        r.alloc(io.graph);
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(N) * n, ggml_fp32_to_fp16(-INFINITY));
        std::vector<int32_t> pos(n);
        std::vector<int64_t> idx(n);
        for (int s = 0; s < n; ++s) {
            const int Ts = static_cast<int>(prompts[static_cast<size_t>(s)]->ids.size());
            pos[static_cast<size_t>(s)] = Ts;
            idx[static_cast<size_t>(s)] = Ts;
            // For the second prompt this opens slots 0 to 9. The step itself writes slot 9,
            // replacing the padding there, while slots 10 and 11 still hold padding from the
            // prefill and must stay closed.
            for (int i = 0; i <= Ts; ++i) mask[static_cast<size_t>(s) * N + i] = ggml_fp32_to_fp16(0.0f);
        }
        set_raw(io.tokens, std::vector<int32_t>(next.begin(), next.end()));
        set_raw(io.positions, pos);
        set_raw(io.kv_indices, idx);
        set_raw(io.mask, mask);
        r.compute(io.graph);
        const std::vector<float> step = get_f32(io.logits);
        for (int s = 0; s < n; ++s) {
            const std::vector<float> one(step.begin() + s * V, step.begin() + (s + 1) * V);
            EXPECT_LT(max_diff(one, single_step[static_cast<size_t>(s)]), 2e-3) << "sequence " << s;
        }
        kv.free();
    }
    ggml_backend_free(cpu);
}

// Divides each column by its root mean square, then scales by w, with no mean subtracted. For a
// column 3, 4 the mean square is 12.5, so it becomes about 0.849, 1.131 before w. With eps inside
// the root, an all-zero column stays zero instead of turning into NaN.
Arr rms(const Arr & x, const Arr & w, double eps) {
    Arr y = x;
    for (int64_t t = 0; t < x.ne[1]; ++t) {
        double ss = 0;
        for (int64_t c = 0; c < x.ne[0]; ++c) ss += x(c, t) * x(c, t);
        const double inv = 1.0 / std::sqrt(ss / static_cast<double>(x.ne[0]) + eps);
        for (int64_t c = 0; c < x.ne[0]; ++c) y(c, t) = x(c, t) * inv * w(c);
    }
    return y;
}

// NeoX rotation of each head of x [heads*hd, T] by its position.
void rope(Arr & x, int heads, int hd, double base) {
    for (int64_t t = 0; t < x.ne[1]; ++t)
        for (int h = 0; h < heads; ++h)
            for (int i = 0; i < hd / 2; ++i) {
                // The angle grows with the position and shrinks with i, and position 0 is left
                // unrotated. For base 10000 and hd = 4, the pair i = 1 turns by 0.01 per position.
                const double theta = static_cast<double>(t) * std::pow(base, -2.0 * i / hd);
                // Element i is paired with i + hd/2, not with its neighbour. Both are read before
                // either is written, because the rotation is done in place.
                const double a = x(h * hd + i, t), b = x(h * hd + i + hd / 2, t);
                x(h * hd + i, t) = a * std::cos(theta) - b * std::sin(theta);
                x(h * hd + i + hd / 2, t) = a * std::sin(theta) + b * std::cos(theta);
            }
}

// The decoder over a whole prompt in double precision: the last position's logits.
Arr reference_decoder(const Model & m, const std::vector<int> & ids, int n_prefix, const std::vector<float> & audio,
                      int n_audio) {
    // Recomputes the full prompt without a cache, one layer at a time, with a norm before each
    // branch and a scaled residual after it.
    const TinyGranite & t = m.fixture;
    const GraniteHParams & hp = m.g().hparams;
    const int D = t.D, Hd = t.dec_heads, Hk = t.dec_kv_heads, hd = D / Hd, F = t.F;
    const int V = TinyGranite::vocab_size();
    const int64_t T = static_cast<int64_t>(ids.size());
    const double eps = hp.dec_rms_norm_eps;
    const Arr emb = m.arr("dec.token_embd.weight", D, V);
    Arr x(D, T);
    for (int64_t i = 0; i < T; ++i)
        for (int c = 0; c < D; ++c) {
            const bool is_audio = i >= n_prefix && i < n_prefix + n_audio;
            // The embedding multiplier applies to audio rows as well as token rows, so the
            // features are passed in unscaled.
            x(c, i) = (is_audio ? audio[static_cast<size_t>((i - n_prefix) * D + c)] : emb(c, ids[static_cast<size_t>(i)])) *
                      hp.dec_embedding_multiplier;
        }
    for (int l = 0; l < t.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        const Arr a = rms(x, m.arr(p + "norm_attn.weight", D), eps);
        Arr q = ref::linear(m.arr(p + "attn.q.weight", D, Hd * hd), a);
        Arr k = ref::linear(m.arr(p + "attn.k.weight", D, Hk * hd), a);
        const Arr v = ref::linear(m.arr(p + "attn.v.weight", D, Hk * hd), a);
        rope(q, Hd, hd, hp.dec_rope_theta);
        rope(k, Hk, hd, hp.dec_rope_theta);
        Arr o(Hd * hd, T);
        for (int h = 0; h < Hd; ++h) {
            // Neighbouring query heads share one key and value head. With 4 query heads and 2 key
            // heads, heads 0 and 1 use 0, and heads 2 and 3 use 1, so Hk must divide Hd.
            const int kvh = h / (Hd / Hk);
            for (int64_t i = 0; i < T; ++i) {
                // Keys after position i keep -inf, so the softmax gives them zero weight. That is
                // the causal mask, and it is why the weighted sum below can stop at i.
                std::vector<double> row(static_cast<size_t>(T), kNegInf);
                for (int64_t j = 0; j <= i; ++j) {
                    double sc = 0;
                    for (int e = 0; e < hd; ++e) sc += q(h * hd + e, i) * k(kvh * hd + e, j);
                    // This multiplier is the whole scaling of the score, with no division by the
                    // root of hd besides it.
                    row[static_cast<size_t>(j)] = sc * hp.dec_attention_multiplier;
                }
                ref::softmax(row);
                for (int e = 0; e < hd; ++e) {
                    double acc = 0;
                    for (int64_t j = 0; j <= i; ++j) acc += row[static_cast<size_t>(j)] * v(kvh * hd + e, j);
                    o(h * hd + e, i) = acc;
                }
            }
        }
        // The multiplier shrinks the branch output, not the running x. The feed-forward branch
        // below follows the same rule.
        x = ref::add(x, ref::scale(ref::linear(m.arr(p + "attn.o.weight", Hd * hd, D), o), hp.dec_residual_multiplier));
        const Arr f = rms(x, m.arr(p + "norm_ffn.weight", D), eps);
        const Arr g = ref::linear(m.arr(p + "ffn.gate.weight", D, F), f);
        const Arr u = ref::linear(m.arr(p + "ffn.up.weight", D, F), f);
        Arr gu(F, T);
        // SiLU goes on the gate projection alone, and the up projection enters the product
        // unchanged.
        for (int64_t i = 0; i < gu.size(); ++i) gu.v[static_cast<size_t>(i)] = ref::silu(g.v[static_cast<size_t>(i)]) * u.v[static_cast<size_t>(i)];
        x = ref::add(x, ref::scale(ref::linear(m.arr(p + "ffn.down.weight", F, D), gu), hp.dec_residual_multiplier));
    }
    Arr last(D, 1);
    // Just the last position is normed and projected, as the prefill graph also returns one row of
    // logits.
    for (int c = 0; c < D; ++c) last(c, 0) = x(c, T - 1);
    const Arr h = rms(last, m.arr("dec.output_norm.weight", D), eps);
    return ref::scale(ref::linear(m.arr("dec.output.weight", D, V), h), 1.0 / hp.dec_logits_scaling);
}

// Anchors the decoder to the reference through the plain prefill. The other forms are tied to it
// by DecoderFormsAgree, which would not notice an error common to all of them.
TEST(GraniteGraphs, DecoderPrefillMatchesTheReference) {
    TinyGranite t;
    Model m(t);
    ASSERT_EQ(m.status, VOCRIT_OK);
    const GraniteHParams & hp = m.g().hparams;
    const Prompt p = make_prompt(t, 5, 3);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    Runner r;
    causal_lm::KvCache kv;
    ASSERT_TRUE(causal_lm::kv_init(kv, cpu, 64, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, GGML_TYPE_F32));
    const std::vector<float> got = prefill(m, r, kv, p.ids, p.n_prefix, p.audio, p.n_audio, false);
    const Arr want = reference_decoder(m, p.ids, p.n_prefix, p.audio, p.n_audio);
    EXPECT_LT(max_diff(got, want), 1e-3);
    kv.free();
    ggml_backend_free(cpu);
}

// A refused build shows as a null graph in the returned struct. The cache here has 16 slots and
// one sequence, and the arguments are chosen to break one limit at a time.
TEST(GraniteGraphs, BuildersRefuseWhatTheyCannotBuild) {
    TinyGranite t;
    Model m(t);
    ASSERT_EQ(m.status, VOCRIT_OK);
    const GraniteHParams & hp = m.g().hparams;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    causal_lm::KvCache kv;
    ASSERT_TRUE(causal_lm::kv_init(kv, cpu, 16, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, GGML_TYPE_F16));
    Runner r;
    EXPECT_EQ(build_prefill_graph(r.ctx, m.g().weights, hp, kv, 10, 4, 3, 2, true).graph, nullptr);  // 3+4+2 != 10
    // The parts do add up, 3 + 4 + 13 = 20, so the 16 slots of the cache are the limit being
    // tested.
    EXPECT_EQ(build_prefill_graph(r.ctx, m.g().weights, hp, kv, 20, 4, 3, 13, true).graph, nullptr);  // beyond cache
    // One slot more than the cache has, which checks the exact boundary.
    EXPECT_EQ(build_step_graph(r.ctx, m.g().weights, hp, kv, 17, true).graph, nullptr);
    EXPECT_EQ(build_prefill_graph_batched(r.ctx, m.g().weights, hp, kv, 8, 4, 2, true).graph, nullptr);  // 1 seq
    // Length 8 and a batch of 1 both fit this cache, which leaves the missing flash attention as
    // the reason to refuse.
    EXPECT_EQ(build_step_graph_batched(r.ctx, m.g().weights, hp, kv, 8, 1, false).graph, nullptr);      // no flash
    // A cache that never went through kv_init, so it has no slots to step on and needs no free.
    causal_lm::KvCache empty;
    EXPECT_EQ(build_step_graph(r.ctx, m.g().weights, hp, empty, 8, true).graph, nullptr);
    kv.free();
    ggml_backend_free(cpu);
}

TEST(GraniteGraphs, HostInputs) {
    // A block of 4 has 2 * 4 - 1 = 7 relative offsets, from +3 down to -3, centred on 200.
    EXPECT_EQ(granite_common::pos_rows(4, 200), (std::vector<int32_t>{203, 202, 201, 200, 199, 198, 197}));
    // With one valid frame, each of the four rows can see column 0 and nothing else.
    const std::vector<float> m1 = granite_common::last_block_mask(4, 1);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(m1[r * 4], 0.0f);
        for (int c = 1; c < 4; ++c) EXPECT_TRUE(std::isinf(m1[r * 4 + c]) && m1[r * 4 + c] < 0);
    }
    // Both values mean a full last block, as 0 is the remainder when the frames divide evenly, so
    // nothing is masked.
    for (int valid : {0, 4}) {
        for (float v : granite_common::last_block_mask(4, valid)) EXPECT_EQ(v, 0.0f);
    }
}

TEST(GraniteGraphs, MelFramesAreStackedInPairs) {
    TinyGranite t;
    Model m(t);
    ASSERT_EQ(m.status, VOCRIT_OK);
    const MelFrontend & mel = *m.g().mel;
    // The per-utterance front-end keeps all frames but the last.
    auto samples_for = [&](int kept) {
        int n = 1;
        while (mel.n_frames_for(static_cast<size_t>(n)) - 1 < kept) ++n;
        return n;
    };
    ref::Rng rng(5);
    {
        // An odd count on purpose: 7 frames make 3 pairs, and the seventh frame is left out.
        const int n = samples_for(7);
        const std::vector<float> x = to_f(rng.uniform(0.3, n));
        std::vector<float> feats, stacked;
        int n_mels = 0, T = 0, n_out = 0;
        ASSERT_EQ(mel.compute(x.data(), x.size(), feats, n_mels, T, 1, 0), VOCRIT_OK);
        ASSERT_EQ(T, 7);
        ASSERT_EQ(compute_mel_encoder_input(mel, x.data(), n, 1, stacked, n_out), VOCRIT_OK);
        ASSERT_EQ(n_out, 3);
        ASSERT_EQ(stacked.size(), static_cast<size_t>(3 * 2 * n_mels));
        // The features are stored mel band by mel band. The row length is taken from the buffer
        // size, not from T, so the lookup still holds if the rows are longer than the kept frames.
        const size_t stride = feats.size() / static_cast<size_t>(n_mels);
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < n_mels; ++k) {
                // Output row i holds frame 2i followed by frame 2i + 1, so the last row, i = 2,
                // joins frames 4 and 5. Equality is exact because stacking moves values without
                // any arithmetic.
                EXPECT_EQ(stacked[static_cast<size_t>(i * 2 * n_mels + k)], feats[k * stride + 2 * i]);
                EXPECT_EQ(stacked[static_cast<size_t>(i * 2 * n_mels + n_mels + k)], feats[k * stride + 2 * i + 1]);
            }
    }
    {
        // One kept frame cannot form a pair, so the call must report an invalid argument rather
        // than succeed with no output.
        const int n = samples_for(1);
        const std::vector<float> x = to_f(rng.uniform(0.3, n));
        std::vector<float> stacked;
        int n_out = -1;
        EXPECT_EQ(compute_mel_encoder_input(mel, x.data(), n, 1, stacked, n_out), VOCRIT_ERR_INVALID_ARG);
        // A null sample pointer with a positive length must give the same error.
        EXPECT_EQ(compute_mel_encoder_input(mel, nullptr, n, 1, stacked, n_out), VOCRIT_ERR_INVALID_ARG);
    }
}

}  // namespace
}  // namespace vocrit::granite
