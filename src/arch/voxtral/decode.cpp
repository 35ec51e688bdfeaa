/*
 * Turns one utterance into text: samples are padded to whole chunks and encoded to audio
 * embeddings, a prompt reserves one position per embedding, prefill runs that prompt into the
 * key-value cache, and a greedy loop extends it token by token. The entry point checks its
 * arguments and run_inner drives the stages, which share the session's scheduler, compute context,
 * embeddings and cache. The compute context is reset before a new graph is built, so results must
 * be read out of a graph before the next one replaces it. The cache has to be sized and cleared
 * before prefill, and prefill must finish before the loop starts.
 */
#include "arch/voxtral/decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "arch/voxtral/graphs.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/whole_clip_result.h"
#include "text/prompting.h"

namespace vocrit::voxtral {

const LanguageName k_lang_names[8] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

namespace {

// ceil(n / d) for positive d.
int64_t ceil_div(int64_t n, int64_t d) { return (n + d - 1) / d; }

// The names are computed from the layer count, so they are right only while the graph builder
// captures the same layers. With 30 layers the middle and last dumps are dec.block.15.out and
// dec.block.29.out.
void dump_prefill(const PrefillGraph & g, int n_layers) {
    if (!debug::enabled()) return;
    debug::dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    debug::dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    debug::dump_tensor("dec.block.0.out", g.block0, "dec.block.0");
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%d.out", n_layers / 2);
    debug::dump_tensor(name, g.block_mid, "dec.block.mid");
    std::snprintf(name, sizeof name, "dec.block.%d.out", n_layers - 1);
    debug::dump_tensor(name, g.block_last, "dec.block.last");
    debug::dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    debug::dump_tensor("dec.logits_raw", g.logits_raw, "dec.logits_raw");
}

// Resetting first drops the scheduler's assignments for the previous graph, whose tensors may
// already be gone with the old compute context. The scheduler must exist by now; encode_audio
// creates it.
vocrit_status alloc_graph(VoxtralSession * s, ggml_cgraph * graph, const char * message) {
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, graph)) {
        log_msg(VOCRIT_LOG_ERROR, "%s", message);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    return VOCRIT_OK;
}

// Mel features of the padded utterance, encoded chunk by chunk into s->audio_emb.
vocrit_status encode_audio(VoxtralSession * s, const VoxtralModel * m, const float * samples, int n_samples,
                           const ChunkGeometry & geo, int64_t & n_chunks) {
    const VoxtralHParams & hp = m->hparams;
    // Rounds up to whole chunks, with at least one. If a chunk were 480000 samples, a
    // 500000-sample clip would take 2 chunks and end in 460000 zeros.
    n_chunks = std::max<int64_t>(1, ceil_div(n_samples, geo.samples));
    std::vector<float> padded((size_t) (n_chunks * geo.samples), 0.0f);
    std::copy(samples, samples + n_samples, padded.begin());
    int64_t t = now_us();
    int n_mels = 0, n_frames = 0;
    vocrit_status st = m->mel->compute(padded.data(), padded.size(), s->mel, n_mels, n_frames, s->n_threads, 0);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", vocrit_status_string(st));
        return st;
    }
    s->mel_us = now_us() - t;
    // The encoder's input width is fixed by the hyperparameters, so a front end with another bin
    // count means the model data disagrees with itself and is reported as a load error.
    if (n_mels != hp.enc_num_mel_bins) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int64_t F = geo.frames;
    // Surplus frames at the end are ignored, but too few would make the slicing loop read into the
    // next bin's row or past the end of the features.
    if ((int64_t) n_frames < F * n_chunks) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral run: mel frames %d < %lld*%lld", n_frames, (long long) n_chunks,
                (long long) F);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s->mel.data(), (int64_t) s->mel.size(), shape, 2, "frontend.mel.norm");
    }
    const int64_t A = geo.tokens;
    const int64_t H = hp.dec_hidden_size;
    s->audio_emb.assign((size_t) (A * n_chunks * H), 0.0f);
    // The later prefill and step graphs use this same scheduler, so encoding has to come before
    // them.
    if (nn::ensure_sched(*s, s->cpu) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral run: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    t = now_us();
    std::vector<float> chunk((size_t) (F * n_mels));
    for (int64_t i = 0; i < n_chunks; ++i) {
        // Checked once per chunk, so an abort request waits for at most the chunk being computed.
        if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
        if (nn::reset_compute_ctx(*s, 32) != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral run: ggml_init (encoder) failed — out of memory.");
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        const EncoderGraph g = build_encoder_graph(s->ctx, m->weights, hp, (int) F, s->enc_flash);
        if (g.graph == nullptr || g.out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        if ((st = alloc_graph(s, g.graph, "voxtral run: encoder graph allocation failed — out of memory.")) !=
            VOCRIT_OK) {
            return st;
        }
        for (int64_t f = 0; f < F; ++f) {
            for (int64_t b = 0; b < n_mels; ++b) {
                // Transposes while slicing: the features store all frames of one bin together,
                // while the encoder input stores all bins of one frame together. With 128 bins,
                // 6000 frames and F = 3000, chunk 1, frame 2, bin 1 is read from 1 * 6000 + 3000 +
                // 2 = 9002 and written to 2 * 128 + 1 = 257.
                chunk[(size_t) (f * n_mels + b)] = s->mel[(size_t) (b * n_frames + i * F + f)];
            }
        }
        ggml_backend_tensor_set(g.mel_in, chunk.data(), 0, chunk.size() * sizeof(float));
        configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
        const ggml_status gs = compute_graph(s->sched, g.graph, &s->cpu_threads);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral run: encoder compute failed (%d)", (int) gs);
            return VOCRIT_ERR_BACKEND;
        }
        // Only the first chunk is dumped, since later ones would reuse the same tensor names.
        if (i == 0 && debug::enabled()) {
            char name[64];
            for (size_t l = 0; l < g.block_outs.size(); ++l) {
                std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
                debug::dump_tensor(name, g.block_outs[l], "enc.block");
            }
            debug::dump_tensor("enc.out", g.enc_out, "enc");
            debug::dump_tensor("proj.out", g.out, "proj");
        }
        // Chunks land back to back, chunk i starting at token i * A, so the prompt's audio
        // positions map to embeddings in order. This copy must happen before the next pass resets
        // the context that holds g.out.
        ggml_backend_tensor_get(g.out, s->audio_emb.data() + (size_t) (i * A * H), 0,
                                (size_t) (A * H) * sizeof(float));
    }
    s->encode_us = now_us() - t;
    return VOCRIT_OK;
}

// The single-sequence cache holding at least `cap` positions.
vocrit_status ensure_cache(VoxtralSession * s, const VoxtralHParams & hp, int cap) {
    // A cache that is large enough is reused with its old contents, which run_inner clears
    // afterwards. Otherwise the old one is freed before the new one is allocated, so the two never
    // take memory together and nothing is carried over. Growth during decoding goes through
    // kv_grow instead.
    if (s->kv.k != nullptr && s->kv.n_ctx >= cap) return VOCRIT_OK;
    s->kv.free();
    ggml_backend_t cpu = s->cpu.get();
    if (cpu == nullptr ||
        !causal_lm::kv_init(s->kv, cpu, cap, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, audio_lm::kv_type(*s))) {
        log_msg(VOCRIT_LOG_ERROR,
                "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                "vocrit_session_params.n_ctx or shorten the audio.",
                cap);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    return VOCRIT_OK;
}

// Runs the whole prompt as one graph. The caller must have reset the compute context and the cache
// positions, because this function builds straight into s->ctx and starts at position 0.
vocrit_status prefill_single(VoxtralSession * s, const VoxtralModel * m, const Prompt & prompt, int n_audio,
                             std::vector<float> & logits) {
    const int T = (int) prompt.ids.size();
    const bool dumping = debug::enabled();
    const PrefillGraph g = build_prefill_graph(s->ctx, m->decoder, s->kv, T, n_audio, prompt.prefix, prompt.suffix,
                                               s->dec_flash, !dumping);
    if (g.graph == nullptr || g.logits == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    vocrit_status st = alloc_graph(s, g.graph,
                                   "voxtral run: prefill graph allocation failed — out of memory. Lower "
                                   "vocrit_session_params.n_ctx or shorten the audio.");
    if (st != VOCRIT_OK) return st;
    ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, (size_t) T * sizeof(int32_t));
    // The byte count comes from the graph's tensor, so audio_emb must hold at least n_audio rows;
    // encode_audio sizes it as tokens per chunk times chunks, which is the same number.
    ggml_backend_tensor_set(g.enc_out, s->audio_emb.data(), 0, ggml_nbytes(g.enc_out));
    std::vector<int32_t> positions((size_t) T);
    for (int i = 0; i < T; ++i) positions[(size_t) i] = i;
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask((size_t) T * (size_t) T);
    // A square mask, because with start 0 the prompt's T rows attend only to the prompt's own T
    // positions.
    if (!causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0)) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    const ggml_status gs = compute_graph(s->sched, g.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral run: prefill compute failed (%d)", (int) gs);
        return VOCRIT_ERR_BACKEND;
    }
    // Set only after a successful compute, so a failed run never marks positions as filled. Cache
    // rows 0 to T - 1 now hold the prompt, and the first generated token goes to row T.
    s->kv.n_past = s->kv.n_filled = T;
    dump_prefill(g, m->hparams.dec_n_layers);
    logits.assign((size_t) m->hparams.dec_vocab_size, 0.0f);
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return VOCRIT_OK;
}

// Lists the ASCII whitespace explicitly, which avoids both the locale and the undefined behaviour
// of std::isspace on negative char values. Bytes of multi-byte UTF-8 characters never match, so
// trimming cannot split one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

vocrit_status run_inner(VoxtralSession * s, const VoxtralModel * m, const float * samples, int n_samples,
                        const vocrit_run_params * params) {
    const VoxtralHParams & hp = m->hparams;
    debug::init();
    std::string instruction;
    // True for translation as well as for an instruct request with a prompt, since both use the
    // instruction layout. The budget below has to look at the task again to tell them apart.
    const bool instruct = instruct_instruction(params, instruction);
    if (m->mel == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral run: model has no MelFrontend");
        return VOCRIT_ERR_INVALID_ARG;
    }
    const ChunkGeometry geo = chunk_geometry(hp);
    // Has to pass before the chunk count is computed, as that divides by geo.samples.
    if (!chunk_geometry_usable(hp, geo, "voxtral run")) return VOCRIT_ERR_GGUF_LOAD;
    // The audio tokens follow from the sample count (whole chunks): audio that cannot fit the
    // context is refused before its features and its encoder are computed.
    int64_t n_chunks = std::max<int64_t>(1, ceil_div(n_samples, geo.samples));
    const int64_t W64 = geo.tokens * n_chunks;
    const int ctx = usable_ctx(*s, hp);
    if (W64 >= ctx) {
        // The audio alone fills the context (and may not even count in 32 bits).
        log_msg(VOCRIT_LOG_ERROR,
                "voxtral run: input too long — %lld audio tokens + %d prompt exceed the %d-token context (need %lld "
                "incl. generation reserve). Shorten the audio (see vocrit_capabilities.max_audio_ms) or split it into "
                "segments.",
                (long long) W64, k_prompt_prefix, ctx, (long long) (W64 + k_prompt_prefix + k_generation_reserve));
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    // The narrowing cannot overflow, because W64 is below ctx, which is an int.
    const int W = (int) W64;
    Prompt prompt;
    vocrit_status st = build_prompt(*m, instruct ? &instruction : nullptr, params, W, prompt);
    if (st != VOCRIT_OK) return st;
    const int T = (int) prompt.ids.size();
    // The exact check, now that the instruction or language tokens are counted too. Passing it
    // guarantees that room below is at least k_generation_reserve.
    if ((int64_t) T + k_generation_reserve > ctx) {
        log_msg(VOCRIT_LOG_ERROR,
                "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. "
                "generation reserve). Shorten the audio (see vocrit_capabilities.max_audio_ms) or split it into "
                "segments.",
                W, T - W, ctx, T + k_generation_reserve);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    if ((st = encode_audio(s, m, samples, n_samples, geo, n_chunks)) != VOCRIT_OK) return st;
    const int room = ctx - T;
    // The expected output length: as many tokens as the audio has, but no fewer than the reserve
    // and no more than what is left of the context. Taking a reserve of 256, W = 375 gives 375
    // with room 1000 but 300 with room 300.
    const int g = std::max(0, std::min(std::max(W, k_generation_reserve), room));
    // An instruct answer has no natural relation to the audio length, so it may use all remaining
    // context. Transcription and translation stop at g, as does an instruct request without a
    // prompt.
    const int budget = (params != nullptr && params->task == VOCRIT_TASK_INSTRUCT && instruct) ? room : g;
    // Sized for T + g rather than T + budget, so a long instruct answer may outgrow it; the grow
    // callback below covers that case.
    if ((st = ensure_cache(s, hp, causal_lm::pick_kv_cache_context(T + g, ctx))) != VOCRIT_OK) return st;

    const int64_t t_decode = now_us();
    // The cache may be left over from an earlier utterance, so both its data and its counters are
    // reset before prefill.
    ggml_backend_buffer_clear(s->kv.buffer, 0);
    s->kv.n_past = s->kv.n_filled = 0;
    if (nn::reset_compute_ctx(*s, 64) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral run: ggml_init (prefill) failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const int chunk = causal_lm::prefill_chunk_size();
    std::vector<float> logits;
    if (T > chunk) {
        if (debug::enabled()) {
            log_msg(VOCRIT_LOG_WARN,
                    "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    T, chunk);
        }
        configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
        st = prefill_chunked(s, m, prompt, W, chunk, logits);
    } else {
        st = prefill_single(s, m, prompt, W, logits);
    }
    if (st != VOCRIT_OK) return st;
    // The prompt's final logits already decide the first output token. The loop therefore starts
    // with one token in hand and feeds it at position T.
    std::vector<int> tokens = {qwen_decoder::argmax_first(logits)};

    // The step graph, rebuilt whenever the window doubles.
    StepGraph step;
    const causal_lm::GreedyStepBuilder build = [&](int window, causal_lm::GreedyStepIO & io) -> vocrit_status {
        if (nn::reset_compute_ctx(*s, 16) != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral run: ggml_init (step) failed — out of memory.");
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        step = build_step_graph(s->ctx, m->decoder, s->kv, window, s->dec_flash);
        if (step.graph == nullptr || step.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        const vocrit_status a = alloc_graph(s, step.graph,
                                            "voxtral run: step graph allocation failed — out of memory. Lower "
                                            "vocrit_session_params.n_ctx or shorten the audio.");
        if (a != VOCRIT_OK) return a;
        configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
        // Resetting the context made the previous graph's tensor pointers stale, so every handle
        // the loop uses is replaced on each rebuild.
        io.token = step.input_id;
        io.position = step.position;
        io.kv_index = step.kv_idx;
        io.mask = step.mask;
        io.argmax = step.argmax;
        io.graph = step.graph;
        return VOCRIT_OK;
    };
    const causal_lm::GreedyCacheGrower grow = [&](int window) -> vocrit_status {
        // Called with the number of positions needed; nothing happens while the cache already has
        // them. When it must grow, ctx is passed along as the context limit for picking the new
        // capacity.
        if (s->kv.n_ctx >= window) return VOCRIT_OK;
        const int cap = causal_lm::pick_kv_cache_context(window, ctx);
        ggml_backend_t cpu = s->cpu.get();
        if (cpu == nullptr || !causal_lm::kv_grow(s->kv, cpu, cap, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers)) {
            log_msg(VOCRIT_LOG_ERROR,
                    "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                    "vocrit_session_params.n_ctx.",
                    window);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        return VOCRIT_OK;
    };
    const causal_lm::GreedyStepObserver observe = [&](int position, const causal_lm::GreedyStepIO &) {
        // position is the zero-based row just written, so the count of filled rows is one more.
        // The prompt ends at row T - 1, which makes T + 7 the step that consumes the eighth
        // generated token.
        s->kv.n_past = s->kv.n_filled = position + 1;
        if (debug::enabled() && position == T + 7) debug::dump_tensor("dec.logits_raw.gen8", step.logits, "dec.step");
    };
    causal_lm::GreedyLoopParams lp;
    lp.n_prompt = T;
    lp.budget = budget;
    lp.n_ctx = ctx;
    lp.window = qwen_decoder::pow2_capacity(T + g, s->kv.n_ctx);
    lp.eos_id = hp.eos_token_id;
    lp.tag = "voxtral run";
    AbortHook abort;
    abort.requested = [s]() { return s->abort_cb != nullptr && s->abort_cb(s->abort_user); };
    abort.aborted = &s->aborted;
    causal_lm::GreedyLoopOutcome outcome;
    st = causal_lm::run_greedy_step_loop(abort, s->sched, &s->cpu_threads, lp, build, grow, observe, tokens, outcome);
    if (st != VOCRIT_OK) return st;
    // Stopping on repetition also counts as truncation, so callers that look only at truncated
    // still learn that the text is incomplete.
    if (outcome.repeated) {
        s->truncated = true;
        s->stopped_by_repetition = true;
    } else if (outcome.truncated) {
        s->truncated = true;
    }
    s->decode_us = now_us() - t_decode;
    // The result is stored before the status is worked out, so a truncated utterance keeps the
    // text decoded so far. Errors returned earlier skip this and store nothing from this run.
    s->restore_result(finalize_utterance(*m, std::move(tokens), n_samples));
    return audio_lm::finished_status(*s);
}

}  // namespace

// The output is cleared first, so it is empty whenever the answer is false. An instruct task with
// a null prompt falls back to transcription, whereas an empty prompt string still counts as an
// instruction.
bool instruct_instruction(const vocrit_run_params * params, std::string & instruction) {
    instruction.clear();
    if (params == nullptr) return false;
    if (params->task == VOCRIT_TASK_INSTRUCT) {
        if (params->prompt == nullptr) return false;
        instruction = params->prompt;
        return true;
    }
    if (params->task == VOCRIT_TASK_TRANSLATE) {
        const char * target = params->target_language;
        std::string name = "English";
        // A missing or empty target means English. Known codes become names, so "de" yields
        // "Translate this to German."; the comparison is exact, and text not in the table, such as
        // "ja" or "DE", is inserted as given.
        if (target != nullptr && target[0] != '\0') {
            name = target;
            for (const LanguageName & l : k_lang_names) {
                if (std::strcmp(l.code, target) == 0) {
                    name = l.name;
                    break;
                }
            }
        }
        instruction = "Translate this to " + name + ".";
        return true;
    }
    return false;
}

// Encodes the language hint before touching out, so a failure leaves the caller's prompt
// unchanged. If the hint takes 3 tokens and n_audio is 375, the result is 3 + 375 + 1 + 3 + 1 =
// 383 ids with prefix 3 and suffix 5.
vocrit_status build_transcription_prompt(const VoxtralModel & m, const char * language, int n_audio, Prompt & out) {
    const PromptSpecials & sp = m.specials;
    std::vector<int> lang;
    if (language != nullptr && language[0] != '\0') {
        const std::string text = std::string("lang:") + language;
        const int st = m.tok.encode(text, lang);
        if (st != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
            return static_cast<vocrit_status>(st);
        }
    }
    out.ids.clear();
    out.ids.reserve((size_t) n_audio + lang.size() + 5);
    out.ids.insert(out.ids.end(), {sp.bos, sp.inst, sp.begin_audio});
    // These ids only reserve positions. Prefill finds the audio by prefix and count, not by
    // searching for the id, so the run must be contiguous and start right after the prefix.
    out.ids.insert(out.ids.end(), (size_t) n_audio, m.hparams.audio_token_id);
    out.ids.push_back(sp.inst_end);
    out.ids.insert(out.ids.end(), lang.begin(), lang.end());
    out.ids.push_back(sp.transcribe);
    out.prefix = k_prompt_prefix;
    // The 2 stands for the closing instruction token and the transcribe token; without a language
    // the suffix is exactly that.
    out.suffix = 2 + (int) lang.size();
    return VOCRIT_OK;
}

// Here the text sits between the audio and the closing instruction token, while the transcription
// layout puts its hint after that token. Ten text tokens give a suffix of 11.
vocrit_status build_instruct_prompt(const VoxtralModel & m, const std::string & instruction, int n_audio,
                                    Prompt & out) {
    const PromptSpecials & sp = m.specials;
    std::vector<int> text;
    const int st = prompting::encode_plain(m.tok, instruction, text, "prompt");
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral: failed to encode instruction text");
        return static_cast<vocrit_status>(st);
    }
    out.ids.clear();
    out.ids.reserve((size_t) n_audio + text.size() + 4);
    out.ids.insert(out.ids.end(), {sp.bos, sp.inst, sp.begin_audio});
    out.ids.insert(out.ids.end(), (size_t) n_audio, m.hparams.audio_token_id);
    out.ids.insert(out.ids.end(), text.begin(), text.end());
    out.ids.push_back(sp.inst_end);
    out.prefix = k_prompt_prefix;
    out.suffix = (int) text.size() + 1;
    return VOCRIT_OK;
}

vocrit_status build_prompt(const VoxtralModel & m, const std::string * instruction, const vocrit_run_params * params,
                           int n_audio, Prompt & out) {
    // An instruction takes precedence, and the language in params is then not used.
    if (instruction != nullptr) return build_instruct_prompt(m, *instruction, n_audio, out);
    return build_transcription_prompt(m, params != nullptr ? params->language : nullptr, n_audio, out);
}

// Feeds the prompt in order, each chunk attending to the cache rows written by those before it, so
// chunks cannot be reordered or skipped. The caller must have reset the cache positions. Only the
// last chunk asks the builder for logits, since just the final token's values are needed.
vocrit_status prefill_chunked(VoxtralSession * s, const VoxtralModel * m, const Prompt & prompt, int n_audio,
                              int chunk, std::vector<float> & logits) {
    const int T = (int) prompt.ids.size();
    const int P = prompt.prefix;
    const int W = n_audio;
    if (chunk < 1 || T < 1) return VOCRIT_ERR_INVALID_ARG;
    const int K = (T + chunk - 1) / chunk;
    log_msg(VOCRIT_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, K, chunk);
    const size_t H = (size_t) m->hparams.dec_hidden_size;
    // Allocated once for the largest case, T columns by at most chunk rows, and refilled for each
    // chunk.
    std::vector<ggml_fp16_t> mask((size_t) T * (size_t) std::min(chunk, T));
    std::vector<int32_t> positions((size_t) chunk);
    std::vector<int64_t> kv_idx((size_t) chunk);
    for (int i = 0; i < K; ++i) {
        const int start = i * chunk;
        const int len = std::min(T - start, chunk);
        const int end = start + len;
        // Splits the chunk into tokens before, inside and after the audio by intersecting ranges.
        // With P = 3, W = 10, T = 15 and chunk = 6, the chunks 0-5, 6-11 and 12-14 split into
        // 3/3/0, 0/6/0 and 0/1/2, and the audio parts add up to W.
        const int before = std::max(0, std::min(P, end) - start);
        const int audio = std::max(0, std::min(P + W, end) - std::max(P, start));
        const int after = len - before - audio;
        if (nn::reset_compute_ctx(*s, 64) != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral prefill: ggml_init failed — out of memory.");
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        const bool last = i == K - 1;
        const PrefillChunkGraph g = build_prefill_chunk_graph(s->ctx, m->decoder, s->kv, len, end, before, audio,
                                                              after, s->dec_flash, last);
        if (g.graph == nullptr || (last && g.logits == nullptr)) return VOCRIT_ERR_GGUF_LOAD;
        ggml_backend_sched_reset(s->sched);
        if (!vocrit::alloc_graph(s->sched, g.graph)) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.", i + 1, K);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        // Either input can be absent from a chunk's graph, so both are tested. When ids are
        // present the full slice is written, placeholders included.
        if (g.input_ids != nullptr) {
            ggml_backend_tensor_set(g.input_ids, prompt.ids.data() + start, 0, (size_t) len * sizeof(int32_t));
        }
        if (g.enc_out != nullptr) {
            // Index of the chunk's first embedding, counted from the start of the audio. In the
            // example above it is 0, 3 and 9, so each chunk continues where the previous one
            // stopped.
            const size_t first = (size_t) (std::max(P, start) - P);
            ggml_backend_tensor_set(g.enc_out, s->audio_emb.data() + first * H, 0, (size_t) audio * H * sizeof(float));
        }
        for (int r = 0; r < len; ++r) {
            // Positions and cache rows are absolute, not relative to the chunk; restarting at 0
            // would overwrite the rows of the first chunk.
            positions[(size_t) r] = start + r;
            kv_idx[(size_t) r] = start + r;
        }
        ggml_backend_tensor_set(g.positions, positions.data(), 0, (size_t) len * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, (size_t) len * sizeof(int64_t));
        if (!causal_lm::fill_prefill_chunk_mask(mask.data(), end, len, start)) return VOCRIT_ERR_GGUF_LOAD;
        // Only the first end * len values are valid for this chunk: 12 * 6 = 72 of the 90
        // allocated for the second chunk of the example. The width is end because the rows also
        // look back at earlier chunks.
        ggml_backend_tensor_set(g.mask, mask.data(), 0, (size_t) end * (size_t) len * sizeof(ggml_fp16_t));
        configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
        const ggml_status gs = compute_graph(s->sched, g.graph, &s->cpu_threads);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral prefill: chunk %d/%d compute failed (%d)", i + 1, K, (int) gs);
            return VOCRIT_ERR_BACKEND;
        }
        s->kv.n_past = s->kv.n_filled = end;
        if (last) {
            if (debug::enabled()) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
            logits.assign((size_t) m->hparams.dec_vocab_size, 0.0f);
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return VOCRIT_OK;
}

// Takes the tokens by value, so dropping the end token does not affect the caller's list. raw_text
// keeps the decoded text with its outer whitespace, and only the clip text is trimmed; if
// everything is whitespace, a meets b and the clip text is empty.
vocrit_session::ResultSet finalize_utterance(const VoxtralModel & m, std::vector<int> tokens, int64_t n_samples) {
    vocrit_session::ResultSet r;
    if (!tokens.empty() && tokens.back() == m.hparams.eos_token_id) tokens.pop_back();
    r.raw_text = m.tok.decode(tokens.data(), (int) tokens.size());
    size_t a = 0, b = r.raw_text.size();
    while (a < b && is_space(r.raw_text[a])) ++a;
    while (b > a && is_space(r.raw_text[b - 1])) --b;
    set_whole_clip_text(r, r.raw_text.substr(a, b - a), n_samples, m.hparams.fe_sample_rate);
    return r;
}

// The casts are unchecked, so the session and its model must belong to this architecture. Null
// params are accepted and lead to a transcription without a language hint, while an empty clip is
// refused.
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<VoxtralSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const VoxtralModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return VOCRIT_ERR_INVALID_ARG;
    // An abort already pending ends the call before any features are computed.
    if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
    return run_inner(s, m, samples, n_samples, params);
}

}  // namespace vocrit::voxtral
