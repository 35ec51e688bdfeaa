// The batch-run hook: features of every utterance in parallel, encoder and projector per
// utterance, then one batched prefill and one batched step loop for all prompts together.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "arch/granite/graphs.h"
#include "arch/granite/output.h"
#include "arch/granite/prompt.h"
#include "arch/granite/run_common.h"
#include "core/base/log.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/causal_lm/gated_prefill.h"
#include "nn/compute_scratch.h"
#include "nn/granite/encoder.h"

namespace vocrit::granite {
namespace {

using namespace detail;

// Carries one utterance through all phases. The status starts as an invalid argument, so an entry
// that is skipped for null or empty samples reports that without further code.
struct Item {
    // Set after all length checks have passed; the later phases treat an item without it as an
    // idle row.
    bool ready = false;
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    std::vector<float> feats;
    // Zero or less means no usable features, and the encoder loop skips the item.
    int frames = 0;
    std::vector<float> embd;
    int n_audio = 0;
    std::vector<int> prompt;
    int n_text = 0;
    bool too_long = false;  // refused below from its sample count: no features, no encoder
};

}  // namespace

// Sends each utterance through run, so each has its own prompt, keyword fitting and cache sizing.
vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params) {
    return vocrit::run_batch_serial(session, samples, counts, n,
                                    [&](const float * x, int k) { return run(session, x, k, params); });
}

