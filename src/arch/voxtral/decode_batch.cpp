// Batched recognition: parallel Mel features, one encoder graph for every chunk of every
// utterance, one prefill graph for all prompts and the shared batched step loop.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "arch/voxtral/decode.h"
#include "arch/voxtral/graphs.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/audio_lm/batched.h"

namespace vocrit::voxtral {
namespace {

// State of one utterance from Mel features to the step loop. Slot i belongs to samples[i]
// throughout, and a dropped utterance keeps its slot with active false, so results stay in the
// caller's order.
struct Utterance {
    bool active = false;
    // Set only when the prompt does not fit the context. It turns the result of an inactive
    // utterance from an invalid-argument status into an audio-too-long one.
    bool too_long = false;
    int64_t n_chunks = 0;
    int n_frames = 0;
    // Stored bin by bin: frame t of bin b is at b * n_frames + t. The stride is the full n_frames,
    // which may be larger than the frames the chunks use.
    std::vector<float> mel;
    // The projector rows of all chunks in order, A rows of dec_hidden_size floats per chunk.
    std::vector<float> audio_emb;
    Prompt prompt;
    // Prompt length in tokens, with the W audio positions included.
    int T = 0;
    int W = 0;
};

vocrit_status fail(const char * message, vocrit_status st) {
    log_msg(VOCRIT_LOG_ERROR, "%s", message);
    return st;
}

// The encoder and prefill graphs share one scheduler, so it is reset before each allocation.
// Tensors of the graph allocated earlier must not be read after this call.
vocrit_status alloc(VoxtralSession * s, ggml_cgraph * graph, const char * message) {
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, graph)) return fail(message, VOCRIT_ERR_OUT_OF_MEMORY);
    return VOCRIT_OK;
}

}  // namespace

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params) {
    VoxtralSession * s = nullptr;
    const VoxtralModel * m = nullptr;
    if (const vocrit_status st = audio_lm::open_batch(session, samples, n_samples, n, &VoxtralModel::mel, s, m);
        st != VOCRIT_OK) {
        return st;
    }
    // The batched encoder is flash-only, and an instruction prompt runs clip by clip.
    if (audio_lm::batch_runs_serially(s->dec_flash && s->enc_flash, n) ||
        (params != nullptr && params->task == VOCRIT_TASK_INSTRUCT)) {
        return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
    }
    const VoxtralHParams & hp = m->hparams;
    const int c = causal_lm::prefill_chunk_size();
    const ChunkGeometry geo = chunk_geometry(hp);
    // The serial run reports an unusable geometry per utterance.
    if (!chunk_geometry_usable(hp, geo, "voxtral run_batch")) {
        return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
    }
    const int64_t S = geo.samples;
    const int64_t A = geo.tokens;
    // Runs before any Mel work, so falling back to the serial path wastes nothing. One utterance
    // that is too long for a single prefill sends the whole batch there. Empty inputs are skipped
    // here and get an error result later.
    for (int i = 0; i < n; ++i) {
        if (samples[i] == nullptr || n_samples[i] < 1) continue;
        // Rounds up to whole chunks. With S = 480000 and A = 375, 500000 samples take 2 chunks and
        // 750 tokens. The text of the prompt comes on top, so this is a lower bound.
        const int64_t need = A * ((n_samples[i] + S - 1) / S);
        if (need > c) {
            log_msg(VOCRIT_LOG_DEBUG,
                    "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially "
                    "so prefill can chunk",
                    i, (long long) need, c);
            return vocrit::run_batch_serial(s, samples, n_samples, n, params, run);
        }
    }
    std::string instruction;
    const bool instruct = instruct_instruction(params, instruction);
    const int64_t F = geo.frames;
    const int bins = hp.enc_num_mel_bins;
    const size_t H = (size_t) hp.dec_hidden_size;

    // Mel features in parallel, one front-end thread per utterance.
    std::vector<Utterance> u((size_t) n);
    const int64_t t_mel = now_us();
    const int threads = s->n_threads >= 1 ? s->n_threads : default_n_threads(8);
    // Each worker writes only its own element of u, which is not resized while they run, so no
    // lock is needed. The callback returns true even on failure: a bad utterance keeps n_chunks at
    // 0 and does not stop the others.
    parallel_for_all(n, threads, [&](int i) {
        Utterance & x = u[(size_t) i];
        if (samples[i] == nullptr || n_samples[i] < 1) return true;
        const int64_t B = std::max<int64_t>(1, (n_samples[i] + S - 1) / S);
        // Zeros fill the last chunk, since the encoder takes whole chunks only. In the example of
        // 500000 samples, B is 2 and the buffer holds 960000 values, the last 460000 of them
        // silent.
        std::vector<float> padded((size_t) (B * S), 0.0f);
        std::copy(samples[i], samples[i] + n_samples[i], padded.begin());
        int got_bins = 0, frames = 0;
        // More frames than B * F are accepted and the surplus is never read. Fewer would make the
        // packing loop below run past the end of a bin.
        if (m->mel->compute(padded.data(), padded.size(), x.mel, got_bins, frames, 1, 0) == VOCRIT_OK &&
            got_bins == bins && (int64_t) frames >= B * F) {
            x.n_chunks = B;
            x.n_frames = frames;
        } else {
            x.mel.clear();
        }
        return true;
    });
    const int64_t mel_us = now_us() - t_mel;

    // This list fixes the order along the encoder's chunk dimension, and both packing and
    // unpacking walk it. Chunk counts of 2, 0 and 1 give (0,0), (0,1), (2,0).
    std::vector<std::pair<int, int64_t>> chunks;  // (utterance, chunk) in order
    for (int i = 0; i < n; ++i) {
        Utterance & x = u[(size_t) i];
        x.active = x.n_chunks > 0;
        for (int64_t j = 0; j < x.n_chunks; ++j) chunks.emplace_back(i, j);
    }
    // With nothing to encode, the call itself still succeeds and the error is reported in each
    // utterance's own result.
    if (chunks.empty()) {
        for (int i = 0; i < n; ++i) s->batch_results.push_back(causal_lm::status_result(VOCRIT_ERR_INVALID_ARG));
        return VOCRIT_OK;
    }
    if (nn::ensure_sched(*s, s->cpu) != VOCRIT_OK) return VOCRIT_ERR_BACKEND;
    for (Utterance & x : u) {
        if (x.active) x.audio_emb.assign((size_t) (A * x.n_chunks) * H, 0.0f);
    }

    // One encoder graph over every chunk.
    const int64_t n_total = (int64_t) chunks.size();
    std::vector<float> enc_in((size_t) (n_total * F * bins));
    for (int64_t k = 0; k < n_total; ++k) {
        const Utterance & x = u[(size_t) chunks[(size_t) k].first];
        const int64_t j = chunks[(size_t) k].second;
        float * block = enc_in.data() + (size_t) (k * F * bins);
        // Transposes from bin-major to frame-major, because the graph input has bins as its
        // fastest dimension. With 128 bins and F = 3000, frame 5 of bin 2 in chunk 1 is read from
        // 2 * n_frames + 3005 and written to 5 * 128 + 2 = 642.
        for (int64_t t = 0; t < F; ++t) {
            for (int64_t b = 0; b < bins; ++b) {
                block[t * bins + b] = x.mel[(size_t) (b * x.n_frames + j * F + t)];
            }
        }
    }
    if (nn::reset_compute_ctx(*s, 64) != VOCRIT_OK) {
        return fail("voxtral run_batch: ggml_init (encoder) failed — out of memory.", VOCRIT_ERR_OUT_OF_MEMORY);
    }
    const EncoderGraph eg = build_encoder_graph_batched(s->ctx, m->weights, hp, (int) F, (int) n_total, s->enc_flash);
    if (eg.graph == nullptr || eg.out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    vocrit_status st = alloc(s, eg.graph, "voxtral run_batch: encoder graph allocation failed — out of memory.");
    if (st != VOCRIT_OK) return st;
    // The upload has to follow the allocation, since the input tensor has no backend memory before
    // it.
    ggml_backend_tensor_set(eg.mel_in, enc_in.data(), 0, enc_in.size() * sizeof(float));
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const int64_t t_enc = now_us();
    if (compute_graph(s->sched, eg.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
    const int64_t enc_us = now_us() - t_enc;
    {
        // The result is copied to host memory now, because building the prefill graph resets the
        // context and the scheduler this tensor depends on.
        std::vector<float> out((size_t) (n_total * A) * H);
        ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
        for (int64_t k = 0; k < n_total; ++k) {
            Utterance & x = u[(size_t) chunks[(size_t) k].first];
            const int64_t j = chunks[(size_t) k].second;
            // Moves the A rows of chunk k to row j * A of its utterance. In the list (0,0), (0,1),
            // (2,0) with A = 375, k = 2 is read from row 750 and written to row 0 of utterance 2.
            std::copy_n(out.begin() + (ptrdiff_t) ((size_t) (k * A) * H), (size_t) A * H,
                        x.audio_emb.begin() + (ptrdiff_t) ((size_t) (j * A) * H));
        }
    }

    const int ctx = usable_ctx(*s, hp);
    int T_max = 0, W_max = 0;
    for (int i = 0; i < n; ++i) {
        Utterance & x = u[(size_t) i];
        if (!x.active) continue;
        x.W = (int) (A * x.n_chunks);  // at most the prefill chunk (checked above)
        // A prompt that cannot be built drops this utterance alone, and the rest of the batch goes
        // on.
        if (build_prompt(*m, instruct ? &instruction : nullptr, params, x.W, x.prompt) != VOCRIT_OK) {
            x.active = false;
            continue;
        }
        x.T = (int) x.prompt.ids.size();
        // The reserve is counted in, so an accepted prompt leaves at least that many positions for
        // generated tokens.
        if ((int64_t) x.T + k_generation_reserve > ctx) {
            log_msg(VOCRIT_LOG_ERROR,
                    "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
                    "context (need %d incl. generation reserve). Shorten the audio (see "
                    "vocrit_capabilities.max_audio_ms) or split it into segments.",
                    i, x.W, x.T - x.W, ctx, x.T + k_generation_reserve);
            x.active = false;
            x.too_long = true;
            continue;
        }
        T_max = std::max(T_max, x.T);
        W_max = std::max(W_max, x.W);
    }
    // The maxima cover accepted utterances only, so 0 means that none is left.
    if (T_max == 0) {
        for (const Utterance & x : u) {
            s->batch_results.push_back(
                causal_lm::status_result(x.too_long ? VOCRIT_ERR_AUDIO_TOO_LONG : VOCRIT_ERR_INVALID_ARG));
        }
        return VOCRIT_OK;
    }
    // Every accepted prompt satisfies T + reserve <= ctx, so the budget is never below the
    // reserve. With ctx 4096, T_max 800, W_max 750 and a smaller reserve, it is min(750, 3296) =
    // 750.
    const int budget = std::max(0, std::min(std::max(W_max, k_generation_reserve), ctx - T_max));
    // The cache, the step graph and the step loop must all use this same length.
    const int cap = qwen_decoder::pow2_capacity(T_max + budget, ctx);

    if (!audio_lm::make_batched_kv(*s, hp, n, cap)) {
        return fail(
            "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
            "vocrit_session_params.n_ctx or shorten the audio.",
            VOCRIT_ERR_OUT_OF_MEMORY);
    }

    // One prefill graph for every prompt, padded to the longest.
    if (nn::reset_compute_ctx(*s, 64) != VOCRIT_OK) {
        return fail("voxtral run_batch: ggml_init (prefill) failed — out of memory.", VOCRIT_ERR_OUT_OF_MEMORY);
    }
    const PrefillGraphBatched pg =
        build_prefill_graph_batched(s->ctx, m->decoder, s->kv_batched, T_max, std::max(W_max, 1), n, s->dec_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if ((st = alloc(s, pg.graph, "voxtral run_batch: prefill graph allocation failed — out of memory.")) != VOCRIT_OK) {
        return st;
    }
    // The entries point into u, and they are used again after the prefill, so u must stay alive
    // and unmoved until the step loop returns.
    std::vector<audio_lm::GatedPrompt> seqs((size_t) n);
    for (int i = 0; i < n; ++i) {
        const Utterance & x = u[(size_t) i];
        seqs[(size_t) i] = {x.active, &x.prompt.ids, &x.audio_emb, x.W, nullptr, k_prompt_prefix};
    }
    if (!audio_lm::upload_gated_prefill(pg, T_max, (int) H, seqs)) return VOCRIT_ERR_GGUF_LOAD;
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const int64_t t_prefill = now_us();
    if (compute_graph(s->sched, pg.graph, &s->cpu_threads) != GGML_STATUS_SUCCESS) return VOCRIT_ERR_BACKEND;
    const int64_t prefill_us = now_us() - t_prefill;
    // One token id per slot, inactive slots included, which keeps the indices aligned with seqs.
    std::vector<int32_t> first((size_t) n, 0);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

    // One step graph for the whole capacity, reused by every step.
    audio_lm::BatchedTail tail;
    tail.n_kv = cap;
    tail.eos_id = hp.eos_token_id;
    tail.budget = budget;
    tail.mel_us = mel_us;
    tail.encode_us = enc_us;
    tail.prefill_us = prefill_us;
    tail.failures = {32, "voxtral run_batch: ggml_init (step) failed — out of memory.",
                     "voxtral run_batch: step graph allocation failed — out of memory."};
    // The callbacks build the step graph, pick the error of an inactive slot and turn tokens into
    // a result. They capture locals by reference and are valid only during this call.
    return audio_lm::run_batched_steps(
        *s, [&](ggml_context * ctx) { return build_step_graph_batched(ctx, m->decoder, s->kv_batched, cap, n, s->dec_flash); },
        tail, audio_lm::starts_after_prefill(seqs, first),
        [&](int i) { return u[(size_t) i].too_long ? VOCRIT_ERR_AUDIO_TOO_LONG : VOCRIT_ERR_INVALID_ARG; },
        [&](int i, std::vector<int> & tokens) { return finalize_utterance(*m, tokens, n_samples[i]); });
}

}  // namespace vocrit::voxtral
