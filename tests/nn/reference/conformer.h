// Double-precision reference of the conformer toolkit: feed-forward, convolution module,
// relative-position attention (scored directly from the distance of each query/key pair),
// the whole block, the subsampling front and the granite block attention.
#pragma once

#include <functional>
#include <vector>

#include "nn/reference/arr.h"

namespace vocrit::ref {

// Weights of one block; an empty Arr is an absent optional term. Matrices are [in, out].
struct BlockWeights {
    Arr ff1_norm_w, ff1_norm_b, ff1_w1, ff1_b1, ff1_w2, ff1_b2;
    Arr att_norm_w, att_norm_b, q_w, q_b, k_w, k_b, v_w, v_b, out_w, out_b, pos_w;
    Arr pos_bias_u, pos_bias_v;                  // [d, H]
    Arr conv_norm_w, conv_norm_b;
    Arr pw1_w, pw1_b, dw_w, dw_b, pw2_w, pw2_b;  // dw_w: [K, D], taps fastest
    Arr bn_scale, bn_shift, conv_ln_w, conv_ln_b;
    Arr ff2_norm_w, ff2_norm_b, ff2_w1, ff2_b1, ff2_w2, ff2_b2;
    Arr out_norm_w, out_norm_b;
};

// Random weights of a block of width D, feed-forward width F, heads H, kernel K.
BlockWeights random_block(Rng & rng, int D, int F, int H, int K, bool biases);

Arr feed_forward(const Arr & x, const Arr & w1, const Arr & b1, const Arr & w2, const Arr & b2);
Arr macaron(const Arr & x, const Arr & nw, const Arr & nb, const Arr & w1, const Arr & b1, const Arr & w2,
            const Arr & b2);

struct ConvConfig {
    int K = 3;
    int pad_left = -1;  // either negative: both (K-1)/2
    int pad_right = -1;
    bool layer_norm = false;         // else the folded batch norm
    const Arr * time_mask = nullptr;  // [T, 1, B]
    const Arr * cache = nullptr;      // [left, D] (time fastest): frames in front instead of zeros
};

// x [D, T, B] -> [D, T, B]
Arr conv_module(const Arr & x, const BlockWeights & w, const ConvConfig & cfg);

struct AttnConfig {
    int H = 1;
    int64_t p_max = 0;     // distance that positional row 0 stands for (row r: p_max - r)
    int64_t q_offset = 0;  // key index of query 0: distance(i, j) = q_offset + i - j
    int band_left = -1;    // both >= 0: only distances in [-band_right, band_left] are seen
    int band_right = -1;
    const Arr * mask = nullptr;     // additive, broadcast over [T_kv, T_q, H, B]
    const Arr * key_pad = nullptr;  // additive, broadcast over [T_kv, T_q, H, B]
};

// softmax(S·(q_u·k + q_v·p(dist) + masks))·v, heads merged, output projection.
// query [D, T_q, B] (normalised), keys / values projected [D, T_kv, B], pos_emb [D, P].
Arr rel_pos_attention(const BlockWeights & w, const Arr & query, const Arr & keys, const Arr & values,
                      const Arr & pos_emb, const AttnConfig & cfg);

struct BlockConfig {
    AttnConfig attn;
    ConvConfig conv;
};

// One block on a whole sequence; `stages` (when given) receives after_ff1, after_attn,
// after_conv, after_ff2 and out.
Arr conformer_block(const BlockWeights & w, const Arr & x, const Arr & pos_emb, const BlockConfig & cfg,
                    std::vector<Arr> * stages = nullptr);

// Sinusoidal relative-position table [D, P]: row r for the distance p_max - r, sin at 2k and
// cos at 2k+1 with inverse frequency exp(-2k·ln(10000)/D).
Arr rel_pos_table(int D, int64_t p_max, int64_t P);

struct PreEncodeWeights {
    Arr conv0_w, conv0_b;  // [3, 3, 1, S]
    Arr conv2_w, conv2_b;  // [3, 3, 1, S] depthwise
    Arr conv3_w, conv3_b;  // [1, 1, S, S]
    Arr conv5_w, conv5_b;
    Arr conv6_w, conv6_b;
    Arr out_w, out_b;      // [S·M3, D]
};

PreEncodeWeights random_pre_encode(Rng & rng, int S, int M3, int D);

// mel [T, M, 1, B] -> [D, T', B]. masks: valid s1..s3, extent s2, s3 (each [1, H, 1, B] or
// null = all ones).
Arr pre_encode(const Arr & mel, const PreEncodeWeights & w, bool causal, bool extent_masks,
               const Arr * const masks[5] = nullptr);

struct ShawWeights {
    Arr norm_w, norm_b, q_w, kv_w, rel_emb, out_w, out_b;
};

// Block attention with Shaw positions: row_of(i, j) is the rel_emb row of query i and key j
// within a block; block_mask [f (keys), f (queries), n_blocks·B].
Arr shaw_block_attn(const Arr & x, const ShawWeights & w, int H, int d, int f, int n_blocks, double eps,
                    const std::function<int64_t(int64_t, int64_t)> & row_of, const Arr & block_mask);

}  // namespace vocrit::ref
