#include "arch/cohere/graphs.h"

namespace vocrit::cohere {

bool kv_cache_init(CohereKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                   ggml_type type) {
    return enc_dec::kv_cache_init(cache, backend, n_ctx, n_enc, d_model, n_layers, type, "cohere", " (only F16/F32)");
}

bool kv_cache_init_batched(CohereKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model,
                           int n_layers, int n_batch, ggml_type type) {
    return enc_dec::kv_cache_init_batched(cache, backend, n_ctx, n_enc, d_model, n_layers, n_batch, type, "cohere",
                                          " (only F16/F32)");
}

enc_dec::EncoderGraph build_encoder_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                          int n_mel_frames, uint32_t attn_type, bool flash, const char * backend_name) {
    enc_dec::EncoderSettings st;
    st.tag = "cohere";
    st.style = enc_dec::Style::cohere;
    st.d_model = hp.enc_d_model;
    st.n_heads = hp.enc_n_heads;
    st.conv_kernel = hp.conv_kernel;
    st.subsampling_factor = hp.subsampling_factor;
    st.num_mels = hp.fe_num_mels;
    st.attn_type = attn_type;
    st.flash = flash;
    st.policy = enc_dec::encoder_conv_policy(st.style, backend_name);
    return enc_dec::build_encoder_graph(ctx, enc_dec::encoder_view(w), st, n_mel_frames);
}

enc_dec::CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                           const CohereKvCache & cache, int T_enc) {
    return enc_dec::build_cross_kv_graph(ctx, decoder_view(w, hp), cache, T_enc);
}

enc_dec::DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                             const CohereKvCache & cache, int n_tokens, int n_past, int T_enc,
                                             bool device_argmax, bool flash) {
    return enc_dec::build_decoder_graph_kv(ctx, decoder_view(w, hp), cache, n_tokens, n_past, T_enc, device_argmax,
                                           flash);
}

enc_dec::StepGraph build_step_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                    const CohereKvCache & cache, int max_n_kv, int T_enc, bool flash) {
    return enc_dec::build_step_graph(ctx, decoder_view(w, hp), cache, max_n_kv, T_enc, flash);
}

enc_dec::CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const CohereWeights & w,
                                                   const CohereHParams & hp, const CohereKvCache & cache, int T_enc_max,
                                                   int n) {
    return enc_dec::build_cross_kv_graph_batched(ctx, decoder_view(w, hp), cache, T_enc_max, n);
}

enc_dec::StepGraph build_step_graph_batched(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                            const CohereKvCache & cache, int max_n_kv, int T_enc_max, int n,
                                            bool flash) {
    return enc_dec::build_step_graph_batched(ctx, decoder_view(w, hp), cache, max_n_kv, T_enc_max, n, flash);
}

}  // namespace vocrit::cohere
