/*
 * Turns one clip into text on the host side: sizes the prompt, computes features, runs encoder and
 * adaptor, prefills the decoder and then steps it greedily. The graphs share the session's compute
 * context and scheduler, so each stage copies its output into a session vector (features, enc_out,
 * adaptor_out) before the next graph replaces it. The decoder stages are linked by the key/value
 * cache instead: the prefill fills the first N positions and the step loop goes on from there. The
 * encoder stage, the budget rule and the building of the result are kept as separate functions
 * because the batched run calls them too.
 */
#include "arch/funasr_nano/decode.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>

#include "arch/funasr_nano/graphs.h"
#include "arch/funasr_nano/prompt.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/audio_lm/greedy.h"
#include "nn/causal_lm/session_kv.h"
#include "nn/qwen_decoder/greedy.h"
#include "nn/sanm/sanm.h"

namespace vocrit::funasr_nano {
namespace {

// Labels the dump with the tensor's own name, for tensors whose label is not fixed here. A null
// tensor is skipped, because reading its name would dereference it.
void dump_named(const ggml_tensor * t, const char * stage) {
    if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// The first, middle and last layers can be the same tensor in a short stack. Comparing each with
// the one before keeps it from being dumped twice: if all three coincide, only the first is
// written. Call it after the graph has computed and before the scheduler or the context is reset.
void dump_encoder(const EncoderGraph & g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.embed.out", g.embed, "encoder.embed.pos_added");
    debug::dump_tensor("enc.encoders0.0.out", g.block0, "encoder.encoders0.0");
    if (g.enc_first != nullptr) debug::dump_tensor("enc.encoders.0.out", g.enc_first, "encoder.encoders.0");
    if (g.enc_mid != g.enc_first) dump_named(g.enc_mid, "encoder.encoders.mid");
    if (g.enc_last != g.enc_mid) dump_named(g.enc_last, "encoder.encoders.last");
    debug::dump_tensor("enc.after_norm.out", g.after_norm, "encoder.after_norm");
    if (g.tp_first != nullptr) debug::dump_tensor("enc.tp_encoders.0.out", g.tp_first, "encoder.tp_encoders.0");
    if (g.tp_mid != g.tp_first) dump_named(g.tp_mid, "encoder.tp_encoders.mid");
    if (g.tp_last != g.tp_mid) dump_named(g.tp_last, "encoder.tp_encoders.last");
    debug::dump_tensor("enc.tp_norm.out", g.tp_norm, "encoder.tp_norm");
}

// Same timing rule as the encoder dump: the tensors belong to the current graph, so the values
// must be read before the next reset.
void dump_adaptor(const AdaptorGraph & g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("adaptor.linear1.out", g.linear1, "adaptor.linear1");
    debug::dump_tensor("adaptor.linear2.out", g.linear2, "adaptor.linear2");
    if (g.block0 != nullptr) debug::dump_tensor("adaptor.blocks.0.out", g.block0, "adaptor.blocks.0");
    debug::dump_tensor("adaptor.out", g.out, "adaptor.out");
}

// The intermediate tensors may be null, and are then left out; the embeddings and logits are
// dumped without such a check.
void dump_prefill(const PrefillGraph & g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    debug::dump_tensor("dec.inputs_embeds.with_audio", g.audio_injected, "dec.audio_injected");
    if (g.block0_out != nullptr) debug::dump_tensor("dec.block.0.out", g.block0_out, "dec.block.0");
    dump_named(g.block_last_out, "dec.block.last");
    if (g.out_before_head != nullptr) debug::dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    debug::dump_tensor("dec.logits_raw.prefill", g.logits, "decoder.logits.prefill");
}

// Greedy steps after the prefill; `tokens` holds the first token.
vocrit_status step_loop(FunAsrNanoSession & s, const FunAsrNanoModel & m, int N, int budget,
                        std::vector<int> & tokens) {
    audio_lm::GreedySteps steps;
    steps.no_ctx = "funasr_nano run: ggml_init for compute_ctx failed";
    steps.no_room =
        "funasr_nano step: decode graph allocation failed — out of memory. Lower vocrit_session_params.n_ctx or "
        "shorten the audio.";
    steps.greedy.tag = "funasr_nano run";
    steps.greedy.compute_failed = "funasr_nano run: step graph compute failed (%d)";
    // Step graphs are built against the same s.kv that the prefill filled, and N tells the loop
    // how many positions are already taken. New tokens are added to the caller's vector, which
    // later becomes the result.
    return audio_lm::run_greedy_steps(
        s, [&](ggml_context * ctx, int n_kv) { return build_step_graph(ctx, m.decoder, s.kv, n_kv, s.dec_flash); }, N,
        budget, m.hparams.eos_token_id, tokens, steps);
}

// Expects a session and model already checked by run. The cheap refusals (language, length, prompt
// size) come first, so a clip that cannot be decoded costs no feature or encoder work.
vocrit_status run_inner(FunAsrNanoSession & s, const FunAsrNanoModel & m, const float * samples, int n_samples,
                        const vocrit_run_params * params) {
    const FunAsrNanoHParams & hp = m.hparams;
    const char * language = params != nullptr ? params->language : nullptr;
    vocrit_status st = check_language(m.tok, language);
    if (st != VOCRIT_OK) return st;

    m.frontend->too_short("funasr_nano run", (size_t) n_samples);  // refused below
    // The frame count, and with it the prompt, follows from the sample count: audio that cannot
    // fit the context is refused before its features and its encoder are computed.
    const int T = m.frontend->n_frames_for((size_t) n_samples);
    if (T <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // The number of prompt positions that the audio embeddings will occupy, which can differ from
    // the T frames the encoder sees.
    const int T_audio = compute_fake_token_len(T, hp.ad_use_low_frame_rate);
    const bool use_itn = resolve_use_itn(&m, params);
    const int n_ctx = usable_ctx(s, hp);
    prompting::FittedPrompt fitted;
    // Hotwords get only the room left once the audio and the fixed reserve are taken out of the
    // context, so longer audio leaves less for them.
    if ((st = fit_hotwords(m.tok, params, n_ctx - T_audio - k_hotword_reserve, "funasr_nano run", fitted)) !=
        VOCRIT_OK) {
        return st;
    }
    std::vector<int32_t> prompt;
    int32_t prefix_len = 0;
    if ((st = build_funasr_nano_prompt(m.tok, m.chat, fitted.terms_text, language, use_itn, T_audio, prompt,
                                       prefix_len)) != VOCRIT_OK) {
        return st;
    }
    const int N = (int) prompt.size();
    // What follows the audio in the prompt: with N = 250, prefix_len = 20 and T_audio = 200, the
    // suffix is 30 tokens.
    const int suffix_len = N - prefix_len - T_audio;
    // The sum is widened to 64 bits so it cannot overflow. A prompt that fills the context
    // exactly, reserve included, is still accepted.
    if ((int64_t) N + k_output_reserve > n_ctx) {
        return audio_lm::refuse_too_long("funasr_nano", T_audio, N, n_ctx, k_output_reserve);
    }

    int64_t t = now_us();
    // The prompt was laid out for T frames, so a front-end that returns another count would no
    // longer match it, and the run stops.
    if (m.frontend->compute(samples, (size_t) n_samples, s.features) != T) return VOCRIT_ERR_INVALID_ARG;
    s.mel_us = now_us() - t;
    if (debug::enabled()) {
        const int64_t shape[2] = {T, hp.enc_d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), (int64_t) T * hp.enc_d_input, shape,
                             2, "frontend.lfr.cmvn");
    }
    // encode_audio adds to this counter, so the time of an earlier run has to be cleared first.
    s.encode_us = 0;
    if ((st = encode_audio(s, m, T, &s.encode_us)) != VOCRIT_OK) return st;

    const int budget = generation_budget(m, T_audio, N, n_ctx);
    // The cache is sized for the prompt plus the whole generation budget, and is prepared before
    // the prefill graph is built because that graph refers to its tensors.
    const int K = qwen_decoder::pow2_capacity(N + budget, n_ctx);
    if ((st = audio_lm::prepare_run_kv(s, hp, K, "funasr_nano")) != VOCRIT_OK) return st;

    const int64_t t_decode = now_us();
    // This discards the adaptor graph. Its output survives only because encode_audio has copied it
    // to s.adaptor_out.
    if (nn::reset_compute_ctx(s, 16) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const PrefillGraph pg = build_prefill_graph(s.ctx, m.decoder, s.kv, N, T_audio, prefix_len, suffix_len,
                                                s.dec_flash, !debug::enabled());
    if (pg.graph == nullptr || pg.logits == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if ((st = audio_lm::alloc_prefill(s, pg.graph, N, "funasr_nano")) != VOCRIT_OK) return st;
    // The byte count comes from the graph's input, not from the vector: adaptor_out has a row for
    // each of the T frames, while the prompt has room for T_audio rows, so only the leading rows
    // are used.
    if (pg.audio_in != nullptr) {
        ggml_backend_tensor_set(pg.audio_in, s.adaptor_out.data(), 0, ggml_nbytes(pg.audio_in));
    }
    // Inputs can be written only after allocation, since the tensors have no backend memory before
    // it.
    audio_lm::upload_prompt(pg.input_ids, pg.positions, pg.attn_mask, prompt);
    const ggml_status gs = compute_graph(s.sched, pg.graph, &s.cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: prefill graph compute failed (%d)", (int) gs);
        return VOCRIT_ERR_BACKEND;
    }
    // The cache counters are advanced by hand once the compute has succeeded. The step loop relies
    // on them to place the next token at position N.
    s.kv.n_past = s.kv.n_filled = N;
    dump_prefill(pg);
    std::vector<float> logits((size_t) hp.dec_vocab_size);
    // Reads one vocabulary-sized row from offset 0, so the graph must put the scores for the next
    // token at the start of this tensor.
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The first token comes from the prefill itself, so the step loop starts with one token
    // already chosen. With fewer than two logits there is nothing to compare and index 0 is used.
    std::vector<int> tokens = {logits.size() < 2 ? 0 : qwen_decoder::argmax_first(logits)};

    // An error here returns before restore_result, so the tokens collected so far are dropped.
    if ((st = step_loop(s, m, N, budget, tokens)) != VOCRIT_OK) return st;
    s.restore_result(finalize_utterance(m, std::move(tokens), n_samples));
    s.decode_us = now_us() - t_decode;
    return audio_lm::finished_status(s);
}

}  // namespace

// Single and batched runs both go through this function, which keeps one rule for how long an
// output may grow.
int generation_budget(const FunAsrNanoModel & m, int T_audio, int T_prompt, int n_ctx) {
    return qwen_decoder::generation_budget(T_audio, T_prompt, n_ctx, m.ms_per_token, k_output_reserve);
}

// Runs two graphs in turn, with a copy through host memory between them. s.features must already
// hold T rows of enc_d_input floats. s.adaptor_out is written only at the very end, so after a
// failure it still holds older data and must not be read.
vocrit_status encode_audio(FunAsrNanoSession & s, const FunAsrNanoModel & m, int T, int64_t * encode_us) {
    const FunAsrNanoHParams & hp = m.hparams;
    if (nn::reset_compute_ctx(s, 32) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph eg = build_encoder_graph(s.ctx, m.weights, hp, T);
    if (eg.graph == nullptr || eg.out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (nn::ensure_sched(s, s.cpu) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    // Releases the allocation of the previous graph, which the scheduler must let go before it can
    // place a new one.
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, eg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: encoder graph allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // Copies as many bytes as the tensor holds: 100 frames of width 560 would need 56000 floats,
    // or 224000 bytes, in the vector.
    ggml_backend_tensor_set(eg.features, s.features.data(), 0, ggml_nbytes(eg.features));
    // The position table depends on T, so it is rebuilt for each clip.
    sanm::build_sinusoidal_pe(s.pe, hp.enc_d_input, T);
    ggml_backend_tensor_set(eg.positions, s.pe.data(), 0, ggml_nbytes(eg.positions));
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    // Only the compute call is timed; building, allocating and uploading are left out.
    int64_t t = now_us();
    ggml_status gs = compute_graph(s.sched, eg.graph, &s.cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: encoder graph compute failed (%d)", (int) gs);
        return VOCRIT_ERR_BACKEND;
    }
    *encode_us += now_us() - t;
    dump_encoder(eg);
    // The copy must come before the reset below, which invalidates eg and its tensors.
    s.enc_out.resize((size_t) ggml_nelements(eg.out));
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, ggml_nbytes(eg.out));

    if (nn::reset_compute_ctx(s, 8) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const AdaptorGraph ag = build_adaptor_graph(s.ctx, m.weights, hp, T);
    if (ag.graph == nullptr || ag.out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, ag.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: adaptor graph allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // The adaptor is built for the same T as the encoder, so its input takes the encoder output as
    // it stands.
    ggml_backend_tensor_set(ag.input, s.enc_out.data(), 0, ggml_nbytes(ag.input));
    t = now_us();
    gs = compute_graph(s.sched, ag.graph, &s.cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano run: adaptor graph compute failed (%d)", (int) gs);
        return VOCRIT_ERR_BACKEND;
    }
    *encode_us += now_us() - t;
    dump_adaptor(ag);
    s.adaptor_out.resize((size_t) ggml_nelements(ag.out));
    ggml_backend_tensor_get(ag.out, s.adaptor_out.data(), 0, ggml_nbytes(ag.out));
    return VOCRIT_OK;
}

// The clip length follows from the sample count and the model's rate: 48000 samples at 16000 Hz
// make a 3 second clip.
vocrit_session::ResultSet finalize_utterance(const FunAsrNanoModel & m, std::vector<int> tokens, int n_samples) {
    return audio_lm::whole_clip_result(m.tok, std::move(tokens), m.hparams.eos_token_id, n_samples,
                                       m.hparams.fe_sample_rate);
}

// open_run checks the input and fills in both pointers, so they may be dereferenced only after it
// returns OK. The batched run also uses this function as its serial fallback.
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    FunAsrNanoSession * s = nullptr;
    const FunAsrNanoModel * m = nullptr;
    if (const vocrit_status st = audio_lm::open_run(session, samples, n_samples, &FunAsrNanoModel::frontend, s, m);
        st != VOCRIT_OK) {
        return st;
    }
    return run_inner(*s, *m, samples, n_samples, params);
}

}  // namespace vocrit::funasr_nano
