#include "arch/moss/moss.h"

#include "arch/moss/decode.h"

#include <chrono>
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

namespace vocrit::moss {
namespace {

constexpr const char * k_tag = "moss";
constexpr int k_init_kv_ctx = 2048;

MelConfig mel_config(const MossHParams & hp) {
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
    c.window = hp.fe_window;
    c.normalize = hp.fe_normalize;
    return c;
}

// The context-limit record.
void set_limits(MossModel & m) {
    const MossHParams & hp = m.hparams;
    if (hp.dec_max_position_embeddings > 0 && hp.fe_hop_length > 0 && hp.fe_sample_rate > 0) {
        m.has_token_ctx = true;
        m.max_ctx = hp.dec_max_position_embeddings;
        m.prompt_reserve = (int32_t) (hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size());
        m.output_reserve = 256;
        m.ms_per_token = (double) hp.fe_hop_length * 2.0 * hp.audio_merge_size * 1000.0 / (double) hp.fe_sample_rate;
        m.kv_elems_per_token = (int64_t) hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers * 2;
    }
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, MossModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : "moss-transcribe-diarize";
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

    if ((st = read_moss_hparams(loader.gguf, m.hparams)) != VOCRIT_OK) return st;
    MossHParams & hp = m.hparams;
    if (moss_supports_hotwords(m)) {
        m.features |= uint64_t{1} << 7;
    } else {
        m.features &= ~(uint64_t{1} << 7);
    }
    hp.tokenizer_vocab_size = (int32_t) m.tok.tokens.size();
    hp.bos_token_id = m.tok.bos_id;
    hp.eos_token_id = m.tok.eos_id;
    if (hp.tokenizer_vocab_size != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "moss: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab_size,
                hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.eos_token_id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "moss: GGUF tokenizer has no eos_token_id");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    set_limits(m);
    if ((st = make_mel_frontend_from_file(loader.gguf, loader.path, k_tag, mel_config(hp), m.mel)) != VOCRIT_OK) {
        return st;
    }

    const qwen_decoder::DecoderGeometry geo = decoder_geometry(hp);
    st = qwen_decoder::load_lm_weights(loader.path, params, m, geo, k_tag,
                                       [&](ggml_context * ctx) { return build_moss_weights(ctx, hp, m.weights); });
    if (st != VOCRIT_OK) return st;
    m.decoder = qwen_decoder::make_view(m.weights.token_embd, m.weights.output_norm, m.weights.dec_blocks, geo,
                                        hp.dec_vocab_size, hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                        hp.dec_rope_theta);
    return VOCRIT_OK;
}

}  // namespace

MossModel::~MossModel() { qwen_decoder::release_lm_model(*this); }

MossSession::~MossSession() { qwen_decoder::release_lm_session(*this); }

void apply_family_invariants(MossModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 2;
    model.caps.translate = false;
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << 6);
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<MossModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    auto s = new_session<MossSession>(model, arch, params, out);
    if (s == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    auto * m = static_cast<MossModel *>(model);
    if (params != nullptr) {
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    s->enc_flash = true;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    const MossHParams & hp = m->hparams;
    ggml_backend_t cpu = s->cpu.get();
    if (cpu == nullptr ||
        !causal_lm::kv_init(s->kv, cpu, k_init_kv_ctx, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                            s->kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
        log_msg(VOCRIT_LOG_ERROR, "moss init_context: KV cache allocation failed");
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return VOCRIT_OK;
}

const Arch arch = {
    "moss",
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

}  // namespace vocrit::moss
