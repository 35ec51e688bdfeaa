/*
 * Resolves the model's tensors by name in a ggml context and checks each against the element types
 * and shape that the hyperparameters imply. One finder carries a single success flag through the
 * single lookups and the shared encoder and decoder block finders, so the verdict is read once, at
 * the end. The caller's struct is filled as the lookups go, so after a failure it may be partly
 * set and must not be used.
 */
#include "arch/moonshine_streaming/weights.h"

#include <string>

#include "core/model/weights.h"
#include "nn/moonshine/block_weights.h"

namespace vocrit::moonshine_streaming {
namespace {

const std::vector<ggml_type> & k_conv = moonshine::k_conv_types;
const std::vector<ggml_type> & k_matrix = moonshine::k_matrix_types;
const std::vector<ggml_type> & k_vector = moonshine::k_vector_types;
using moonshine::Finder;

}  // namespace

vocrit_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                MoonshineStreamingWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    Finder f{ctx, "moonshine_streaming"};
    const int64_t d = hp.enc_d_model;
    // Total attention width, heads times head size; it is passed beside d because nothing here
    // requires the two to be equal.
    const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    const int64_t F = hp.enc_ffn_dim;
    const int64_t L = hp.frame_len;
    const int64_t P = hp.max_position_embeddings;
    const int64_t D = hp.dec_d_model;
    const int64_t Fd = hp.dec_ffn_dim;
    const int64_t V = hp.vocab_size;
    w.comp_log_k = f.get("enc.embedder.comp.log_k", k_vector, {1});
    // Shapes follow ggml's order, fastest dimension first: {L, d} takes L samples in and gives d
    // features out.
    w.frame_embed = f.get("enc.embedder.linear.weight", k_matrix, {L, d});
    w.conv1_w = f.get("enc.embedder.conv1.weight", k_conv, {5, d, 2 * d});
    w.conv1_b = f.get("enc.embedder.conv1.bias", k_vector, {2 * d});
    w.conv2_w = f.get("enc.embedder.conv2.weight", k_conv, {5, 2 * d, d});
    w.conv2_b = f.get("enc.embedder.conv2.bias", k_vector, {d});
    w.enc_final_norm = f.get("enc.final_norm.weight", k_vector, {d});
    moonshine::find_encoder_blocks(f, hp.enc_n_layers, d, A, F, w.enc_blocks);
    w.adapter_pos_emb = f.get("adapter.pos_emb.weight", k_matrix, {d, P});
    // Without the projection adapter_proj is left untouched, so it stays null in a fresh struct.
    if (hp.adapter_has_proj) {
        w.adapter_proj = f.get("adapter.proj.weight", k_matrix, {d, D});
    }
    w.token_embd = f.get("dec.token_embd.weight", k_matrix, {D, V});
    w.dec_final_norm = f.get("dec.final_norm.weight", k_vector, {D});
    w.lm_head = f.get("dec.lm_head.weight", k_matrix, {D, V});
    moonshine::find_decoder_blocks(ctx, hp.dec_n_layers, D, Fd, "moonshine_streaming", f.ok, w.dec_blocks);
    return f.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::moonshine_streaming
