// The encoder-decoder graph builders on tiny models: what they refuse, the inputs they make and
// the encoder taps of both families.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include <cstring>
#include <utility>
#include "nn/enc_dec/kv_cache.h"
#include "nn/kv_type.h"

#include "arch/canary/canary.h"
#include "arch/canary/fixture.h"
#include "arch/cohere/cohere.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyEncDec;

// Holds a loaded tiny model together with what the graph builders need. A failed load is kept in
// status instead of stopping the constructor, so each test asserts on it before it touches model.
struct Loaded {
    explicit Loaded(const TinyEncDec & t) {
        // dir is a member so that the file stays in place as long as the model: the destructor's
        // body frees the model before the members are destroyed.
        const std::string path = t.write(dir.file("m.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        status = vocrit_model_load_file(path.c_str(), &lp, &model);
        // The last field is no_alloc, so the 64 MiB hold tensor and graph descriptions and no
        // tensor data. All graphs a test builds in ctx share this space until the destructor frees
        // it.
        ggml_init_params ip = {64u << 20, nullptr, true};
        ctx = ggml_init(ip);
        cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    }
    ~Loaded() {
        // The cache goes before the backend on which its memory was allocated.
        cache.free();
        ggml_backend_free(cpu);
        ggml_free(ctx);
        vocrit_model_free(model);
    }
    TempDir dir;
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
    ggml_context * ctx = nullptr;
    ggml_backend_t cpu = nullptr;
    enc_dec::KvCache cache;
};

// Flattens each tap to name=stage, so one vector comparison checks names, stages and order
// together.
std::vector<std::string> tap_names(const enc_dec::EncoderGraph & g) {
    std::vector<std::string> out;
    for (const auto & t : g.taps) out.push_back(t.name + "=" + t.stage);
    return out;
}

TEST(EncDecGraphs, DecoderBuildersCheckTheirGeometry) {
    TinyEncDec t;
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // The cast is unchecked and holds because the default settings write a canary model.
    const auto & m = *static_cast<const canary::CanaryModel *>(l.model);
    // The sizes are 32 cache slots, 10 encoder frames, width 16 and one layer; the last two have
    // to match the model.
    ASSERT_TRUE(canary::kv_cache_init(l.cache, l.cpu, 32, 10, 16, 1, GGML_TYPE_F16));
    LogCapture log;
    // 32 slots fill the cache exactly and are accepted, and one more is refused. A refusal shows
    // as a null graph plus a log line.
    EXPECT_NE(canary::build_step_graph(l.ctx, m.weights, m.hparams, l.cache, 32, 10, true).graph, nullptr);
    EXPECT_EQ(canary::build_step_graph(l.ctx, m.weights, m.hparams, l.cache, 33, 10, true).graph, nullptr);
    EXPECT_TRUE(log.contains("canary step: max_n_kv=33 exceeds kv_cache.n_ctx=32"));

    // One token after five cached ones may look at everything before it, so the builder makes no
    // causal mask. The two flags ask for the argmax node and for flash attention.
    const auto one = canary::build_decoder_graph_kv(l.ctx, m.weights, m.hparams, l.cache, 1, 5, 10, true, true);
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    EXPECT_NE(one.argmax, nullptr);
    // Two tokens at the start must not see each other's future, which needs a mask. Without the
    // argmax flag that node stays null.
    const auto two = canary::build_decoder_graph_kv(l.ctx, m.weights, m.hparams, l.cache, 2, 0, 10, false, false);
    ASSERT_NE(two.graph, nullptr);
    ASSERT_NE(two.causal_mask, nullptr);
    EXPECT_EQ(two.causal_mask->ne[0], 2);
    EXPECT_EQ(two.argmax, nullptr);
    // Writing past the cache and reading another encoding's frames are refused.
    EXPECT_EQ(canary::build_decoder_graph_kv(l.ctx, m.weights, m.hparams, l.cache, 2, 31, 10, true, true).graph,
              nullptr);
    EXPECT_TRUE(log.contains("exceeds kv_cache.n_ctx=32"));
    // The cross cache was sized for 10 frames, so 11 are refused and 10 fit.
    EXPECT_EQ(canary::build_cross_kv_graph(l.ctx, m.weights, m.hparams, l.cache, 11).graph, nullptr);
    EXPECT_TRUE(log.contains("canary cross_kv: invalid arg"));
    EXPECT_NE(canary::build_cross_kv_graph(l.ctx, m.weights, m.hparams, l.cache, 10).graph, nullptr);

    // The batched step needs flash attention and the batched layout.
    l.cache.free();
    ASSERT_TRUE(canary::kv_cache_init_batched(l.cache, l.cpu, 64, 10, 16, 1, 3, GGML_TYPE_F32));
    EXPECT_EQ(l.cache.n_batch, 3);
    EXPECT_EQ(canary::build_step_graph_batched(l.ctx, m.weights, m.hparams, l.cache, 64, 10, 3, false).graph, nullptr);
    EXPECT_TRUE(log.contains("canary step(batched): requires flash path"));
    const auto b = canary::build_step_graph_batched(l.ctx, m.weights, m.hparams, l.cache, 64, 10, 3, true);
    ASSERT_NE(b.graph, nullptr);
    // The mask is as wide as the cache and has one slice per sequence in its last dimension; the
    // cross mask is as wide as the encoder frames.
    EXPECT_EQ(b.mask->ne[0], 64);
    EXPECT_EQ(b.mask->ne[3], 3);
    EXPECT_EQ(b.cross_mask->ne[0], 10);
    // The batch size has to equal the cache's: two sequences on a cache made for three are
    // refused.
    EXPECT_EQ(canary::build_step_graph_batched(l.ctx, m.weights, m.hparams, l.cache, 64, 10, 2, true).graph, nullptr);
    l.cache.free();
    // Freeing also puts the batch count back to one, the value of a cache without a batch.
    EXPECT_EQ(l.cache.n_batch, 1);
    l.cache.free();  // twice is harmless
    EXPECT_FALSE(canary::kv_cache_init(l.cache, l.cpu, 8, 8, 16, 1, GGML_TYPE_Q8_0));
    // The 8 in the message is the number of the ggml type, not one of the size arguments.
    EXPECT_TRUE(log.contains("canary kv_cache: unsupported kv_type=8"));
}

TEST(EncDecGraphs, EncoderTapsAndGeometry) {
    struct Case {
        bool cohere;
        int layers;
        std::vector<std::string> taps;
    };
    // The canary cases expect a tap after every block. The cohere case with four blocks expects
    // blocks 0, 1 and 3, with 1 reported as the middle, and it ends with the projection to the
    // decoder's width instead of having a native output tap.
    const Case cases[] = {
        {false,
         1,
         {"enc.pre_encode.out=encoder.pre_encode", "enc.block.0.out=encoder.block0.out",
          "enc.native=encoder.native_out", "enc.final=encoder.final"}},
        {false,
         2,
         {"enc.pre_encode.out=encoder.pre_encode", "enc.block.0.out=encoder.block0.out",
          "enc.block.1.out=encoder.block1.out", "enc.native=encoder.native_out", "enc.final=encoder.final"}},
        {true,
         4,
         {"enc.pre_encode.out=encoder.pre_encode", "enc.block.0.out=encoder.block0.out",
          "enc.block.1.out=encoder.block_mid.out", "enc.block.3.out=encoder.block_last.out", "enc.final=encoder.final",
          "enc_dec_proj.out=encoder.enc_dec_proj"}},
    };
    for (const Case & c : cases) {
        TinyEncDec t;
        t.cohere = c.cohere;
        t.enc_layers = c.layers;
        Loaded l(t);
        ASSERT_EQ(l.status, VOCRIT_OK);
        // Both builders return this type, so the checks after the branch are shared; the casts
        // follow the same flag that chose the family.
        enc_dec::EncoderGraph g;
        if (c.cohere) {
            const auto & m = *static_cast<const cohere::CohereModel *>(l.model);
            g = cohere::build_encoder_graph(l.ctx, m.weights, m.hparams, 100, GGML_TYPE_F32, true, "CPU");
        } else {
            const auto & m = *static_cast<const canary::CanaryModel *>(l.model);
            g = canary::build_encoder_graph(l.ctx, m.weights, m.hparams, 100, GGML_TYPE_F32, true, "CPU");
        }
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(tap_names(g), c.taps) << c.layers;
        ASSERT_NE(g.pos_in, nullptr);
        // Each of three halvings rounds up: 100, 50, 25, 13. Relative positions run from -12 to
        // 12, which makes 25 rows.
        EXPECT_EQ(g.pos_in->ne[1], 2 * 13 - 1);  // 100 Mel frames give 13 encoder frames
        EXPECT_EQ(g.out->ne[1], 13);
    }
}

TEST(EncDecGraphs, OtherSubsamplingLoadsButEveryRunFails) {
    TinyEncDec t;
    // The fixture shapes its tensors for this factor, so loading succeeds and the refusal comes
    // when a run builds the encoder graph.
    t.factor = 4;
    TempDir dir;
    const std::string path = t.write(dir.file("m.gguf"));
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * model = nullptr;
    ASSERT_EQ(vocrit_model_load_file(path.c_str(), &lp, &model), VOCRIT_OK);
    vocrit_session * s = nullptr;
    ASSERT_EQ(vocrit_session_init(model, nullptr, &s), VOCRIT_OK);
    // One second of a constant signal at 16 kHz; its content does not matter, as the run is
    // expected to stop at the geometry check.
    std::vector<float> pcm(16000, 0.1f);
    LogCapture log;
    EXPECT_EQ(vocrit_run(s, pcm.data(), 16000, nullptr), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(
        "canary encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"));
    // The session goes before the model it was made from.
    vocrit_session_free(s);
    vocrit_model_free(model);
}

// Runs an encoder graph on the CPU over the same features and positional table.
std::vector<float> encode_on_cpu(ggml_backend_t cpu, ggml_context * ctx, const enc_dec::EncoderView & view,
                                 const enc_dec::EncoderSettings & st, int frames) {
    const enc_dec::EncoderGraph g = enc_dec::build_encoder_graph(ctx, view, st, frames);
    // The fatal gtest macros need a void function, so a failed build is recorded here and an empty
    // result returned; the callers assert that the result is not empty.
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 16384, false, true);
    // The tensors of a no_alloc context have no memory until this call, so the inputs can be
    // written only after it.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    std::vector<float> mel(static_cast<size_t>(frames) * 128);
    // A fixed sine gives each call with the same frame count identical input, so differences in
    // the output come from the view or the settings.
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.01f * static_cast<float>(i));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    if (g.pos_in != nullptr) {  // absent when the positions come from the model's table
        std::vector<float> table, inv;
        enc_dec::fill_rel_pos_table(static_cast<int>(g.pos_in->ne[1]), static_cast<int>(g.pos_in->ne[0]), table, inv);
        ggml_backend_tensor_set(g.pos_in, table.data(), 0, table.size() * sizeof(float));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    // The output lives in memory the scheduler owns, so it is copied out before this.
    ggml_backend_sched_free(sched);
    return out;
}

// The Q bias folded into pos_bias_u / pos_bias_v at load gives the encoder output of the
// unfused attention, on both attention paths.
TEST(EncDecGraphs, FusedQBiasMatchesTheUnfusedAttention) {
    TinyEncDec t;
    t.cohere = true;
    t.enc_layers = 2;
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto & m = *static_cast<const cohere::CohereModel *>(l.model);
    // The same settings and seed reproduce the values that were written to the loaded file. They
    // are needed because the loaded positional biases already contain the q bias.
    const testing::GgufFixture f = t.fixture();

    // The file's own q bias and positional biases, in a CPU buffer of their own.
    ggml_init_params ip = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * orig = ggml_init(ip);
    // The scores use (q + b + u) with the keys and (q + b + v) with the positions, so adding b to
    // u and v at load gives the same sums. This view gets the separate b, u and v back, while the
    // model's weights stay as loaded.
    enc_dec::EncoderView unfused = enc_dec::encoder_view(m.weights);
    std::vector<std::pair<ggml_tensor *, std::string>> fill;
    for (int i = 0; i < 2; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".attn.";
        conformer::BlockView & b = unfused.blocks[static_cast<size_t>(i)];
        ASSERT_EQ(b.q_b, nullptr);  // fused away at load
        b.q_b = ggml_new_tensor_1d(orig, GGML_TYPE_F32, 16);
        // 16 values as 8 per head for 2 heads, the layout the fixture writes.
        b.pos_bias_u = ggml_new_tensor_2d(orig, GGML_TYPE_F32, 8, 2);
        b.pos_bias_v = ggml_new_tensor_2d(orig, GGML_TYPE_F32, 8, 2);
        fill.emplace_back(b.q_b, p + "linear_q.bias");
        fill.emplace_back(b.pos_bias_u, p + "pos_bias_u");
        fill.emplace_back(b.pos_bias_v, p + "pos_bias_v");
    }
    // Gives all six tensors their memory at once, so it has to follow the last creation and come
    // before the first write.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(orig, l.cpu);
    for (const auto & x : fill) {
        const auto & v = f.values(x.second);
        ggml_backend_tensor_set(x.first, v.data(), 0, v.size() * sizeof(float));
    }
    // Written out by hand, so these numbers have to follow the TinyEncDec defaults if those
    // change.
    enc_dec::EncoderSettings st;
    st.tag = "cohere";
    st.style = enc_dec::Style::cohere;
    st.d_model = 16;
    st.n_heads = 2;
    st.conv_kernel = 3;
    st.subsampling_factor = 8;
    st.num_mels = 128;
    st.attn_type = GGML_TYPE_F32;
    for (bool flash : {true, false}) {
        st.flash = flash;
        ggml_init_params gp = {64u << 20, nullptr, true};
        ggml_context * c1 = ggml_init(gp);
        ggml_context * c2 = ggml_init(gp);
        // Each encoding gets its own context. The results are compared with a tolerance because
        // adding the bias at another point changes the rounding.
        const auto a = encode_on_cpu(l.cpu, c1, enc_dec::encoder_view(m.weights), st, 120);
        const auto b = encode_on_cpu(l.cpu, c2, unfused, st, 120);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4f) << flash << " " << i;
        ggml_free(c1);
        ggml_free(c2);
    }
    ggml_backend_buffer_free(buf);
    ggml_free(orig);
}

