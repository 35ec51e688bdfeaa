// The decoder cache of the conformer encoder-decoder recognisers (canary, cohere_asr): the
// self-attention keys and values of the tokens decoded so far and the cross-attention keys and
// values of the encoder output, for one sequence or for a batch.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit::enc_dec {

// Element layouts (l decoder layer, s sequence, p position, t encoder frame, c channel of the
// decoder width D; head h owns channels h·head_dim onward):
//   single self:   (l·n_ctx + p)·D + c         single cross:  (l·n_enc + t)·D + c
//   batched self:  ((l·n_batch + s)·n_ctx + p)·D + c
//   batched cross: ((l·n_batch + s)·n_enc + t)·D + c
// A batched cache also serves one sequence in the single layout: that layout is a prefix of it.
struct KvCache {
    ggml_tensor * self_k = nullptr;   // "kv_self_k"
    ggml_tensor * self_v = nullptr;   // "kv_self_v"
    ggml_tensor * cross_k = nullptr;  // "kv_cross_k"
    ggml_tensor * cross_v = nullptr;  // "kv_cross_v"
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;      // self-attention positions per sequence
    int32_t n_past = 0;     // positions written
    int32_t n_written = 0;  // the same count; the decoding loops set both together
    int32_t n_enc = 0;      // encoder frames per sequence
    int32_t n_batch = 1;    // sequences
    uint8_t cross_ready = 0;

    KvCache() = default;
    KvCache(const KvCache &) = delete;
    KvCache & operator=(const KvCache &) = delete;
    ~KvCache() { free(); }

    // Releases buffer and context, nulls the tensors, sets n_past and n_written to 0, n_batch
    // to 1 and clears cross_ready; n_ctx and n_enc keep their values. Safe on an empty cache.
    void free();
    bool has_buffer() const { return buffer != nullptr; }
    // All four tensors present.
    bool usable() const { return self_k != nullptr && self_v != nullptr && cross_k != nullptr && cross_v != nullptr; }
};

// The single-sequence cache (n_batch keeps its value). The type must be F32 or F16. False,
// after an error line prefixed "<tag> kv_cache:", when the type, the context or the buffer
// fails; `type_note` is appended to the type message. Logs the size at info level.
bool kv_cache_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                   ggml_type type, const char * tag, const char * type_note = "");
// n_batch <= 1 is kv_cache_init followed by n_batch 1; otherwise the batched layout (only the
// type failure is logged).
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
