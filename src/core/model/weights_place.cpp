// The model's tensors described from its file and placed on its primary backend.
#include "core/base/log.h"
#include "core/backend/backend.h"
#include "core/model/model.h"
#include "core/model/weights.h"

namespace vocrit::load_common {

// With no_alloc the new context holds descriptions whose data pointers are null until
// place_weights gives them memory. On failure, whatever was opened stays with `file` and
// `*weight_ctx` for their owners to release.
bool reopen_tensors(const std::string & path, ggml_context ** weight_ctx, GgufFile & file) {
    gguf_init_params gp = {};
    gp.no_alloc = true;
    gp.ctx = weight_ctx;
    file.g = gguf_init_from_file(path.c_str(), gp);
    return file.g != nullptr && *weight_ctx != nullptr;
}

vocrit_status reopen_for_tensors(const std::string & path, const char * tag, ggml_context ** weight_ctx,
                                 GgufFile & file) {
    if (!reopen_tensors(path, weight_ctx, file)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to reopen %s for its tensors", tag, path.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

// The model only borrows the primary backend: the plan keeps ownership and has to outlive its use.
// Both backend fields are set before the allocation, so they stay set when it fails.
vocrit_status place_weights(vocrit_model & model, const BackendPlan & plan, ggml_context * weight_ctx,
                            const char * tag, ggml_backend_buffer_t & buffer) {
    const char * name = ggml_backend_name(plan.primary);
    model.backend_name = name != nullptr ? name : "";
    model.backend = plan.primary;  // for device queries; runs compute on the sessions' own backends
    // One call gives every tensor of the context its buffer and data pointer, which
    // stream_tensor_data needs before it can write.
    buffer = ggml_backend_alloc_ctx_tensors(weight_ctx, plan.primary);
    if (buffer == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", tag);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    // The mark lets ggml's scheduler prefer the backend that holds the weights.
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return VOCRIT_OK;
}

vocrit_status place_weights(vocrit_model & model, const vocrit_model_load_params * params, BackendPlan & plan,
                            ggml_context * weight_ctx, const char * tag, ggml_backend_buffer_t & buffer) {
    vocrit_model_load_params defaults;
    vocrit_model_load_params_init(&defaults);
    // This fills the plan, whose primary backend the overload called below reads.
    const vocrit_status st = init_backends(params != nullptr ? *params : defaults, tag, plan);
    if (st != VOCRIT_OK) {
        return st;
    }
    return place_weights(model, plan, weight_ctx, tag, buffer);
}

}  // namespace vocrit::load_common
