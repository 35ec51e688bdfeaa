/*
 * Builds a MelFrontend behind a status code, optionally after loading its tables from the model
 * file. Loaded tables go into the function's own copy of the configuration, and both routes end in
 * the same check, made before construction because the constructor throws on a bad configuration.
 */
#include "audio/mel_tables.h"

#include <cstdint>

#include "core/base/log.h"
#include "core/model/weights.h"

namespace vocrit {

vocrit_status make_mel_frontend(const MelConfig & config, const char * tag, std::unique_ptr<MelFrontend> & out) {
    std::string problem;
    if (check_mel_config(config, &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: unusable Mel front-end: %s", tag, problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out = std::make_unique<MelFrontend>(config);
    return VOCRIT_OK;
}

vocrit_status make_mel_frontend_from_file(const gguf_context * g, const std::string & path, const char * tag,
                                          MelConfig config, std::unique_ptr<MelFrontend> & out) {
    // Computed in 64 bits so that large sizes cannot overflow before make_mel_frontend checks
    // them.
    const int64_t bins = (int64_t) config.n_fft / 2 + 1;
    int r = load_common::read_f32_tensor_checked(g, path, "frontend.mel_filterbank",
                                                 (size_t) ((int64_t) config.n_mels * bins), tag,
                                                 config.mel_filterbank);
    // An absent table is accepted; only codes above F32_TENSOR_ABSENT are failures.
    if (r > load_common::F32_TENSOR_ABSENT) return VOCRIT_ERR_GGUF_LOAD;
    r = load_common::read_f32_tensor_checked(g, path, "frontend.window", (size_t) config.win_length, tag,
                                             config.window_values);
    if (r > load_common::F32_TENSOR_ABSENT) return VOCRIT_ERR_GGUF_LOAD;
    return make_mel_frontend(config, tag, out);
}

}  // namespace vocrit
