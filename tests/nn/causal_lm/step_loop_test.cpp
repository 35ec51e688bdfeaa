// The batched greedy step loop over a real two-layer decoder step graph (so every step writes
// the batched KV cache) with a fake greedy head: the next token is a fixed successor of the
// fed token. The cache starts filled with a sentinel, so the test sees exactly which rows the
// steps wrote.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "nn/causal_lm/tiny_decoder.h"

namespace causal_lm_test {
namespace {

using namespace vocrit::causal_lm;

constexpr int kVocab = 256;
constexpr int kEot = 1;
constexpr int kSeq = 6;
constexpr int kCtxRows = 128;
constexpr int kNkv = 112;  // below the capacity: a write past the window stays visible
// Exactly representable as a float, so written_rows can test for it with plain inequality.
constexpr float kSentinel = 1234.5f;

// Builds the step graph once per test and drives it through run(). Two parts share the token
// input: the decoder, which is here to write cache rows, and a lookup table that decides the next
// token. That makes the tokens predictable while the cache writes stay real.
class StepLoop : public testing::Test {
protected:
    StepLoop() : dec_(GGML_TYPE_F32, false) {
        capture_logs();
        ggml_init_params tp = {ggml_tensor_overhead() * 4, nullptr, true};
        tctx_ = ggml_init(tp);
        embed_ = ggml_new_tensor_2d(tctx_, GGML_TYPE_F32, kHidden, kVocab);
        table_ = ggml_new_tensor_2d(tctx_, GGML_TYPE_F32, kVocab, kVocab);
        tbuf_ = ggml_backend_alloc_ctx_tensors(tctx_, dec_.backend);
        const std::vector<float> e = random_floats((size_t) kHidden * kVocab, 55);
        ggml_backend_tensor_set(embed_, e.data(), 0, e.size() * sizeof(float));
        std::map<int, int> succ;
        for (int t = 10; t < 13; ++t) succ[t] = t + 1;
        succ[13] = kEot;                                  // 10 11 12 13 <eot>
        for (int t = 100; t < 250; ++t) succ[t] = t + 1;  // a long chain without repeats
        for (int t = 30; t < 40; ++t) succ[t] = t + 1;
        succ[40] = 41;
        succ[41] = 50;
        succ[50] = 50;  // 41, then 50 for ever
        succ[60] = 61;
        succ[61] = 60;  // a two-token loop
        std::vector<float> table((size_t) kVocab * kVocab, 0.0f);
        for (int r = 0; r < kVocab; ++r) {
            const auto it = succ.find(r);
            // Row r is zero but for a 1 at the successor of r, so argmax over the fetched row
            // returns that token. Tokens without an entry lead to 2, and so does 2 itself.
            table[(size_t) r * kVocab + (size_t) (it == succ.end() ? 2 : it->second)] = 1.0f;
        }
        ggml_backend_tensor_set(table_, table.data(), 0, table.size() * sizeof(float));

        EXPECT_TRUE(kv_init_batched(cache_, dec_.backend, kCtxRows, kKvHeads, kHeadDim, kLayers, kSeq,
                                    GGML_TYPE_F32));
        const std::vector<float> fill((size_t) ggml_nelements(cache_.k), kSentinel);
        ggml_backend_tensor_set(cache_.k, fill.data(), 0, fill.size() * sizeof(float));
        ggml_backend_tensor_set(cache_.v, fill.data(), 0, fill.size() * sizeof(float));

        sched_ = ggml_backend_sched_new(&dec_.backend, nullptr, 1, 4096, false, true);
        ggml_init_params gp = {ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr, true};
        gctx_ = ggml_init(gp);
        // The batch size is fixed in the graph: one token, position, cache index and mask of kNkv
        // columns for each of the kSeq sequences. Stopped or inactive sequences therefore still
        // take part in a step.
        io_.tokens = input(ggml_new_tensor_1d(gctx_, GGML_TYPE_I32, kSeq));
        io_.positions = input(ggml_new_tensor_1d(gctx_, GGML_TYPE_I32, kSeq));
        io_.kv_indices = input(ggml_new_tensor_2d(gctx_, GGML_TYPE_I64, 1, kSeq));
        io_.mask = input(ggml_new_tensor_4d(gctx_, GGML_TYPE_F16, kNkv, 1, 1, kSeq));
        io_.graph = ggml_new_graph_custom(gctx_, 4096, false);
        ggml_tensor * x = ggml_get_rows(gctx_, embed_, io_.tokens);
        for (int l = 0; l < kLayers; ++l) {
            x = block_step_batched(gctx_, io_.graph, x, dec_.layers[l], dec_.hp, cache_, l, kNkv, kSeq, io_.mask,
                                   io_.positions, io_.kv_indices, true);
            EXPECT_NE(x, nullptr);
        }
        // The fake head does not depend on x, so x has to be added to the graph by itself;
        // expanding next_tokens alone would not reach the last layer's output.
        ggml_build_forward_expand(io_.graph, x);
        io_.logits = ggml_get_rows(gctx_, table_, io_.tokens);
        io_.next_tokens = ggml_argmax(gctx_, io_.logits);
        ggml_set_output(io_.next_tokens);
        ggml_build_forward_expand(io_.graph, io_.next_tokens);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched_, io_.graph));
    }

