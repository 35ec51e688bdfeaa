/*
 * Builds the graph of a conformer speech encoder and prepares on the host what that graph reads.
 * At load, fuse_batch_norm must run after the weights are uploaded and before any block is built,
 * because encoder_block refuses a block without the fused tensors. For each input,
 * stack_mel_frames makes the features, while pos_rows and block_masks make the index and mask
 * arrays. encoder_stack then chains the blocks, inserts the CTC conditioning halfway and collects
 * outputs in its taps. The graph functions only add nodes to the context; values exist once a
 * backend computes the graph.
 */
#include "nn/granite/encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv.h"
#include "nn/conformer/shaw_block_attn.h"
#include "nn/matmul.h"

namespace vocrit::granite_common {
namespace {

// Reaches only the attention call. The layer norms and feed-forwards here are called without an
// epsilon, and fuse_batch_norm has its own constant, so a change here does not carry over to them.
constexpr float k_eps = 1e-5f;

// Returns null so that a graph builder can log and give up in one statement; encoder_stack passes
// that null on to its caller.
ggml_tensor * fail(const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "granite encoder: %s", what);
    return nullptr;
}

// LN, pointwise up to 2C channels, GLU (times the frame mask), depthwise convolution over
// time, fused BatchNorm, SiLU, pointwise down to E. z [E, T, B] -> [E, T', B], T' = T or, with
// stride 2, ceil(T / 2).
ggml_tensor * conv_branch(ggml_context * ctx, ggml_tensor * z, const EncBlock & b, const EncGeometry & geo,
                          const BlockVariant & v) {
    const int64_t E = z->ne[0];
    const int64_t T = z->ne[1];
    const int64_t B = z->ne[2];
    const int64_t C = geo.conv_channels;
    // For an odd kernel this keeps the length at stride 1: kernel 15 pads 7, and T + 14 - 15 + 1 =
    // T. At stride 2 it gives ceil(T / 2), so 5 frames become 3. An even kernel would lose a frame
    // at stride 1, and the residual sum would no longer fit.
    const int pad = (geo.conv_kernel - 1) / 2;
    ggml_tensor * y = conformer::layer_norm(ctx, z, b.conv_norm_w, b.conv_norm_b);
    y = nn::linear(ctx, ggml_reshape_2d(ctx, b.conv_pw1_w, E, 2 * C), b.conv_pw1_b, y);  // [2C, T, B]
    // Both halves are views into the same product: they keep its column stride of 2C values, and
    // the gate half starts C values into each column.
    ggml_tensor * a = ggml_view_3d(ctx, y, C, T, B, y->nb[1], y->nb[2], 0);
    ggml_tensor * g = ggml_view_3d(ctx, y, C, T, B, y->nb[1], y->nb[2], static_cast<size_t>(C) * ggml_element_size(y));
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));  // [C, T, B]
    // The mask has to come before the depthwise convolution, the step of this branch that mixes
    // neighbouring frames; applied later, padding would already have reached real ones. Its single
    // row broadcasts over the C channels.
    if (v.frame_mask != nullptr) {
        y = ggml_mul(ctx, y, v.frame_mask);
    }
    // The convolution runs along the first axis, so time goes there, and the copy makes the
    // transposed data contiguous for the reshape below.
    y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [T, C, B]
    if (v.subsample || v.direct_dw) {
        // The sequence is treated as an image of height 1, T wide with C channels, and the kernel
        // is shaped to match, [K, 1, 1, C]. Only the width is strided and padded.
        ggml_tensor * k = ggml_reshape_4d(ctx, b.conv_dw_w, b.conv_dw_w->ne[0], 1, 1, C);
        y = conformer::conv_2d_dw_direct_f32(ctx, k, ggml_reshape_4d(ctx, y, T, 1, C, B), v.subsample ? 2 : 1, 1, pad,
                                             0, 1, 1);  // [T', 1, C, B]
        y = ggml_reshape_3d(ctx, y, y->ne[0], C, B);
    } else {
        y = conformer::conv_1d_dw_f32(ctx, b.conv_dw_w, y, 1, pad, 1);
    }
    y = conformer::fused_batch_norm(ctx, y, b.bn_scale, b.bn_shift);
    y = ggml_silu(ctx, y);
    y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [C, T', B]
    return nn::linear(ctx, ggml_reshape_2d(ctx, b.conv_pw2_w, C, E), b.conv_pw2_b, y);
}

