// The funasr_nano tensor catalogue: the SAN-M encoder stacks, the adaptor and the Qwen-style
// decoder ("dec.layers.%d.*").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/funasr_nano/hparams.h"
#include "ggml.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "nn/audio_lm/lm_weights.h"
#include "nn/qwen_decoder/decoder_weights.h"
#include "nn/whisper_encoder/encoder.h"
#include "nn/sanm/encoder.h"
#include "vocrit.h"

namespace vocrit::funasr_nano {

// One SAN-M block: its thirteen handles in the order the SAN-M blocks take them.
using EncBlock = sanm::SanmBlockView;

// One pre-norm adaptor block: LayerNorm, multi-head attention, LayerNorm, ReLU feed-forward.
using AdaptorBlock = whisper_encoder::BlockView;

using DecBlock = qwen_decoder::DecoderBlock;

// Non-owning pointers into the model's weight context.
struct FunAsrNanoWeights : audio_lm::LmWeights {
    // "enc.encoders0.0", "enc.encoders.%d", "enc.after_norm", "enc.tp_encoders.%d", "enc.tp_norm"
    sanm::SanmEncoderView encoder;
    ggml_tensor * ad_linear1_w = nullptr;  // [encoder_dim, pre_ffn_dim]
    ggml_tensor * ad_linear1_b = nullptr;
    ggml_tensor * ad_linear2_w = nullptr;  // [pre_ffn_dim, llm_dim]
    ggml_tensor * ad_linear2_b = nullptr;
    std::vector<AdaptorBlock> ad_blocks;
};

// Binds the thirteen tensors of one SAN-M block; 4 at the first failure.
vocrit_status load_enc_block(ggml_context * ctx, const std::string & prefix, int64_t d_in, int64_t d_model,
                             int64_t d_ff, int64_t kernel, EncBlock & out);

// The decoder geometry of the hyper-parameters.
using audio_lm::decoder_geometry;

// Looks the catalogue up in order; 1 for a null context, 4 at the first tensor that is missing
// or wrong (logged).
vocrit_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHParams & hp, FunAsrNanoWeights & w);

}  // namespace vocrit::funasr_nano
