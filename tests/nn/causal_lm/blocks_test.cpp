// The decoder layer builders against each other on a tiny random two-layer decoder: one
// prefill, a shorter prefill continued by an n-token step, and single steps must give the
// same outputs and the same cache; flash and plain attention agree; the batched builders
// match the single-sequence ones sequence by sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "nn/causal_lm/reference_layer.h"
#include "nn/causal_lm/tiny_decoder.h"

namespace causal_lm_test {
namespace {

using namespace vocrit::causal_lm;

// Prompt length of the single-sequence tests. With the two extra masked positions they attend 9
// rows, which has to stay within kCtx.
constexpr int kT = 7;
// More than one, so that step() takes block_step_n for the tail, and less than kT, so that a
// prefill remains before it.
constexpr int kSplit = 3;  // tokens of the n-token step
constexpr int kCtx = 16;

// One combination of weight type, cache type and the optional norms of the decoder.
struct Case {
    ggml_type wtype;
    ggml_type ktype;
    bool extras;
};

// Doubles as the test name, so it keeps to letters, digits and underscores, as GoogleTest
// requires, and has to differ between the cases: F32 weights with an F16 cache give Wf32_KVf16.
std::string describe(const Case & c) {
    return std::string("W") + ggml_type_name(c.wtype) + "_KV" + ggml_type_name(c.ktype) +
           (c.extras ? "_HeadNorms" : "");
}

// GoogleTest finds this by argument lookup and prints the case by name where it would otherwise
// dump its bytes.
void PrintTo(const Case & c, std::ostream * os) { *os << describe(c); }

std::string case_name(const testing::TestParamInfo<Case> & info) { return describe(info.param); }

// Takes n columns of kHidden floats, one column per token, starting at column `from`. The caller
// keeps from + n within x. With from 4 and n 3 the result is floats 4 * kHidden up to 7 * kHidden.
std::vector<float> columns(const std::vector<float> & x, int from, int n) {
    return std::vector<float>(x.begin() + (long) from * kHidden, x.begin() + (long) (from + n) * kHidden);
}

void expect_near_all(const std::vector<float> & a, const std::vector<float> & b, float tol,
                     const std::string & what) {
    // Different sizes stop the comparison before the loop could read past the shorter vector. The
    // assert leaves this helper alone; the calling test goes on to its next check.
    ASSERT_EQ(a.size(), b.size()) << what;
    float worst = 0.0f;
    size_t at = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const float d = std::fabs(a[i] - b[i]);
        if (!(d <= worst)) {
            worst = d;
            at = i;
        }
    }
    // One check for the whole vector, so a wrong layer gives one failure line and not one per
    // element.
    EXPECT_LE(worst, tol) << what << ": largest difference at " << at << " (" << a[at] << " vs " << b[at] << ")";
}

// The fixture holds one decoder, and the tests pass their own caches to prefill and step. Both
// helpers build a graph layer by layer through run_layers and return the output columns, so a test
// compares paths by running the same x through different builders.
class Blocks : public testing::TestWithParam<Case> {
protected:
    Blocks() : dec_(GetParam().wtype, GetParam().extras) {}

    float tol() const {
        // An F16 value has 11 significant bits, so rounding alone can move it by about 5e-4 of its
        // size, more than the F32 limit. Once weights or cache are F16 the limit is therefore
        // wider.
        return GetParam().wtype == GGML_TYPE_F32 && GetParam().ktype == GGML_TYPE_F32 ? 2e-4f : 4e-3f;
    }

    void fresh(KvCache & cache, int n_seq = 1) {
        // Freed first so that one cache object can serve several passes in turn; it is also called
        // on a cache that was not filled yet. A new cache matters because the tests compare whole
        // caches, including rows that no token wrote.
        cache.free();
        ASSERT_TRUE(kv_init_batched(cache, dec_.backend, kCtx, kKvHeads, kHeadDim, kLayers, n_seq, GetParam().ktype));
    }

