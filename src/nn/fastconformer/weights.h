// The parakeet tensor catalogue (names, shapes, types) and its load-time derivations:
// folded convolution batch normalisation and F32 copies of F16 pointwise weights on the CPU.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/fastconformer/hparams.h"
#include "nn/conformer/fast_block.h"
#include "nn/conformer/pre_encode.h"
#include "nn/fused_rows.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit {
struct BackendPlan;
}

namespace vocrit::conformer {
struct PosProjTable;
}  // namespace vocrit::conformer

namespace vocrit::parakeet {

// One conformer block (the shared FastConformer block). Bias pointers of linear and
// convolution layers are null unless use_bias; running statistics and the fused pair are null
// unless batch_norm. With layer_norm, bn_w / bn_b are the layer norm's scale and shift.
using ParakeetBlock = conformer::FastBlockSlots;

struct ParakeetPredictor {
    using LstmLayer = conformer::LstmSlots;
    ggml_tensor * embedding = nullptr;  // [P, V]
    std::vector<LstmLayer> layers;
};

struct ParakeetSpkKernel {
    int32_t layer = 0;
    ggml_tensor * w0 = nullptr;
    ggml_tensor * b0 = nullptr;
    ggml_tensor * w3 = nullptr;
    ggml_tensor * b3 = nullptr;
    bool has_bg = false;
    ggml_tensor * bg_w0 = nullptr;
    ggml_tensor * bg_b0 = nullptr;
    ggml_tensor * bg_w3 = nullptr;
    ggml_tensor * bg_b3 = nullptr;
};

// Non-owning pointers into the model's weight context; parts the file does not carry stay null.
struct ParakeetWeights : conformer::PreEncodeSlots, conformer::JointSlots {
    std::vector<ParakeetBlock> blocks;
    ParakeetPredictor predictor;
    ggml_tensor * ctc_w = nullptr;
    ggml_tensor * ctc_b = nullptr;
    ggml_tensor * prompt_w0 = nullptr;
    ggml_tensor * prompt_b0 = nullptr;
    ggml_tensor * prompt_w2 = nullptr;
    ggml_tensor * prompt_b2 = nullptr;
    std::vector<ParakeetSpkKernel> spk_kernels;
    ggml_tensor * vad_proj_w = nullptr;
    ggml_tensor * vad_proj_b = nullptr;
    ggml_tensor * vad_ctx_w = nullptr;
    ggml_tensor * vad_ctx_b = nullptr;
    ggml_tensor * vad_out_w = nullptr;
    ggml_tensor * vad_out_b = nullptr;
    // Every block's projected positions for runs up to a length, made at load; null or empty
    // when the model has none (runs then project their own).
    const conformer::PosProjTable * pos_table = nullptr;
    // A one-frame stream chunk's fused nodes (the attention's norm and projections as one, the
    // convolution module's norm and first pointwise as one, its tail as one); off, it builds
    // ggml's nodes, which give the same bits (tests compare the two).
    bool one_frame_fusions = true;
};

// Looks up every catalogue entry with its type list and shape; the first failure gives 4
// (1 for a null context). Records the CTC class count in hp.ctc_classes.
vocrit_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w);

// Each block's attention q, k and v weights, and their biases, as one matrix each (see
// nn::fuse_rows); run before the weights are placed.
std::vector<nn::RowFusion> attention_fusions(ParakeetWeights & w);

// Folds each block's convolution batch norm into a scale and a shift, held in a context and
// buffer of their own on the plan's last (CPU) backend, handed out for the model to free.
// Nothing happens without blocks. 7 when the context or buffer cannot be made; 4 for a
// running variance that is negative or not a number (its square root would be NaN).
vocrit_status fuse_batch_norm(const BackendPlan & plan, ParakeetWeights & w, ggml_context ** ctx_out,
                              ggml_backend_buffer_t * buf_out);

// The same folding over any block list of width D (the sortformer encoder's among them), on
// `backend`; `tag` prefixes the error lines.
vocrit_status fuse_block_batch_norm(std::vector<ParakeetBlock> & blocks, int64_t D, ggml_backend_t backend,
                                    const char * tag, ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out);

// F32 copies of the blocks' F16 pointwise-convolution weights when the primary backend is
// the CPU; the slots are redirected to the copies.
vocrit_status promote_conv_pw_to_f32_on_cpu(const BackendPlan & plan, ParakeetWeights & w, ggml_context ** ctx_out,
                                            ggml_backend_buffer_t * buf_out);

}  // namespace vocrit::parakeet
