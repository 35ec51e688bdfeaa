#include "arch/gigaam/weights.h"

#include "core/model/weight_catalog.h"

namespace vocrit::gigaam {
namespace {

using weights::Catalog;

void find_block(Catalog & c, const GigaamHParams & hp, int i, GigaamBlock & b) {
    const int64_t D = hp.d_model, F = hp.d_ff, K = hp.conv_kernel;
    b.norm_ff1_w = c.vec({D}, "enc.blocks.%d.norm_ff1.weight", i);
    b.norm_ff1_b = c.vec({D}, "enc.blocks.%d.norm_ff1.bias", i);
    b.ff1_linear1_w = c.matrix({D, F}, "enc.blocks.%d.ff1.linear1.weight", i);
    b.ff1_linear1_b = c.vec({F}, "enc.blocks.%d.ff1.linear1.bias", i);
    b.ff1_linear2_w = c.matrix({F, D}, "enc.blocks.%d.ff1.linear2.weight", i);
    b.ff1_linear2_b = c.vec({D}, "enc.blocks.%d.ff1.linear2.bias", i);
    b.norm_conv_w = c.vec({D}, "enc.blocks.%d.norm_conv.weight", i);
    b.norm_conv_b = c.vec({D}, "enc.blocks.%d.norm_conv.bias", i);
    b.conv_pointwise1_w = c.kernel({1, D, 2 * D}, "enc.blocks.%d.conv.pointwise1.weight", i);
    b.conv_pointwise1_b = c.vec({2 * D}, "enc.blocks.%d.conv.pointwise1.bias", i);
    b.conv_depthwise_w = c.kernel({K, 1, D}, "enc.blocks.%d.conv.depthwise.weight", i);
    b.conv_depthwise_b = c.vec({D}, "enc.blocks.%d.conv.depthwise.bias", i);
    b.conv_ln_w = c.vec({D}, "enc.blocks.%d.conv.ln.weight", i);
    b.conv_ln_b = c.vec({D}, "enc.blocks.%d.conv.ln.bias", i);
    b.conv_pointwise2_w = c.kernel({1, D, D}, "enc.blocks.%d.conv.pointwise2.weight", i);
    b.conv_pointwise2_b = c.vec({D}, "enc.blocks.%d.conv.pointwise2.bias", i);
    b.norm_attn_w = c.vec({D}, "enc.blocks.%d.norm_attn.weight", i);
    b.norm_attn_b = c.vec({D}, "enc.blocks.%d.norm_attn.bias", i);
    b.attn_linear_q_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_q.weight", i);
    b.attn_linear_q_b = c.vec({D}, "enc.blocks.%d.attn.linear_q.bias", i);
    b.attn_linear_k_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_k.weight", i);
    b.attn_linear_k_b = c.vec({D}, "enc.blocks.%d.attn.linear_k.bias", i);
    b.attn_linear_v_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_v.weight", i);
    b.attn_linear_v_b = c.vec({D}, "enc.blocks.%d.attn.linear_v.bias", i);
    b.attn_linear_out_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_out.weight", i);
    b.attn_linear_out_b = c.vec({D}, "enc.blocks.%d.attn.linear_out.bias", i);
    b.norm_ff2_w = c.vec({D}, "enc.blocks.%d.norm_ff2.weight", i);
    b.norm_ff2_b = c.vec({D}, "enc.blocks.%d.norm_ff2.bias", i);
    b.ff2_linear1_w = c.matrix({D, F}, "enc.blocks.%d.ff2.linear1.weight", i);
    b.ff2_linear1_b = c.vec({F}, "enc.blocks.%d.ff2.linear1.bias", i);
    b.ff2_linear2_w = c.matrix({F, D}, "enc.blocks.%d.ff2.linear2.weight", i);
    b.ff2_linear2_b = c.vec({D}, "enc.blocks.%d.ff2.linear2.bias", i);
    b.norm_out_w = c.vec({D}, "enc.blocks.%d.norm_out.weight", i);
    b.norm_out_b = c.vec({D}, "enc.blocks.%d.norm_out.bias", i);
}

}  // namespace

vocrit_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    Catalog c(ctx, "gigaam");
    const int64_t D = hp.d_model, S = hp.subs_kernel_size, I = hp.feat_in, M = hp.num_mels;
    const int64_t B = hp.n_fft / 2 + 1;
    w.mel_filterbank = c.vec({B, M}, "frontend.mel_filterbank");
    w.window = c.vec({hp.win_length}, "frontend.window");
    w.pre_conv0_w = c.kernel({S, I, D}, "enc.pre_encode.conv.0.weight");
    w.pre_conv0_b = c.vec({D}, "enc.pre_encode.conv.0.bias");
    w.pre_conv2_w = c.kernel({S, D, D}, "enc.pre_encode.conv.2.weight");
    w.pre_conv2_b = c.vec({D}, "enc.pre_encode.conv.2.bias");
    // Grown entry by entry: a count the file does not back ends at its first missing
    // tensor instead of sizing a vector from it.
    w.blocks.clear();
    for (int i = 0; i < hp.n_layers && c.ok; ++i) {
        w.blocks.emplace_back();
        find_block(c, hp, i, w.blocks.back());
    }
    if (hp.is_ctc) {
        const int64_t N = hp.head_num_classes;
        w.ctc_w = c.kernel({1, D, N}, "head.ctc.weight");
        w.ctc_b = c.vec({N}, "head.ctc.bias");
    } else {
        const int64_t P = hp.pred_hidden, V = hp.pred_vocab, J = hp.joint_hidden, C = hp.joint_num_classes;
        w.predictor.embed = c.matrix({P, V}, "pred.embed.weight");
        w.predictor.layers.clear();
        for (int l = 0; l < hp.pred_n_layers && c.ok; ++l) {
            GigaamPredictor::LstmLayer & layer = w.predictor.layers.emplace_back();
            layer.Wx = c.matrix({P, 4 * P}, "pred.lstm.%d.Wx", l);
            layer.Wh = c.matrix({P, 4 * P}, "pred.lstm.%d.Wh", l);
            layer.bias = c.vec({4 * P}, "pred.lstm.%d.bias", l);
        }
        w.joint_enc_w = c.matrix({D, J}, "joint.enc.weight");
        w.joint_enc_b = c.vec({J}, "joint.enc.bias");
        w.joint_pred_w = c.matrix({P, J}, "joint.pred.weight");
        w.joint_pred_b = c.vec({J}, "joint.pred.bias");
        w.joint_out_w = c.matrix({J, C}, "joint.out.weight");
        w.joint_out_b = c.vec({C}, "joint.out.bias");
    }
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::gigaam
