#include "arch/canary/weights.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/model/weight_catalog.h"

namespace vocrit::canary {
namespace {

constexpr const char * k_tag = "canary";

void find_block(weights::Catalog & c, const CanaryHParams & hp, int i, CanaryBlock & b) {
    const int64_t E = hp.enc_d_model, F = hp.enc_d_ff, H = hp.enc_n_heads, K = hp.conv_kernel;
    b.norm_ff1_w = c.vec({E}, "enc.blocks.%d.norm_ff1.weight", i);
    b.norm_ff1_b = c.vec({E}, "enc.blocks.%d.norm_ff1.bias", i);
    b.ff1_w1 = c.matrix({E, F}, "enc.blocks.%d.ff1.linear1.weight", i);
    b.ff1_b1 = c.vec({F}, "enc.blocks.%d.ff1.linear1.bias", i);
    b.ff1_w2 = c.matrix({F, E}, "enc.blocks.%d.ff1.linear2.weight", i);
    b.ff1_b2 = c.vec({E}, "enc.blocks.%d.ff1.linear2.bias", i);
    b.norm_attn_w = c.vec({E}, "enc.blocks.%d.norm_attn.weight", i);
    b.norm_attn_b = c.vec({E}, "enc.blocks.%d.norm_attn.bias", i);
    b.q_w = c.matrix({E, E}, "enc.blocks.%d.attn.linear_q.weight", i);
    b.q_b = c.vec({E}, "enc.blocks.%d.attn.linear_q.bias", i);
    b.k_w = c.matrix({E, E}, "enc.blocks.%d.attn.linear_k.weight", i);
    b.k_b = c.vec({E}, "enc.blocks.%d.attn.linear_k.bias", i);
    b.v_w = c.matrix({E, E}, "enc.blocks.%d.attn.linear_v.weight", i);
    b.v_b = c.vec({E}, "enc.blocks.%d.attn.linear_v.bias", i);
    b.out_w = c.matrix({E, E}, "enc.blocks.%d.attn.linear_out.weight", i);
    b.out_b = c.vec({E}, "enc.blocks.%d.attn.linear_out.bias", i);
    b.pos_w = c.matrix({E, E}, "enc.blocks.%d.attn.linear_pos.weight", i);
    b.pos_bias_u = c.vec({E / H, H}, "enc.blocks.%d.attn.pos_bias_u", i);
    b.pos_bias_v = c.vec({E / H, H}, "enc.blocks.%d.attn.pos_bias_v", i);
    b.norm_conv_w = c.vec({E}, "enc.blocks.%d.norm_conv.weight", i);
    b.norm_conv_b = c.vec({E}, "enc.blocks.%d.norm_conv.bias", i);
    b.pw1_w = c.kernel({1, E, 2 * E}, "enc.blocks.%d.conv.pointwise1.weight", i);
    b.pw1_b = c.vec({2 * E}, "enc.blocks.%d.conv.pointwise1.bias", i);
    b.dw_w = c.kernel({K, 1, E}, "enc.blocks.%d.conv.depthwise.weight", i);
    b.dw_b = c.vec({E}, "enc.blocks.%d.conv.depthwise.bias", i);
    b.pw2_w = c.kernel({1, E, E}, "enc.blocks.%d.conv.pointwise2.weight", i);
    b.pw2_b = c.vec({E}, "enc.blocks.%d.conv.pointwise2.bias", i);
    b.bn_w = c.vec({E}, "enc.blocks.%d.conv.bn.weight", i);
    b.bn_b = c.vec({E}, "enc.blocks.%d.conv.bn.bias", i);
    b.bn_mean = c.vec({E}, "enc.blocks.%d.conv.bn.running_mean", i);
    b.bn_var = c.vec({E}, "enc.blocks.%d.conv.bn.running_var", i);
    b.norm_ff2_w = c.vec({E}, "enc.blocks.%d.norm_ff2.weight", i);
    b.norm_ff2_b = c.vec({E}, "enc.blocks.%d.norm_ff2.bias", i);
    b.ff2_w1 = c.matrix({E, F}, "enc.blocks.%d.ff2.linear1.weight", i);
    b.ff2_b1 = c.vec({F}, "enc.blocks.%d.ff2.linear1.bias", i);
    b.ff2_w2 = c.matrix({F, E}, "enc.blocks.%d.ff2.linear2.weight", i);
    b.ff2_b2 = c.vec({E}, "enc.blocks.%d.ff2.linear2.bias", i);
    b.norm_out_w = c.vec({E}, "enc.blocks.%d.norm_out.weight", i);
    b.norm_out_b = c.vec({E}, "enc.blocks.%d.norm_out.bias", i);
}

void find_dec_block(weights::Catalog & c, const CanaryHParams & hp, int i, CanaryDecBlock & b) {
    const int64_t D = hp.dec_d_model, G = hp.dec_d_ff;
    b.norm1_w = c.vec({D}, "dec.layer.%d.norm1.weight", i);
    b.norm1_b = c.vec({D}, "dec.layer.%d.norm1.bias", i);
    b.sq_w = c.matrix({D, D}, "dec.layer.%d.self_attn.q.weight", i);
    b.sq_b = c.vec({D}, "dec.layer.%d.self_attn.q.bias", i);
    b.sk_w = c.matrix({D, D}, "dec.layer.%d.self_attn.k.weight", i);
    b.sk_b = c.vec({D}, "dec.layer.%d.self_attn.k.bias", i);
    b.sv_w = c.matrix({D, D}, "dec.layer.%d.self_attn.v.weight", i);
    b.sv_b = c.vec({D}, "dec.layer.%d.self_attn.v.bias", i);
    b.so_w = c.matrix({D, D}, "dec.layer.%d.self_attn.o.weight", i);
    b.so_b = c.vec({D}, "dec.layer.%d.self_attn.o.bias", i);
    b.norm2_w = c.vec({D}, "dec.layer.%d.norm2.weight", i);
    b.norm2_b = c.vec({D}, "dec.layer.%d.norm2.bias", i);
    b.cq_w = c.matrix({D, D}, "dec.layer.%d.cross_attn.q.weight", i);
    b.cq_b = c.vec({D}, "dec.layer.%d.cross_attn.q.bias", i);
    b.ck_w = c.matrix({D, D}, "dec.layer.%d.cross_attn.k.weight", i);
    b.ck_b = c.vec({D}, "dec.layer.%d.cross_attn.k.bias", i);
    b.cv_w = c.matrix({D, D}, "dec.layer.%d.cross_attn.v.weight", i);
    b.cv_b = c.vec({D}, "dec.layer.%d.cross_attn.v.bias", i);
    b.co_w = c.matrix({D, D}, "dec.layer.%d.cross_attn.o.weight", i);
    b.co_b = c.vec({D}, "dec.layer.%d.cross_attn.o.bias", i);
    b.norm3_w = c.vec({D}, "dec.layer.%d.norm3.weight", i);
    b.norm3_b = c.vec({D}, "dec.layer.%d.norm3.bias", i);
    b.up_w = c.matrix({D, G}, "dec.layer.%d.ffn.up.weight", i);
    b.up_b = c.vec({G}, "dec.layer.%d.ffn.up.bias", i);
    b.down_w = c.matrix({G, D}, "dec.layer.%d.ffn.down.weight", i);
    b.down_b = c.vec({D}, "dec.layer.%d.ffn.down.bias", i);
}

}  // namespace

vocrit_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w) {
    if (ctx == nullptr) return VOCRIT_ERR_INVALID_ARG;
    weights::Catalog c(ctx, k_tag);
    const int64_t Cs = hp.subsampling_channels, E = hp.enc_d_model, D = hp.dec_d_model, P = hp.max_position,
                  V = hp.vocab_size;
    const int64_t MS = hp.subsampling_factor > 0 ? hp.fe_num_mels / hp.subsampling_factor : 0;
    w.conv0_w = c.kernel({3, 3, 1, Cs}, "enc.pre_encode.conv.0.weight");
    w.conv0_b = c.vec({Cs}, "enc.pre_encode.conv.0.bias");
    w.conv2_w = c.kernel({3, 3, 1, Cs}, "enc.pre_encode.conv.2.weight");
    w.conv2_b = c.vec({Cs}, "enc.pre_encode.conv.2.bias");
    w.conv3_w = c.kernel({1, 1, Cs, Cs}, "enc.pre_encode.conv.3.weight");
    w.conv3_b = c.vec({Cs}, "enc.pre_encode.conv.3.bias");
    w.conv5_w = c.kernel({3, 3, 1, Cs}, "enc.pre_encode.conv.5.weight");
    w.conv5_b = c.vec({Cs}, "enc.pre_encode.conv.5.bias");
    w.conv6_w = c.kernel({1, 1, Cs, Cs}, "enc.pre_encode.conv.6.weight");
    w.conv6_b = c.vec({Cs}, "enc.pre_encode.conv.6.bias");
    w.pre_out_w = c.matrix({Cs * MS, E}, "enc.pre_encode.out.weight");
    w.pre_out_b = c.vec({E}, "enc.pre_encode.out.bias");
    w.blocks.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), CanaryBlock{});
    for (int i = 0; i < hp.enc_n_layers && c.ok; ++i) find_block(c, hp, i, w.blocks[static_cast<size_t>(i)]);
    if (hp.encoder_decoder_proj) {
        w.proj_w = c.matrix({E, D}, "enc.proj.weight");
        w.proj_b = c.vec({D}, "enc.proj.bias");
    }
    if (!c.ok) return VOCRIT_ERR_GGUF_LOAD;
    w.tok_emb = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.tok_emb == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "canary: missing tensor \"dec.embed.token.weight\"");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (w.tok_emb->ne[0] != D || w.tok_emb->ne[1] != V || w.tok_emb->ne[2] != 1 || w.tok_emb->ne[3] != 1) {
        log_msg(VOCRIT_LOG_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(w.tok_emb->ne[0]), static_cast<long long>(w.tok_emb->ne[1]),
                static_cast<long long>(D), static_cast<long long>(V));
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Any matrix type serves the lookup and the products; another (an integer type) would
    // abort ggml at the first run.
    {
        const auto & ok = weights::matrix_types();
        if (std::find(ok.begin(), ok.end(), w.tok_emb->type) == ok.end()) {
            log_msg(VOCRIT_LOG_ERROR, "canary: dec.embed.token.weight type %s is not a matrix type",
                    ggml_type_name(w.tok_emb->type));
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    w.pos_enc = c.vec({D, P}, "dec.embed.pos_enc");
    w.emb_norm_w = c.vec({D}, "dec.embed.norm.weight");
    w.emb_norm_b = c.vec({D}, "dec.embed.norm.bias");
    w.dec_blocks.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), CanaryDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && c.ok; ++i) find_dec_block(c, hp, i, w.dec_blocks[static_cast<size_t>(i)]);
    w.dec_norm_w = c.vec({D}, "dec.norm.weight");
    w.dec_norm_b = c.vec({D}, "dec.norm.bias");
    w.head_w = c.matrix({D, V}, "dec.head.weight");
    w.head_b = c.vec({V}, "dec.head.bias");
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

enc_dec::EncoderView encoder_view(const CanaryWeights & w) {
    enc_dec::EncoderView v;
    v.pre = {w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b, w.conv3_w,   w.conv3_b,
             w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, w.pre_out_w, w.pre_out_b};
    for (const CanaryBlock & b : w.blocks) {
        conformer::BlockView bv;
        bv.ff1_norm_w = b.norm_ff1_w;
        bv.ff1_norm_b = b.norm_ff1_b;
        bv.ff1_w1 = b.ff1_w1;
        bv.ff1_b1 = b.ff1_b1;
        bv.ff1_w2 = b.ff1_w2;
        bv.ff1_b2 = b.ff1_b2;
        bv.att_norm_w = b.norm_attn_w;
        bv.att_norm_b = b.norm_attn_b;
        bv.q_w = b.q_w;
        bv.q_b = b.q_b;
        bv.k_w = b.k_w;
        bv.k_b = b.k_b;
        bv.v_w = b.v_w;
        bv.v_b = b.v_b;
        bv.out_w = b.out_w;
        bv.out_b = b.out_b;
        bv.pos_w = b.pos_w;
        bv.pos_bias_u = b.pos_bias_u;
        bv.pos_bias_v = b.pos_bias_v;
        bv.conv_norm_w = b.norm_conv_w;
        bv.conv_norm_b = b.norm_conv_b;
        bv.pw1_w = b.pw1_w;
        bv.pw1_b = b.pw1_b;
        bv.dw_w = b.dw_w;
        bv.dw_b = b.dw_b;
        bv.pw2_w = b.pw2_w;
        bv.pw2_b = b.pw2_b;
        bv.bn_scale = b.bn_scale;
        bv.bn_shift = b.bn_shift;
        bv.ff2_norm_w = b.norm_ff2_w;
        bv.ff2_norm_b = b.norm_ff2_b;
        bv.ff2_w1 = b.ff2_w1;
        bv.ff2_b1 = b.ff2_b1;
        bv.ff2_w2 = b.ff2_w2;
        bv.ff2_b2 = b.ff2_b2;
        bv.out_norm_w = b.norm_out_w;
        bv.out_norm_b = b.norm_out_b;
        v.blocks.push_back(bv);
    }
    v.proj_w = w.proj_w;
    v.proj_b = w.proj_b;
    return v;
}

enc_dec::DecoderView decoder_view(const CanaryWeights & w, const CanaryHParams & hp) {
    enc_dec::DecoderView v;
    v.tag = "canary";
    v.style = enc_dec::Style::canary;
    v.d_model = hp.dec_d_model;
    v.n_heads = hp.dec_n_heads;
    v.relu = hp.activation == "relu";
    v.log_softmax = true;
    v.tok_emb = w.tok_emb;
    v.pos_emb = w.pos_enc;
    v.emb_norm_w = w.emb_norm_w;
    v.emb_norm_b = w.emb_norm_b;
    for (const CanaryDecBlock & b : w.dec_blocks) {
        enc_dec::DecoderLayerView l;
        l.norm1_w = b.norm1_w;
        l.norm1_b = b.norm1_b;
        l.self_q_w = b.sq_w;
        l.self_q_b = b.sq_b;
        l.self_k_w = b.sk_w;
        l.self_k_b = b.sk_b;
        l.self_v_w = b.sv_w;
        l.self_v_b = b.sv_b;
        l.self_o_w = b.so_w;
        l.self_o_b = b.so_b;
        l.norm2_w = b.norm2_w;
        l.norm2_b = b.norm2_b;
        l.cross_q_w = b.cq_w;
        l.cross_q_b = b.cq_b;
        l.cross_k_w = b.ck_w;
        l.cross_k_b = b.ck_b;
        l.cross_v_w = b.cv_w;
        l.cross_v_b = b.cv_b;
        l.cross_o_w = b.co_w;
        l.cross_o_b = b.co_b;
        l.norm3_w = b.norm3_w;
        l.norm3_b = b.norm3_b;
        l.up_w = b.up_w;
        l.up_b = b.up_b;
        l.down_w = b.down_w;
        l.down_b = b.down_b;
        v.layers.push_back(l);
    }
    v.final_norm_w = w.dec_norm_w;
    v.final_norm_b = w.dec_norm_b;
    v.head_w = w.head_w;
    v.head_b = w.head_b;
    return v;
}

}  // namespace vocrit::canary
