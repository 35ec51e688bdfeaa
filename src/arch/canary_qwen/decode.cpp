/*
 * Turns one clip into text: mel features, encoder, prompt with audio slots, prefill, then greedy
 * steps one token at a time. The session carries the data between stages: s.mel feeds the encoder,
 * s.audio_emb feeds the prefill and s.kv feeds the steps. Encoder and prefill share one compute
 * context that is reset between them, so results needed later are copied to host memory first. The
 * prompt's fixed parts are tokenised at load time and only the number of audio slots changes per
 * clip. Timings and tensor dumps are optional and sit beside this path.
 */
#include "arch/canary_qwen/decode.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "arch/canary_qwen/graphs.h"
#include "core/base/log.h"
#include "core/exec/clock.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "nn/audio_lm/greedy.h"
#include "nn/causal_lm/session_kv.h"
#include "nn/qwen_decoder/greedy.h"

namespace vocrit::canary_qwen {
namespace {

double ms(int64_t us) { return (double) us / 1000.0; }

// Graph fields may be null, and such a tensor is simply not dumped.
void dump_if(const ggml_tensor * t, const char * name, const char * stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// Blocks 0, n_layers / 2 and n_layers - 1 of a stack as "<side>.block.<i>.out" under the stages
// "<stage>.block0", "<stage>.block_mid" and "<stage>.block_last" (the last only when it is not
// the middle one).
void dump_blocks(const char * side, const char * stage, const ggml_tensor * block0, const ggml_tensor * mid,
                 const ggml_tensor * last, int n_layers) {
    char name[64];
    char at[64];
    std::snprintf(name, sizeof name, "%s.block.0.out", side);
    std::snprintf(at, sizeof at, "%s.block0", stage);
    dump_if(block0, name, at);
    std::snprintf(name, sizeof name, "%s.block.%d.out", side, n_layers / 2);
    std::snprintf(at, sizeof at, "%s.block_mid", stage);
    dump_if(mid, name, at);
    std::snprintf(name, sizeof name, "%s.block.%d.out", side, n_layers - 1);
    std::snprintf(at, sizeof at, "%s.block_last", stage);
    // With two layers, 2 / 2 and 2 - 1 both name block 1; comparing the pointers avoids writing
    // that tensor twice.
    if (last != mid) dump_if(last, name, at);
}

void dump_encoder(const EncoderGraph & g, int n_layers) {
    if (!debug::enabled()) return;
    dump_if(g.pre_encode_out, "enc.pre_encode.out", "encoder.pre_encode");
    dump_blocks("enc", "encoder", g.block0_out, g.block_mid_out, g.block_last_out, n_layers);
    dump_if(g.enc_final, "enc.final", "encoder.final");
    dump_if(g.proj_out, "perception.proj.out", "perception.proj.out");
}

void dump_prefill(const PrefillGraph & g, int n_layers) {
    if (!debug::enabled()) return;
    dump_if(g.audio_injected, "dec.audio_injected", "decoder.audio_injected");
    dump_blocks("dec", "decoder", g.block0_out, g.block_mid_out, g.block_last_out, n_layers);
    dump_if(g.out_before_head, "dec.out_before_head", "decoder.out_before_head");
    dump_if(g.logits, "dec.logits_raw.gen0", "decoder.logits.gen0");
}

// Times are in microseconds. The steps part is filled only when `on` is set, since step_loop
// otherwise passes a null pointer in its place.
struct StepPerf {
    bool on = false;
    int64_t prefill_compute = 0;
    qwen_decoder::GreedyStepTimes steps;
};

void log_graph_ops(ggml_cgraph * gf) {
    const int n = ggml_graph_n_nodes(gf);
    log_msg(VOCRIT_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    int counts[GGML_OP_COUNT] = {};
    for (int i = 0; i < n; ++i) {
        const ggml_tensor * t = ggml_graph_node(gf, i);
        if (t->op >= 0 && t->op < GGML_OP_COUNT) ++counts[t->op];
    }
    int shown = 0;
    // Lists at most the first 12 kinds of operation present, in enum order and not by frequency,
    // so a graph with more kinds is shown only in part.
    for (int op = 0; op < GGML_OP_COUNT && shown < 12; ++op) {
        if (counts[op] == 0) continue;
        log_msg(VOCRIT_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name((ggml_op) op), counts[op]);
        ++shown;
    }
}

void log_step_perf(const StepPerf & p, int T_prompt, int max_n_kv, bool flash) {
    if (!p.on) return;
    const qwen_decoder::GreedyStepTimes & t = p.steps;
    const int steps = (int) t.step_compute_us.size();
    log_msg(VOCRIT_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, max_n_kv,
            steps, flash ? 1 : 0);
    log_msg(VOCRIT_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(p.prefill_compute));
    log_msg(VOCRIT_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
            ms(t.input_set_us), ms(t.compute_us), ms(t.argmax_get_us));
    // With no steps the means below would divide by zero and front() would read an empty vector.
    if (steps == 0) return;
    // Sorts a copy, because the measurements are const and stay in step order.
    std::vector<int64_t> sorted = t.step_compute_us;
    std::sort(sorted.begin(), sorted.end());
    auto pct = [&](double q) {
        // Rounds down to an existing sample and does not interpolate. With 11 steps, p50 is index
        // 5, while p90 and p99 are both index 9; index 10 appears only as max.
        const size_t i = (size_t) std::floor((double) (steps - 1) * q);
        return ms(sorted[std::min(i, sorted.size() - 1)]);
    };
    log_msg(VOCRIT_LOG_DEBUG,
            "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
            ms(t.compute_us) / steps, pct(0.5), pct(0.9), pct(0.99), ms(sorted.front()), ms(sorted.back()));
    log_msg(VOCRIT_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(t.input_set_us) / steps);
    log_msg(VOCRIT_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(t.argmax_get_us) / steps);
}

// Greedy steps after the prefill; `tokens` holds the first token.
vocrit_status step_loop(CanaryQwenSession & s, const CanaryQwenModel & m, int T_prompt, int budget,
                        std::vector<int> & tokens, StepPerf & perf) {
    audio_lm::GreedySteps steps;
    steps.ctx_mib = 16;
    steps.no_ctx = "canary_qwen step: compute context allocation failed — out of memory.";
    steps.no_room =
        "canary_qwen step: decode graph allocation failed — out of memory. Lower vocrit_session_params.n_ctx or "
        "shorten the audio.";
    steps.greedy.tag = "canary_qwen run";
    steps.greedy.compute_failed = "canary_qwen run: step compute failed (%d)";
    // The operation count is logged only when profiling is on; otherwise the hook stays unset.
    if (perf.on) steps.on_graph = log_graph_ops;
    // The shared loop chooses n_kv and calls back for a graph of that size. New tokens are
    // appended to `tokens`, which already holds the one from the prefill.
    const vocrit_status st = audio_lm::run_greedy_steps(
        s, [&](ggml_context * ctx, int n_kv) { return build_step_graph(ctx, m.decoder, s.kv, n_kv, s.flash_decoder); },
        T_prompt, budget, m.hparams.eos_token_id, tokens, steps, perf.on ? &perf.steps : nullptr);
    if (st != VOCRIT_OK) return st;
    log_step_perf(perf, T_prompt, kv_context(T_prompt + budget, s.kv.n_ctx), s.flash_decoder);
    return VOCRIT_OK;
}

// Runs the stages in order and returns at the first failure. The fit check is made twice: on a
// frame estimate before any heavy work, then on the frame count the encoder really produced.
vocrit_status run_inner(CanaryQwenSession & s, const CanaryQwenModel & m, const float * samples, int n_samples) {
    const CanaryQwenHParams & hp = m.hparams;
    // The prompt's length follows from the frame count, and that from the sample count: a clip
    // that cannot fit is refused before its features and its encoder, whose attention grows with
    // the square of the clip, are computed.
    const int n_ctx = usable_ctx(s, hp);
    // With 1000 mel frames the estimate is 125 encoder frames. The sum is 64-bit so that a very
    // long clip cannot overflow it. A count below 1 skips this check and is left to the front-end.
    if (const int expected = m.mel->frames_out_for((size_t) n_samples); expected >= 1) {
        const int T_expected = encoder_frames(expected);
        const int64_t T_prompt = (int64_t) m.prefix_ids.size() + T_expected + (int64_t) m.suffix_ids.size();
        if (T_prompt + k_generation_reserve > n_ctx) {
            return audio_lm::refuse_too_long("canary_qwen", T_expected, (int) std::min<int64_t>(T_prompt, INT_MAX),
                                             n_ctx, k_generation_reserve);
        }
    }
    int64_t t = now_us();
    int n_mels = 0, n_frames = 0;
    m.mel->too_short("canary_qwen run", (size_t) n_samples);  // the front-end refuses it below
    vocrit_status st = m.mel->compute(samples, (size_t) n_samples, s.mel, n_mels, n_frames, s.n_threads, 0);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", vocrit_status_string(st));
        return st;
    }
    s.mel_us = now_us() - t;
    if (n_frames < 1) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen run: audio too short for one Mel frame (n_samples=%d)", n_samples);
        return VOCRIT_ERR_INVALID_ARG;
    }
    int T_audio = 0;
    // encode_audio adds to this counter, so it must start from zero for each run.
    s.encode_us = 0;
    if ((st = encode_audio(s, m, n_frames, T_audio, &s.encode_us)) != VOCRIT_OK) return st;

    const std::vector<int32_t> prompt = prompt_ids(m, T_audio);
    const int T_prompt = (int) prompt.size();
    const int prefix_len = (int) m.prefix_ids.size();
    const int suffix_len = (int) m.suffix_ids.size();
    // Repeats the check with the real length, which also covers clips for which the estimate was
    // skipped.
    if ((int64_t) T_prompt + k_generation_reserve > n_ctx) {
        return audio_lm::refuse_too_long("canary_qwen", T_audio, T_prompt, n_ctx, k_generation_reserve);
    }
    const int budget = generation_budget(m, T_audio, T_prompt, n_ctx);
    // The cache is prepared for the prompt plus the whole generation budget, so the budget has to
    // be known first.
    st = audio_lm::prepare_run_kv(s, hp, kv_context(T_prompt + budget, n_ctx), "canary_qwen");
    if (st != VOCRIT_OK) return st;
    const int64_t t_decode = now_us();

    // Drops the encoder's graph. Its output has to be in s.audio_emb by now, because its tensors
    // belonged to this context.
    if (reset_ctx(s, 32) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen run: prefill compute context allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const bool dumping = debug::enabled();
    const PrefillGraph pg = build_prefill_graph(s.ctx, m.decoder, hp, s.kv, T_prompt, T_audio, prefix_len, suffix_len,
                                                s.flash_decoder, !dumping);
    if (pg.graph == nullptr || pg.logits == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    // Input tensors have no memory until the graph is allocated, so every upload comes after this
    // call.
    if ((st = audio_lm::alloc_prefill(s, pg.graph, T_prompt, "canary_qwen")) != VOCRIT_OK) return st;
    if (pg.audio_in != nullptr) {
        // The byte count comes from the tensor, so s.audio_emb must hold at least that much; both
        // are sized by the same T_audio.
        ggml_backend_tensor_set(pg.audio_in, s.audio_emb.data(), 0, ggml_nbytes(pg.audio_in));
    }
    audio_lm::upload_prompt(pg.input_ids, pg.positions, pg.attn_mask, prompt);
    StepPerf perf;
    perf.on = env::flag("VOCRIT_PERF_DEBUG");
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    t = now_us();
    const ggml_status gs = compute_graph(s.sched, pg.graph, &s.cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen run: prefill compute failed (%d)", (int) gs);
        return VOCRIT_ERR_BACKEND;
    }
    perf.prefill_compute = now_us() - t;
    // Set only after a successful compute, when the cache holds the whole prompt. The steps go on
    // from this position.
    s.kv.n_past = s.kv.n_filled = T_prompt;
    dump_prefill(pg, hp.dec_n_layers);
    std::vector<float> logits((size_t) hp.dec_vocab_size);
    // Reads dec_vocab_size floats, one score for each vocabulary row at a single position.
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The first token is chosen here on the host, so the step loop never starts with an empty
    // list.
    std::vector<int> tokens = {qwen_decoder::argmax_first(logits)};

    if ((st = step_loop(s, m, T_prompt, budget, tokens, perf)) != VOCRIT_OK) return st;
    s.restore_result(finalize_utterance(m, std::move(tokens), n_samples));
    // Covers prefill, steps and building the result, but not the preparation of the cache, which
    // ended before t_decode was taken.
    s.decode_us = now_us() - t_decode;
    return audio_lm::finished_status(s);
}

}  // namespace

// Builds the prefix as im_start, "user", a newline and the instruction, and the suffix as im_end,
// a newline, im_start, "assistant" and a newline. The audio slots go between them later.
vocrit_status build_static_prompt_segments(CanaryQwenModel & m) {
    if (!m.tok.has_encoder()) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    std::vector<int> ids;
    m.prefix_ids.clear();
    // The chat markers are pushed as resolved ids and not encoded as text, so each is exactly one
    // token.
    m.prefix_ids.push_back(m.chat.im_start);
    int st = m.tok.encode("user\nTranscribe the following: ", ids);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
        return static_cast<vocrit_status>(st);
    }
    // The whole vector is inserted after each encode call, so the code relies on encode replacing
    // the contents of `ids` and not appending to them.
    m.prefix_ids.insert(m.prefix_ids.end(), ids.begin(), ids.end());
    m.suffix_ids.clear();
    m.suffix_ids.push_back(m.chat.im_end);
    if ((st = m.tok.encode("\n", ids)) != VOCRIT_OK) return static_cast<vocrit_status>(st);
    m.suffix_ids.insert(m.suffix_ids.end(), ids.begin(), ids.end());
    m.suffix_ids.push_back(m.chat.im_start);
    if ((st = m.tok.encode("assistant\n", ids)) != VOCRIT_OK) return static_cast<vocrit_status>(st);
    m.suffix_ids.insert(m.suffix_ids.end(), ids.begin(), ids.end());
    // Every id is a row of the embedding the prefill looks up.
    for (const std::vector<int32_t> * v : {&m.prefix_ids, &m.suffix_ids}) {
        for (const int32_t id : *v) {
            if (id < 0 || id >= m.hparams.dec_vocab_size) {
                log_msg(VOCRIT_LOG_ERROR, "canary_qwen: prompt token id %d outside the decoder vocabulary [0, %d)",
                        id, m.hparams.dec_vocab_size);
                return VOCRIT_ERR_GGUF_LOAD;
            }
        }
    }
    return VOCRIT_OK;
}

int encoder_frames(int n_mel_frames) {
    int t = n_mel_frames;
    // Each pass halves and rounds up, as (t - 1) / 2 + 1 does for positive t: 9 becomes 5, 3, then
    // 2, and 1000 becomes 500, 250, 125. Zero or less gives 0, where the formula alone would turn
    // 0 into 1.
    for (int i = 0; i < 3; ++i) t = t >= 1 ? (t - 1) / 2 + 1 : 0;
    return t;
}

// Passes the same reserve that the fit checks in run_inner use, so the two must change together.
int generation_budget(const CanaryQwenModel & m, int T_audio, int T_prompt, int n_ctx) {
    return qwen_decoder::generation_budget(T_audio, T_prompt, n_ctx, m.ms_per_token, k_generation_reserve);
}

// `need` is the prompt plus the budget and `cap` the context size, both in tokens.
int kv_context(int need, int cap) { return qwen_decoder::pow2_capacity(need, cap); }

std::vector<int32_t> prompt_ids(const CanaryQwenModel & m, int T_audio) {
    std::vector<int32_t> ids(m.prefix_ids);
    // One placeholder id per audio frame. With a prefix of 8, 125 frames and a suffix of 5, the
    // prompt has 138 ids and the audio sits at positions 8 to 132. The clamp matters because a
    // negative count cast to size_t would be huge.
    ids.insert(ids.end(), (size_t) std::max(T_audio, 0), m.hparams.audio_locator_id);
    ids.insert(ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
    return ids;
}

// Expects s.mel to hold n_frames frames already. On success it leaves the embeddings in
// s.audio_emb and their frame count in T_audio; encode_us may be null and is otherwise added to,
// not overwritten.
vocrit_status encode_audio(CanaryQwenSession & s, const CanaryQwenModel & m, int n_frames, int & T_audio,
                           int64_t * encode_us) {
    const CanaryQwenHParams & hp = m.hparams;
    if (reset_ctx(s, 32) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen run: ggml_init failed (encoder)");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph eg = build_encoder_graph(s.ctx, m.weights, hp, n_frames, GGML_TYPE_COUNT, s.flash_encoder,
                                                m.backend_name.c_str());
    if (eg.graph == nullptr || eg.out == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    if (nn::ensure_sched(s, s.cpu) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen run: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    // The scheduler still holds the allocation of the graph before; it has to be reset before a
    // new one is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, eg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen run: encoder graph allocation failed — out of memory.");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // Copies the smaller of the two sizes, so neither the tensor nor the host vector is overrun.
    ggml_backend_tensor_set(eg.mel_in, s.mel.data(), 0, std::min(ggml_nbytes(eg.mel_in), s.mel.size() * sizeof(float)));
    if (debug::enabled()) {
        const int64_t shape[2] = {hp.fe_num_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), (int64_t) s.mel.size(), shape, 2, "frontend.mel.norm");
    }
    if (eg.pos_emb != nullptr) {
        // The table has 2T - 1 rows, one for each relative offset, and T is recovered from it: 249
        // rows give 250 / 2 = 125.
        build_relpos_emb_host(s.pos_emb, s.inv_freq, hp.enc_d_model, (int) (eg.pos_emb->ne[1] + 1) / 2);
        ggml_backend_tensor_set(eg.pos_emb, s.pos_emb.data(), 0, ggml_nbytes(eg.pos_emb));
        if (debug::enabled()) debug::dump_tensor("enc.pos_emb", eg.pos_emb, "encoder.pos_emb");
    }
    configure_sched_n_threads(s.sched, s.n_threads, &s.cpu_threads);
    const int64_t t = now_us();
    const ggml_status gs = compute_graph(s.sched, eg.graph, &s.cpu_threads);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", (int) gs);
        return VOCRIT_ERR_BACKEND;
    }
    if (encode_us != nullptr) *encode_us += now_us() - t;
    dump_encoder(eg, hp.enc_n_layers);
    // The count is taken from the output's second dimension, not from encoder_frames, so the
    // prompt gets exactly as many slots as there are embeddings.
    T_audio = (int) eg.out->ne[1];
    s.audio_emb.resize((size_t) ggml_nelements(eg.out));
    ggml_backend_tensor_get(eg.out, s.audio_emb.data(), 0, ggml_nbytes(eg.out));
    return VOCRIT_OK;
}

vocrit_session::ResultSet finalize_utterance(const CanaryQwenModel & m, std::vector<int> tokens, int n_samples) {
    // The end id and the sample rate go along with the tokens; the vector is moved, so the
    // caller's tokens are given up.
    return audio_lm::whole_clip_result(m.tok, std::move(tokens), m.hparams.eos_token_id, n_samples,
                                       m.hparams.fe_sample_rate);
}

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    (void) params;
    CanaryQwenSession * s = nullptr;
    const CanaryQwenModel * m = nullptr;
    // Sets s and m, which may be dereferenced only after it returns OK.
    if (const vocrit_status st = audio_lm::open_run(session, samples, n_samples, &CanaryQwenModel::mel, s, m);
        st != VOCRIT_OK) {
        return st;
    }
    return run_inner(*s, *m, samples, n_samples);
}

}  // namespace vocrit::canary_qwen
