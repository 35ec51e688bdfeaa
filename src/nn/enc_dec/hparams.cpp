/*
 * Fills the shared hyper-parameters from GGUF metadata and then judges whether the model can be
 * run. Reading and checking are separate passes: the readers stop at the first key that fails, and
 * the checks expect the fields to be filled already. A family reads its encoder and decoder keys
 * and the front-end keys, in either order, before check_encoder_decoder, which ends in
 * check_frontend and so covers both groups.
 */
#include "nn/enc_dec/hparams.h"

#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"

namespace vocrit::enc_dec {

vocrit_status read_encoder_keys(const gguf_context * g, const char * prefix, const char * tag, bool use_bias_default,
                                EncoderFrontendHParams & hp) {
    const std::string p = prefix;
    // Each row binds a key suffix to a reference into hp, so the loop writes the fields directly.
    // Row order decides which missing key is reported, and fields read before a failure stay set.
    const struct {
        const char * name;
        int & field;
    } sizes[] = {
        {"n_layers", hp.enc_n_layers},
        {"d_model", hp.enc_d_model},
        {"n_heads", hp.enc_n_heads},
        {"d_ff", hp.enc_d_ff},
        {"conv_kernel", hp.conv_kernel},
        {"subsampling_factor", hp.subsampling_factor},
        {"subsampling_channels", hp.subsampling_channels},
        {"pos_emb_max_len", hp.pos_emb_max_len},
    };
    vocrit_status st;
    for (const auto & k : sizes) {
        if ((st = read_required_u32_kv(g, (p + k.name).c_str(), tag, k.field)) != VOCRIT_OK) return st;
    }
    return read_optional_bool_kv(g, (p + "use_bias").c_str(), tag, use_bias_default, hp.use_bias);
}

vocrit_status read_encoder_decoder_keys(const gguf_context * g, const char * family, const char * tag,
                                        bool use_bias_default, const DecoderKeyNames & names, EncDecHParams & hp) {
    // The parts are joined without a separator, so the family must bring its own trailing dot:
    // "stt.canary." leads to "stt.canary.encoder.n_layers".
    const std::string f = family;
    const std::string enc = f + "encoder.", dec = f + "decoder.";
    vocrit_status st = read_encoder_keys(g, enc.c_str(), tag, use_bias_default, hp);
    if (st != VOCRIT_OK) return st;
    if ((st = read_required_u32_kv(g, (dec + "n_layers").c_str(), tag, hp.dec_n_layers)) != VOCRIT_OK) return st;
    VOCRIT_KV_TRY(check_layer_count(g, tag, (enc + "n_layers").c_str(), hp.enc_n_layers));
    VOCRIT_KV_TRY(check_layer_count(g, tag, (dec + "n_layers").c_str(), hp.dec_n_layers));
    const struct {
        const char * name;
        int & field;
    } sizes[] = {
        {names.d_model, hp.dec_d_model},
        {"n_heads", hp.dec_n_heads},
        {names.d_ff, hp.dec_d_ff},
        {names.max_positions, hp.dec_max_positions},
    };
    for (const auto & k : sizes) {
        if ((st = read_required_u32_kv(g, (dec + k.name).c_str(), tag, k.field)) != VOCRIT_OK) return st;
    }
    // With no name given, vocab_size is left untouched, at 0 in a fresh record. Such a family must
    // pass vocab_from_keys as false to check_encoder_decoder, or the positive test there refuses
    // the model.
    if (names.vocab_size != nullptr &&
        (st = read_required_u32_kv(g, (dec + names.vocab_size).c_str(), tag, hp.vocab_size)) != VOCRIT_OK) {
        return st;
    }
    return read_required_string_kv(g, (dec + "activation").c_str(), tag, hp.activation);
}

vocrit_status check_encoder_decoder(const EncDecHParams & hp, const char * tag, const char * width_name,
                                    bool vocab_from_keys, const FrontendHints & hints) {
    const vocrit_status st = check_encoder_hparams(hp, tag);
    if (st != VOCRIT_OK) return st;
    // Has to precede the remainder test below, which would divide by zero with no heads.
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 ||
        hp.dec_max_positions < 1 || (vocab_from_keys && hp.vocab_size < 1)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: decoder hparams must be positive", tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Each head takes an equal share of the width: 1024 over 16 heads gives 64, while 1000 over 16
    // leaves 8 and is refused.
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: decoder %s (%d) not divisible by n_heads (%d)", tag, width_name, hp.dec_d_model,
                hp.dec_n_heads);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (check_decoder_activation(hp.activation, tag) != VOCRIT_OK) return VOCRIT_ERR_GGUF_LOAD;
    return check_frontend(hp, tag, hints);
}

vocrit_status read_frontend_keys(const gguf_context * g, const char * tag, EncoderFrontendHParams & hp) {
    vocrit_status st;
// These macros use the local g, tag and st and return from the enclosing function on failure, so
// they work only inside this body and are undefined after their last use.
#define REQ_U32(key, field) \
    if ((st = read_required_u32_kv(g, key, tag, field)) != VOCRIT_OK) return st;
#define REQ_F32(key, field) \
    if ((st = read_required_f32_kv(g, key, tag, field)) != VOCRIT_OK) return st;
#define REQ_STR(key, field) \
    if ((st = read_required_string_kv(g, key, tag, field)) != VOCRIT_OK) return st;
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
#undef REQ_U32
#undef REQ_F32
#undef REQ_STR
    return read_optional_string_kv(g, "stt.frontend.pad_mode", tag, "reflect", hp.fe_pad_mode);
}

// The general check runs first because the tests here rely on it, the power-of-two test above all.
// The hints only extend the messages and have no effect on what is accepted.
vocrit_status check_frontend(const EncoderFrontendHParams & hp, const char * tag, const FrontendHints & hints) {
    const vocrit_status st = check_frontend_hparams(hp, tag);
    if (st != VOCRIT_OK) return st;
    if (hp.fe_window != "hann") {
        log_msg(VOCRIT_LOG_ERROR, "%s: unsupported frontend window \"%s\"%s", tag, hp.fe_window.c_str(), hints.window);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.fe_normalize != "per_feature") {
        log_msg(VOCRIT_LOG_ERROR, "%s: unsupported frontend normalize \"%s\"%s", tag, hp.fe_normalize.c_str(),
                hints.normalize);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // A power of two has a single bit set, so clearing its lowest set bit leaves zero: 512 & 511
    // is 0, but 400 & 399 is 384. Zero would pass too, but the check above has already refused
    // sizes below 1.
    if ((hp.fe_n_fft & (hp.fe_n_fft - 1)) != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: frontend n_fft (%d) must be a power of 2", tag, hp.fe_n_fft);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.fe_pad_mode != "reflect" && hp.fe_pad_mode != "constant") {
        log_msg(VOCRIT_LOG_ERROR, "%s: unsupported frontend pad_mode \"%s\"%s", tag, hp.fe_pad_mode.c_str(),
                hints.pad_mode);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::enc_dec
