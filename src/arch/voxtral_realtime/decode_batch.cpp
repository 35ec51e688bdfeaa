// Batched recognition: one batched encoder graph, one batched prefill and one batched step
// loop over a multi-sequence decoder cache; or, without flash attention in the decoder, with
// dumps on or for a single clip, the offline run clip by clip.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/compute_scratch.h"

namespace vocrit::voxtral_realtime {
namespace {

// Transcribes B clips together: each is padded and turned into mel frames, the encoder runs over
// them as one batch, and the decoder reads a shared prompt and then advances the clips in
// lockstep, one token per step. A Clip carries the state of one input between stages. A stage that
// can't use a clip clears its ok flag; the slot stays in the batch, but its output is ignored. The
// graphs are built one after another in the session's single compute context and scheduler, so
// results are copied to host memory before the next graph takes over. Transcripts are appended
// last, in input order.
vocrit_status oom(const char * msg) {
    log_msg(VOCRIT_LOG_ERROR, "%s", msg);
    return VOCRIT_ERR_OUT_OF_MEMORY;
}

// Carries nothing but the status, so a clip without a transcript still takes its place in the
// batch results.
vocrit_session::ResultSet empty_result(int32_t status) {
    vocrit_session::ResultSet r;
    r.status = status;
    return r;
}

// Ends a batch in which no clip can go further. It pushes one entry per clip in input order, so
// results can still be matched to inputs by index.
void append_empty(Session & s, const std::vector<int32_t> & status) {
    for (int32_t st : status) s.batch_results.push_back(empty_result(st));
}

// Once ok is cleared it is not set again, and later stages skip the clip by testing it.
struct Clip {
    bool ok = true;
    int32_t status = VOCRIT_ERR_INVALID_ARG;
    std::vector<float> mel;  // frame-major
    int n_frames = 0;
    // Encoder output of this clip, n_audio rows of the decoder's hidden size, kept on the host
    // because each step uploads one row of it.
    std::vector<float> audio;
    int n_audio = 0;
    // The token fed to the next step. The step feeds it at position pos, which is also the cache
    // row it is written to.
    int cur = 0;
    int pos = 0;
    std::vector<int> generated;
};

// Hands the single-clip run to run_batch_serial with the same params for each clip.
vocrit_status run_batch_serial_path(Session & s, const float * const * samples, const int * counts, int n,
                                    const vocrit_run_params * params) {
    return run_batch_serial(&s, samples, counts, n,
                            [&](const float * x, int count) { return run(&s, x, count, params); });
}

// Feeds each live clip its last token plus the audio row at the same position, and takes the
// argmax as its next token. A clip ends on eos or when its audio rows run out. With a prompt of 39
// and n_audio = 41, the prefill gives token 1, the step at position 39 gives token 2, and the step
// at position 40 gives token 3 and moves pos to 41, which ends the clip.
vocrit_status step_loop(Session & s, const Model & m, const StepBuildBatched & g, int B, int max_n_kv,
                        std::vector<Clip> & clips) {
    const int h = m.hparams.dec_hidden_size;
    const int eos = m.eos_id;
    std::vector<int32_t> tokens((size_t) B), positions((size_t) B), next((size_t) B);
    std::vector<int64_t> rows((size_t) B);
    std::vector<float> audio((size_t) B * h);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // One row of max_n_kv cache slots per clip, all shut at first. Slots are opened as they are
    // filled, so a clip never attends to rows it has not written.
    std::vector<ggml_fp16_t> mask((size_t) B * max_n_kv, ggml_fp32_to_fp16(-INFINITY));
    // Starts at 1 so that failed clips, which the loop below skips, count as finished.
    std::vector<char> done((size_t) B, 1);
    for (int b = 0; b < B; ++b) {
        Clip & c = clips[(size_t) b];
        if (!c.ok) continue;
        // The prefill may already have produced eos, in which case the clip takes no further
        // tokens.
        done[(size_t) b] = c.cur == eos || c.pos >= c.n_audio;
        if (c.pos >= 0) {
            const int last = std::min(c.pos, max_n_kv - 1);
            // Opens slots 0 to pos inclusive. The prompt fills the slots below pos, and the coming
            // step writes slot pos and must also see its own row.
            std::fill(mask.begin() + (ptrdiff_t) b * max_n_kv, mask.begin() + (ptrdiff_t) b * max_n_kv + last + 1, open);
        }
    }
    for (;;) {
        // Checked before each step, so an abort takes effect between steps. The caller then
        // returns before appending results.
        if (s.abort_requested()) return VOCRIT_ERR_ABORTED;
        for (int b = 0; b < B; ++b) {
            const Clip & c = clips[(size_t) b];
            tokens[(size_t) b] = c.cur;
            // A finished clip rides along: its position stays inside the cache.
            const int p = std::min(c.pos, max_n_kv - 1);
            positions[(size_t) b] = p;
            rows[(size_t) b] = p;
            float * dst = audio.data() + (size_t) b * h;
            if (!c.ok || c.n_audio < 1) {
                std::fill(dst, dst + h, 0.0f);
            } else {
                // A clip that used up its audio has pos equal to n_audio, one past the last row,
                // so the index is held at n_audio - 1 to keep the copy in bounds.
                const int row = c.n_audio < 2 ? 0 : std::min(c.pos, c.n_audio - 1);
                std::memcpy(dst, c.audio.data() + (size_t) row * h, (size_t) h * sizeof(float));
            }
        }
        ggml_backend_tensor_set(g.input_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.position, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
        // The mask goes up again with each step because every clip that is still running has had
        // one more slot opened since the last one.
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute_graph(s.sched, g.graph, &s.cpu_threads) != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run_batch: step compute failed");
            return VOCRIT_ERR_BACKEND;
        }
        ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
        bool running = false;
        for (int b = 0; b < B; ++b) {
            Clip & c = clips[(size_t) b];
            // The graph produces a token for the whole batch, but those of failed and finished
            // clips are dropped here, so their cur and pos stay frozen.
            if (!c.ok || done[(size_t) b]) continue;
            c.cur = next[(size_t) b];
            c.pos += 1;
            // Tested before the push below, so an eos produced by a step ends the clip without
            // entering its token list.
            if (c.cur == eos) {
                done[(size_t) b] = 1;
                continue;
            }
            c.generated.push_back(c.cur);
            if (c.pos < c.n_audio) {
                // Opens the slot that the next step will write for this clip. Without it the new
                // token could not attend to itself, and later tokens could not see it.
                if (c.pos < max_n_kv) mask[(size_t) b * max_n_kv + c.pos] = open;
                running = true;
            } else {
                done[(size_t) b] = 1;
            }
        }
        // The batch runs as long as its longest clip: one clip that is still running keeps the
        // loop going for all.
        if (!running) return VOCRIT_OK;
    }
}

}  // namespace

// The return value covers failures of the whole call, after which the batched path has appended
// nothing. A problem with one clip is reported through that clip's own entry in batch_results,
// while the call still returns VOCRIT_OK.
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int B,
                        const vocrit_run_params * params) {
    auto * s = static_cast<Session *>(session);
    if (s == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const Model *>(s->model);
    if (m == nullptr || m->plan.backends.empty() || m->mel == nullptr) return VOCRIT_ERR_INVALID_ARG;
    if (B > 0 && (samples == nullptr || counts == nullptr)) return VOCRIT_ERR_INVALID_ARG;
    debug::init();
    // This test comes before the one for an empty batch, so B = 0 also takes the serial path when
    // flash attention is off or dumps are on.
    if (!s->dec_flash || debug::enabled() || B == 1) return run_batch_serial_path(*s, samples, counts, B, params);
    if (B <= 0) return VOCRIT_OK;
    const HParams & hp = m->hparams;
    const int h = hp.dec_hidden_size;
    const int n_mels = hp.enc_num_mel_bins;
    const int64_t spt = samples_per_token(hp);
    std::vector<Clip> clips((size_t) B);
    // Each clip starts out as an invalid argument, so a stage that drops one sets a status only
    // when it has a more exact reason.
    std::vector<int32_t> status((size_t) B, VOCRIT_ERR_INVALID_ARG);

    // Mel features, clip by clip.
    const int64_t t_mel = now_us();
    int F = 0;
    std::vector<float> mel;
    for (int b = 0; b < B; ++b) {
        Clip & c = clips[(size_t) b];
        const int n = counts[b];
        if (samples[b] == nullptr || n < 1) {
            c.ok = false;
            continue;
        }
        // Rounds the clip up to whole tokens and adds the left padding, the delay and the right
        // padding. With spt = 1280, n = 3000 gives (3000 + 1279) / 1280 = 3 tokens before the
        // padding. The sum is 64-bit so that a long clip can't overflow it.
        const int64_t n_tok = ((int64_t) n + spt - 1) / spt + m->n_left_pad_tokens + k_offline_delay + k_right_pad_extra;
        std::vector<float> padded((size_t) (n_tok * spt), 0.0f);
        // The buffer is already zero, so placing the samples after the left padding leaves silence
        // on both sides.
        std::memcpy(padded.data() + (size_t) (m->n_left_pad_tokens * spt), samples[b], (size_t) n * sizeof(float));
        int got_mels = 0, frames = 0;
        if (m->mel->compute(padded.data(), padded.size(), mel, got_mels, frames, s->n_threads, 0) != VOCRIT_OK ||
            got_mels != n_mels) {
            c.ok = false;
            continue;
        }
        c.n_frames = frames;
        c.mel.resize((size_t) n_mels * frames);
        for (int mm = 0; mm < n_mels; ++mm) {
            // Transposes from one row per mel band to one row per frame, because the encoder input
            // has the bands as its innermost dimension.
            for (int t = 0; t < frames; ++t) c.mel[(size_t) t * n_mels + mm] = mel[(size_t) mm * frames + t];
        }
        // The longest clip sets the frame count of the whole batch.
        F = std::max(F, frames);
    }
    const int64_t mel_us = now_us() - t_mel;
    // The encoder builder rejects 4 frames or fewer. F is also 0 when every clip failed above, so
    // this covers both cases and reports them clip by clip.
    if (F <= 4) {
        append_empty(*s, status);
        return VOCRIT_OK;
    }

    // The batched encoder.
    vocrit_status st = ensure_sched(*s, *m);
    if (st != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    const int64_t t_enc = now_us();
    if (nn::reset_compute_ctx(*s, 64) != VOCRIT_OK) {
        return oom("voxtral_realtime: compute context allocation failed — out of memory.");
    }
    const EncoderBuildBatched eg = build_encoder_graph_batched(s->ctx, m->weights, hp, F, B, s->enc_flash);
    if (eg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, eg.graph)) {
        return oom("voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
    }
    {
        // Shorter clips are followed by zero frames up to F. The convolutions pad on the left only
        // and the attention is causal, so these frames can't change the output for the real frames
        // before them, and no mask per clip is needed.
        std::vector<float> in((size_t) n_mels * F * B, 0.0f);
        for (int b = 0; b < B; ++b) {
            const Clip & c = clips[(size_t) b];
            if (c.ok) std::copy(c.mel.begin(), c.mel.end(), in.begin() + (ptrdiff_t) b * n_mels * F);
        }
        ggml_backend_tensor_set(eg.mel_in, in.data(), 0, in.size() * sizeof(float));
        std::vector<int32_t> pos((size_t) eg.T_enc);
        for (int i = 0; i < eg.T_enc; ++i) pos[(size_t) i] = i;
        ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        const std::vector<ggml_fp16_t> mask = sliding_causal_mask(eg.T_enc, hp.enc_sliding_window);
        ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    if (compute_graph(s->sched, eg.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run_batch: encoder compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    {
        std::vector<float> out((size_t) h * eg.n_audio * B);
        ggml_backend_tensor_get(eg.output, out.data(), 0, out.size() * sizeof(float));
        for (int b = 0; b < B; ++b) {
            Clip & c = clips[(size_t) b];
            if (!c.ok) continue;
            // The token count comes from the clip's own length and not from F, which cuts off the
            // output that belongs to the padding.
            const int n_k = encoder_frames(c.n_frames) / hp.proj_downsample_factor;
            if (n_k < 1) {
                c.ok = false;
                continue;
            }
            c.n_audio = std::min(n_k, eg.n_audio);
            // Each clip occupies eg.n_audio rows in the batched output whatever its own length, so
            // the stride uses the batch's count and the copy uses the clip's.
            const float * src = out.data() + (size_t) b * h * eg.n_audio;
            c.audio.assign(src, src + (size_t) c.n_audio * h);
        }
    }
    const int64_t enc_us = now_us() - t_enc;

    // Both decoder graphs take s->ada as an input to their build, so the scales must be ready
    // before the prefill graph is built.
    if ((st = compute_ada_scales(*s, *m, k_offline_delay)) != VOCRIT_OK) return st;
    const int T = k_prompt_base + k_offline_delay;
    // All clips share one prompt: bos followed by T - 1 pad tokens.
    std::vector<int32_t> prompt((size_t) T, m->pad_id);
    prompt[0] = m->bos_id;
    int M = 0;
    for (int b = 0; b < B; ++b) {
        Clip & c = clips[(size_t) b];
        if (!c.ok) continue;
        // The prompt uses up the first T audio rows. A clip needs at least one more, or there
        // would be no row for the first step.
        if (c.n_audio <= T) {
            c.ok = false;
            continue;
        }
        if (hp.dec_max_position_embeddings >= 1 && c.n_audio >= hp.dec_max_position_embeddings) {
            log_msg(VOCRIT_LOG_ERROR,
                    "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                    "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                    "vocrit_capabilities.max_audio_ms.",
                    b, c.n_audio, hp.dec_max_position_embeddings);
            c.ok = false;
            status[(size_t) b] = VOCRIT_ERR_AUDIO_TOO_LONG;
            continue;
        }
        M = std::max(M, c.n_audio);
    }
    // Surviving clips have more than T rows, so this holds exactly when none survived.
    if (M <= T) {
        append_empty(*s, status);
        return VOCRIT_OK;
    }

    // The batched decoder cache.
    int64_t w = 1024;
    while (w <= M) w *= 2;
    int64_t cap = w;
    if (hp.dec_max_position_embeddings >= 1) cap = std::min<int64_t>(w, hp.dec_max_position_embeddings);
    // The graph attends over just the rows this batch can reach, not the whole cache. Positions
    // stay below n_audio, which is at most M.
    const int max_n_kv = (int) std::min<int64_t>(cap, M);
    // The cache is kept between calls and rebuilt only when the batch size differs or more rows
    // are needed. A larger one is reused as it is.
    if (s->kv_batched.k == nullptr || s->kv_batched_n != B || s->kv_batched_ctx < cap) {
        // Freed before the new allocation, so the two caches never occupy memory at once.
        s->kv_batched.free();
        if (!causal_lm::kv_init_batched(s->kv_batched, m->plan.primary, (int) cap, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, B, kv_type(*s))) {
            // Zeroed on failure so that the recorded shape does not describe a cache that no
            // longer exists.
            s->kv_batched_n = 0;
            s->kv_batched_ctx = 0;
            return oom("voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
        }
        s->kv_batched_n = B;
        s->kv_batched_ctx = (int) cap;
    }
    // A reused cache still holds rows of the previous batch.
    ggml_backend_buffer_clear(s->kv_batched.buffer, 0);

    // Batched prefill.
    const int64_t t_dec = now_us();
    for (Clip & c : clips) {
        c.cur = 0;
        // The prompt fills rows 0 to T - 1, so decoding continues at row T.
        c.pos = T;
        c.generated.clear();
    }
    if (nn::reset_compute_ctx(*s, 64) != VOCRIT_OK) {
        return oom("voxtral_realtime: compute context allocation failed — out of memory.");
    }
    const PrefillBuildBatched pg =
        build_prefill_graph_batched(s->ctx, m->weights, hp, s->kv_batched, s->ada, T, B, s->dec_flash);
    if (pg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, pg.graph)) {
        return oom("voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
    }
    {
        std::vector<int32_t> ids((size_t) T * B);
        std::vector<float> audio((size_t) h * T * B, 0.0f);
        std::vector<int64_t> rows((size_t) T * B);
        // Only the last prompt position yields a token, so its index is given once per clip.
        std::vector<int32_t> last((size_t) B, T - 1);
        for (int b = 0; b < B; ++b) {
            std::copy(prompt.begin(), prompt.end(), ids.begin() + (ptrdiff_t) b * T);
            for (int i = 0; i < T; ++i) rows[(size_t) b * T + i] = i;
            const Clip & c = clips[(size_t) b];
            if (c.ok) std::copy(c.audio.begin(), c.audio.begin() + (ptrdiff_t) T * h, audio.begin() + (ptrdiff_t) b * T * h);
        }
        std::vector<int32_t> pos((size_t) T);
        for (int i = 0; i < T; ++i) pos[(size_t) i] = i;
        // A window as wide as the prompt leaves a plain causal mask, shared by all clips.
        const std::vector<ggml_fp16_t> mask = sliding_causal_mask(T, T);
        ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    }
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    if (compute_graph(s->sched, pg.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral_realtime run_batch: prefill compute failed");
        return VOCRIT_ERR_BACKEND;
    }
    {
        std::vector<int32_t> first((size_t) B);
        ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
        for (int b = 0; b < B; ++b) {
            Clip & c = clips[(size_t) b];
            c.cur = first[(size_t) b];
            // The prefill's argmax is the first generated token and is also the input of the first
            // step.
            if (c.ok) c.generated.push_back(c.cur);
        }
    }

    // Batched steps.
    if (nn::reset_compute_ctx(*s, 32) != VOCRIT_OK) {
        return oom("voxtral_realtime: compute context allocation failed — out of memory.");
    }
    const StepBuildBatched sg =
        build_step_graph_batched(s->ctx, m->weights, hp, s->kv_batched, s->ada, max_n_kv, B, s->dec_flash);
    if (sg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, sg.graph)) {
        return oom("voxtral_realtime run_batch: step graph allocation failed — out of memory.");
    }
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    if ((st = step_loop(*s, *m, sg, B, max_n_kv, clips)) != VOCRIT_OK) return st;
    const int64_t dec_us = now_us() - t_dec;

    int P = 0;
    for (const Clip & c : clips) P += c.ok ? 1 : 0;
    // The stage times are shared equally among the clips that succeeded: 900 us of encoding over 3
    // clips counts as 300 us each.
    P = std::max(P, 1);
    for (int b = 0; b < B; ++b) {
        const Clip & c = clips[(size_t) b];
        if (!c.ok) {
            s->batch_results.push_back(empty_result(status[(size_t) b]));
            continue;
        }
        vocrit_session::ResultSet r;
        r.full_text = detok_generated(*m, c.generated);
        r.raw_text = m->tok.decode(c.generated.data(), (int) c.generated.size());
        vocrit_session::SegmentEntry seg;
        seg.text = r.full_text;
        // Uses the caller's sample count, so the padding adds nothing: 24000 samples at 16000 Hz
        // end at 1500 ms.
        seg.t1_ms = hp.fe_sample_rate > 0 ? (int64_t) counts[b] * 1000 / hp.fe_sample_rate : 0;
        r.segments.push_back(seg);
        r.timestamp_kind = 0;
        r.has_result = true;
        r.status = 0;
        r.mel_us = mel_us / P;
        r.encode_us = enc_us / P;
        r.decode_us = dec_us / P;
        s->batch_results.push_back(std::move(r));
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::voxtral_realtime
