/*
 * Makes a session's key/value caches and keeps them between runs while their shape still serves. A
 * single-sequence cache is reused when it is long enough, a batched one only on an exact match.
 * Reuse zeroes the buffer in place; replacement frees the old cache before allocating, so the two
 * never take memory together, but a failure leaves no cache.
 */
#include "nn/causal_lm/session_kv.h"

#include "core/base/log.h"

namespace vocrit::causal_lm {

vocrit_status make_session_kv(KvCache & kv, ggml_backend_t cpu, int n_ctx, int n_kv_heads, int head_dim, int n_layers,
                              int32_t kv_precision, const char * tag) {
    if (cpu == nullptr ||
        !kv_init(kv, cpu, n_ctx, n_kv_heads, head_dim, n_layers, kv_precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
        log_msg(VOCRIT_LOG_ERROR,
                "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
                "out of memory.",
                tag, n_ctx, n_kv_heads, head_dim, n_layers);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    return VOCRIT_OK;
}

vocrit_status prepare_run_kv(KvCache & kv, ggml_backend_t cpu, int cap, int n_kv_heads, int head_dim, int n_layers,
                             ggml_type type, const char * tag) {
    // Only the length is compared, so heads, layers and type must be those the cache was made
    // with. A longer cache keeps its own n_ctx, which sets the block offsets.
    if (kv.k != nullptr && kv.n_ctx >= cap) {
        ggml_backend_buffer_clear(kv.buffer, 0);
    } else {
        kv.free();
        if (cpu == nullptr || !kv_init(kv, cpu, cap, n_kv_heads, head_dim, n_layers, type)) {
            log_msg(VOCRIT_LOG_ERROR,
                    "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
                    "memory. Lower vocrit_session_params.n_ctx or shorten the audio.",
                    tag, cap, n_kv_heads, head_dim, n_layers);
            return VOCRIT_ERR_OUT_OF_MEMORY;
        }
    }
    // Clearing the buffer does not touch these counters.
    kv.n_past = 0;
    kv.n_filled = 0;
    return VOCRIT_OK;
}

bool reuse_or_make_batched_kv(KvCache & kv, int32_t & kv_n, int32_t & kv_ctx, ggml_backend_t cpu, int n, int n_kv,
                              int n_kv_heads, int head_dim, int n_layers, ggml_type type) {
    if (kv.k != nullptr && kv_n == n && kv_ctx == n_kv) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        return true;
    }
    kv.free();
    // Forgotten before allocating, so that a failure cannot leave the old shape recorded.
    kv_n = 0;
    kv_ctx = 0;
    if (cpu == nullptr || !kv_init_batched(kv, cpu, n_kv, n_kv_heads, head_dim, n_layers, n, type)) return false;
    kv_n = n;
    kv_ctx = n_kv;
    return true;
}

}  // namespace vocrit::causal_lm