// Runs a built graph on the CPU with the inputs given as (tensor, bytes) and returns `out`.
std::vector<float> compute(ggml_backend_t cpu, ggml_cgraph * gf, ggml_tensor * out,
                           const std::vector<std::pair<ggml_tensor *, std::vector<uint8_t>>> & inputs) {
    // The allocator may reuse the memory of intermediate results, so a tensor read after the run
    // has to be marked as an output before this allocation.
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, gf));
    // Inputs are written after the allocation, which gives them memory, and before the run. The
    // size comes from the vector, so it must not exceed the tensor.
    for (const auto & in : inputs) ggml_backend_tensor_set(in.first, in.second.data(), 0, in.second.size());
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, v.data(), 0, v.size() * sizeof(float));
    // This releases the graph's own memory. The caches have their own buffers, so what a graph
    // wrote into them is there for the next one.
    ggml_gallocr_free(alloc);
    return v;
}

// Copies the elements as raw bytes so that ids, indices and masks of different types fit in one
// input list. T has to match the tensor's element type, since no conversion follows.
template <class T>
std::pair<ggml_tensor *, std::vector<uint8_t>> bytes(ggml_tensor * t, const std::vector<T> & v) {
    const auto * p = reinterpret_cast<const uint8_t *>(v.data());
    return {t, std::vector<uint8_t>(p, p + v.size() * sizeof(T))};
}