    ~StepLoop() override {
        // All of this goes before dec_, which is a member and so is destroyed after this body; its
        // backend was used to create the scheduler and the buffers.
        ggml_backend_sched_free(sched_);
        ggml_free(gctx_);
        cache_.free();
        ggml_backend_buffer_free(tbuf_);
        ggml_free(tctx_);
    }

    static ggml_tensor * input(ggml_tensor * t) {
        ggml_set_input(t);
        return t;
    }

    vocrit_status run(const StepBatchedState & st, int max_tokens, const vocrit::AbortHook & abort = {}) {
        return run_batched_step_loop(abort, sched_, nullptr, io_, kSeq, kNkv, kEot, max_tokens, st, out_, &stats_, &reasons_);
    }

    // Rows of (layer, sequence) that no longer hold the sentinel in K or V.
    std::vector<int> written_rows(int layer, int seq) const {
        const std::vector<float> k = cache_values(cache_, 0);
        const std::vector<float> v = cache_values(cache_, 1);
        std::vector<int> rows;
        for (int r = 0; r < kCtxRows; ++r) {
            // Blocks are ordered by sequence within each layer: layer 1, sequence 4 is block 4 + 6
            // * 1 = 10, and its row 109 is row 10 * 128 + 109 = 1389 of the whole tensor.
            const size_t at = ((size_t) (seq + kSeq * layer) * kCtxRows + (size_t) r) * kRow;
            for (int e = 0; e < kRow; ++e) {
                if (k[at + (size_t) e] != kSentinel || v[at + (size_t) e] != kSentinel) {
                    rows.push_back(r);
                    // One differing value is enough, and leaving here lists the row once. The list
                    // is ascending, so front() and back() are the lowest and highest written rows.
                    break;
                }
            }
        }
        return rows;
    }

    TinyDecoder dec_;
    ggml_context * tctx_ = nullptr;
    ggml_tensor * embed_ = nullptr;
    ggml_tensor * table_ = nullptr;
    ggml_backend_buffer_t tbuf_ = nullptr;
    KvCache cache_;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context * gctx_ = nullptr;
    StepBatchedIO io_;
    // Sized up front, because the loop refuses fewer lists than sequences.
    std::vector<std::vector<int>> out_ = std::vector<std::vector<int>>(kSeq);
    StepLoopStats stats_;
    std::vector<char> reasons_;
};

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int t = from; t < to; ++t) v.push_back(t);
    return v;
}

