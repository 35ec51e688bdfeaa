/*
 * Looks up the model's tensors by name and expected shape in a ggml context and stores the
 * pointers in one weights struct. Shapes are derived from the hyperparameters first, then the
 * encoder, projector and decoder are resolved in turn through a shared catalog object. That object
 * remembers a failed lookup in its ok flag, so the result is decided once at the end.
 */
#include "arch/granite/weights.h"

#include "core/model/weight_catalog.h"
#include "nn/granite/catalog.h"

namespace vocrit::granite {

vocrit_status build_granite_weights(ggml_context * ctx, const GraniteHParams & hp, GraniteWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Starting from an empty struct keeps a second call from appending to the block lists. The old
    // contents are therefore lost even when the build fails.
    w = GraniteWeights{};
    // The head products are widened to 64 bits before multiplying, so they cannot overflow int.
    // With 8 heads of 128, Hh is 1024.
    const int64_t E = hp.enc_hidden, Hh = int64_t{hp.enc_n_heads} * hp.enc_head_dim, h = hp.enc_head_dim;
    const int64_t Em = E * hp.enc_feedforward_mult;
    const int64_t K = hp.enc_conv_kernel_size, Ex = E * hp.enc_conv_expansion, M = hp.enc_max_pos_emb;
    const int64_t P = hp.prj_hidden, Q = hp.prj_intermediate, W = hp.prj_encoder_hidden_size;
    const int64_t D = hp.dec_hidden_size, F = hp.dec_intermediate_size, hd = hp.dec_head_dim;
    const int64_t Qd = int64_t{hp.dec_n_heads} * hd, KVd = int64_t{hp.dec_n_kv_heads} * hd, V = hp.dec_vocab_size;
    weights::Catalog c(ctx, "granite");
    granite_common::catalog_encoder_head(c, hp.enc_input_dim, E, hp.enc_output_dim, w.input_linear_w, w.input_linear_b,
                                         w.ctc);
    const granite_common::EncBlockSizes sizes{E, Hh, h, Em, K, Ex, M};
    granite_common::catalog_encoder_blocks(c, {".", "up", "down", "norm_post", false}, sizes, hp.enc_n_layers,
                                           w.enc_blocks);

    // The query count of 3 is fixed here and not read from the hyperparameters, so a file with
    // another count fails the shape check.
    w.proj_query = c.matrix({P, 3, 1}, "proj.query");
    c.linear(w.proj_linear_w, w.proj_linear_b, {P, D}, "proj.linear");
    c.norm(w.qformer_norm_w, w.qformer_norm_b, P, "proj.qformer.final_norm");
    // The loop ends at the first failed lookup and a block is stored only when complete, so after
    // success proj_blocks holds one entry per projector layer, in order.
    for (int i = 0; c.ok && i < hp.prj_n_layers; ++i) {
        GraniteProjBlock b;
        c.linear(b.self_q_w, b.self_q_b, {P, P}, "proj.qformer.blocks.%d.self_attn.q", i);
        c.linear(b.self_k_w, b.self_k_b, {P, P}, "proj.qformer.blocks.%d.self_attn.k", i);
        c.linear(b.self_v_w, b.self_v_b, {P, P}, "proj.qformer.blocks.%d.self_attn.v", i);
        c.linear(b.self_out_w, b.self_out_b, {P, P}, "proj.qformer.blocks.%d.self_attn.out", i);
        c.norm(b.self_norm_w, b.self_norm_b, P, "proj.qformer.blocks.%d.norm_self_attn", i);
        c.linear(b.cross_q_w, b.cross_q_b, {P, P}, "proj.qformer.blocks.%d.cross_attn.q", i);
        // Cross-attention keys and values read encoder frames of width W and map them to P; the
        // query and output weights stay at P on both sides.
        c.linear(b.cross_k_w, b.cross_k_b, {W, P}, "proj.qformer.blocks.%d.cross_attn.k", i);
        c.linear(b.cross_v_w, b.cross_v_b, {W, P}, "proj.qformer.blocks.%d.cross_attn.v", i);
        c.linear(b.cross_out_w, b.cross_out_b, {P, P}, "proj.qformer.blocks.%d.cross_attn.out", i);
        c.norm(b.cross_norm_w, b.cross_norm_b, P, "proj.qformer.blocks.%d.norm_cross_attn", i);
        c.linear(b.ffn_up_w, b.ffn_up_b, {P, Q}, "proj.qformer.blocks.%d.ffn.up", i);
        c.linear(b.ffn_down_w, b.ffn_down_b, {Q, P}, "proj.qformer.blocks.%d.ffn.down", i);
        c.norm(b.ffn_norm_w, b.ffn_norm_b, P, "proj.qformer.blocks.%d.norm_ffn", i);
        if (c.ok) w.proj_blocks.push_back(b);
    }

    w.token_embd = c.matrix({D, V}, "dec.token_embd.weight");
    granite_common::catalog_lm_layers(c, D, F, Qd, KVd, hp.dec_n_layers, true, w.dec_blocks);
    w.output_norm = c.vec({D}, "dec.output_norm.weight");
    // With tied embeddings output stays null, which is what makes output_head fall back to
    // token_embd.
    if (!hp.dec_tie_word_embeddings) {
        w.output = c.matrix({D, V}, "dec.output.weight");
    }
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::granite
