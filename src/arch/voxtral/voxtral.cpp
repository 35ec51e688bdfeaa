#include "arch/voxtral/voxtral.h"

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

namespace vocrit::voxtral {
namespace {

constexpr const char * k_tag = "voxtral";
constexpr int k_init_kv_ctx = 4096;

MelConfig mel_config(const VoxtralHParams & hp) {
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

// Maximum audio and the context-limit record.
void set_limits(VoxtralModel & m) {
    const VoxtralHParams & hp = m.hparams;
    m.caps.max_audio_ms = voxtral_max_audio_ms(hp);
    const int64_t P = hp.enc_max_source_positions;
    const int64_t ds = hp.proj_downsample_factor;
    if (P < 1 || ds < 1 || ds > P || hp.dec_max_position_embeddings < 1 || hp.fe_nb_max_frames < 1 ||
        hp.fe_hop_length < 1 || hp.fe_sample_rate < 1) {
        return;
    }
    m.has_token_ctx = true;
    m.max_ctx = hp.dec_max_position_embeddings;
    m.prompt_reserve = k_prompt_overhead;
    m.output_reserve = k_generation_reserve;
    m.ms_per_token = (double) hp.fe_nb_max_frames * (double) hp.fe_hop_length * 1000.0 / (double) hp.fe_sample_rate /
                     (double) (P / ds);
    m.kv_elems_per_token = (int64_t) hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers * 2;
}

// Every id the prompts and the decoder embed must be a row of the embedding table.
vocrit_status check_ids(const VoxtralModel & m) {
    const int32_t N = m.hparams.dec_vocab_size;
    const std::pair<const char *, int32_t> ids[] = {
        {"bos", m.specials.bos},           {"[INST]", m.specials.inst},
        {"[BEGIN_AUDIO]", m.specials.begin_audio}, {"[/INST]", m.specials.inst_end},
        {"[TRANSCRIBE]", m.specials.transcribe},   {"eos", m.specials.eos},
    };
    for (const auto & [name, id] : ids) {
        if (id < 0 || id >= N) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral: %s id (%d) outside the vocabulary [0, %d)", name, id, N);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    return VOCRIT_OK;
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, VoxtralModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : k_default_variant;
    apply_family_invariants(m);
    m.set_languages({});

    vocrit_status st = read_capability_kv(loader.gguf, m.caps);
    if (st != VOCRIT_OK) return st;
    if ((st = read_languages_kv(loader.gguf, m)) != VOCRIT_OK) return st;
    if ((st = static_cast<vocrit_status>(m.tok.load(loader.gguf))) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tokenizer load failed (%s)", k_tag, vocrit_status_string(st));
        return st;
    }
    if ((st = read_voxtral_hparams(loader.gguf, m.hparams)) != VOCRIT_OK) return st;
    VoxtralHParams & hp = m.hparams;
    set_limits(m);

    hp.tokenizer_size = (int32_t) m.tok.tokens.size();
    hp.bos_token_id = m.tok.bos_id;
    hp.eos_token_id = m.tok.eos_id;
    if ((int64_t) m.tok.tokens.size() != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", (int) m.tok.tokens.size(),
                hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.eos_token_id < 0) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral: GGUF tokenizer has no eos_token_id");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if ((st = resolve_specials(m.tok, hp, m.specials)) != VOCRIT_OK) return st;
    if ((st = check_ids(m)) != VOCRIT_OK) return st;
    if ((st = make_mel_frontend_from_file(loader.gguf, loader.path, k_tag, mel_config(hp), m.mel)) != VOCRIT_OK) {
        return st;
    }

    const qwen_decoder::DecoderGeometry geo = decoder_geometry(hp);
    st = qwen_decoder::load_lm_weights(loader.path, params, m, geo, k_tag,
                                       [&](ggml_context * ctx) { return build_voxtral_weights(ctx, hp, m.weights); });
    if (st != VOCRIT_OK) return st;
    m.decoder = qwen_decoder::make_view(m.weights.token_embd, m.weights.output_norm, m.weights.dec_blocks, geo,
                                        hp.dec_vocab_size, hp.dec_max_position_embeddings, hp.dec_rms_norm_eps,
                                        hp.dec_rope_theta);
    m.decoder.output = m.weights.output;
    return VOCRIT_OK;
}

}  // namespace

VoxtralModel::~VoxtralModel() { qwen_decoder::release_lm_model(*this); }

VoxtralSession::~VoxtralSession() { qwen_decoder::release_lm_session(*this); }

void apply_family_invariants(VoxtralModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 0;
    model.caps.translate = true;
    model.caps.lang_detect = false;
    model.caps.streaming = false;
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << 9);
}

vocrit_status resolve_specials(const Tokenizer & tok, const VoxtralHParams & hp, PromptSpecials & out) {
    (void) hp;
    const std::pair<const char *, int32_t *> pieces[] = {
        {"[INST]", &out.inst},
        {"[BEGIN_AUDIO]", &out.begin_audio},
        {"[/INST]", &out.inst_end},
        {"[TRANSCRIBE]", &out.transcribe},
    };
    for (const auto & [piece, id] : pieces) {
        *id = tok.find(piece);
        if (*id < 0) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral: control token \"%s\" not in tokenizer", piece);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    out.bos = tok.bos_id;
    out.eos = tok.eos_id;
    if (out.bos < 0 || out.eos < 0) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral: tokenizer missing bos/eos id");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<VoxtralModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    auto s = new_session<VoxtralSession>(model, arch, params, out);
    if (s == nullptr) return VOCRIT_ERR_INVALID_ARG;
    auto * m = static_cast<VoxtralModel *>(model);
    if (params != nullptr) s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    s->enc_flash = true;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    const VoxtralHParams & hp = m->hparams;
    const vocrit_status st = causal_lm::make_session_kv(s->kv, s->cpu.get(), k_init_kv_ctx, hp.dec_n_kv_heads,
                                                        hp.dec_head_dim, hp.dec_n_layers, s->kv_precision, "voxtral");
    if (st != VOCRIT_OK) return st;
    *out = s.release();
    return VOCRIT_OK;
}

const Arch arch = {
    "voxtral",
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

}  // namespace vocrit::voxtral