// The subsampling residual: the mean of frames 2i and 2i + 1 of z plus the first floor(T / 2)
// frames of the strided branch c.
ggml_tensor * pooled_residual(ggml_context * ctx, ggml_tensor * z, ggml_tensor * c) {
    // With T = 5, half is 2: the pairs are frames (0, 1) and (2, 3), and frame 4 has no partner
    // and is left out. The strided branch gives 3 frames, of which the first 2 are added.
    const int64_t E = z->ne[0];
    const int64_t half = z->ne[1] / 2;
    const int64_t B = z->ne[2];
    // Doubling the column stride makes the view skip every other frame; the odd view differs only
    // in starting one frame later.
    ggml_tensor * even = ggml_cont(ctx, ggml_view_3d(ctx, z, E, half, B, 2 * z->nb[1], z->nb[2], 0));
    ggml_tensor * odd = ggml_cont(ctx, ggml_view_3d(ctx, z, E, half, B, 2 * z->nb[1], z->nb[2], z->nb[1]));
    ggml_tensor * p = ggml_scale(ctx, ggml_add(ctx, even, odd), 0.5f);
    // True only for odd T, where the branch rounds up and the pooled mean rounds down.
    if (c->ne[1] > half) {
        c = ggml_cont(ctx, ggml_view_3d(ctx, c, E, half, B, c->nb[1], c->nb[2], 0));
    }
    return ggml_add(ctx, p, c);
}

}  // namespace

ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * z, const EncBlock & b, const EncGeometry & geo,
                            const EncInputs & in) {
    return encoder_block(ctx, z, b, geo, in, BlockVariant{}, nullptr);
}

ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * z, const EncBlock & b, const EncGeometry & geo,
                            const EncInputs & in, const BlockVariant & v, BlockTaps * taps) {
    if (b.bn_scale == nullptr || b.bn_shift == nullptr) {
        return fail("BatchNorm was not fused");
    }
    // A single frame would leave pooled_residual with zero pairs and so an empty output.
    if (v.subsample && z->ne[1] < 2) {
        return fail("a subsampling block needs at least two frames");
    }
    z = conformer::macaron_ff_residual(ctx, z, b.ff1_norm_w, b.ff1_norm_b, b.ff1_up_w, b.ff1_up_b, b.ff1_down_w,
                                       b.ff1_down_b);
    if (taps != nullptr) taps->post_ff1 = z;
    granite_conformer::ShawAttnWeights aw;
    aw.norm_w = b.attn_norm_w;
    aw.norm_b = b.attn_norm_b;
    aw.q_w = b.attn_q_w;
    aw.kv_w = b.attn_kv_w;
    aw.rel_emb = b.attn_rel_pos;
    aw.out_w = b.attn_out_w;
    aw.out_b = b.attn_out_b;
    // The geometry must match z as it arrives. With 450 frames and blocks of 200 there are 3
    // blocks, and zero_pad supplies the missing 150 frames. Attention comes before any
    // subsampling, so one geometry serves the whole block, but the block after a subsampling one
    // needs a geometry, mask and padding for the halved length.
    ggml_tensor * a = granite_conformer::shaw_block_attn(ctx, z, in.zero_pad, nullptr, in.block_mask, aw, geo.n_heads,
                                                         geo.head_dim, geo.block_len, geo.n_blocks, geo.n_frames,
                                                         k_eps, in.pos_rows);
    if (a == nullptr) {
        return nullptr;
    }
    z = ggml_add(ctx, z, a);
    if (taps != nullptr) taps->post_attn = z;
    ggml_tensor * c = conv_branch(ctx, z, b, geo, v);
    // A subsampling branch is shorter than z, so the plain sum would not fit and z has to be
    // pooled to the same length first.
    z = v.subsample ? pooled_residual(ctx, z, c) : ggml_add(ctx, z, c);
    if (taps != nullptr) taps->post_conv = z;
    z = conformer::macaron_ff_residual(ctx, z, b.ff2_norm_w, b.ff2_norm_b, b.ff2_up_w, b.ff2_up_b, b.ff2_down_w,
                                       b.ff2_down_b);
    if (taps != nullptr) taps->post_ff2 = z;
    return conformer::layer_norm(ctx, z, b.post_norm_w, b.post_norm_b);
}

