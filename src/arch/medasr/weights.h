// The MedASR tensor catalogue and the load-time folding of each block's batch normalisation
// into a per-channel scale and shift.
#pragma once

#include <vector>

#include "arch/medasr/hparams.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::medasr {

// One conformer block; every tensor is the block's ".weight" of that name (no biases).
struct MedAsrBlock {
    ggml_tensor * norm_ff1 = nullptr;
    ggml_tensor * ff1_up = nullptr;
    ggml_tensor * ff1_down = nullptr;
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * attn_q = nullptr;
    ggml_tensor * attn_k = nullptr;
    ggml_tensor * attn_v = nullptr;
    ggml_tensor * attn_o = nullptr;
    ggml_tensor * norm_conv = nullptr;
    ggml_tensor * conv_pointwise1 = nullptr;
    ggml_tensor * conv_depthwise = nullptr;
    ggml_tensor * conv_pointwise2 = nullptr;
    ggml_tensor * norm_ff2 = nullptr;
    ggml_tensor * ff2_up = nullptr;
    ggml_tensor * ff2_down = nullptr;
    ggml_tensor * norm_post = nullptr;
};

// The raw batch-norm tensors of one block, consumed by fuse_batch_norm.
struct RawBnTensors {
    ggml_tensor * gamma = nullptr;         // "conv_bn.weight"
    ggml_tensor * beta = nullptr;          // "conv_bn.bias"
    ggml_tensor * running_mean = nullptr;  // "conv_bn.running_mean"
    ggml_tensor * running_var = nullptr;   // "conv_bn.running_var"
};

struct MedAsrWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [M, n_fft/2 + 1]: bin-major, the transpose of the front-end's rows
    ggml_tensor * window = nullptr;          // [W]
    ggml_tensor * dense_0_w = nullptr;       // [N, D]
    ggml_tensor * dense_0_b = nullptr;
    ggml_tensor * conv_0_w = nullptr;  // [S, D, D]
    ggml_tensor * conv_0_b = nullptr;
    ggml_tensor * conv_1_w = nullptr;  // [S, D, R]
    ggml_tensor * conv_1_b = nullptr;
    ggml_tensor * dense_1_w = nullptr;  // [R, D]
    ggml_tensor * dense_1_b = nullptr;
    std::vector<MedAsrBlock> blocks;
    ggml_tensor * out_norm = nullptr;
    ggml_tensor * ctc_proj_w = nullptr;  // [1, D, V]
    ggml_tensor * ctc_proj_b = nullptr;
    std::vector<std::vector<float>> bn_scale;  // per block, D floats (owned)
    std::vector<std::vector<float>> bn_shift;
};

// Looks every catalogue entry up in order: 1 for a null context, 4 at the first tensor that
// is missing or of another type or shape, 0 otherwise. Each block's four batch-norm tensors
// go to `raw_bn` (one entry per block), which belongs to the one load that fills it.
vocrit_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w,
                                   std::vector<RawBnTensors> & raw_bn);

// Reads the raw tensors back (they must be loaded) and folds them with epsilon 1e-5 into
// bn_scale and bn_shift; empties `raw_bn`. 1 without layers or width, 4 (after an error line)
// for a catalogue of another size, a missing tensor or a negative variance.
vocrit_status fuse_batch_norm(const MedAsrHParams & hp, MedAsrWeights & w, std::vector<RawBnTensors> & raw_bn);

}  // namespace vocrit::medasr