TEST_F(StepLoop, StopsEachSequenceForItsOwnReasonInsideItsOwnRows) {
    StepBatchedState st;
    // Each sequence is set up to end differently. Sequence 4 starts at row 109 and has 3 rows left
    // below kNkv; sequence 5 goes from 40 to 41 and 50 and then repeats 50. Sequence 1 runs
    // through the whole budget of 70 and so sets the step count.
    st.active = {1, 1, 0, 1, 1, 1};
    st.tokens = {10, 100, 10, kEot, 30, 40};
    st.positions = {5, 0, 0, 4, kNkv - 3, 2};
    ASSERT_EQ(run(st, 70), VOCRIT_OK);

    EXPECT_EQ(out_[0], (std::vector<int>{11, 12, 13, kEot}));  // the end token is kept
    EXPECT_EQ(out_[1], range(101, 171));                       // the budget
    EXPECT_TRUE(out_[2].empty());                              // inactive
    EXPECT_TRUE(out_[3].empty());                              // started on the end token
    EXPECT_EQ(out_[4], (std::vector<int>{31, 32, 33}));        // the cache window
    EXPECT_EQ(out_[5], (std::vector<int>{41, 50}));            // the repeats folded away
    // Sequences 2 and 3 produced nothing, yet report kStopEnd. Running out of cache rows counts as
    // kStopLimit, the same as using up the budget.
    EXPECT_EQ(reasons_, (std::vector<char>{kStopEnd, kStopLimit, kStopEnd, kStopEnd, kStopLimit, kStopRepetition}));
    EXPECT_EQ(stats_.steps, 70);
    EXPECT_GE(stats_.elapsed_us, 0);

    // Every row a step wrote lies in [first position, n_kv) of the sequence's own block, also
    // after the sequence stopped (sequence 4 reached the window after 3 steps and rode along
    // for 67 more).
    for (int l = 0; l < kLayers; ++l) {
        for (int s = 0; s < kSeq; ++s) {
            // An inactive sequence is checked from row 0, and it too must have written something,
            // because it is computed along with the batch.
            const int lo = st.active[(size_t) s] ? st.positions[(size_t) s] : 0;
            const std::vector<int> rows = written_rows(l, s);
            ASSERT_FALSE(rows.empty()) << l << " " << s;
            EXPECT_GE(rows.front(), lo) << "layer " << l << " sequence " << s;
            EXPECT_LT(rows.back(), kNkv) << "layer " << l << " sequence " << s;
        }
        EXPECT_EQ(written_rows(l, 4), range(kNkv - 3, kNkv));
        // One row per step from position 0: 70 steps fill rows 0 to 69.
        EXPECT_EQ(written_rows(l, 1), range(0, 70));
    }
}

TEST_F(StepLoop, BudgetCountsEarlierTokensAndTrimsALoopingTail) {
    StepBatchedState st;
    st.active = {1, 1, 0, 0, 0, 0};
    st.tokens = {60, 100, 0, 0, 0, 0};
    st.positions = {3, 3, 0, 0, 0, 0};
    // These 5 tokens count toward the budget of 40, so 35 new ones follow: 101 to 135.
    out_[1] = {200, 201, 202, 203, 204};
    ASSERT_EQ(run(st, 40), VOCRIT_OK);
    // The trim leaves one period of the loop, and the fed token 60 is not itself part of the
    // output. The reason stays kStopLimit, unlike the single repeated token in the test above,
    // which ends as kStopRepetition.
    EXPECT_EQ(out_[0], (std::vector<int>{61, 60}));  // 40 tokens of a two-token loop, trimmed
    std::vector<int> want1 = {200, 201, 202, 203, 204};
    const std::vector<int> tail = range(101, 136);
    want1.insert(want1.end(), tail.begin(), tail.end());
    EXPECT_EQ(out_[1], want1);
    EXPECT_EQ(reasons_, (std::vector<char>{kStopLimit, kStopLimit, kStopEnd, kStopEnd, kStopEnd, kStopEnd}));
    EXPECT_EQ(stats_.steps, 40);
}

TEST_F(StepLoop, NothingLiveStillStopsAfterOneStep) {
    StepBatchedState st;
    st.active = {0, 1, 0, 0, 0, 0};
    // Sequence 1 is active but is fed the end token, so it is no more live than the inactive ones.
    // One step is still counted, out of a budget of 10.
    st.tokens = {10, kEot, 0, 0, 0, 0};
    st.positions = {0, 7, 0, 0, 0, 0};
    ASSERT_EQ(run(st, 10), VOCRIT_OK);
    for (const auto & o : out_) {
        EXPECT_TRUE(o.empty());
    }
    EXPECT_EQ(reasons_, std::vector<char>(kSeq, kStopEnd));
    EXPECT_EQ(stats_.steps, 1);
}

TEST_F(StepLoop, ASequenceWithoutAFreeRowStopsAtOnce) {
    StepBatchedState st;
    st.active = {1, 1, 0, 0, 0, 0};
    st.tokens = {100, 30, 0, 0, 0, 0};
    st.positions = {kNkv, 0, 0, 0, 0, 0};
    ASSERT_EQ(run(st, 2), VOCRIT_OK);
    EXPECT_TRUE(out_[0].empty());
    EXPECT_EQ(out_[1], (std::vector<int>{31, 32}));
    EXPECT_EQ(reasons_[0], kStopLimit);
    for (int l = 0; l < kLayers; ++l) {
        // The stopped sequence is still computed with the batch, and its writes land on the last
        // row of the window: both steps hit row 111, not row 112, which exists in the cache but
        // lies outside the mask.
        EXPECT_EQ(written_rows(l, 0), std::vector<int>{kNkv - 1});
    }
}