// An additive attention mask in half floats: 0 lets a slot through and minus infinity shuts it
// out. For 8 slots, 4 open and one sequence it is four zeros and four minus infinities, and the
// rows of further sequences follow directly.
std::vector<ggml_fp16_t> open_mask(int n_kv, int n_open, int n_seq) {
    std::vector<ggml_fp16_t> m;
    for (int s = 0; s < n_seq; ++s) {
        for (int i = 0; i < n_kv; ++i) m.push_back(ggml_fp32_to_fp16(i < n_open ? 0.0f : -INFINITY));
    }
    return m;
}

// Logits of a prompt of three tokens, a step after it and a batched step of two sequences, and
// the self caches they leave, over random cross caches; F32 and F16 caches, both attention
// forms where the builder has them.
std::vector<float> decode_all(ggml_backend_t cpu, const enc_dec::DecoderView & view, int n_layers) {
    constexpr int kCtx = 8, kEnc = 10, D = 16;
    std::vector<float> all;
    // All results go into one vector in a fixed order, so two calls with the same number of layers
    // can be compared element by element.
    auto keep = [&](const std::vector<float> & v) { all.insert(all.end(), v.begin(), v.end()); };
    // The cache's bytes as floats, whatever its type (an F16 cache reads as pairs of halves).
    auto cache_values = [&](const ggml_tensor * t) {
        // Reading halves in pairs gives meaningless numbers, which does no harm because the caller
        // compares bits.
        std::vector<float> v(ggml_nbytes(t) / sizeof(float));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        keep(v);
    };
    for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (bool flash : {true, false}) {
            enc_dec::KvCache cache;
            EXPECT_TRUE(enc_dec::kv_cache_init(cache, cpu, kCtx, kEnc, D, n_layers, kt, "test"));
            // Filling the cross caches directly takes the place of an encoder run, and the formula
            // gives every call the same values.
            for (ggml_tensor * t : {cache.cross_k, cache.cross_v}) {
                std::vector<float> r(static_cast<size_t>(ggml_nelements(t)));
                for (size_t i = 0; i < r.size(); ++i) r[i] = std::sin(0.37f * static_cast<float>(i) + 1.0f);
                if (kt == GGML_TYPE_F16) {
                    std::vector<ggml_fp16_t> h(r.size());
                    // The tensor takes raw bytes, so the values are converted to halves first.
                    ggml_fp32_to_fp16_row(r.data(), h.data(), static_cast<int64_t>(r.size()));
                    ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
                } else {
                    ggml_backend_tensor_set(t, r.data(), 0, ggml_nbytes(t));
                }
            }
            ggml_init_params ip = {64u << 20, nullptr, true};
            ggml_context * ctx = ggml_init(ip);
            const auto p = enc_dec::build_decoder_graph_kv(ctx, view, cache, 3, 0, kEnc, false, flash);
            EXPECT_NE(p.graph, nullptr);
            if (p.graph == nullptr) return {};
            // Row i holds zeros up to column i: the first token sees itself, the third sees all
            // three.
            std::vector<float> causal = {0, -INFINITY, -INFINITY, 0, 0, -INFINITY, 0, 0, 0};
            keep(compute(cpu, p.graph, p.logits_raw,
                         {bytes(p.token_ids, std::vector<int32_t>{1, 2, 3}),
                          bytes(p.pos_ids, std::vector<int32_t>{0, 1, 2}), bytes(p.causal_mask, causal)}));
            const auto st = enc_dec::build_step_graph(ctx, view, cache, kCtx, kEnc, flash);
            EXPECT_NE(st.graph, nullptr);
            if (st.graph == nullptr) return {};
            // The step graph hands back the argmax node, whose source is the logits. Marking them
            // as an output keeps their memory from being reused before they are read.
            ggml_tensor * logits = st.argmax->src[0];
            ggml_set_output(logits);
            // The prompt filled slots 0 to 2, so this token goes to slot 3 at position 3, and four
            // slots are open: the prompt's and its own.
            keep(compute(cpu, st.graph, logits,
                         {bytes(st.token_id, std::vector<int32_t>{4}), bytes(st.pos_id, std::vector<int32_t>{3}),
                          bytes(st.kv_idx, std::vector<int64_t>{3}), bytes(st.mask, open_mask(kCtx, 4, 1))}));
            // Comparing the caches as well catches a wrong key or value that happens not to change
            // the logits.
            cache_values(cache.self_k);
            cache_values(cache.self_v);
            ggml_free(ctx);
            cache.free();
            if (!flash) continue;  // the batched step is flash only
            enc_dec::KvCache batched;
            EXPECT_TRUE(enc_dec::kv_cache_init_batched(batched, cpu, kCtx, kEnc, D, n_layers, 2, kt, "test"));
            ggml_context * bctx = ggml_init(ip);
            const auto b = enc_dec::build_step_graph_batched(bctx, view, batched, kCtx, kEnc, 2, true);
            EXPECT_NE(b.graph, nullptr);
            if (b.graph == nullptr) return {};
            ggml_tensor * bl = b.argmax->src[0];
            ggml_set_output(bl);
            // The two sequences carry different tokens and positions. The self mask opens the
            // first two slots in both rows, and the cross mask opens all ten frames.
            keep(compute(cpu, b.graph, bl,
                         {bytes(b.token_id, std::vector<int32_t>{5, 6}), bytes(b.pos_id, std::vector<int32_t>{0, 1}),
                          bytes(b.kv_idx, std::vector<int64_t>{0, 1}), bytes(b.mask, open_mask(kCtx, 2, 2)),
                          bytes(b.cross_mask, open_mask(kEnc, kEnc, 2))}));
            cache_values(batched.self_k);
            cache_values(batched.self_v);
            ggml_free(bctx);
            batched.free();
        }
    }
    return all;
}

