// The canary_qwen tensor catalogue (names, shapes, types) and what the load does to the weights
// once their data is in: the batch-norm folding of the encoder blocks and the F32 copies of F16
// convolution weights (every backend) and of BF16 linear weights (CPU only).
#pragma once

#include <vector>

#include "arch/canary_qwen/hparams.h"
#include "ggml.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "nn/audio_lm/lm_weights.h"
#include "nn/conformer/fast_block.h"
#include "nn/conformer/pre_encode.h"
#include "nn/qwen_decoder/decoder_weights.h"
#include "vocrit.h"

namespace vocrit::canary_qwen {

struct CanaryQwenModel;

// One encoder block: 39 file tensors and the folded batch-norm scale and shift.
using EncBlockSlots = conformer::FastBlockSlots;
// One decoder block: eleven file tensors and the packed gate/up made at load.
using DecBlockSlots = qwen_decoder::DecoderBlock;

// Non-owning handles into the model's weight context (or its promotion buffers).
struct CanaryQwenWeights : conformer::PreEncodeSlots, audio_lm::LmWeights {
    std::vector<EncBlockSlots> enc_blocks;
    ggml_tensor * proj_w = nullptr;
    ggml_tensor * proj_b = nullptr;
};

using audio_lm::decoder_geometry;

// Binds every handle, checking types and shapes. 1 for a null context, 4 (after the
// catalogue's line for the first failing tensor) when one is missing, mistyped or misshapen.
vocrit_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w);

// Load-time preparation, after the weight data has been streamed in (see the file comment).
vocrit_status fuse_batch_norm(CanaryQwenModel & model);
// Runs on every primary backend, not only the CPU.
vocrit_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel & model);
vocrit_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel & model);

}  // namespace vocrit::canary_qwen