    // Prefill of the T columns of x into sequence `seq` of the cache.
    std::vector<float> prefill(KvCache & cache, const std::vector<float> & x, int T, bool flash, bool last_only = false,
                               int seq = 0) {
        // The lambda builds layer l from the output of the layer before. Mask and positions are
        // made anew for each layer as inputs of the graph.
        return run_layers(dec_, x, T, 1, [&](Graph & g, ggml_tensor * in, int l) {
            ggml_tensor * mask = g.input_f16(causal_mask(T, T, 0), T, T);
            ggml_tensor * pos = g.input_i32(iota32(0, T));
            BlockOpts o;
            o.flash = flash;
            // Dropped columns are gone for the layers above, and those still have T cache rows to
            // write. So the cut is made in the last layer and the ones below it hand on all T
            // columns.
            o.last_only = last_only && l == kLayers - 1;
            o.seq = seq;
            // Has to agree with the cache: block_prefill refuses options whose sequence count
            // differs from it, as the refusal test below shows.
            o.n_batch = cache.n_batch;
            return block_prefill(g.ctx(), g.gf(), in, dec_.layers[l], dec_.hp, cache, l, T, mask, pos, o);
        });
    }

    // T tokens at positions p0.. attending n_kv positions; T == 1 goes through block_step.
    std::vector<float> step(KvCache & cache, const std::vector<float> & x, int p0, int T, int n_kv, bool flash) {
        return run_layers(dec_, x, T, 1, [&](Graph & g, ggml_tensor * in, int l) {
            // The mask is n_kv wide with one line per new token. A token at position p0 + i sees
            // positions up to its own, so rows of the cache past it add nothing.
            ggml_tensor * mask = g.input_f16(causal_mask(n_kv, T, p0), n_kv, T);
            ggml_tensor * pos = g.input_i32(iota32(p0, T));
            // Cache rows equal positions here and are passed as I64; the builder refuses I32 rows.
            ggml_tensor * rows = g.input_i64(iota64(p0, T), T);
            // Sends single tokens to the other builder, so the split pass covers block_step_n and
            // the one-by-one pass covers block_step.
            if (T == 1) {
                return block_step(g.ctx(), g.gf(), in, dec_.layers[l], dec_.hp, cache, l, n_kv, mask, pos, rows, flash);
            }
            return block_step_n(g.ctx(), g.gf(), in, dec_.layers[l], dec_.hp, cache, l, T, n_kv, mask, pos, rows,
                                flash);
        });
    }

