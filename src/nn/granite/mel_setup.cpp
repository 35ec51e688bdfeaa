#include "nn/granite/mel_setup.h"

#include "core/base/log.h"
#include "core/model/weights.h"

namespace vocrit::granite_common {

bool read_mel_tables(const gguf_context * g, const std::string & path, const char * tag, bool required,
                     MelConfig & c) {
    const int worst = required ? load_common::F32_TENSOR_READ : load_common::F32_TENSOR_ABSENT;
    const size_t n_bins = static_cast<size_t>(c.n_fft / 2 + 1);
    return load_common::read_f32_tensor_checked(g, path, "frontend.mel_filterbank",
                                                static_cast<size_t>(c.n_mels) * n_bins, tag,
                                                c.mel_filterbank) <= worst &&
           load_common::read_f32_tensor_checked(g, path, "frontend.window", static_cast<size_t>(c.win_length), tag,
                                                c.window_values) <= worst;
}

vocrit_status make_mel_frontend(const MelConfig & c, const char * tag, std::unique_ptr<MelFrontend> & out) {
    std::string problem;
    if (check_mel_config(c, &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: unusable Mel front-end: %s", tag, problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out = std::make_unique<MelFrontend>(c);
    return VOCRIT_OK;
}

}  // namespace vocrit::granite_common
