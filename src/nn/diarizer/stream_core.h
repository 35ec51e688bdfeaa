// Streaming inference of the sortformer diarizer: each chunk of Mel frames goes through the
// encoder's pre-encoder, then [speaker cache | FIFO | chunk] through the conformer blocks,
// the projection, the transformer and the head; the chunk's result updates the cache
// (stream_params.h), whose output rows are the per-frame speaker probabilities.
#pragma once

#include <vector>

#include "nn/fastconformer/hparams.h"
#include "nn/fastconformer/weights.h"
#include "nn/diarizer/hparams.h"
#include "nn/diarizer/stream_params.h"
#include "nn/diarizer/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit {
class SessionCore;
}

namespace vocrit::sortformer {

// Reusable per-session scratch of the streaming core.
struct DiarStreamScratch {
    DiarStreamScratch() = default;
    DiarStreamScratch(const DiarStreamScratch &) = delete;
    DiarStreamScratch & operator=(const DiarStreamScratch &) = delete;
    ~DiarStreamScratch();

    ggml_context * ctx = nullptr;  // graph context of the current chunk (owned)
    std::vector<float> pos_emb;
    std::vector<float> inv_freq;
    SortformerStreamState state;
    std::vector<float> chunk_mel;
    std::vector<float> chunk_emb;
    std::vector<float> concat;
    std::vector<float> preds;
};

// Runs the recording's Mel features (n_mels rows of n_frames values) chunk by chunk. On 0 the
// probabilities are the `out_preds` rows of scratch.state. `core` (may be null) supplies the
// abort callback, polled once per chunk. 1 for arguments or stream settings the core cannot
// run, 4 for a graph it cannot build, 7 for allocation failures, 8 for a failed computation,
// 13 on abort.
vocrit_status run_diar_streaming_core(DiarStreamScratch & scratch, const SortformerHParams & hp,
                                      const parakeet::ParakeetHParams & enc, const parakeet::ParakeetWeights & enc_w,
                                      const SortformerWeights & w, const char * backend_name, ggml_backend_sched_t sched,
                                      int n_threads, const SortformerStreamParams & sp, const float * mel, int n_mels,
                                      int n_frames, SessionCore * core);

// One post-LayerNorm transformer block over x [d_model, n_frames]; every frame attends to
// every other. Null when the weights do not fit the geometry.
ggml_tensor * tf_block(ggml_context * ctx, const SortformerTfBlock & b, ggml_tensor * x, int d_model, int n_heads,
                       int n_frames);

// The relative-position table: n_pos rows of d_model values, row r for the offset
// (n_pos - 1) / 2 - r, sin at column 2i and cos at 2i + 1.
void fill_rel_pos_emb(std::vector<float> & pos_emb, std::vector<float> & inv_freq, int n_pos, int d_model);

// The projection, transformer blocks, ReLU, fc1, ReLU, head and sigmoid over encoder output
// x [D, T]. `stages` (may be null) receives the projection and transformer outputs.
ggml_tensor * build_diar_head(ggml_context * ctx, const SortformerHParams & hp, const SortformerWeights & w,
                              ggml_tensor * x, int n_frames, ggml_tensor ** proj_out, ggml_tensor ** tf_out);

}  // namespace vocrit::sortformer
