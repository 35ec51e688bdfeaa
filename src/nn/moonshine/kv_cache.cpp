/*
 * Forwards both cache set-ups, single and batched, to the shared encoder-decoder cache, fixing the
 * note on accepted types and the final flag so that the two forms behave alike; the result of the
 * shared call is returned unchanged.
 */
#include "nn/moonshine/moonshine.h"

namespace vocrit::moonshine {

bool kv_cache_init(MoonshineKvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                   ggml_type type, const char * tag) {
    return nn::init_enc_dec_cache(c, backend, n_ctx, n_enc, d_model, n_layers, type, tag, " (only F16/F32)", false);
}

bool kv_cache_init_batched(MoonshineKvCache & c, ggml_backend_t backend, int n_ctx, int n_enc, int d_model,
                           int n_layers, int n_batch, ggml_type type, const char * tag) {
    return nn::init_enc_dec_cache_batched(c, backend, n_ctx, n_enc, d_model, n_layers, n_batch, type, tag,
                                          " (only F16/F32)", false);
}

}  // namespace vocrit::moonshine
