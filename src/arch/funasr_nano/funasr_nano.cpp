#include "arch/funasr_nano/funasr_nano.h"

#include <chrono>
#include <string>

#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/loader_kv.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "nn/causal_lm/session_kv.h"

namespace vocrit::funasr_nano {
namespace {

constexpr const char * k_tag = "funasr_nano";
constexpr int k_init_kv_ctx = 2048;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct GgufGuard {
    gguf_context * g = nullptr;
    ~GgufGuard() {
        if (g != nullptr) gguf_free(g);
    }
};

void set_limits(FunAsrNanoModel & m) {
    const FunAsrNanoHParams & hp = m.hparams;
    m.caps.max_audio_ms = (int64_t) funasr_nano_max_audio_ms(hp);
    if (hp.dec_max_position_embeddings >= 1 && hp.fe_hop_length >= 1 && hp.fe_sample_rate >= 1 && hp.fe_lfr_n >= 1) {
        m.has_token_ctx = true;
        m.max_ctx = hp.dec_max_position_embeddings;
        m.prompt_reserve = k_prompt_reserve;
        m.output_reserve = k_output_reserve;
        m.ms_per_token = (hp.ad_use_low_frame_rate ? 8.0 : 1.0) * (double) hp.fe_lfr_n * (double) hp.fe_hop_length *
                         1000.0 / (double) hp.fe_sample_rate;
        m.kv_elems_per_token = (int64_t) hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers * 2;
    }
}

vocrit_status build_frontend(FunAsrNanoModel & m) {
    const FunAsrNanoHParams & hp = m.hparams;
    KaldiFbankParams p;
    p.n_mels = hp.fe_num_mels;
    p.sample_rate = hp.fe_sample_rate;
    p.frame_length = hp.fe_win_length;
    p.frame_shift = hp.fe_hop_length;
    p.lfr_m = hp.fe_lfr_m;
    p.lfr_n = hp.fe_lfr_n;
    p.out_dim = hp.enc_d_input;
    p.scale_int16 = hp.fe_upscale_samples;
    p.apply_cmvn = hp.fe_apply_cmvn;
    std::string problem;
    if (check_kaldi_fbank_params(p, &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: unusable filterbank front-end: %s", k_tag, problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    m.frontend = std::make_unique<KaldiFbankFrontend>(std::move(p));
    return VOCRIT_OK;
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, FunAsrNanoModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : "fun-asr-nano-2512";
    m.backend_name.clear();
    apply_family_invariants(m);
    m.set_languages({});

    vocrit_status st = read_capability_kv(loader.gguf, m.caps);
    if (st != VOCRIT_OK) return st;
    if ((st = read_languages_kv(loader.gguf, m)) != VOCRIT_OK) return st;
    if ((st = static_cast<vocrit_status>(m.tok.load(loader.gguf))) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tokenizer load failed (%s)", k_tag, vocrit_status_string(st));
        return st;
    }
    (void) read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_tag, "", m.chat_template);

    const std::pair<const char *, int32_t *> pieces[] = {
        {"<|im_start|>", &m.chat.im_start}, {"<|im_end|>", &m.chat.im_end}, {"\xC4\x8A", &m.chat.newline},
        {"system", &m.chat.system},         {"user", &m.chat.user},         {"assistant", &m.chat.assistant},
    };
    for (const auto & [piece, id] : pieces) {
        *id = m.tok.find(piece);
        if (*id < 0) {
            log_msg(VOCRIT_LOG_ERROR, "funasr_nano: chat-template piece \"%s\" not in tokenizer", piece);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    if ((st = read_funasr_nano_hparams(loader.gguf, m.hparams)) != VOCRIT_OK) return st;
    FunAsrNanoHParams & hp = m.hparams;
    set_limits(m);

    hp.tok_vocab_size = (int32_t) m.tok.tokens.size();
    hp.bos_token_id = m.tok.bos_id;
    hp.eos_token_id = m.tok.eos_id;
    if (hp.tok_vocab_size != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tok_vocab_size,
                hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.eos_token_id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano: GGUF tokenizer has no eos_token_id");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Every id the decoding feeds back must be a row of the embedding.
    for (const int32_t id : {hp.eos_token_id, m.chat.im_start, m.chat.im_end, m.chat.newline, m.chat.system,
                             m.chat.user, m.chat.assistant}) {
        if (id >= hp.dec_vocab_size) {
            log_msg(VOCRIT_LOG_ERROR, "funasr_nano: token id %d outside the decoder vocabulary [0, %d)", id,
                    hp.dec_vocab_size);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }

    GgufGuard file;
    gguf_init_params gp = {};
    gp.no_alloc = true;
    gp.ctx = &m.weight_ctx;
    file.g = gguf_init_from_file(loader.path.c_str(), gp);
    if (file.g == nullptr || m.weight_ctx == nullptr) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if ((st = build_funasr_nano_weights(m.weight_ctx, hp, m.weights)) != VOCRIT_OK) return st;

    vocrit_model_load_params defaults;
    vocrit_model_load_params_init(&defaults);
    if ((st = load_common::init_backends(params != nullptr ? *params : defaults, k_tag, m.plan)) != VOCRIT_OK) {
        return st;
    }
    const char * name = ggml_backend_name(m.plan.primary);
    m.backend_name = name != nullptr ? name : "";
    m.backend = m.plan.primary;
    m.weight_buffer = ggml_backend_alloc_ctx_tensors(m.weight_ctx, m.plan.primary);
    if (m.weight_buffer == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano: ggml_backend_alloc_ctx_tensors failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if ((st = load_common::stream_tensor_data(loader.path, file.g, m.weight_ctx, k_tag)) != VOCRIT_OK) return st;

    const qwen_decoder::DecoderGeometry geo = decoder_geometry(hp);
    st = qwen_decoder::pack_blocks(m.plan.primary, geo, m.weights.dec_layers, m.packed_gate_up, k_tag);
    if (st != VOCRIT_OK) return st;  // a failed packing keeps nothing
    m.decoder = qwen_decoder::make_view(m.weights.token_embd, m.weights.output_norm, m.weights.dec_layers, geo,
                                        hp.dec_vocab_size, hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                        hp.dec_rope_theta);
    return build_frontend(m);
}

}  // namespace

FunAsrNanoModel::~FunAsrNanoModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    safe_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    packed_gate_up.free();
    plan.release();
    backend = nullptr;
    frontend.reset();
}

FunAsrNanoSession::~FunAsrNanoSession() {
    // The scheduler runs on the session's own backend: it goes first.
    release_scratch();
    kv.free();
    kv_batched.free();
    cpu.release();
}

void apply_family_invariants(FunAsrNanoModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 0;
    model.caps.translate = false;
    model.features |= 0xa8u;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    if (out == nullptr) return VOCRIT_ERR_INVALID_ARG;
    *out = nullptr;
    const int64_t t0 = now_us();
    auto model = std::make_unique<FunAsrNanoModel>();
    const vocrit_status st = load_model(loader, params, *model);
    if (st != VOCRIT_OK) return st;
    model->load_us = now_us() - t0;
    *out = model.release();
    return VOCRIT_OK;
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    if (out == nullptr) return VOCRIT_ERR_INVALID_ARG;
    *out = nullptr;
    if (model == nullptr || model->arch != &arch) return VOCRIT_ERR_INVALID_ARG;
    auto * m = static_cast<FunAsrNanoModel *>(model);
    auto s = std::make_unique<FunAsrNanoSession>();
    s->model = model;
    if (params != nullptr) {
        s->n_threads = params->n_threads;
        s->kv_precision = params->kv_precision;
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    s->enc_flash = true;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    const FunAsrNanoHParams & hp = m->hparams;
    const vocrit_status st =
        causal_lm::make_session_kv(s->kv, s->cpu.get(), k_init_kv_ctx, hp.dec_n_kv_heads, hp.dec_head_dim,
                                   hp.dec_n_layers, s->kv_precision, "funasr_nano");
    if (st != VOCRIT_OK) return st;
    *out = s.release();
    return VOCRIT_OK;
}

const Arch arch = {
    "funasr_nano",
    &load,
    &init_context,
    &run,
    &run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    nullptr,  // accepts_ext_kind
    nullptr,  // run_validate
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vocrit::funasr_nano