TEST_F(StepLoop, AbortBeforeTheFirstStepComputesNothing) {
    StepBatchedState st;
    st.active = std::vector<char>(kSeq, 1);
    st.tokens = {10, 100, 30, 40, 60, 11};
    st.positions = std::vector<int32_t>(kSeq, 0);
    bool aborted = false;
    vocrit::AbortHook abort;
    // True from the first poll. The untouched sentinel rows checked below show that polling comes
    // before the first compute.
    abort.requested = [] { return true; };
    abort.aborted = &aborted;
    EXPECT_EQ(run(st, 10, abort), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(aborted);
    for (int s = 0; s < kSeq; ++s) {
        EXPECT_TRUE(out_[(size_t) s].empty());
        EXPECT_TRUE(written_rows(0, s).empty());
    }
    EXPECT_TRUE(reasons_.empty());
    EXPECT_EQ(stats_.steps, 0);
}

TEST_F(StepLoop, AbortMidwayKeepsTheTokensSoFar) {
    StepBatchedState st;
    st.active = {1, 1, 0, 0, 0, 0};
    st.tokens = {10, 100, 0, 0, 0, 0};
    st.positions = {0, 0, 0, 0, 0, 0};
    int polls = 0;
    bool aborted = false;
    vocrit::AbortHook abort;
    // True on the third poll alone: two steps pass and the third is stopped before it adds a
    // token, so each active list holds two. Later polls would answer false, so the loop has to act
    // on this one answer.
    abort.requested = [&] { return ++polls == 3; };
    abort.aborted = &aborted;
    EXPECT_EQ(run(st, 10, abort), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(out_[0], (std::vector<int>{11, 12}));
    EXPECT_EQ(out_[1], (std::vector<int>{101, 102}));
}

TEST_F(StepLoop, RefusesInputsThatDoNotMatchTheGraph) {
    // This state fits the graph, and each call below breaks one condition, so a refusal can be
    // laid to that condition.
    StepBatchedState st;
    st.active = std::vector<char>(kSeq, 1);
    st.tokens = std::vector<int32_t>(kSeq, 10);
    st.positions = std::vector<int32_t>(kSeq, 0);
    // A mask width other than the graph's.
    EXPECT_EQ(run_batched_step_loop({}, sched_, nullptr, io_, kSeq, kNkv - 1, kEot, 5, st, out_, nullptr, nullptr),
              VOCRIT_ERR_INVALID_ARG);
    // Fewer sequences than the graph's inputs hold.
    EXPECT_EQ(run_batched_step_loop({}, sched_, nullptr, io_, kSeq - 1, kNkv, kEot, 5, st, out_, nullptr, nullptr),
              VOCRIT_ERR_INVALID_ARG);
    // Output lists or start state shorter than the batch.
    std::vector<std::vector<int>> short_out(kSeq - 1);
    EXPECT_EQ(run_batched_step_loop({}, sched_, nullptr, io_, kSeq, kNkv, kEot, 5, st, short_out, nullptr, nullptr),
              VOCRIT_ERR_INVALID_ARG);
    StepBatchedState short_st = st;
    short_st.positions.pop_back();
    EXPECT_EQ(run_batched_step_loop({}, sched_, nullptr, io_, kSeq, kNkv, kEot, 5, short_st, out_, nullptr, nullptr),
              VOCRIT_ERR_INVALID_ARG);
    // The copy shares its tensors with io_ and drops just the graph pointer, which leaves the
    // fixture intact.
    StepBatchedIO no_graph = io_;
    no_graph.graph = nullptr;
    EXPECT_EQ(run_batched_step_loop({}, sched_, nullptr, no_graph, kSeq, kNkv, kEot, 5, st, out_, nullptr, nullptr),
              VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(run_batched_step_loop({}, nullptr, nullptr, io_, kSeq, kNkv, kEot, 5, st, out_, nullptr, nullptr),
              VOCRIT_ERR_INVALID_ARG);
    for (const auto & o : out_) {
        EXPECT_TRUE(o.empty());
    }
}

}  // namespace
}  // namespace causal_lm_test