// The self-attention's q, k and v through one product over the weights fused at load (and one
// bias addition) give the separate products' results to the bit, in both families.
TEST(EncDecGraphs, FusedSelfProjectionsGiveTheSeparateProjectionsResults) {
    for (bool is_cohere : {false, true}) {
        TinyEncDec t;
        t.cohere = is_cohere;
        t.dec_layers = 2;
        Loaded l(t);
        ASSERT_EQ(l.status, VOCRIT_OK);
        enc_dec::DecoderView fused =
            is_cohere ? cohere::decoder_view(static_cast<const cohere::CohereModel *>(l.model)->weights,
                                             static_cast<const cohere::CohereModel *>(l.model)->hparams)
                      : canary::decoder_view(static_cast<const canary::CanaryModel *>(l.model)->weights,
                                             static_cast<const canary::CanaryModel *>(l.model)->hparams);
        // A copy of the view whose fused pointers are cleared below, which leaves the builders the
        // separate q, k and v weights.
        enc_dec::DecoderView apart = fused;
        ASSERT_EQ(fused.layers.size(), 2u);
        for (enc_dec::DecoderLayerView & b : apart.layers) {
            ASSERT_NE(b.self_qkv_w, nullptr);
            ASSERT_NE(b.self_qkv_b, nullptr);
            // The separate k matrix is a view into the fused tensor, so both variants read the
            // same stored numbers and an exact comparison is fair.
            EXPECT_EQ(b.self_k_w->view_src, b.self_qkv_w);
            b.self_qkv_w = nullptr;
            b.self_qkv_b = nullptr;
        }
        // The layer count sizes the caches and has to equal dec_layers above.
        const std::vector<float> a = decode_all(l.cpu, fused, 2);
        const std::vector<float> b = decode_all(l.cpu, apart, 2);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a.size(), b.size());
        // Comparing bytes allows no tolerance at all and even tells +0 from -0. The size check
        // before it keeps the read within both vectors.
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << (is_cohere ? "cohere" : "canary");
    }
}

