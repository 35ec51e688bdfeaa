#include "core/backend/backend.h"
#include "core/base/log.h"
#include "nn/enc_dec_cache_tensors.h"
#include "nn/moonshine/moonshine.h"

namespace vocrit::moonshine {

void MoonshineKvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    n_past = 0;
    n_kv = 0;
    n_enc = 0;
    n_batch = 1;
    cross_ready = 0;
}

bool kv_cache_init(MoonshineKvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                   ggml_type type, const char * tag) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", tag, static_cast<int>(type));
        return false;
    }
    if (!nn::enc_dec_cache_sizes_ok(n_ctx, n_enc, d_model, n_layers, 1)) {
        log_msg(VOCRIT_LOG_ERROR, "%s kv_cache: invalid sizes (n_ctx=%d, n_enc=%d, d_model=%d, n_layers=%d)", tag,
                n_ctx, n_enc, d_model, n_layers);
        return false;
    }
    const int64_t per_layer = static_cast<int64_t>(d_model) * n_layers;
    if (!nn::make_enc_dec_cache_tensors(c, backend, per_layer * n_ctx, per_layer * n_enc, type, tag, true)) {
        return false;
    }
    c.n_ctx = n_ctx;
    c.n_enc = n_enc;
    c.n_past = 0;
    c.n_kv = 0;
    c.cross_ready = 0;
    return true;
}

bool kv_cache_init_batched(MoonshineKvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model,
                           int n_layers, int n_batch, ggml_type type, const char * tag) {
    if (n_batch <= 1) {
        const bool ok = kv_cache_init(c, backend, n_ctx, n_enc, d_model, n_layers, type, tag);
        c.n_batch = 1;
        return ok;
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VOCRIT_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", tag);
        return false;
    }
    if (!nn::enc_dec_cache_sizes_ok(n_ctx, n_enc, d_model, n_layers, n_batch)) {
        return false;
    }
    const int64_t per_layer = static_cast<int64_t>(d_model) * n_layers * n_batch;
    if (!nn::make_enc_dec_cache_tensors(c, backend, per_layer * n_ctx, per_layer * n_enc, type, tag, false)) {
        return false;
    }
    c.n_ctx = n_ctx;
    c.n_enc = n_enc;
    c.n_past = 0;
    c.n_kv = 0;
    c.n_batch = n_batch;
    c.cross_ready = 0;
    return true;
}

}  // namespace vocrit::moonshine
