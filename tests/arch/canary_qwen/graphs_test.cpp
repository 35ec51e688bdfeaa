// canary_qwen graphs on tiny models: the position table, the encoder against the double-
// precision reference of the conformer toolkit, its dump taps, and the decoder graphs (a
// prefill continued by steps equals a longer prefill, the last-row prefill equals the full one).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/canary_qwen/fixture.h"
#include "arch/canary_qwen/graphs.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "nn/reference/arr.h"
#include "nn/reference/conformer.h"
#include "nn/reference/ops.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::canary_qwen {
namespace {

using ref::Arr;
using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyCanaryQwen;

// A table for T frames has 2T - 1 rows, from position T - 1 down to -(T - 1), with sine and cosine
// in alternating columns. Width 4 and T = 3 give 5 rows and 20 values; T = 1 leaves only the row
// of position 0.
TEST(CanaryQwenPositions, TableRows) {
    std::vector<float> pe, inv;
    build_relpos_emb_host(pe, inv, 4, 1);
    EXPECT_EQ(pe, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    build_relpos_emb_host(pe, inv, 4, 3);
    ASSERT_EQ(pe.size(), 20u);
    EXPECT_NEAR(pe[0], std::sin(2.0f), 1e-6f);
    EXPECT_NEAR(pe[1], std::cos(2.0f), 1e-6f);
    // The second frequency at width 4 is 10000^(-2/4) = 0.01, so position 2 has the angle 0.02.
    EXPECT_NEAR(pe[2], std::sin(0.02f), 1e-6f);
    EXPECT_NEAR(pe[3], std::cos(0.02f), 1e-6f);
    // Values 8 to 11 are row 2, the middle one, where the position is 0.
    EXPECT_EQ(std::vector<float>(pe.begin() + 8, pe.begin() + 12), (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    // Index 16 opens the last row, position -2; the sign shows that the rows descend.
    EXPECT_NEAR(pe[16], std::sin(-2.0f), 1e-6f);
    build_relpos_emb_host(pe, inv, 5, 2);  // odd width: the last column stays 0
    ASSERT_EQ(pe.size(), 15u);
    // Indices 4 and 9 end the first two rows of five. The vector still held the nonzero values of
    // the previous table there, so this also shows that old contents do not survive a call.
    EXPECT_EQ(pe[4], 0.0f);
    EXPECT_EQ(pe[9], 0.0f);
    EXPECT_EQ(inv.size(), 2u);
}

// A loaded tiny model and a CPU backend with a scheduler to run its graphs.
struct Bench {
    // The load result is left in `status` for the test to assert on. The backend and scheduler are
    // made here for the test graphs and are not taken from the model. The 16384 is the graph size
    // the scheduler is prepared for.
    explicit Bench(const TinyCanaryQwen & fx) {
        const std::string path = fx.write(dir.file("c.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        status = vocrit_model_load_file(path.c_str(), &lp, &model);
        cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        sched = ggml_backend_sched_new(&cpu, nullptr, 1, 16384, false, true);
    }
    // The scheduler refers to the backend and so goes first. The model is freed last because the
    // graphs are built on its weights.
    ~Bench() {
        if (ctx != nullptr) ggml_free(ctx);
        ggml_backend_sched_free(sched);
        ggml_backend_free(cpu);
        vocrit_model_free(model);
    }
    const CanaryQwenModel & m() const { return *static_cast<const CanaryQwenModel *>(model); }
    // Frees the previous context, so graphs and tensor pointers from an earlier build are invalid
    // after this call; read results first. The context is created with no_alloc set, so its 32 MiB
    // hold only tensor and graph descriptions, and the scheduler provides the data buffers.
    ggml_context * fresh(size_t mib = 32) {
        if (ctx != nullptr) ggml_free(ctx);
        ggml_init_params p = {mib << 20, nullptr, true};
        ctx = ggml_init(p);
        return ctx;
    }
    // Despite its name this only allocates the graph; go() runs it. Inputs have to be set between
    // the two calls, since they have no buffer before this one. The reset drops the allocation of
    // the previous graph.
    bool compute(ggml_cgraph * g) {
        ggml_backend_sched_reset(sched);
        return ggml_backend_sched_alloc_graph(sched, g);
    }
    bool go(ggml_cgraph * g) { return ggml_backend_sched_graph_compute(sched, g) == GGML_STATUS_SUCCESS; }

    TempDir dir;
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
    ggml_backend_t cpu = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_context * ctx = nullptr;
};

// The tensor must be F32: ggml_nbytes() bytes are copied into a vector that has room for one float
// per element.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v((size_t) ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// The shape comes from the caller and only the flat values from the fixture, so a weight can be
// viewed with fewer extents than it is stored with. Missing extents become 1, and copying stops at
// the shorter of the two lengths.
Arr arr(const GgufFixture & f, const std::string & name, std::vector<int64_t> ne) {
    ne.resize(4, 1);
    Arr a(ne[0], ne[1], ne[2], ne[3]);
    const std::vector<float> & v = f.values(name);
    for (size_t i = 0; i < v.size() && i < a.v.size(); ++i) a.v[i] = v[i];
    return a;
}

// Computes the expected encoder output without the loaded model. It generates the fixture again
// from `fx`, which gives the same seeded weights as long as `fx` has not changed since the Bench
// was built, so a tensor loaded into the wrong place shows up as a difference too.
Arr reference_encoder(const TinyCanaryQwen & fx, const Arr & mel) {
    const GgufFixture f = fx.fixture();
    const int64_t D = fx.d_model, F = fx.d_ff, S = fx.sub_channels, K = fx.kernel, H = fx.enc_heads;
    ref::PreEncodeWeights pw;
    const std::string p = "enc.pre_encode.";
    pw.conv0_w = arr(f, p + "conv.0.weight", {3, 3, 1, S});
    pw.conv0_b = arr(f, p + "conv.0.bias", {S});
    pw.conv2_w = arr(f, p + "conv.2.weight", {3, 3, 1, S});
    pw.conv2_b = arr(f, p + "conv.2.bias", {S});
    pw.conv3_w = arr(f, p + "conv.3.weight", {1, 1, S, S});
    pw.conv3_b = arr(f, p + "conv.3.bias", {S});
    pw.conv5_w = arr(f, p + "conv.5.weight", {3, 3, 1, S});
    pw.conv5_b = arr(f, p + "conv.5.bias", {S});
    pw.conv6_w = arr(f, p + "conv.6.weight", {1, 1, S, S});
    pw.conv6_b = arr(f, p + "conv.6.bias", {S});
    // 16 is the 128 Mel bands after subsampling by 8, so this reference holds for the default
    // `mels` and `factor` only.
    pw.out_w = arr(f, p + "out.weight", {S * 16, D});
    pw.out_b = arr(f, p + "out.bias", {D});
    Arr x = ref::pre_encode(mel, pw, false, false);
    const int64_t T = x.ne[1];
    // The table starts at position T - 1 and has 2T - 1 rows; for T = 5 that is 9 rows from 4 down
    // to -4. p_max below has to name the same starting position.
    const Arr table = ref::rel_pos_table((int) D, T - 1, 2 * T - 1);
    ref::BlockConfig cfg;
    cfg.attn.H = (int) H;
    cfg.attn.p_max = T - 1;
    cfg.conv.K = (int) K;
    for (int i = 0; i < fx.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        ref::BlockWeights w;
        w.ff1_norm_w = arr(f, b + "norm_ff1.weight", {D});
        w.ff1_norm_b = arr(f, b + "norm_ff1.bias", {D});
        w.ff1_w1 = arr(f, b + "ff1.linear1.weight", {D, F});
        w.ff1_b1 = arr(f, b + "ff1.linear1.bias", {F});
        w.ff1_w2 = arr(f, b + "ff1.linear2.weight", {F, D});
        w.ff1_b2 = arr(f, b + "ff1.linear2.bias", {D});
        w.att_norm_w = arr(f, b + "norm_attn.weight", {D});
        w.att_norm_b = arr(f, b + "norm_attn.bias", {D});
        w.q_w = arr(f, b + "attn.linear_q.weight", {D, D});
        w.q_b = arr(f, b + "attn.linear_q.bias", {D});
        w.k_w = arr(f, b + "attn.linear_k.weight", {D, D});
        w.k_b = arr(f, b + "attn.linear_k.bias", {D});
        w.v_w = arr(f, b + "attn.linear_v.weight", {D, D});
        w.v_b = arr(f, b + "attn.linear_v.bias", {D});
        w.out_w = arr(f, b + "attn.linear_out.weight", {D, D});
        w.out_b = arr(f, b + "attn.linear_out.bias", {D});
        w.pos_w = arr(f, b + "attn.linear_pos.weight", {D, D});
        w.pos_bias_u = arr(f, b + "attn.pos_bias_u", {D / H, H});
        w.pos_bias_v = arr(f, b + "attn.pos_bias_v", {D / H, H});
        w.conv_norm_w = arr(f, b + "norm_conv.weight", {D});
        w.conv_norm_b = arr(f, b + "norm_conv.bias", {D});
        // The file stores this kernel as {1, D, 2 * D}. A convolution of width 1 is a matrix
        // product, and dropping the extent of 1 leaves the flat order as it was.
        w.pw1_w = arr(f, b + "conv.pointwise1.weight", {D, 2 * D});
        w.pw1_b = arr(f, b + "conv.pointwise1.bias", {2 * D});
        w.dw_w = arr(f, b + "conv.depthwise.weight", {K, D});
        w.dw_b = arr(f, b + "conv.depthwise.bias", {D});
        w.pw2_w = arr(f, b + "conv.pointwise2.weight", {D, D});
        w.pw2_b = arr(f, b + "conv.pointwise2.bias", {D});
        const Arr g = arr(f, b + "conv.bn.weight", {D}), be = arr(f, b + "conv.bn.bias", {D});
        const Arr mean = arr(f, b + "conv.bn.running_mean", {D}), var = arr(f, b + "conv.bn.running_var", {D});
        w.bn_scale = Arr(D);
        w.bn_shift = Arr(D);
        // Folds batch normalization into one scale and one shift per channel: g * (x - mean) /
        // sqrt(var + eps) + beta equals x * scale + (beta - mean * scale). With g = 2, var = 0.25,
        // mean = 1 and beta = 3 the scale is about 4 and the shift about -1, so x = 1 gives 3. The
        // shift uses the scale, so the scale is computed first.
        for (int64_t c = 0; c < D; ++c) {
            w.bn_scale(c) = g(c) / std::sqrt(var(c) + 1e-5);
            w.bn_shift(c) = be(c) - mean(c) * w.bn_scale(c);
        }
        w.ff2_norm_w = arr(f, b + "norm_ff2.weight", {D});
        w.ff2_norm_b = arr(f, b + "norm_ff2.bias", {D});
        w.ff2_w1 = arr(f, b + "ff2.linear1.weight", {D, F});
        w.ff2_b1 = arr(f, b + "ff2.linear1.bias", {F});
        w.ff2_w2 = arr(f, b + "ff2.linear2.weight", {F, D});
        w.ff2_b2 = arr(f, b + "ff2.linear2.bias", {D});
        w.out_norm_w = arr(f, b + "norm_out.weight", {D});
        w.out_norm_b = arr(f, b + "norm_out.bias", {D});
        x = ref::conformer_block(w, x, table, cfg);
    }
    // With no encoder blocks the loop is skipped and the subsampled frames go straight into this
    // projection.
    const Arr pb = arr(f, "enc.proj.bias", {fx.hidden});
    return ref::linear(arr(f, "enc.proj.weight", {D, fx.hidden}), x, &pb);
}

TEST(CanaryQwenEncoderGraph, MatchesTheReferenceAndNamesItsTaps) {
    struct Case {
        int layers;
        bool flash;  // flash attention takes keys and values as F16
        double tol;
    };
    // The depth grows from case to case, so the first failure narrows the search: no blocks
    // exercises only the subsampling and the projector. The flash case has a wider tolerance
    // because of its half-precision keys and values.
    for (const Case & c : {Case{0, false, 1e-3}, Case{1, false, 1e-3}, Case{2, false, 1e-3}, Case{2, true, 2e-2}}) {
        const int layers = c.layers;
        // The trace number joins both settings: 21 is two layers with flash attention.
        SCOPED_TRACE(layers * 10 + (c.flash ? 1 : 0));
        TinyCanaryQwen fx;
        fx.enc_layers = layers;
        Bench b(fx);
        ASSERT_EQ(b.status, VOCRIT_OK);
        // An odd count, so the first halving has to round up.
        const int n_frames = 37;
        ref::Rng rng(5);
        const Arr mel = rng.uniform(1.0, n_frames, 128);
        const EncoderGraph g =
            build_encoder_graph(b.fresh(), b.m().weights, b.m().hparams, n_frames, GGML_TYPE_COUNT, c.flash, "CPU");
        ASSERT_NE(g.graph, nullptr);
        ASSERT_TRUE(b.compute(g.graph));
        // The reference works on the doubles and the graph on this float copy of the same values.
        const std::vector<float> m32(mel.v.begin(), mel.v.end());
        ggml_backend_tensor_set(g.mel_in, m32.data(), 0, ggml_nbytes(g.mel_in));
        ASSERT_EQ(g.pos_emb != nullptr, layers >= 1);  // no blocks, no position input
        if (g.pos_emb != nullptr) {
            std::vector<float> pe, inv;
            // The input has 2T - 1 rows, so (9 + 1) / 2 recovers T = 5. The 8 is the encoder width
            // of the fixture.
            build_relpos_emb_host(pe, inv, 8, (int) (g.pos_emb->ne[1] + 1) / 2);
            ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, ggml_nbytes(g.pos_emb));
        }
        ASSERT_TRUE(b.go(g.graph));
        const Arr want = reference_encoder(fx, mel);
        ASSERT_EQ(g.out->ne[0], 16);
        // Both extents are asserted before the loop below, which indexes the reference by the size
        // of the graph's output.
        ASSERT_EQ(g.out->ne[1], want.ne[1]);
        EXPECT_EQ(g.out->ne[1], 5);  // 37 -> 19 -> 10 -> 5
        const std::vector<float> got = read(g.out);
        double diff = 0.0, scale = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            diff = std::max(diff, std::fabs(got[i] - want.v[i]));
            scale = std::max(scale, std::fabs(want.v[i]));
        }
        // The error limit is relative to the largest reference value, so this check keeps a nearly
        // zero output from making the comparison meaningless. At a scale of 2 and a tolerance of
        // 1e-3 the largest error must stay below 0.002.
        EXPECT_GT(scale, 0.1);
        EXPECT_LT(diff, c.tol * scale) << scale;
        // Taps: block 0 when there is one; with two blocks block 1 is both the middle and the last.
        EXPECT_EQ(ggml_graph_get_tensor(g.graph, "enc.block.0.out") != nullptr, layers >= 1);
        EXPECT_EQ(ggml_graph_get_tensor(g.graph, "enc.block.1.out") != nullptr, layers == 2);
        EXPECT_EQ(g.block_mid_out != nullptr, layers == 2);
        // This tap has frames innermost, 5 by 8, the other way round from `out`, which is 16 by 5.
        // Its width of 8 shows that it is taken before the projector.
        EXPECT_EQ(g.enc_final->ne[0], 5);
        EXPECT_EQ(g.enc_final->ne[1], 8);
    }
}

TEST(CanaryQwenEncoderGraph, RefusesBadArguments) {
    TinyCanaryQwen fx;
    Bench b(fx);
    ASSERT_EQ(b.status, VOCRIT_OK);
    LogCapture log;
    EXPECT_EQ(build_encoder_graph(b.fresh(), b.m().weights, b.m().hparams, 0, GGML_TYPE_COUNT, false, "CPU").graph,
              nullptr);
    EXPECT_TRUE(log.contains("canary_qwen encoder: invalid arg"));
    // A copy of the parameters is edited, so the loaded model keeps its own values and the factor
    // is the only thing that differs.
    CanaryQwenHParams hp = b.m().hparams;
    hp.enc_subsampling_factor = 4;
    EXPECT_EQ(build_encoder_graph(b.fresh(), b.m().weights, hp, 10, GGML_TYPE_COUNT, false, "CPU").graph, nullptr);
    EXPECT_TRUE(log.contains("canary_qwen encoder: unsupported geometry subsampling_factor=4 num_mels=128"));
}

// Owns one KV cache and runs prefill and step graphs against it; the rows a prefill writes are
// what later steps attend to. Decoders on the same Bench share its context, so building a graph in
// one invalidates the graph of another, while their caches stay separate.
struct Decoder {
    explicit Decoder(Bench & b, int n_ctx = 64) : bench(b) {
        const CanaryQwenHParams & hp = b.m().hparams;
        EXPECT_TRUE(causal_lm::kv_init(kv, b.cpu, n_ctx, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                       GGML_TYPE_F32));
    }
    // The cache was created on the Bench's backend, so a Decoder has to be declared after its
    // Bench in order to be destroyed before it.
    ~Decoder() { kv.free(); }

    // Prefill of ids with the audio rows spliced in after `prefix` ids; returns the logits.
    std::vector<float> prefill(const std::vector<int32_t> & ids, const std::vector<float> & audio, int prefix,
                               bool last_only, PrefillGraph * out = nullptr) {
        const CanaryQwenHParams & hp = bench.m().hparams;
        const int T = (int) ids.size();
        // Rows of audio: 48 values at width 16 are 3 rows. `ids` must still hold an entry for each
        // of them, since T has to equal prefix + A + suffix.
        const int A = (int) audio.size() / hp.dec_hidden_size;
        const PrefillGraph g = build_prefill_graph(bench.fresh(), bench.m().decoder, hp, kv, T, A, prefix,
                                                   T - prefix - A, true, last_only);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        EXPECT_TRUE(bench.compute(g.graph));
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        // A prompt without audio has no such input.
        if (g.audio_in != nullptr) ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
        // Positions start at 0, so a prefill fills the cache from its first row.
        std::vector<int32_t> pos((size_t) T);
        for (int i = 0; i < T; ++i) pos[(size_t) i] = i;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        const std::vector<ggml_fp16_t> mask = qwen_decoder::causal_mask(T);
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        EXPECT_TRUE(bench.go(g.graph));
        // The copy holds only pointers into the Bench's context, so it can be used until the next
        // graph is built.
        if (out != nullptr) *out = g;
        return read(g.logits);
    }

    // One step of `id` at position `pos` after pos filled rows; returns the logits.
    std::vector<float> step(int32_t id, int pos, int window) {
        // `window` is the number of cache rows the step can see. It must be greater than `pos`,
        // which indexes the mask below, and no larger than the cache.
        const StepGraph g = build_step_graph(bench.fresh(), bench.m().decoder, kv, window, true);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        EXPECT_TRUE(bench.compute(g.graph));
        // The cache row is set as a 64-bit index and the token position as a 32-bit one; both
        // carry the same number.
        const int64_t p64 = pos;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &p64, 0, sizeof p64);
        // Rows start out hidden, and those up to and including `pos`, the row this step writes,
        // are opened. For pos 8 and a window of 32, entries 0 to 8 are 0 and 9 to 31 are minus
        // infinity, which keeps unfilled rows out of the attention.
        std::vector<ggml_fp16_t> mask((size_t) window, ggml_fp32_to_fp16(-INFINITY));
        for (int i = 0; i <= pos; ++i) mask[(size_t) i] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        EXPECT_TRUE(bench.go(g.graph));
        return read(g.logits);
    }

    Bench & bench;
    causal_lm::KvCache kv;
};

// Infinity for empty or unequal inputs makes an upper-bound check fail, for instance when a graph
// was not built and prefill() returned nothing.
double max_diff(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size() || a.empty()) return INFINITY;
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, (double) std::fabs(a[i] - b[i]));
    return d;
}

TEST(CanaryQwenDecoderGraph, PrefillContinuedByStepsEqualsTheLongerPrefill) {
    TinyCanaryQwen fx;
    Bench b(fx);
    ASSERT_EQ(b.status, VOCRIT_OK);
    const std::vector<int32_t> ids = {3, 40, 100, 7, 7, 200, 12, 99, 5, 250, 33};
    ref::Rng rng(9);
    const Arr a = rng.uniform(1.0, 16, 3);
    const std::vector<float> audio(a.v.begin(), a.v.end());  // rows 2..4 are audio
    Decoder full(b);
    PrefillGraph g;
    const std::vector<float> want = full.prefill(ids, audio, 2, false, &g);
    // Without last_only all 11 rows reach the head's input; the short prefill below keeps 1. Read
    // here, before the next build frees this graph.
    EXPECT_EQ(g.out_before_head->ne[1], (int64_t) ids.size());
    Decoder part(b);
    const int k = 3;
    // The prompt is cut to 8 ids: 2 before the audio, 3 under it and 3 after it.
    std::vector<float> got = part.prefill(std::vector<int32_t>(ids.begin(), ids.end() - k), audio, 2, true, &g);
    EXPECT_EQ(g.out_before_head->ne[1], 1);
    // Feeds the remaining ids at positions 8, 9 and 10. They come from the list and not from the
    // logits, so both routes see the same input. Only the last logits are kept, but they depend on
    // the cache rows written by the earlier steps.
    for (int j = k; j >= 1; --j) {
        const int pos = (int) ids.size() - j;
        got = part.step(ids[(size_t) pos], pos, 32);
    }
    EXPECT_LT(max_diff(got, want), 1e-3);
    // The last-row prefill gives the full prefill's logits.
    Decoder last(b);
    // max_diff() needs equal sizes, so this also shows that last_only leaves the size of the
    // logits unchanged.
    EXPECT_LT(max_diff(last.prefill(ids, audio, 2, true), want), 1e-4);
    // Without audio the plain embeddings go in.
    Decoder plain(b);
    EXPECT_EQ(plain.prefill(ids, {}, 0, true).size(), (size_t) fx.vocab());
}

TEST(CanaryQwenDecoderGraph, BuildersRefuseBadGeometry) {
    TinyCanaryQwen fx;
    Bench b(fx);
    ASSERT_EQ(b.status, VOCRIT_OK);
    // The cache of 32 positions is the limit that the context checks below run into.
    Decoder d(b, 32);
    const qwen_decoder::DecoderView & dec = b.m().decoder;
    const CanaryQwenHParams & hp = b.m().hparams;
    LogCapture log;
    // The parts add up to 2 + 3 + 4 = 9, not 10.
    EXPECT_EQ(build_prefill_graph(b.fresh(), dec, hp, d.kv, 10, 3, 2, 4, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("canary_qwen decoder: prefix_len(2) + T_audio(3) + suffix_len(4) != T_prompt(10)"));
    // Here the parts do add up to 40, which leaves the context size as the reason to refuse.
    EXPECT_EQ(build_prefill_graph(b.fresh(), dec, hp, d.kv, 40, 0, 0, 40, true, true).graph, nullptr);
    EXPECT_TRUE(log.contains("canary_qwen decoder: T_prompt=40 exceeds kv_cache.n_ctx=32"));
    EXPECT_EQ(build_step_graph(b.fresh(), dec, d.kv, 64, true).graph, nullptr);
    EXPECT_TRUE(log.contains("canary_qwen step: max_n_kv=64 exceeds kv_cache.n_ctx=32"));
    causal_lm::KvCache batched;
    ASSERT_TRUE(causal_lm::kv_init_batched(batched, b.cpu, 32, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, 2,
                                           GGML_TYPE_F32));
    // Asks for 3 utterances on a cache made for 2; the same call with 2 is accepted further down.
    EXPECT_EQ(build_step_graph_batched(b.fresh(), dec, batched, 32, 3, true).graph, nullptr);
    EXPECT_TRUE(log.contains("canary_qwen step(batched): invalid arg"));
    EXPECT_EQ(build_prefill_graph_batched(b.fresh(), dec, batched, 8, 2, 2, false).graph, nullptr);
    EXPECT_TRUE(log.contains("canary_qwen prefill(batched): invalid arg"));
    EXPECT_NE(build_step_graph_batched(b.fresh(), dec, batched, 32, 2, true).graph, nullptr);
    // This cache has no Decoder to own it, so it is released by hand while the backend still
    // exists.
    batched.free();
}

}  // namespace
}  // namespace vocrit::canary_qwen
