// Until the whisper and silero_vad architectures are built, their legacy files are answered
// as an unsupported architecture. Each architecture removes its stub here when it brings
// its own loader.
#include "core/model/legacy_loaders.h"

#include "core/base/log.h"

namespace {

vocrit_status not_built(const char * tag, const char * path, const vocrit_model_load_params * params,
                        vocrit_model ** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (path == nullptr || params == nullptr || out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    vocrit::log_msg(VOCRIT_LOG_ERROR, "%s: legacy model files are not supported by this build", tag);
    return VOCRIT_ERR_UNSUPPORTED_ARCH;
}

}  // namespace

namespace vocrit::whisper {
vocrit_status load_from_bin(const char * path, const vocrit_model_load_params * params, vocrit_model ** out) {
    return not_built("whisper", path, params, out);
}
}  // namespace vocrit::whisper
