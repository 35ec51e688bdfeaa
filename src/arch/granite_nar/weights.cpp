#include "arch/granite_nar/weights.h"

#include "core/model/weight_catalog.h"
#include "nn/granite/catalog.h"

namespace vocrit::granite_nar {
namespace {

const std::vector<ggml_type> & table_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
    return t;
}

}  // namespace

vocrit_status build_granite_nar_weights(ggml_context * ctx, const GraniteNarHParams & hp, GraniteNarWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    w = GraniteNarWeights{};
    const int64_t E = hp.enc_hidden, Hh = int64_t{hp.enc_n_heads} * hp.enc_head_dim, h = hp.enc_head_dim;
    const int64_t Ob = hp.enc_bpe_output_dim;
    const int64_t Em = E * hp.enc_feedforward_mult, K = hp.enc_conv_kernel_size, Ex = E * hp.enc_conv_expansion;
    const int64_t M = hp.enc_max_pos_emb, P = hp.prj_hidden, Pr = P * hp.prj_mlp_ratio, G = hp.prj_encoder_dim;
    const int64_t N = hp.prj_num_encoder_layers, Wb = hp.prj_block_size;
    const int64_t q = hp.prj_downsample_rate > 0 ? Wb / hp.prj_downsample_rate : 0;
    const int64_t D = hp.dec_hidden, F = hp.dec_intermediate, hd = hp.dec_head_dim, V = hp.dec_vocab_size;
    const int64_t Qd = int64_t{hp.dec_n_heads} * hd, KVd = int64_t{hp.dec_n_kv_heads} * hd;
    weights::Catalog c(ctx, "granite_nar");
    granite_common::catalog_encoder_head(c, hp.enc_input_dim, E, hp.enc_output_dim, w.input_linear_w, w.input_linear_b,
                                         w.ctc);
    if (Ob > 0) {
        w.ctc_bpe_w = c.matrix({E, Ob}, "enc.ctc_bpe.weight");
        w.ctc_bpe_b = c.vec({Ob}, "enc.ctc_bpe.bias");
    }
    const granite_common::EncBlockSizes sizes{E, Hh, h, Em, K, Ex, M};
    granite_common::catalog_encoder_blocks(c, {"_", "up", "down", "norm_post", false}, sizes, hp.enc_n_layers,
                                           w.enc_blocks);
    w.layer_projector_w = c.matrix({G * N, P}, "prj.layer_projector.weight");
    w.layer_projector_b = c.vec({P}, "prj.layer_projector.bias");
    w.out_norm_w = c.vec({P}, "prj.out_norm.weight");
    w.out_norm_b = c.vec({P}, "prj.out_norm.bias");
    w.out_linear_w = c.matrix({P, hp.prj_llm_dim}, "prj.out_linear.weight");
    w.out_linear_b = c.vec({hp.prj_llm_dim}, "prj.out_linear.bias");
    w.query = c.get(table_types(), {P, q, 1}, "prj.query");
    w.window_positions = c.get(table_types(), {P, Wb, 1}, "prj.window_positions");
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
        b.norm_attn_w = c.vec({P}, "prj.blocks.%d.norm_attn.weight", i);
        b.norm_attn_b = c.vec({P}, "prj.blocks.%d.norm_attn.bias", i);
        b.q_w = c.matrix({P, P}, "prj.blocks.%d.cross_attn_q.weight", i);
        b.q_b = c.vec({P}, "prj.blocks.%d.cross_attn_q.bias", i);
        b.k_w = c.matrix({P, P}, "prj.blocks.%d.cross_attn_k.weight", i);
        b.k_b = c.vec({P}, "prj.blocks.%d.cross_attn_k.bias", i);
        b.v_w = c.matrix({P, P}, "prj.blocks.%d.cross_attn_v.weight", i);
        b.v_b = c.vec({P}, "prj.blocks.%d.cross_attn_v.bias", i);
        b.o_w = c.matrix({P, P}, "prj.blocks.%d.cross_attn_o.weight", i);
        b.o_b = c.vec({P}, "prj.blocks.%d.cross_attn_o.bias", i);
        b.norm_ffn_w = c.vec({P}, "prj.blocks.%d.norm_ffn.weight", i);
        b.norm_ffn_b = c.vec({P}, "prj.blocks.%d.norm_ffn.bias", i);
        b.fc1_w = c.matrix({P, Pr}, "prj.blocks.%d.ffn_fc1.weight", i);
        b.fc1_b = c.vec({Pr}, "prj.blocks.%d.ffn_fc1.bias", i);
        b.fc2_w = c.matrix({Pr, P}, "prj.blocks.%d.ffn_fc2.weight", i);
        b.fc2_b = c.vec({P}, "prj.blocks.%d.ffn_fc2.bias", i);
        if (c.ok) w.proj_blocks.push_back(b);
    }
    w.token_embd = c.matrix({D, V}, "dec.token_embd.weight");
    granite_common::catalog_lm_layers(c, D, F, Qd, KVd, hp.dec_n_layers, false, w.dec_blocks);
    w.output_norm = c.vec({D}, "dec.output_norm.weight");
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::granite_nar
