#include "arch/cohere/hparams.h"

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "nn/enc_dec/hparams_checks.h"
#include "nn/enc_dec/kv_cache.h"

namespace vocrit::cohere {
namespace {

constexpr const char * k_tag = "cohere";

vocrit_status bad(const char * msg) {
    log_msg(VOCRIT_LOG_ERROR, "%s", msg);
    return VOCRIT_ERR_GGUF_LOAD;
}

vocrit_status read_keys(const gguf_context * g, CohereHParams & hp) {
    vocrit_status st;
#define REQ_U32(key, field) \
    if ((st = read_required_u32_kv(g, key, k_tag, field)) != VOCRIT_OK) return st;
#define REQ_F32(key, field) \
    if ((st = read_required_f32_kv(g, key, k_tag, field)) != VOCRIT_OK) return st;
#define REQ_STR(key, field) \
    if ((st = read_required_string_kv(g, key, k_tag, field)) != VOCRIT_OK) return st;
#define OPT_BOOL(key, def, field) \
    if ((st = read_optional_bool_kv(g, key, k_tag, def, field)) != VOCRIT_OK) return st;
    REQ_U32("stt.cohere.encoder.n_layers", hp.enc_n_layers);
    REQ_U32("stt.cohere.encoder.d_model", hp.enc_d_model);
    REQ_U32("stt.cohere.encoder.n_heads", hp.enc_n_heads);
    REQ_U32("stt.cohere.encoder.d_ff", hp.enc_d_ff);
    REQ_U32("stt.cohere.encoder.conv_kernel", hp.conv_kernel);
    REQ_U32("stt.cohere.encoder.subsampling_factor", hp.subsampling_factor);
    REQ_U32("stt.cohere.encoder.subsampling_channels", hp.subsampling_channels);
    REQ_U32("stt.cohere.encoder.pos_emb_max_len", hp.pos_emb_max_len);
    OPT_BOOL("stt.cohere.encoder.use_bias", true, hp.use_bias);
    REQ_U32("stt.cohere.decoder.n_layers", hp.dec_n_layers);
    REQ_U32("stt.cohere.decoder.hidden_size", hp.dec_hidden);
    REQ_U32("stt.cohere.decoder.n_heads", hp.dec_n_heads);
    REQ_U32("stt.cohere.decoder.inner_size", hp.dec_inner);
    REQ_U32("stt.cohere.decoder.max_seq_len", hp.dec_max_seq_len);
    REQ_STR("stt.cohere.decoder.activation", hp.activation);
    REQ_U32("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id);
    OPT_BOOL("stt.cohere.head.log_softmax", true, hp.log_softmax);
    OPT_BOOL("stt.cohere.head.tied_weights", true, hp.tied_weights);
    REQ_STR("stt.frontend.type", hp.fe_type);
    REQ_U32("stt.frontend.num_mels", hp.fe_num_mels);
    REQ_U32("stt.frontend.sample_rate", hp.fe_sample_rate);
    REQ_U32("stt.frontend.n_fft", hp.fe_n_fft);
    REQ_U32("stt.frontend.win_length", hp.fe_win_length);
    REQ_U32("stt.frontend.hop_length", hp.fe_hop_length);
    REQ_STR("stt.frontend.window", hp.fe_window);
    REQ_STR("stt.frontend.normalize", hp.fe_normalize);
    REQ_F32("stt.frontend.dither", hp.fe_dither);
    REQ_F32("stt.frontend.pre_emphasis", hp.fe_pre_emphasis);
    REQ_F32("stt.frontend.f_min", hp.fe_f_min);
    REQ_F32("stt.frontend.f_max", hp.fe_f_max);
    if ((st = read_optional_string_kv(g, "stt.frontend.pad_mode", k_tag, "reflect", hp.fe_pad_mode)) != VOCRIT_OK) {
        return st;
    }
#undef REQ_U32
#undef REQ_F32
#undef REQ_STR
#undef OPT_BOOL
    return VOCRIT_OK;
}

vocrit_status validate(const CohereHParams & hp) {
    vocrit_status st = enc_dec::check_encoder_hparams(hp, "cohere");
    if (st != VOCRIT_OK) return st;
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_inner < 1 || hp.dec_max_seq_len < 1) {
        return bad("cohere: decoder hparams must be positive");
    }
    if (hp.dec_hidden % hp.dec_n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden,
                hp.dec_n_heads);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = enc_dec::check_decoder_activation(hp.activation, "cohere");
    if (st != VOCRIT_OK) return st;
    st = enc_dec::check_frontend_hparams(hp, "cohere");
    if (st != VOCRIT_OK) return st;
    if (hp.fe_window != "hann") {
        log_msg(VOCRIT_LOG_ERROR, "cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                hp.fe_window.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.fe_normalize != "per_feature") {
        log_msg(VOCRIT_LOG_ERROR, "cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                hp.fe_normalize.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if ((hp.fe_n_fft & (hp.fe_n_fft - 1)) != 0) {
        log_msg(VOCRIT_LOG_ERROR, "cohere: frontend n_fft (%d) must be a power of 2", hp.fe_n_fft);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.fe_pad_mode != "reflect" && hp.fe_pad_mode != "constant") {
        log_msg(VOCRIT_LOG_ERROR,
                "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                hp.fe_pad_mode.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

}  // namespace

vocrit_status read_cohere_hparams(const gguf_context * g, CohereHParams & hp) {
    if (g == nullptr) return VOCRIT_ERR_INVALID_ARG;
    const vocrit_status st = read_keys(g, hp);
    if (st != VOCRIT_OK) return st;
    return validate(hp);
}

uint64_t cohere_max_audio_ms(const CohereHParams & hp) {
    return enc_dec::max_audio_ms(hp.pos_emb_max_len, hp.subsampling_factor, hp.fe_hop_length, hp.fe_sample_rate);
}

}  // namespace vocrit::cohere
