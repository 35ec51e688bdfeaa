/*
 * Builds the compute graph of the encoder without running it: the caller passes a ggml context and
 * gets back a record of tensors to fill before the run and to read after it. Mel features go
 * through two stride-2 convolutions, then through the conformer blocks, each of which adds
 * half-step feed-forward, rotary attention, convolution and a second feed-forward to its input and
 * ends in a layer norm. Weights and context room are checked first, because ggml aborts the
 * process on a mismatch or a full context. On failure the record lacks its graph, so callers have
 * to test it before allocating anything.
 */
#include "arch/gigaam/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/conformer.h"
#include "nn/graph_input.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::gigaam {
namespace {

constexpr const char * k_tag = "gigaam encoder";
// Sizes the graph and also the room reserved for it in the context, so the two cannot drift apart.
constexpr size_t k_graph_nodes = 8192;
// Tensors made outside the blocks (inputs, subsampling, output), with a margin.
constexpr size_t k_front_tensors = 64;

// A null bias stands for a layer that has none; the input tensor is then returned as it is and no
// node is added.
ggml_tensor * add_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) {
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

// The match is case-sensitive and finds "CPU" anywhere in the name. A null name gives false, so
// the caller tests for null separately before it turns flash attention on.
bool name_has_cpu(const char * name) { return name != nullptr && std::strstr(name, "CPU") != nullptr; }

// One stride-2 subsampling convolution over [T, C_in, B]: bias, ReLU, frame mask.
ggml_tensor * subsample_stage(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int S,
                              ggml_tensor * mask) {
    // Padding (S-1)/2 with an odd kernel S and stride 2 gives (T-1)/2+1 output frames whatever S
    // is. The mask widths in build_encoder_graph rest on this: 101 frames become 51, then 26.
    ggml_tensor * y = conformer::conv_1d_f32(ctx, w, x, 2, (S - 1) / 2, 1);
    if (b != nullptr) {
        // The bias is viewed as [1, C, 1] so that it broadcasts over time and batch; as a plain
        // [C] vector it would line up with the time axis.
        y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    }
    y = ggml_relu(ctx, y);
    if (mask != nullptr) {
        // The bias can make padded frames non-zero again, so they are cleared after each stage.
        // Otherwise the next convolution would mix them into the last valid frames of a shorter
        // utterance.
        y = ggml_mul(ctx, y, mask);
    }
    return y;
}

// Rotary self-attention of one block on h [D, T, B] (layer-normed): queries and keys from the
// rotated input, values from h itself.
ggml_tensor * rotary_attention(ggml_context * ctx, ggml_tensor * h, const GigaamBlock & blk,
                               ggml_tensor * positions, ggml_tensor * pad_mask, int H, bool use_flash) {
    const int64_t D = h->ne[0], T = h->ne[1], B = h->ne[2];
    const int64_t d = D / H;
    // ggml's rotary operator takes one position per entry of the third dimension, so time has to
    // sit there and the heads before it. The rotation covers the full head width d, and it comes
    // before the query and key projections, not after them as is more common.
    ggml_tensor * r = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, h, d, H, T, B), positions, nullptr, static_cast<int>(d),
                                    GGML_ROPE_TYPE_NEOX, 0, 5000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    r = ggml_reshape_3d(ctx, ggml_cont(ctx, r), D, T, B);
    auto heads = [&](ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
        ggml_tensor * y = add_bias(ctx, nn::mul_mat_f32acc(ctx, w, x), b);
        // Splits D into H heads of width d and swaps the head and time axes, so that attention
        // runs over time within each head. The copy makes the permuted view contiguous.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, d, H, T, B), 0, 2, 1, 3));  // [d, T, H, B]
    };
    ggml_tensor * q = heads(blk.attn_linear_q_w, blk.attn_linear_q_b, r);
    ggml_tensor * k = heads(blk.attn_linear_k_w, blk.attn_linear_k_b, r);
    ggml_tensor * v = heads(blk.attn_linear_v_w, blk.attn_linear_v_b, h);
    // The heads are joined again into rows of D floats before the output projection mixes them.
    ggml_tensor * o = ggml_reshape_3d(ctx, conformer::heads_attention(ctx, q, k, v, pad_mask, use_flash), D, T, B);
    return add_bias(ctx, nn::mul_mat_f32acc(ctx, blk.attn_linear_out_w, o), blk.attn_linear_out_b);
}

