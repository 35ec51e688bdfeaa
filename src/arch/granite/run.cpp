// The run and batch-run hooks: stacked Mel features, the encoder and projector per utterance
// on the session's own scheduler, the chat prompt, and greedy decoding over a KV cache sized
// for the request.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite/granite.h"
#include "arch/granite/graphs.h"
#include "arch/granite/output.h"
#include "arch/granite/prompt.h"
#include "arch/granite/run_common.h"
#include "core/base/log.h"
#include "core/exec/env.h"
#include "core/exec/graph_compute.h"
#include "core/exec/memory_guard.h"
#include "core/exec/repetition.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/compute_scratch.h"
#include "nn/granite/encoder.h"

namespace vocrit::granite {
namespace {

using namespace detail;

// An empty backend list counts as not ready, since there would be nothing to compute on.
bool model_ready(const GraniteModel * m) { return m != nullptr && !m->plan.backends.empty(); }

// n_text is 0 when the audio alone is too long and no prompt has been built yet. need includes the
// output floor, so it can exceed audio plus text.
void log_too_long(const char * who, int n_audio, int n_text, int G, int need) {
    log_msg(VOCRIT_LOG_ERROR,
            "%s: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within the %d-token "
            "context (need %d). Shorten the audio (see vocrit_capabilities.max_audio_ms), split it into segments, or "
            "shorten the transcript prefix.",
            who, n_audio, n_text, G, need);
}

// The prefill, the step graph and the greedy loop of one utterance; fills `tokens` and the
// session's flags.
vocrit_status decode_one(GraniteSession * s, const GraniteModel * m, const std::vector<int> & prompt, int n_prefix,
                         int n_suffix, int budget, int N, std::vector<int> & tokens) {
    // Two phases share the KV cache: the prefill writes rows 0 to T-1 and yields the first token,
    // then the step graph adds one row per token. The caller must have sized the cache to N rows,
    // with N at least T, and have filled s->audio_embd.
    const GraniteHParams & hp = m->hparams;
    const int T = static_cast<int>(prompt.size());
    const int eot = hp.eos_token_id;
    int first = 0;
    {
        // The inner scope releases the prefill's context before the step graph is built; just the
        // first token id leaves it.
        LocalCtx dc(64);
        if (dc.ctx == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "granite run: decoder compute context allocation failed" GR_OOM);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        PrefillGraph pg = build_prefill_graph(dc.ctx, m->weights, hp, s->kv, T, s->n_audio, n_prefix, n_suffix,
                                              s->dec_flash);
        if (pg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        // The scheduler still holds the allocation of the previous graph, so it is reset before it
        // takes a new one.
        ggml_backend_sched_reset(s->sched);
        if (!vocrit::alloc_graph(s->sched, pg.graph)) {
            log_msg(VOCRIT_LOG_ERROR, "granite run: decoder prefill graph allocation failed" GR_OOM);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        // Inputs can be written only after allocation, because the tensors have no memory before
        // it.
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
        // The prompt carries zeros at the audio positions; these rows supply the content for them,
        // starting after n_prefix tokens.
        ggml_backend_tensor_set(pg.audio_features, s->audio_embd.data(), 0, ggml_nbytes(pg.audio_features));
        const std::vector<int32_t> pos = iota(T);
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, ggml_nbytes(pg.positions));
        const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask(T);
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, ggml_nbytes(pg.mask));
        const int64_t t0 = now_us();
        const ggml_status gs = compute_graph(s->sched, pg.graph, &s->cpu_threads);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "granite run: decoder prefill compute failed (%d)", static_cast<int>(gs));
            return VOCRIT_ERR_BACKEND;
        }
        s->decode_us = now_us() - t0;
        // The cache now holds the whole prompt, so the first generated token goes to row T.
        s->kv.n_past = s->kv.n_filled = T;
        for (const ggml_tensor * t :
             {pg.token_emb, pg.injected, pg.block0, pg.mid, pg.last, pg.before_head, pg.logits_raw}) {
            dump(t, "decoder");
        }
        std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.logits)));
        ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
        // Greedy choice: max_element returns the first maximum, so the lowest id wins a tie.
        first = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }

    LocalCtx sc(32);
    if (sc.ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite run: step compute context allocation failed" GR_OOM);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // Built once for the full capacity N and reused for each token. Its shape stays fixed; the
    // token, position, row and mask are what change between steps.
    StepGraph sg = build_step_graph(sc.ctx, m->weights, hp, s->kv, N, s->dec_flash);
    if (sg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!vocrit::alloc_graph(s->sched, sg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "granite run: decode step graph allocation failed" GR_OOM);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // Steps are limited by the budget and by the free cache rows. With T = 700, a budget of 360
    // and N = 1280, L is min(360, 580) = 360.
    const int L = std::min(budget, N - T);
    // c is the token to feed next, last the newest prediction, and p the cache row c will occupy.
    int c = first;
    int last = first;
    int p = T;
    bool repetition = false;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(N));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    // If the prefill already predicts the end token, the loop is skipped, tokens stays empty and
    // the run is not marked as truncated.
    if (L >= 1 && c != eot) {
        for (int iter = 1;; ++iter) {
            // Stored before it is fed, and the end token is filtered out before it gets here, so
            // tokens holds no end token.
            tokens.push_back(c);
            if (stop_on_repetition(*s, tokens, "granite run", VOCRIT_LOG_WARN)) {
                repetition = true;
                break;
            }
            // The caller may stop a long decode between tokens.
            if (s->abort_requested()) {
                // Leaves before run stores any result, so an aborted run yields no text.
                return VOCRIT_ERR_ABORTED;
            }
            // Rows 0 to p are open, including the one written in this step; minus infinity hides
            // the unused rest. With p = 700, the first 701 entries are zero.
            std::fill(mask.begin(), mask.end(), ninf);
            std::fill(mask.begin(), mask.begin() + p + 1, zero);
            const int32_t id = c;
            const int32_t pos = p;
            // Same number as pos, but kept in 64 bits because the upload copies raw bytes and the
            // size has to suit the tensor.
            const int64_t row = p;
            ggml_backend_tensor_set(sg.input_id, &id, 0, sizeof id);
            ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, ggml_nbytes(sg.mask));
            const ggml_status gs = compute_graph(s->sched, sg.graph, &s->cpu_threads);
            if (gs != GGML_STATUS_SUCCESS) {
                log_msg(VOCRIT_LOG_ERROR, "granite run: step compute failed (%d)", static_cast<int>(gs));
                return VOCRIT_ERR_BACKEND;
            }
            // The graph itself picks the best token, so one id is read back instead of a full row
            // of logits.
            int32_t next = 0;
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            s->kv.n_past = s->kv.n_filled = p + 1;
            last = next;
            // The last permitted step still records its prediction in last without storing it.
            // With L = 3, three tokens are kept; if the fourth prediction is the end token, the
            // answer counts as complete.
            if (iter == L) break;
            ++p;
            c = next;
            if (c == eot) break;
        }
    }
    // Neither a repetition stop nor an end token was seen, so the budget ran out. The status stays
    // OK here; run reports the flag after it has stored the text.
    if (!repetition && last != eot) {
        s->truncated = true;
        log_msg(VOCRIT_LOG_WARN,
                "granite run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
                "end-of-stream; the transcript may be incomplete.",
                static_cast<int>(tokens.size()));
        trim_repetition_at_budget_stop(tokens, "granite run", VOCRIT_LOG_WARN);
    }
    return VOCRIT_OK;
}

}  // namespace

