// The four flat tensors of an encoder-decoder KV cache (self and cross attention, keys and
// values) in a context and backend buffer of their own, cleared to zero. Shared by the caches
// of the attention encoder-decoder recognisers, which differ only in their bookkeeping: a cache
// record needs ctx, buffer, self_k, self_v, cross_k and cross_v.
#pragma once

#include <cstdint>

#include "core/base/log.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit::nn {

// false (logged with the tag when `loud`) when the context or the buffer cannot be made; the
// record is then left empty.
template <class Cache>
bool make_enc_dec_cache_tensors(Cache & c, ggml_backend_t backend, int64_t self_elems, int64_t cross_elems,
                                ggml_type type, const char * tag, bool loud) {
    ggml_init_params ip = {};
    ip.mem_size = 4 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    c.ctx = ggml_init(ip);
    if (c.ctx == nullptr) {
        if (loud) log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: ggml_init failed", tag);
        return false;
    }
    c.self_k = ggml_new_tensor_1d(c.ctx, type, self_elems);
    c.self_v = ggml_new_tensor_1d(c.ctx, type, self_elems);
    c.cross_k = ggml_new_tensor_1d(c.ctx, type, cross_elems);
    c.cross_v = ggml_new_tensor_1d(c.ctx, type, cross_elems);
    ggml_set_name(c.self_k, "kv_self_k");
    ggml_set_name(c.self_v, "kv_self_v");
    ggml_set_name(c.cross_k, "kv_cross_k");
    ggml_set_name(c.cross_v, "kv_cross_v");
    c.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(c.ctx, backend) : nullptr;
    if (c.buffer == nullptr) {
        if (loud) log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: buffer alloc failed", tag);
        ggml_free(c.ctx);
        c.ctx = nullptr;
        c.self_k = c.self_v = c.cross_k = c.cross_v = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(c.buffer, 0);
    return true;
}

inline bool enc_dec_cache_sizes_ok(int n_ctx, int n_enc, int d_model, int n_layers, int n_batch) {
    return n_ctx > 0 && n_enc > 0 && d_model > 0 && n_layers > 0 && n_batch > 0;
}

}  // namespace vocrit::nn
