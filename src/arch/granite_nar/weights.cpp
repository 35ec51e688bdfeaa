#include "arch/granite_nar/weights.h"

#include "core/model/weight_catalog.h"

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
    const int64_t I = hp.enc_input_dim, O = hp.enc_output_dim, Ob = hp.enc_bpe_output_dim;
    const int64_t Em = E * hp.enc_feedforward_mult, K = hp.enc_conv_kernel_size, Ex = E * hp.enc_conv_expansion;
    const int64_t M = hp.enc_max_pos_emb, P = hp.prj_hidden, Pr = P * hp.prj_mlp_ratio, G = hp.prj_encoder_dim;
    const int64_t N = hp.prj_num_encoder_layers, Wb = hp.prj_block_size;
    const int64_t q = hp.prj_downsample_rate > 0 ? Wb / hp.prj_downsample_rate : 0;
    const int64_t D = hp.dec_hidden, F = hp.dec_intermediate, hd = hp.dec_head_dim, V = hp.dec_vocab_size;
    const int64_t Qd = int64_t{hp.dec_n_heads} * hd, KVd = int64_t{hp.dec_n_kv_heads} * hd;
    weights::Catalog c(ctx, "granite_nar");
    w.input_linear_w = c.matrix({I, E}, "enc.input_linear.weight");
    w.input_linear_b = c.vec({E}, "enc.input_linear.bias");
    w.ctc.proj_w = c.matrix({E, O}, "enc.ctc_proj.weight");
    w.ctc.proj_b = c.vec({O}, "enc.ctc_proj.bias");
    w.ctc.bypass_w = c.matrix({O, E}, "enc.ctc_bypass.weight");
    w.ctc.bypass_b = c.vec({E}, "enc.ctc_bypass.bias");
    if (Ob > 0) {
        w.ctc_bpe_w = c.matrix({E, Ob}, "enc.ctc_bpe.weight");
        w.ctc_bpe_b = c.vec({Ob}, "enc.ctc_bpe.bias");
    }
    for (int i = 0; c.ok && i < hp.enc_n_layers; ++i) {
        GraniteNarEncBlock b;
        b.ff1_norm_w = c.vec({E}, "enc.blocks.%d.norm_ff1.weight", i);
        b.ff1_norm_b = c.vec({E}, "enc.blocks.%d.norm_ff1.bias", i);
        b.ff1_up_w = c.matrix({E, Em}, "enc.blocks.%d.ff1_up.weight", i);
        b.ff1_up_b = c.vec({Em}, "enc.blocks.%d.ff1_up.bias", i);
        b.ff1_down_w = c.matrix({Em, E}, "enc.blocks.%d.ff1_down.weight", i);
        b.ff1_down_b = c.vec({E}, "enc.blocks.%d.ff1_down.bias", i);
        b.attn_norm_w = c.vec({E}, "enc.blocks.%d.norm_attn.weight", i);
        b.attn_norm_b = c.vec({E}, "enc.blocks.%d.norm_attn.bias", i);
        b.attn_q_w = c.matrix({E, Hh}, "enc.blocks.%d.attn_q.weight", i);
        b.attn_kv_w = c.matrix({E, 2 * Hh}, "enc.blocks.%d.attn_kv.weight", i);
        b.attn_out_w = c.matrix({Hh, E}, "enc.blocks.%d.attn_out.weight", i);
        b.attn_out_b = c.vec({E}, "enc.blocks.%d.attn_out.bias", i);
        b.attn_rel_pos = c.matrix({h, 2 * M + 1}, "enc.blocks.%d.attn_rel_pos_emb.weight", i);
        b.conv_norm_w = c.vec({E}, "enc.blocks.%d.norm_conv.weight", i);
        b.conv_norm_b = c.vec({E}, "enc.blocks.%d.norm_conv.bias", i);
        b.conv_pw1_w = c.kernel({1, E, 2 * Ex}, "enc.blocks.%d.conv_pointwise1.weight", i);
        b.conv_pw1_b = c.vec({2 * Ex}, "enc.blocks.%d.conv_pointwise1.bias", i);
        b.conv_dw_w = c.kernel({K, 1, Ex}, "enc.blocks.%d.conv_depthwise.weight", i);
        b.bn_w = c.vec({Ex}, "enc.blocks.%d.conv_bn.weight", i);
        b.bn_b = c.vec({Ex}, "enc.blocks.%d.conv_bn.bias", i);
        b.bn_mean = c.vec({Ex}, "enc.blocks.%d.conv_bn.running_mean", i);
        b.bn_var = c.vec({Ex}, "enc.blocks.%d.conv_bn.running_var", i);
        b.conv_pw2_w = c.kernel({1, Ex, E}, "enc.blocks.%d.conv_pointwise2.weight", i);
        b.conv_pw2_b = c.vec({E}, "enc.blocks.%d.conv_pointwise2.bias", i);
        b.ff2_norm_w = c.vec({E}, "enc.blocks.%d.norm_ff2.weight", i);
        b.ff2_norm_b = c.vec({E}, "enc.blocks.%d.norm_ff2.bias", i);
        b.ff2_up_w = c.matrix({E, Em}, "enc.blocks.%d.ff2_up.weight", i);
        b.ff2_up_b = c.vec({Em}, "enc.blocks.%d.ff2_up.bias", i);
        b.ff2_down_w = c.matrix({Em, E}, "enc.blocks.%d.ff2_down.weight", i);
        b.ff2_down_b = c.vec({E}, "enc.blocks.%d.ff2_down.bias", i);
        b.post_norm_w = c.vec({E}, "enc.blocks.%d.norm_post.weight", i);
        b.post_norm_b = c.vec({E}, "enc.blocks.%d.norm_post.bias", i);
        if (c.ok) w.enc_blocks.push_back(b);
    }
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
    for (int i = 0; c.ok && i < hp.dec_n_layers; ++i) {
        GraniteNarDecBlock b;
        b.attn_norm = c.vec({D}, "dec.blocks.%d.norm_attn.weight", i);
        b.ffn_norm = c.vec({D}, "dec.blocks.%d.norm_ffn.weight", i);
        b.q = c.matrix({D, Qd}, "dec.blocks.%d.attn.q.weight", i);
        b.k = c.matrix({D, KVd}, "dec.blocks.%d.attn.k.weight", i);
        b.v = c.matrix({D, KVd}, "dec.blocks.%d.attn.v.weight", i);
        b.o = c.matrix({Qd, D}, "dec.blocks.%d.attn.o.weight", i);
        b.gate = c.matrix({D, F}, "dec.blocks.%d.ffn.gate.weight", i);
        b.up = c.matrix({D, F}, "dec.blocks.%d.ffn.up.weight", i);
        b.down = c.matrix({F, D}, "dec.blocks.%d.ffn.down.weight", i);
        if (c.ok) w.dec_blocks.push_back(b);
    }
    w.output_norm = c.vec({D}, "dec.output_norm.weight");
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::granite_nar