using namespace detail;

// Checks whether the request fits in stages, cheapest first: sample count, then prompt, then the
// real audio token count after encoding. Decoding follows, and the result is stored before a
// repetition or truncation status is returned.
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<GraniteSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    debug::init();
    const auto * m = static_cast<const GraniteModel *>(s->model);
    if (m == nullptr || m->mel == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite run: model has no MelFrontend");
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (!model_ready(m)) return VOCRIT_ERR_INVALID_ARG;
    const GraniteHParams & hp = m->hparams;
    // The session is reused between runs, so old results, flags and timings go before the first
    // return that could leave them visible.
    s->clear_result();
    s->truncated = false;
    s->stopped_by_repetition = false;
    s->mel_us = s->encode_us = s->decode_us = 0;

    const int G = context_size(s, m);
    // The audio tokens follow from the sample count: audio that cannot fit is refused before
    // its features and its encoder are computed.
    const int n_audio_est = audio_tokens_for(hp, granite_common::stacked_frames_for(*m->mel, n_samples));
    // The sum is widened to 64 bits so that a very long input cannot overflow the comparison.
    if (static_cast<int64_t>(n_audio_est) + k_output_floor > G) {
        log_too_long("granite run", n_audio_est, 0, G, n_audio_est + k_output_floor);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    // So does the prompt around them.
    std::vector<int> prefix, suffix;
    // Keywords get what the context leaves after the audio and a reserve; longer audio therefore
    // means fewer keywords.
    vocrit_status st = build_granite_affixes(*m, params, G - n_audio_est - k_prompt_reserve, prefix, suffix);
    if (st != VOCRIT_OK) return st;
    if (static_cast<int64_t>(prefix.size() + suffix.size()) + n_audio_est + k_output_floor > G) {
        const int T = static_cast<int>(prefix.size() + suffix.size()) + n_audio_est;
        log_too_long("granite run", n_audio_est, static_cast<int>(prefix.size() + suffix.size()), G,
                     T + k_output_floor);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    int64_t t0 = now_us();
    int T_enc = 0;
    // The encoder stacks Mel frames in pairs: below two the stacking refuses the audio.
    m->mel->too_short("granite run", static_cast<size_t>(n_samples), 2);
    st = compute_mel_encoder_input(*m->mel, samples, n_samples, s->n_threads, s->features, T_enc);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite run: mel/stack failed (%s)", vocrit_status_string(st));
        return st;
    }
    s->mel_us = now_us() - t0;
    if (debug::enabled()) {
        const int64_t shape[2] = {T_enc, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                             "encoder");
    }
    int64_t enc_us = 0;
    // Leaves the audio embeddings and their count in the session, where the prompt and decode_one
    // pick them up.
    st = encode_one(s, m, s->features, T_enc, "granite run", enc_us);
    if (st != VOCRIT_OK) return st;
    s->encode_us = enc_us;

    // One zero id per audio token reserves its position; the count must equal the rows in
    // s->audio_embd or the suffix would shift against the audio.
    std::vector<int> prompt = prefix;
    prompt.insert(prompt.end(), static_cast<size_t>(s->n_audio), 0);
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    const int T = static_cast<int>(prompt.size());
    // Checked again with the encoder's real token count, since the earlier tests relied on an
    // estimate.
    if (T + k_output_floor > G) {
        log_too_long("granite run", s->n_audio, static_cast<int>(prefix.size() + suffix.size()), G,
                     T + k_output_floor);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    // The floor lifts the budget of very short audio, and the context limit is applied last so
    // that it wins over the floor.
    const int B = std::min(std::max(granite_predicted_tokens(*m, params, s->n_audio), k_output_floor), G - T);
    // Rounded up to a multiple of 256 so that slightly longer requests can reuse the cache. T =
    // 700 and B = 360 need 1060 rows and get 1280. The result may pass G, as 1000 becomes 1024,
    // but B still keeps the tokens within G.
    const int want = (std::min(G, T + B) + 255) / 256 * 256;
    // A large enough cache is kept, so it grows and does not shrink here. The old one is freed
    // first, which avoids holding both in memory.
    if (s->kv.k == nullptr || s->kv.n_ctx < want) {
        s->kv.free();
        if (!causal_lm::kv_init(s->kv, s->backends.empty() ? m->plan.primary : s->backends.front(), want,
                                hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, kv_type(s))) {
            log_msg(VOCRIT_LOG_ERROR,
                    "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                    "\xE2\x80\x94 out of memory. Lower vocrit_session_params.n_ctx or shorten the audio.",
                    want, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
    }
    // May be larger than want when an earlier, longer run sized the cache.
    const int N = s->kv.n_ctx;
    if (N < T) {
        log_msg(VOCRIT_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T, N);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    std::vector<int> tokens;
    st = decode_one(s, m, prompt, static_cast<int>(prefix.size()), static_cast<int>(suffix.size()), B, N, tokens);
    if (st != VOCRIT_OK) return st;

    const std::string decoded = m->tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    // A transcript prefix the model saw continues into the answer: its text is the rest.
    const bool prefixed = params != nullptr && params->prefix != nullptr && uses_role_form(*m);
    std::string text = decoded;
    if (prefixed) {
        // Drops leading spaces, and the whole text if it holds nothing else, because the prefix is
        // not part of this text. Prefix "Hello" with the answer " world" gives "world".
        text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
    }
    s->has_result = true;
    finalize_granite_result(m, params, text, duration_ms(m, n_samples), *s);
    if (prefixed) {
        // Has to follow finalize_granite_result, which sets raw_text to the trimmed text. This one
        // joins the prefix to the untrimmed answer, so the space between them survives: "Hello
        // world".
        s->raw_text = std::string(params->prefix) + decoded;
    }
    // The result is already stored, so callers get the text along with either status; repetition
    // is reported first if both flags are set.
    if (s->stopped_by_repetition) return VOCRIT_ERR_OUTPUT_REPETITION;
    if (s->truncated) return VOCRIT_ERR_OUTPUT_TRUNCATED;
    return VOCRIT_OK;
}

}  // namespace vocrit::granite
