/*
 * Loads a silero_vad model, tears it down and registers the architecture's record. load_model has
 * a fixed order: the hyperparameters give the shapes that bind_weights checks, init_storage brings
 * up the backends and the weight buffer, the tensor data is streamed into that buffer, and only
 * then can build_derived_weights read the values back. A step that fails returns its status at
 * once, and what was made so far stays in the Model for its destructor to release.
 */
#include "arch/silero_vad/silero_vad.h"

#include <memory>
#include <string>

#include "core/base/log.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/weights.h"

namespace vocrit::silero_vad {

namespace {

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, Model & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : k_default_variant;
    vocrit_status st = read_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) {
        return st;
    }
    load_common::GgufFile file;
    if (!load_common::reopen_tensors(loader.path, &m.weight_ctx, file)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", k_tag, loader.path.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    st = bind_weights(m.weight_ctx, m.hparams, m.weights);
    if (st != VOCRIT_OK) {
        return st;
    }
    st = init_storage(m, params);
    if (st != VOCRIT_OK) {
        return st;
    }
    st = load_common::stream_tensor_data(loader.path, file.g, m.weight_ctx, k_tag);
    if (st != VOCRIT_OK) {
        return st;
    }
    st = build_derived_weights(m);
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: derived weight allocation failed", k_tag);
        return st;
    }
    return VOCRIT_OK;
}

}  // namespace

// The buffers go before the plan, because they were allocated on the plan's backends.
Model::~Model() {
    release_tensors(weight_ctx, weight_buf);
    release_tensors(derived_ctx, derived_buf);
    plan.release();
    backend = nullptr;
}

void DumpTrace::clear() {
    stft_mag.clear();
    for (auto & e : enc_out) e.clear();
    lstm_h.clear();
    lstm_c.clear();
    probs.clear();
    n_frames = 0;
}

Session::~Session() {
    release_scratch();
}

// These tensors live in the compute context that has just been released, so no pointer to them may
// survive it. Setting graph_frames to 0 marks that no graph is cached.
void Session::on_scratch_released() {
    graph = nullptr;
    t_windows = nullptr;
    t_stft_mag = nullptr;
    for (auto & t : t_enc_out) t = nullptr;
    t_gates_in = nullptr;
    graph_frames = 0;
}

vocrit_status init_storage(Model & m, const vocrit_model_load_params * params) {
    int request = params != nullptr ? params->backend : VOCRIT_BACKEND_AUTO;
    const vocrit_device * device = params != nullptr ? params->device : nullptr;
    // An automatic request that names a device goes through unchanged, so the device still
    // decides.
    if (request == VOCRIT_BACKEND_AUTO && device == nullptr) {
        request = VOCRIT_BACKEND_CPU;  // the detector is small: the CPU unless asked otherwise
    }
    const vocrit_status st = load_common::init_backends(request, device, k_tag, m.plan);
    if (st != VOCRIT_OK) {
        return st;
    }
    return load_common::place_weights(m, m.plan, m.weight_ctx, k_tag, m.weight_buf);
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<Model>(loader, params, out, load_model, [](Model & model) {
        model.roles = VOCRIT_ROLE_VAD;
        model.features |= uint64_t{1} << 3;
    });
}

const Model * model_of(const vocrit_vad_session * session) {
    // Comparing the address of the record is what makes the cast below valid. A null session or
    // one without a model also gives null, so callers need a single check.
    if (session == nullptr || session->model == nullptr || session->model->arch != &arch) {
        return nullptr;
    }
    return static_cast<const Model *>(session->model);
}

const VadOps k_vad_ops = {vad_frame_samples, vad_new_session, vad_reset, vad_score};

const Arch arch = role_model("silero_vad", load, nullptr, nullptr, nullptr, &k_vad_ops);

}  // namespace vocrit::silero_vad
