// Batched recognition: features of every clip in parallel, one encoder pass per clip, then one
// prefill graph over every accepted clip and the shared batched greedy step loop.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "arch/canary_qwen/decode.h"
#include "arch/canary_qwen/graphs.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/audio_lm/batched.h"

namespace vocrit::canary_qwen {
namespace {

struct Utterance {
    bool accepted = false;
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    std::vector<float> mel;
    // Below 1 means no features were made, and the later loops skip the clip on that test. It is
    // also set, with mel left empty, for a clip already known to be too long.
    int n_frames = 0;
    std::vector<float> audio_emb;
    int T_audio = 0;
    std::vector<int32_t> prompt;
    int prompt_len = 0;
};

}  // namespace

// Outcomes are kept per clip: a null, empty, too long or failed clip gets its own status and the
// others go on. Only a failed open or an abort request ends the whole call early.
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params) {
    CanaryQwenSession * s = nullptr;
    const CanaryQwenModel * m = nullptr;
    if (const vocrit_status st = audio_lm::open_batch(session, samples, n_samples, n, &CanaryQwenModel::mel, s, m);
        st != VOCRIT_OK) {
        return st;
    }
    if (audio_lm::batch_runs_serially(s->flash_decoder, n)) {
        return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
    }
    const CanaryQwenHParams & hp = m->hparams;
    const int n_ctx = usable_ctx(*s, hp);

    // The part of the prompt that does not depend on the audio; the full length is this plus one
    // locator id per encoder frame.
    const int prompt_fixed = (int) (m->prefix_ids.size() + m->suffix_ids.size());
    std::vector<Utterance> utts((size_t) n);
    const int64_t t_mel = now_us();
    const int threads = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    // Each call writes only its own utts[i], so the workers need no lock, and a failure is noted
    // in that clip's status.
    parallel_for_all(n, threads, [&](int i) {
        Utterance & u = utts[(size_t) i];
        if (samples[i] == nullptr || n_samples[i] < 1) return true;
        // Too long for the context from its sample count: refused below without features.
        const int expected = m->mel->frames_out_for((size_t) n_samples[i]);
        // With n_ctx 1024, 20 fixed tokens and the reserve of 256, 748 encoder frames still fit
        // (exactly 1024) and 749 do not. Setting n_frames lets the encoder loop report the clip as
        // too long instead of as an invalid argument.
        if (expected >= 1 && (int64_t) prompt_fixed + encoder_frames(expected) + k_generation_reserve > n_ctx) {
            u.n_frames = expected;
            return true;
        }
        int n_mels = 0, n_frames = 0;
        const vocrit_status st = m->mel->compute(samples[i], (size_t) n_samples[i], u.mel, n_mels, n_frames, 1, 0);
        if (st == VOCRIT_OK) {
            u.n_frames = n_frames;
        } else {
            u.status = st;
        }
        return true;
    });
    const int64_t mel_us = now_us() - t_mel;
    for (int i = 0; i < n; ++i) {
        if (utts[(size_t) i].n_frames < 1 && samples[i] != nullptr && n_samples[i] >= 1) {
            const std::string who = "canary_qwen run_batch: utterance " + std::to_string(i);
            m->mel->too_short(who.c_str(), (size_t) n_samples[i]);
        }
    }

    int64_t enc_us = 0;
    for (int j = 0; j < n; ++j) {
        Utterance & u = utts[(size_t) j];
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        if (u.n_frames < 1) continue;  // keeps the front-end's status, or 1
        // A clip that cannot fit is refused before its encoder is built.
        const int T_expected = encoder_frames(u.n_frames);
        // A clip flagged during the feature pass has an empty mel, but its n_frames gives the same
        // sum here, so it stops before the encoder could read it.
        if ((int64_t) prompt_fixed + T_expected + k_generation_reserve > n_ctx) {
            audio_lm::log_too_long_in_batch("canary_qwen", j, T_expected, prompt_fixed + T_expected, n_ctx,
                                            k_generation_reserve);
            u.status = VOCRIT_ERR_AUDIO_TOO_LONG;
            u.mel.clear();
            continue;
        }
        // encode_audio reads the features from the session, so the clip's buffer is lent to it
        // without a copy. The second swap gives the session its own buffer back, on failure too.
        s->mel.swap(u.mel);
        int T_audio = 0;
        const vocrit_status st = encode_audio(*s, *m, u.n_frames, T_audio, &enc_us);
        s->mel.swap(u.mel);
        u.mel.clear();
        if (st != VOCRIT_OK) {
            u.status = st;
            continue;
        }
        u.T_audio = T_audio;
        // Copied, because the next clip's encoder pass writes over s->audio_emb.
        u.audio_emb = s->audio_emb;
        u.prompt = prompt_ids(*m, T_audio);
        u.prompt_len = (int) u.prompt.size();
        // Tested again with the real prompt, since T_audio now comes from the encoder and not from
        // the estimate.
        if ((int64_t) u.prompt_len + k_generation_reserve > n_ctx) {
            audio_lm::log_too_long_in_batch("canary_qwen", j, T_audio, u.prompt_len, n_ctx, k_generation_reserve);
            u.status = VOCRIT_ERR_AUDIO_TOO_LONG;
            continue;
        }
        u.accepted = true;
        u.status = VOCRIT_OK;
    }

    // The entries point into utts, which must neither be resized nor go away before the batch has
    // run. Refused clips keep their slot, so index k means the same clip everywhere.
    std::vector<qwen_decoder::BatchedPrompt> seqs((size_t) n);
    for (int k = 0; k < n; ++k) {
        const Utterance & u = utts[(size_t) k];
        seqs[(size_t) k] = {u.accepted, &u.prompt, &u.audio_emb, u.T_audio, (int) m->prefix_ids.size()};
    }
    audio_lm::PromptedBatch batch;
    batch.n_ctx = n_ctx;
    batch.mel_us = mel_us;
    batch.encode_us = enc_us;
    // Takes the audio length first and the prompt length second, the reverse of prefill below. The
    // audio length is raised to at least 1.
    batch.budget = [&](int A, int T) { return generation_budget(*m, std::max(1, A), T, n_ctx); };
    batch.prefill = [&](ggml_context * ctx, int T, int A) {
        return build_prefill_graph_batched(ctx, m->decoder, s->kv_batched, T, A, n, s->flash_decoder);
    };
    batch.step = [&](ggml_context * ctx, int n_kv) {
        return build_step_graph_batched(ctx, m->decoder, s->kv_batched, n_kv, n, s->flash_decoder);
    };
    return audio_lm::run_prompted_batch(
        *s, hp, "canary_qwen", seqs, batch, [&](int k) { return utts[(size_t) k].status; },
        [&](int k, std::vector<int> & tokens) { return finalize_utterance(*m, tokens, n_samples[k]); });
}

}  // namespace vocrit::canary_qwen
