/*
 * Builds the ggml graph that turns Mel frames into CTC logits; nothing is computed here, so the
 * caller still has to allocate it, fill its inputs and run it. Subsampling shortens the time axis
 * first, each conformer block then feeds the next, and a last norm and projection give the logits.
 * Sizes are checked against the weights before the first tensor is made, because ggml aborts on
 * bad shapes or a full context. Room is checked again before each block, and a refusal returns a
 * record whose graph is null.
 */
#include "arch/medasr/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/conformer.h"
#include "nn/graph_input.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::medasr {
namespace {

constexpr const char * k_tag = "medasr encoder";
// Node capacity of the full graph. The room reserved up front is computed from the same number, so
// the two uses must stay equal.
constexpr size_t k_graph_nodes = 8192;
constexpr size_t k_front_tensors = 64;

// ggml's normalisation over channels times w (no bias).
ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    ggml_tensor * y = ggml_norm(ctx, x, eps);
    return w != nullptr ? ggml_mul(ctx, y, w) : y;
}

// a·x, left out when a is exactly 1.
ggml_tensor * scaled(ggml_context * ctx, ggml_tensor * x, float a) { return a == 1.0f ? x : ggml_scale(ctx, x, a); }

// Weights 1 and 0.5 give x + 0.5·y with a single scale node, since a weight of exactly 1 adds
// none.
ggml_tensor * weighted_sum(ggml_context * ctx, ggml_tensor * x, float w0, ggml_tensor * y, float w1) {
    return ggml_add(ctx, scaled(ctx, x, w0), scaled(ctx, y, w1));
}

// No norm and no residual here: the caller normalises x beforehand and adds the result back
// through weighted_sum.
ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * up, ggml_tensor * down) {
    return nn::mul_mat_f32acc(ctx, down, ggml_silu(ctx, nn::mul_mat_f32acc(ctx, up, x)));
}

// Self-attention over h [D, T, B], which the caller has already normalised. Only queries and keys
// are rotated: position enters through their dot products, while the values stay as they are.
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * h, const MedAsrBlock & blk, const MedAsrHParams & hp,
                        ggml_tensor * positions, ggml_tensor * pad_mask, bool use_flash) {
    const int64_t D = h->ne[0], T = h->ne[1], B = h->ne[2];
    const int H = hp.n_heads;
    const int64_t d = D / H;
    auto project = [&](ggml_tensor * w, bool rotate) {
        // The heads stay in front of time until after the rotation, because ggml's rope expects
        // one position per index of the third axis.
        ggml_tensor * y = ggml_reshape_4d(ctx, nn::mul_mat_f32acc(ctx, w, h), d, H, T, B);
        if (rotate) {
            // The whole head width d is rotated. With the extension factor at 0 YaRN is off, so
            // the original context length and the two betas do not change the result; rope_theta
            // does.
            y = ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                              hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        }
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [d, T, H, B]
    };
    ggml_tensor * q = project(blk.attn_q, true);
    ggml_tensor * k = project(blk.attn_k, true);
    ggml_tensor * v = project(blk.attn_v, false);
    ggml_tensor * o = conformer::heads_attention(ctx, q, k, v, pad_mask, use_flash);
    return nn::mul_mat_f32acc(ctx, blk.attn_o, ggml_reshape_3d(ctx, o, D, T, B));
}

}  // namespace

// Kernel 5 and stride 2 take 100 Mel frames to (100 - 5) / 2 + 1 = 48, then to (48 - 5) / 2 + 1 =
// 22. With 12 frames the first step gives 4, shorter than the kernel, so the result is 0; 13 is
// the shortest input that yields a frame.
int encoder_frames(int n_mel_frames, int sub_kernel, int sub_stride) {
    if (sub_kernel < 1 || sub_stride < 1) {
        return 0;
    }
    const int t1 = n_mel_frames < sub_kernel ? 0 : (n_mel_frames - sub_kernel) / sub_stride + 1;
    return t1 < sub_kernel ? 0 : (t1 - sub_kernel) / sub_stride + 1;
}

