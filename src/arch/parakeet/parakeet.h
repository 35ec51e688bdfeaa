// The parakeet model and session classes and the architecture record "parakeet": a
// FastConformer encoder with a TDT, RNN-T or CTC head, decoded greedily on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn/fastconformer/hparams.h"
#include "arch/parakeet/stream.h"
#include "nn/fastconformer/weights.h"
#include "nn/conformer/pos_table.h"
#include "nn/diarizer/diarizer.h"
#include "audio/mel_frontend.h"
#include "core/model/arch.h"
#include "core/backend/backend.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::parakeet {

struct HostDecoderWeights;  // the transducer / CTC head copied to the host (decode.h)

// One emitted token, the same record for every head.
struct TdtToken {
    int32_t id = 0;
    float confidence = 0.0f;  // 0..1
    int32_t frame = 0;        // encoder frame at which it was emitted
    int32_t duration = 1;     // encoder frames (TDT: predicted; RNN-T, CTC: 1)
};

// One pass of multi-talker recognition over an utterance: masked (features outside the
// speaker's frames silenced) or gathered (only the kept encoder frames encoded).
struct MultitalkerPass {
    bool gather = false;
    float threshold = 0.0f;
    float fill_value = 0.0f;
    std::vector<float> spk_mask;  // speaker weight per encoder frame
    std::vector<float> bg_mask;   // background weight per encoder frame
    std::vector<int32_t> keep;    // encoder frames to keep (gather mode)
};

struct ParakeetModel : vocrit_model {
    ParakeetModel();
    ~ParakeetModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    ParakeetHParams hparams;
    ParakeetWeights weights;
    ggml_context * weight_ctx = nullptr;  // the file's tensor descriptions (owned)
    BackendPlan plan;                     // owns the backends
    ggml_backend_buffer_t weight_buf = nullptr;
    nn::WeightHandles qkv;               // every block's [q; k; v] matrices (and biases)
    ggml_context * fused_ctx = nullptr;  // folded batch norm
    ggml_backend_buffer_t fused_buf = nullptr;
    ggml_context * promoted_ctx = nullptr;  // F32 copies of F16 pointwise weights
    ggml_backend_buffer_t promoted_buf = nullptr;
    conformer::PosProjTable pos_table;      // weights.pos_table points here when made
    std::unique_ptr<MelFrontend> frontend;
    std::unique_ptr<HostDecoderWeights> host;
    // The embedded diarizer (null when the file carries none), its folded batch norm and its
    // own Mel front-end.
    std::unique_ptr<sortformer::SortformerEmbedded> diarizer;
    ggml_context * diar_fused_ctx = nullptr;
    ggml_backend_buffer_t diar_fused_buf = nullptr;
    std::unique_ptr<MelFrontend> diar_frontend;
};

struct ParakeetSession : vocrit_session {
    ParakeetSession();
    ~ParakeetSession() override;
    void on_scratch_released() override;

    ggml_tensor * enc_out = nullptr;  // encoder output of the last run, inside the scratch
    std::vector<float> mel;           // features, channel-major
    std::vector<float> pos_table;     // position table, kept between runs
    std::vector<float> inv_freq;
    std::vector<float> enc_host;  // host copy of the encoder output, frame-major
    std::vector<TdtToken> raw_tokens;
    // The embedded diarizer's streaming scratch; its output rows keep the probabilities of
    // the last multi-talker run.
    sortformer::DiarStreamScratch diar_scratch;

    // Streaming.
    std::vector<TdtToken> stream_tokens;  // in emission order
    std::vector<float> pending_pcm;       // audio fed and not yet discarded
    bool stream_has_language = false;     // from the run parameters given to stream_begin
    std::string stream_language_copy;
    bool stream_keep_special = false;
    int64_t stream_total = 0;  // samples received in this stream
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    RememberedStreamGraph stream_graph;
    BufferedStreamState buffered_state;
    bool buffered = false;
};

// Hooks of the record.
vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * pcm, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * pcm, const int * n_samples, int count,
                        const vocrit_run_params * params);
bool accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind);

// The load-time derivations of the model's weights (see weights.h).
vocrit_status fuse_batch_norm(ParakeetModel & model);
vocrit_status promote_conv_pw_to_f32_on_cpu(ParakeetModel & model);

// One run over every active speaker of the embedded diarizer: the recording is diarized, each
// speaker recognised in a pass of its own and the passes merged by start time, each segment
// carrying its speaker (diarizer slot + 1).
vocrit_status run_multitalker(ParakeetSession * session, ParakeetModel * model, const float * pcm, int n_samples,
                              const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::parakeet
