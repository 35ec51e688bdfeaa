// The whole conformer block: against the reference, its observer, and chunk-by-chunk
// streaming with either cache form against the whole sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/backend/cpu_isa.h"
#include "nn/conformer/block.h"
#include "nn/conformer/test_helpers.h"
#include "nn/reference/conformer.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"
#include "nn/reference/upload.h"

namespace vocrit {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// Random weights and inputs drive the conformer block, and its output is held against a reference
// or against a second way of building the same thing. The first tests compare the block stage by
// stage and check that an observer without a function changes nothing. The streaming tests run one
// graph per chunk and carry state between chunks in plain arrays, read back after one run and
// uploaded before the next. The last test feeds geometries that must be refused with null.
constexpr int D = 8;
constexpr int H = 2;
// Mask entries are 0 for an open pair and negative infinity for a closed one, which leaves a
// closed pair no weight after the softmax.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

struct BlockCase {
    const char * name;
    int T, B, K;
    bool biases, layer_norm, direct, flash;
};

void PrintTo(const BlockCase & c, std::ostream * os) { *os << c.name; }

class ConformerBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(ConformerBlock, MatchesReferenceAndReportsEveryStage) {
    const BlockCase c = GetParam();
    ref::Rng rng(41);
    ref::BlockWeights w = ref::random_block(rng, D, 16, H, c.K, c.biases);
    const Arr x = rng.uniform(1.0, D, c.T, c.B);
    // There is one row per distance between two frames, from T - 1 down to -(T - 1). For T = 7
    // that is 13 rows, starting at distance 6.
    const Arr pos = ref::rel_pos_table(D, c.T - 1, 2 * c.T - 1);

    GraphRunner r;
    conformer::BlockView view = testkit::upload_block(r, w, GGML_TYPE_F32, true);
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.conv_kernel = c.K;
    p.use_flash = c.flash;
    p.conv_norm = c.layer_norm ? 1 : 0;
    p.conv_policy.direct_pw = c.direct;
    p.conv_policy.direct_dw = c.direct;

