// The language-model half of an audio-language-model recogniser's weights: an architecture's
// weight record derives from this one and adds its encoder and adaptor.
#pragma once

#include <vector>

#include "ggml.h"
#include "nn/qwen_decoder/decoder_weights.h"

namespace vocrit::audio_lm {

// Non-owning handles into the model's weight context.
struct LmWeights {
    ggml_tensor * token_embd = nullptr;  // [hidden, vocab]
    std::vector<qwen_decoder::DecoderBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;
};

}  // namespace vocrit::audio_lm
