/*
 * Runs several clips through one decoder at once. run_prompted_batch sizes the work from the
 * active prompts and hands it to run_spliced_batch, which prepares the cache, runs one padded
 * prefill and passes each sequence's first token to run_batched_steps for the greedy loop and the
 * results. Cache, compute context and scheduler all belong to the session, so the prefill must be
 * finished and its output copied out before the step graph is built. A failing stage returns its
 * status at once and the later ones do not run.
 */
#include "core/exec/memory_guard.h"
#include "nn/audio_lm/batched.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/threads.h"
#include "nn/causal_lm/session_kv.h"

namespace vocrit::audio_lm {
// The decoder's parameters fix the heads, head size and layers; only n and n_kv vary from batch to
// batch.
bool make_batched_kv(LmSession & s, const DecoderHParams & hp, int n, int n_kv) {
    return causal_lm::reuse_or_make_batched_kv(s.kv_batched, s.kv_batched_n, s.kv_batched_ctx, s.cpu.get(), n, n_kv,
                                               hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, kv_type(s));
}

vocrit_status prepare_batched_kv(LmSession & s, const DecoderHParams & hp, int n, int n_kv, const char * tag) {
    if (make_batched_kv(s, hp, n, n_kv)) return VOCRIT_OK;
    log_msg(VOCRIT_LOG_ERROR,
            "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
            "vocrit_session_params.n_ctx or the batch size.",
            tag, n_kv, n);
    return VOCRIT_ERR_OUT_OF_MEMORY;
}

// Needs the batched cache in place before the call. A builder that returns no graph or no argmax
// tensor is reported as a load error, not as lack of memory.
vocrit_status prefill_spliced(LmSession & s, const std::function<qwen_decoder::PrefillGraphBatched(ggml_context *)> & build,
                              int hidden, const std::vector<qwen_decoder::BatchedPrompt> & seqs,
                              std::vector<int32_t> & first) {
    if (nn::reset_compute_ctx(s, 32) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const qwen_decoder::PrefillGraphBatched g = build(s.ctx);
    if (g.graph == nullptr || g.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    // The scheduler still holds the allocation of the previous graph, which has to be dropped
    // before a new one is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, g.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
    // Inputs can be written only after allocation, since the graph's tensors have no memory before
    // it.
    qwen_decoder::upload_prefill_batched(g, hidden, seqs);
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    if (compute_graph(s.sched, g.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
    first.assign(seqs.size(), 0);
    // Copies the tensor's full byte size, so argmax must hold no more than one 32-bit id per entry
    // of seqs or the read would overrun first.
    ggml_backend_tensor_get(g.argmax, first.data(), 0, ggml_nbytes(g.argmax));
    return VOCRIT_OK;
}

// The tensors are matched to the receiving struct by position, so their order here matters.
bool upload_gated_prefill(const qwen_decoder::PrefillGraphBatched & g, int T_max, int hidden,
                          const std::vector<GatedPrompt> & seqs) {
    return causal_lm::upload_gated_prefill(
        {g.input_ids, g.audio_dense, g.keep_mask, g.positions, g.mask, g.kv_idx, g.last_idx}, T_max, hidden, seqs);
}

// Builds a single step graph and reuses it for the whole loop. starts, outputs and the index given
// to finalize all follow the clip order of the batch.
vocrit_status run_batched_steps(LmSession & s, const std::function<qwen_decoder::StepGraphBatched(ggml_context *)> & build,
                                const BatchedTail & tail, const std::vector<causal_lm::BatchedStart> & starts,
                                const std::function<int32_t(int)> & status_of,
                                const std::function<vocrit_session::ResultSet(int, std::vector<int> &)> & finalize,
                                causal_lm::StepLoopStats * stats) {
    if (nn::reset_compute_ctx(s, tail.failures.ctx_mib) != VOCRIT_OK) {
        if (tail.failures.no_ctx != nullptr) log_msg(VOCRIT_LOG_ERROR, "%s", tail.failures.no_ctx);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const qwen_decoder::StepGraphBatched g = build(s.ctx);
    if (g.graph == nullptr || g.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, g.graph)) {
        if (tail.failures.no_room != nullptr) log_msg(VOCRIT_LOG_ERROR, "%s", tail.failures.no_room);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);

    std::vector<std::vector<int>> outputs;
    std::vector<char> reasons;
    causal_lm::StepLoopStats own;
    // elapsed_us is needed below for the decode time, so a local record stands in when the caller
    // wants no figures.
    if (stats == nullptr) stats = &own;
    const vocrit_status st = causal_lm::run_batched_greedy(s, g.io(), tail.n_kv, tail.eos_id, tail.budget, starts,
                                                           outputs, reasons, stats);
    // A failed loop leaves before collection, so this call adds no results for any clip.
    if (st != VOCRIT_OK) return st;
    const causal_lm::BatchTimes times{tail.mel_us, tail.encode_us, tail.prefill_us + stats->elapsed_us};
    // finalize gets a mutable reference to the clip's own token list and may edit it in place.
    causal_lm::collect_batch_results(
        s, starts, reasons, status_of, [&](int i) { return finalize(i, outputs[(size_t) i]); },
        tail.with_times ? &times : nullptr);
    return VOCRIT_OK;
}

vocrit_status run_spliced_batch(LmSession & s, const DecoderHParams & hp, const char * tag,
                                const std::vector<qwen_decoder::BatchedPrompt> & seqs,
                                const std::function<qwen_decoder::PrefillGraphBatched(ggml_context *)> & build_prefill,
                                const std::function<qwen_decoder::StepGraphBatched(ggml_context *)> & build_step,
                                const BatchedTail & tail, const std::function<int32_t(int)> & status_of,
                                const std::function<vocrit_session::ResultSet(int, std::vector<int> &)> & finalize,
                                causal_lm::StepLoopStats * stats, int64_t * prefill_wall_us) {
    vocrit_status st = prepare_batched_kv(s, hp, (int) seqs.size(), tail.n_kv, tag);
    if (st != VOCRIT_OK) return st;
    // The clock starts once the cache is ready, so the reported time covers building, allocating,
    // uploading and computing the prefill, but not the cache allocation.
    const int64_t t0 = now_us();
    std::vector<int32_t> first;
    st = prefill_spliced(s, build_prefill, hp.dec_hidden_size, seqs, first);
    if (st != VOCRIT_OK) return st;
    if (prefill_wall_us != nullptr) *prefill_wall_us = now_us() - t0;
    // An active prompt of 120 ids starts the loop at position 120 with the token the prefill
    // chose; an inactive one gets zeros and is marked as not started.
    return run_batched_steps(s, build_step, tail, starts_after_prefill(seqs, first), status_of, finalize, stats);
}

vocrit_status run_prompted_batch(LmSession & s, const DecoderHParams & hp, const char * tag,
                                 const std::vector<qwen_decoder::BatchedPrompt> & seqs, const PromptedBatch & batch,
                                 const std::function<int32_t(int)> & status_of,
                                 const std::function<vocrit_session::ResultSet(int, std::vector<int> &)> & finalize,
                                 PromptedBatchReport * report) {
    // Counting adds to the report's active field, so a report passed in must arrive zeroed.
    PromptedBatchReport own;
    PromptedBatchReport & r = report != nullptr ? *report : own;
    int T = 0, A = 0;
    for (const qwen_decoder::BatchedPrompt & p : seqs) {
        // Skipped clips are passed over before ids is dereferenced, and they do not widen the
        // padding for the others.
        if (!p.active) continue;
        ++r.active;
        T = std::max(T, (int) p.ids->size());
        A = std::max(A, p.T_audio);
    }
    // With nothing to decode, the status results are appended directly and neither cache nor graph
    // is made.
    if (r.active == 0) {
        for (size_t i = 0; i < seqs.size(); ++i) s.batch_results.push_back(causal_lm::status_result(status_of((int) i)));
        return VOCRIT_OK;
    }
    const int budget = batch.budget(A, T);
    // The cache must hold the longest prompt plus its new tokens: T = 300 with a budget of 200
    // asks for 500 positions, with n_ctx passed along as the context setting.
    r.n_kv = qwen_decoder::pow2_capacity(T + budget, batch.n_ctx);
    BatchedTail tail;
    tail.n_kv = r.n_kv;
    tail.eos_id = hp.eos_token_id;
    tail.budget = budget;
    tail.mel_us = batch.mel_us;
    tail.encode_us = batch.encode_us;
    const int n_kv = r.n_kv;
    // The builders capture locals by reference, which works because run_spliced_batch calls them
    // before it returns. Prompts without audio still give the prefill graph one audio row, since A
    // is raised to at least 1.
    return run_spliced_batch(
        s, hp, tag, seqs, [&](ggml_context * ctx) { return batch.prefill(ctx, T, std::max(A, 1)); },
        [&](ggml_context * ctx) { return batch.step(ctx, n_kv); }, tail, status_of, finalize, &r.stats,
        &r.prefill_wall_us);
}

}  // namespace vocrit::audio_lm