// Maps one block's convolution weights to the view that the shared conv_module takes. The
// feed-forward and attention weights are left unset because build_encoder_graph hands those over
// directly.
conformer::BlockView conv_view(const GigaamBlock & blk) {
    conformer::BlockView v;
    v.pw1_w = blk.conv_pointwise1_w;
    v.pw1_b = blk.conv_pointwise1_b;
    v.dw_w = blk.conv_depthwise_w;
    v.dw_b = blk.conv_depthwise_b;
    v.conv_ln_w = blk.conv_ln_w;
    v.conv_ln_b = blk.conv_ln_b;
    v.pw2_w = blk.conv_pointwise2_w;
    v.pw2_b = blk.conv_pointwise2_b;
    return v;
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp,
                                 int n_mel_frames, ggml_type type, const char * backend_name, int batch, bool masked) {
    (void) type;
    EncoderBuild b;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(VOCRIT_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return b;
    }
    // A batch of zero or less is built as a single utterance.
    const int B = std::max(batch, 1);
    const int64_t M = hp.num_mels, D = hp.d_model, S = hp.subs_kernel_size;
    const int H = hp.n_heads;
    // The order matters: H >= 1 guards the remainder, and the null tests guard the reads of ne.
    // Each kernel has to be [S, C_in, C_out], with the mel bands entering the first convolution
    // and D channels the second. The block count has to equal n_layers, since the mid and last
    // indices are derived from that.
    const bool geometry_ok = M >= 1 && D >= 1 && H >= 1 && D % H == 0 && S >= 1 && S % 2 == 1 &&
                             w.pre_conv0_w != nullptr && w.pre_conv2_w != nullptr && w.pre_conv0_w->ne[0] == S &&
                             w.pre_conv0_w->ne[1] == M && w.pre_conv0_w->ne[2] == D && w.pre_conv2_w->ne[0] == S &&
                             w.pre_conv2_w->ne[1] == D && w.pre_conv2_w->ne[2] == D &&
                             w.blocks.size() == static_cast<size_t>(std::max(hp.n_layers, 0));
    if (!geometry_ok) {
        log_msg(VOCRIT_LOG_ERROR, "gigaam encoder: weights do not match the hyper-parameters");
        return b;
    }
    // Room for the graph object and the tensors outside the blocks. The block loop keeps this much
    // free too, because the output tensors and the graph are created after the last block.
    const size_t reserve = ggml_graph_overhead_custom(k_graph_nodes, false) + k_front_tensors * ggml_tensor_overhead();
    if (!nn::ctx_has_room(ctx, 0, reserve)) {
        log_msg(VOCRIT_LOG_ERROR, "gigaam encoder: graph context too small");
        return b;
    }
    const int64_t T_mel = n_mel_frames;
    b.mel_in = debug::mark_tensor_for_dump(nn::graph_input(ctx, GGML_TYPE_F32, T_mel, M, B, 1, "mel.in"));
    if (b.mel_in == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return b;
    }
    const bool with_masks = batch > 1 && masked;
    // Both widths come from the stride-2 rule applied once and twice. With T_mel = 100, T1 is 50
    // and T_enc is 25, the same as (50-1)/2+1.
    const int64_t T1 = (T_mel - 1) / 2 + 1;
    const int64_t T_enc = (T_mel - 1) / 4 + 1;
    if (with_masks) {
        b.sub_mask_1 = nn::graph_input(ctx, GGML_TYPE_F32, T1, 1, B, 1, "enc.pre_encode.mask_s1");
        b.sub_mask_2 = nn::graph_input(ctx, GGML_TYPE_F32, T_enc, 1, B, 1, "enc.pre_encode.mask_s2");
    }

    ggml_tensor * x = ggml_reshape_3d(ctx, b.mel_in, T_mel, M, B);
    x = subsample_stage(ctx, x, w.pre_conv0_w, w.pre_conv0_b, static_cast<int>(S), b.sub_mask_1);
    x = subsample_stage(ctx, x, w.pre_conv2_w, w.pre_conv2_b, static_cast<int>(S), b.sub_mask_2);
    // The convolutions work with time fastest, the blocks with features fastest. The copy is
    // needed because the permuted view is not contiguous.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [D, T_enc, B]
    b.subsample_out = debug::mark_tensor_for_dump(conformer::named(x, "enc.subsample.out"));

    const int n_blocks = static_cast<int>(w.blocks.size());
    // Without blocks the subsampled features are the output. `encoded` and `positions` stay null,
    // and the run hooks refuse such a record when they look for `encoded`.
    if (n_blocks == 0) {
        b.enc_out = x;
        ggml_set_output(x);
        b.graph = nn::new_graph_checked(ctx, GGML_DEFAULT_GRAPH_SIZE, k_tag);
        if (b.graph != nullptr && !nn::expand_checked(b.graph, {x}, k_tag)) {
            b.graph = nullptr;
        }
        return b;
    }

    if (with_masks) {
        b.attn_pad_mask = nn::graph_input(ctx, GGML_TYPE_F32, T_enc, 1, 1, B, "enc.attn_pad_mask");
        b.conv_pad_mask = nn::graph_input(ctx, GGML_TYPE_F32, T_enc, 1, B, 1, "enc.conv_pad_mask");
    }
    b.positions = nn::graph_input(ctx, GGML_TYPE_I32, T_enc, 1, 1, 1, "enc.positions");
    ggml_tensor * positions = ggml_reshape_1d(ctx, b.positions, T_enc);

    // An unknown backend name falls back to the plain attention path, as the CPU does.
    const bool use_flash = backend_name != nullptr && !name_has_cpu(backend_name);
    conformer::BlockParams params;
    params.d_model = hp.d_model;
    params.n_heads = H;
    params.conv_kernel = hp.conv_kernel;
    params.flash_kv_type = GGML_TYPE_F32;
    params.use_flash = use_flash;
    params.conv_policy.direct_pw = conformer::detect_direct_pw(backend_name);
    params.conv_policy.direct_dw = true;
    params.conv_time_mask = b.conv_pad_mask != nullptr ? ggml_reshape_3d(ctx, b.conv_pad_mask, T_enc, 1, B) : nullptr;
    params.conv_norm = 1;

    // With 16 layers these are 7 and 15. With one layer mid_index is -1, so no block matches and
    // mid_block_out stays null; with two, block 0 is also the middle one.
    b.mid_index = hp.n_layers / 2 - 1;
    b.last_index = hp.n_layers - 1;
    // A first guess of 128 tensors per block, raised below once real blocks have been measured.
    size_t block_bytes = 128 * ggml_tensor_overhead();
    b.block_outs.reserve(static_cast<size_t>(n_blocks));
    for (int i = 0; i < n_blocks; ++i) {
        // The blocks' descriptors grow with the file's block count; refuse before ggml aborts.
        if (nn::ctx_free_bytes(ctx) < block_bytes + reserve) {
            log_msg(VOCRIT_LOG_ERROR, "gigaam encoder: graph context too small for %d blocks", n_blocks);
            // A new empty record is returned rather than `b`, so the caller cannot pick up tensors
            // of a half-built encoder.
            return EncoderBuild{};
        }
        const size_t used_before = ggml_used_mem(ctx);
        const GigaamBlock & blk = w.blocks[static_cast<size_t>(i)];
        ggml_tensor * x1 = conformer::macaron_ff_residual(ctx, x, blk.norm_ff1_w, blk.norm_ff1_b, blk.ff1_linear1_w,
                                                          blk.ff1_linear1_b, blk.ff1_linear2_w, blk.ff1_linear2_b);
        ggml_tensor * h = conformer::layer_norm(ctx, x1, blk.norm_attn_w, blk.norm_attn_b);
        ggml_tensor * x2 = ggml_add(ctx, x1, rotary_attention(ctx, h, blk, positions, b.attn_pad_mask, H, use_flash));
        ggml_tensor * c = conformer::layer_norm(ctx, x2, blk.norm_conv_w, blk.norm_conv_b);
        c = conformer::conv_module(ctx, c, conv_view(blk), params);
        if (c == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "gigaam encoder: block %d rejected its geometry", i);
            return EncoderBuild{};
        }
        ggml_tensor * x3 = ggml_add(ctx, x2, c);
        ggml_tensor * x4 = conformer::macaron_ff_residual(ctx, x3, blk.norm_ff2_w, blk.norm_ff2_b, blk.ff2_linear1_w,
                                                          blk.ff2_linear1_b, blk.ff2_linear2_w, blk.ff2_linear2_b);
        ggml_tensor * y = conformer::layer_norm(ctx, x4, blk.norm_out_w, blk.norm_out_b);
        if (i == 0) {
            b.block0_after_attn = debug::mark_tensor_for_dump(x2);
            b.block0_after_conv = debug::mark_tensor_for_dump(x3);
            b.block0_out = debug::mark_tensor_for_dump(conformer::named(y, "enc.block.0.out"));
        }
        char name[32];
        if (i == b.mid_index) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            b.mid_block_out = debug::mark_tensor_for_dump(conformer::named(y, name));
        }
        if (i == b.last_index) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            b.last_block_out = debug::mark_tensor_for_dump(conformer::named(y, name));
        }
        b.block_outs.push_back(y);
        // Keeps the largest block seen plus a quarter: a block that used 40000 bytes makes the
        // next one require 50000 on top of the reserve.
        block_bytes = std::max(block_bytes, (ggml_used_mem(ctx) - used_before) * 5 / 4);
        x = y;
    }

    // Read back after the graph has run although it is not the final node: an output keeps
    // its memory from being reused.
    b.encoded = debug::mark_tensor_for_dump(conformer::named(x, "rnnt.encoded"));
    ggml_set_output(b.encoded);
    b.enc_out = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T_enc, D, B]
    b.enc_out = debug::mark_tensor_for_dump(conformer::named(b.enc_out, "enc.out"));
    ggml_set_output(b.enc_out);
    b.graph = nn::new_graph_checked(ctx, k_graph_nodes, k_tag);
    // `encoded` is an ancestor of enc_out, so expanding from enc_out alone brings it in. If this
    // fails, only the graph pointer is cleared and the tensors stay set, so a caller must test
    // `graph` as well.
    if (b.graph != nullptr && !nn::expand_checked(b.graph, {b.enc_out}, k_tag)) {
        b.graph = nullptr;
    }
    return b;
}

}  // namespace vocrit::gigaam
