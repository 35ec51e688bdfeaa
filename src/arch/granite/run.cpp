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
#include "core/exec/repetition.h"
#include "core/exec/threads.h"
#include "core/exec/vocrit_debug.h"
#include "core/session/batch.h"
#include "nn/compute_ctx.h"

namespace vocrit::granite {
namespace detail {

#define GR_OOM " \xE2\x80\x94 out of memory."

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace detail
namespace {
// Frees a local graph context on every path.
struct LocalCtx {
    ggml_context * ctx = nullptr;
    explicit LocalCtx(int mib) {
        ggml_init_params ip = {};
        ip.mem_size = static_cast<size_t>(mib) << 20;
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~LocalCtx() {
        if (ctx != nullptr) ggml_free(ctx);
    }
};

}  // namespace
namespace detail {

// The context a request may use: the session's when it is smaller than the model's.
int context_size(const GraniteSession * s, const GraniteModel * m) {
    const int L = m->hparams.dec_max_position_embeddings;
    return s->n_ctx > 0 && s->n_ctx < L ? s->n_ctx : L;
}

ggml_type kv_type(const GraniteSession * s) { return s->kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// The session's scheduler over backends of its own (one instance on the device of each of the
// model's backends, in the plan's order), made on first use.
vocrit_status ensure_sched(GraniteSession * s, const GraniteModel * m) {
    if (s->sched != nullptr) {
        return VOCRIT_OK;
    }
    if (s->backends.empty()) {
        for (ggml_backend_t b : m->plan.backends) {
            ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
            ggml_backend_t own = dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
            if (own == nullptr) {
                for (ggml_backend_t made : s->backends) safe_backend_free(made);
                s->backends.clear();
                log_msg(VOCRIT_LOG_ERROR, "granite run: could not start a compute backend for the session");
                return VOCRIT_ERR_BACKEND;
            }
            s->backends.push_back(own);
        }
    }
    s->sched = ggml_backend_sched_new(s->backends.data(), nullptr, static_cast<int>(s->backends.size()),
                                      k_sched_graph_nodes, false, true);
    if (s->sched == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite run: ggml_backend_sched_new failed");
        return VOCRIT_ERR_BACKEND;
    }
    return VOCRIT_OK;
}

}  // namespace detail
namespace {
using namespace detail;

bool model_ready(const GraniteModel * m) { return m != nullptr && !m->plan.backends.empty(); }

void dump(const ggml_tensor * t, const char * stage) {
    if (t != nullptr && debug::enabled()) debug::dump_tensor(ggml_get_name(t), t, stage);
}

}  // namespace
namespace detail {

// Audio tokens the projector makes of T encoder frames.
int audio_tokens_for(const GraniteHParams & hp, int T) {
    const int q = tokens_per_window(hp);
    return hp.window_size > 0 ? (T + hp.window_size - 1) / hp.window_size * q : 0;
}

// Encoder and projector over the stacked features of one utterance into the session's audio
// embeddings. `who` prefixes the messages ("granite run" or "granite encode_one").
vocrit_status encode_one(GraniteSession * s, const GraniteModel * m, const std::vector<float> & feats, int T,
                         const char * who, int64_t & enc_us) {
    const GraniteHParams & hp = m->hparams;
    if (nn::reset_compute_ctx(*s, 32) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: compute context allocation failed" GR_OOM, who);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    EncoderGraph eg = build_encoder_graph(s->ctx, m->weights, hp, T, s->enc_flash);
    if (eg.graph == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    vocrit_status st = ensure_sched(s, m);
    if (st != VOCRIT_OK) return st;
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, eg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: encoder graph allocation failed" GR_OOM, who);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    if (feats.size() != static_cast<size_t>(ggml_nelements(eg.mel_in))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: %zu feature values for an encoder input of %lld", who, feats.size(),
                static_cast<long long>(ggml_nelements(eg.mel_in)));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(eg.mel_in, feats.data(), 0, ggml_nbytes(eg.mel_in));
    const std::vector<int32_t> rows = granite_common::pos_rows(hp.enc_context_size, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
    const std::vector<float> mask = granite_common::block_masks(hp.enc_context_size, eg.n_blocks, eg.valid_last);
    ggml_backend_tensor_set(eg.block_mask, mask.data(), 0, ggml_nbytes(eg.block_mask));
    if (eg.zero_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(eg.zero_pad)), 0.0f);
        ggml_backend_tensor_set(eg.zero_pad, zeros.data(), 0, ggml_nbytes(eg.zero_pad));
    }
    configure_sched_n_threads(s->sched, s->n_threads);
    int64_t t0 = now_us();
    ggml_status gs = ggml_backend_sched_graph_compute(s->sched, eg.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "%s: encoder graph compute failed (%d)", who, static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    enc_us += now_us() - t0;
    for (const ggml_tensor * t : {eg.input_linear_out, eg.block0, eg.mid, eg.last, eg.out}) dump(t, "encoder");
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, enc.data(), 0, ggml_nbytes(eg.out));

    LocalCtx pc(16);
    if (pc.ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: projector compute context allocation failed" GR_OOM, who);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ProjectorGraph pg = build_projector_graph(pc.ctx, m->weights, hp, T);
    if (pg.graph == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, pg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: projector graph allocation failed" GR_OOM, who);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    if (enc.size() != static_cast<size_t>(ggml_nelements(pg.enc_in))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: encoder output of %zu values for a projector input of %lld", who, enc.size(),
                static_cast<long long>(ggml_nelements(pg.enc_in)));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, ggml_nbytes(pg.enc_in));
    if (pg.enc_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
        ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, ggml_nbytes(pg.enc_pad));
    }
    t0 = now_us();
    gs = ggml_backend_sched_graph_compute(s->sched, pg.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VOCRIT_LOG_ERROR, "%s: projector graph compute failed (%d)", who, static_cast<int>(gs));
        return VOCRIT_ERR_BACKEND;
    }
    enc_us += now_us() - t0;
    dump(pg.qformer_out, "projector");
    dump(pg.dump_out, "projector");
    s->n_audio = pg.n_audio;
    s->audio_embd.resize(static_cast<size_t>(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, s->audio_embd.data(), 0, ggml_nbytes(pg.out));
    ggml_backend_sched_reset(s->sched);
    return VOCRIT_OK;
}

std::vector<ggml_fp16_t> causal_mask(int T) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
    for (int r = 0; r < T; ++r) {
        for (int c = 0; c < T; ++c) mask[static_cast<size_t>(r) * T + c] = c <= r ? zero : ninf;
    }
    return mask;
}

std::vector<int32_t> iota(int n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return v;
}

int64_t duration_ms(const GraniteModel * m, int n) {
    const int sr = m->caps.sample_rate;
    return sr > 0 ? static_cast<int64_t>(n) * 1000 / sr : 0;
}

}  // namespace detail
namespace {
using namespace detail;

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
    const GraniteHParams & hp = m->hparams;
    const int T = static_cast<int>(prompt.size());
    const int eot = hp.eos_token_id;
    int first = 0;
    {
        LocalCtx dc(64);
        if (dc.ctx == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "granite run: decoder compute context allocation failed" GR_OOM);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        PrefillGraph pg = build_prefill_graph(dc.ctx, m->weights, hp, s->kv, T, s->n_audio, n_prefix, n_suffix,
                                              s->dec_flash);
        if (pg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
        ggml_backend_sched_reset(s->sched);
        if (!ggml_backend_sched_alloc_graph(s->sched, pg.graph)) {
            log_msg(VOCRIT_LOG_ERROR, "granite run: decoder prefill graph allocation failed" GR_OOM);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, ggml_nbytes(pg.input_ids));
        ggml_backend_tensor_set(pg.audio_features, s->audio_embd.data(), 0, ggml_nbytes(pg.audio_features));
        const std::vector<int32_t> pos = iota(T);
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, ggml_nbytes(pg.positions));
        const std::vector<ggml_fp16_t> mask = causal_mask(T);
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, ggml_nbytes(pg.mask));
        const int64_t t0 = now_us();
        const ggml_status gs = ggml_backend_sched_graph_compute(s->sched, pg.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "granite run: decoder prefill compute failed (%d)", static_cast<int>(gs));
            return VOCRIT_ERR_BACKEND;
        }
        s->decode_us = now_us() - t0;
        s->kv.n_past = s->kv.n_filled = T;
        for (const ggml_tensor * t :
             {pg.token_emb, pg.injected, pg.block0, pg.mid, pg.last, pg.before_head, pg.logits_raw}) {
            dump(t, "decoder");
        }
        std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.logits)));
        ggml_backend_tensor_get(pg.logits, logits.data(), 0, ggml_nbytes(pg.logits));
        first = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }

    LocalCtx sc(32);
    if (sc.ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite run: step compute context allocation failed" GR_OOM);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    StepGraph sg = build_step_graph(sc.ctx, m->weights, hp, s->kv, N, s->dec_flash);
    if (sg.graph == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, sg.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "granite run: decode step graph allocation failed" GR_OOM);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    const int L = std::min(budget, N - T);
    int c = first;
    int last = first;
    int p = T;
    bool repetition = false;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(N));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    if (L >= 1 && c != eot) {
        for (int iter = 1;; ++iter) {
            tokens.push_back(c);
            if (stop_on_repetition(tokens, "granite run", VOCRIT_LOG_WARN)) {
                s->truncated = true;
                s->stopped_by_repetition = true;
                repetition = true;
                break;
            }
            // The caller may stop a long decode between tokens.
            if (s->abort_requested()) {
                return VOCRIT_ERR_ABORTED;
            }
            std::fill(mask.begin(), mask.end(), ninf);
            std::fill(mask.begin(), mask.begin() + p + 1, zero);
            const int32_t id = c;
            const int32_t pos = p;
            const int64_t row = p;
            ggml_backend_tensor_set(sg.input_id, &id, 0, sizeof id);
            ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, ggml_nbytes(sg.mask));
            const ggml_status gs = ggml_backend_sched_graph_compute(s->sched, sg.graph);
            if (gs != GGML_STATUS_SUCCESS) {
                log_msg(VOCRIT_LOG_ERROR, "granite run: step compute failed (%d)", static_cast<int>(gs));
                return VOCRIT_ERR_BACKEND;
            }
            int32_t next = 0;
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            s->kv.n_past = s->kv.n_filled = p + 1;
            last = next;
            if (iter == L) break;
            ++p;
            c = next;
            if (c == eot) break;
        }
    }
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
    s->clear_result();
    s->truncated = false;
    s->stopped_by_repetition = false;
    s->mel_us = s->encode_us = s->decode_us = 0;

    int64_t t0 = now_us();
    int T_enc = 0;
    vocrit_status st = granite_common::stack_mel_frames(*m->mel, samples, n_samples, s->n_threads, s->features, T_enc,
                                                        "granite");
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
    const int G = context_size(s, m);
    // The audio tokens follow from the frame count: audio that cannot fit is refused before
    // the encoder runs.
    const int n_audio_est = audio_tokens_for(hp, T_enc);
    if (static_cast<int64_t>(n_audio_est) + k_output_floor > G) {
        log_too_long("granite run", n_audio_est, 0, G, n_audio_est + k_output_floor);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    int64_t enc_us = 0;
    st = encode_one(s, m, s->features, T_enc, "granite run", enc_us);
    if (st != VOCRIT_OK) return st;
    s->encode_us = enc_us;

    std::vector<int> prefix, suffix;
    st = build_granite_affixes(*m, params, G - s->n_audio - k_prompt_reserve, prefix, suffix);
    if (st != VOCRIT_OK) return st;
    std::vector<int> prompt = prefix;
    prompt.insert(prompt.end(), static_cast<size_t>(s->n_audio), 0);
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    const int T = static_cast<int>(prompt.size());
    if (T + k_output_floor > G) {
        log_too_long("granite run", s->n_audio, static_cast<int>(prefix.size() + suffix.size()), G,
                     T + k_output_floor);
        return VOCRIT_ERR_AUDIO_TOO_LONG;
    }
    const int B = std::min(std::max(granite_predicted_tokens(*m, params, s->n_audio), k_output_floor), G - T);
    const int want = (std::min(G, T + B) + 255) / 256 * 256;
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
        text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
    }
    s->has_result = true;
    finalize_granite_result(m, params, text, duration_ms(m, n_samples), *s);
    if (prefixed) {
        s->raw_text = std::string(params->prefix) + decoded;
    }
    if (s->stopped_by_repetition) return VOCRIT_ERR_OUTPUT_REPETITION;
    if (s->truncated) return VOCRIT_ERR_OUTPUT_TRUNCATED;
    return VOCRIT_OK;
}

}  // namespace vocrit::granite
