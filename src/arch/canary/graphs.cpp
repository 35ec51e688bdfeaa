/*
 * Ties the shared encoder-decoder graph builders and cache set-up to this family's weight and
 * hyperparameter types. Each function forwards to its enc_dec namesake and returns the result
 * unchanged, so graph layout and failure handling belong to the shared code. The encoder builder
 * passes weights and hyperparameters directly, while the decoder-side builders first reduce them
 * to a decoder view. A cache has to be initialised before it is given to a graph builder, and the
 * cross-attention graph has to fill it before decoding reads those keys and values.
 */
#include "arch/canary/graphs.h"

#include "nn/enc_dec/model.h"

namespace vocrit::canary {

bool kv_cache_init(CanaryKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                   ggml_type type) {
    // The enc_dec qualifier selects the shared function instead of this wrapper of the same name.
    return enc_dec::kv_cache_init(cache, backend, n_ctx, n_enc, d_model, n_layers, type, "canary", "");
}

bool kv_cache_init_batched(CanaryKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model,
                           int n_layers, int n_batch, ggml_type type) {
    return enc_dec::kv_cache_init_batched(cache, backend, n_ctx, n_enc, d_model, n_layers, n_batch, type, "canary", "");
}

enc_dec::EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          int n_mel_frames, uint32_t attn_type, bool flash, const char * backend_name) {
    // The style value tells the shared builder which family's variant to lay out; model_view
    // passes the same one, and the two must agree.
    return enc_dec::build_encoder_graph(ctx, w, hp, "canary", enc_dec::Style::canary, n_mel_frames, attn_type, flash,
                                        backend_name);
}

enc_dec::CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                           const CanaryKvCache & cache, int T_enc) {
    // The decoder view is a temporary that ends with this statement, so the returned graph must
    // not point back to it.
    return enc_dec::build_cross_kv_graph(ctx, decoder_view(w, hp), cache, T_enc);
}

enc_dec::DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                             const CanaryKvCache & cache, int n_tokens, int n_past, int T_enc,
                                             bool device_argmax, bool flash) {
    // n_tokens and n_past are neighbouring ints: swapping them would compile and feed the wrong
    // positions.
    return enc_dec::build_decoder_graph_kv(ctx, decoder_view(w, hp), cache, n_tokens, n_past, T_enc, device_argmax,
                                           flash);
}

enc_dec::StepGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    const CanaryKvCache & cache, int max_n_kv, int T_enc, bool flash) {
    // Takes an upper bound on cached positions, max_n_kv, where the builder above takes an exact
    // n_past.
    return enc_dec::build_step_graph(ctx, decoder_view(w, hp), cache, max_n_kv, T_enc, flash);
}

enc_dec::CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const CanaryWeights & w,
                                                   const CanaryHParams & hp, const CanaryKvCache & cache, int T_enc_max,
                                                   int n) {
    // T_enc_max is one encoder length for the whole batch, and n is the number of sequences.
    return enc_dec::build_cross_kv_graph_batched(ctx, decoder_view(w, hp), cache, T_enc_max, n);
}

enc_dec::StepGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                            const CanaryKvCache & cache, int max_n_kv, int T_enc_max, int n,
                                            bool flash) {
    return enc_dec::build_step_graph_batched(ctx, decoder_view(w, hp), cache, max_n_kv, T_enc_max, n, flash);
}

}  // namespace vocrit::canary
