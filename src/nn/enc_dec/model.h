// What a conformer encoder-decoder model (canary, cohere_asr) holds besides its
// hyper-parameters and tensors, and the load and session steps the families take alike: the
// Mel front-end from the file, the session's flash switches, the common part of the run bodies'
// view of the model.
#pragma once

#include <functional>
#include <memory>

#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/model.h"
#include "core/session/init_hook.h"
#include "nn/enc_dec/catalogue.h"
#include "nn/enc_dec/hparams.h"
#include "nn/enc_dec/runner.h"
#include "nn/fused_rows.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit {
struct Loader;
}

namespace vocrit::enc_dec {

struct EncDecModel : vocrit_model {
    EncDecModel() = default;
    ~EncDecModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    ggml_context * weight_ctx = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_context * bn_ctx = nullptr;  // the folded batch norms
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context * pw_f32_ctx = nullptr;  // the pointwise kernels promoted to F32
    ggml_backend_buffer_t pw_f32_buffer = nullptr;
    nn::WeightHandles fused;  // the decoder's fused self-attention weights
    conformer::PosProjTable pos_table;  // the encoder blocks' projected positions, when made
    std::unique_ptr<MelFrontend> mel;
};

// The front-end settings from the hyper-parameters: a symmetric Hann window and per-feature
// normalisation.
inline MelConfig mel_config(const EncoderFrontendHParams & hp) {
    MelConfig mc;
    mc.sample_rate = hp.fe_sample_rate;
    mc.n_mels = hp.fe_num_mels;
    mc.n_fft = hp.fe_n_fft;
    mc.win_length = hp.fe_win_length;
    mc.hop_length = hp.fe_hop_length;
    mc.pre_emphasis = hp.fe_pre_emphasis;
    mc.f_min = hp.fe_f_min;
    mc.f_max = hp.fe_f_max;
    mc.pad_mode = hp.fe_pad_mode;
    mc.window = "hann_symmetric";
    mc.normalize = "per_feature";
    return mc;
}

// The session's context request (read from parameter records of 20 bytes or more), the flash
// switches (the encoder's off on Metal; both open to the environment) and one cache sequence.
void init_session(const EncDecModel & m, const vocrit_session_params * params, EncDecSession & s);

// The whole `init_context` hook of a family member: its session, set up by init_session.
template <class Model, class Session>
vocrit_status init_context_hook(vocrit_model * model, const Arch & arch, const vocrit_session_params * params,
                                vocrit_session ** out) {
    auto session = new_session<Session>(model, arch, params, out);
    if (session == nullptr) return VOCRIT_ERR_INVALID_ARG;
    init_session(*static_cast<const Model *>(model), params, *session);
    *out = session.release();
    return VOCRIT_OK;
}

// Projects every encoder block's positions at load for inputs of up to
// kProjectedPositionSeconds (or the model's position range, when shorter) on the plan's
// primary backend; see nn/conformer/pos_table.h. Its status.
constexpr double kProjectedPositionSeconds = 30.0;
vocrit_status project_encoder_positions(EncDecModel & m, const EncoderView & view, int d_model, int n_heads,
                                        int pos_emb_max_len, int sample_rate, int hop_length, int subsampling);
inline vocrit_status project_encoder_positions(EncDecModel & m, const EncoderWeights & w,
                                               const EncoderFrontendHParams & hp) {
    return project_encoder_positions(m, encoder_view(w), hp.enc_d_model, hp.enc_n_heads, hp.pos_emb_max_len,
                                     hp.fe_sample_rate, hp.fe_hop_length, hp.subsampling_factor);
}

// The rest of a load after the hyper-parameters, in order: the Mel front-end from the file, the
// tensor catalogue (`build` fills `w` from the weight context and checks what it needs of it),
// the decoder's self-attention weights fused, the weights placed and read, the encoder's batch norms folded, `after_fold` (when set), F32
// pointwise kernels on the CPU and the projected positions. The first failing step's status.
vocrit_status load_weights(const Loader & loader, const vocrit_model_load_params * params, EncDecModel & m,
                           EncDecWeights & w, const EncoderFrontendHParams & hp, const char * tag,
                           const std::function<vocrit_status(ggml_context *)> & build,
                           const std::function<void()> & after_fold = {});

// The encoder's settings from the hyper-parameters; the flash switches, the attention type and
// the convolution policy keep their defaults.
inline EncoderSettings encoder_settings(const EncoderFrontendHParams & hp, const char * tag, Style style) {
    EncoderSettings st;
    st.tag = tag;
    st.style = style;
    st.d_model = hp.enc_d_model;
    st.n_heads = hp.enc_n_heads;
    st.conv_kernel = hp.conv_kernel;
    st.subsampling_factor = hp.subsampling_factor;
    st.num_mels = hp.fe_num_mels;
    return st;
}

// The encoder graph of a family's tensors. attn_type: the conformer's flash key/value type
// (F32, F16 or the automatic marker).
inline EncoderGraph build_encoder_graph(ggml_context * ctx, const EncoderWeights & w, const EncoderFrontendHParams & hp,
                                        const char * tag, Style style, int n_mel_frames, uint32_t attn_type, bool flash,
                                        const char * backend_name) {
    EncoderSettings st = encoder_settings(hp, tag, style);
    st.attn_type = attn_type;
    st.flash = flash;
    st.policy = encoder_conv_policy(style, backend_name);
    return build_encoder_graph(ctx, encoder_view(w), st, n_mel_frames);
}

// The part of the run bodies' view both families fill alike: the model's pieces, the encoder's
// tensors and settings, the subsampling, the audio limit and the decoder's depth, width and
// positions.
template <class HParams>
ModelView common_model_view(const EncDecModel & m, const EncoderWeights & w, const HParams & hp, const char * tag,
                            Style style) {
    ModelView v;
    v.tag = tag;
    v.style = style;
    v.plan = &m.plan;
    v.mel = m.mel ? &*m.mel : nullptr;
    v.tok = &m.tok;
    v.enc = encoder_view(w);
    v.enc.pos_table = m.pos_table.empty() ? nullptr : &m.pos_table;
    v.enc_settings = encoder_settings(hp, tag, style);
    v.subsampling_factor = hp.subsampling_factor;
    v.pos_emb_max_len = hp.pos_emb_max_len;
    v.max_audio_ms = m.caps.max_audio_ms;
    v.dec_n_layers = hp.dec_n_layers;
    v.dec_ctx = hp.dec_max_positions;
    v.dec_d_model = hp.dec_d_model;
    return v;
}

}  // namespace vocrit::enc_dec