ggml_tensor * ctc_condition(ggml_context * ctx, ggml_tensor * z, const CtcConditioning & c) {
    // The softmax runs over the first axis, the O outputs of each frame, so the bypass receives a
    // probability distribution per frame and not raw scores.
    ggml_tensor * p = ggml_soft_max(ctx, nn::linear(ctx, c.proj_w, c.proj_b, z));
    return ggml_add(ctx, z, nn::linear(ctx, c.bypass_w, c.bypass_b, p));
}

ggml_tensor * encoder_stack(ggml_context * ctx, ggml_tensor * z, const std::vector<EncBlock> & blocks,
                            const CtcConditioning & ctc, const std::vector<int32_t> & cat_layers,
                            bool keep_before_conditioning, const EncGeometry & geo, const EncInputs & in,
                            EncTaps & taps) {
    const int n_layers = static_cast<int>(blocks.size());
    // Conditioning follows the block whose count from 1 equals mid, while the mid tap below is
    // taken where the index from 0 equals mid, one block later. With 16 blocks, the conditioning
    // follows index 7 and the tap is index 8. With a single block mid is 0, so no conditioning
    // takes place.
    const int mid = n_layers / 2;
    // Indexed by block count from 1, so slot 0 stays unused. Entries outside 1..n_layers are
    // ignored, and a repeated entry keeps its block once: {8, 4, 8} gives the outputs of blocks 4
    // and 8, in that order.
    std::vector<bool> keep(static_cast<size_t>(n_layers) + 1, false);
    for (int32_t e : cat_layers) {
        if (e >= 1 && e <= n_layers) keep[static_cast<size_t>(e)] = true;
    }
    taps = EncTaps{};
    for (int i = 0; i < n_layers; ++i) {
        const int n = i + 1;
        z = encoder_block(ctx, z, blocks[static_cast<size_t>(i)], geo, in);
        if (z == nullptr) {
            return nullptr;
        }
        // The two keep tests differ only for the block at mid; for the others z is the same tensor
        // at both places.
        if (keep[static_cast<size_t>(n)] && keep_before_conditioning) {
            taps.kept.push_back(z);
        }
        if (n == mid) {
            z = ctc_condition(ctx, z, ctc);
        }
        if (keep[static_cast<size_t>(n)] && !keep_before_conditioning) {
            taps.kept.push_back(z);
        }
        char name[64];
        if (i == 0) taps.block0 = debug::named_for_dump(z, "enc.block.0.out");
        if (i == mid || i == n_layers - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            // A tensor that is already the first block keeps its name.
            debug::named_for_dump(z, i != 0 ? name : nullptr);
            if (i == mid) taps.mid = z;
            if (i == n_layers - 1) taps.last = z;
        }
    }
    return z;
}

std::vector<int32_t> pos_rows(int block_len, int max_pos) {
    const int S = block_len;
    // The max keeps a block length of 0 from turning into a huge unsigned size; the result is then
    // empty.
    std::vector<int32_t> rows(static_cast<size_t>(std::max(2 * S - 1, 0)));
    for (int k = 0; k < 2 * S - 1; ++k) {
        // With S = 3 and M = 512 the rows are 514, 513, 512, 511, 510. The offsets run from S - 1
        // down to -(S - 1), so the clamp does not alter them. The rows stay inside a table of 2M +
        // 1 only if S - 1 <= M.
        rows[static_cast<size_t>(k)] = max_pos + std::clamp(S - 1 - k, -S, S);
    }
    return rows;
}

std::vector<float> last_block_mask(int block_len, int valid) {
    const int S = block_len;
    std::vector<float> m(static_cast<size_t>(S) * static_cast<size_t>(S), 0.0f);
    // A count of 0 means a full last block, as T % S gives for 400 frames in blocks of 200, and
    // leaves the mask at zero. Masking all columns instead would leave the softmax no finite
    // score. For S = 4 and valid = 2 each row is 0, 0, -inf, -inf, padding rows included, so every
    // row keeps a finite entry.
    if (valid > 0 && valid < S) {
        for (int r = 0; r < S; ++r) {
            for (int c = valid; c < S; ++c) {
                m[static_cast<size_t>(r) * S + c] = -std::numeric_limits<float>::infinity();
            }
        }
    }
    return m;
}