// The positions a canary model projects at load give the encoder what each run's own
// projection gives; a run longer than the table projects its own.
TEST(EncDecGraphs, ProjectedPositionTableMatchesTheRunsOwnProjection) {
    TinyEncDec t;
    t.enc_layers = 2;
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto & m = *static_cast<const canary::CanaryModel *>(l.model);
    ASSERT_FALSE(m.pos_table.empty());
    EXPECT_EQ(m.pos_table.blocks.size(), 2u);
    // The settings come from the model, except that the attention type is set to F32 for both
    // encodings.
    enc_dec::EncoderSettings st = canary::model_view(m).enc_settings;
    st.attn_type = GGML_TYPE_F32;
    // A view made from the weights projects its positions in each run; the second view differs
    // from it only in the table pointer.
    enc_dec::EncoderView own = enc_dec::encoder_view(m.weights);
    enc_dec::EncoderView tabled = own;
    tabled.pos_table = &m.pos_table;
    // Three halvings make these 15 and 400 encoder frames; the first length fits the table and the
    // second is beyond it.
    for (int frames : {120, 3200}) {
        SCOPED_TRACE(frames);
        ggml_init_params gp = {64u << 20, nullptr, true};
        ggml_context * c1 = ggml_init(gp);
        ggml_context * c2 = ggml_init(gp);
        // Built just to inspect its inputs: encode_on_cpu builds another graph in the same
        // context. A null pos_in means that the table is used.
        const enc_dec::EncoderGraph g = enc_dec::build_encoder_graph(c2, tabled, st, frames);
        ASSERT_NE(g.graph, nullptr);
        const int64_t T = g.out->ne[1];
        // The first check ties the builder to the predicate, the second pins which of the two
        // lengths the table serves.
        EXPECT_EQ(g.pos_in == nullptr, conformer::pos_table_serves(&m.pos_table, T));
        EXPECT_EQ(g.pos_in == nullptr, frames == 120);
        const auto a = encode_on_cpu(l.cpu, c1, own, st, frames);
        const auto b = encode_on_cpu(l.cpu, c2, tabled, st, frames);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        // Tracking the largest difference gives one failure per length instead of one per element.
        float worst = 0.0f;
        for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
        EXPECT_LT(worst, 1e-5f);
        ggml_free(c1);
        ggml_free(c2);
    }
}

}  // namespace
}  // namespace vocrit
