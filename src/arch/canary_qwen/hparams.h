// canary_qwen hyper-parameters: the "stt.canary_qwen.*" and "stt.frontend.*" keys of a model
// file, read and checked into one record.
#pragma once

#include <cstdint>
#include <string>

#include "audio/mel_hparams.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "vocrit.h"

struct gguf_context;

namespace vocrit::canary_qwen {

// Context tokens kept free for the chat prompt and for the output.
constexpr int32_t k_prompt_overhead = 32;
constexpr int32_t k_generation_reserve = 256;

// Graph room of the builders; the block and layer counts of a file must fit it.
constexpr int k_encoder_graph_nodes = 16384;
constexpr int k_step_graph_nodes = 8192;

// The decoder and front-end fields come from the shared records (of the front-end keys only
// the sizes, pre-emphasis, band edges, padding and normalisation are read).
struct CanaryQwenHParams : audio_lm::DecoderHParams, MelHParams {
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_pos_emb_max_len = 0;
    // perception
    int32_t proj_output_dim = 0;  // 0 until read; 0 means the decoder hidden size
    int32_t audio_locator_id = -1;
    int32_t tok_vocab_size = 0;  // copied at load
};

// Reads every key in table order and checks the values. 1 for a null context, 4 (after one
// error line) for a missing or mistyped key or a failed check.
vocrit_status read_canary_qwen_hparams(const gguf_context * g, CanaryQwenHParams & hp);

// The longest clip that leaves room for the prompt and the output, in milliseconds; 0 when the
// geometry does not allow one.
uint64_t canary_qwen_max_audio_ms(const CanaryQwenHParams & hp);

}  // namespace vocrit::canary_qwen
