// The batched step loop against a small fake decoder on the CPU scheduler. Each sequence has
// its own transition table (next token = table_s[input token]). The graph also checks its own
// inputs: when the number of visible mask entries is not position + 1 it emits kErr, and it
// writes position + 1 into row kv_rows[s] of a cache, so the test can see every position ran.
#include "core/exec/encdec_step_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/log_capture.h"

namespace {

constexpr int kVocab = 128;
// The highest token id. The chains in these tests stay below it, so its appearance in an output
// means a wrong input or a wrong turn.
constexpr int kErr = 127;
constexpr int kEot = 3;
// Rows in the fake's position table and cache. It must be at least the largest kv_capacity a test
// passes, which is 200.
constexpr int kMaxPos = 256;

// A chain per sequence: {from, to} pairs; unlisted tokens lead to kErr.
using Chain = std::map<int, int>;

// Turns a token list into transitions: {1, 2, 10} gives 1 -> 2 and 2 -> 10. The last token gets no
// entry and so leads to kErr. A repeated token would overwrite its earlier transition, which is
// why loops are added by hand.
Chain line(std::vector<int> toks) {
    Chain c;
    for (size_t i = 0; i + 1 < toks.size(); ++i) {
        c[toks[i]] = toks[i + 1];
    }
    return c;
}

// Keeps two lifetimes apart. Tables and cache live in wctx_ for the whole object, while build()
// replaces gctx_ each time the loop asks for a new mask capacity. Rows written before a rebuild
// therefore survive it.
class FakeDecoder {
public:
    explicit FakeDecoder(const std::vector<Chain> & chains) : n_seq_((int) chains.size()) {
        backend_ = ggml_backend_cpu_init();
        // One slot per table and eight spare, of which three are used. No data is allocated until
        // ggml_backend_alloc_ctx_tensors, so the values are set after it.
        ggml_init_params wp = {ggml_tensor_overhead() * (size_t) (n_seq_ + 8), nullptr, true};
        wctx_ = ggml_init(wp);
        for (int s = 0; s < n_seq_; ++s) {
            tables_.push_back(ggml_new_tensor_2d(wctx_, GGML_TYPE_F32, kVocab, kVocab));
        }
        pos1_ = ggml_new_tensor_2d(wctx_, GGML_TYPE_F32, 1, kMaxPos);
        err_hot_ = ggml_new_tensor_2d(wctx_, GGML_TYPE_F32, kVocab, 1);
        cache_ = ggml_new_tensor_2d(wctx_, GGML_TYPE_F32, 1, kMaxPos);
        wbuf_ = ggml_backend_alloc_ctx_tensors(wctx_, backend_);

        for (int s = 0; s < n_seq_; ++s) {
            std::vector<float> t((size_t) kVocab * kVocab, 0.0f);
            for (int from = 0; from < kVocab; ++from) {
                auto it = chains[(size_t) s].find(from);
                const int to = it == chains[(size_t) s].end() ? kErr : it->second;
                // Each input token owns a one-hot row of kVocab scores. For 2 -> 10 the 1 goes to
                // index 2 * 128 + 10 = 266.
                t[(size_t) from * kVocab + (size_t) to] = 1.0f;
            }
            ggml_backend_tensor_set(tables_[(size_t) s], t.data(), 0, t.size() * sizeof(float));
        }
        std::vector<float> p1(kMaxPos);
        for (int i = 0; i < kMaxPos; ++i) {
            // Position + 1 serves both as the expected count of visible mask entries and as the
            // value written to the cache. It is never 0, so a zero row means no step wrote there.
            p1[(size_t) i] = (float) (i + 1);
        }
        ggml_backend_tensor_set(pos1_, p1.data(), 0, p1.size() * sizeof(float));
        std::vector<float> hot(kVocab, 0.0f);
        hot[kErr] = 1.0f;
        ggml_backend_tensor_set(err_hot_, hot.data(), 0, hot.size() * sizeof(float));
        const std::vector<float> zeros(kMaxPos, 0.0f);
        ggml_backend_tensor_set(cache_, zeros.data(), 0, zeros.size() * sizeof(float));

        sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 1024, false, true);
    }

    ~FakeDecoder() {
        // Stays null when the loop refused its arguments and never called the builder.
        if (gctx_) ggml_free(gctx_);
        ggml_backend_sched_free(sched_);
        ggml_backend_buffer_free(wbuf_);
        ggml_free(wctx_);
        ggml_backend_free(backend_);
    }

