// The sortformer diarizer as a body shared by the standalone diarizer and the recogniser
// that embeds one: the embedded record and its set-up at load, and (through stream_core.h)
// the streaming core that both the diarizer and multi-talker recognition drive.
#pragma once

#include "nn/fastconformer/weights.h"
#include "nn/diarizer/hparams.h"
#include "nn/diarizer/stream_core.h"
#include "nn/diarizer/stream_params.h"
#include "nn/diarizer/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

struct gguf_context;

namespace vocrit::sortformer {

// A diarizer stored in a parakeet file under a tensor-name prefix. Its tensors live in the
// parakeet model's weight buffer; its fused batch norm and front-end belong to that model.
struct SortformerEmbedded {
    SortformerHParams hp;
    parakeet::ParakeetWeights enc_weights;
    SortformerWeights weights;
};

// Reads the "stt.sortformer.*" keys of the parakeet file (its "stt.frontend.*" keys are the
// recogniser's), derives the encoder record and takes the prefixed tensors from the parakeet
// weight context. 1 for a null context; the key and catalogue statuses otherwise.
vocrit_status init_embedded_diarizer(const gguf_context * gguf, ggml_context * weights_ctx, const char * prefix,
                                     SortformerEmbedded & out);

// Folds the embedded encoder's batch norm on `backend` into the caller's context and buffer.
vocrit_status fuse_embedded_diar_bn(SortformerEmbedded & e, ggml_backend_t backend, ggml_context ** out_ctx,
                                    ggml_backend_buffer_t * out_buf);

}  // namespace vocrit::sortformer
