// The Qwen3-ASR tensor catalogue: audio encoder (three stride-2 convolutions, transformer
// blocks, projector) and the Qwen-style decoder, looked up in the model's weight context.
#pragma once

#include <vector>

#include "arch/qwen3_asr/hparams.h"
#include "ggml.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "nn/audio_lm/lm_weights.h"
#include "nn/qwen_decoder/decoder_weights.h"
#include "nn/whisper_encoder/encoder.h"
#include "vocrit.h"

namespace vocrit::qwen3_asr {

// One encoder block: the Whisper-style block with a key bias.
using QwenAsrEncBlock = whisper_encoder::BlockView;

using QwenAsrDecBlock = qwen_decoder::DecoderBlock;

struct QwenAsrWeights : audio_lm::LmWeights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr;
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * conv_out_w = nullptr;
    std::vector<QwenAsrEncBlock> enc_blocks;
    ggml_tensor * ln_post_w = nullptr;
    ggml_tensor * ln_post_b = nullptr;
    ggml_tensor * proj1_w = nullptr;
    ggml_tensor * proj1_b = nullptr;
    ggml_tensor * proj2_w = nullptr;
    ggml_tensor * proj2_b = nullptr;
};

using audio_lm::decoder_geometry;

// Declares the catalogue; 1 for a null context, else 0 or 4 (logged).
vocrit_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w);

}  // namespace vocrit::qwen3_asr
