// Batched recognition: parallel front-ends, encoder and adaptor per utterance, one padded
// prefill graph and the shared batched step loop; the serial driver wherever that path cannot
// be taken.
#include <algorithm>
#include <chrono>

#include "arch/funasr_nano/decode.h"
#include "arch/funasr_nano/graphs.h"
#include "arch/funasr_nano/prompt.h"
#include "core/base/log.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/causal_lm/batched_greedy.h"
#include "nn/qwen_decoder/greedy.h"

namespace vocrit::funasr_nano {
namespace {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Utterance {
    bool ok = false;
    int32_t status = VOCRIT_ERR_INVALID_ARG;
    std::vector<float> features;
    int T = 0;
    std::vector<float> audio;  // the first T_audio rows of the adaptor output
    int T_audio = 0;
    std::vector<int32_t> prompt;
    int prompt_len = 0;
    int audio_offset = 0;
};

// The batched cache for n sequences of n_kv positions: cleared when it was made for exactly
// this shape, else made anew.
vocrit_status prepare_batched_cache(FunAsrNanoSession & s, const FunAsrNanoHParams & hp, int n, int n_kv) {
    if (!causal_lm::reuse_or_make_batched_kv(s.kv_batched, s.kv_batched_n, s.kv_batched_ctx, s.cpu.get(), n, n_kv,
                                             hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                             s.kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
        log_msg(VOCRIT_LOG_ERROR,
                "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                "memory. Lower vocrit_session_params.n_ctx or the batch size.",
                n_kv, n);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    return VOCRIT_OK;
}

// One padded prefill over every utterance; first gets each ok utterance's greedy choice.
vocrit_status prefill_all(FunAsrNanoSession & s, const FunAsrNanoModel & m, const std::vector<Utterance> & utts,
                          int G, int A, std::vector<int32_t> & first) {
    const int n = (int) utts.size();
    if (nn::reset_compute_ctx(s, 32) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const PrefillGraphBatched g = build_prefill_graph_batched(s.ctx, m.decoder, s.kv_batched, G, std::max(A, 1), n,
                                                              s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
    std::vector<qwen_decoder::BatchedPrompt> seqs((size_t) n);
    for (int i = 0; i < n; ++i) {
        const Utterance & u = utts[(size_t) i];
        seqs[(size_t) i] = {u.ok, &u.prompt, &u.audio, u.T_audio, u.audio_offset};
    }
    qwen_decoder::upload_prefill_batched(g, m.hparams.dec_hidden_size, seqs);
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
    first.assign((size_t) n, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, ggml_nbytes(g.argmax));
    return VOCRIT_OK;
}

}  // namespace

vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                               const vocrit_run_params * params) {
    return vocrit::run_batch_serial(session, samples, n_samples, n,
                                    [&](const float * x, int count) { return run(session, x, count, params); });
}

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params) {
    auto * s = static_cast<FunAsrNanoSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const FunAsrNanoModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || m->frontend == nullptr) return VOCRIT_ERR_INVALID_ARG;
    debug::init();
    if (!s->dec_flash || n == 1 || debug::enabled()) return run_batch_serial(s, samples, n_samples, n, params);
    const FunAsrNanoHParams & hp = m->hparams;
    const char * language = params != nullptr ? params->language : nullptr;
    vocrit_status st = check_language(m->tok, language);
    if (st != VOCRIT_OK) return run_batch_serial(s, samples, n_samples, n, params);
    const bool use_itn = resolve_use_itn(m, params);
    const int n_ctx = usable_ctx(*s, hp);

    prompting::FittedPrompt fitted;
    if (fit_hotwords(m->tok, params, n_ctx - k_hotword_reserve, "funasr_nano run_batch", fitted) != VOCRIT_OK) {
        return run_batch_serial(s, samples, n_samples, n, params);
    }
    const int n_hotword_tokens = (int) fitted.term_ids.size();

    std::vector<Utterance> utts((size_t) n);
    int64_t t = now_us();
    const int threads = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    parallel_for_all(n, threads, [&](int i) {
        Utterance & u = utts[(size_t) i];
        if (samples[i] == nullptr || n_samples[i] <= 0) return true;
        const int T = m->frontend->compute(samples[i], (size_t) n_samples[i], u.features);
        if (T > 0) u.T = T;
        return true;
    });
    const int64_t mel_us = now_us() - t;
    int64_t enc_us = 0;

    for (int k = 0; k < n; ++k) {
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        Utterance & u = utts[(size_t) k];
        if (u.T == 0) continue;
        s->features.swap(u.features);
        st = encode_audio(*s, *m, u.T, &enc_us);
        s->features.swap(u.features);
        if (st != VOCRIT_OK) {
            u.status = st;  // the status the serial path would give
            continue;
        }
        u.T_audio = compute_fake_token_len(u.T, hp.ad_use_low_frame_rate);
        u.audio.assign(s->adaptor_out.begin(),
                       s->adaptor_out.begin() + (ptrdiff_t) ((size_t) u.T_audio * (size_t) hp.ad_llm_dim));
        if (std::max(n_ctx - k_hotword_reserve - u.T_audio, 0) < n_hotword_tokens) {
            return run_batch_serial(s, samples, n_samples, n, params);
        }
        st = build_funasr_nano_prompt(m->tok, m->chat, fitted.terms_text, language, use_itn, u.T_audio, u.prompt,
                                      u.audio_offset);
        if (st != VOCRIT_OK) {
            u.status = st;
            continue;
        }
        u.prompt_len = (int) u.prompt.size();
        if ((int64_t) u.prompt_len + k_output_reserve > n_ctx) {
            log_msg(VOCRIT_LOG_ERROR,
                    "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                    "for output within the %d-token context (need %d). Shorten the audio (see "
                    "vocrit_capabilities.max_audio_ms) or split it.",
                    k, u.T_audio, u.prompt_len - u.T_audio, n_ctx, u.prompt_len + k_output_reserve);
            u.status = VOCRIT_ERR_AUDIO_TOO_LONG;
            continue;
        }
        u.ok = true;
    }

    int G = 0, A = 0, active = 0;
    for (const Utterance & u : utts) {
        if (!u.ok) continue;
        ++active;
        G = std::max(G, u.prompt_len);
        A = std::max(A, u.T_audio);
    }
    if (active == 0) {
        for (const Utterance & u : utts) s->batch_results.push_back(causal_lm::status_result(u.status));
        return VOCRIT_OK;
    }
    const int budget = generation_budget(*m, A, G, n_ctx);
    const int K = qwen_decoder::pow2_capacity(G + budget, n_ctx);
    if ((st = prepare_batched_cache(*s, hp, n, K)) != VOCRIT_OK) return st;
    std::vector<int32_t> first;
    if ((st = prefill_all(*s, *m, utts, G, A, first)) != VOCRIT_OK) return st;

    if (nn::reset_compute_ctx(*s, 16) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const StepGraphBatched g = build_step_graph_batched(s->ctx, m->decoder, s->kv_batched, K, n, s->dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, g.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;
    configure_sched_n_threads(s->sched, s->n_threads);

    std::vector<causal_lm::BatchedStart> starts((size_t) n);
    for (int i = 0; i < n; ++i) {
        const Utterance & u = utts[(size_t) i];
        starts[(size_t) i] = {u.ok, u.ok ? first[(size_t) i] : 0, u.prompt_len};
    }
    std::vector<std::vector<int>> outputs;
    std::vector<char> reasons;
    causal_lm::StepLoopStats stats;
    st = causal_lm::run_batched_greedy(*s, g.io(), K, hp.eos_token_id, budget, starts, outputs, reasons, &stats);
    if (st != VOCRIT_OK) return st;

    const causal_lm::BatchTimes times{mel_us, enc_us, stats.elapsed_us};
    causal_lm::collect_batch_results(
        *s, starts, reasons, [&](int i) { return utts[(size_t) i].status; },
        [&](int i) { return finalize_utterance(*m, outputs[(size_t) i], n_samples[i]); }, &times);
    return VOCRIT_OK;
}

}  // namespace vocrit::funasr_nano
