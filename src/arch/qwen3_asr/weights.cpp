/*
 * Looks up the model's tensors by name in the weight context, with the shapes expected from the
 * hyper-parameters, and stores the pointers for the graph builders. It needs hyper-parameters that
 * have passed validation, since layer counts size the block vectors and widths give the shapes.
 * Plain lookups are made in groups with one test of the catalogue's flag after each group, and a
 * failure ends the build with the record partly filled.
 */
#include "arch/qwen3_asr/weights.h"

#include "arch/qwen3_asr/graphs.h"
#include "core/base/log.h"
#include "nn/whisper_encoder/block_weights.h"

namespace vocrit::qwen3_asr {

namespace {
constexpr const char * k_tag = "qwen3_asr";
}

vocrit_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    weights::Catalog cat(ctx, k_tag);
    // 64-bit copies keep the product in the conv_out shape from overflowing 32 bits.
    const int64_t C = hp.enc_downsample_hidden;
    const int64_t D = hp.enc_d_model;
    const int64_t F = hp.enc_ffn_dim;
    w.conv0_w = cat.kernel({3, 3, 1, C}, "enc.conv.0.weight");
    w.conv0_b = cat.vec({C}, "enc.conv.0.bias");
    w.conv1_w = cat.kernel({3, 3, C, C}, "enc.conv.1.weight");
    w.conv1_b = cat.vec({C}, "enc.conv.1.bias");
    w.conv2_w = cat.kernel({3, 3, C, C}, "enc.conv.2.weight");
    w.conv2_b = cat.vec({C}, "enc.conv.2.bias");
    // Each convolution halves the Mel axis, rounding up, so 128 bins become 64, 32 and then 16.
    // The remaining rows of all C channels are flattened into one vector of 16 * C values before
    // the projection to D.
    w.conv_out_w = cat.matrix({C * aftercnn_len(hp.enc_num_mel_bins), D}, "enc.conv_out.weight");
    if (!cat.ok) return VOCRIT_ERR_GGUF_LOAD;
    w.enc_blocks.assign((size_t) hp.enc_n_layers, QwenAsrEncBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        if (!whisper_encoder::find_block(cat, "enc.blocks", i, D, F, true, w.enc_blocks[(size_t) i])) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    w.ln_post_w = cat.vec({D}, "enc.ln_post.weight");
    w.ln_post_b = cat.vec({D}, "enc.ln_post.bias");
    w.proj1_w = cat.matrix({D, D}, "enc.proj1.weight");
    w.proj1_b = cat.vec({D}, "enc.proj1.bias");
    w.proj2_w = cat.matrix({D, hp.enc_output_dim}, "enc.proj2.weight");
    w.proj2_b = cat.vec({hp.enc_output_dim}, "enc.proj2.bias");
    if (!cat.ok) return VOCRIT_ERR_GGUF_LOAD;

    // This tensor is fetched straight from ggml rather than through the catalogue, so its
    // presence, type and extents are each tested by hand below.
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr: missing tensor \"dec.token_embd.weight\"");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The embedding is both a row table and the head's matrix: a type the products cannot
    // read would stop the process inside ggml on the first run.
    bool usable_type = false;
    for (ggml_type t : weights::matrix_types()) usable_type = usable_type || t == w.token_embd->type;
    if (!usable_type) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr: dec.token_embd.weight has unsupported type %s",
                ggml_type_name(w.token_embd->type));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // ggml keeps the length of a row in ne[0], so a row is one token's vector and ne[1] counts the
    // tokens.
    if (w.token_embd->ne[0] != hp.dec_hidden_size) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                (long long) w.token_embd->ne[0], (long long) hp.dec_hidden_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (w.token_embd->ne[1] != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                (long long) w.token_embd->ne[1], (long long) hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // A row table of more than two extents would stop the process inside ggml's row lookup.
    for (int d = 2; d < GGML_MAX_DIMS; ++d) {
        if (w.token_embd->ne[d] != 1) {
            log_msg(VOCRIT_LOG_ERROR, "qwen3_asr: dec.token_embd.weight ne[%d]=%lld, expected 1", d,
                    (long long) w.token_embd->ne[d]);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    const qwen_decoder::DecoderGeometry g = decoder_geometry(hp);
    w.dec_blocks.assign((size_t) hp.dec_n_layers, QwenAsrDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        QwenAsrDecBlock & b = w.dec_blocks[(size_t) i];
        if (!qwen_decoder::find_block(cat, g, i, b)) return VOCRIT_ERR_GGUF_LOAD;
        // Only the two tensors within a layer must agree; different layers may use different
        // types. Both pointers can be read here because a failed find_block has already returned.
        if (b.ffn_gate->type != b.ffn_up->type) {
            log_msg(VOCRIT_LOG_ERROR, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                    (int) b.ffn_gate->type, (int) b.ffn_up->type);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    w.output_norm = cat.vec({hp.dec_hidden_size}, "dec.output_norm.weight");
    return cat.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::qwen3_asr
