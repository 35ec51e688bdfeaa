// The hyper-parameter checks the conformer encoder-decoder families (canary, cohere_asr) share:
// the encoder's sizes, the decoder activation and the Mel front-end's dimensions, band and type.
// Each logs one line prefixed with the family's tag and gives 4; both families name these
// fields alike.
#pragma once

#include <string>

#include "core/base/log.h"
#include "vocrit.h"

namespace vocrit::enc_dec {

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

}  // namespace vocrit::enc_dec
