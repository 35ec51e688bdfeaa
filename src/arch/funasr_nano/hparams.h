// funasr_nano hyper-parameters: the "stt.funasr_nano.*" and "stt.frontend.*" keys of a model
// file, read and validated into one record.
#pragma once

#include <cstdint>
#include <string>

#include "nn/audio_lm/decoder_hparams.h"
#include "vocrit.h"

struct gguf_context;

namespace vocrit::funasr_nano {

// Context tokens kept free for the prompt text and for the output.
constexpr int32_t k_prompt_reserve = 48;
constexpr int32_t k_output_reserve = 256;

// Graph room of the builders; the block and layer counts of a file must fit it.
constexpr int k_encoder_graph_nodes = 8192;
constexpr int k_adaptor_graph_nodes = 2048;
constexpr int k_step_graph_nodes = 8192;

// The decoder fields come from the shared record.
struct FunAsrNanoHParams : audio_lm::DecoderHParams {
    // encoder
    int32_t enc_n_blocks = 0;  // the projecting first block plus n_blocks - 1 main blocks
    int32_t enc_tp_blocks = 0;
    int32_t enc_d_model = 0;
    int32_t enc_d_input = 0;  // num_mels × lfr_m
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_kernel_size = 0;
    int32_t enc_sanm_shift = 0;  // recorded only
    std::string enc_attention_type;
    bool enc_normalize_before = true;  // recorded only
    // adaptor
    int32_t ad_n_blocks = 0;
    int32_t ad_encoder_dim = 0;
    int32_t ad_llm_dim = 0;
    int32_t ad_pre_ffn_dim = 0;
    int32_t ad_block_ffn_dim = 0;
    int32_t ad_n_heads = 0;
    int32_t ad_d_head = 0;
    float ad_layer_norm_eps = 0.0f;
    std::string ad_activation;
    int32_t ad_downsample_rate = 0;  // recorded only
    bool ad_use_low_frame_rate = true;
    std::string dec_activation;
    int32_t tok_vocab_size = 0;  // copied at load
    // front-end
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;  // recorded only
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    std::string fe_fbank_style;
    float fe_dither = 0.0f;       // recorded only
    bool fe_upscale_samples = true;
    bool fe_snip_edges = true;  // recorded only
    int32_t fe_lfr_m = 0;
    int32_t fe_lfr_n = 0;
    bool fe_apply_cmvn = false;
};

// Reads the keys in their fixed order, then checks them. 1 for a null context, 4 for a
// missing, mistyped or rejected key (after one error line), 0 otherwise.
vocrit_status read_funasr_nano_hparams(const gguf_context * gguf, FunAsrNanoHParams & hp);

// The longest audio, in milliseconds, whose prompt still leaves the reserved room.
uint64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams & hp);

}  // namespace vocrit::funasr_nano
