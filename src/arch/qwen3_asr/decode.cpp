/*
 * Turns one whole audio clip into text: mel features feed an encoder graph, a decoder prefill
 * reads a prompt whose audio slots take the encoder output, and greedy steps extend the first
 * token until the transcript and language can be parsed. The entry point checks its arguments,
 * then an inner routine sizes the prompt before any expensive work and drives the stages in order.
 * The session carries the compute context, scheduler, KV cache and encoder output from stage to
 * stage. Encoder results are therefore read back to host memory before the prefill graph is
 * allocated on the same scheduler.
 */
#include "arch/qwen3_asr/decode.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "arch/qwen3_asr/graphs.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/repetition.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/whole_clip_result.h"
#include "nn/audio_lm/greedy.h"
#include "nn/causal_lm/session_kv.h"
#include "nn/qwen_decoder/greedy.h"
#include "text/prompting.h"

namespace vocrit::qwen3_asr {

// Read in both directions: encode_language_prefix finds a name by code, finalize_utterance a code
// by name. Both compare exactly, so "EN" or "english" matches nothing. The bound has to equal the
// number of rows, because a larger one would leave empty entries that the loops still visit.
const LanguageName k_qwen3_asr_language_names[30] = {
    {"zh", "Chinese"},    {"en", "English"},   {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"},   {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},     {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},   {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},     {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

namespace {

double ms(int64_t us) { return (double) us / 1000.0; }

// Null params, a null language and an empty string all mean no hint; finalize_utterance then looks
// for the language name in the model's own output.
bool has_language(const vocrit_run_params * p) { return p != nullptr && p->language != nullptr && p->language[0]; }

// Host values are floats, so they are converted when the tensor is half precision. The smaller of
// the tensor and vector sizes bounds the copy, and a vector shorter than the tensor leaves the
// tail unwritten.
void upload_f16_or_f32(ggml_tensor * t, const std::vector<float> & v) {
    if (t->type == GGML_TYPE_F16) {
        const std::vector<ggml_fp16_t> h = qwen_decoder::to_f16(v);
        ggml_backend_tensor_set(t, h.data(), 0, std::min(ggml_nbytes(t), h.size() * sizeof(ggml_fp16_t)));
    } else {
        ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
    }
}

// Needs a computed encoder graph, since it reads tensor contents, and has to run before the
// scheduler is reused for the prefill.
void dump_encoder(const QwenAsrEncoderGraph & g, int n_layers) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.subsample.out", g.subsample_out, "enc.subsample");
    debug::dump_tensor("enc.pos_add.out", g.pos_add_out, "enc.pos_add");
    debug::dump_tensor("enc.block.0.out", g.block0_out, "enc.block.0");
    if (g.block_last_out != nullptr) {
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", n_layers - 1);
        debug::dump_tensor(name, g.block_last_out, "enc.block.last");
    }
    debug::dump_tensor("enc.ln_post.out", g.ln_post_out, "enc.ln_post");
    debug::dump_tensor("enc.proj.out", g.proj_out, "enc.proj");
}

// Times are microsecond differences of now_us, converted by ms for printing. The fields from
// ctx_reset to tensor_get are parts of step_loop, not further stages.
struct Perf {
    int64_t mel = 0, enc_build = 0, enc_compute = 0, enc_d2h = 0, prefill_build = 0, prefill_compute = 0,
            prefill_logits = 0, step_loop = 0, ctx_reset = 0, graph_build = 0, sched_alloc = 0, tensor_set = 0,
            compute = 0, tensor_get = 0;
    int enc_floats = 0, T_prompt = 0, vocab = 0, steps = 0;
};

void log_perf(const Perf & p) {
    // With no steps recorded the divisor is 1, which avoids a division by zero.
    const double n = p.steps > 0 ? (double) p.steps : 1.0;
    // The parts of step_loop are left out, as adding them would count the same time twice.
    const int64_t sum = p.mel + p.enc_build + p.enc_compute + p.enc_d2h + p.prefill_build + p.prefill_compute +
                        p.prefill_logits + p.step_loop;
    log_msg(VOCRIT_LOG_DEBUG,
            "qwen3_asr perf breakdown:\n"
            "  mel              %8.2f ms\n"
            "  enc_build        %8.2f ms  (graph + sched + uploads)\n"
            "  enc_compute      %8.2f ms\n"
            "  enc_d2h          %8.2f ms  (%d floats)\n"
            "  prefill_build    %8.2f ms  (kv_init + prompt + graph + sched + uploads)\n"
            "  prefill_compute  %8.2f ms  (T_prompt=%d)\n"
            "  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n"
            "  step_loop        %8.2f ms  (%d steps, %.2f ms/step)\n"
            "    ctx_reset    %8.2f ms  (%.3f ms/step)\n"
            "    graph_build  %8.2f ms  (%.3f ms/step)\n"
            "    sched_alloc  %8.2f ms  (%.3f ms/step)\n"
            "    tensor_set   %8.2f ms  (%.3f ms/step)\n"
            "    compute      %8.2f ms  (%.3f ms/step)\n"
            "    tensor_get   %8.2f ms  (%.3f ms/step)\n"
            "  ---\n"
            "  sum              %8.2f ms",
            ms(p.mel), ms(p.enc_build), ms(p.enc_compute), ms(p.enc_d2h), p.enc_floats, ms(p.prefill_build),
            ms(p.prefill_compute), p.T_prompt, ms(p.prefill_logits), p.vocab, ms(p.step_loop), p.steps,
            ms(p.step_loop) / n, ms(p.ctx_reset), ms(p.ctx_reset) / n, ms(p.graph_build), ms(p.graph_build) / n,
            ms(p.sched_alloc), ms(p.sched_alloc) / n, ms(p.tensor_set), ms(p.tensor_set) / n, ms(p.compute),
            ms(p.compute) / n, ms(p.tensor_get), ms(p.tensor_get) / n, ms(sum));
}

// Greedy steps after the prefill. `tokens` holds the first token; the loop appends to it.
vocrit_status step_loop(QwenAsrSession * s, const QwenAsrModel * m, int T_prompt, int budget,
                        std::vector<int> & tokens, Perf & perf) {
    audio_lm::GreedySteps steps;
    steps.no_ctx = "qwen3_asr step: compute context allocation failed — out of memory.";
    steps.no_room =
        "qwen3_asr step: decode graph allocation failed — out of memory. Lower vocrit_session_params.n_ctx or "
        "shorten the audio.";
    steps.greedy.tag = "qwen3_asr run";
    steps.greedy.compute_failed = "qwen3_asr step: graph compute failed (%d)";
    steps.greedy.dump_gen8 = false;
    // Lets the greedy loop notice a cancelled session while it is generating. The captured session
    // pointer has to outlive the loop, which it does because the call below is synchronous.
    steps.greedy.abort = [s]() { return s->abort_requested(); };
    qwen_decoder::GreedyStepTimes times;
    audio_lm::GreedySetupTimes setup;
    const int64_t t0 = now_us();
    // The step graph is supplied as a callback because it depends on n_kv, which the greedy loop
    // passes in. Generation starts at position T_prompt, right behind the prefilled entries, and
    // is limited by budget and the end-of-sequence id.
    const vocrit_status st = audio_lm::run_greedy_steps(
        *s, [&](ggml_context * ctx, int n_kv) { return build_step_graph(ctx, m->decoder, s->kv, n_kv, s->dec_flash); },
        T_prompt, budget, m->hparams.eos_token_id, tokens, steps, &times, &setup);
    perf.ctx_reset = setup.ctx_reset_us;
    perf.graph_build = setup.graph_build_us;
    perf.sched_alloc = setup.sched_alloc_us;
    perf.tensor_set = times.input_set_us;
    perf.compute = times.compute_us;
    perf.tensor_get = times.argmax_get_us;
    // Counted from the recorded compute times and not from tokens, whose first entry came from the
    // prefill.
    perf.steps = (int) times.step_compute_us.size();
    if (st != VOCRIT_OK) return st;
    perf.step_loop = now_us() - t0;
    return VOCRIT_OK;
}

// Returns at the first failing stage. The result is stored in the session after step_loop has
// returned VOCRIT_OK, so an error in an earlier stage does not publish partial text from here.
vocrit_status run_inner(QwenAsrSession * s, const QwenAsrModel * m, const float * samples, int n_samples,
                        const vocrit_run_params * params) {
    const QwenAsrHParams & hp = m->hparams;
    Perf perf;
    std::vector<int> hint;
    const bool with_hint = has_language(params);
    // An unsupported language ends the run before any audio is processed. The length of the hint
    // is also needed below to work out the room left for the system text.
    if (with_hint) {
        const vocrit_status st = encode_language_prefix(m->tok, params->language, hint);
        if (st != VOCRIT_OK) return st;
    }
    debug::init();
    if (m->mel == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
        return VOCRIT_ERR_INVALID_ARG;
    }
    int n_mels = 0, n_frames = 0;
    // Fills s->mel, n_mels and n_frames through captured references. It is a lambda because two
    // paths need it: the refusal of a too short clip and the normal run, once the prompt is known
    // to fit.
    auto features = [&]() -> vocrit_status {
        const int64_t t0 = now_us();
        const vocrit_status fs = m->mel->compute(samples, (size_t) n_samples, s->mel, n_mels, n_frames, s->n_threads, 0);
        if (fs != VOCRIT_OK) {
            log_msg(VOCRIT_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", vocrit_status_string(fs));
            return fs;
        }
        s->mel_us = perf.mel = now_us() - t0;
        if (debug::enabled()) {
            const int64_t shape[2] = {n_mels, n_frames};
            debug::dump_host_f32("enc.mel.in", s->mel.data(), (int64_t) s->mel.size(), shape, 2, "frontend.mel.norm");
        }
        return VOCRIT_OK;
    };
    // The frame count follows from the sample count, and the prompt's size from the timing: a
    // clip that cannot fit is refused before its features and its encoder (whose attention mask
    // grows with the square of the clip) are computed.
    const int n_expected = m->mel->frames_out_for((size_t) n_samples);
    if (n_expected < 1) {
        m->mel->too_short("qwen3_asr run", (size_t) n_samples);
        const vocrit_status fs = features();  // the front-end's own refusal
        // Should the front end accept the clip after all, the run still ends with an error,
        // because no frames were predicted for it.
        return fs != VOCRIT_OK ? fs : VOCRIT_ERR_INVALID_ARG;
    }
    const EncoderTiming timing = compute_encoder_timing(n_expected, hp);
    if (timing.n_chunks < 1) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_expected);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int n_ctx = usable_ctx(*s, hp);
    const int H = (int) hint.size();
    const int T_enc_expected = timing.tokens_total;
    std::vector<int> system;
    // The system text may use what remains after the hint, the audio slots, the fixed prompt
    // tokens and the generation reserve. The difference can be negative for a long clip;
    // encode_system_context treats that as zero and the length check below then decides.
    vocrit_status st = encode_system_context(
        m->tok, params, n_ctx - H - T_enc_expected - k_fixed_prompt_tokens - k_generation_reserve, system);
    if (st != VOCRIT_OK) return st;
    std::vector<int> prompt;
    std::vector<int64_t> audio_pos;
    build_prompt_tokens(hp, m->chat, T_enc_expected, system, with_hint ? &hint : nullptr, prompt, audio_pos);
    const int T_prompt = (int) prompt.size();
    // The sum is widened to 64 bits so it cannot overflow. Passing this check leaves at least
    // k_generation_reserve free positions, so generation_budget can grant that minimum.
    if ((int64_t) T_prompt + k_generation_reserve > n_ctx) {
        return audio_lm::refuse_too_long("qwen3_asr", T_enc_expected, T_prompt, n_ctx, k_generation_reserve);
    }
    if ((st = features()) != VOCRIT_OK) return st;

    int64_t t = now_us();
    if (nn::reset_compute_ctx(*s, 16) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const QwenAsrEncoderGraph eg = build_encoder_graph(s->ctx, m->weights, hp, timing, s->enc_flash);
    if (eg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (nn::ensure_sched(*s, s->cpu) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    // The scheduler may still hold an earlier graph's allocation, which has to be dropped first.
    // Input tensors have no storage until alloc_graph succeeds, so the uploads come after it.
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, eg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> buf;
    pack_mel_chunks(s->mel, n_mels, n_frames, timing, buf);
    ggml_backend_tensor_set(eg.mel_in, buf.data(), 0, std::min(ggml_nbytes(eg.mel_in), buf.size() * sizeof(float)));
    // The buffer can be reused because ggml_backend_tensor_set has finished copying when it
    // returns. The upload below takes the tensor's full byte size, so this table must cover all of
    // it.
    buf = build_sinusoid_pe(hp.enc_d_model, timing.tokens_per_chunk, 10000.0);
    ggml_backend_tensor_set(eg.pos_emb_in, buf.data(), 0, ggml_nbytes(eg.pos_emb_in));
    upload_f16_or_f32(eg.attn_mask_in, build_cu_seqlens_mask(timing, hp));
    perf.enc_build = now_us() - t;
    configure_sched_n_threads(s->sched, s->n_threads, &s->cpu_threads);
    t = now_us();
    ggml_status gs = compute_graph(s->sched, eg.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", (int) gs);
        return VOCRIT_ERR_BACKEND;
    }
    s->encode_us = perf.enc_compute = now_us() - t;
    dump_encoder(eg, hp.enc_n_layers);
    t = now_us();
    // The second dimension counts audio tokens. The prompt already holds T_enc_expected slots, so
    // the two counts must agree for the prefix, audio and suffix lengths to line up.
    const int T_enc = (int) eg.out->ne[1];
    s->enc_out.resize((size_t) ggml_nelements(eg.out));
    ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, ggml_nbytes(eg.out));
    perf.enc_d2h = now_us() - t;
    perf.enc_floats = (int) s->enc_out.size();
    const int64_t t_decode = now_us();

    t = now_us();
    // Audio slots are contiguous, so the first position gives the prefix length. For a prompt of
    // 129 tokens with the first slot at 19 and T_enc = 100, the suffix is 129 - 19 - 100 = 10.
    const int prefix_len = audio_pos.empty() ? 0 : (int) audio_pos.front();
    const int suffix_len = T_prompt - prefix_len - T_enc;
    const int budget = generation_budget(*m, T_enc, T_prompt, n_ctx);
    // Room for the prompt and the whole generation budget is requested up front. The budget is
    // capped at n_ctx - T_prompt, so their sum stays within n_ctx.
    st = audio_lm::prepare_run_kv(*s, hp, qwen_decoder::pow2_capacity(T_prompt + budget, n_ctx), "qwen3_asr");
    if (st != VOCRIT_OK) return st;
    const bool dumping = debug::enabled();
    const QwenAsrPrefillGraph pg = build_prefill_graph(s->ctx, m->decoder, hp, s->kv, T_prompt, T_enc, prefix_len,
                                                       suffix_len, s->dec_flash, !dumping);
    if (pg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if ((st = audio_lm::alloc_prefill(*s, pg.graph, T_prompt, "qwen3_asr")) != VOCRIT_OK) return st;
    // Copies as many bytes as the graph input holds, so s->enc_out must contain at least that
    // much. It has to follow alloc_prefill, which gives the input its storage.
    ggml_backend_tensor_set(pg.enc_out, s->enc_out.data(), 0, ggml_nbytes(pg.enc_out));
    audio_lm::upload_prompt(pg.input_ids, pg.positions, pg.attn_mask, prompt);
    perf.prefill_build = now_us() - t;
    t = now_us();
    gs = compute_graph(s->sched, pg.graph, &s->cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", (int) gs);
        return VOCRIT_ERR_BACKEND;
    }
    perf.prefill_compute = now_us() - t;
    perf.T_prompt = T_prompt;
    // Set after the prefill compute has succeeded, when the cache really holds T_prompt entries.
    // The step loop continues from this state.
    s->kv.n_past = s->kv.n_filled = T_prompt;
    audio_lm::dump_prefill(pg.token_emb, pg.audio_injected, pg.taps, pg.logits, hp.dec_n_layers);
    t = now_us();
    // One row of dec_vocab_size floats is read back, and its argmax becomes the first generated
    // token, which step_loop extends.
    std::vector<float> logits((size_t) hp.dec_vocab_size);
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    std::vector<int> tokens = {qwen_decoder::argmax_first(logits)};
    perf.prefill_logits = now_us() - t;
    perf.vocab = hp.dec_vocab_size;

    if ((st = step_loop(s, m, T_prompt, budget, tokens, perf)) != VOCRIT_OK) return st;

    vocrit_session::ResultSet r = finalize_utterance(*m, std::move(tokens), with_hint, n_samples);
    s->restore_result(r);
    // Covers everything since the encoder readback: prefill, steps and text parsing.
    s->decode_us = now_us() - t_decode;
    if (env::flag("VOCRIT_PERF_DEBUG")) log_perf(perf);
    return audio_lm::finished_status(*s);
}

}  // namespace

// For "de" the output is the tokens of "language German" followed by the id of <asr_text>. A null
// or unlisted code is unsupported, and out is empty on every failure.
vocrit_status encode_language_prefix(const Tokenizer & tok, const char * language, std::vector<int> & out) {
    out.clear();
    const LanguageName * row = nullptr;
    for (const LanguageName & l : k_qwen3_asr_language_names) {
        if (language != nullptr && std::strcmp(l.code, language) == 0) {
            row = &l;
            break;
        }
    }
    if (row == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"",
                language != nullptr ? language : "");
        return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.has_encoder()) {
        log_msg(VOCRIT_LOG_ERROR,
                "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int asr_text = tok.find("<asr_text>");
    if (asr_text < 0) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int st = tok.encode(std::string("language ") + row->name, out);
    if (st != VOCRIT_OK) {
        // A failed encode may have left some ids behind, so they are removed before returning.
        out.clear();
        return static_cast<vocrit_status>(st);
    }
    // Closes the language header inside the prompt, so generation begins with the transcript
    // itself. The tag is added by id and does not depend on how encode splits the text.
    out.push_back(asr_text);
    return VOCRIT_OK;
}

// Puts the term ids before the free-form context, both fitted together into budget tokens. Null
// params give an empty system text and count as success.
vocrit_status encode_system_context(const Tokenizer & tok, const vocrit_run_params * params, int budget,
                                    std::vector<int> & out) {
    out.clear();
    if (params == nullptr) return VOCRIT_OK;
    const std::vector<std::string> terms = prompting::terms(params);
    std::string context = params->prompt != nullptr ? params->prompt : "";
    // Terms and context end up as two adjacent id lists, so the space keeps the last term from
    // running into the context: "about ships" becomes " about ships".
    if (!terms.empty() && !context.empty()) context = " " + context;
    prompting::TermsFormat format{"", " ", ""};
    prompting::FittedPrompt fitted;
    const int st =
        prompting::fit_terms_and_context(tok, terms, format, context, std::max(budget, 0), "qwen3_asr run", fitted);
    if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
    out.assign(fitted.term_ids.begin(), fitted.term_ids.end());
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    return VOCRIT_OK;
}

// Fixed tokens number 3 + 6 + 6 = 15. With 10 system tokens, 100 audio slots and a 4-token hint,
// the prompt has 129 tokens and the slots occupy positions 19 to 118.
void build_prompt_tokens(const QwenAsrHParams & hp, const ChatTokens & c, int T_enc, const std::vector<int> & system,
                         const std::vector<int> * hint, std::vector<int> & out, std::vector<int64_t> & audio_positions) {
    out.clear();
    audio_positions.clear();
    out.insert(out.end(), {c.im_start, c.system, c.newline});
    out.insert(out.end(), system.begin(), system.end());
    out.insert(out.end(), {c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id});
    for (int i = 0; i < T_enc; ++i) {
        // Taken before the push, when the current size equals the index the placeholder is about
        // to get.
        audio_positions.push_back((int64_t) out.size());
        out.push_back(hp.audio_token_id);
    }
    out.insert(out.end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
    if (hint != nullptr) out.insert(out.end(), hint->begin(), hint->end());
}

// Caps the number of generated tokens. A known ms_per_token allows 12 tokens per second of audio:
// 250 audio tokens at 80 ms are 20 s, giving 240. Otherwise the cap starts at one per audio token.
int generation_budget(const QwenAsrModel & m, int T_enc, int T_prompt, int n_ctx) {
    int64_t budget = T_enc;
    if (m.ms_per_token > 0.0) {
        const double b = std::trunc((double) T_enc * m.ms_per_token / 1000.0 * 12.0);
        // The range is checked before the cast, because converting a double that does not fit the
        // integer type is undefined.
        budget = b <= 0.0 ? 0 : (b >= (double) INT_MAX ? INT_MAX : (int64_t) b);
    }
    if (budget <= k_generation_reserve) budget = k_generation_reserve;
    // Applied after the minimum, so the remaining context wins over the reserve when both cannot
    // be met.
    if (budget > (int64_t) n_ctx - T_prompt) budget = (int64_t) n_ctx - T_prompt;
    return (int) std::max<int64_t>(budget, 0);
}

vocrit_session::ResultSet finalize_utterance(const QwenAsrModel & m, std::vector<int> tokens, bool hint,
                                             int n_samples) {
    vocrit_session::ResultSet r;
    // The end marker is absent when generation stopped for another reason, such as a used-up
    // budget, so it is removed conditionally.
    if (!tokens.empty() && tokens.back() == m.hparams.eos_token_id) tokens.pop_back();
    const std::string raw = m.tok.decode(tokens.data(), (int) tokens.size());
    r.raw_text = raw;
    std::string text = raw;
    // Without a hint, "language German<asr_text>Hallo" has the tag at 15; the 6 characters from
    // offset 9 give "German", so the code is "de" and the text is "Hallo". Without a tag the whole
    // output is the text. With a hint the language is not parsed.
    const size_t tag = raw.find("<asr_text>");
    if (tag != std::string::npos) {
        if (!hint) {
            const size_t lang = raw.find("language ");
            if (lang != std::string::npos && lang < tag) {
                std::string name = raw.substr(lang + 9, tag - (lang + 9));
                // The name is compared exactly below, so trailing whitespace before the tag would
                // prevent a match. An unknown name leaves detected_language as it was.
                while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) {
                    name.pop_back();
                }
                for (const LanguageName & l : k_qwen3_asr_language_names) {
                    if (name == l.name) {
                        r.detected_language = l.code;
                        break;
                    }
                }
            }
        }
        text = raw.substr(tag + std::strlen("<asr_text>"));
    }
    set_whole_clip_text(r, text, n_samples, m.hparams.fe_sample_rate);
    return r;
}

// The session must really be a QwenAsrSession, as the cast is unchecked; a null pointer stays null
// through it and is rejected. An abort requested beforehand ends the run before any work, and
// step_loop passes on the same check for generation.
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<QwenAsrSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const QwenAsrModel *>(s->model);
    if (m == nullptr || m->plan.backends.empty()) return VOCRIT_ERR_INVALID_ARG;
    if (s->abort_requested()) return VOCRIT_ERR_ABORTED;
    return run_inner(s, m, samples, n_samples, params);
}

}  // namespace vocrit::qwen3_asr
