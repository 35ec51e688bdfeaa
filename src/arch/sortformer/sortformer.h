// The sortformer diarizer as a model of its own: the model and diarization session classes,
// the load hook, the "SFDR" extension block and the architecture record "sortformer".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nn/fastconformer/weights.h"
#include "nn/diarizer/diarizer.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/roles/diarize.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::sortformer {

struct SortformerModel : vocrit_model {
    SortformerModel() = default;
    ~SortformerModel() override;
    const Tokenizer * tokenizer() const override { return nullptr; }

    SortformerHParams hp;
    parakeet::ParakeetWeights enc_weights;  // the pre-encoder and the blocks only
    SortformerWeights weights;
    ggml_context * weights_ctx = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t weights_buf = nullptr;
    ggml_context * bn_ctx = nullptr;  // folded batch norm, on the CPU backend
    ggml_backend_buffer_t bn_buf = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

class SortformerSession : public vocrit_diarize_session {
public:
    ~SortformerSession() override = default;

    std::vector<float> mel;  // the recording's features, channel-major
    DiarStreamScratch stream;
};

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
bool accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind);

// The diarize operations (slot order of k_diarize_ops).
int diarize_max_speakers(const vocrit_model * model);
vocrit_diarize_session * diarize_new_session();
vocrit_status diarize_run_validate(const vocrit_diarize_params * params);
vocrit_status diarize_run(vocrit_diarize_session * session, const float * pcm, int n_samples,
                          const vocrit_diarize_params * params, DiarizeProbs & out);

extern const DiarizeOps k_diarize_ops;
extern const Arch arch;

}  // namespace vocrit::sortformer