    // Builds and allocates one step graph whose mask is capacity entries wide, then hands its
    // tensors to the loop through io. The previous graph's tensors are freed here, so handles from
    // an earlier call are dead afterwards.
    vocrit_status build(int capacity, vocrit::EncDecStepIO & io) {
        // Recorded before the failure check, so a failed attempt is counted too and fail_at_build
        // can be compared with a zero-based call index.
        capacities.push_back(capacity);
        if (fail_at_build >= 0 && (int) capacities.size() - 1 == fail_at_build) {
            return fail_status;
        }
        if (gctx_) ggml_free(gctx_);
        ggml_init_params gp = {ggml_tensor_overhead() * 256 + ggml_graph_overhead(), nullptr, true};
        gctx_ = ggml_init(gp);
        ggml_context * c = gctx_;

        io.tokens = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_seq_);
        io.positions = ggml_new_tensor_1d(c, GGML_TYPE_I32, n_seq_);
        io.kv_rows = ggml_new_tensor_1d(c, GGML_TYPE_I64, n_seq_);
        io.mask = ggml_new_tensor_2d(c, GGML_TYPE_F16, capacity, n_seq_);
        for (ggml_tensor * t : {io.tokens, io.positions, io.kv_rows, io.mask}) {
            // Marking them as inputs keeps the allocator from giving their memory to other nodes
            // before the loop has filled them.
            ggml_set_input(t);
        }

        ggml_tensor * rows = nullptr;
        for (int s = 0; s < n_seq_; ++s) {
            // A one-element view picks sequence s's token, so each sequence looks up its own
            // table. The concatenation gives one row of kVocab scores per sequence.
            ggml_tensor * tok = ggml_view_1d(c, io.tokens, 1, (size_t) s * sizeof(int32_t));
            ggml_tensor * r = ggml_get_rows(c, tables_[(size_t) s], tok);
            rows = rows ? ggml_concat(c, rows, r, 1) : r;
        }
        // Exp turns a mask entry of 0 into 1 and a large negative one into 0, so the row sum
        // counts the visible entries.
        ggml_tensor * visible = ggml_sum_rows(c, ggml_exp(c, ggml_cast(c, io.mask, GGML_TYPE_F32)));
        ggml_tensor * expect = ggml_reshape_2d(c, ggml_get_rows(c, pos1_, io.positions), 1, n_seq_);
        ggml_tensor * err = ggml_sqr(c, ggml_sub(c, visible, expect));
        // Table scores are at most 1. If the count is off by one, the squared error is 1 and kErr
        // scores at least 10, so argmax must pick it; with a correct mask the penalty is 0.
        ggml_tensor * penalty = ggml_scale(c, ggml_mul(c, ggml_repeat(c, err_hot_, rows), err), 10.0f);
        io.next_tokens = ggml_argmax(c, ggml_add(c, rows, penalty));
        // Marked as output so that its memory isn't reused before the loop reads the tokens.
        ggml_set_output(io.next_tokens);

        ggml_tensor * written = ggml_set_rows(c, cache_, ggml_reshape_2d(c, expect, 1, n_seq_), io.kv_rows);

        io.graph = ggml_new_graph(c);
        ggml_build_forward_expand(io.graph, io.next_tokens);
        // The cache write doesn't feed next_tokens, so it has to be added as a root of its own or
        // it would never run.
        ggml_build_forward_expand(io.graph, written);
        // The same scheduler serves each rebuild; the old graph's allocation is dropped before the
        // new one is made.
        ggml_backend_sched_reset(sched_);
        if (!ggml_backend_sched_alloc_graph(sched_, io.graph)) {
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        // Simulates a builder that reports success but leaves a required tensor unset.
        if (drop_handle) {
            io.mask = nullptr;
        }
        return VOCRIT_OK;
    }

    vocrit::EncDecStepBuilder builder() {
        // Captures this, so the decoder must outlive the builder.
        return [this](int capacity, vocrit::EncDecStepIO & io) { return build(capacity, io); };
    }

