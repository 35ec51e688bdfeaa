#include "arch/canary_qwen/canary_qwen.h"

#include <string>

#include "audio/mel_tables.h"
#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/load_hook.h"
#include "core/model/loader_kv.h"
#include "core/model/weights.h"
#include "core/session/init_hook.h"
#include "gguf.h"
#include "nn/qwen_decoder/lm_model.h"
#include "nn/causal_lm/session_kv.h"

namespace vocrit::canary_qwen {
namespace {

constexpr const char * k_tag = "canary_qwen";
constexpr const char * k_default_variant = "canary-qwen-2.5b";
constexpr int k_init_kv_ctx = 2048;

MelConfig mel_config(const CanaryQwenHParams & hp) {
    MelConfig c;
    c.sample_rate = hp.fe_sample_rate;
    c.n_mels = hp.fe_num_mels;
    c.n_fft = hp.fe_n_fft;
    c.win_length = hp.fe_win_length;
    c.hop_length = hp.fe_hop_length;
    c.pre_emphasis = hp.fe_pre_emphasis;
    c.f_min = hp.fe_f_min;
    c.f_max = hp.fe_f_max;
    c.pad_mode = hp.fe_pad_mode;
    c.window = "hann_symmetric";
    c.normalize = hp.fe_normalize;
    c.global_log_mel_max = 1.5f;
    c.frames_ceil = false;
    return c;
}

// The capability's maximum audio and the context-limit record.
void set_limits(CanaryQwenModel & m) {
    const CanaryQwenHParams & hp = m.hparams;
    m.caps.max_audio_ms = (int64_t) canary_qwen_max_audio_ms(hp);
    if (hp.dec_max_position_embeddings > 0 && hp.enc_subsampling_factor > 0 && hp.fe_hop_length > 0 &&
        hp.fe_sample_rate > 0) {
        m.has_token_ctx = true;
        m.max_ctx = hp.dec_max_position_embeddings;
        m.prompt_reserve = k_prompt_overhead;
        m.output_reserve = k_generation_reserve;
        m.ms_per_token =
            (double) hp.enc_subsampling_factor * (double) hp.fe_hop_length * 1000.0 / (double) hp.fe_sample_rate;
        m.kv_elems_per_token = 2 * (int64_t) hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers;
    }
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, CanaryQwenModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : k_default_variant;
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
    if ((st = read_canary_qwen_hparams(loader.gguf, m.hparams)) != VOCRIT_OK) return st;
    CanaryQwenHParams & hp = m.hparams;
    if (!hp.dec_tie_word_embeddings) {
        log_msg(VOCRIT_LOG_WARN,
                "%s: decoder.tie_word_embeddings=false — the token embedding still serves as the output head",
                k_tag);
    }
    set_limits(m);

    hp.tok_vocab_size = (int32_t) m.tok.tokens.size();
    hp.bos_token_id = m.tok.bos_id;
    hp.eos_token_id = m.tok.eos_id;
    if (hp.tok_vocab_size != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tok_vocab_size,
                hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.eos_token_id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen: GGUF tokenizer has no eos_token_id");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The end id is compared with the decoder's choices and may be fed back: it must be a row.
    if (hp.eos_token_id >= hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen: eos_token_id %d outside the decoder vocabulary [0, %d)",
                hp.eos_token_id, hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if ((st = resolve_chat_tokens(m.tok, m.chat)) != VOCRIT_OK) return st;
    if ((st = build_static_prompt_segments(m)) != VOCRIT_OK) return st;
    if ((st = make_mel_frontend_from_file(loader.gguf, loader.path, k_tag, mel_config(hp), m.mel)) != VOCRIT_OK) {
        return st;
    }

    load_common::GgufFile file;
    if ((st = load_common::reopen_for_tensors(loader.path, k_tag, &m.weight_ctx, file)) != VOCRIT_OK) return st;
    if ((st = build_canary_qwen_weights(m.weight_ctx, hp, m.weights)) != VOCRIT_OK) return st;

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
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen: ggml_backend_alloc_ctx_tensors failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if ((st = load_common::stream_tensor_data(loader.path, file.g, m.weight_ctx, k_tag)) != VOCRIT_OK) return st;

    if ((st = fuse_batch_norm(m)) != VOCRIT_OK) return st;
    if ((st = promote_conv_pw_to_f32_on_cpu(m)) != VOCRIT_OK) return st;
    if ((st = promote_linears_bf16_to_f32_on_cpu(m)) != VOCRIT_OK) return st;

    const qwen_decoder::DecoderGeometry geo = decoder_geometry(hp);
    st = qwen_decoder::pack_blocks(m.plan.primary, geo, m.weights.dec_blocks, m.packed_gate_up, k_tag);
    if (st != VOCRIT_OK) return st;  // a failed packing keeps nothing
    m.decoder = qwen_decoder::make_view(m.weights.token_embd, m.weights.output_norm, m.weights.dec_blocks, geo,
                                        hp.dec_vocab_size, hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                        hp.dec_rope_theta);
    return VOCRIT_OK;
}

void free_pair(ggml_context *& ctx, ggml_backend_buffer_t & buf) {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

}  // namespace

CanaryQwenModel::~CanaryQwenModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    safe_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    free_pair(bn_ctx, bn_buffer);
    free_pair(conv_promo_ctx, conv_promo_buffer);
    free_pair(linear_promo_ctx, linear_promo_buffer);
    packed_gate_up.free();
    plan.release();
    backend = nullptr;
    mel.reset();
}

CanaryQwenSession::~CanaryQwenSession() { qwen_decoder::release_lm_session(*this); }

vocrit_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & out) {
    const std::pair<const char *, int32_t *> pieces[] = {
        {"<|im_start|>", &out.im_start},
        {"<|im_end|>", &out.im_end},
        {"user", &out.user},
        {"assistant", &out.assistant},
    };
    for (const auto & [piece, id] : pieces) {
        *id = tok.find(piece);
        if (*id < 0) {
            log_msg(VOCRIT_LOG_ERROR, "canary_qwen: chat-template piece \"%s\" not in tokenizer", piece);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    return VOCRIT_OK;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<CanaryQwenModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    auto s = new_session<CanaryQwenSession>(model, arch, params, out);
    if (s == nullptr) return VOCRIT_ERR_INVALID_ARG;
    auto * m = static_cast<CanaryQwenModel *>(model);
    if (params != nullptr) {
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    s->flash_encoder = false;
    s->flash_decoder = true;
    flash::apply_env_overrides(s->flash_encoder, s->flash_decoder);
    const CanaryQwenHParams & hp = m->hparams;
    const vocrit_status st =
        causal_lm::make_session_kv(s->kv, s->cpu.get(), k_init_kv_ctx, hp.dec_n_kv_heads, hp.dec_head_dim,
                                   hp.dec_n_layers, s->kv_precision, "canary_qwen");
    if (st != VOCRIT_OK) return st;
    *out = s.release();
    return VOCRIT_OK;
}

const Arch arch = {
    "canary_qwen",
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

}  // namespace vocrit::canary_qwen
