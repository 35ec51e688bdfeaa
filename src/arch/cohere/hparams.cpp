#include "arch/cohere/hparams.h"

#include "core/base/log.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"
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
#define REQ_STR(key, field) \
    if ((st = read_required_string_kv(g, key, k_tag, field)) != VOCRIT_OK) return st;
#define OPT_BOOL(key, def, field) \
    if ((st = read_optional_bool_kv(g, key, k_tag, def, field)) != VOCRIT_OK) return st;
    if ((st = enc_dec::read_encoder_keys(g, "stt.cohere.encoder.", k_tag, true, hp)) != VOCRIT_OK) return st;
    REQ_U32("stt.cohere.decoder.n_layers", hp.dec_n_layers);
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.cohere.encoder.n_layers", hp.enc_n_layers));
    VOCRIT_KV_TRY(check_layer_count(g, k_tag, "stt.cohere.decoder.n_layers", hp.dec_n_layers));
    REQ_U32("stt.cohere.decoder.hidden_size", hp.dec_hidden);
    REQ_U32("stt.cohere.decoder.n_heads", hp.dec_n_heads);
    REQ_U32("stt.cohere.decoder.inner_size", hp.dec_inner);
    REQ_U32("stt.cohere.decoder.max_seq_len", hp.dec_max_seq_len);
    REQ_STR("stt.cohere.decoder.activation", hp.activation);
    REQ_U32("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id);
    OPT_BOOL("stt.cohere.head.log_softmax", true, hp.log_softmax);
    OPT_BOOL("stt.cohere.head.tied_weights", true, hp.tied_weights);
    if ((st = enc_dec::read_frontend_keys(g, k_tag, hp)) != VOCRIT_OK) return st;
#undef REQ_U32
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
    return enc_dec::check_frontend(hp, "cohere",
                                   {" (only \"hann\" is implemented)", " (only \"per_feature\" is implemented)",
                                    " (only \"reflect\" and \"constant\" are implemented)"});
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
