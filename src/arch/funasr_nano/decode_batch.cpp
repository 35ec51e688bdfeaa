// Batched recognition: parallel front-ends, encoder and adaptor per utterance, one padded
// prefill graph and the shared batched step loop; the serial driver wherever that path cannot
// be taken.
#include <algorithm>
#include <chrono>
#include <string>

#include "arch/funasr_nano/decode.h"
#include "arch/funasr_nano/graphs.h"
#include "arch/funasr_nano/prompt.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/audio_lm/batched.h"

namespace vocrit::funasr_nano {
namespace {

// Everything one clip needs between the stages of the batch. The default status is what a clip
// reports when it is dropped before encoding, as with a null pointer, no samples or no frames;
// later failures overwrite it.
struct Utterance {
    bool ok = false;
    int32_t status = VOCRIT_ERR_INVALID_ARG;
    std::vector<float> features;
    // Zero marks a clip without usable frames, which the encoder loop skips.
    int T = 0;
    std::vector<float> audio;  // the first T_audio rows of the adaptor output
    int T_audio = 0;
    std::vector<int32_t> prompt;
    int prompt_len = 0;
    // Where the audio rows start within the prompt.
    int audio_offset = 0;
    bool too_long = false;  // refused below from its sample count: no features, no encoder
};

}  // namespace

// Prepares each clip on its own, then decodes the usable ones together. A failure that belongs to
// one clip is stored in its status and the others go on, while a problem with the shared settings
// hands the whole batch to the serial driver.
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params) {
    FunAsrNanoSession * s = nullptr;
    const FunAsrNanoModel * m = nullptr;
    if (const vocrit_status st = audio_lm::open_batch(session, samples, n_samples, n, &FunAsrNanoModel::frontend, s, m);
        st != VOCRIT_OK) {
        return st;
    }
    if (audio_lm::batch_runs_serially(s->dec_flash, n)) {
        return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
    }
    const FunAsrNanoHParams & hp = m->hparams;
    const char * language = params != nullptr ? params->language : nullptr;
    vocrit_status st = check_language(m->tok, language);
    // The serial driver calls run for the clips, so a bad language is reported in the same way as
    // for a single clip.
    if (st != VOCRIT_OK) return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
    const bool use_itn = resolve_use_itn(m, params);
    const int n_ctx = usable_ctx(*s, hp);

    prompting::FittedPrompt fitted;
    // The hotwords are fitted once, as if there were no audio, so that all prompts can share one
    // text. Whether they still fit beside each clip's audio is checked in the encoder loop.
    if (fit_hotwords(m->tok, params, n_ctx - k_hotword_reserve, "funasr_nano run_batch", fitted) != VOCRIT_OK) {
        return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
    }
    const int n_hotword_tokens = (int) fitted.term_ids.size();

    // Every prompt is the same text around its audio: its length without audio tells which
    // utterances cannot fit from their sample counts alone.
    std::vector<int32_t> no_audio;
    int32_t no_audio_offset = 0;
    // If this trial prompt cannot be built, sized stays false and the early length check is
    // skipped; the check on the finished prompt still applies.
    const bool sized = build_funasr_nano_prompt(m->tok, m->chat, fitted.terms_text, language, use_itn, 0, no_audio,
                                                no_audio_offset) == VOCRIT_OK;
    std::vector<Utterance> utts((size_t) n);
    int64_t t = now_us();
    const int threads = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    // Each call writes only to its own element of utts, so no lock is needed. It returns true even
    // for a bad clip, whose T stays 0, so one clip does not stop the rest.
    parallel_for_all(n, threads, [&](int i) {
        Utterance & u = utts[(size_t) i];
        if (samples[i] == nullptr || n_samples[i] <= 0) return true;
        const int T_expected = m->frontend->n_frames_for((size_t) n_samples[i]);
        const int64_t need = (int64_t) no_audio.size() + compute_fake_token_len(T_expected, hp.ad_use_low_frame_rate);
        // With 60 prompt tokens, 2000 audio positions and a context of 2048, the sum of 2060 is
        // already too much before the reserve is added. T is still set, so that the loop below
        // handles the clip and gives it the too-long status.
        if (sized && T_expected > 0 && need + k_output_reserve > n_ctx) {
            u.T = T_expected;
            u.too_long = true;
            return true;
        }
        const int T = m->frontend->compute(samples[i], (size_t) n_samples[i], u.features);
        if (T > 0) u.T = T;
        return true;
    });
    const int64_t mel_us = now_us() - t;
    // Done after the parallel part, so the messages follow the order of the clips.
    for (int i = 0; i < n; ++i) {
        if (utts[(size_t) i].T == 0 && samples[i] != nullptr && n_samples[i] > 0) {
            const std::string who = "funasr_nano run_batch: utterance " + std::to_string(i);
            m->frontend->too_short(who.c_str(), (size_t) n_samples[i]);
        }
    }
    int64_t enc_us = 0;

    for (int k = 0; k < n; ++k) {
        // An abort ends the whole batch, including clips that are already encoded.
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        Utterance & u = utts[(size_t) k];
        if (u.T == 0) continue;
        if (!u.too_long) {
            // encode_audio reads the session's features, so the clip's vector is lent to it by a
            // swap rather than copied. The second swap comes before the status check so that the
            // session gets its own buffer back on failure too.
            s->features.swap(u.features);
            st = encode_audio(*s, *m, u.T, &enc_us);
            s->features.swap(u.features);
            if (st != VOCRIT_OK) {
                u.status = st;  // the status the serial path would give
                continue;
            }
        }
        u.T_audio = compute_fake_token_len(u.T, hp.ad_use_low_frame_rate);
        if (!u.too_long) {
            // A copy is needed because the next clip overwrites s->adaptor_out. With T_audio = 50
            // and a width of 1024, it takes the first 51200 floats.
            u.audio.assign(s->adaptor_out.begin(),
                           s->adaptor_out.begin() + (ptrdiff_t) ((size_t) u.T_audio * (size_t) hp.ad_llm_dim));
        }
        // Catches hotwords that fitted without audio but not with it: if 1800 positions are left
        // after the reserve, audio of 1750 leaves 50, too few for 100 hotword tokens. The serial
        // path then fits them for each clip. With no hotwords this never triggers, even when the
        // room is clamped to 0.
        if (std::max(n_ctx - k_hotword_reserve - u.T_audio, 0) < n_hotword_tokens) {
            return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
        }
        st = build_funasr_nano_prompt(m->tok, m->chat, fitted.terms_text, language, use_itn, u.T_audio, u.prompt,
                                      u.audio_offset);
        if (st != VOCRIT_OK) {
            u.status = st;
            continue;
        }
        u.prompt_len = (int) u.prompt.size();
        if ((int64_t) u.prompt_len + k_output_reserve > n_ctx) {
            audio_lm::log_too_long_in_batch("funasr_nano", k, u.T_audio, u.prompt_len, n_ctx, k_output_reserve);
            u.status = VOCRIT_ERR_AUDIO_TOO_LONG;
            continue;
        }
        u.ok = true;
    }

    std::vector<qwen_decoder::BatchedPrompt> seqs((size_t) n);
    for (int i = 0; i < n; ++i) {
        const Utterance & u = utts[(size_t) i];
        // Holds pointers into utts, which must therefore not be resized until the batch is done.
        // Failed clips keep their slot, so index i means the same clip in all the arrays.
        seqs[(size_t) i] = {u.ok, &u.prompt, &u.audio, u.T_audio, u.audio_offset};
    }
    audio_lm::PromptedBatch batch;
    batch.n_ctx = n_ctx;
    batch.mel_us = mel_us;
    batch.encode_us = enc_us;
    // Mind the order of the arguments: this callback takes A, the audio length, before G, the
    // prompt length, while prefill takes them the other way round.
    batch.budget = [&](int A, int G) { return generation_budget(*m, A, G, n_ctx); };
    batch.prefill = [&](ggml_context * ctx, int G, int A) {
        return build_prefill_graph_batched(ctx, m->decoder, s->kv_batched, G, A, n, s->dec_flash);
    };
    batch.step = [&](ggml_context * ctx, int K) {
        return build_step_graph_batched(ctx, m->decoder, s->kv_batched, K, n, s->dec_flash);
    };
    // The first callback supplies the status recorded for a clip, the second builds a result from
    // its tokens and its own sample count.
    return audio_lm::run_prompted_batch(
        *s, hp, "funasr_nano", seqs, batch, [&](int i) { return utts[(size_t) i].status; },
        [&](int i, std::vector<int> & tokens) { return finalize_utterance(*m, tokens, n_samples[i]); });
}

}  // namespace vocrit::funasr_nano