    std::vector<float> cache() const {
        std::vector<float> v(kMaxPos);
        ggml_backend_tensor_get(cache_, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

    ggml_backend_t backend() const { return backend_; }
    ggml_backend_sched_t sched() const { return sched_; }

    std::vector<int> capacities;
    // Zero-based index of the build call that returns fail_status; -1 means none.
    int fail_at_build = -1;
    vocrit_status fail_status = VOCRIT_OK;
    bool drop_handle = false;

private:
    int n_seq_;
    ggml_backend_t backend_ = nullptr;
    ggml_context * wctx_ = nullptr;
    ggml_context * gctx_ = nullptr;
    ggml_backend_buffer_t wbuf_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    std::vector<ggml_tensor *> tables_;
    ggml_tensor * pos1_ = nullptr;
    ggml_tensor * err_hot_ = nullptr;
    ggml_tensor * cache_ = nullptr;
};

std::vector<int> range(int from, int to) {  // [from, to)
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

// The starting values are markers no successful run leaves behind, so a test can tell an output
// that was not written from one set to 0 or emptied.
struct Outcome {
    vocrit_status status = -1;
    std::vector<std::vector<int>> tokens;
    std::vector<char> statuses{'x'};
    int steps = -1;
};

Outcome run(FakeDecoder & dec, int n_seq, std::vector<char> active, int initial_capacity,
        int max_new, int kv_capacity, std::vector<int> prompt = {1, 2},
        vocrit::AbortHook abort = {}) {
    Outcome r;
    // Gives the loop one token list per sequence to fill.
    r.tokens.resize((size_t) n_seq);
    r.status = vocrit::run_batched_encdec_step_loop(abort, dec.sched(), nullptr, dec.builder(), prompt,
                                                    (int) prompt.size(), initial_capacity, max_new,
                                                    kv_capacity, kEot, n_seq, active, r.tokens,
                                                    &r.steps, &r.statuses);
    return r;
}

class StepLoop : public ::testing::Test {
protected:
    vocrit::testing::LogCapture log;
};

TEST_F(StepLoop, GrowthEotAndBudget) {
    // seq 0 ends after three tokens, seq 1 ends at once, seq 2 never ends.
    std::vector<int> long_chain = {2};
    for (int t = 20; t < 80; ++t) long_chain.push_back(t);
    FakeDecoder dec({line({1, 2, 10, 11, 12, kEot}), line({1, 2, kEot}), line(long_chain)});
    const Outcome r = run(dec, 3, {1, 1, 1}, 4, 40, 100);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_EQ(r.tokens[0], (std::vector<int>{10, 11, 12}));
    EXPECT_TRUE(r.tokens[1].empty());
    EXPECT_EQ(r.tokens[2], range(20, 60));  // max_new_tokens counts the first token
    // 0 marks a sequence that ended with the end token, 1 one that was cut off by a limit.
    EXPECT_EQ(r.statuses, (std::vector<char>{0, 0, 1}));
    // The second prompt step already yields token one, so 40 tokens need 39 further steps.
    EXPECT_EQ(r.steps, 2 + 39);
    // 41 positions don't fit in 32 mask entries, so doubling goes on to 64.
    EXPECT_EQ(dec.capacities, (std::vector<int>{4, 8, 16, 32, 64}));
    const std::vector<float> cache = dec.cache();
    for (int p = 0; p < 41; ++p) {
        EXPECT_EQ(cache[(size_t) p], (float) (p + 1)) << "position " << p;
    }
    // Row 41 is untouched: the last token, 59, is returned but never fed back.
    EXPECT_EQ(cache[41], 0.0f);
}

TEST_F(StepLoop, CapacityStopsAtCache) {
    std::vector<int> long_chain = {2};
    for (int t = 20; t < 120; ++t) long_chain.push_back(t);
    FakeDecoder dec({line(long_chain)});
    // The mask grows 16 -> 32 -> 64 -> 70 and never past the cache; decoding stops there.
    const Outcome r = run(dec, 1, {1}, 16, 500, 70);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_EQ(dec.capacities, (std::vector<int>{16, 32, 64, 70}));
    // Position 1 yields the first token and positions 2 to 69 yield 68 more, 69 in all. A full
    // cache gives the same status as a spent budget.
    EXPECT_EQ(r.tokens[0], range(20, 20 + 69));  // first token + positions 2..69
    EXPECT_EQ(r.statuses, (std::vector<char>{1}));
    EXPECT_EQ(r.steps, 70);
}

TEST_F(StepLoop, SmallBudgetsAndFullCache) {
    struct Case {
        const char * what;
        int max_new;
        int kv_capacity;
        std::vector<int> seq0;
        std::vector<char> status;
        int steps;
    };
    // The last prompt step produces a token before any budget applies, so even a budget of 0
    // returns one. Sequence 1 meets the end token there and keeps status 0 in each case.
    const Case cases[] = {
        {"one new token", 1, 100, {10}, {1, 0}, 2},
        {"cache holds only the prompt", 5, 2, {10}, {1, 0}, 2},
        {"zero budget still reads the first token", 0, 100, {10}, {1, 0}, 2},
        {"two new tokens", 2, 100, {10, 11}, {1, 0}, 3},
    };
    for (const Case & c : cases) {
        FakeDecoder dec({line({1, 2, 10, 11, 12, 13, 14}), line({1, 2, kEot})});
        const Outcome r = run(dec, 2, {1, 1}, 4, c.max_new, c.kv_capacity);
        ASSERT_EQ(r.status, VOCRIT_OK) << c.what;
        EXPECT_EQ(r.tokens[0], c.seq0) << c.what;
        EXPECT_TRUE(r.tokens[1].empty()) << c.what;
        EXPECT_EQ(r.statuses, c.status) << c.what;
        EXPECT_EQ(r.steps, c.steps) << c.what;
        // At most three positions run, so the initial mask of 4 never has to grow.
        EXPECT_EQ(dec.capacities.size(), 1u) << c.what;
    }
}

TEST_F(StepLoop, InactiveSequenceYieldsNothing) {
    // Sequence 1's chain has no end token; were it active, it would produce tokens and change both
    // its list and the step count.
    FakeDecoder dec({line({1, 2, 10, 11, kEot}), line({1, 2, 30, 31, 32, 33})});
    const Outcome r = run(dec, 2, {1, 0}, 8, 10, 100);
    ASSERT_EQ(r.status, VOCRIT_OK);
    EXPECT_EQ(r.tokens[0], (std::vector<int>{10, 11}));
    EXPECT_TRUE(r.tokens[1].empty());
    EXPECT_EQ(r.statuses, (std::vector<char>{0, 0}));
    EXPECT_EQ(r.steps, 4);  // prompt 2, then 10 -> 11, 11 -> eot
}

TEST_F(StepLoop, RepetitionStopAndBudgetTrim) {
    Chain loop1 = line({1, 2, 30});
    loop1[30] = 30;  // one token forever
    Chain loop2 = line({1, 2, 40, 41});
    loop2[41] = 40;  // a two-token block forever
    FakeDecoder dec({loop1, loop2});
    // Both sequences fill the budget of 40. Trimming keeps one copy of the block: 40 - 1 = 39
    // tokens dropped for the first, 40 - 2 = 38 for the second. The status stays 1, as the budget
    // ended the run.
    const Outcome r = run(dec, 2, {1, 1}, 8, 40, 200);
    ASSERT_EQ(r.status, VOCRIT_OK);
    // 40 tokens are too few for the per-token guard; the budget trim folds the 2-token loop.
    EXPECT_EQ(r.tokens[0], (std::vector<int>{30}));
    EXPECT_EQ(r.tokens[1], (std::vector<int>{40, 41}));
    EXPECT_EQ(r.statuses, (std::vector<char>{1, 1}));
    EXPECT_TRUE(log.contains("batched decode: dropped 39 tokens of a repeating 1-token block"));
    EXPECT_TRUE(log.contains("batched decode: dropped 38 tokens of a repeating 2-token block"));

    FakeDecoder dec2({loop1, loop2});
    const Outcome r2 = run(dec2, 2, {1, 1}, 8, 100, 200);
    ASSERT_EQ(r2.status, VOCRIT_OK);
    EXPECT_EQ(r2.tokens[0], (std::vector<int>{30}));
    EXPECT_EQ(r2.tokens[1], (std::vector<int>{40, 41}));
    // Status 2 marks a sequence stopped by the repetition guard, before the budget of 100 was
    // used.
    EXPECT_EQ(r2.statuses, (std::vector<char>{2, 2}));
    // The guard fires at 64 equal tokens; the other sequence goes on until its own stop.
    EXPECT_EQ(r2.steps, 2 + 63);
    EXPECT_TRUE(log.contains("batched decode: output began repeating a 1-token block"));
}

TEST_F(StepLoop, AbortSetsFlagAndKeepsTokens) {
    for (int abort_at : {0, 1, 5}) {  // prompt step 0, prompt step 1, generation
        FakeDecoder dec({line({1, 2, 10, 11, 12, 13, 14, 15, 16, 17})});
        int polls = 0;
        bool aborted = false;
        // The hook is polled once before each step. It pairs the question with a flag that the
        // loop sets when the answer is yes.
        vocrit::AbortHook hook{[&] { return polls++ == abort_at; }, &aborted};
        const Outcome r = run(dec, 1, {1}, 4, 20, 100, {1, 2}, hook);
        EXPECT_EQ(r.status, VOCRIT_ERR_ABORTED) << abort_at;
        EXPECT_TRUE(aborted);
        EXPECT_EQ(r.statuses, (std::vector<char>{'x'})) << "no statuses after an abort";
        EXPECT_EQ(r.steps, -1);
        if (abort_at == 5) {
            // Polls 0 to 4 let positions 0 to 4 run. Position 0 yields nothing to keep and the
            // other four yield 10 to 13, so tokens made before the abort survive it.
            EXPECT_EQ(r.tokens[0], (std::vector<int>{10, 11, 12, 13}));
        } else {
            // With the abort at 0 or 1, the last prompt step never ran, so there is no first
            // token.
            EXPECT_TRUE(r.tokens[0].empty());
        }
    }
}

TEST_F(StepLoop, RefusesBadArguments) {
    struct Case {
        const char * what;
        std::vector<int> prompt;
        int n_seq;
        std::vector<char> active;
        int initial_capacity;
        int kv_capacity;
    };
    const Case cases[] = {
        {"prompt longer than the cache", {1, 2, 2, 2, 2}, 1, {1}, 4, 4},
        {"empty prompt", {}, 1, {1}, 4, 16},
        {"no sequences", {1, 2}, 0, {}, 4, 16},
        {"fewer active flags than sequences", {1, 2}, 2, {1}, 4, 16},
        {"zero mask capacity", {1, 2}, 1, {1}, 0, 16},
    };
    for (const Case & c : cases) {
        FakeDecoder dec({line({1, 2, 10})});
        // Two lists are enough for each case, so a short output vector can't be the reason for a
        // refusal.
        std::vector<std::vector<int>> out(2);
        std::vector<char> statuses;
        const vocrit_status st = vocrit::run_batched_encdec_step_loop(
            {}, dec.sched(), nullptr, dec.builder(), c.prompt, (int) c.prompt.size(), c.initial_capacity, 4,
            c.kv_capacity, kEot, c.n_seq, c.active, out, nullptr, &statuses);
        EXPECT_EQ(st, VOCRIT_ERR_INVALID_ARG) << c.what;
        // Arguments are checked before the builder is called, so a refusal costs no graph.
        EXPECT_TRUE(dec.capacities.empty()) << c.what;
    }
    EXPECT_TRUE(log.contains("batched decode: prompt of 5 tokens does not fit the KV cache of 4 rows"));
}

TEST_F(StepLoop, BuilderFailures) {
    std::vector<int> chain = {2};
    for (int t = 20; t < 60; ++t) chain.push_back(t);
    {
        FakeDecoder dec({line(chain)});
        // Build 0 makes the mask of 4; build 1 is the step to 8, needed at position 4.
        dec.fail_at_build = 1;  // the first growth
        dec.fail_status = VOCRIT_ERR_OUT_OF_MEMORY;
        const Outcome r = run(dec, 1, {1}, 4, 20, 100);
        EXPECT_EQ(r.status, VOCRIT_ERR_OUT_OF_MEMORY);
        EXPECT_TRUE(log.contains("batched decode: step graph allocation failed \xE2\x80\x94 out of memory. "
                            "Lower vocrit_session_params.n_ctx or the batch size."));
        EXPECT_EQ(r.tokens[0], (std::vector<int>{20, 21, 22}));  // positions 1 to 3 ran
        EXPECT_EQ(r.statuses, (std::vector<char>{'x'}));
    }
    {
        FakeDecoder dec({line(chain)});
        dec.fail_at_build = 0;
        dec.fail_status = VOCRIT_ERR_UNSUPPORTED_TASK;  // any builder status comes back unchanged
        EXPECT_EQ(run(dec, 1, {1}, 4, 20, 100).status, VOCRIT_ERR_UNSUPPORTED_TASK);
    }
    {
        FakeDecoder dec({line(chain)});
        dec.drop_handle = true;
        // The null mask is caught after a successful build and reported as a backend error.
        EXPECT_EQ(run(dec, 1, {1}, 4, 20, 100).status, VOCRIT_ERR_BACKEND);
    }
}

TEST_F(StepLoop, ComputeFailure) {
    FakeDecoder dec({line({1, 2, 10, 11, 12})});
    // Makes ggml's CPU compute stop by itself. The loop reports that as a backend error, while
    // VOCRIT_ERR_ABORTED is what its own abort hook produces.
    ggml_backend_cpu_set_abort_callback(dec.backend(), [](void *) { return true; }, nullptr);
    const Outcome r = run(dec, 1, {1}, 4, 5, 100);
    EXPECT_EQ(r.status, VOCRIT_ERR_BACKEND);
    EXPECT_TRUE(log.contains("batched decode: step compute failed ("));
    EXPECT_EQ(r.statuses, (std::vector<char>{'x'}));
}

}  // namespace
