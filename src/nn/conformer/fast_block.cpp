/*
 * Carries a block's weights from the catalogue to the graph builder: find_fast_block fills the
 * slots, fold_block_batch_norms turns the batch-norm statistics into a scale and shift, and
 * fast_block_view copies the handles into the builder's view. The order matters, since a view
 * taken before the fold copies bn_scale and bn_shift while they are still null. fill_relpos_table
 * stands apart and computes the sinusoidal position rows in host memory.
 */
#include "nn/conformer/fast_block.h"

#include "nn/conformer/bn_fuse.h"

#include <cmath>
#include <utility>

#include "core/base/log.h"
#include "nn/conformer/bn_fold.h"

namespace vocrit::conformer {

bool find_fast_block(weights::Catalog & c, const FastBlockGeometry & g, int i, FastBlockSlots & b) {
    const int64_t D = g.d_model;
    const int64_t F = g.d_ff;
    // A head count below 1 is read as 1, which keeps D / H below from dividing by zero. D = 512
    // with H = 8 gives bias tables of [64, 8].
    const int64_t H = g.n_heads >= 1 ? g.n_heads : 1;
    const int64_t K = g.conv_kernel;
    find_ff1(c, D, F, i, b);
    c.norm(b.norm_attn_w, b.norm_attn_b, D, "enc.blocks.%d.norm_attn", i);
    c.linear(b.attn_q_w, b.attn_q_b, {D, D}, "enc.blocks.%d.attn.linear_q", i);
    c.linear(b.attn_k_w, b.attn_k_b, {D, D}, "enc.blocks.%d.attn.linear_k", i);
    c.linear(b.attn_v_w, b.attn_v_b, {D, D}, "enc.blocks.%d.attn.linear_v", i);
    c.linear(b.attn_out_w, b.attn_out_b, {D, D}, "enc.blocks.%d.attn.linear_out", i);
    b.attn_pos_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_pos.weight", i);
    b.pos_bias_u = c.vec({D / H, H}, "enc.blocks.%d.attn.pos_bias_u", i);
    b.pos_bias_v = c.vec({D / H, H}, "enc.blocks.%d.attn.pos_bias_v", i);
    c.norm(b.norm_conv_w, b.norm_conv_b, D, "enc.blocks.%d.norm_conv", i);
    c.conv(b.conv_pw1_w, b.conv_pw1_b, {1, D, 2 * D}, "enc.blocks.%d.conv.pointwise1", i);
    c.conv(b.conv_dw_w, b.conv_dw_b, {K, 1, D}, "enc.blocks.%d.conv.depthwise", i);
    c.conv(b.conv_pw2_w, b.conv_pw2_b, {1, D, D}, "enc.blocks.%d.conv.pointwise2", i);
    c.norm(b.bn_w, b.bn_b, D, "enc.blocks.%d.conv.bn", i);
    b.bn_mean = c.vec({D}, "enc.blocks.%d.conv.bn.running_mean", i);
    b.bn_var = c.vec({D}, "enc.blocks.%d.conv.bn.running_var", i);
    find_ff2_and_out(c, D, F, i, b);
    // No lookup is tested on the way; this flag alone tells whether the slots may be used.
    return c.ok;
}

vocrit_status fold_block_batch_norms(ggml_backend_t backend, std::vector<FastBlockSlots> & blocks, const char * tag,
                                     ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out) {
    // Success without blocks leaves both outputs unwritten, so the caller must have set them to
    // null before freeing them later.
    if (blocks.empty()) return VOCRIT_OK;
    if (backend == nullptr || ctx_out == nullptr || buf_out == nullptr) return VOCRIT_ERR_INVALID_ARG;
    std::vector<BatchNormSlot> slots;
    slots.reserve(blocks.size());
    for (FastBlockSlots & b : blocks) {
        // The last two entries are addresses inside `blocks`, through which the results come back;
        // the vector must not be resized while the slots are in use.
        slots.push_back({b.bn_w, b.bn_b, b.bn_mean, b.bn_var, &b.bn_scale, &b.bn_shift});
    }
    // The first block's length stands for all of them; a null weight there passes 0 instead of
    // being dereferenced.
    const int64_t D = blocks[0].bn_w != nullptr ? ggml_nelements(blocks[0].bn_w) : 0;
    return fuse_batch_norm_slots(backend, slots, D, tag != nullptr ? tag : "", ctx_out, buf_out);
}

BlockView fast_block_view(const FastBlockSlots & b) {
    BlockView v;
    v.ff1_norm_w = b.norm_ff1_w;
    v.ff1_norm_b = b.norm_ff1_b;
    v.ff1_w1 = b.ff1_linear1_w;
    v.ff1_b1 = b.ff1_linear1_b;
    v.ff1_w2 = b.ff1_linear2_w;
    v.ff1_b2 = b.ff1_linear2_b;
    v.att_norm_w = b.norm_attn_w;
    v.att_norm_b = b.norm_attn_b;
    v.q_w = b.attn_q_w;
    v.q_b = b.attn_q_b;
    v.k_w = b.attn_k_w;
    v.k_b = b.attn_k_b;
    v.v_w = b.attn_v_w;
    v.v_b = b.attn_v_b;
    v.out_w = b.attn_out_w;
    v.out_b = b.attn_out_b;
    v.pos_w = b.attn_pos_w;
    v.pos_bias_u = b.pos_bias_u;
    v.pos_bias_v = b.pos_bias_v;
    v.conv_norm_w = b.norm_conv_w;
    v.conv_norm_b = b.norm_conv_b;
    v.pw1_w = b.conv_pw1_w;
    v.pw1_b = b.conv_pw1_b;
    v.dw_w = b.conv_dw_w;
    v.dw_b = b.conv_dw_b;
    v.pw2_w = b.conv_pw2_w;
    v.pw2_b = b.conv_pw2_b;
    v.bn_scale = b.bn_scale;
    v.bn_shift = b.bn_shift;
    v.conv_ln_w = nullptr;
    v.conv_ln_b = nullptr;
    v.ff2_norm_w = b.norm_ff2_w;
    v.ff2_norm_b = b.norm_ff2_b;
    v.ff2_w1 = b.ff2_linear1_w;
    v.ff2_b1 = b.ff2_linear1_b;
    v.ff2_w2 = b.ff2_linear2_w;
    v.ff2_b2 = b.ff2_linear2_b;
    v.out_norm_w = b.norm_out_w;
    v.out_norm_b = b.norm_out_b;
    return v;
}

void fill_relpos_table(std::vector<float> & pe, std::vector<float> & inv_freq, int d_model, int T) {
    const int rows = T > 0 ? 2 * T - 1 : 0;
    // The zero fill matters: the loop below writes 2 * half columns, so with d_model = 5 column 4
    // keeps its zero.
    pe.assign((size_t) rows * (size_t) (d_model > 0 ? d_model : 0), 0.0f);
    const int half = d_model > 0 ? d_model / 2 : 0;
    inv_freq.resize((size_t) half);
    if (d_model < 2) return;
    const float c = -9.2103405f / (float) d_model;
    // With d_model = 4 the two frequencies are exp(0) = 1 and exp(2 * -9.2103405 / 4), about 0.01.
    for (int k = 0; k < half; ++k) inv_freq[(size_t) k] = std::exp((float) k * 2.0f * c);
    for (int r = 0; r < rows; ++r) {
        // T = 3 gives five rows, for positions 2, 1, 0, -1 and -2; the middle one reads 0, 1, 0, 1
        // and so on.
        const float p = (float) (T - 1 - r);
        float * row = pe.data() + (size_t) r * (size_t) d_model;
        for (int k = 0; k < half; ++k) {
            const float a = p * inv_freq[(size_t) k];
            row[2 * k] = std::sin(a);
            row[2 * k + 1] = std::cos(a);
        }
    }
}

}  // namespace vocrit::conformer
