#include "nn/reference/upload.h"

namespace vocrit::testkit {

namespace {

ggml_tensor * f32_or_null(GraphRunner & r, const ref::Arr & a) {
    return a.empty() ? nullptr : r.input(a);
}

ggml_tensor * matrix(GraphRunner & r, ref::Arr & a, ggml_type type) {
    if (type == GGML_TYPE_F16) {
        a = round_f16(a);
    }
    return r.input(a, type);
}

}  // namespace

conformer::BlockView upload_block(GraphRunner & r, ref::BlockWeights & w, ggml_type matrix_type, bool pw_3d) {
    conformer::BlockView v;
    const int64_t D = w.q_w.ne[0];
    v.ff1_norm_w = r.input(w.ff1_norm_w);
    v.ff1_norm_b = f32_or_null(r, w.ff1_norm_b);
    v.ff1_w1 = matrix(r, w.ff1_w1, matrix_type);
    v.ff1_b1 = f32_or_null(r, w.ff1_b1);
    v.ff1_w2 = matrix(r, w.ff1_w2, matrix_type);
    v.ff1_b2 = f32_or_null(r, w.ff1_b2);
    v.att_norm_w = r.input(w.att_norm_w);
    v.att_norm_b = f32_or_null(r, w.att_norm_b);
    v.q_w = matrix(r, w.q_w, matrix_type);
    v.q_b = f32_or_null(r, w.q_b);
    v.k_w = matrix(r, w.k_w, matrix_type);
    v.k_b = f32_or_null(r, w.k_b);
    v.v_w = matrix(r, w.v_w, matrix_type);
    v.v_b = f32_or_null(r, w.v_b);
    v.out_w = matrix(r, w.out_w, matrix_type);
    v.out_b = f32_or_null(r, w.out_b);
    v.pos_w = matrix(r, w.pos_w, matrix_type);
    v.pos_bias_u = r.input(w.pos_bias_u);
    v.pos_bias_v = r.input(w.pos_bias_v);
    v.conv_norm_w = r.input(w.conv_norm_w);
    v.conv_norm_b = f32_or_null(r, w.conv_norm_b);
    if (matrix_type == GGML_TYPE_F16) {
        w.pw1_w = round_f16(w.pw1_w);
        w.pw2_w = round_f16(w.pw2_w);
        w.dw_w = round_f16(w.dw_w);
    }
    v.pw1_w = r.input(pw_3d ? w.pw1_w.reshaped(1, D, 2 * D) : w.pw1_w, matrix_type);
    v.pw1_b = f32_or_null(r, w.pw1_b);
    v.dw_w = r.input(w.dw_w.reshaped(w.dw_w.ne[0], 1, D), matrix_type);
    v.dw_b = f32_or_null(r, w.dw_b);
    v.pw2_w = r.input(pw_3d ? w.pw2_w.reshaped(1, D, D) : w.pw2_w, matrix_type);
    v.pw2_b = f32_or_null(r, w.pw2_b);
    v.bn_scale = r.input(w.bn_scale);
    v.bn_shift = r.input(w.bn_shift);
    v.conv_ln_w = r.input(w.conv_ln_w);
    v.conv_ln_b = f32_or_null(r, w.conv_ln_b);
    v.ff2_norm_w = r.input(w.ff2_norm_w);
    v.ff2_norm_b = f32_or_null(r, w.ff2_norm_b);
    v.ff2_w1 = matrix(r, w.ff2_w1, matrix_type);
    v.ff2_b1 = f32_or_null(r, w.ff2_b1);
    v.ff2_w2 = matrix(r, w.ff2_w2, matrix_type);
    v.ff2_b2 = f32_or_null(r, w.ff2_b2);
    v.out_norm_w = r.input(w.out_norm_w);
    v.out_norm_b = f32_or_null(r, w.out_norm_b);
    return v;
}

conformer::PreEncodeView upload_pre_encode(GraphRunner & r, ref::PreEncodeWeights & w, ggml_type kernel_type) {
    conformer::PreEncodeView v;
    v.conv0_w = matrix(r, w.conv0_w, kernel_type);
    v.conv0_b = f32_or_null(r, w.conv0_b);
    v.conv2_w = matrix(r, w.conv2_w, kernel_type);
    v.conv2_b = f32_or_null(r, w.conv2_b);
    v.conv3_w = matrix(r, w.conv3_w, kernel_type);
    v.conv3_b = f32_or_null(r, w.conv3_b);
    v.conv5_w = matrix(r, w.conv5_w, kernel_type);
    v.conv5_b = f32_or_null(r, w.conv5_b);
    v.conv6_w = matrix(r, w.conv6_w, kernel_type);
    v.conv6_b = f32_or_null(r, w.conv6_b);
    v.out_w = matrix(r, w.out_w, kernel_type);
    v.out_b = f32_or_null(r, w.out_b);
    return v;
}

granite_conformer::ShawAttnWeights upload_shaw(GraphRunner & r, const ref::ShawWeights & w) {
    granite_conformer::ShawAttnWeights v;
    v.norm_w = r.input(w.norm_w);
    v.norm_b = f32_or_null(r, w.norm_b);
    v.q_w = r.input(w.q_w);
    v.kv_w = r.input(w.kv_w);
    v.rel_emb = r.input(w.rel_emb);
    v.out_w = r.input(w.out_w);
    v.out_b = f32_or_null(r, w.out_b);
    return v;
}

sanm::SanmBlockView upload_sanm(GraphRunner & r, ref::SanmWeights & w, ggml_type matrix_type) {
    sanm::SanmBlockView v;
    v.norm_attn_w = r.input(w.norm_attn_w);
    v.norm_attn_b = f32_or_null(r, w.norm_attn_b);
    v.qkv_w = matrix(r, w.qkv_w, matrix_type);
    v.qkv_b = f32_or_null(r, w.qkv_b);
    v.out_w = matrix(r, w.out_w, matrix_type);
    v.out_b = f32_or_null(r, w.out_b);
    v.fsmn_w = r.input(w.fsmn_w.reshaped(w.fsmn_w.ne[0], 1, w.fsmn_w.ne[1]));
    v.norm_ffn_w = r.input(w.norm_ffn_w);
    v.norm_ffn_b = f32_or_null(r, w.norm_ffn_b);
    v.fc1_w = matrix(r, w.fc1_w, matrix_type);
    v.fc1_b = f32_or_null(r, w.fc1_b);
    v.fc2_w = matrix(r, w.fc2_w, matrix_type);
    v.fc2_b = f32_or_null(r, w.fc2_b);
    return v;
}

}  // namespace vocrit::testkit
