// The self-attention key/value cache of the decoder-only language models: one backend buffer
// holding every layer's keys and values, its sizing, its growth and the prefill chunk masks.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit::causal_lm {

// Keys and values as two 1-D tensors of one element type (F32 or F16). With
// row = n_kv_head * head_dim values for one position, both are laid out layer-major, then
// sequence, then position: the block of layer l and sequence s starts at element
// (s + n_batch * l) * n_ctx * row.
struct KvCache {
    ggml_tensor * k = nullptr;  // "kv_self_k" ("kv_self_k_batched" for several sequences)
    ggml_tensor * v = nullptr;  // "kv_self_v" ("kv_self_v_batched")
    ggml_context * ctx = nullptr;            // the two tensor headers, no data
    ggml_backend_buffer_t buffer = nullptr;  // the tensor data
    int32_t n_ctx = 0;     // positions per sequence and layer
    int32_t n_past = 0;    // positions written so far (the owner keeps it)
    int32_t n_filled = 0;  // kept equal to n_past by the owners
    int32_t n_batch = 0;   // sequences (1 for a single-sequence cache)
    bool cpu = false;      // allocated on a backend that computes on the CPU (the graphs over it too)

    // Releases the buffer and the context; n_ctx and n_batch keep their values. Safe on an
    // empty cache.
    void free();
};

// A single-sequence cache of n_ctx positions for n_layer layers, zero-filled. The cache must
// be empty. Fails (false, logged) for an element type other than F32/F16, a non-positive
// size, or when the context or the buffer cannot be made.
bool kv_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_head, int head_dim,
             int n_layer, ggml_type type);

// The same for n_seq sequences; n_seq <= 1 is kv_init.
bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_head,
                     int head_dim, int n_layer, int n_seq, ggml_type type);

// Moves a single-sequence cache to a larger capacity, keeping its first n_past rows of every
// layer. False with the cache unchanged when it is empty, batched, not larger, or when the new
// cache cannot be allocated.
bool kv_grow(KvCache & cache, ggml_backend_t backend, int new_n_ctx, int n_kv_head, int head_dim,
             int n_layer);

// The capacity to allocate for `need` positions: powers of two from 1024 up to 4096, then
// multiples of 4096; never above `max`, and 0 when max <= 0.
int pick_kv_cache_context(int need, int max);

// Prompt chunk length for chunked prefill: VOCRIT_PREFILL_CHUNK (1..32768), else 2048.
int prefill_chunk_size();

// Causal mask of one prefill chunk: T_chunk rows of max_n_kv F16 values; row i opens its first
// n_past + i + 1 columns. False (logged) for a null buffer or a geometry that does not fit.
bool fill_prefill_chunk_mask(ggml_fp16_t * mask, int max_n_kv, int T_chunk, int n_past);

// The smallest power of two from 1024 up (to 2^30 at most) that is at least `need`, but never
// above `cap`.
int pow2_capacity(int need, int cap);

// T x T F16 causal mask of a whole prompt: row i open in columns 0..i (the chunk mask of one
// chunk of T positions; empty for T = 0).
std::vector<ggml_fp16_t> causal_mask(int T);

}  // namespace vocrit::causal_lm
