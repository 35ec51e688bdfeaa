// Sortformer hyper-parameters: the "stt.sortformer.*" and "stt.frontend.*" keys of a
// diarizer (a model file of its own, or one embedded in a parakeet file), and the parakeet
// encoder record derived from them.
#pragma once

#include <cstdint>
#include <string>

#include "nn/fastconformer/hparams.h"
#include "audio/mel_frontend.h"
#include "vocrit.h"

struct gguf_context;

namespace vocrit::sortformer {

struct SortformerHParams {
    int32_t max_speakers = 4;
    int32_t frame_hop = 0;  // samples per output frame
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t feat_in = 0;
    int32_t pos_emb_max_len = 0;
    std::string conv_norm_type;  // kept; the encoder always folds batch norm
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;  // kept; the feed-forward is always ReLU
    bool tf_pre_ln = false;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;  // kept; the front-end is always the symmetric Hann
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    int32_t stream_chunk_len = 0;
    int32_t stream_spkcache_len = 0;
    int32_t stream_fifo_len = 0;
    int32_t stream_spkcache_update_period = 0;
    parakeet::ParakeetHParams encoder;  // derived by derive_encoder_hparams
};

// Reads every key in the record's order. 1 for a null context; 4 for a missing key ("sortformer:
// missing KV %s"), a key stored with another type, or a value the diarizer cannot run with.
vocrit_status read_sortformer_hparams(const gguf_context * gguf, SortformerHParams & hp);

// Fills hp.encoder from the key fields (a FastConformer with biases, x-scaling, unlimited
// attention and folded batch norm).
void derive_encoder_hparams(SortformerHParams & hp);

// The diarizer's Mel front-end settings.
MelConfig diarizer_mel_config(const SortformerHParams & hp);

// Refuses (4, one error line) a front-end the Mel code cannot frame.
vocrit_status check_diarizer_frontend(const SortformerHParams & hp);

// Milliseconds per output frame.
double frame_ms(const SortformerHParams & hp);

}  // namespace vocrit::sortformer
