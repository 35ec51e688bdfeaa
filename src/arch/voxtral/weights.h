// The Voxtral tensor catalogue: a Whisper-style audio encoder, a two-layer projector and a
// decoder-only language model with its own output head.
#pragma once

#include <vector>

#include "arch/voxtral/hparams.h"
#include "ggml.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "nn/audio_lm/lm_weights.h"
#include "nn/qwen_decoder/decoder_weights.h"
#include "nn/whisper_encoder/encoder.h"
#include "vocrit.h"

namespace vocrit::voxtral {

// One encoder block: the Whisper-style block without a key bias.
using VoxtralEncBlock = whisper_encoder::BlockView;

// One decoder layer; it has no query or key norm (those slots stay null) and its packed
// gate/up is made at load.
using VoxtralDecBlock = qwen_decoder::DecoderBlock;

struct VoxtralWeights : audio_lm::LmWeights {
    whisper_encoder::EncoderView encoder;  // its final norm is "enc.ln_post"
    ggml_tensor * proj1_w = nullptr;
    ggml_tensor * proj2_w = nullptr;
    ggml_tensor * output = nullptr;
};

using audio_lm::decoder_geometry;

// Binds the catalogue in table order; 1 for a null context, else 0 or 4 (the lookup's message).
vocrit_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w);

}  // namespace vocrit::voxtral