    // Built anew for each test, as GoogleTest makes a fixture object per test. Caches are
    // allocated on its backend, so the tests free them before it goes away.
    TinyDecoder dec_;
};

// The plain prefill of all seven columns is the reference for outputs, K and V. The three other
// ways of feeding the same tokens must reproduce it, with both kinds of attention.
TEST_P(Blocks, PrefillSplitPrefillAndSingleStepsAgree) {
    const std::vector<float> x = random_floats((size_t) kHidden * kT, 101);
    KvCache ref_cache;
    fresh(ref_cache);
    const std::vector<float> ref = prefill(ref_cache, x, kT, false);
    // Checked up front, because the later comparisons only ask that both sides have equal sizes.
    ASSERT_EQ(ref.size(), (size_t) kHidden * kT);
    const std::vector<float> ref_k = cache_values(ref_cache, 0);
    const std::vector<float> ref_v = cache_values(ref_cache, 1);

    for (bool flash : {false, true}) {
        const std::string tag = flash ? "flash" : "plain";
        KvCache cache;
        fresh(cache);
        expect_near_all(prefill(cache, x, kT, flash), ref, tol(), tag + " prefill");
        expect_near_all(cache_values(cache, 0), ref_k, tol(), tag + " prefill K");

        // Two positions past the prompt are attended but masked: rows there hold zeros.
        fresh(cache);
        // Four columns go in as a prompt; the remaining three follow as positions 4, 5 and 6,
        // attending 9 rows of which 7 and 8 are unwritten.
        std::vector<float> split = prefill(cache, columns(x, 0, kT - kSplit), kT - kSplit, flash);
        const std::vector<float> tail =
            step(cache, columns(x, kT - kSplit, kSplit), kT - kSplit, kSplit, kT + 2, flash);
        // Joined, the two parts have the shape of the reference, so its first four columns check
        // the short prefill and its last three the step.
        split.insert(split.end(), tail.begin(), tail.end());
        expect_near_all(split, ref, tol(), tag + " prefill + step_n");
        // Equal outputs alone could hide a row written to the wrong place that this pass did not
        // read; the cache comparison shows it.
        expect_near_all(cache_values(cache, 0), ref_k, tol(), tag + " prefill + step_n K");
        expect_near_all(cache_values(cache, 1), ref_v, tol(), tag + " prefill + step_n V");

        fresh(cache);
        std::vector<float> singles;
        // Starts from an empty cache, so the first token sees itself alone and rows 1 to 8 are
        // masked.
        for (int p = 0; p < kT; ++p) {
            const std::vector<float> col = step(cache, columns(x, p, 1), p, 1, kT + 2, flash);
            singles.insert(singles.end(), col.begin(), col.end());
        }
        expect_near_all(singles, ref, tol(), tag + " single steps");
        expect_near_all(cache_values(cache, 0), ref_k, tol(), tag + " single steps K");
        expect_near_all(cache_values(cache, 1), ref_v, tol(), tag + " single steps V");
        cache.free();
    }
    ref_cache.free();
}

// The cache-free pass is a prompt pass whose mask opens every position to every position.
TEST_P(Blocks, BidirectionalEqualsAPrefillWithAnOpenMask) {
    const std::vector<float> x = random_floats((size_t) kHidden * kT, 105);
    KvCache cache;
    fresh(cache);
    const std::vector<float> open = run_layers(dec_, x, kT, 1, [&](Graph & g, ggml_tensor * in, int l) {
        // The mask is added to the scores, so 0 leaves a position open and a mask of zeros hides
        // nothing.
        ggml_tensor * mask = g.input_f16(std::vector<ggml_fp16_t>((size_t) kT * kT, ggml_fp32_to_fp16(0.0f)), kT, kT);
        return block_prefill(g.ctx(), g.gf(), in, dec_.layers[l], dec_.hp, cache, l, kT, mask,
                             g.input_i32(iota32(0, kT)), BlockOpts{});
    });
    // No cache, mask or graph handle is passed: this builder has nothing to store and nothing to
    // hide, which is what makes it comparable to the open prefill.
    const std::vector<float> both = run_layers(dec_, x, kT, 1, [&](Graph & g, ggml_tensor * in, int l) {
        return block_bidirectional(g.ctx(), in, dec_.layers[l], dec_.hp, g.input_i32(iota32(0, kT)));
    });
    ASSERT_EQ(open.size(), (size_t) kHidden * kT);
    expect_near_all(both, open, tol(), "bidirectional");
    cache.free();
}

// The arithmetic itself (norms, rotary halves, head grouping, gate before up) against a plain
// host computation of both layers.
TEST_P(Blocks, PrefillMatchesAHostReference) {
    const std::vector<float> x = random_floats((size_t) kHidden * kT, 103);
    std::vector<float> ref = x;
    // The output of one layer is the input of the next, as in run_layers, so a difference in the
    // first layer also shows in the final result.
    for (int l = 0; l < kLayers; ++l) {
        ref = reference_layer(dec_.layers[l], dec_.hp, ref, kT);
    }
    // The reference keeps K and V exact; an F16 cache rounds them.
    const float slack = GetParam().ktype == GGML_TYPE_F16 || GetParam().wtype == GGML_TYPE_F16 ? 1e-2f : 2e-4f;
    for (bool flash : {false, true}) {
        KvCache cache;
        fresh(cache);
        expect_near_all(prefill(cache, x, kT, flash), ref, slack, flash ? "flash" : "plain");
        cache.free();
    }
}

// Generation needs just the last output column of a prompt, yet later steps attend to all of its
// rows. The test therefore checks the one column against the full pass and both caches in full.
TEST_P(Blocks, LastOnlyReturnsOneColumnAndWritesEveryRow) {
    const std::vector<float> x = random_floats((size_t) kHidden * kT, 102);
    KvCache full;
    fresh(full);
    const std::vector<float> ref = prefill(full, x, kT, true);
    KvCache last;
    fresh(last);
    // The fifth argument is last_only; the rest is the same as for the full pass.
    const std::vector<float> one = prefill(last, x, kT, true, true);
    // Column kT - 1 is the last token's.
    expect_near_all(one, columns(ref, kT - 1, 1), tol(), "last column");
    expect_near_all(cache_values(last, 0), cache_values(full, 0), tol(), "K rows");
    expect_near_all(cache_values(last, 1), cache_values(full, 1), tol(), "V rows");
    full.free();
    last.free();
}

// Two halves: a batched prefill of equal-length prompts, then prompts of different lengths placed
// one by one and continued by a batched step. The reference for each sequence is the
// single-sequence builder on a cache of its own.
TEST_P(Blocks, BatchedBuildersMatchSingleSequences) {
    constexpr int kSeq = 3;
    constexpr int kPromptT = 5;
    // Unequal, and none above kPromptT, since the second half uses the first lengths[s] columns of
    // the same prompts.
    const int lengths[kSeq] = {3, 5, 4};
    std::vector<std::vector<float>> prompts;
    std::vector<float> all;
    for (int s = 0; s < kSeq; ++s) {
        prompts.push_back(random_floats((size_t) kHidden * kPromptT, 200 + (uint32_t) s));
        // Sequences lie one after another, each with kPromptT columns, which is the order the
        // output is cut up in below.
        all.insert(all.end(), prompts.back().begin(), prompts.back().end());
    }
    // Floats that one sequence holds in one layer: kCtx rows of kRow values.
    const size_t block = (size_t) kCtx * kRow;
    auto block_of = [&](const std::vector<float> & v, int layer, int seq, int n_batch) {
        // In a batched cache the sequences of one layer lie side by side, and the next layer
        // follows them. Sequence 2 of layer 1 among three is block 2 + 3 * 1 = 5. A single cache
        // has n_batch 1, so its block number is the layer.
        const size_t at = (size_t) (seq + n_batch * layer) * block;
        return std::vector<float>(v.begin() + (long) at, v.begin() + (long) (at + block));
    };

    // Batched prefill of equal-length prompts.
    KvCache batched;
    fresh(batched, kSeq);
    std::vector<int64_t> rows;
    for (int s = 0; s < kSeq; ++s) {
        const std::vector<int64_t> r = iota64(0, kPromptT);
        // Rows count from the start of a sequence's own block, so the list is 0 to 4 three times
        // and not 0 to 14.
        rows.insert(rows.end(), r.begin(), r.end());
    }
    const std::vector<float> out = run_layers(dec_, all, kPromptT, kSeq, [&](Graph & g, ggml_tensor * in, int l) {
        // Prompts of equal length can share one mask and one list of positions; just the rows are
        // given per sequence.
        ggml_tensor * mask = g.input_f16(causal_mask(kPromptT, kPromptT, 0), kPromptT, kPromptT);
        ggml_tensor * pos = g.input_i32(iota32(0, kPromptT));
        ggml_tensor * idx = g.input_i64(rows, kPromptT, kSeq);
        return block_prefill_batched(g.ctx(), g.gf(), in, dec_.layers[l], dec_.hp, batched, l, kPromptT, kSeq, mask,
                                     pos, idx, true);
    });
    ASSERT_EQ(out.size(), all.size());
    const std::vector<float> bk = cache_values(batched, 0);
    for (int s = 0; s < kSeq; ++s) {
        KvCache single;
        fresh(single);
        const std::vector<float> ref = prefill(single, prompts[(size_t) s], kPromptT, true);
        const std::string tag = "sequence " + std::to_string(s);
        // Sequence 1 takes columns 5 to 9 of the output.
        expect_near_all(std::vector<float>(out.begin() + (long) (s * kHidden * kPromptT),
                                           out.begin() + (long) ((s + 1) * kHidden * kPromptT)),
                        ref, tol(), tag + " batched prefill");
        const std::vector<float> sk = cache_values(single, 0);
        for (int l = 0; l < kLayers; ++l) {
            // Comparing whole blocks also catches a sequence that wrote into its neighbour's rows.
            expect_near_all(block_of(bk, l, s, kSeq), block_of(sk, l, 0, 1), tol(), tag + " batched prefill K");
        }
        single.free();
    }

    // Prompts of different lengths placed per sequence, then one batched step.
    KvCache placed;
    fresh(placed, kSeq);
    // Kept past this loop: the step at the end continues each of these caches as the reference for
    // its sequence.
    std::vector<KvCache> singles((size_t) kSeq);
    for (int s = 0; s < kSeq; ++s) {
        const std::vector<float> p = columns(prompts[(size_t) s], 0, lengths[s]);
        fresh(singles[(size_t) s]);
        // The same prompt goes into sequence s of the shared cache and into a cache of its own. A
        // later prompt that spoiled an earlier one would show in the block comparisons at the end.
        expect_near_all(prefill(placed, p, lengths[s], true, false, s),
                        prefill(singles[(size_t) s], p, lengths[s], true), tol(),
                        "placed prefill " + std::to_string(s));
    }
    // The longest prompt has 5 tokens, so its new token lands in row 5 and at least 6 rows must be
    // attended. Eight leaves masked rows for each sequence.
    constexpr int kNkv = 8;
    const std::vector<float> xs = random_floats((size_t) kHidden * kSeq, 300);
    std::vector<ggml_fp16_t> mask;
    std::vector<int32_t> pos;
    std::vector<int64_t> idx;
    for (int s = 0; s < kSeq; ++s) {
        // The sequences stand at different positions, so each needs its own mask. With length 3
        // the new token sees rows 0 to 3, and rows 4 to 7 are hidden.
        const std::vector<ggml_fp16_t> m = causal_mask(kNkv, 1, lengths[s]);
        mask.insert(mask.end(), m.begin(), m.end());
        // The next token's position equals the length so far, and it is also the cache row it is
        // written to.
        pos.push_back(lengths[s]);
        idx.push_back(lengths[s]);
    }
    // The three columns here are one token of three sequences, not three tokens of one. That is
    // why the mask has kSeq in its last extent and the rows are 1 by kSeq.
    const std::vector<float> stepped = run_layers(dec_, xs, kSeq, 1, [&](Graph & g, ggml_tensor * in, int l) {
        return block_step_batched(g.ctx(), g.gf(), in, dec_.layers[l], dec_.hp, placed, l, kNkv, kSeq,
                                  g.input_f16(mask, kNkv, 1, 1, kSeq), g.input_i32(pos), g.input_i64(idx, 1, kSeq),
                                  true);
    });
    ASSERT_EQ(stepped.size(), xs.size());
    const std::vector<float> pk = cache_values(placed, 0);
    const std::vector<float> pv = cache_values(placed, 1);
    for (int s = 0; s < kSeq; ++s) {
        KvCache & single = singles[(size_t) s];
        const std::string tag = "sequence " + std::to_string(s);
        // This also runs the step on the sequence's own cache, so it has to come before sk and sv
        // are read; otherwise the new row would be missing from them.
        expect_near_all(columns(stepped, s, 1), step(single, columns(xs, s, 1), lengths[s], 1, kNkv, true), tol(),
                        tag + " batched step");
        const std::vector<float> sk = cache_values(single, 0);
        const std::vector<float> sv = cache_values(single, 1);
        for (int l = 0; l < kLayers; ++l) {
            expect_near_all(block_of(pk, l, s, kSeq), block_of(sk, l, 0, 1), tol(), tag + " placed K");
            expect_near_all(block_of(pv, l, s, kSeq), block_of(sv, l, 0, 1), tol(), tag + " placed V");
        }
        single.free();
    }
    batched.free();
    placed.free();
}

// Five of the eight combinations: all-F32 with and without the extra norms, then F16 in the
// weights, in the cache and in both.
INSTANTIATE_TEST_SUITE_P(Weights, Blocks,
                         testing::Values(Case{GGML_TYPE_F32, GGML_TYPE_F32, false},
                                         Case{GGML_TYPE_F32, GGML_TYPE_F32, true},
                                         Case{GGML_TYPE_F16, GGML_TYPE_F32, true},
                                         Case{GGML_TYPE_F32, GGML_TYPE_F16, false},
                                         Case{GGML_TYPE_F16, GGML_TYPE_F16, true}),
                         case_name);

// Matrix products over F16 weights ask for 32-bit accumulation; the attention's own products
// and products over F32 weights keep the default.
TEST(BlockPrecision, F16WeightProductsAccumulateIn32Bits) {
    for (ggml_type wtype : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        // A new decoder per weight type. The F32 round shows that the 32-bit request comes from
        // the weight's type and is not set on all products.
        TinyDecoder dec(wtype, false);
        KvCache cache;
        ASSERT_TRUE(kv_init(cache, dec.backend, kCtx, kKvHeads, kHeadDim, kLayers, GGML_TYPE_F16));
        Graph g(dec.backend);
        // The graph is built and inspected but not computed. Plain attention is chosen because it
        // leaves the scores and the weighted values as separate matrix products; flash attention
        // would fold them into one node.
        ggml_tensor * y = block_step(g.ctx(), g.gf(), g.input_f32(random_floats(kHidden, 1), kHidden),
                                     dec.layers[0], dec.hp, cache, 0, 4, g.input_f16(causal_mask(4, 1, 0), 4, 1),
                                     g.input_i32({0}), g.input_i64({0}, 1), false);
        ASSERT_NE(y, nullptr);
        // Adds y and what it depends on to the graph, so that the walk below meets the nodes.
        ggml_build_forward_expand(g.gf(), y);
        int weight_products = 0;
        int other_products = 0;
        for (int i = 0; i < ggml_graph_n_nodes(g.gf()); ++i) {
            ggml_tensor * n = ggml_graph_node(g.gf(), i);
            // Counted as one weight product but not checked for precision, as that setting belongs
            // to matrix-product nodes. Counting it keeps the total at six whether or not the
            // backend fuses.
            if (n->op == GGML_OP_CUSTOM) {
                // A fused linear node (a product and its residual on the CPU): the engine's
                // product kernels sum in 32 bits whatever the weight.
                weight_products += n->src[0]->buffer == dec.wbuf || n->src[0]->buffer == dec.packed.buffer;
                continue;
            }
            if (n->op != GGML_OP_MUL_MAT) {
                continue;
            }
            const ggml_backend_buffer_t b = n->src[0]->buffer;
            // The first operand tells the two kinds apart: weights live in one of the decoder's
            // two buffers, while the attention's own products read the cache or values computed in
            // the graph.
            const bool is_weight = b == dec.wbuf || b == dec.packed.buffer;
            const bool want_f32 = is_weight && wtype == GGML_TYPE_F16;
            EXPECT_EQ(ggml_prec_get_acc(n) == GGML_PREC_F32, want_f32) << ggml_op_desc(n) << " " << i;
            (is_weight ? weight_products : other_products)++;
        }
        EXPECT_EQ(weight_products, 6);  // q, k, v, o, gate/up, down
        EXPECT_EQ(other_products, 2);   // scores and weighted values
        cache.free();
    }
}

// Inputs that do not fit together give null (and a log line), never an abort inside ggml.
TEST(BlockRefusals, MisfitInputsGiveNull) {
    // Log lines are collected from here on, so that each refusal can be matched to its message.
    capture_logs();
    TinyDecoder dec(GGML_TYPE_F32, true);
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, dec.backend, kCtx, kKvHeads, kHeadDim, kLayers, GGML_TYPE_F32));
    KvCache batched;
    ASSERT_TRUE(kv_init_batched(batched, dec.backend, kCtx, kKvHeads, kHeadDim, kLayers, 2, GGML_TYPE_F32));
    // Left without kv_init for the row that hands over an uninitialised cache.
    KvCache empty;

    // Inputs of one and of four tokens in matching shapes. A row picks a set that fits and changes
    // one thing, so that the refusal comes from the check it names.
    struct Inputs {
        Graph & g;
        ggml_tensor * x1;      // [D, 1]
        ggml_tensor * x4;      // [D, 4]
        ggml_tensor * mask44;  // [4, 4]
        ggml_tensor * mask41;  // [4, 1]
        ggml_tensor * pos1;
        ggml_tensor * pos4;
        ggml_tensor * row1;
        ggml_tensor * row4;
    };
    using Build = std::function<ggml_tensor *(Inputs &, const BlockView &, const BlockParams &)>;
    BlockOpts plain;
    BlockOpts flash;
    flash.flash = true;
    // Still a valid layer at this point; its norm is replaced after the table has run.
    BlockView f16_norm = dec.layers[0];
    BlockView no_down = dec.layers[0];
    no_down.ffn_down = nullptr;
    BlockView gate_without_up = dec.layers[0];  // gate and up read apart, the up missing
    gate_without_up.ffn_gate_up = nullptr;
    gate_without_up.ffn_up = nullptr;
    BlockParams odd_heads = dec.hp;
    odd_heads.n_kv_head = 3;
    BlockParams nan_scale = dec.hp;
    nan_scale.residual_scale = NAN;

    struct Row {
        const char * name;
        Build build;
        const char * message;
    };
    // The lambdas capture by reference, so the table can be used only while the caches and altered
    // layers above exist. Rows that test an altered layer or altered parameters leave the matching
    // argument unnamed and use the captured one.
    const std::vector<Row> rows = {
        {"batched step without flash",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             return block_step_batched(in.g.ctx(), in.g.gf(), in.x1, w, hp, batched, 0, 4, 1, in.mask41, in.pos1,
                                       in.row1, false);
         },
         "causal_lm block_step_batched: non-flash path unsupported"},
        {"batched prefill without flash",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             return block_prefill_batched(in.g.ctx(), in.g.gf(), in.x4, w, hp, batched, 0, 4, 1, in.mask44, in.pos4,
                                          in.row4, false);
         },
         "causal_lm block_prefill_batched: non-flash unsupported"},
        {"layer past the cache",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             // Layers are counted from 0, so kLayers is the first index past the end.
             return block_step(in.g.ctx(), in.g.gf(), in.x1, w, hp, cache, kLayers, 4, in.mask41, in.pos1, in.row1,
                               true);
         },
         "layer outside"},
        {"sequence past the batch",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             BlockOpts o = flash;
             // Valid sequences are 0 and 1. n_batch is set to the cache's true count, so the
             // sequence number is what fails.
             o.seq = 2;
             o.n_batch = 2;
             return block_prefill(in.g.ctx(), in.g.gf(), in.x4, w, hp, batched, 0, 4, in.mask44, in.pos4, o);
         },
         "outside the KV cache"},
        {"options for a single cache on a batched one",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             // These options leave n_batch at its default, which does not fit a cache of two
             // sequences.
             return block_prefill(in.g.ctx(), in.g.gf(), in.x4, w, hp, batched, 1, 4, in.mask44, in.pos4, flash);
         },
         "another sequence count"},
        {"more sequences than the cache holds",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             return block_step_batched(in.g.ctx(), in.g.gf(), in.x4, w, hp, batched, 0, 4, 4, in.mask44, in.pos4,
                                       in.row4, true);
         },
         "outside the KV cache"},
        {"attended positions past the cache",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             // One position more than the cache has rows.
             return block_step(in.g.ctx(), in.g.gf(), in.x1, w, hp, cache, 0, kCtx + 1, in.mask41, in.pos1, in.row1,
                               true);
         },
         "attended positions"},
        {"mask of the wrong width",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             // Five positions are to be attended, but the mask is four wide.
             return block_step(in.g.ctx(), in.g.gf(), in.x1, w, hp, cache, 0, 5, in.mask41, in.pos1, in.row1, true);
         },
         "mask"},
        {"positions of the wrong count",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             return block_prefill(in.g.ctx(), in.g.gf(), in.x4, w, hp, cache, 0, 4, in.mask44, in.pos1, plain);
         },
         "positions"},
        {"cache rows given as I32",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             // pos1 has one element like row1, so the type is the only thing wrong with it.
             return block_step(in.g.ctx(), in.g.gf(), in.x1, w, hp, cache, 0, 4, in.mask41, in.pos1, in.pos1, true);
         },
         "cache rows"},
        {"prompt longer than the cache",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             return block_prefill(in.g.ctx(), in.g.gf(), in.x4, w, hp, cache, 0, kCtx + 1, in.mask44, in.pos4, plain);
         },
         "prompt length"},
        {"uninitialised cache",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             return block_step(in.g.ctx(), in.g.gf(), in.x1, w, hp, empty, 0, 4, in.mask41, in.pos1, in.row1, true);
         },
         "not initialised"},
        {"missing feed-forward weight",
         [&](Inputs & in, const BlockView &, const BlockParams & hp) {
             return block_step(in.g.ctx(), in.g.gf(), in.x1, no_down, hp, cache, 0, 4, in.mask41, in.pos1, in.row1,
                               true);
         },
         "feed-forward"},
        {"bidirectional positions of the wrong count",
         [&](Inputs & in, const BlockView & w, const BlockParams & hp) {
             return block_bidirectional(in.g.ctx(), in.x4, w, hp, in.pos1);
         },
         "positions"},
        {"gate read apart without its up",
         [&](Inputs & in, const BlockView &, const BlockParams & hp) {
             return block_prefill(in.g.ctx(), in.g.gf(), in.x4, gate_without_up, hp, cache, 0, 4, in.mask44, in.pos4,
                                  plain);
         },
         "feed-forward"},
        {"a residual scale that is not a number",
         [&](Inputs & in, const BlockView & w, const BlockParams &) {
             // NAN compares false with everything, so a range check written as a plain comparison
             // could let it through.
             return block_step(in.g.ctx(), in.g.gf(), in.x1, w, nan_scale, cache, 0, 4, in.mask41, in.pos1, in.row1,
                               true);
         },
         "scales"},
        {"heads that do not group",
         [&](Inputs & in, const BlockView & w, const BlockParams &) {
             return block_step(in.g.ctx(), in.g.gf(), in.x1, w, odd_heads, cache, 0, 4, in.mask41, in.pos1, in.row1,
                               true);
         },
         "head geometry"},
    };
    for (const Row & r : rows) {
        // A new graph per row, so tensors left by a refused build do not reach the next one.
        Graph g(dec.backend);
        Inputs in{g,
                  g.input_f32(random_floats(kHidden, 1), kHidden),
                  g.input_f32(random_floats(kHidden * 4, 2), kHidden, 4),
                  g.input_f16(causal_mask(4, 4, 0), 4, 4),
                  g.input_f16(causal_mask(4, 1, 0), 4, 1),
                  g.input_i32({0}),
                  g.input_i32(iota32(0, 4)),
                  g.input_i64({0}, 1),
                  g.input_i64(iota64(0, 4), 4)};
        // Cleared per row; otherwise a message from an earlier row could satisfy this one.
        logs().clear();
        EXPECT_EQ(r.build(in, dec.layers[0], dec.hp), nullptr) << r.name;
        EXPECT_TRUE(log_has(r.message)) << r.name;
    }
    // An F16 norm weight would make ggml abort in the element-wise product.
    {
        // no_alloc is set, so the context holds descriptions and no data. That is enough, since
        // the builder is to refuse the norm by its type before anything reads it.
        ggml_init_params params = {ggml_tensor_overhead() * 2, nullptr, true};
        ggml_context * side = ggml_init(params);
        // The right length, so the type is the one thing that does not fit.
        f16_norm.attn_norm = ggml_new_tensor_1d(side, GGML_TYPE_F16, kHidden);
        Graph g(dec.backend);
        logs().clear();
        EXPECT_EQ(block_step(g.ctx(), g.gf(), g.input_f32(random_floats(kHidden, 1), kHidden), f16_norm, dec.hp, cache,
                             0, 4, g.input_f16(causal_mask(4, 1, 0), 4, 1), g.input_i32({0}), g.input_i64({0}, 1),
                             true),
                  nullptr);
        EXPECT_TRUE(log_has("norm weights"));
        // Freed after the build that used it; f16_norm still points into the context and must not
        // be used beyond this line.
        ggml_free(side);
    }
    cache.free();
    batched.free();
}

}  // namespace
}  // namespace causal_lm_test
