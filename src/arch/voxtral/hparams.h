// Voxtral hyper-parameters: the "stt.voxtral.*" and "stt.frontend.*" keys of the model file,
// read and validated into one record, and the chunk geometry and limits derived from them.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit::voxtral {

struct VoxtralHParams {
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
    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = false;
    int32_t dec_vocab_size = 0;
    int32_t audio_token_id = 0;
    int32_t bos_token_id = -1;  // from the tokenizer at load
    int32_t eos_token_id = -1;  // from the tokenizer at load
    int32_t tokenizer_size = 0;
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode = "reflect";
    std::string fe_mel_norm = "slaney";
    bool fe_center = true;
    int32_t fe_chunk_length = 0;
    int32_t fe_n_samples = 0;
    int32_t fe_nb_max_frames = 0;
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
