#include "nn/enc_dec/model.h"

#include <string>

#include "core/base/log.h"
#include "core/model/loader.h"
#include "core/model/weights.h"

namespace vocrit::enc_dec {

EncDecModel::~EncDecModel() {
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    bn_ctx = nullptr;
    safe_buffer_free(bn_buffer);
    bn_buffer = nullptr;
    if (pw_f32_ctx != nullptr) ggml_free(pw_f32_ctx);
    pw_f32_ctx = nullptr;
    safe_buffer_free(pw_f32_buffer);
    pw_f32_buffer = nullptr;
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    safe_buffer_free(weight_buffer);
    weight_buffer = nullptr;
    plan.release();
    backend = nullptr;
    mel.reset();
}

vocrit_status load_mel_frontend(const Loader & loader, MelConfig mc, const char * tag,
                                std::optional<MelFrontend> & out) {
    const size_t bins = static_cast<size_t>(mc.n_fft / 2 + 1);
    int r = load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.mel_filterbank",
                                                 static_cast<size_t>(mc.n_mels) * bins, tag, mc.mel_filterbank);
    if (r > 1) return VOCRIT_ERR_GGUF_LOAD;
    r = load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.window",
                                             static_cast<size_t>(mc.win_length), tag, mc.window_values);
    if (r > 1) return VOCRIT_ERR_GGUF_LOAD;
    std::string problem;
    if (check_mel_config(mc, &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: unusable Mel front-end: %s", tag, problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out.emplace(mc);
    return VOCRIT_OK;
}

void init_session(const EncDecModel & m, const vocrit_session_params * params, EncDecSession & s) {
    s.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    s.enc_flash = m.plan.primary_kind != BackendKind::metal;
    s.dec_flash = true;
    flash::apply_env_overrides(s.enc_flash, s.dec_flash);
    s.kv.n_batch = 1;
}

}  // namespace vocrit::enc_dec
