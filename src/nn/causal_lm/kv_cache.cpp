/*
 * Allocates, enlarges and releases the key and value storage of a decoder. Both are flat tensors
 * in one backend buffer, and kv_grow addresses them as consecutive layer blocks of n_ctx rows, a
 * row being n_kv_head * head_dim elements. Single and batched creation share one routine that
 * fills in the cache after its allocation has succeeded. Growing builds a second cache, copies the
 * used rows and then swaps it in, so a refused or failed growth leaves the old cache usable.
 */
#include "core/exec/memory_guard.h"
#include "nn/causal_lm/kv_cache.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/backend/backend.h"
#include "core/base/log.h"

namespace vocrit::causal_lm {
namespace {

// n_ctx * n_kv_head * head_dim * n_layer * n_seq, or -1 when a factor is not positive or the
// byte size of the product would not fit in 64 bits.
int64_t cache_elements(int n_ctx, int n_kv_head, int head_dim, int n_layer, int n_seq) {
    const int factors[] = {n_ctx, n_kv_head, head_dim, n_layer, n_seq};
    int64_t n = 1;
    for (int f : factors) {
        // Dividing the limit tests the product before it is formed, so the multiplication itself
        // cannot overflow. The 8 bytes per element leave room for an F32 key and an F32 value
        // together.
        if (f <= 0 || n > std::numeric_limits<int64_t>::max() / 8 / f) {
            return -1;
        }
        n *= f;
    }
    return n;
}

bool init_impl(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_head, int head_dim,
               int n_layer, int n_seq, ggml_type type, const char * who, const char * k_name,
               const char * v_name) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VOCRIT_LOG_ERROR, "causal_lm %s: unsupported kv_type=%d", who, (int) type);
        return false;
    }
    // Re-initialising a live cache would lose its buffer.
    if (cache.k != nullptr || cache.v != nullptr || cache.ctx != nullptr || cache.buffer != nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "causal_lm %s: cache already holds a buffer; free it first", who);
        return false;
    }
    const int64_t n = cache_elements(n_ctx, n_kv_head, head_dim, n_layer, n_seq);
    if (backend == nullptr || n < 0) {
        log_msg(VOCRIT_LOG_ERROR,
                "causal_lm %s: bad geometry (n_ctx=%d n_kv_head=%d head_dim=%d n_layer=%d n_seq=%d)",
                who, n_ctx, n_kv_head, head_dim, n_layer, n_seq);
        return false;
    }
    // Room for the two tensor headers; no_alloc keeps the data out of this context.
    ggml_init_params params = {2 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "causal_lm %s: ggml_init failed", who);
        return false;
    }
    ggml_tensor * k = ggml_new_tensor_1d(ctx, type, n);
    ggml_tensor * v = ggml_new_tensor_1d(ctx, type, n);
    ggml_set_name(k, k_name);
    ggml_set_name(v, v_name);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    // The cache has not been touched yet, so releasing the local buffer and context is the whole
    // cleanup and the caller may try again.
    if (buffer == nullptr || !buffer_fits(buffer)) {
        log_msg(VOCRIT_LOG_ERROR, "causal_lm %s: buffer alloc failed", who);
        safe_buffer_free(buffer);
        ggml_free(ctx);
        return false;
    }
    // Rows never written read as zero instead of leftover memory.
    ggml_backend_buffer_clear(buffer, 0);
    cache.k = k;
    cache.v = v;
    cache.ctx = ctx;
    cache.buffer = buffer;
    cache.n_ctx = n_ctx;
    cache.n_past = 0;
    cache.n_filled = 0;
    cache.n_batch = n_seq;
    cache.cpu = computes_on_cpu(backend);
    return true;
}

}  // namespace

// Clears the four handles that initialisation checks, so the same object can be initialised again.
// The capacity and sequence count keep their old values until then.
void KvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
    k = nullptr;
    v = nullptr;
    n_past = 0;
    n_filled = 0;
}

bool kv_init(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_head, int head_dim,
             int n_layer, ggml_type type) {
    return init_impl(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, 1, type, "kv_init",
                     "kv_self_k", "kv_self_v");
}

bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int n_ctx, int n_kv_head,
                     int head_dim, int n_layer, int n_seq, ggml_type type) {
    // A count of 1 or less makes a single cache with n_batch 1, which kv_grow accepts; it refuses
    // larger batches.
    if (n_seq <= 1) {
        return kv_init(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, type);
    }
    return init_impl(cache, backend, n_ctx, n_kv_head, head_dim, n_layer, n_seq, type,
                     "kv_init_batched", "kv_self_k_batched", "kv_self_v_batched");
}

bool kv_grow(KvCache & cache, ggml_backend_t backend, int new_n_ctx, int n_kv_head, int head_dim,
             int n_layer) {
    if (cache.k == nullptr || cache.v == nullptr || cache.n_batch != 1 || new_n_ctx <= cache.n_ctx) {
        return false;
    }
    // The copy below addresses the old tensors by this geometry; a mismatch would read past them.
    const int64_t old_n = cache_elements(cache.n_ctx, n_kv_head, head_dim, n_layer, 1);
    if (old_n < 0 || old_n != ggml_nelements(cache.k) || old_n != ggml_nelements(cache.v)) {
        return false;
    }
    // Old and new buffers exist side by side until the copy is done, so growing needs memory for
    // both at its peak.
    KvCache grown;
    if (!kv_init(grown, backend, new_n_ctx, n_kv_head, head_dim, n_layer, cache.k->type)) {
        return false;
    }
    const size_t row_bytes = ggml_row_size(cache.k->type, (int64_t) n_kv_head * head_dim);
    // Copies n_past rows per layer, held between 0 and the old capacity; rows written beyond
    // n_past are not carried over.
    const int rows = std::min(cache.n_ctx, std::max(cache.n_past, 0));
    if (rows > 0) {
        std::vector<uint8_t> staging(row_bytes * (size_t) rows);
        for (int l = 0; l < n_layer; ++l) {
            // The layer stride follows the capacity, so each layer moves separately. Growing from
            // 4 to 8 rows takes layer 2 from row 8 to row 16; a single flat copy would put the
            // later layers in the wrong place.
            const size_t src = row_bytes * (size_t) l * (size_t) cache.n_ctx;
            const size_t dst = row_bytes * (size_t) l * (size_t) new_n_ctx;
            for (int which = 0; which < 2; ++which) {
                ggml_tensor * from = which == 0 ? cache.k : cache.v;
                ggml_tensor * to = which == 0 ? grown.k : grown.v;
                ggml_backend_tensor_get(from, staging.data(), src, staging.size());
                ggml_backend_tensor_set(to, staging.data(), dst, staging.size());
            }
        }
    }
    grown.n_past = cache.n_past;
    grown.n_filled = cache.n_filled;
    // The old storage has to go before the assignment; in the reverse order its handles would be
    // lost and the new buffer freed.
    cache.free();
    cache = grown;
    return true;
}

}  // namespace vocrit::causal_lm
