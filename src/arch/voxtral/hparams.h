// Voxtral hyper-parameters: the "stt.voxtral.*" and "stt.frontend.*" keys of the model file,
// read and validated into one record, and the chunk geometry and limits derived from them.
#pragma once

#include <cstdint>
#include <string>

#include "audio/mel_hparams.h"
#include "gguf.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "vocrit.h"

namespace vocrit::voxtral {

// The decoder and front-end fields come from the shared records; the head is untied unless
// the file says otherwise.
struct VoxtralHParams : audio_lm::DecoderHParams, MelHParams {
    VoxtralHParams() { dec_tie_word_embeddings = false; }
    ~VoxtralHParams();

    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t proj_downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t audio_token_id = 0;
    int32_t tokenizer_size = 0;
};

// Reads the keys in file order, each failure returning at once, then validates; 1 for a null
// context, else 0 or 4 (logged).
vocrit_status read_voxtral_hparams(const gguf_context * g, VoxtralHParams & hp);

// The encoder chunk: samples, Mel frames and audio tokens per chunk.
struct ChunkGeometry {
    int64_t samples = 0;
    int64_t frames = 0;
    int64_t tokens = 0;
};
ChunkGeometry chunk_geometry(const VoxtralHParams & hp);

// Checks the geometry a run needs (whole chunks of exactly 2 x positions Mel frames, at least
// one sample and one audio token per chunk); false after an error line prefixed with `tag`.
bool chunk_geometry_usable(const VoxtralHParams & hp, const ChunkGeometry & g, const char * tag);

// Prompt overhead and generation reserve of the context limits.
constexpr int k_prompt_overhead = 16;
constexpr int k_generation_reserve = 448;

// Milliseconds of audio the decoder context can take (0 when the keys do not tell). Runs pad
// the audio to whole chunks, so a clip just under this limit can still be refused as too long
// (17) when its last, partly filled chunk adds the tokens of a whole one.
int64_t voxtral_max_audio_ms(const VoxtralHParams & hp);

}  // namespace vocrit::voxtral
