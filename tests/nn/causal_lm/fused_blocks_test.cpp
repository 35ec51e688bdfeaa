// Fused layer weights: the layer builders over q, k, v fused into one matrix (and the head
// norms stacked) give exactly what they give over separate matrices, in every builder and
// both attention forms, with the default scales and with a model's own (Granite's attention and
// residual multipliers, its prompt pass reading gate and up apart); fuse_rows / stack_rows
// place what they can and leave the rest, and gate and up left apart are packed after the upload.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "ggml-cpu.h"
#include "nn/causal_lm/tiny_decoder.h"

namespace causal_lm_test {
namespace {

using namespace vocrit::causal_lm;
namespace nn = vocrit::nn;

constexpr int kT = 6;
constexpr int kSplit = 2;
constexpr int kCtx = 12;
constexpr int kSeq = 2;

// Every builder on one decoder: named outputs and caches, to be compared bit for bit.
struct Outputs {
    std::vector<std::string> names;
    std::vector<std::vector<float>> values;
    void add(const std::string & n, std::vector<float> v) {
        names.push_back(n);
        values.push_back(std::move(v));
    }
};

// With `split_prefill_ffn` the prefill reads gate and up by two products (over the fused
// matrix's row ranges when fused).
Outputs run_all(TinyDecoder & dec, ggml_type ktype, bool split_prefill_ffn) {
    Outputs out;
    BlockView prefill_layers[kLayers];
    for (int l = 0; l < kLayers; ++l) {
        prefill_layers[l] = dec.layers[l];
        if (split_prefill_ffn) prefill_layers[l].ffn_gate_up = nullptr;
    }
    const std::vector<float> x = random_floats((size_t) kHidden * kT, 11);
    for (bool flash : {true, false}) {
        const std::string f = flash ? "flash " : "plain ";
        KvCache cache;
        EXPECT_TRUE(kv_init(cache, dec.backend, kCtx, kKvHeads, kHeadDim, kLayers, ktype));
        // Prefill of kSplit tokens, an n-token step, then one step.
        out.add(f + "prefill", run_layers(dec, std::vector<float>(x.begin(), x.begin() + kHidden * kSplit), kSplit, 1,
                                          [&](Graph & g, ggml_tensor * in, int l) {
                                              BlockOpts o;
                                              o.flash = flash;
                                              return block_prefill(g.ctx(), g.gf(), in, prefill_layers[l], dec.hp, cache,
                                                                   l, kSplit, g.input_f16(causal_mask(kSplit, kSplit, 0),
                                                                                          kSplit, kSplit),
                                                                   g.input_i32(iota32(0, kSplit)), o);
                                          }));
        const int n = kT - kSplit - 1;
        out.add(f + "step_n", run_layers(dec, std::vector<float>(x.begin() + kHidden * kSplit, x.end() - kHidden), n, 1,
                                         [&](Graph & g, ggml_tensor * in, int l) {
                                             return block_step_n(g.ctx(), g.gf(), in, dec.layers[l], dec.hp, cache, l,
                                                                 n, kCtx,
                                                                 g.input_f16(causal_mask(kCtx, n, kSplit), kCtx, n),
                                                                 g.input_i32(iota32(kSplit, n)),
                                                                 g.input_i64(iota64(kSplit, n), n), flash);
                                         }));
        out.add(f + "step", run_layers(dec, std::vector<float>(x.end() - kHidden, x.end()), 1, 1,
                                       [&](Graph & g, ggml_tensor * in, int l) {
                                           return block_step(g.ctx(), g.gf(), in, dec.layers[l], dec.hp, cache, l,
                                                             kCtx, g.input_f16(causal_mask(kCtx, 1, kT - 1), kCtx, 1),
                                                             g.input_i32({kT - 1}), g.input_i64({kT - 1}, 1), flash);
                                       }));
        out.add(f + "K", cache_values(cache, 0));
        out.add(f + "V", cache_values(cache, 1));
        cache.free();
    }
    // The batched builders (flash only): a prefill of kSplit tokens per sequence, then a step.
    KvCache batched;
    EXPECT_TRUE(kv_init_batched(batched, dec.backend, kCtx, kKvHeads, kHeadDim, kLayers, kSeq, ktype));
    std::vector<int64_t> rows;
    for (int s = 0; s < kSeq; ++s) {
        const std::vector<int64_t> r = iota64(0, kSplit);
        rows.insert(rows.end(), r.begin(), r.end());
    }
    out.add("batched prefill", run_layers(dec, std::vector<float>(x.begin(), x.begin() + kHidden * kSplit * kSeq),
                                          kSplit, kSeq, [&](Graph & g, ggml_tensor * in, int l) {
                                              return block_prefill_batched(
                                                  g.ctx(), g.gf(), in, dec.layers[l], dec.hp, batched, l, kSplit, kSeq,
                                                  g.input_f16(causal_mask(kSplit, kSplit, 0), kSplit, kSplit),
                                                  g.input_i32(iota32(0, kSplit)), g.input_i64(rows, kSplit, kSeq), true);
                                          }));
    std::vector<ggml_fp16_t> mask;
    for (int s = 0; s < kSeq; ++s) {
        const std::vector<ggml_fp16_t> m = causal_mask(kCtx, 1, kSplit);
        mask.insert(mask.end(), m.begin(), m.end());
    }
    out.add("batched step", run_layers(dec, std::vector<float>(x.end() - kHidden * kSeq, x.end()), kSeq, 1,
                                       [&](Graph & g, ggml_tensor * in, int l) {
                                           return block_step_batched(
                                               g.ctx(), g.gf(), in, dec.layers[l], dec.hp, batched, l, kCtx, kSeq,
                                               g.input_f16(mask, kCtx, 1, 1, kSeq), g.input_i32({kSplit, kSplit}),
                                               g.input_i64({kSplit, kSplit}, 1, kSeq), true);
                                       }));
    out.add("batched K", cache_values(batched, 0));
    out.add("batched V", cache_values(batched, 1));
    batched.free();
    return out;
}

bool same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

struct FuseCase {
    const char * name;
    ggml_type wtype;
    ggml_type ktype;
    bool extras;  // head norms present
    Fuse fuse;
    float attn_scale = 0.0f;  // BlockParams' scales
    float residual_scale = 1.0f;
    bool split_prefill_ffn = false;
};

TEST(FusedBlocks, SameBitsAsSeparateWeightsInEveryBuilder) {
    const FuseCase cases[] = {
        {"F32 no head norms", GGML_TYPE_F32, GGML_TYPE_F32, false, Fuse::rows},
        {"F32 head norms apart", GGML_TYPE_F32, GGML_TYPE_F32, true, Fuse::rows},
        {"F32 head norms stacked", GGML_TYPE_F32, GGML_TYPE_F32, true, Fuse::rows_and_norms},
        {"F16 head norms stacked, F16 cache", GGML_TYPE_F16, GGML_TYPE_F16, true, Fuse::rows_and_norms},
        {"F16 no head norms, F16 cache", GGML_TYPE_F16, GGML_TYPE_F16, false, Fuse::rows_and_norms},
        {"F32 Granite scales, split prefill FFN", GGML_TYPE_F32, GGML_TYPE_F32, false, Fuse::rows, 0.3f, 0.22f, true},
        {"F16 Granite scales, split prefill FFN, F16 cache", GGML_TYPE_F16, GGML_TYPE_F16, false, Fuse::rows, 0.3f,
         0.22f, true},
    };
    for (const FuseCase & c : cases) {
        TinyDecoder plain(c.wtype, c.extras, 7, Fuse::none);
        TinyDecoder fused(c.wtype, c.extras, 7, c.fuse);
        for (TinyDecoder * d : {&plain, &fused}) {
            d->hp.attn_scale = c.attn_scale;
            d->hp.residual_scale = c.residual_scale;
        }
        for (int l = 0; l < kLayers; ++l) {
            ASSERT_NE(fused.layers[l].wqkv, nullptr) << c.name;
            EXPECT_EQ(fused.layers[l].qk_norm != nullptr, c.extras && c.fuse == Fuse::rows_and_norms) << c.name;
        }
        const Outputs a = run_all(plain, c.ktype, c.split_prefill_ffn);
        const Outputs b = run_all(fused, c.ktype, c.split_prefill_ffn);
        ASSERT_EQ(a.values.size(), b.values.size());
        for (size_t i = 0; i < a.values.size(); ++i) {
            ASSERT_FALSE(a.values[i].empty()) << c.name << ": " << a.names[i];
            EXPECT_TRUE(same_bits(a.values[i], b.values[i])) << c.name << ": " << a.names[i];
        }
    }
}

// The point of the fusion: a step reads q, k and v in one product, and the queries and keys
// are normalised and rotated in one node each.
TEST(FusedBlocks, StepHasOneProductForQkvAndOneNormAndRotation) {
    TinyDecoder dec(GGML_TYPE_F16, true, 7, Fuse::rows_and_norms);
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, dec.backend, kCtx, kKvHeads, kHeadDim, kLayers, GGML_TYPE_F16));
    Graph g(dec.backend);
    ggml_tensor * y = block_step(g.ctx(), g.gf(), g.input_f32(random_floats(kHidden, 1), kHidden), dec.layers[0],
                                 dec.hp, cache, 0, 4, g.input_f16(causal_mask(4, 1, 0), 4, 1), g.input_i32({0}),
                                 g.input_i64({0}, 1), true);
    ASSERT_NE(y, nullptr);
    ggml_build_forward_expand(g.gf(), y);
    int products = 0, ropes = 0, norms = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.gf()); ++i) {
        const ggml_op op = ggml_graph_node(g.gf(), i)->op;
        // On the CPU the products with a residual after them are fused linear nodes.
        products += op == GGML_OP_MUL_MAT || op == GGML_OP_CUSTOM;
        ropes += op == GGML_OP_ROPE;
        norms += op == GGML_OP_RMS_NORM;
    }
    EXPECT_EQ(products, 4);  // qkv, o, gate/up, down
    EXPECT_EQ(ropes, 1);
    EXPECT_EQ(norms, 3);  // attention input, heads, feed-forward input
    cache.free();
}

