/*
 * Looks up the tensors of a GigaAM model by name and expected shape in a ggml context and stores
 * the pointers in the weights record. One catalogue object carries a success flag through the
 * whole pass, so single lookups are not tested and the flag decides the result at the end. The
 * frontend and subsampling tensors come first, then the encoder blocks, then either the CTC head
 * or the predictor and joint.
 */
#include "arch/gigaam/weights.h"

#include "core/model/weight_catalog.h"

namespace vocrit::gigaam {
namespace {

using weights::Catalog;

void find_block(Catalog & c, const GigaamHParams & hp, int i, GigaamBlock & b) {
    const int64_t D = hp.d_model, F = hp.d_ff, K = hp.conv_kernel;
    conformer::find_ff1(c, D, F, i, b);
    c.norm(b.norm_conv_w, b.norm_conv_b, D, "enc.blocks.%d.norm_conv", i);
    // The output is twice as wide as pointwise2's input: in a conformer convolution a gated linear
    // unit halves the channels in between.
    c.conv(b.conv_pointwise1_w, b.conv_pointwise1_b, {1, D, 2 * D}, "enc.blocks.%d.conv.pointwise1", i);
    // The middle dimension is 1 because a depthwise kernel sees a single input channel.
    c.conv(b.conv_depthwise_w, b.conv_depthwise_b, {K, 1, D}, "enc.blocks.%d.conv.depthwise", i);
    c.norm(b.conv_ln_w, b.conv_ln_b, D, "enc.blocks.%d.conv.ln", i);
    c.conv(b.conv_pointwise2_w, b.conv_pointwise2_b, {1, D, D}, "enc.blocks.%d.conv.pointwise2", i);
    c.norm(b.norm_attn_w, b.norm_attn_b, D, "enc.blocks.%d.norm_attn", i);
    c.linear(b.attn_linear_q_w, b.attn_linear_q_b, {D, D}, "enc.blocks.%d.attn.linear_q", i);
    c.linear(b.attn_linear_k_w, b.attn_linear_k_b, {D, D}, "enc.blocks.%d.attn.linear_k", i);
    c.linear(b.attn_linear_v_w, b.attn_linear_v_b, {D, D}, "enc.blocks.%d.attn.linear_v", i);
    c.linear(b.attn_linear_out_w, b.attn_linear_out_b, {D, D}, "enc.blocks.%d.attn.linear_out", i);
    conformer::find_ff2_and_out(c, D, F, i, b);
}

}  // namespace

vocrit_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    Catalog c(ctx, "gigaam");
    const int64_t D = hp.d_model, S = hp.subs_kernel_size, I = hp.feat_in, M = hp.num_mels;
    // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins, so 400 samples give 201.
    const int64_t B = hp.n_fft / 2 + 1;
    w.mel_filterbank = c.vec({B, M}, "frontend.mel_filterbank");
    w.window = c.vec({hp.win_length}, "frontend.window");
    c.conv(w.pre_conv0_w, w.pre_conv0_b, {S, I, D}, "enc.pre_encode.conv.0");
    c.conv(w.pre_conv2_w, w.pre_conv2_b, {S, D, D}, "enc.pre_encode.conv.2");
    // Grown entry by entry: a count the file does not back ends at its first missing
    // tensor instead of sizing a vector from it.
    w.blocks.clear();
    for (int i = 0; i < hp.n_layers && c.ok; ++i) {
        w.blocks.emplace_back();
        // The reference is used up before the next emplace_back, which may move the blocks.
        find_block(c, hp, i, w.blocks.back());
    }
    if (hp.is_ctc) {
        const int64_t N = hp.head_num_classes;
        c.conv(w.ctc_w, w.ctc_b, {1, D, N}, "head.ctc");
    } else {
        const int64_t P = hp.pred_hidden, V = hp.pred_vocab, J = hp.joint_hidden, C = hp.joint_num_classes;
        w.predictor.embed = c.matrix({P, V}, "pred.embed.weight");
        w.predictor.layers.clear();
        conformer::find_lstm_layers(c, P, hp.pred_n_layers, w.predictor.layers);
        conformer::find_joint(c, D, P, J, C, w);
    }
    // On failure w can hold a partial set of pointers, so use it only after VOCRIT_OK.
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::gigaam
