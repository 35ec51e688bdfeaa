// What a granite-family model holds besides its own fields: the tokenizer, the hyper-parameters
// and tensors, the weight context and buffer on the backend plan, the fused batch norms and the
// Mel front-end, released together.
#pragma once

#include <memory>

#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/model/recogniser_model.h"
#include "core/session/init_hook.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/granite/encoder.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::granite_common {

template <class HParams, class Weights>
struct Model : RecogniserModel<HParams, Weights> {
    ~Model() override {
        release_tensors(bn_ctx, bn_buf);
        mel.reset();
    }

    ggml_context * bn_ctx = nullptr;  // the fused batch norms (owned)
    ggml_backend_buffer_t bn_buf = nullptr;
    std::unique_ptr<MelFrontend> mel;
};

// Fuses the batch norms of `blocks` (conv_channels wide) on the plan's last backend into the
// model's own context and buffer: 1 without a backend, else fuse_batch_norm's status.
template <class M>
vocrit_status fuse_model_batch_norm(M & m, std::vector<EncBlock> & blocks, int conv_channels, const char * tag) {
    if (m.plan.backends.empty()) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    return fuse_batch_norm(blocks, conv_channels, m.plan.backends.back(), tag, &m.bn_ctx, &m.bn_buf);
}

// A member's session on `model`: the caller's context size (from a struct of at least 20 bytes),
// the encoder's flash attention off and the decoder's as `dec_flash`, both under the
// environment's overrides.
template <class S>
vocrit_status init_session(vocrit_model * model, const Arch & arch, const vocrit_session_params * params,
                           vocrit_session ** out, bool dec_flash) {
    auto session = new_session<S>(model, arch, params, out);
    if (session == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (params != nullptr) {
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    session->enc_flash = false;
    session->dec_flash = dec_flash;
    flash::apply_env_overrides(session->enc_flash, session->dec_flash);
    *out = session.release();
    return VOCRIT_OK;
}

}  // namespace vocrit::granite_common