// fuse_rows fuses only unplaced plain matrices of one type and row width, and the parts read
// back from the fused tensor in order; a part pointed elsewhere no longer counts as fused.
TEST(FuseRows, FusesWhatFitsAndLeavesTheRest) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_init_params params = {ggml_tensor_overhead() * 32, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    auto mat = [&](ggml_type t, int cols, int rows) {
        ggml_tensor * m = ggml_new_tensor_2d(ctx, t, cols, rows);
        ggml_format_name(m, "m%d", ggml_n_dims(m) + rows * 10 + cols * 1000);
        return m;
    };
    ggml_tensor * a = mat(GGML_TYPE_F32, 8, 3);
    ggml_tensor * b = mat(GGML_TYPE_F32, 8, 2);
    ggml_tensor * c = mat(GGML_TYPE_F32, 8, 4);
    ggml_tensor * f16 = mat(GGML_TYPE_F16, 8, 2);
    ggml_tensor * wide = mat(GGML_TYPE_F32, 16, 2);
    ggml_tensor * d = mat(GGML_TYPE_F32, 8, 1);
    ggml_tensor * e = mat(GGML_TYPE_F32, 8, 1);
    ggml_tensor * cube = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 2, 2);
    ggml_set_name(cube, "cube");
    ggml_tensor *abc = nullptr, *mixed = nullptr, *widths = nullptr, *single = nullptr, *with_null = nullptr,
                *with_cube = nullptr, *de = nullptr;
    std::vector<nn::RowFusion> fusions = {
        {{a, b, c}, &abc, "abc"},     {{d, f16}, &mixed, "x"},   {{e, wide}, &widths, "x"},
        {{d}, &single, "x"},          {{d, nullptr}, &with_null, "x"}, {{e, cube}, &with_cube, "x"},
        {{d, e}, &de, "de"},
    };
    nn::WeightHandles handles;
    ASSERT_EQ(nn::fuse_rows(backend, fusions, handles, "test"), VOCRIT_OK);
    // A part placed already (here by the fusion before) is not fused again.
    ggml_tensor * again = nullptr;
    std::vector<nn::RowFusion> twice = {{{a, b}, &again, "x"}};
    nn::WeightHandles none;
    ASSERT_EQ(nn::fuse_rows(backend, twice, none, "test"), VOCRIT_OK);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(none.buffer, nullptr);

    ASSERT_NE(abc, nullptr);
    ASSERT_NE(de, nullptr);
    for (ggml_tensor * t : {mixed, widths, single, with_null, with_cube}) EXPECT_EQ(t, nullptr);
    EXPECT_EQ(abc->ne[0], 8);
    EXPECT_EQ(abc->ne[1], 9);
    EXPECT_STREQ(ggml_get_name(abc), (std::string(ggml_get_name(a)) + ".abc").c_str());
    EXPECT_TRUE(nn::still_fused(abc, {a, b, c}));
    EXPECT_FALSE(nn::still_fused(abc, {a, b, f16}));
    // The rest of the context is placed as usual; the parts are not placed twice.
    ggml_backend_buffer_t rest = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ASSERT_NE(rest, nullptr);
    const size_t unfused = ggml_nbytes(f16) + ggml_nbytes(wide) + ggml_nbytes(cube);
    EXPECT_LT(ggml_backend_buffer_get_size(rest), unfused + 4 * 64);
    std::vector<float> values(9 * 8);
    for (size_t i = 0; i < values.size(); ++i) values[i] = (float) i;
    ggml_backend_tensor_set(a, values.data(), 0, ggml_nbytes(a));
    ggml_backend_tensor_set(b, values.data() + 3 * 8, 0, ggml_nbytes(b));
    ggml_backend_tensor_set(c, values.data() + 5 * 8, 0, ggml_nbytes(c));
    std::vector<float> back(values.size());
    ggml_backend_tensor_get(abc, back.data(), 0, ggml_nbytes(abc));
    EXPECT_EQ(back, values);

    // Stacks: q rows twice, then k rows once; q, a row of zeros, k; a bad source, a count below
    // 1 or rows of zeros alone leave their stack alone.
    std::vector<float> q = {1, 2, 3, 4, 5, 6, 7, 8}, k = {9, 9, 9, 9, 8, 8, 8, 8}, zero(8, 0.0f);
    ggml_backend_tensor_set(d, q.data(), 0, ggml_nbytes(d));
    ggml_backend_tensor_set(e, k.data(), 0, ggml_nbytes(e));
    ggml_tensor *qk = nullptr, *q0k = nullptr, *bad_type = nullptr, *bad_count = nullptr, *only_zeros = nullptr;
    std::vector<nn::RowStack> stacks = {{{{d, 2}, {e, 1}}, &qk, "qk"},
                                        {{{d, 1}, {nullptr, 1, true}, {e, 1}}, &q0k, "q0k"},
                                        {{{d, 1}, {f16, 1}}, &bad_type, "x"},
                                        {{{d, 0}}, &bad_count, "x"},
                                        {{{nullptr, 2, true}}, &only_zeros, "x"}};
    nn::WeightHandles stacked;
    ASSERT_EQ(nn::stack_rows(backend, stacks, stacked, "test"), VOCRIT_OK);
    EXPECT_EQ(bad_type, nullptr);
    EXPECT_EQ(bad_count, nullptr);
    EXPECT_EQ(only_zeros, nullptr);
    const std::vector<std::pair<ggml_tensor *, std::vector<std::vector<float>>>> made = {{qk, {q, q, k}},
                                                                                        {q0k, {q, zero, k}}};
    for (const auto & [t, parts] : made) {
        ASSERT_NE(t, nullptr);
        std::vector<float> want;
        for (const std::vector<float> & part : parts) want.insert(want.end(), part.begin(), part.end());
        ASSERT_EQ(ggml_nelements(t), (int64_t) want.size());
        std::vector<float> rows(want.size());
        ggml_backend_tensor_get(t, rows.data(), 0, ggml_nbytes(t));
        EXPECT_EQ(rows, want) << ggml_get_name(t);
    }
    EXPECT_STREQ(ggml_get_name(q0k), (std::string(ggml_get_name(d)) + ".q0k").c_str());

    stacked.free();
    ggml_backend_buffer_free(rest);
    handles.free();
    ggml_free(ctx);
    ggml_backend_free(backend);
}

