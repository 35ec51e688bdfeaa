/*
 * Copies reference weight arrays into tensors of a GraphRunner and returns the views the graph
 * builders take. When half precision is asked for, the matrices are first rounded inside the
 * caller's arrays, so an upload must come before the reference is computed from the same weights.
 * Norms and biases stay F32. The views hold plain tensor pointers made through the runner, so they
 * are meant for graphs built with that same runner.
 */
#include "nn/reference/upload.h"

namespace vocrit::testkit {

namespace {

// An absent weight becomes a null pointer in the view, not a tensor without elements.
ggml_tensor * f32_or_null(GraphRunner & r, const ref::Arr & a) {
    return a.empty() ? nullptr : r.input(a);
}

// The array is taken by non-const reference because the rounded values are written back. Without
// that the reference would keep digits the F16 tensor has lost, and the comparison would measure
// rounding as well.
ggml_tensor * matrix(GraphRunner & r, ref::Arr & a, ggml_type type) {
    if (type == GGML_TYPE_F16) {
        a = round_f16(a);
    }
    return r.input(a, type);
}

// A weight of `type` (rounded to half precision first for F16) and its bias, if any.
void linear(GraphRunner & r, ref::Arr & w, ref::Arr & b, ggml_type type, ggml_tensor *& vw, ggml_tensor *& vb) {
    // Only the weight follows the requested type; the bias is uploaded as F32 and its array is
    // left as it was.
    vw = matrix(r, w, type);
    vb = f32_or_null(r, b);
}

// An F32 weight (a norm's scale, an F32 matrix) and its bias or shift, if any.
void f32_with_bias(GraphRunner & r, const ref::Arr & w, const ref::Arr & b, ggml_tensor *& vw, ggml_tensor *& vb) {
    vw = r.input(w);
    vb = f32_or_null(r, b);
}

}  // namespace

conformer::BlockView upload_block(GraphRunner & r, ref::BlockWeights & w, ggml_type matrix_type, bool pw_3d) {
    conformer::BlockView v;
    // The width is read from the query projection, and the reshapes of the convolution kernels
    // below depend on it.
    const int64_t D = w.q_w.ne[0];
    f32_with_bias(r, w.ff1_norm_w, w.ff1_norm_b, v.ff1_norm_w, v.ff1_norm_b);
    linear(r, w.ff1_w1, w.ff1_b1, matrix_type, v.ff1_w1, v.ff1_b1);
    linear(r, w.ff1_w2, w.ff1_b2, matrix_type, v.ff1_w2, v.ff1_b2);
    f32_with_bias(r, w.att_norm_w, w.att_norm_b, v.att_norm_w, v.att_norm_b);
    linear(r, w.q_w, w.q_b, matrix_type, v.q_w, v.q_b);
    linear(r, w.k_w, w.k_b, matrix_type, v.k_w, v.k_b);
    linear(r, w.v_w, w.v_b, matrix_type, v.v_w, v.v_b);
    linear(r, w.out_w, w.out_b, matrix_type, v.out_w, v.out_b);
    v.pos_w = matrix(r, w.pos_w, matrix_type);
    v.pos_bias_u = r.input(w.pos_bias_u);
    v.pos_bias_v = r.input(w.pos_bias_v);
    f32_with_bias(r, w.conv_norm_w, w.conv_norm_b, v.conv_norm_w, v.conv_norm_b);
    // These three kernels are uploaded through reshaped(), not through matrix(), so their rounding
    // has to be written back to w here first.
    if (matrix_type == GGML_TYPE_F16) {
        w.pw1_w = round_f16(w.pw1_w);
        w.pw2_w = round_f16(w.pw2_w);
        w.dw_w = round_f16(w.dw_w);
    }
    // The first pointwise kernel has 2 * D outputs because the GLU after it halves the channels.
    // The second maps D to D.
    v.pw1_w = r.input(pw_3d ? w.pw1_w.reshaped(1, D, 2 * D) : w.pw1_w, matrix_type);
    v.pw1_b = f32_or_null(r, w.pw1_b);
    // A depthwise kernel goes in as [taps, 1, D], with a single input channel per filter, which is
    // the layout ggml uses. Only the shape changes, the order of the values stays.
    v.dw_w = r.input(w.dw_w.reshaped(w.dw_w.ne[0], 1, D), matrix_type);
    v.dw_b = f32_or_null(r, w.dw_b);
    v.pw2_w = r.input(pw_3d ? w.pw2_w.reshaped(1, D, D) : w.pw2_w, matrix_type);
    v.pw2_b = f32_or_null(r, w.pw2_b);
    v.bn_scale = r.input(w.bn_scale);
    v.bn_shift = r.input(w.bn_shift);
    f32_with_bias(r, w.conv_ln_w, w.conv_ln_b, v.conv_ln_w, v.conv_ln_b);
    f32_with_bias(r, w.ff2_norm_w, w.ff2_norm_b, v.ff2_norm_w, v.ff2_norm_b);
    linear(r, w.ff2_w1, w.ff2_b1, matrix_type, v.ff2_w1, v.ff2_b1);
    linear(r, w.ff2_w2, w.ff2_b2, matrix_type, v.ff2_w2, v.ff2_b2);
    f32_with_bias(r, w.out_norm_w, w.out_norm_b, v.out_norm_w, v.out_norm_b);
    return v;
}

// The output projection follows kernel_type like the convolution kernels. Shapes are passed on as
// the reference stores them.
conformer::PreEncodeView upload_pre_encode(GraphRunner & r, ref::PreEncodeWeights & w, ggml_type kernel_type) {
    conformer::PreEncodeView v;
    linear(r, w.conv0_w, w.conv0_b, kernel_type, v.conv0_w, v.conv0_b);
    linear(r, w.conv2_w, w.conv2_b, kernel_type, v.conv2_w, v.conv2_b);
    linear(r, w.conv3_w, w.conv3_b, kernel_type, v.conv3_w, v.conv3_b);
    linear(r, w.conv5_w, w.conv5_b, kernel_type, v.conv5_w, v.conv5_b);
    linear(r, w.conv6_w, w.conv6_b, kernel_type, v.conv6_w, v.conv6_b);
    linear(r, w.out_w, w.out_b, kernel_type, v.out_w, v.out_b);
    return v;
}

// Everything here is F32, so nothing is rounded and the weights can be const.
granite_conformer::ShawAttnWeights upload_shaw(GraphRunner & r, const ref::ShawWeights & w) {
    granite_conformer::ShawAttnWeights v;
    f32_with_bias(r, w.norm_w, w.norm_b, v.norm_w, v.norm_b);
    v.q_w = r.input(w.q_w);
    v.kv_w = r.input(w.kv_w);
    v.rel_emb = r.input(w.rel_emb);
    f32_with_bias(r, w.out_w, w.out_b, v.out_w, v.out_b);
    return v;
}

sanm::SanmBlockView upload_sanm(GraphRunner & r, ref::SanmWeights & w, ggml_type matrix_type) {
    sanm::SanmBlockView v;
    f32_with_bias(r, w.norm_attn_w, w.norm_attn_b, v.norm_attn_w, v.norm_attn_b);
    linear(r, w.qkv_w, w.qkv_b, matrix_type, v.qkv_w, v.qkv_b);
    linear(r, w.out_w, w.out_b, matrix_type, v.out_w, v.out_b);
    // The FSMN kernel stays F32 whatever matrix_type is, so w.fsmn_w is not rounded either. The
    // reference keeps it as [K, D], and the builder gets [K, 1, D].
    v.fsmn_w = r.input(w.fsmn_w.reshaped(w.fsmn_w.ne[0], 1, w.fsmn_w.ne[1]));
    f32_with_bias(r, w.norm_ffn_w, w.norm_ffn_b, v.norm_ffn_w, v.norm_ffn_b);
    linear(r, w.fc1_w, w.fc1_b, matrix_type, v.fc1_w, v.fc1_b);
    linear(r, w.fc2_w, w.fc2_b, matrix_type, v.fc2_w, v.fc2_b);
    return v;
}

sanm::SanmEncoderView upload_sanm_encoder(GraphRunner & r, ref::SanmEncoderWeights & w, ggml_type matrix_type) {
    sanm::SanmEncoderView v;
    v.block0 = upload_sanm(r, w.block0, matrix_type);
    // The loop variable must be a reference: a copy would take the rounding and leave the weights
    // in w unrounded. Blocks are appended in the order the reference runs them.
    for (auto & b : w.encoders) v.encoders.push_back(upload_sanm(r, b, matrix_type));
    f32_with_bias(r, w.after_w, w.after_b, v.after_norm_w, v.after_norm_b);
    for (auto & b : w.tp) v.tp_encoders.push_back(upload_sanm(r, b, matrix_type));
    f32_with_bias(r, w.tp_w, w.tp_b, v.tp_norm_w, v.tp_norm_b);
    return v;
}

}  // namespace vocrit::testkit
