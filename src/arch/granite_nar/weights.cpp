/*
 * Looks up the tensors of a granite_nar model by name in its ggml context and checks each against
 * the shape the hyper-parameters imply. The sizes are worked out first, then one catalogue object
 * serves the encoder, the projector and the language model in that order. Its ok flag gathers the
 * outcome of the lookups, stops the loops early and decides the status at the end.
 */
#include "arch/granite_nar/weights.h"

#include "core/model/weight_catalog.h"
#include "nn/granite/catalog.h"

namespace vocrit::granite_nar {
namespace {

// The element types accepted for the projector's two position-like tables, query and
// window_positions: float types, no quantised ones.
const std::vector<ggml_type> & table_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
    return t;
}

}  // namespace

vocrit_status build_granite_nar_weights(ggml_context * ctx, const GraniteNarHParams & hp, GraniteNarWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Starting from an empty record keeps a second call from appending to the vectors of the
    // first, and leaves the BPE pointers null when Ob is 0.
    w = GraniteNarWeights{};
    const int64_t E = hp.enc_hidden, Hh = int64_t{hp.enc_n_heads} * hp.enc_head_dim, h = hp.enc_head_dim;
    const int64_t Ob = hp.enc_bpe_output_dim;
    const int64_t Em = E * hp.enc_feedforward_mult, K = hp.enc_conv_kernel_size, Ex = E * hp.enc_conv_expansion;
    const int64_t M = hp.enc_max_pos_emb, P = hp.prj_hidden, Pr = P * hp.prj_mlp_ratio, G = hp.prj_encoder_dim;
    const int64_t N = hp.prj_num_encoder_layers, Wb = hp.prj_block_size;
    // Queries per window, rounded down: a block of 15 with rate 5 gives 3. A rate of 0 gives 0
    // instead of a division by zero.
    const int64_t q = hp.prj_downsample_rate > 0 ? Wb / hp.prj_downsample_rate : 0;
    const int64_t D = hp.dec_hidden, F = hp.dec_intermediate, hd = hp.dec_head_dim, V = hp.dec_vocab_size;
    const int64_t Qd = int64_t{hp.dec_n_heads} * hd, KVd = int64_t{hp.dec_n_kv_heads} * hd;
    weights::Catalog c(ctx, "granite_nar");
    granite_common::catalog_encoder_head(c, hp.enc_input_dim, E, hp.enc_output_dim, w.input_linear_w, w.input_linear_b,
                                         w.ctc);
    if (Ob > 0) {
        c.linear(w.ctc_bpe_w, w.ctc_bpe_b, {E, Ob}, "enc.ctc_bpe");
    }
    const granite_common::EncBlockSizes sizes{E, Hh, h, Em, K, Ex, M};
    granite_common::catalog_encoder_blocks(c, {"_", "up", "down", "norm_post", false}, sizes, hp.enc_n_layers,
                                           w.enc_blocks);
    c.linear(w.layer_projector_w, w.layer_projector_b, {G * N, P}, "prj.layer_projector");
    c.norm(w.out_norm_w, w.out_norm_b, P, "prj.out_norm");
    c.linear(w.out_linear_w, w.out_linear_b, {P, hp.prj_llm_dim}, "prj.out_linear");
    w.query = c.get(table_types(), {P, q, 1}, "prj.query");
    w.window_positions = c.get(table_types(), {P, Wb, 1}, "prj.window_positions");
    // Weight and bias are appended together or not at all, so both vectors keep the same length.
    for (int j = 0; c.ok && j < hp.prj_num_encoder_layers; ++j) {
        ggml_tensor * nw = c.vec({G}, "prj.layer_norms.%d.weight", j);
        ggml_tensor * nb = c.vec({G}, "prj.layer_norms.%d.bias", j);
        if (c.ok) {
            w.layer_norm_w.push_back(nw);
            w.layer_norm_b.push_back(nb);
        }
    }
    for (int i = 0; c.ok && i < hp.prj_n_layers; ++i) {
        GraniteNarProjBlock b;
        c.norm(b.norm_attn_w, b.norm_attn_b, P, "prj.blocks.%d.norm_attn", i);
        c.linear(b.q_w, b.q_b, {P, P}, "prj.blocks.%d.cross_attn_q", i);
        c.linear(b.k_w, b.k_b, {P, P}, "prj.blocks.%d.cross_attn_k", i);
        c.linear(b.v_w, b.v_b, {P, P}, "prj.blocks.%d.cross_attn_v", i);
        c.linear(b.o_w, b.o_b, {P, P}, "prj.blocks.%d.cross_attn_o", i);
        c.norm(b.norm_ffn_w, b.norm_ffn_b, P, "prj.blocks.%d.norm_ffn", i);
        c.linear(b.fc1_w, b.fc1_b, {P, Pr}, "prj.blocks.%d.ffn_fc1", i);
        c.linear(b.fc2_w, b.fc2_b, {Pr, P}, "prj.blocks.%d.ffn_fc2", i);
        // A block is kept only when every lookup so far succeeded.
        if (c.ok) w.proj_blocks.push_back(b);
    }
    w.token_embd = c.matrix({D, V}, "dec.token_embd.weight");
    granite_common::catalog_lm_layers(c, D, F, Qd, KVd, hp.dec_n_layers, false, w.dec_blocks);
    w.output_norm = c.vec({D}, "dec.output_norm.weight");
    // After a failure w may be partly filled, so the status must be checked before the record is
    // used.
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::granite_nar
