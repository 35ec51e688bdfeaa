#include "arch/granite5_ctc/weights.h"

#include "core/model/weight_catalog.h"

namespace vocrit::granite5_ctc {

vocrit_status build_granite5_ctc_weights(ggml_context * ctx, const Granite5CtcHParams & hp, Granite5CtcWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    w = Granite5CtcWeights{};
    const int64_t E = hp.hidden, Hh = int64_t{hp.n_heads} * hp.head_dim, h = hp.head_dim;
    const int64_t I = hp.input_dim, O = hp.output_dim, F = hp.intermediate;
    const int64_t K = hp.conv_kernel_size, Ex = E * hp.conv_expansion, M = hp.max_pos_emb;
    weights::Catalog c(ctx, "granite5_ctc");
    w.input_linear_w = c.matrix({I, E}, "enc.input_linear.weight");
    w.input_linear_b = c.vec({E}, "enc.input_linear.bias");
    w.ctc.proj_w = c.matrix({E, O}, "enc.ctc_proj.weight");
    w.ctc.proj_b = c.vec({O}, "enc.ctc_proj.bias");
    w.ctc.bypass_w = c.matrix({O, E}, "enc.ctc_bypass.weight");
    w.ctc.bypass_b = c.vec({E}, "enc.ctc_bypass.bias");
    // Grown block by block: a block count far beyond the file's tensors stops at the first
    // missing one.
    for (int i = 0; c.ok && i < hp.n_layers; ++i) {
        Granite5CtcEncBlock b;
        b.ff1_norm_w = c.vec({E}, "enc.blocks.%d.norm_ff1.weight", i);
        b.ff1_norm_b = c.vec({E}, "enc.blocks.%d.norm_ff1.bias", i);
        b.ff1_up_w = c.matrix({E, F}, "enc.blocks.%d.ff1.linear1.weight", i);
        b.ff1_up_b = c.vec({F}, "enc.blocks.%d.ff1.linear1.bias", i);
        b.ff1_down_w = c.matrix({F, E}, "enc.blocks.%d.ff1.linear2.weight", i);
        b.ff1_down_b = c.vec({E}, "enc.blocks.%d.ff1.linear2.bias", i);
        b.attn_norm_w = c.vec({E}, "enc.blocks.%d.norm_attn.weight", i);
        b.attn_norm_b = c.vec({E}, "enc.blocks.%d.norm_attn.bias", i);
        b.attn_q_w = c.matrix({E, Hh}, "enc.blocks.%d.attn.q.weight", i);
        b.attn_kv_w = c.matrix({E, 2 * Hh}, "enc.blocks.%d.attn.kv.weight", i);
        b.attn_out_w = c.matrix({Hh, E}, "enc.blocks.%d.attn.out.weight", i);
        b.attn_out_b = c.vec({E}, "enc.blocks.%d.attn.out.bias", i);
        b.attn_rel_pos = c.matrix({h, 2 * M + 1}, "enc.blocks.%d.attn.rel_pos_emb.weight", i);
        b.conv_norm_w = c.vec({E}, "enc.blocks.%d.norm_conv.weight", i);
        b.conv_norm_b = c.vec({E}, "enc.blocks.%d.norm_conv.bias", i);
        b.conv_pw1_w = c.matrix({E, 2 * Ex}, "enc.blocks.%d.conv.pointwise1.weight", i);
        b.conv_pw1_b = c.vec({2 * Ex}, "enc.blocks.%d.conv.pointwise1.bias", i);
        b.conv_dw_w = c.kernel({K, 1, Ex}, "enc.blocks.%d.conv.depthwise.weight", i);
        b.bn_w = c.vec({Ex}, "enc.blocks.%d.conv.bn.weight", i);
        b.bn_b = c.vec({Ex}, "enc.blocks.%d.conv.bn.bias", i);
        b.bn_mean = c.vec({Ex}, "enc.blocks.%d.conv.bn.running_mean", i);
        b.bn_var = c.vec({Ex}, "enc.blocks.%d.conv.bn.running_var", i);
        b.conv_pw2_w = c.matrix({Ex, E}, "enc.blocks.%d.conv.pointwise2.weight", i);
        b.conv_pw2_b = c.vec({E}, "enc.blocks.%d.conv.pointwise2.bias", i);
        b.ff2_norm_w = c.vec({E}, "enc.blocks.%d.norm_ff2.weight", i);
        b.ff2_norm_b = c.vec({E}, "enc.blocks.%d.norm_ff2.bias", i);
        b.ff2_up_w = c.matrix({E, F}, "enc.blocks.%d.ff2.linear1.weight", i);
        b.ff2_up_b = c.vec({F}, "enc.blocks.%d.ff2.linear1.bias", i);
        b.ff2_down_w = c.matrix({F, E}, "enc.blocks.%d.ff2.linear2.weight", i);
        b.ff2_down_b = c.vec({E}, "enc.blocks.%d.ff2.linear2.bias", i);
        b.post_norm_w = c.vec({E}, "enc.blocks.%d.norm_out.weight", i);
        b.post_norm_b = c.vec({E}, "enc.blocks.%d.norm_out.bias", i);
        if (c.ok) w.blocks.push_back(b);
    }
    w.mel_filterbank = c.vec({int64_t{hp.n_fft} / 2 + 1, hp.num_mels}, "frontend.mel_filterbank");
    w.window = c.vec({hp.win_length}, "frontend.window");
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::granite5_ctc