std::vector<float> block_masks(int block_len, int n_blocks, int valid_last) {
    const size_t per = static_cast<size_t>(block_len) * static_cast<size_t>(block_len);
    std::vector<float> m(per * static_cast<size_t>(std::max(n_blocks, 0)), 0.0f);
    if (n_blocks > 0) {
        const std::vector<float> last = last_block_mask(block_len, valid_last);
        // Blocks lie one after another, S · S values each: with S = 200 and 3 blocks, the last
        // mask starts at value 80000 of 120000. Without blocks the result is empty.
        std::copy(last.begin(), last.end(), m.begin() + static_cast<std::ptrdiff_t>(per * (n_blocks - 1)));
    }
    return m;
}

vocrit_status fuse_batch_norm(std::vector<EncBlock> & blocks, int channels, ggml_backend_t backend, const char * tag,
                              ggml_context ** out_ctx, ggml_backend_buffer_t * out_buf) {
    *out_ctx = nullptr;
    *out_buf = nullptr;
    if (blocks.empty()) {
        return VOCRIT_OK;
    }
    const size_t C = static_cast<size_t>(channels);
    // All blocks are checked before anything is allocated, so this error leaves both outputs null
    // and nothing to free.
    for (const EncBlock & b : blocks) {
        for (const ggml_tensor * t : {b.bn_w, b.bn_b, b.bn_mean, b.bn_var}) {
            if (t == nullptr || t->type != GGML_TYPE_F32 || static_cast<size_t>(ggml_nelements(t)) != C) {
                log_msg(VOCRIT_LOG_ERROR, "%s: BatchNorm tensors missing or not %zu F32 values", tag, C);
                return VOCRIT_ERR_GGUF_LOAD;
            }
        }
    }
    ggml_init_params ip = {};
    // Room for the headers of two tensors per block and a little spare; with no_alloc the values
    // go into the backend buffer instead.
    ip.mem_size = 2 * blocks.size() * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    if (ctx == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory.", tag);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    for (EncBlock & b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
        b.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buf == nullptr) {
        // The handles point into the context about to be freed. Cleared, they make encoder_block
        // report the missing fusion instead of reading freed memory.
        for (EncBlock & b : blocks) b.bn_scale = b.bn_shift = nullptr;
        ggml_free(ctx);
        log_msg(VOCRIT_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.", tag);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    *out_ctx = ctx;
    *out_buf = buf;
    // Context and buffer have been handed out by now, so the caller must free them even when the
    // variance check below fails. The host arrays are reused from block to block.
    std::vector<float> w(C), bias(C), mean(C), var(C), scale(C), shift(C);
    for (size_t i = 0; i < blocks.size(); ++i) {
        EncBlock & b = blocks[i];
        // The weights may live in device memory, so they are copied to the host, combined there
        // and written back.
        ggml_backend_tensor_get(b.bn_w, w.data(), 0, C * sizeof(float));
        ggml_backend_tensor_get(b.bn_b, bias.data(), 0, C * sizeof(float));
        ggml_backend_tensor_get(b.bn_mean, mean.data(), 0, C * sizeof(float));
        ggml_backend_tensor_get(b.bn_var, var.data(), 0, C * sizeof(float));
        // The variance test is written as a negation so that NaN, for which every comparison is
        // false, is refused too.
        for (size_t c = 0; c < C; ++c) {
            // A negative variance has no square root: such a file is broken, not merely odd.
            if (!(var[c] >= 0.0f)) {
                log_msg(VOCRIT_LOG_ERROR, "%s: block %zu BatchNorm running variance %zu is %g (must be >= 0)", tag, i,
                        c, static_cast<double>(var[c]));
                return VOCRIT_ERR_GGUF_LOAD;
            }
            // Folds w · (x - mean) / sqrt(var + eps) + b into x · scale + shift. With w = 2, var =
            // 4, mean = 3 and b = 0.5, scale is about 1 and shift about -2.5, so x = 5 gives 2.5
            // either way. The shift uses the new scale, so the order matters. The added constant
            // keeps a zero variance from dividing by zero.
            scale[c] = w[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = bias[c] - mean[c] * scale[c];
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, C * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, C * sizeof(float));
    }
    return VOCRIT_OK;
}

vocrit_status stack_mel_frames(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                               std::vector<float> & out, int & n_stacked, const char * tag) {
    // Set before any check, so every failure reports 0 frames. The contents of out are replaced
    // only after all checks have passed.
    n_stacked = 0;
    if (samples == nullptr || n_samples <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    std::vector<float> feats;
    int n_mels = 0;
    int T = 0;
    const vocrit_status st =
        mel.compute(samples, static_cast<size_t>(n_samples), feats, n_mels, T, n_threads, 0);
    if (st != VOCRIT_OK) {
        return st;
    }
    // An odd last frame has no partner and is dropped: 101 Mel frames give 50 stacked ones.
    const int T_even = T - (T % 2);
    if (T_even < 2 || n_mels <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // The features are stored band by band, and a band's row may be longer than the frames in use,
    // so the row length comes from the buffer size and not from T.
    const size_t stride = feats.size() / static_cast<size_t>(n_mels);
    if (stride < static_cast<size_t>(T_even)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", tag, static_cast<int>(stride),
                T_even);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int n_out = T_even / 2;
    const size_t M = static_cast<size_t>(n_mels);
    out.assign(static_cast<size_t>(n_out) * 2 * M, 0.0f);
    for (int i = 0; i < n_out; ++i) {
        float * dst = out.data() + static_cast<size_t>(i) * 2 * M;
        // Turns the band-major layout into frame-major. With 80 bands, output frame 3 holds Mel
        // frame 6 in values 0..79 and frame 7 in values 80..159.
        for (size_t m = 0; m < M; ++m) {
            dst[m] = feats[m * stride + static_cast<size_t>(2 * i)];
            dst[M + m] = feats[m * stride + static_cast<size_t>(2 * i + 1)];
        }
    }
    n_stacked = n_out;
    return VOCRIT_OK;
}

// Repeats the rounding and the refusals of stack_mel_frames; the two must change together, or
// buffers sized from this count would not fit the features.
int stacked_frames_for(const MelFrontend & mel, int64_t n_samples) {
    if (n_samples <= 0) return 0;
    const int T = mel.frames_out_for(static_cast<size_t>(n_samples));
    const int T_even = T - (T % 2);
    return T_even < 2 || mel.config.n_mels <= 0 ? 0 : T_even / 2;
}

ggml_tensor * window_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int n_heads,
                          int head_dim) {
    const int64_t Nq = q->ne[1];
    const int64_t Nk = k->ne[1];
    const int64_t B = q->ne[2];
    // [hd, H, N, B] -> [hd, N, H, B]
    ggml_tensor * qh = ggml_permute(ctx, ggml_reshape_4d(ctx, q, head_dim, n_heads, Nq, B), 0, 2, 1, 3);
    ggml_tensor * kh = ggml_permute(ctx, ggml_reshape_4d(ctx, k, head_dim, n_heads, Nk, B), 0, 2, 1, 3);
    // Unlike q and k, the values get the key axis first, [Nk, hd, H, B], so that the product with
    // the scores sums over the keys.
    ggml_tensor * vh = ggml_permute(ctx, ggml_reshape_4d(ctx, v, head_dim, n_heads, Nk, B), 1, 2, 0, 3);
    ggml_tensor * s = ggml_mul_mat(ctx, kh, qh);  // [Nk, Nq, H, B]
    // The scale is applied to the scores before the softmax, which runs over the Nk keys of each
    // query; a head width of 64 gives a factor of 1/8.
    s = ggml_soft_max_ext(ctx, s, nullptr, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);
    // ggml_mul_mat does not accept a transposed first operand, hence the copy of the values.
    ggml_tensor * o = ggml_mul_mat(ctx, ggml_cont(ctx, vh), s);  // [hd, Nq, H, B]
    o = ggml_permute(ctx, o, 0, 2, 1, 3);                         // [hd, H, Nq, B]
    // Putting the heads back side by side needs contiguous data, which the permuted result is not
    // until it is copied.
    return ggml_reshape_3d(ctx, ggml_cont(ctx, o), static_cast<int64_t>(head_dim) * n_heads, Nq, B);
}

}  // namespace vocrit::granite_common