// After the upload a pair still fused keeps its fused matrix; a pair never fused, or one whose
// half was pointed at a copy after the fusion (and a stale q, k, v fusion), is read apart: the
// pair gets a packed [gate; up] copy with the gate rows first.
TEST(FuseRows, PacksOnlyTheGateAndUpLeftApart) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_init_params params = {ggml_tensor_overhead() * 32, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    auto mat = [&](const char * name, int rows) {
        ggml_tensor * m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, rows);
        ggml_set_name(m, name);
        return m;
    };
    ggml_tensor *g_fused = mat("g0", 3), *u_fused = mat("u0", 3);
    ggml_tensor *g_apart = mat("g1", 3), *u_apart = mat("u1", 3);
    ggml_tensor *g_stale = mat("g2", 3), *u_stale = mat("u2", 3), *u_copy = mat("u2c", 3);
    ggml_tensor *q = mat("q", 2), *k = mat("k", 1), *v = mat("v", 1), *v_copy = mat("vc", 1);
    ggml_tensor *gu_fused = nullptr, *gu_apart = nullptr, *gu_stale = nullptr, *qkv = nullptr;
    std::vector<nn::RowFusion> fusions = {
        {{g_fused, u_fused}, &gu_fused, "gate_up"}, {{g_stale, u_stale}, &gu_stale, "gate_up"}, {{q, k, v}, &qkv, "qkv"}};
    nn::WeightHandles fused;
    ASSERT_EQ(nn::fuse_rows(backend, fusions, fused, "test"), VOCRIT_OK);
    ggml_backend_buffer_t rest = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ASSERT_NE(rest, nullptr);
    ggml_tensor * const was_fused = gu_fused;
    ASSERT_NE(was_fused, nullptr);
    ASSERT_NE(gu_stale, nullptr);
    ASSERT_NE(qkv, nullptr);

    auto fill = [](ggml_tensor * t, float base) {
        std::vector<float> vals((size_t) ggml_nelements(t));
        std::iota(vals.begin(), vals.end(), base);
        ggml_backend_tensor_set(t, vals.data(), 0, ggml_nbytes(t));
        return vals;
    };
    auto read = [](ggml_tensor * t) {
        std::vector<float> vals((size_t) ggml_nelements(t));
        ggml_backend_tensor_get(t, vals.data(), 0, ggml_nbytes(t));
        return vals;
    };
    std::vector<float> want_apart = fill(g_apart, 100), up_apart = fill(u_apart, 200);
    want_apart.insert(want_apart.end(), up_apart.begin(), up_apart.end());
    std::vector<float> want_stale = fill(g_stale, 300), up_copy = fill(u_copy, 400);
    want_stale.insert(want_stale.end(), up_copy.begin(), up_copy.end());

    // A load step after the fusion pointed u2 and v at copies.
    nn::drop_stale({{{g_fused, u_fused}, &gu_fused}, {{q, k, v_copy}, &qkv}});
    EXPECT_EQ(gu_fused, was_fused);
    EXPECT_EQ(qkv, nullptr);
    nn::WeightHandles packed;
    ASSERT_EQ(nn::pack_unfused_gate_up(backend, 8, 3,
                                       {{g_fused, u_fused, &gu_fused},
                                        {g_apart, u_apart, &gu_apart},
                                        {g_stale, u_copy, &gu_stale}},
                                       packed, "test"),
              VOCRIT_OK);
    EXPECT_EQ(gu_fused, was_fused);
    ASSERT_NE(packed.buffer, nullptr);
    ASSERT_NE(gu_apart, nullptr);
    ASSERT_NE(gu_stale, nullptr);
    EXPECT_EQ(gu_apart->buffer, packed.buffer);
    EXPECT_EQ(gu_stale->buffer, packed.buffer);
    EXPECT_EQ(read(gu_apart), want_apart);
    EXPECT_EQ(read(gu_stale), want_stale);

    // Every pair fused: nothing is made.
    nn::WeightHandles none;
    ASSERT_EQ(nn::pack_unfused_gate_up(backend, 8, 3, {{g_fused, u_fused, &gu_fused}}, none, "test"), VOCRIT_OK);
    EXPECT_EQ(none.buffer, nullptr);
    EXPECT_EQ(gu_fused, was_fused);

    packed.free();
    ggml_backend_buffer_free(rest);
    fused.free();
    ggml_free(ctx);
    ggml_backend_free(backend);
}

}  // namespace
}  // namespace causal_lm_test
