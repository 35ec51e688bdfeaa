// Batched recognition: parallel features, one encoder graph, one prefill graph and the shared
// batched step loop for all clips.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "arch/qwen3_asr/decode.h"
#include "arch/qwen3_asr/graphs.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/audio_lm/batched.h"
#include "nn/qwen_decoder/greedy.h"

namespace vocrit::qwen3_asr {
namespace {

// Working state of one utterance. A clip keeps its index from input to result, and a failed one
// keeps its slot, so index i means the same clip in the mel buffer, the mask, the encoder output
// and the decoder batch.
struct Clip {
    bool valid = false;  // features computed, fits the context, encoded
    int32_t status = 0;
    std::vector<float> mel;
    int n_mels = 0;
    int n_frames = 0;
    EncoderTiming timing;
    std::vector<float> enc_out;
    int T_enc = 0;
    std::vector<int> prompt;
    int prompt_len = 0;
    // Index in prompt of the first audio placeholder, or 0 when there is none.
    int prefix_len = 0;
};

// Features of every clip in parallel (one front-end thread each), then the clip's geometry.
// A clip whose features fail keeps the front-end's status, one without a chunk 4, one without
// samples 1. A clip whose prompt of `fixed` tokens around its audio cannot fit the n_ctx-token
// context gets its frame count from its sample count and no features: it is refused unencoded.
void compute_features(QwenAsrSession * s, const QwenAsrModel * m, const float * const * samples,
                      const int * n_samples, int fixed, int n_ctx, std::vector<Clip> & clips, int64_t & mel_us) {
    const int n = (int) clips.size();
    const int64_t t0 = now_us();
    const int threads = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    // Each worker writes only clips[i], so the pass needs no lock. The lambda returns true on
    // failure too: the outcome of a clip travels in its status and valid fields.
    parallel_for_all(n, threads, [&](int i) {
        Clip & c = clips[(size_t) i];
        if (samples[i] == nullptr || n_samples[i] < 1) {
            c.status = VOCRIT_ERR_INVALID_ARG;
            return true;
        }
        const int expected = m->mel->frames_out_for((size_t) n_samples[i]);
        if (expected >= 1) {
            const EncoderTiming timing = compute_encoder_timing(expected, m->hparams);
            // The sum is taken in 64 bits so that a huge clip cannot wrap it. With fixed = 20 and
            // n_ctx = 4096, 3820 audio tokens give 4096 and go on to the front-end, while 3821
            // give 4097 and stop here. valid is set although mel stays empty, because run_batch
            // must still reach its own length checks, which either refuse the clip or send the
            // batch to the serial path.
            if (timing.n_chunks >= 1 && (int64_t) fixed + timing.tokens_total + k_generation_reserve > n_ctx) {
                c.n_frames = expected;
                c.status = VOCRIT_OK;
                c.valid = true;
                return true;
            }
        }
        const vocrit_status st = m->mel->compute(samples[i], (size_t) n_samples[i], c.mel, c.n_mels, c.n_frames, 1, 0);
        c.status = st;
        c.valid = st == VOCRIT_OK;
        return true;
    });
    mel_us += now_us() - t0;
    for (int i = 0; i < n; ++i) {
        if (!clips[(size_t) i].valid && samples[i] != nullptr && n_samples[i] >= 1) {
            const std::string who = "qwen3_asr run_batch: utterance " + std::to_string(i);
            m->mel->too_short(who.c_str(), (size_t) n_samples[i]);
        }
    }
    for (Clip & c : clips) {
        if (!c.valid) continue;
        c.timing = compute_encoder_timing(c.n_frames, m->hparams);
        // No chunk means that the window is out of range or that there are no frames.
        if (c.timing.n_chunks < 1) {
            c.valid = false;
            c.status = VOCRIT_ERR_GGUF_LOAD;
        }
        c.T_enc = c.timing.tokens_total;
    }
}

// One encoder graph over every valid clip; each gets the first T_enc rows of its slice.
vocrit_status encode_all_batched(QwenAsrSession * s, const QwenAsrModel * m, std::vector<Clip> & clips,
                                 int64_t & enc_us) {
    const QwenAsrHParams & hp = m->hparams;
    const int n = (int) clips.size();
    int n_chunks_max = 1;
    bool any = false;
    for (const Clip & c : clips) {
        if (c.valid) {
            any = true;
            n_chunks_max = std::max(n_chunks_max, c.timing.n_chunks);
        }
    }
    // With nothing to encode this is still success, so run_batch goes on and the per-clip statuses
    // reach run_prompted_batch.
    if (!any) return VOCRIT_OK;
    if (nn::reset_compute_ctx(*s, 16) != VOCRIT_OK) return VOCRIT_ERR_OUT_OF_MEMORY;
    const QwenAsrEncoderGraphBatched g = build_encoder_graph_batched(s->ctx, m->weights, hp, n_chunks_max, n, s->enc_flash);
    if (g.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (nn::ensure_sched(*s, s->cpu) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    ggml_backend_sched_reset(s->sched);
    // Inputs have no memory until the graph is allocated, so every ggml_backend_tensor_set below
    // has to come after this call.
    if (!vocrit::alloc_graph(s->sched, g.graph)) return VOCRIT_ERR_OUT_OF_MEMORY;

    const int chunk_len = 2 * hp.enc_n_window;
    const size_t per_chunk = (size_t) hp.enc_num_mel_bins * chunk_len;
    // Zero filled, so refused clips and the chunks a short clip lacks are plain padding. With
    // n_chunks_max = 3, clip 1 starts at chunk 3; if it has two chunks it fills 3 and 4, and chunk
    // 5 stays zero.
    std::vector<float> mel((size_t) n * n_chunks_max * per_chunk, 0.0f);
    std::vector<float> packed;
    for (int i = 0; i < n; ++i) {
        const Clip & c = clips[(size_t) i];
        if (!c.valid) continue;
        pack_mel_chunks(c.mel, hp.enc_num_mel_bins, c.n_frames, c.timing, packed);
        std::copy(packed.begin(), packed.end(), mel.begin() + (ptrdiff_t) ((size_t) i * n_chunks_max * per_chunk));
    }
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, g.tokens_per_chunk, 10000.0);
    ggml_backend_tensor_set(g.pos_emb_in, pe.data(), 0, ggml_nbytes(g.pos_emb_in));
    const size_t tpu = (size_t) g.tokens_per_utt;
    // Additive attention mask, one tpu x tpu square per clip: -INFINITY blocks a column, 0 opens
    // it. A clip with T_enc = 30 of tpu = 39 opens columns 0 to 29 in all its rows, so padding is
    // never attended to.
    std::vector<float> mask(tpu * tpu * (size_t) n, -INFINITY);
    for (int i = 0; i < n; ++i) {
        const Clip & c = clips[(size_t) i];
        // At least one column is open in each row, even for a refused clip: a softmax over a row
        // of -INFINITY alone gives NaN.
        const size_t open = (size_t) std::max(c.valid ? c.T_enc : 1, 1);
        for (size_t r = 0; r < tpu; ++r) {
            std::fill_n(mask.begin() + (ptrdiff_t) (((size_t) i * tpu + r) * tpu), std::min(open, tpu), 0.0f);
        }
    }
    if (g.attn_mask_in->type == GGML_TYPE_F16) {
        const std::vector<ggml_fp16_t> h = qwen_decoder::to_f16(mask);
        ggml_backend_tensor_set(g.attn_mask_in, h.data(), 0, ggml_nbytes(g.attn_mask_in));
    } else {
        ggml_backend_tensor_set(g.attn_mask_in, mask.data(), 0, ggml_nbytes(g.attn_mask_in));
    }
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    // Only the compute is timed; graph building and copies show up in run_batch's enc_pass
    // instead.
    const int64_t t0 = now_us();
    if (compute_graph(s->sched, g.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
    enc_us += now_us() - t0;
    std::vector<float> out((size_t) ggml_nelements(g.out));
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    const size_t D = (size_t) hp.enc_output_dim;
    for (int i = 0; i < n; ++i) {
        Clip & c = clips[(size_t) i];
        if (!c.valid) continue;
        // A clip's real tokens come first in its slice, since only its last chunk can be short and
        // the blank chunks follow it. Rows from T_enc on are padding and are dropped.
        const auto first = out.begin() + (ptrdiff_t) ((size_t) i * tpu * D);
        c.enc_out.assign(first, first + (ptrdiff_t) ((size_t) c.T_enc * D));
    }
    return VOCRIT_OK;
}

}  // namespace

// Works in fixed stages: shared hint and system tokens, features, per-clip prompts, encoder, then
// prefill and steps. A bad clip ends only itself, through its status, while a failure of the
// shared encoder graph ends the call. The serial path takes over when the clips cannot share one
// system context.
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params) {
    QwenAsrSession * s = nullptr;
    const QwenAsrModel * m = nullptr;
    if (const vocrit_status st = audio_lm::open_batch(session, samples, n_samples, n, &QwenAsrModel::mel, s, m);
        st != VOCRIT_OK) {
        return st;
    }
    if (audio_lm::batch_runs_serially(s->dec_flash, n)) {
        return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
    }
    const QwenAsrHParams & hp = m->hparams;

    std::vector<int> hint;
    // An empty language string counts as no hint.
    const bool with_hint = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    if (with_hint && encode_language_prefix(m->tok, params->language, hint) != VOCRIT_OK) {
        return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
    }
    const int H = (int) hint.size();
    const int n_ctx = usable_ctx(*s, hp);
    std::vector<int> system;
    // 271 is k_fixed_prompt_tokens (15) plus k_generation_reserve (256). The context is fitted as
    // if there were no audio: n_ctx = 4096 and H = 5 leave 3820 tokens. Each clip is checked
    // against this shared result below.
    if (encode_system_context(m->tok, params, std::max(0, n_ctx - H - 271), system) != VOCRIT_OK) {
        return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
    }
    const int S = (int) system.size();

    std::vector<Clip> clips((size_t) n);
    int64_t mel_us = 0, enc_us = 0;
    std::vector<int> no_audio;
    {
        std::vector<int64_t> audio_pos;
        // A prompt built for zero audio tokens gives the length that each clip pays besides its
        // audio.
        build_prompt_tokens(hp, m->chat, 0, system, with_hint ? &hint : nullptr, no_audio, audio_pos);
    }
    compute_features(s, m, samples, n_samples, (int) no_audio.size(), n_ctx, clips, mel_us);
    // Prompts follow from the geometry, so clips that cannot fit are dropped before encoding.
    for (int i = 0; i < n; ++i) {
        Clip & c = clips[(size_t) i];
        if (!c.valid) continue;
        // The shared context must also fit what this clip's audio leaves over. With n_ctx = 4096,
        // H = 5 and T_enc = 3000 there is room for 820 tokens, so S = 900 sends the whole batch to
        // the serial path. When S is 0 the clamp keeps this test false, and an overlong clip falls
        // through to the check below.
        if (std::max(0, n_ctx - 271 - H - c.T_enc) < S) {
            return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
        }
        std::vector<int64_t> audio_pos;
        build_prompt_tokens(hp, m->chat, c.T_enc, system, with_hint ? &hint : nullptr, c.prompt, audio_pos);
        c.prompt_len = (int) c.prompt.size();
        c.prefix_len = audio_pos.empty() ? 0 : (int) audio_pos.front();
        if ((int64_t) c.prompt_len + k_generation_reserve > n_ctx) {
            log_msg(VOCRIT_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                    "%d-token context. See vocrit_capabilities.max_audio_ms.",
                    i, c.T_enc, c.prompt_len - c.T_enc, n_ctx);
            c.valid = false;
            c.status = VOCRIT_ERR_AUDIO_TOO_LONG;
            c.mel.clear();
        }
    }
    const int64_t t_enc0 = now_us();
    vocrit_status st = encode_all_batched(s, m, clips, enc_us);
    if (st != VOCRIT_OK) return st;
    // mel_us is added because the feature pass ran before t_enc0.
    const int64_t enc_pass = now_us() - t_enc0 + mel_us;

    std::vector<qwen_decoder::BatchedPrompt> seqs((size_t) n);
    for (int i = 0; i < n; ++i) {
        const Clip & c = clips[(size_t) i];
        // Takes addresses inside clips, which therefore must not be resized or moved until the
        // batch has run.
        seqs[(size_t) i] = {c.valid, &c.prompt, &c.enc_out, c.T_enc, c.prefix_len};
    }
    audio_lm::PromptedBatch batch;
    batch.n_ctx = n_ctx;
    batch.mel_us = mel_us;
    batch.encode_us = enc_us;
    batch.budget = [&](int T_enc_max, int T_prompt_max) {
        return generation_budget(*m, T_enc_max, T_prompt_max, n_ctx);
    };
    // Prefill and steps share s->kv_batched, with the same n: the steps continue from the keys and
    // values that the prefill stored.
    batch.prefill = [&](ggml_context * ctx, int T_prompt_max, int T_enc_max) {
        return build_prefill_graph_batched(ctx, m->decoder, s->kv_batched, T_prompt_max, T_enc_max, n, s->dec_flash);
    };
    batch.step = [&](ggml_context * ctx, int n_kv) {
        return build_step_graph_batched(ctx, m->decoder, s->kv_batched, n_kv, n, s->dec_flash);
    };
    audio_lm::PromptedBatchReport run;
    st = audio_lm::run_prompted_batch(
        *s, hp, "qwen3_asr", seqs, batch, [&](int i) { return clips[(size_t) i].status; },
        [&](int i, std::vector<int> & tokens) { return finalize_utterance(*m, tokens, with_hint, n_samples[i]); },
        &run);
    if (st != VOCRIT_OK || run.active == 0) return st;
    if (env::flag("VOCRIT_PERF_DEBUG")) {
        log_msg(VOCRIT_LOG_DEBUG,
                "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n"
                "  enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n"
                "  prefill_pass=%.1fms (1 batched graph: build/sched/compute/readback)\n"
                "  step_loop=%.1fms (%.2fms/step)",
                n, run.active, run.n_kv, run.stats.steps, run.active, enc_pass / 1000.0, mel_us / 1000.0,
                enc_us / 1000.0, run.prefill_wall_us / 1000.0, run.stats.elapsed_us / 1000.0,
                run.stats.steps > 0 ? run.stats.elapsed_us / 1000.0 / run.stats.steps : 0.0);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::qwen3_asr
