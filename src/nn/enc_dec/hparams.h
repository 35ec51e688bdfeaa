// The hyper-parameters the conformer encoder-decoder families (canary, cohere_asr) share: the
// encoder's and the Mel front-end's, read from keys both name alike, the decoder's sizes under
// each family's own key names, and the checks on them and on the decoder activation. Each check
// logs one line prefixed with the family's tag and gives 4.
#pragma once

#include <string>

#include "core/base/log.h"
#include "gguf.h"
#include "vocrit.h"

namespace vocrit::enc_dec {

struct EncoderFrontendHParams {
    int enc_n_layers = 0;
    int enc_d_model = 0;
    int enc_n_heads = 0;
    int enc_d_ff = 0;
    int conv_kernel = 0;
    int subsampling_factor = 0;
    int subsampling_channels = 0;
    int pos_emb_max_len = 0;
    bool use_bias = false;
    std::string fe_type;
    int fe_num_mels = 0;
    int fe_sample_rate = 0;
    int fe_n_fft = 0;
    int fe_win_length = 0;
    int fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode = "reflect";
};

// The encoder's and the decoder's sizes; cohere_asr's keys call the width "hidden_size", the
// feed-forward width "inner_size" and the positions "max_seq_len".
struct EncDecHParams : EncoderFrontendHParams {
    int dec_n_layers = 0;
    int dec_d_model = 0;
    int dec_n_heads = 0;
    int dec_d_ff = 0;
    int dec_max_positions = 0;
    int vocab_size = 0;  // from the keys where the family has one (canary), else 0: the embedding's rows
    std::string activation;
};

// A family's names for its decoder keys below "<family>decoder.".
struct DecoderKeyNames {
    const char * d_model;
    const char * d_ff;
    const char * max_positions;
    const char * vocab_size;  // or null: the family's files hold no vocabulary size
};

// In this order: the encoder's keys below "<family>encoder." (see read_encoder_keys), the
// decoder's layer count, both layer counts bounded by the file's tensors, then the decoder's
// width, heads, feed-forward width, positions, vocabulary size (when named) and activation. The
// first failing key's status.
vocrit_status read_encoder_decoder_keys(const gguf_context * g, const char * family, const char * tag,
                                        bool use_bias_default, const DecoderKeyNames & names, EncDecHParams & hp);

// The encoder's keys below `prefix` ("stt.canary.encoder." and the like), "use_bias" defaulting
// to `use_bias_default`; the status of the first missing or mistyped key (logged with the tag).
vocrit_status read_encoder_keys(const gguf_context * g, const char * prefix, const char * tag, bool use_bias_default,
                                EncoderFrontendHParams & hp);

// The "stt.frontend.*" keys ("pad_mode" defaulting to "reflect"); as read_encoder_keys.
vocrit_status read_frontend_keys(const gguf_context * g, const char * tag, EncoderFrontendHParams & hp);

// What the messages of check_frontend add after a refused window, normalisation or padding
// (the families word them differently).
struct FrontendHints {
    const char * window = "";
    const char * normalize = "";
    const char * pad_mode = "";
};

template <class HParams> vocrit_status check_encoder_hparams(const HParams & hp, const char * tag) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: encoder hparams must be positive", tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        log_msg(VOCRIT_LOG_ERROR, "%s: encoder d_model (%d) not divisible by n_heads (%d)", tag, hp.enc_d_model,
                hp.enc_n_heads);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

inline vocrit_status check_decoder_activation(const std::string & activation, const char * tag) {
    if (activation != "relu" && activation != "silu" && activation != "swish") {
        log_msg(VOCRIT_LOG_ERROR, "%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                tag, activation.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

// The front-end divides by the hop and frames by the window: these keep a malformed file from
// reaching it.
template <class HParams> vocrit_status check_frontend_hparams(const HParams & hp, const char * tag) {
    if (hp.fe_num_mels < 1 || hp.fe_sample_rate < 1 || hp.fe_n_fft < 1 || hp.fe_win_length < 1 ||
        hp.fe_hop_length < 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: frontend dimensions must be positive", tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.fe_win_length > hp.fe_n_fft) {
        log_msg(VOCRIT_LOG_ERROR, "%s: frontend win_length (%d) > n_fft (%d)", tag, hp.fe_win_length, hp.fe_n_fft);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (!(hp.fe_f_min >= 0.0f && hp.fe_f_min < hp.fe_f_max)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: frontend mel band invalid: f_min=%f f_max=%f", tag,
                static_cast<double>(hp.fe_f_min), static_cast<double>(hp.fe_f_max));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (hp.fe_type != "mel") {
        log_msg(VOCRIT_LOG_ERROR, "%s: unsupported frontend type \"%s\" (only \"mel\")", tag, hp.fe_type.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

// check_frontend_hparams, then the kinds the front-end implements: a Hann window, per-feature
// normalisation, a power-of-two FFT, reflect or constant padding.
vocrit_status check_frontend(const EncoderFrontendHParams & hp, const char * tag, const FrontendHints & hints);

// In this order: check_encoder_hparams; the decoder's sizes positive (the vocabulary size too
// when read from the keys) and its width a whole number of heads, `width_name` being the
// family's word for the width; check_decoder_activation; check_frontend.
vocrit_status check_encoder_decoder(const EncDecHParams & hp, const char * tag, const char * width_name,
                                    bool vocab_from_keys, const FrontendHints & hints);

}  // namespace vocrit::enc_dec
