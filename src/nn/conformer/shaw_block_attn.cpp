/*
 * Adds to ctx the ggml nodes of one attention layer; nothing is computed until the caller runs a
 * graph that reaches the returned tensor. Frames are normed, padded to whole blocks and projected,
 * then the blocks are folded into the batch dimension, so one batched product keeps each frame's
 * attention inside its own block. Content and position scores are summed and turned into weights
 * over the keys, which mix the values. Checks are spread along the way, so a null return can leave
 * unused nodes in ctx.
 */
#include "nn/conformer/shaw_block_attn.h"

#include <cmath>

#include "core/base/log.h"
#include "nn/conformer/basic.h"

namespace vocrit::granite_conformer {

namespace {

ggml_tensor * fail(const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "granite_conformer::shaw_block_attn: %s", what);
    return nullptr;
}

// [h, T_pad, B] -> [d, f, H, n_blocks·B]: heads split, frames cut into blocks.
ggml_tensor * to_blocks(ggml_context * ctx, ggml_tensor * t, int64_t d, int64_t H, int64_t f, int64_t nbB) {
    // Reading T_pad·B frames as f·nbB works because T_pad is a multiple of f. The reshape needs
    // contiguous data, hence the copy for strided views. With d = 64, H = 8, f = 200, two blocks
    // and B = 1, [512, 400, 1] becomes [64, 8, 200, 2], then [64, 200, 8, 2].
    ggml_tensor * c = ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
    return ggml_permute(ctx, ggml_reshape_4d(ctx, c, d, H, f, nbB), 0, 2, 1, 3);
}

bool is_index(const ggml_tensor * t) {
    return t->type == GGML_TYPE_I32 && ggml_is_contiguous(t);
}

}  // namespace

ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * dist_idx,
                              ggml_tensor * block_mask, const ShawAttnWeights & w, int n_heads, int head_width,
                              int block_size, int n_blocks, int t_enc, float eps, ggml_tensor * rel_idx) {
    if (x == nullptr || w.norm_w == nullptr || w.q_w == nullptr || w.kv_w == nullptr || w.rel_emb == nullptr ||
        w.out_w == nullptr || block_mask == nullptr) {
        return fail("missing input, weights or block mask");
    }
    if (n_heads < 1 || head_width < 1 || block_size < 1 || n_blocks < 1) {
        return fail("heads, head width, block size and block count must be positive");
    }
    const int64_t D = x->ne[0];
    const int64_t B = x->ne[2];
    const int64_t H = n_heads;
    const int64_t d = head_width;
    const int64_t h = H * d;
    const int64_t f = block_size;
    const int64_t T_pad = f * n_blocks;
    const int64_t nbB = n_blocks * B;
    if (x->ne[1] != t_enc || t_enc < 1 || t_enc > T_pad || x->ne[3] != 1) {
        return fail("input frames do not match t_enc within n_blocks x block_size");
    }
    if (w.q_w->ne[0] != D || w.q_w->ne[1] != h || w.kv_w->ne[0] != D || w.kv_w->ne[1] != 2 * h ||
        w.rel_emb->ne[0] != d || w.out_w->ne[0] != h) {
        return fail("weights do not match the width, heads and head width");
    }
    if (ggml_nelements(block_mask) != f * f * nbB ||
        (block_mask->type != GGML_TYPE_F32 && block_mask->type != GGML_TYPE_F16)) {
        return fail("block mask does not hold block_size x block_size values per block");
    }

    // 1. layer norm
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);
    if (w.norm_b != nullptr) {
        y = ggml_add(ctx, y, w.norm_b);
    }

    // 2. pad to whole blocks
    if (t_enc < T_pad) {
        if (zero_pad == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        // ggml_concat asserts equal types and equal sizes outside the joined dimension, so a
        // mismatch is turned into a null return here.
        if (zero_pad->ne[0] != D || zero_pad->ne[1] != T_pad - t_enc || zero_pad->ne[2] != B ||
            zero_pad->ne[3] != 1 || zero_pad->type != y->type) {
            return fail("zero_pad does not hold the missing frames");
        }
        // 450 frames in three blocks of 200 take 150 more. Without a projection bias, zero frames
        // give zero queries, keys and values, yet a zero key still gets a position score, so the
        // block mask has to close it.
        y = ggml_concat(ctx, y, zero_pad, 1);
    }

    // 3. projections, split into blocks and heads: [d, f, H, n_blocks·B]
    ggml_tensor * q = to_blocks(ctx, ggml_mul_mat(ctx, w.q_w, y), d, H, f, nbB);
    ggml_tensor * kv = ggml_mul_mat(ctx, w.kv_w, y);  // [2h, T_pad, B]
    // Both halves are views whose rows keep the 2h stride of kv, so to_blocks copies each before
    // reshaping.
    ggml_tensor * k = to_blocks(ctx, ggml_view_3d(ctx, kv, h, T_pad, B, kv->nb[1], kv->nb[2], 0), d, H, f, nbB);
    ggml_tensor * v = to_blocks(ctx, ggml_view_3d(ctx, kv, h, T_pad, B, kv->nb[1], kv->nb[2], h * kv->nb[0]), d, H,
                                f, nbB);

    // 4. content scores [f keys, f queries, H, n_blocks·B]
    ggml_tensor * scores = ggml_mul_mat(ctx, k, q);

    // 5. position scores
    ggml_tensor * pos = nullptr;
    if (rel_idx != nullptr) {
        const int64_t P = ggml_nelements(rel_idx);
        if (!is_index(rel_idx) || P < 2 * f - 1) {
            return fail("rel_idx must hold at least 2 x block_size - 1 I32 rows");
        }
        ggml_tensor * rows = ggml_get_rows(ctx, w.rel_emb, ggml_reshape_1d(ctx, rel_idx, P));  // [d, P]
        ggml_tensor * g = conformer::rel_shift(ctx, ggml_mul_mat(ctx, rows, q));                // [P, f, H, nbB]
        // Distances within a block run from f - 1 down to -(f - 1), five rows for f = 3. After the
        // shift the first f columns are the block's keys, and the rest are cut off.
        pos = ggml_view_4d(ctx, g, f, f, H, nbB, g->nb[1], g->nb[2], g->nb[3], 0);
    } else if (dist_idx != nullptr) {
        if (!is_index(dist_idx) || ggml_nelements(dist_idx) != f * f) {
            return fail("dist_idx must hold block_size x block_size I32 rows");
        }
        ggml_tensor * rows = ggml_get_rows(ctx, w.rel_emb, ggml_reshape_1d(ctx, dist_idx, f * f));  // [d, f·f]
        rows = ggml_reshape_4d(ctx, rows, d, f, f, 1);                                            // e(q, k): [d, k, q]
        // Each query becomes a one-row matrix with its position in dimension 2, where it meets its
        // own f embeddings in rows; heads and blocks broadcast over dimension 3. The copy is
        // needed because q is permuted.
        ggml_tensor * qq = ggml_reshape_4d(ctx, ggml_cont(ctx, q), d, 1, f, H * nbB);
        pos = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, rows, qq), f, f, H, nbB);  // G[k, q]
    } else {
        return fail("neither rel_idx nor dist_idx given");
    }
    scores = ggml_add(ctx, scores, pos);

    // 6. scale, then the block mask, softmax over keys
    ggml_tensor * mask = ggml_is_contiguous(block_mask) ? block_mask : ggml_cont(ctx, block_mask);
    mask = ggml_reshape_4d(ctx, mask, f, f, 1, nbB);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    // Computes softmax(scores · scale + mask), so the mask values are not scaled; d = 64 gives a
    // scale of 0.125.
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);

    // 7. weighted values, blocks and heads merged, cut to t_enc frames, output projection
    ggml_tensor * v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [f, d, H, nbB]
    ggml_tensor * o = ggml_mul_mat(ctx, v_t, probs);                        // [d, f, H, nbB]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                   // [d, H, f, nbB]
    o = ggml_reshape_3d(ctx, o, h, T_pad, B);
    if (t_enc < T_pad) {
        // With B > 1 the cut leaves gaps between batch entries, which the copy closes.
        o = ggml_cont(ctx, ggml_view_3d(ctx, o, h, t_enc, B, o->nb[1], o->nb[2], 0));
    }
    o = ggml_mul_mat(ctx, w.out_w, o);
    if (w.out_b != nullptr) {
        o = ggml_add(ctx, o, w.out_b);
    }
    return o;
}

}  // namespace vocrit::granite_conformer
