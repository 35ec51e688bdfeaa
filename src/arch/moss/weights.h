// The moss tensor catalogue: whisper-style audio encoder, adaptor and the Qwen-style decoder.
#pragma once

#include <vector>

#include "arch/moss/hparams.h"
#include "ggml.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "nn/audio_lm/lm_weights.h"
#include "nn/qwen_decoder/decoder_weights.h"
#include "nn/whisper_encoder/encoder.h"
#include "vocrit.h"

namespace vocrit::moss {

// One encoder block: the Whisper-style block without a key bias.
using MossEncBlock = whisper_encoder::BlockView;

using MossDecBlock = qwen_decoder::DecoderBlock;

struct MossWeights : audio_lm::LmWeights {
    whisper_encoder::EncoderView encoder;
    ggml_tensor * adaptor_fc1_w = nullptr;
    ggml_tensor * adaptor_fc1_b = nullptr;
    ggml_tensor * adaptor_fc2_w = nullptr;
    ggml_tensor * adaptor_fc2_b = nullptr;
    ggml_tensor * adaptor_norm_w = nullptr;
    ggml_tensor * adaptor_norm_b = nullptr;
};

using audio_lm::decoder_geometry;

// Declares the catalogue; 1 for a null context, else 0 or 4 (logged).
vocrit_status build_moss_weights(ggml_context * ctx, const MossHParams & hp, MossWeights & w);

}  // namespace vocrit::moss
