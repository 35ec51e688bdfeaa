/*
 * Runs the host's share of greedy decoding around graphs built elsewhere. Audio rows are spliced
 * into the prompt embeddings, or uploaded beside the prompt ids for a batch, and a token budget is
 * derived from the audio length. After the prefill, run_greedy_steps feeds the last token back
 * through one reused step graph, moving one cache row further on each pass. The token list, the
 * cache's fill counters and the attention mask advance together, so the list must already hold the
 * prefill's choice and the graph must be allocated before the loop starts.
 */
#include "nn/qwen_decoder/greedy.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/repetition.h"
#include "core/exec/vocrit_debug.h"
#include "nn/causal_lm/gated_prefill.h"

namespace vocrit::qwen_decoder {
namespace {

}  // namespace

// With prefix_len 4, ten audio rows and suffix_len 3, the suffix view starts at row 14 of emb and
// the result has 17 rows. An empty side is skipped, so no zero-row view is made.
ggml_tensor * splice_audio(ggml_context * ctx, ggml_tensor * emb, ggml_tensor * audio, int prefix_len,
                           int suffix_len) {
    const int64_t T_audio = audio->ne[1];
    ggml_tensor * x = audio;
    if (prefix_len > 0) {
        ggml_tensor * pre = ggml_cont(ctx, ggml_view_2d(ctx, emb, emb->ne[0], prefix_len, emb->nb[1], 0));
        x = ggml_concat(ctx, pre, x, 1);
    }
    if (suffix_len > 0) {
        ggml_tensor * suf = ggml_cont(ctx, ggml_view_2d(ctx, emb, emb->ne[0], suffix_len, emb->nb[1],
                                                        (size_t) (prefix_len + T_audio) * emb->nb[1]));
        x = ggml_concat(ctx, x, suf, 1);
    }
    return x == audio ? ggml_cont(ctx, x) : x;  // the input keeps its own name
}

int generation_budget(int T_audio, int T_prompt, int n_ctx, double ms_per_row, int floor) {
    int64_t raw = 0;
    if (T_audio >= 1) {
        if (ms_per_row > 0.0) {
            // A hundred rows of 80 ms are 8 seconds and give 96 tokens. The value is clamped while
            // still a double, since casting one too large for the integer type is undefined.
            const double b = std::trunc((double) T_audio * ms_per_row / 1000.0 * 12.0);
            raw = b <= 0.0 ? 0 : (b >= (double) INT_MAX ? INT_MAX : (int64_t) b);
        } else {
            raw = T_audio;
        }
    }
    // The floor is applied before the context limit, so the limit wins: raw 96 with floor 256
    // becomes 256, and with n_ctx 2048 and a 1900-token prompt it ends at 148. A prompt longer
    // than the context gives 0.
    int64_t budget = std::max<int64_t>(raw, floor);
    budget = std::min<int64_t>(budget, (int64_t) n_ctx - T_prompt);
    return (int) std::max<int64_t>(budget, 0);
}

void upload_prefill_batched(const PrefillGraphBatched & g, int hidden, const std::vector<BatchedPrompt> & seqs) {
    std::vector<causal_lm::GatedPrompt> gated(seqs.size());
    for (size_t i = 0; i < seqs.size(); ++i) {
        const BatchedPrompt & q = seqs[i];
        // Inactive sequences keep their slot, so index i here stays sequence i of the batch.
        gated[i] = {q.active, q.ids, q.audio, q.T_audio, nullptr, q.audio_offset};
    }
    (void) causal_lm::upload_gated_prefill(
        {g.input_ids, g.audio_dense, g.keep_mask, g.positions, g.mask, g.kv_idx, g.last_idx}, g.T_max, hidden, gated);
}

vocrit_status run_greedy_steps(ggml_backend_sched_t sched, CpuThreads * threads, const StepGraph & g, causal_lm::KvCache & kv,
                               int T_prompt, int budget, int eos_id, std::vector<int> & tokens,
                               const GreedyOptions & opts, GreedyOutcome & outcome, GreedyStepTimes * times) {
    const char * tag = opts.tag != nullptr ? opts.tag : "";
    outcome = GreedyOutcome{};
    if (tokens.empty() || tokens.back() == eos_id) return VOCRIT_OK;
    const int W = g.n_kv;
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask((size_t) std::max(W, 0), ggml_fp32_to_fp16(-INFINITY));
    if (times != nullptr) times->step_compute_us.reserve(64);
    int pos = T_prompt;
    for (int step = 0;; ++step) {
        // Step s writes cache row T_prompt + s, which must lie below W. With W 512 and T_prompt
        // 500, steps 0 to 11 run. The test comes before the mask writes below, which would
        // otherwise run past the vector's end.
        if (step >= W - T_prompt) {
            outcome.budget_stop = true;
            break;
        }
        if (opts.abort && opts.abort()) return VOCRIT_ERR_ABORTED;
        const int64_t t0 = now_us();
        const int32_t id = tokens.back();
        const int32_t p32 = pos;
        const int64_t p64 = pos;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.position, &p32, 0, sizeof p32);
        ggml_backend_tensor_set(g.kv_idx, &p64, 0, sizeof p64);
        if (step == 0) {
            // The first step opens the prompt's rows and its own row; later steps add just their
            // own, because earlier ones stay open. With T_prompt 5, step 0 opens rows 0 to 5 and
            // step 1 opens row 6.
            std::fill(mask.begin(), mask.begin() + T_prompt + 1, zero);
        } else {
            mask[(size_t) pos] = zero;
        }
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t1 = now_us();
        const ggml_status gs = compute_graph(sched, g.graph, threads);
        const int64_t t2 = now_us();
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, opts.compute_failed != nullptr ? opts.compute_failed : "%d", (int) gs);
            return VOCRIT_ERR_BACKEND;
        }
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        if (times != nullptr) {
            times->input_set_us += t1 - t0;
            times->compute_us += t2 - t1;
            times->argmax_get_us += now_us() - t2;
            times->step_compute_us.push_back(t2 - t1);
        }
        tokens.push_back(next);
        // The cache now covers the token that was fed, not the one just chosen, which enters it on
        // the next step.
        kv.n_past = kv.n_filled = pos + 1;
        if (step == 7 && opts.dump_gen8 && debug::enabled()) debug::dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
        // The end token is already in the list here. Testing it first keeps a finished text from
        // being reported as a repetition or a budget stop.
        if (next == eos_id) break;
        if (stop_on_repetition(tokens, tag, VOCRIT_LOG_WARN)) {
            outcome.repetition = true;
            break;
        }
        // Counts the whole list, including what it held on entry, not the steps taken.
        if ((int) tokens.size() >= budget) {
            outcome.budget_stop = true;
            break;
        }
        ++pos;
    }
    if (outcome.budget_stop) {
        log_msg(VOCRIT_LOG_WARN,
                "%s: output truncated at %d tokens — decode reached the generation budget before end-of-stream; the "
                "transcript may be incomplete.",
                tag, (int) tokens.size());
        // Runs after the warning, so the logged count is the length before trimming.
        trim_repetition_at_budget_stop(tokens, tag, VOCRIT_LOG_WARN);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::qwen_decoder
