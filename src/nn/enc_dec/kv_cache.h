// The decoder cache of the conformer encoder-decoder recognisers (canary, cohere_asr) and the
// sizes their runs derive: encoder frames, the audio limit, the relative positional table.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "nn/enc_dec_kv_cache.h"

namespace vocrit::enc_dec {

// The shared encoder-decoder cache (layouts in nn/enc_dec_kv_cache.h).
using KvCache = nn::EncDecKvCache;

// nn::init_enc_dec_cache with the size logged at info level.
bool kv_cache_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                   ggml_type type, const char * tag, const char * type_note = "");
// nn::init_enc_dec_cache_batched with the size of a single-sequence cache logged.
bool kv_cache_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                           int n_batch, ggml_type type, const char * tag, const char * type_note = "");

// Encoder frames of n Mel frames after subsampling by `factor`: 0 when either is <= 0; n for
// factor 1; ((n - 1) >> k) + 1 for a factor 2^k (k stride-2 convolutions of kernel 3 and
// padding 1); n / factor otherwise.
int32_t predict_t_enc(int n_frames, int factor);

// Longest audio whose encoding fits `pos_emb_max_len` frames: positions × factor × hop × 1000 /
// sample rate in unsigned 64-bit arithmetic; 0 when any input is <= 0.
uint64_t max_audio_ms(int pos_emb_max_len, int factor, int hop, int sample_rate);

// The relative positional table of an encoder run: R rows of E values; row r describes the
// relative position q = (R + 1) / 2 - 1 - r and holds sin(q·f_i), cos(q·f_i) at 2i, 2i + 1 with
// f_i = exp(-ln(10000) / E · 2i) in single precision; an odd E leaves the last value 0.
void fill_rel_pos_table(int rows, int E, std::vector<float> & table, std::vector<float> & inv_freq);

}  // namespace vocrit::enc_dec