    struct Seen {
        std::vector<std::string> tags;
        std::vector<ggml_tensor *> tensors;
    } seen;
    conformer::BlockObserver obs;
    obs.user = &seen;
    // The lambda captures nothing, so the two lists reach it through the user pointer. Seen must
    // therefore outlive the build call below.
    obs.fn = [](void * user, const char * tag, ggml_tensor * t) {
        auto * s = static_cast<Seen *>(user);
        s->tags.emplace_back(tag);
        s->tensors.push_back(t);
    };
    ggml_tensor * tx = r.input(x);
    ggml_tensor * tpos = r.input(pos);
    ggml_tensor * out = conformer::build_conformer_block(r.ctx(), tx, tpos, view, p, &obs);
    // Stop here on null, because the steps below run the tensors the observer collected.
    ASSERT_NE(out, nullptr);
    // The order matters as much as the names: results are paired with the reference stages by
    // index further down.
    ASSERT_EQ(seen.tags, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
    EXPECT_EQ(seen.tensors.back(), out);
    // Running the observed tensors covers the block output too, since the last one reported is the
    // output itself.
    const auto got = r.run(seen.tensors);

    ref::BlockConfig cfg;
    cfg.attn.H = H;
    cfg.attn.p_max = c.T - 1;
    cfg.conv.K = c.K;
    cfg.conv.layer_norm = c.layer_norm;
    std::vector<Arr> stages;
    // The reference appends its stages in the order of the tags checked above. A stage added on
    // one side needs its counterpart at the same position on the other.
    ref::conformer_block(w, x, pos, cfg, &stages);
    // The flash attention case is given five times the tolerance of the other two.
    const double tol = c.flash ? 1e-3 : 2e-4;
    for (size_t i = 0; i < stages.size(); ++i) {
        testkit::expect_close(got[i], stages[i], tol, std::string(c.name) + " " + seen.tags[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ConformerBlock,
                         testing::Values(BlockCase{"direct, batch norm", 7, 2, 3, true, false, true, false},
                                         BlockCase{"im2col, layer norm", 6, 1, 5, false, true, false, false},
                                         BlockCase{"flash", 9, 2, 3, true, false, true, true}));

TEST(ConformerBlockWithoutObserver, BuildsTheSameOutput) {
    ref::Rng rng(42);
    ref::BlockWeights w = ref::random_block(rng, D, 16, H, 3, true);
    GraphRunner r;
    conformer::BlockView view = testkit::upload_block(r, w);
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.conv_kernel = 3;
    conformer::BlockObserver empty;  // no function: nothing is called
    ggml_tensor * x = r.input(rng.uniform(1.0, D, 4, 1));
    // Four frames need 2 * 4 - 1 = 7 position rows, starting at distance 3.
    ggml_tensor * pos = r.input(ref::rel_pos_table(D, 3, 7));
    ggml_tensor * a = conformer::build_conformer_block(r.ctx(), x, pos, view, p);
    ggml_tensor * c = conformer::build_conformer_block(r.ctx(), x, pos, view, p, &empty);
    // Both blocks share weights and inputs and run in one graph, so the comparison can ask for a
    // difference of exactly zero.
    const auto got = r.run({a, c});
    testkit::expect_close(got[0], got[1], 0.0, "observer-free block");
}

// A streaming chunk's block parameters on r's graph: the chunk's attention mask, a causal
// convolution of K taps, the attention-input and convolution caches as inputs, the latter
// written by the graph into conv_out.
conformer::BlockParams chunk_params(GraphRunner & r, const Arr & mask, int K, const Arr & att_cache,
                                    const Arr & conv_cache, ggml_tensor *& conv_out) {
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.conv_kernel = K;
    p.att_mask_mode = 1;
    p.att_mask = r.input(mask);
    // K - 1 frames on the left and none on the right keep the length: T + (K - 1) - (K - 1) = T.
    // No output frame then depends on a later one.
    p.conv_pad_left = K - 1;
    p.conv_pad_right = 0;
    // The cache writes go into the graph the runner computes, so conv_out holds the new cache once
    // that graph has run.
    p.cache_graph = r.graph();
    p.att_cache_in = r.input(att_cache);
    p.conv_cache_in = r.input(conv_cache);
    // The convolution cache has time first and channels second, while the attention caches have
    // the D channels first.
    conv_out = r.zeros(GGML_TYPE_F32, K - 1, D);
    p.conv_cache_out = conv_out;
    return p;
}

// Two chunks of four frames, each attending to its own chunk and the previous one, with a
// causal convolution: chunk by chunk with caches equals the whole sequence with the
// matching mask.
enum class CacheForm { keys_values, attention_input };

class StreamingBlock : public testing::TestWithParam<CacheForm> {};

TEST_P(StreamingBlock, ChunksWithCachesEqualTheWholeSequence) {
    // The cache length L equals the chunk length, so a cache holds exactly the one previous chunk
    // that the mask lets a frame see.
    const int C = 4, T = 2 * C, K = 3, L = C;
    ref::Rng rng(43);
    ref::BlockWeights w = ref::random_block(rng, D, 16, H, K, true);
    const Arr x = rng.uniform(1.0, D, T, 1);

    Arr full_mask(T, T, 1, 1, kNegInf);
    for (int q = 0; q < T; ++q) {
        // Frame q = 5 is in chunk 1 and may see k = 0 to 7. Frame q = 1 is in chunk 0, where the
        // max stops the range from starting below zero, and sees k = 0 to 3.
        for (int k = std::max(q / C - 1, 0) * C; k < (q / C + 1) * C; ++k) {
            full_mask(k, q) = 0.0;
        }
    }
    ref::BlockConfig cfg;
    cfg.attn.H = H;
    cfg.attn.p_max = T - 1;
    cfg.attn.mask = &full_mask;
    cfg.conv.K = K;
    cfg.conv.pad_left = K - 1;
    cfg.conv.pad_right = 0;
    // The whole sequence is computed once here; the loop below cuts its frames out chunk by chunk.
    const Arr want = ref::conformer_block(w, x, ref::rel_pos_table(D, T - 1, 2 * T - 1), cfg);

    // caches carried from chunk to chunk; the first chunk starts from zeros it may not see
    Arr k_cache(D, L), v_cache(D, L), att_cache(D, L), conv_cache(K - 1, D);
    for (int chunk = 0; chunk < 2; ++chunk) {
        Arr xc(D, C, 1);
        for (int t = 0; t < C; ++t) {
            for (int ch = 0; ch < D; ++ch) {
                xc(ch, t) = x(ch, chunk * C + t);
            }
        }
        // Columns 0 to L - 1 are the cached frames and the next C are the chunk itself. Chunk 0
        // closes the cached columns because they hold only the starting zeros; chunk 1 opens them.
        Arr mask(L + C, C, 1, 1, chunk == 0 ? kNegInf : 0.0);
        for (int q = 0; q < C; ++q) {
            for (int k = L; k < L + C; ++k) {
                mask(k, q) = 0.0;
            }
        }
        // Each chunk has a runner and graph of its own, so nothing but the cache arrays passes
        // from one chunk to the next.
        GraphRunner r;
        ref::BlockWeights wc = w;
        conformer::BlockView view = testkit::upload_block(r, wc);
        ggml_tensor * conv_out = nullptr;
        conformer::BlockParams p = chunk_params(r, mask, K, att_cache, conv_cache, conv_out);
        p.conv_policy.direct_pw = true;
        p.conv_policy.direct_dw = true;
        ggml_tensor * att_out = nullptr;
        ggml_tensor * k_out = nullptr;
        ggml_tensor * v_out = nullptr;
        // The attention-input cache is set in both forms. In this form it stays at zeros while
        // chunk 1's mask opens the cached columns, so the outputs can match only if the key and
        // value caches are used in its place.
        if (GetParam() == CacheForm::keys_values) {
            p.k_cache_in = r.input(k_cache);
            p.v_cache_in = r.input(v_cache);
            p.k_cache_out = k_out = r.zeros(GGML_TYPE_F32, D, L);
            p.v_cache_out = v_out = r.zeros(GGML_TYPE_F32, D, L);
        } else {
            p.att_cache_out = att_out = r.zeros(GGML_TYPE_F32, D, L);
        }
        ggml_tensor * tx = r.input(xc);
        // A query in the chunk sits behind L cached frames, so distances run from L + C - 1 = 7
        // down to -(C - 1) = -3. That gives 4 + 8 - 1 = 11 rows.
        ggml_tensor * tpos = r.input(ref::rel_pos_table(D, L + C - 1, C + (L + C) - 1));
        ggml_tensor * y = conformer::build_conformer_block(r.ctx(), tx, tpos, view, p);
        ASSERT_NE(y, nullptr);
        const Arr got = r.run1(y);

        Arr want_c(D, C, 1);
        for (int t = 0; t < C; ++t) {
            for (int ch = 0; ch < D; ++ch) {
                want_c(ch, t) = want(ch, chunk * C + t);
            }
        }
        testkit::expect_close(got, want_c, 2e-4, "chunk " + std::to_string(chunk));
        // The caches can be read only after the run has filled them, and before the runner goes
        // out of scope at the end of this pass.
        conv_cache = r.read(conv_out);
        if (GetParam() == CacheForm::keys_values) {
            k_cache = r.read(k_out);
            v_cache = r.read(v_out);
        } else {
            att_cache = r.read(att_out);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, StreamingBlock, testing::Values(CacheForm::keys_values, CacheForm::attention_input));

// One-frame chunks over key and value caches the graph writes in place (the attention's one node
// then reads them where they lie and moves them on itself) give the block outputs and caches, bit
// for bit, that caches joined to the frame and copied to separate outputs give; from a cache not
// yet filled, chunk after chunk.
TEST(StreamingBlockOneFrame, CachesWrittenInPlaceGiveTheJoinedCachesBits) {
    const int L = 5, K = 3, chunks = 4;
    ref::Rng rng(45);
    ref::BlockWeights w = ref::random_block(rng, D, 16, H, K, true);
    const Arr x = rng.uniform(1.0, D, chunks, 1);
    // The caches start from random values instead of zeros, so a row read despite the mask, or
    // moved wrongly, would show in the results.
    const Arr k_start = rng.uniform(1.0, D, L);
    const Arr v_start = rng.uniform(1.0, D, L);
    struct Run {
        Arr k, v, conv, out;
        int concats = 0;
    };
    // Runs the four frames one at a time and gathers the outputs, the final caches and the number
    // of joins. The flag changes just where the new keys and values are written.
    auto stream = [&](bool in_place) {
        Run run{k_start, v_start, Arr(K - 1, D), Arr(D, chunks, 1)};
        for (int chunk = 0; chunk < chunks; ++chunk) {
            Arr xc(D, 1, 1);
            for (int ch = 0; ch < D; ++ch) xc(ch, 0) = x(ch, chunk);
            Arr mask(L + 1, 1, 1, 1, 0.0);
            // With L = 5, chunk 0 closes rows 0 to 3 and leaves the last cached row and the new
            // frame open. The cache moves up by one row per chunk, so one more row opens each
            // time, and chunk 3 closes only row 0.
            for (int k = 0; k < L - 1 - chunk; ++k) mask(k, 0) = kNegInf;  // the rows no frame has filled yet
            GraphRunner r;
            ref::BlockWeights wc = w;
            conformer::BlockView view = testkit::upload_block(r, wc);
            ggml_tensor * conv_out = nullptr;
            conformer::BlockParams p = chunk_params(r, mask, K, Arr(D, L), run.conv, conv_out);
            // These three switches are set in both runs, so a difference in the results can come
            // only from where the caches are written.
            p.att_rows_open = true;
            p.cpu_step_attention = true;
            p.one_frame_nodes = true;
            p.k_cache_in = r.input(run.k);
            p.v_cache_in = r.input(run.v);
            // In place means that input and output are the same tensor, so the old keys are
            // overwritten during the run. The other run gets a separate tensor and leaves its
            // input as it was.
            p.k_cache_out = in_place ? p.k_cache_in : r.zeros(GGML_TYPE_F32, D, L);
            p.v_cache_out = in_place ? p.v_cache_in : r.zeros(GGML_TYPE_F32, D, L);
            // One query over L + 1 = 6 keys needs 1 + 6 - 1 = 6 rows, from distance 5 down to 0.
            ggml_tensor * pos = r.input(ref::rel_pos_table(D, L, L + 1));
            ggml_tensor * y = conformer::build_conformer_block(r.ctx(), r.input(xc), pos, view, p);
            // An ASSERT macro returns without a value and would not compile in a lambda that
            // returns Run, so the failure is recorded first and the return written out.
            EXPECT_NE(y, nullptr);
            if (y == nullptr) return run;
            const Arr got = r.run1(y);
            for (int ch = 0; ch < D; ++ch) run.out(ch, chunk) = got(ch, 0);
            for (int i = 0; i < ggml_graph_n_nodes(r.graph()); ++i) {
                // The comparison adds 1 for a join node and 0 for another. It counts joins of any
                // tensor, not just those of the key and value caches.
                run.concats += ggml_graph_node(r.graph(), i)->op == GGML_OP_CONCAT;
            }
            // Reading through the output pointer suits both runs, since in place it is the input
            // tensor after the move.
            run.k = r.read(p.k_cache_out);
            run.v = r.read(p.v_cache_out);
            run.conv = r.read(conv_out);
        }
        return run;
    };
    const Run joined = stream(false);
    const Run moved = stream(true);
    testkit::expect_close(moved.out, joined.out, 0.0, "block outputs");
    testkit::expect_close(moved.k, joined.k, 0.0, "key cache");
    testkit::expect_close(moved.v, joined.v, 0.0, "value cache");
    testkit::expect_close(moved.conv, joined.conv, 0.0, "convolution cache");
    // Where the one node runs, each chunk's graph has neither cache's join.
    EXPECT_EQ(joined.concats - moved.concats, kernel_isa_has(cpu_isa::avx2) ? 2 * chunks : 0);
}

// A rejected attention geometry ends the block with null (the caller reports a status)
// instead of handing null to the next ggml operation.
TEST(ConformerBlockGeometry, RejectedAttentionGivesNull) {
    testkit::BuildOnlyContext b;
    ref::Rng rng(44);
    ref::BlockWeights w = ref::random_block(rng, D, 16, H, 3, true);
    GraphRunner r;
    conformer::BlockView view = testkit::upload_block(r, w);
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.conv_kernel = 3;
    // The 20 cached frames and the 10 of x make 30 keys for 10 queries, so the position table
    // needs 10 + 30 - 1 = 39 rows.
    p.att_cache_in = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D, 20);
    p.k_cache_in = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D, 20);
    p.v_cache_in = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D, 20);
    ggml_tensor * x = ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, D, 10, 1);
    // A non-null start value makes sure that the null checked below came from the call.
    ggml_tensor * y = reinterpret_cast<ggml_tensor *>(1);
    const std::string err = testkit::capture_stderr(
        [&] { y = conformer::build_conformer_block(b.ctx, x, ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D, 40), view, p); });
    EXPECT_EQ(y, nullptr);
    // The whole captured text is compared, so a second message or a change in wording fails here.
    EXPECT_EQ(err, "conformer rel_pos_mhsa: rectangular pos_emb length 40 != T_q + T_kv - 1 = 39\n");
    // The same call with 39 rows succeeds, which shows that the table length alone caused the
    // refusal.
    EXPECT_NE(conformer::build_conformer_block(b.ctx, x, ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D, 39), view, p),
              nullptr);

    // a cache of another width, and a convolution module that would change the length
    p.k_cache_in = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D + 1, 20);
    EXPECT_EQ(conformer::build_conformer_block(b.ctx, x, ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D, 39), view, p),
              nullptr);
    // Fresh parameters drop the caches, so 2 * 10 - 1 = 19 position rows are right and the padding
    // is what remains wrong. Padding of 2 + 2 with a kernel of 3 would turn 10 frames into 12.
    conformer::BlockParams q;
    q.d_model = D;
    q.n_heads = H;
    q.conv_kernel = 3;
    q.conv_pad_left = 2;
    q.conv_pad_right = 2;
    EXPECT_EQ(conformer::build_conformer_block(b.ctx, x, ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D, 19), view, q),
              nullptr);
}

}  // namespace
}  // namespace vocrit
