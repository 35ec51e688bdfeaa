// The sortformer tensor catalogue: the FastConformer encoder (parakeet's block records) and
// the projection, transformer and head, all looked up under an optional name prefix (an
// embedded diarizer's tensors sit in the parakeet file as "<prefix><name>"), and the folding
// of the encoder's convolution batch norm.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/fastconformer/hparams.h"
#include "nn/fastconformer/weights.h"
#include "nn/diarizer/hparams.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::sortformer {

// One post-LayerNorm transformer block.
struct SortformerTfBlock {
    ggml_tensor * norm_1_w = nullptr;
    ggml_tensor * norm_1_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_2_w = nullptr;
    ggml_tensor * norm_2_b = nullptr;
    ggml_tensor * ff_in_w = nullptr;
    ggml_tensor * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr;
    ggml_tensor * ff_out_b = nullptr;
};

// Non-owning pointers into a weight context. spk_head is checked but never evaluated.
struct SortformerWeights {
    ggml_tensor * encoder_proj_w = nullptr;
    ggml_tensor * encoder_proj_b = nullptr;
    std::vector<SortformerTfBlock> tf_blocks;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * single_spk_head_w = nullptr;
    ggml_tensor * single_spk_head_b = nullptr;
    ggml_tensor * spk_head_w = nullptr;
    ggml_tensor * spk_head_b = nullptr;
};

// The encoder's pre-encoder and blocks (every bias required), named "<prefix><name>"; a null
// prefix is empty. 4 after "sortformer: missing conformer tensor %s" or a type or shape
// mismatch; 1 for a null context.
vocrit_status load_conformer_weights(ggml_context * ctx, const parakeet::ParakeetHParams & enc,
                                     parakeet::ParakeetWeights & w, const char * prefix);

// The projection, transformer blocks and heads, same prefix rule. 4 after "sortformer: missing
// tensor %s", a shape mismatch or a type the graphs cannot take.
vocrit_status build_sortformer_weights(ggml_context * ctx, const SortformerHParams & hp, SortformerWeights & w,
                                       const char * prefix);

// Folds each block's batch norm into a scale and a shift in a context and buffer of their own
// on `backend`, handed to the caller. Nothing is made without blocks. 7 when the context or
// buffer cannot be made; 4 for statistics that are not loaded F32 vectors of d_model or a
// variance that is negative or NaN.
vocrit_status fuse_conformer_bn_core(std::vector<parakeet::ParakeetBlock> & blocks, int64_t d_model,
                                     ggml_backend_t backend, ggml_context ** out_ctx, ggml_backend_buffer_t * out_buf);

}  // namespace vocrit::sortformer
