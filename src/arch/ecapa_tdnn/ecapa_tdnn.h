// The ECAPA-TDNN spoken-language classifier: model and session classes, the record
// "ecapa_tdnn" (load hook and language-identification table only) and the table's operations.
#pragma once

#include <memory>
#include <vector>

#include "arch/ecapa_tdnn/hparams.h"
#include "arch/ecapa_tdnn/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/roles/langid.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::ecapa_tdnn {

extern const char * const k_default_variant;

struct Model : vocrit_model {
    Model() = default;
    ~Model() override;

    HParams hparams;
    Weights weights;
    ggml_context * weight_ctx = nullptr;  // every tensor of the file (metadata)
    ggml_backend_buffer_t weight_buf = nullptr;
    BackendPlan plan;
    ggml_context * derived_ctx = nullptr;  // "blk.0.conv.weight.im2col"
    ggml_backend_buffer_t derived_buf = nullptr;
    LangidLabels labels;
    std::unique_ptr<MelFrontend> frontend;
};

// A model is shared by sessions on several threads: everything a run writes, the backend
// instances it computes on included, belongs to the session.
struct Session : vocrit_langid_session {
    Session() = default;
    ~Session() override;

    std::vector<float> raw_features;    // mel-major: per band its T values
    std::vector<float> frame_features;  // frame-major: T rows of mel values
    std::vector<float> blk0_input;      // T rows of R values
    std::vector<int32_t> reflect_idx[3];

    // Fresh instances of the model's backend devices (primary first, CPU last), made at the
    // first run and kept for the session's life; its schedulers run on these only.
    std::vector<ggml_backend_t> backends;
};

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);

// Fills "blk.0.conv.weight.im2col" in a context and buffer of its own; 7 when they cannot be had.
vocrit_status build_derived_weights(Model & model);

const LangidLabels * langid_labels(const vocrit_model * model);
vocrit_langid_session * langid_new_session();
vocrit_status langid_run(vocrit_langid_session * session, const float * samples, int n_samples,
                         std::vector<float> & logits);

extern const LangidOps k_langid_ops;
extern const Arch arch;

}  // namespace vocrit::ecapa_tdnn