EncoderBuild build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp,
                                 int n_mel_frames, const char * backend_name, int batch, bool masked) {
    EncoderBuild b;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(VOCRIT_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return b;
    }
    const int B = std::max(batch, 1);
    const int64_t M = hp.num_mels, D = hp.hidden, S = hp.sub_kernel, R = hp.subsampling_channels;
    const int64_t V = hp.vocab_size;
    const int H = hp.n_heads;
    // The order of the tests matters: H >= 1 comes before D % H, and each null test before the
    // shape it guards. The CTC projection is compared by element count because it is reshaped to
    // [D, V] before use. The per-block vectors must have equal lengths, as they describe the same
    // blocks.
    const bool weights_ok =
        M >= 1 && D >= 1 && H >= 1 && D % H == 0 && S >= 1 && hp.sub_stride >= 1 && V >= 1 && w.dense_0_w != nullptr &&
        w.dense_0_w->ne[0] == M && w.dense_0_w->ne[1] == D && w.conv_0_w != nullptr && w.conv_0_w->ne[0] == S &&
        w.conv_0_w->ne[1] == D && w.conv_0_w->ne[2] == D && w.conv_1_w != nullptr && w.conv_1_w->ne[0] == S &&
        w.conv_1_w->ne[1] == D && w.conv_1_w->ne[2] == R && w.dense_1_w != nullptr && w.dense_1_w->ne[0] == R &&
        w.dense_1_w->ne[1] == D && w.ctc_proj_w != nullptr && ggml_nelements(w.ctc_proj_w) == D * V &&
        w.blocks.size() == static_cast<size_t>(std::max(hp.n_layers, 0)) && w.bn_scale.size() == w.blocks.size() &&
        w.bn_shift.size() == w.blocks.size();
    if (!weights_ok) {
        log_msg(VOCRIT_LOG_ERROR, "medasr encoder: weights do not match the hyper-parameters");
        return b;
    }
    // Zero or negative lengths abort inside ggml: refuse input shorter than the subsampling.
    const int T_enc = encoder_frames(n_mel_frames, static_cast<int>(S), hp.sub_stride);
    if (T_enc < 1) {
        log_msg(VOCRIT_LOG_ERROR, "medasr encoder: %d Mel frames give no encoder frame (kernel %d, stride %d)",
                n_mel_frames, hp.sub_kernel, hp.sub_stride);
        return b;
    }
    // Room for the graph object plus the tensors outside the blocks. The block loop keeps this
    // much free as well, so that the final norm, the projection and the graph still fit.
    const size_t reserve = ggml_graph_overhead_custom(k_graph_nodes, false) + k_front_tensors * ggml_tensor_overhead();
    if (!nn::ctx_has_room(ctx, 0, reserve)) {
        log_msg(VOCRIT_LOG_ERROR, "medasr encoder: graph context too small");
        return b;
    }
    const int64_t T_mel = n_mel_frames;
    b.mel_in = debug::mark_tensor_for_dump(nn::graph_input(ctx, GGML_TYPE_F32, M, T_mel, 1, B, "mel.in"));
    const bool direct_pw = conformer::detect_direct_pw(backend_name);

    // Subsampling.
    ggml_tensor * x = ggml_reshape_3d(ctx, b.mel_in, M, T_mel, B);
    x = ggml_relu(ctx, ggml_add(ctx, nn::mul_mat_f32acc(ctx, w.dense_0_w, x), w.dense_0_b));  // [D, T_mel, B]
    b.dense_0_out = debug::mark_tensor_for_dump(x);
    // The convolutions need time as the fastest axis, and ggml_cont turns the transposed view into
    // contiguous data.
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T_mel, D, B]
    x = conformer::conv_1d_f32(ctx, w.conv_0_w, x, hp.sub_stride, 0, 1);
    // The bias becomes [1, D, 1] so that it broadcasts over time; left as a plain vector it would
    // line up with the time axis.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv_0_b, 1, D, 1)));
    b.conv_0_out = debug::mark_tensor_for_dump(x);
    x = conformer::conv_1d_f32(ctx, w.conv_1_w, x, hp.sub_stride, 0, 1);
    // Both convolutions run with padding 0 and dilation 1, which is what encoder_frames assumes.
    // The positions and masks below are sized by T_enc, so a change here must be made there too.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv_1_b, 1, R, 1)));  // [T_enc, R, B]
    b.conv_1_out = debug::mark_tensor_for_dump(x);
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [R, T_enc, B]
    ggml_tensor * dense_1 = w.dense_1_w;
    // Other stored types, such as BF16 or quantised ones, are expanded to F32 inside the graph
    // before the product.
    if (dense_1->type != GGML_TYPE_F32 && dense_1->type != GGML_TYPE_F16) {
        dense_1 = ggml_cast(ctx, dense_1, GGML_TYPE_F32);
    }
    x = ggml_add(ctx, nn::mul_mat_f32acc(ctx, dense_1, x), w.dense_1_b);
    b.subsampling_out = debug::mark_tensor_for_dump(conformer::named(x, "enc.subsampling.out"));

    const int n_blocks = static_cast<int>(w.blocks.size());
    // Without blocks the graph ends at the subsampling output and logits stays null, so a graph
    // alone does not prove there are logits. read_medasr_hparams refuses fewer than one layer, so
    // a record it accepted does not come this way.
    if (n_blocks == 0) {
        ggml_set_output(x);
        b.graph = nn::new_graph_checked(ctx, GGML_DEFAULT_GRAPH_SIZE, k_tag);
        if (b.graph != nullptr && !nn::expand_checked(b.graph, {x}, k_tag)) {
            b.graph = nullptr;
        }
        return b;
    }

    b.positions = nn::graph_input(ctx, GGML_TYPE_I32, T_enc, 1, 1, 1, "enc.positions");
    ggml_tensor * positions = ggml_reshape_1d(ctx, b.positions, T_enc);
    // The batch sits on the fourth axis for attention, whose heads take the third, but on the
    // third for the convolution, whose data is [T, channels, B]. Both pointers stay null
    // otherwise, and later code tests for that.
    if (batch > 1 && masked) {
        b.attn_pad_mask = nn::graph_input(ctx, GGML_TYPE_F32, T_enc, 1, 1, B, "enc.attn_pad_mask");
        b.conv_pad_mask = nn::graph_input(ctx, GGML_TYPE_F32, T_enc, 1, B, 1, "enc.conv_pad_mask");
    }
    bool use_flash = true;
    // The override call takes two flags; attention here has just one, so the second is not read
    // afterwards.
    bool unused = true;
    flash::apply_env_overrides(use_flash, unused);

    // These parameters reach only conv_module. Attention is built by the local function and takes
    // use_flash directly, which is why the head count and flash setting are blank here.
    conformer::BlockParams params;
    params.d_model = hp.hidden;
    params.n_heads = 0;
    params.conv_kernel = hp.conv_kernel;
    params.flash_kv_type = GGML_TYPE_F32;
    params.use_flash = false;
    params.conv_policy.direct_pw = direct_pw;
    params.conv_policy.direct_dw = true;
    // The two sides add up to conv_kernel - 1, so a stride-1 convolution keeps T_enc frames and
    // the residual sum fits. Kernel 32 pads 15 left and 16 right; kernel 31 pads 15 on both sides.
    params.conv_pad_left = (hp.conv_kernel - 1) / 2;
    params.conv_pad_right = hp.conv_kernel - 1 - (hp.conv_kernel - 1) / 2;
    params.conv_time_mask = b.conv_pad_mask != nullptr ? ggml_reshape_3d(ctx, b.conv_pad_mask, T_enc, 1, B) : nullptr;
    params.conv_norm = 0;
    const float eps = hp.layer_norm_eps;

    // A first guess of 128 tensor descriptors per block, replaced by a measured figure once that
    // is larger.
    size_t block_bytes = 128 * ggml_tensor_overhead();
    b.block_outs.reserve(static_cast<size_t>(n_blocks));
    for (int i = 0; i < n_blocks; ++i) {
        // The blocks' descriptors grow with the file's block count; refuse before ggml aborts.
        if (nn::ctx_free_bytes(ctx) < block_bytes + reserve) {
            log_msg(VOCRIT_LOG_ERROR, "medasr encoder: graph context too small for %d blocks", n_blocks);
            return EncoderBuild{};
        }
        const size_t used_before = ggml_used_mem(ctx);
        const MedAsrBlock & blk = w.blocks[static_cast<size_t>(i)];
        char name[64];
        // The batch-norm scale and shift are graph inputs, one pair per block, and must be filled
        // before the graph is computed.
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", i);
        b.bn_scale_in.push_back(nn::graph_input(ctx, GGML_TYPE_F32, D, 1, 1, 1, name));
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", i);
        b.bn_shift_in.push_back(nn::graph_input(ctx, GGML_TYPE_F32, D, 1, 1, 1, name));

        ggml_tensor * f = feed_forward(ctx, norm(ctx, x, blk.norm_ff1, eps), blk.ff1_up, blk.ff1_down);
        ggml_tensor * x1 = weighted_sum(ctx, x, hp.ff_residual_w0, f, hp.ff_residual_w1);
        ggml_tensor * a = attention(ctx, norm(ctx, x1, blk.norm_attn, eps), blk, hp, positions, b.attn_pad_mask,
                                    use_flash);
        // The attention residual is a plain sum; the feed-forward and convolution residuals use
        // the weights from the file.
        ggml_tensor * x2 = ggml_add(ctx, x1, a);
        conformer::BlockView view;
        view.pw1_w = blk.conv_pointwise1;
        view.dw_w = blk.conv_depthwise;
        view.pw2_w = blk.conv_pointwise2;
        view.bn_scale = ggml_reshape_1d(ctx, b.bn_scale_in.back(), D);
        view.bn_shift = ggml_reshape_1d(ctx, b.bn_shift_in.back(), D);
        ggml_tensor * c = conformer::conv_module(ctx, norm(ctx, x2, blk.norm_conv, eps), view, params);
        if (c == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "medasr encoder: block %d rejected its geometry", i);
            return EncoderBuild{};
        }
        ggml_tensor * x3 = weighted_sum(ctx, x2, hp.conv_residual_w0, c, hp.conv_residual_w1);
        ggml_tensor * g = feed_forward(ctx, norm(ctx, x3, blk.norm_ff2, eps), blk.ff2_up, blk.ff2_down);
        ggml_tensor * x4 = weighted_sum(ctx, x3, hp.ff_residual_w0, g, hp.ff_residual_w1);
        ggml_tensor * y = norm(ctx, x4, blk.norm_post, eps);
        char out_name[32];
        std::snprintf(out_name, sizeof out_name, "enc.block.%d.out", i);
        b.block_outs.push_back(debug::mark_tensor_for_dump(conformer::named(y, out_name)));
        if (i == 0) {
            b.block0_post_ff1 = debug::mark_tensor_for_dump(conformer::named(x1, "enc.block.0.post_ff1"));
            b.block0_post_attn = debug::mark_tensor_for_dump(conformer::named(x2, "enc.block.0.post_attn"));
            b.block0_post_conv = debug::mark_tensor_for_dump(conformer::named(x3, "enc.block.0.post_conv"));
            b.block0_post_ff2 = debug::mark_tensor_for_dump(conformer::named(x4, "enc.block.0.post_ff2"));
        }
        // What this block used plus a quarter becomes the estimate for the next: 40000 bytes ask
        // for 50000. The maximum keeps the estimate from shrinking.
        block_bytes = std::max(block_bytes, (ggml_used_mem(ctx) - used_before) * 5 / 4);
        x = y;
    }

    b.out_norm = debug::mark_tensor_for_dump(conformer::named(norm(ctx, x, w.out_norm, eps), "enc.out_norm.out"));
    ggml_tensor * logits = nn::mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, w.ctc_proj_w, D, V), b.out_norm);
    if (w.ctc_proj_b != nullptr) {
        logits = ggml_add(ctx, logits, w.ctc_proj_b);
    }
    b.logits = conformer::named(logits, "enc.ctc_logits.raw");
    // Marking a tensor as output keeps the allocator from reusing its memory, so it can be read
    // after the run.
    ggml_set_output(b.logits);
    b.logits_t = conformer::named(ggml_cont(ctx, ggml_transpose(ctx, b.logits)), "enc.ctc_logits");
    debug::mark_tensor_for_dump(b.logits_t);
    ggml_set_output(b.logits_t);
    b.graph = nn::new_graph_checked(ctx, k_graph_nodes, k_tag);
    // Both layouts are named as roots, so the raw logits and the transposed copy are each part of
    // the graph.
    if (b.graph != nullptr && !nn::expand_checked(b.graph, {b.logits, b.logits_t}, k_tag)) {
        b.graph = nullptr;
    }
    // Clearing logits too means that a caller testing either pointer sees the failure.
    if (b.graph == nullptr) {
        b.logits = nullptr;
    }
    return b;
}

}  // namespace vocrit::medasr
