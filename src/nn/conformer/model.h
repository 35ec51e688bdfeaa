// What a conformer CTC or transducer recogniser's model holds besides its own fields: the
// tokenizer, the hyper-parameters and tensors, and the weight context and buffer on the
// backend plan, released together.
#pragma once

#include "core/backend/backend.h"
#include "core/model/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::conformer {

template <class HParams, class Weights>
struct Model : vocrit_model {
    ~Model() override {
        if (weight_ctx != nullptr) ggml_free(weight_ctx);
        safe_buffer_free(weight_buffer);
        backends.release();
        backend = nullptr;
    }
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    HParams hparams;
    Weights weights;
    ggml_context * weight_ctx = nullptr;  // the file's tensor descriptions (owned)
    BackendPlan backends;                 // owns the model's backends
    ggml_backend_buffer_t weight_buffer = nullptr;
};

}  // namespace vocrit::conformer
