// The model record of a recogniser whose weights sit in one context and one buffer on a
// backend plan: the tokenizer, the hyper-parameters and tensors, released together.
// Read-only once loaded; shared by the model's sessions.
#pragma once

#include "core/backend/backend.h"
#include "core/model/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit {

template <class HParams, class Weights>
struct RecogniserModel : vocrit_model {
    RecogniserModel() = default;
    ~RecogniserModel() override {
        release_tensors(weight_ctx, weight_buf);
        plan.release();
        backend = nullptr;
    }
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    HParams hparams;
    Weights weights;
    ggml_context * weight_ctx = nullptr;  // the file's tensor descriptions (owned)
    BackendPlan plan;                     // owns the model's backends
    ggml_backend_buffer_t weight_buf = nullptr;
};

}  // namespace vocrit