// Failures of single utterances land in their own result entry, while a failure of a shared step
// ends the whole call. Results are appended at the end, in input order, one per utterance.
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int count,
                        const vocrit_run_params * params) {
    auto * s = static_cast<GraniteSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || count <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto * m = static_cast<const GraniteModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || m->mel == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    debug::init();
    // The batched graphs below are built with flash attention switched on, so a session without it
    // takes the serial path. So do single utterances and debug runs, whose tensor dumps are made
    // in run.
    if (!s->dec_flash || count == 1 || debug::enabled()) {
        return run_batch_serial(s, samples, n_samples, count, params);
    }
    const GraniteHParams & hp = m->hparams;
    const int G = context_size(s, m);
    std::vector<int> prefix, suffix;
    size_t n_keyword_tokens = 0;
    // One prompt is shared by all utterances, so its keyword budget ignores the audio. Whether the
    // keywords fit beside each utterance's audio is tested later against n_keyword_tokens.
    vocrit_status st = build_granite_affixes(*m, params, G - k_prompt_reserve, prefix, suffix, &n_keyword_tokens);
    if (st != VOCRIT_OK) return st;

    std::vector<Item> items(static_cast<size_t>(count));
    int64_t t0 = now_us();
    const int n_threads = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    // Each worker writes to its own item and just reads the shared prompt and model, so no lock is
    // needed.
    parallel_for_all(count, n_threads, [&](int i) {
        Item & it = items[static_cast<size_t>(i)];
        if (samples[i] == nullptr || n_samples[i] <= 0) return false;
        // Too long from its sample count: refused below without features.
        const int expected = granite_common::stacked_frames_for(*m->mel, n_samples[i]);
        // Uses the same sum as the later prompt check, in 64 bits, so audio marked here is certain
        // to be refused there unless the batch goes serial first.
        const int64_t need = static_cast<int64_t>(audio_tokens_for(hp, expected)) +
                             static_cast<int64_t>(prefix.size() + suffix.size()) + k_output_floor;
        if (expected > 0 && need > G) {
            it.frames = expected;
            it.too_long = true;
            return true;
        }
        // One thread per call, because the parallelism is already spread across utterances.
        return compute_mel_encoder_input(*m->mel, samples[i], n_samples[i], 1, it.feats, it.frames) == VOCRIT_OK;
    });
    const int64_t mel_us = now_us() - t0;
    // Runs after the workers have finished, so these messages come out one at a time and in
    // utterance order.
    for (int i = 0; i < count; ++i) {
        if (items[static_cast<size_t>(i)].frames <= 0 && samples[i] != nullptr && n_samples[i] > 0) {
            // The encoder stacks Mel frames in pairs: it needs two.
            const std::string who = "granite run_batch: utterance " + std::to_string(i);
            m->mel->too_short(who.c_str(), static_cast<size_t>(n_samples[i]), 2);
        }
    }

    int64_t enc_us = 0;
    for (int i = 0; i < count; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        // Nothing has been added to batch_results at this point, so an abort leaves no partial set
        // behind.
        if (s->abort_requested()) {
            return VOCRIT_ERR_ABORTED;
        }
        if (it.frames <= 0) continue;
        const int n_est = audio_tokens_for(hp, it.frames);
        // Catches audio that does not fit even without any text, which is why the message reports
        // 0 prompt tokens.
        if (static_cast<int64_t>(n_est) + k_output_floor > G) {
            it.status = VOCRIT_ERR_AUDIO_TOO_LONG;
            log_msg(VOCRIT_LOG_ERROR,
                    "granite run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
                    "room for output within the %d-token context (need %d). Shorten the audio (see "
                    "vocrit_capabilities.max_audio_ms) or split it.",
                    i, n_est, 0, G, n_est + k_output_floor);
            continue;
        }
        // The estimate stands in for the encoder's count. The item still passes the keyword test
        // below, so when shared keywords are what makes it too long, the serial path can give it a
        // shorter list.
        if (it.too_long) {
            it.n_audio = n_est;
        } else {
            // Each failure is logged where it happens and kept as this utterance's status.
            st = encode_one(s, m, it.feats, it.frames, "granite encode_one", enc_us);
            if (st != VOCRIT_OK) {
                it.status = st;
                continue;
            }
            // Copied out because the next encode_one call overwrites the session's embeddings.
            it.embd = s->audio_embd;
            it.n_audio = s->n_audio;
        }
        // Clamped at zero before the unsigned cast, since a negative room would turn into a huge
        // one. With 4000 tokens after the reserve and 3900 of audio, 100 are left, so 120 keyword
        // tokens send the whole batch down the serial path.
        if (static_cast<size_t>(std::max(G - k_prompt_reserve - it.n_audio, 0)) < n_keyword_tokens) {
            // The keywords do not fit this utterance: each one gets its own prompt.
            return run_batch_serial(s, samples, n_samples, count, params);
        }
        // Same layout as in run: prefix, one zero per audio token, suffix.
        it.prompt = prefix;
        it.prompt.insert(it.prompt.end(), static_cast<size_t>(it.n_audio), 0);
        it.prompt.insert(it.prompt.end(), suffix.begin(), suffix.end());
        it.n_text = static_cast<int>(prefix.size() + suffix.size());
        const int T = static_cast<int>(it.prompt.size());
        if (T + k_output_floor > G) {
            log_msg(VOCRIT_LOG_ERROR,
                    "granite run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
                    "room for output within the %d-token context (need %d). Shorten the audio (see "
                    "vocrit_capabilities.max_audio_ms) or split it.",
                    i, it.n_audio, it.n_text, G, T + k_output_floor);
            it.status = VOCRIT_ERR_AUDIO_TOO_LONG;
            continue;
        }
        // The OK status is provisional; the stop reason of the step loop can still replace it.
        it.ready = true;
        it.status = VOCRIT_OK;
    }

    // The graphs need one common shape, so the longest prompt and the largest audio count among
    // the ready items set it.
    int Tm = 0, Am = 0, n_ready = 0;
    for (const Item & it : items) {
        if (!it.ready) continue;
        Tm = std::max(Tm, static_cast<int>(it.prompt.size()));
        Am = std::max(Am, it.n_audio);
        ++n_ready;
    }
    // The call succeeds even if each utterance was refused; the individual statuses tell why.
    // Returning here also guarantees that n_ready is not zero in the divisions below.
    if (n_ready == 0) {
        for (const Item & it : items) {
            vocrit_session::ResultSet r;
            r.status = it.status;
            s->batch_results.push_back(std::move(r));
        }
        return VOCRIT_OK;
    }
    // One budget serves the whole batch, predicted from the longest audio. Prompts differ just in
    // their audio count, so the longest prompt belongs to the same utterance, and G - Tm keeps it
    // inside the context.
    const int B = std::max(std::min(std::max(granite_predicted_tokens(*m, params, std::max(Am, 1)), k_output_floor),
                                    G - Tm),
                           0);
    const int N = causal_lm::pow2_capacity(Tm + B, G);

    // Reuse needs an exact match of rows and capacity, since the graphs are built for these sizes.
    // Clearing removes the keys and values of the previous batch.
    if (s->kv_batched.k != nullptr && s->batched_n_seq == count && s->batched_n_ctx == N) {
        ggml_backend_buffer_clear(s->kv_batched.buffer, 0);
    } else {
        s->kv_batched.free();
        // Zeroed before the allocation, so a failure cannot leave sizes that describe a freed
        // cache; the real values are stored after success.
        s->batched_n_seq = s->batched_n_ctx = 0;
        if (!causal_lm::kv_init_batched(s->kv_batched, s->backends.empty() ? m->plan.primary : s->backends.front(), N,
                                        hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, count, kv_type(s))) {
            log_msg(VOCRIT_LOG_ERROR,
                    "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) \xE2\x80\x94 out of "
                    "memory.",
                    N, count);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        s->batched_n_seq = count;
        s->batched_n_ctx = N;
    }
    st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;

    // Prefill of all prompts, padded to the longest.
    if (nn::reset_compute_ctx(*s, 64) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite run_batch: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // Built for all count rows, idle ones included, so that row i remains utterance i in the
    // cache, the outputs and the results.
    BatchedPrefillGraph pg = build_prefill_graph_batched(s->ctx, m->weights, hp, s->kv_batched, Tm, Am, count, true);
    if (pg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, pg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "granite run_batch: batched prefill graph allocation failed \xE2\x80\x94 out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    std::vector<causal_lm::GatedPrompt> seqs(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const Item & it = items[static_cast<size_t>(i)];
        // Holds pointers into items, which therefore must not be resized before the upload. The
        // last value is the position where the audio starts, the same for each row because the
        // prefix is shared.
        seqs[static_cast<size_t>(i)] = {it.ready, &it.prompt, &it.embd, it.n_audio, nullptr,
                                        static_cast<int>(prefix.size())};
    }
    (void) causal_lm::upload_gated_prefill({pg.input_ids, pg.audio_rows, pg.keep, pg.positions, pg.mask, pg.rows,
                                            pg.last_pos},
                                           Tm, hp.dec_hidden_size, seqs);
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    t0 = now_us();
    ggml_status gs = compute_graph(s->sched, pg.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "granite run_batch: batched prefill compute failed (%d)", static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    const int64_t prefill_us = now_us() - t0;
    std::vector<int32_t> first(static_cast<size_t>(count));
    // Read now because the context that holds this graph is reset before the step graph is built.
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, ggml_nbytes(pg.argmax));

    causal_lm::StepBatchedState state;
    std::vector<std::vector<int>> outs(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const Item & it = items[static_cast<size_t>(i)];
        // Idle rows get neutral values to keep the indices aligned, and their output list stays
        // empty.
        state.active.push_back(it.ready ? 1 : 0);
        state.tokens.push_back(it.ready ? first[static_cast<size_t>(i)] : 0);
        // Counts the utterance's own prompt and not the padded length: with prompts of 500 and 700
        // tokens, the shorter row goes on at position 500.
        state.positions.push_back(it.ready ? static_cast<int32_t>(it.prompt.size()) : 0);
        // The prefill's token is already part of the answer, so the list starts with it; if it is
        // the end token, it is removed when the text is decoded.
        if (it.ready) outs[static_cast<size_t>(i)].push_back(first[static_cast<size_t>(i)]);
    }

    // Discards the prefill graph; its tensors in pg must not be touched from here on.
    if (nn::reset_compute_ctx(*s, 32) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite run_batch: step compute context allocation failed \xE2\x80\x94 out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    causal_lm::StepBatchedIO io = build_step_graph_batched(s->ctx, m->weights, hp, s->kv_batched, N, count, true);
    if (io.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, io.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "granite run_batch: batched step graph allocation failed \xE2\x80\x94 out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    causal_lm::StepLoopStats stats;
    std::vector<char> reasons;
    // Hands the loop the session's abort test and the flag that records an abort; both point into
    // the session, which outlives the call.
    AbortHook abort{[s] { return s->abort_requested(); }, &s->aborted};
    st = causal_lm::run_batched_step_loop(abort, s->sched, &s->cpu_threads, io, count, N, hp.eos_token_id, B, state, outs, &stats,
                                          &reasons);
    // A failure or abort inside the loop concerns all rows, so no per-utterance result is stored.
    if (st != VOCRIT_OK) return st;

    if (env::flag("VOCRIT_PERF_DEBUG")) {
        size_t longest = 0;
        // The logged step number is the longest token list, which includes the token from the
        // prefill.
        for (const auto & o : outs) longest = std::max(longest, o.size());
        const double loop_ms = stats.elapsed_us / 1000.0;
        log_msg(VOCRIT_LOG_DEBUG,
                "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                count, N, static_cast<int>(longest), Tm, std::max(Am, 1), mel_us / 1000.0, enc_us / 1000.0, count,
                prefill_us / 1000.0, loop_ms, stats.steps > 0 ? loop_ms / stats.steps : 0.0);
    }

    for (int i = 0; i < count; ++i) {
        const Item & it = items[static_cast<size_t>(i)];
        vocrit_session::ResultSet r;
        r.status = it.status;
        if (it.ready) {
            std::vector<int> & toks = outs[static_cast<size_t>(i)];
            // Unlike decode_one, the lists here can end with the end token, which must not reach
            // the text.
            if (!toks.empty() && toks.back() == hp.eos_token_id) toks.pop_back();
            const std::string text = m->tok.decode(toks.data(), static_cast<int>(toks.size()));
            // Fills this record instead of the session, through the same template that run uses,
            // so both paths read tags alike.
            finalize_granite_result(m, params, text, duration_ms(m, n_samples[i]), r);
            r.has_result = true;
            r.status = VOCRIT_OK;
            // The bounds check covers a reasons list shorter than the batch; 0 then means no
            // special stop.
            const char reason = i < static_cast<int>(reasons.size()) ? reasons[static_cast<size_t>(i)] : 0;
            // Both stop reasons keep the decoded text and change the status; the session flag is
            // raised if at least one utterance stopped this way.
            if (reason == causal_lm::kStopRepetition) {
                r.status = VOCRIT_ERR_OUTPUT_REPETITION;
                s->truncated = true;
            } else if (reason == causal_lm::kStopLimit) {
                r.status = VOCRIT_ERR_OUTPUT_TRUNCATED;
                s->truncated = true;
            }
            // The phases were timed for the batch as a whole, so each ready utterance gets an
            // equal share: 90 ms of features over 3 ready ones is 30 ms each, whatever their
            // lengths.
            r.mel_us = mel_us / n_ready;
            r.encode_us = enc_us / n_ready;
            r.decode_us = stats.elapsed_us / n_ready;
        }
        // Pushed for refused utterances too, so index i in the results matches index i in the
        // input.
        s->batch_results.push_back(std::move(r));
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::granite
