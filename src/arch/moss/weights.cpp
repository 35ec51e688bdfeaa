/*
 * Finds the model's tensors by name in a ggml context, checks them against the hyper-parameters
 * and stores the pointers for the encoder, adaptor and decoder. Most lookups go through a
 * catalogue whose ok flag is tested after a group of them, before the function moves on. The token
 * table is fetched directly from ggml and gets its own shape and type checks. The record only
 * points into the context, which must therefore outlive it, and a failed call can leave it partly
 * filled.
 */
#include "arch/moss/weights.h"

#include "core/base/log.h"
#include "nn/whisper_encoder/block_weights.h"

namespace vocrit::moss {

vocrit_status build_moss_weights(ggml_context * ctx, const MossHParams & hp, MossWeights & w) {
    if (ctx == nullptr) return VOCRIT_ERR_INVALID_ARG;
    weights::Catalog cat(ctx, "moss");
    // Widened to 64 bits to match ggml's extents, which list the innermost dimension first.
    const int64_t D = hp.enc_d_model, F = hp.enc_ffn_dim, H = hp.dec_hidden_size;
    w.encoder.conv0_w = cat.kernel({3, hp.enc_num_mel_bins, D}, "enc.conv.0.weight");
    w.encoder.conv0_b = cat.vec({D}, "enc.conv.0.bias");
    w.encoder.conv1_w = cat.kernel({3, D, D}, "enc.conv.1.weight");
    w.encoder.conv1_b = cat.vec({D}, "enc.conv.1.bias");
    w.encoder.pos_emb = cat.vec({D, hp.enc_max_source_positions}, "enc.pos_emb.weight");
    w.encoder.final_norm_w = cat.vec({D}, "enc.final_norm.weight");
    w.encoder.final_norm_b = cat.vec({D}, "enc.final_norm.bias");
    if (!cat.ok) return VOCRIT_ERR_GGUF_LOAD;
    // The blocks must exist before the loop, which fills each one in place.
    w.encoder.blocks.assign((size_t) hp.enc_n_layers, MossEncBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        if (!whisper_encoder::find_block(cat, "enc.blocks", i, D, F, false, w.encoder.blocks[(size_t) i])) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // The adaptor maps encoder features to the decoder's hidden size H, so its output vectors can
    // stand in for token embeddings.
    w.adaptor_fc1_w = cat.matrix({hp.adaptor_input_dim, H}, "adaptor.fc1.weight");
    w.adaptor_fc1_b = cat.vec({H}, "adaptor.fc1.bias");
    w.adaptor_fc2_w = cat.matrix({H, H}, "adaptor.fc2.weight");
    w.adaptor_fc2_b = cat.vec({H}, "adaptor.fc2.bias");
    w.adaptor_norm_w = cat.vec({H}, "adaptor.norm_out.weight");
    w.adaptor_norm_b = cat.vec({H}, "adaptor.norm_out.bias");
    if (!cat.ok) return VOCRIT_ERR_GGUF_LOAD;

    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "moss: missing tensor \"dec.token_embd.weight\"");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Each token id owns one row of H values, so the second extent must equal the vocabulary size;
    // a shorter table would put valid ids out of range.
    if (w.token_embd->ne[0] != H || w.token_embd->ne[1] != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                (long long) w.token_embd->ne[0], (long long) w.token_embd->ne[1], (long long) H,
                (long long) hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // A row table of more than two extents would stop the process inside ggml's row lookup.
    if (w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1) {
        log_msg(VOCRIT_LOG_ERROR, "moss: dec.token_embd.weight shape [%lld,%lld,%lld,%lld], expected [%lld,%lld]",
                (long long) w.token_embd->ne[0], (long long) w.token_embd->ne[1], (long long) w.token_embd->ne[2],
                (long long) w.token_embd->ne[3], (long long) H, (long long) hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    bool usable_type = false;
    // The table's type must be one of those the catalogue module lists for matrices; any other is
    // refused here, at load time.
    for (ggml_type t : weights::matrix_types()) usable_type = usable_type || t == w.token_embd->type;
    if (!usable_type) {
        log_msg(VOCRIT_LOG_ERROR, "moss: dec.token_embd.weight has unsupported type %s",
                ggml_type_name(w.token_embd->type));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const qwen_decoder::DecoderGeometry g = decoder_geometry(hp);
    w.dec_blocks.assign((size_t) hp.dec_n_layers, MossDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        MossDecBlock & b = w.dec_blocks[(size_t) i];
        if (!qwen_decoder::find_block(cat, g, i, b)) return VOCRIT_ERR_GGUF_LOAD;
        // This reads through the block's pointers, so it must stay after the successful
        // find_block. Both feed-forward matrices of a layer must share one type, though different
        // layers may differ.
        if (b.ffn_gate->type != b.ffn_up->type) {
            log_msg(VOCRIT_LOG_ERROR, "moss: ffn gate/up dtype mismatch at layer %d", i);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    w.output_norm = cat.vec({H}, "dec.output_norm.weight");
    // The flag is tested once more because the output norm was looked up after the last check.
    return cat.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::moss
