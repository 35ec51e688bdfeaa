// Batched recognition: every utterance encoded in turn, then one batched prefill and the
// shared batched step loop over a batched cache.
#include <algorithm>
#include <cmath>

#include "arch/moss/decode.h"
#include "arch/moss/graphs.h"
#include "core/base/log.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/audio_lm/batched.h"
#include "text/prompting.h"

namespace vocrit::moss {
namespace {

// One lane of the batch. A failed utterance keeps its lane, so index i means the same utterance in
// samples, seqs, starts and the result callbacks. The default status already fits null or empty
// audio, which the loops skip without setting anything.
struct Utterance {
    std::vector<float> embeddings;
    int T_enc = 0;
    std::vector<int> prompt;
    std::vector<int64_t> audio_pos;
    bool ok = false;
    int32_t status = VOCRIT_ERR_INVALID_ARG;
};

}  // namespace

// Works from sample counts first, so every switch to serial runs happens before anything is
// encoded. After that, a refused or failed utterance loses only its own lane, while an abort or a
// failure in the shared cache, graph or backend ends the whole call.
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * p) {
    MossSession * s = nullptr;
    const MossModel * m = nullptr;
    if (const vocrit_status st = audio_lm::open_batch(session, samples, n_samples, n, &MossModel::mel, s, m);
        st != VOCRIT_OK) {
        return st;
    }
    if (audio_lm::batch_runs_serially(s->dec_flash, n)) {
        return vocrit::run_batch_serial(s, samples, n_samples, n, p, run);
    }
    const MossHParams & hp = m->hparams;
    const int limit = usable_ctx(*s, hp);
    const int stored = (int) hp.prompt_suffix_tokens.size();
    std::vector<int> suffix;
    int used = 0;
    // This budget leaves out the audio, which differs per utterance, so it is an upper bound that
    // the loop below tests for each one. All lanes share the one suffix.
    if (moss_prompt_suffix(*m, p, limit - (int) hp.prompt_prefix_tokens.size() - stored - k_generation_reserve, suffix,
                           used) != VOCRIT_OK) {
        return vocrit::run_batch_serial(s, samples, n_samples, n, p, run);
    }
    // Pre-check with the prompts the batch would build: a run would fit fewer terms, or prefill
    // in chunks, so such a batch goes through the runs instead. The audio is counted as its
    // encoding will count it, chunk by chunk.
    const int S = causal_lm::prefill_chunk_size();
    for (int i = 0; i < n; ++i) {
        if (samples[i] == nullptr || n_samples[i] <= 0) continue;
        const int T = audio_tokens_for_samples(n_samples[i], hp);
        std::vector<int> prompt;
        std::vector<int64_t> pos;
        build_prompt_tokens(hp, T, prompt, pos, &suffix);
        // Room a single run would have for terms, counted with the stored suffix in place of the
        // hotword one. With a limit of 4096, a prompt of 1000, a suffix of 60 and a stored one of
        // 40, own is 4096 - 256 - 980 = 2860.
        const int own = std::max(0, limit - k_generation_reserve - ((int) prompt.size() - (int) suffix.size() + stored));
        if (own < used) return vocrit::run_batch_serial(s, samples, n_samples, n, p, run);
        if ((int) prompt.size() > S) {
            log_msg(VOCRIT_LOG_DEBUG,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                    "prefill can chunk",
                    i, prompt.size(), S);
            return vocrit::run_batch_serial(s, samples, n_samples, n, p, run);
        }
    }

    std::vector<Utterance> u((size_t) n);
    int T_max = 0, T_enc_max = 0;
    bool any = false;
    for (int i = 0; i < n; ++i) {
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        Utterance & x = u[(size_t) i];
        if (samples[i] == nullptr || n_samples[i] <= 0) continue;
        // Too long from its sample count: refused without its encoder.
        build_prompt_tokens(hp, audio_tokens_for_samples(n_samples[i], hp), x.prompt, x.audio_pos, &suffix);
        if (limit < (int64_t) x.prompt.size() + k_generation_reserve) {
            x.status = VOCRIT_ERR_AUDIO_TOO_LONG;
            continue;
        }
        int64_t mel_us = 0, enc_us = 0;
        const vocrit_status st =
            encode_one(*s, *m, samples[i], n_samples[i], false, x.embeddings, x.T_enc, mel_us, enc_us);
        if (st != VOCRIT_OK) {
            x.status = st;
            continue;
        }
        build_prompt_tokens(hp, x.T_enc, x.prompt, x.audio_pos, &suffix);
        // The real T_enc replaces the estimate, so both limits are tested again. The batched
        // prefill is one graph without chunks, hence the test on S.
        if (limit < (int64_t) x.prompt.size() + k_generation_reserve || (int) x.prompt.size() > S) {
            x.status = VOCRIT_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.ok = true;
        x.status = 0;
        any = true;
        T_max = std::max(T_max, (int) x.prompt.size());
        T_enc_max = std::max(T_enc_max, x.T_enc);
    }
    if (!any) {
        for (const Utterance & x : u) s->batch_results.push_back(causal_lm::status_result(x.status));
        return VOCRIT_OK;
    }
    // Token budget shared by the lanes: T_enc_max = 400 gives 800 + 128 = 928, and T_enc_max = 40
    // gives the floor of 256. The second bound keeps T_max + G within limit, and accepted prompts
    // have left at least 256 tokens there.
    const int G = std::max(0, std::min(std::max(2 * T_enc_max, 128) + 128, limit - T_max));
    const int K = qwen_decoder::pow2_capacity(T_max + G, limit);
    // The cache gets n lanes, failed ones included, because the graph builders refuse a cache
    // whose n_batch differs from their lane count.
    if (!audio_lm::make_batched_kv(*s, hp, n, K)) {
        log_msg(VOCRIT_LOG_ERROR, "moss run_batch: batched KV allocation failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }

    if (nn::reset_compute_ctx(*s, 32) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const MossPrefillGraphBatched pg = build_prefill_graph_batched(s->ctx, m->decoder, s->kv_batched, T_max, n, true);
    if (pg.graph == nullptr || pg.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (ensure_sched(*s) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    // The scheduler has to drop its previous allocation before another graph is allocated on it.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, pg.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
    std::vector<audio_lm::GatedPrompt> seqs((size_t) n);
    for (int i = 0; i < n; ++i) {
        const Utterance & x = u[(size_t) i];
        // The entries point into u, so u must not be resized before the upload is done.
        seqs[(size_t) i] = {x.ok, &x.prompt, &x.embeddings, (int) x.audio_pos.size(), &x.audio_pos, 0};
    }
    (void) audio_lm::upload_gated_prefill(pg, T_max, hp.dec_hidden_size, seqs);
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    if (compute_graph(s->sched, pg.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
    std::vector<int32_t> first((size_t) n, 0);
    // The read is sized by the tensor, so argmax may hold no more than one 32-bit id per lane.
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, ggml_nbytes(pg.argmax));

    std::vector<causal_lm::BatchedStart> starts((size_t) n);
    for (int i = 0; i < n; ++i) {
        const Utterance & x = u[(size_t) i];
        // Each lane goes on from its own prompt length and not from T_max, since prompts in a
        // batch differ in length.
        starts[(size_t) i] = {x.ok, x.ok ? first[(size_t) i] : 0, (int32_t) x.prompt.size()};
    }
    // The batch keeps no timings of its own.
    audio_lm::BatchedTail tail;
    tail.n_kv = K;
    tail.eos_id = hp.eos_token_id;
    tail.budget = G;
    tail.with_times = false;
    return audio_lm::run_batched_steps(
        *s, [&](ggml_context * ctx) { return build_step_graph_batched(ctx, m->decoder, s->kv_batched, K, n, true); },
        tail, starts, [&](int i) { return u[(size_t) i].status; },
        [&](int i, std::vector<int> & tokens) { return finalize_utterance(*m, p, tokens, n_samples[i]); });
}

}  // namespace vocrit::moss
