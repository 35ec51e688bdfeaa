// The key/value caches a decoder-only recogniser's session keeps: the single-sequence cache made
// with the session, and the batched cache kept between batched runs.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"
#include "nn/causal_lm/kv_cache.h"
#include "vocrit.h"

namespace vocrit::causal_lm {

// The session's single-sequence cache of n_ctx positions on the CPU backend, F32 when
// kv_precision is 1, else F16. 7 (logged as "<tag> init_context: KV cache allocation failed
// ...") when there is no backend or the allocation fails.
vocrit_status make_session_kv(KvCache & kv, ggml_backend_t cpu, int n_ctx, int n_kv_heads, int head_dim, int n_layers,
                              int32_t kv_precision, const char * tag);

// Makes `kv` an empty single-sequence cache of at least `cap` positions for a run: the cache
// there is cleared when it is long enough, else replaced by one of exactly `cap`. 7 (logged as
// "<tag> run: KV cache allocation failed ...") when there is no backend or the allocation fails.
vocrit_status prepare_run_kv(KvCache & kv, ggml_backend_t cpu, int cap, int n_kv_heads, int head_dim, int n_layers,
                             ggml_type type, const char * tag);

// Makes `kv` an empty batched cache of n sequences by n_kv positions: the cache there is cleared
// when it was made for exactly that shape (kv_n sequences, kv_ctx positions), else replaced.
// False when there is no backend or the allocation fails (kv freed, kv_n and kv_ctx 0); the
// caller says why.
bool reuse_or_make_batched_kv(KvCache & kv, int32_t & kv_n, int32_t & kv_ctx, ggml_backend_t cpu, int n, int n_kv,
                              int n_kv_heads, int head_dim, int n_layers, ggml_type type);

}  // namespace vocrit::causal_lm
