/*
 * Recomputes conformer layers with plain loops and a few shared array operations. conformer_block
 * chains a half-weighted feed-forward, attention, convolution and a second half-weighted
 * feed-forward, each added to its own input, and normalises the sum. pre_encode shrinks a mel
 * input in time and frequency and projects it to the model width, while shaw_block_attn is a
 * separate attention over fixed-length blocks. The random weight builders draw from the caller's
 * generator, so their statement order fixes the values.
 */
#include "nn/reference/conformer.h"

#include <cmath>
#include <limits>

#include "nn/reference/ops.h"

namespace vocrit::ref {

namespace {

constexpr double kEps = 1e-5;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Turns the "empty means absent" convention into the null pointer the array operations take. The
// result points at the argument, so it must not outlive it.
const Arr * opt(const Arr & a) {
    return a.empty() ? nullptr : &a;
}

}  // namespace

// Without biases the bias draws are skipped altogether, so the same seed gives different matrices
// for the two settings. Batch-norm and layer-norm weights are both filled, which lets conv_module
// run either way on one set.
BlockWeights random_block(Rng & rng, int D, int F, int H, int K, bool biases) {
    const double ws = 0.35;
    BlockWeights w;
    auto bias = [&](int n) { return biases ? rng.uniform(0.1, n) : Arr(); };
    w.ff1_norm_w = rng.near_one(0.2, D);
    w.ff1_norm_b = bias(D);
    w.ff1_w1 = rng.uniform(ws, D, F);
    w.ff1_b1 = bias(F);
    w.ff1_w2 = rng.uniform(ws, F, D);
    w.ff1_b2 = bias(D);
    w.att_norm_w = rng.near_one(0.2, D);
    w.att_norm_b = bias(D);
    w.q_w = rng.uniform(ws, D, D);
    w.q_b = bias(D);
    w.k_w = rng.uniform(ws, D, D);
    w.k_b = bias(D);
    w.v_w = rng.uniform(ws, D, D);
    w.v_b = bias(D);
    w.out_w = rng.uniform(ws, D, D);
    w.out_b = bias(D);
    w.pos_w = rng.uniform(ws, D, D);
    w.pos_bias_u = rng.uniform(0.2, D / H, H);
    w.pos_bias_v = rng.uniform(0.2, D / H, H);
    w.conv_norm_w = rng.near_one(0.2, D);
    w.conv_norm_b = bias(D);
    w.pw1_w = rng.uniform(ws, D, 2 * D);
    w.pw1_b = bias(2 * D);
    w.dw_w = rng.uniform(0.5, K, D);
    w.dw_b = bias(D);
    w.pw2_w = rng.uniform(ws, D, D);
    w.pw2_b = bias(D);
    w.bn_scale = rng.near_one(0.3, D);
    w.bn_shift = rng.uniform(0.2, D);
    w.conv_ln_w = rng.near_one(0.2, D);
    w.conv_ln_b = bias(D);
    w.ff2_norm_w = rng.near_one(0.2, D);
    w.ff2_norm_b = bias(D);
    w.ff2_w1 = rng.uniform(ws, D, F);
    w.ff2_b1 = bias(F);
    w.ff2_w2 = rng.uniform(ws, F, D);
    w.ff2_b2 = bias(D);
    w.out_norm_w = rng.near_one(0.2, D);
    w.out_norm_b = bias(D);
    return w;
}

Arr feed_forward(const Arr & x, const Arr & w1, const Arr & b1, const Arr & w2, const Arr & b2) {
    return linear(w2, map(linear(w1, x, opt(b1)), silu), opt(b2));
}

// Pre-norm residual step: only the feed-forward branch is normalised and halved, while x itself
// passes through unchanged.
Arr macaron(const Arr & x, const Arr & nw, const Arr & nb, const Arr & w1, const Arr & b1, const Arr & w2,
            const Arr & b2) {
    return add(x, scale(feed_forward(layer_norm(x, nw, opt(nb), kEps), w1, b1, w2, b2), 0.5));
}

Arr conv_module(const Arr & x, const BlockWeights & w, const ConvConfig & cfg) {
    const int64_t D = x.ne[0];
    const int64_t T = x.ne[1];
    const int64_t B = x.ne[2];
    int left = cfg.pad_left;
    int right = cfg.pad_right;
    // One negative side discards the other as well. K = 9 gives 4 and 4, which keeps the length at
    // T; an even K would lose a frame.
    if (left < 0 || right < 0) {
        left = right = (cfg.K - 1) / 2;
    }
    Arr g = glu_channels(linear(w.pw1_w, x, opt(w.pw1_b)));  // [D, T, B]
    // Masking has to come before the depthwise convolution, which mixes neighbouring frames and
    // would otherwise spread padded content into valid ones.
    if (cfg.time_mask != nullptr) {
        for (int64_t b = 0; b < B; ++b) {
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t c = 0; c < D; ++c) {
                    g(c, t, b) *= cfg.time_mask->bcast(t, 0, b, 0);
                }
            }
        }
    }
    Arr y;
    // The cache is used only with asymmetric padding; with equal sides the left edge is
    // zero-padded even if a cache is set.
    if (cfg.cache != nullptr && left > 0 && left != right) {
        // cached frames in front of the sequence, then an unpadded left edge
        Arr joined(D, left + T, B);
        for (int64_t b = 0; b < B; ++b) {
            for (int64_t t = 0; t < left + T; ++t) {
                for (int64_t c = 0; c < D; ++c) {
                    // The cache is indexed time first and has no batch index, so every sequence in
                    // the batch gets the same leading frames.
                    joined(c, t, b) = t < left ? (*cfg.cache)(t, c) : g(c, t - left, b);
                }
            }
        }
        // The joined frames already provide the left context, so left padding is 0. With K = 9,
        // left = 8 and right = 0, the 8 + T input frames yield T outputs.
        y = depthwise_conv_time(joined, w.dw_w, cfg.K, 0, right);
    } else {
        y = depthwise_conv_time(g, w.dw_w, cfg.K, left, right);
    }
    if (!w.dw_b.empty()) {
        y = add(y, w.dw_b);
    }
    if (cfg.layer_norm) {
        y = layer_norm(y, w.conv_ln_w, opt(w.conv_ln_b), kEps);
    } else {
        // The folded batch norm is a fixed scale and shift per channel, so the result does not
        // depend on the other frames or batch entries.
        y = add(mul(y, w.bn_scale), w.bn_shift);
    }
    y = map(y, silu);
    return linear(w.pw2_w, y, opt(w.pw2_b));
}

// Only the query is projected here; keys and values must arrive projected. They may be longer than
// the query, for instance with earlier frames in front, and q_offset then says which key lines up
// with query 0.
Arr rel_pos_attention(const BlockWeights & w, const Arr & query, const Arr & keys, const Arr & values,
                      const Arr & pos_emb, const AttnConfig & cfg) {
    const int64_t D = query.ne[0];
    const int64_t T_q = query.ne[1];
    const int64_t B = query.ne[2];
    const int64_t T_kv = keys.ne[1];
    const int64_t H = cfg.H;
    const int64_t d = D / H;
    const int64_t P = pos_emb.ne[1];
    const double S = 1.0 / std::sqrt(static_cast<double>(d));
    const Arr q = linear(w.q_w, query, opt(w.q_b));
    const Arr p = linear(w.pos_w, pos_emb);  // [D, P]
    Arr merged(D, T_q, B);
    std::vector<double> row(static_cast<size_t>(T_kv));
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t i = 0; i < T_q; ++i) {
                for (int64_t j = 0; j < T_kv; ++j) {
                    // With q_offset = 4, query 0 and key 2 are at distance 2; with p_max = 5 that
                    // selects positional row 3. Keys later than the query have negative distances.
                    const int64_t dist = cfg.q_offset + i - j;
                    const int64_t r = cfg.p_max - dist;
                    const bool banded = cfg.band_left >= 0 && cfg.band_right >= 0;
                    // The band applies only when both limits are non-negative. Distances the table
                    // does not cover are masked too, which also keeps r within p's rows in the
                    // loop below.
                    if ((banded && (dist > cfg.band_left || dist < -cfg.band_right)) || r < 0 || r >= P) {
                        row[static_cast<size_t>(j)] = kNegInf;
                        continue;
                    }
                    double ac = 0.0;
                    double bd = 0.0;
                    for (int64_t e = 0; e < d; ++e) {
                        const double qq = q(h * d + e, i, b);
                        // pos_bias_u joins the query for the content score and pos_bias_v for the
                        // position score, so the two sums cannot share one biased query.
                        ac += (qq + w.pos_bias_u(e, h)) * keys(h * d + e, j, b);
                        bd += (qq + w.pos_bias_v(e, h)) * p(h * d + e, r);
                    }
                    double s = ac + bd;
                    if (cfg.mask != nullptr) {
                        s += cfg.mask->bcast(j, i, h, b);
                    }
                    if (cfg.key_pad != nullptr) {
                        s += cfg.key_pad->bcast(j, i, h, b);
                    }
                    // Masks are inside the scaled sum, unlike in self_attention: -inf is
                    // unaffected, but a finite mask value is multiplied by S.
                    row[static_cast<size_t>(j)] = S * s;
                }
                softmax(row);
                for (int64_t e = 0; e < d; ++e) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < T_kv; ++j) {
                        acc += row[static_cast<size_t>(j)] * values(h * d + e, j, b);
                    }
                    merged(h * d + e, i, b) = acc;
                }
            }
        }
    }
    return linear(w.out_w, merged, opt(w.out_b));
}

// Each stage reads the sum left by the one before, so the order of the steps matters. Queries,
// keys and values come from the same normalised x1, which makes this self-attention with as many
// keys as queries.
Arr conformer_block(const BlockWeights & w, const Arr & x, const Arr & pos_emb, const BlockConfig & cfg,
                    std::vector<Arr> * stages) {
    const Arr x1 = macaron(x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
    const Arr h = layer_norm(x1, w.att_norm_w, opt(w.att_norm_b), kEps);
    const Arr k = linear(w.k_w, h, opt(w.k_b));
    const Arr v = linear(w.v_w, h, opt(w.v_b));
    const Arr x2 = add(x1, rel_pos_attention(w, h, k, v, pos_emb, cfg.attn));
    const Arr x3 = add(x2, conv_module(layer_norm(x2, w.conv_norm_w, opt(w.conv_norm_b), kEps), w, cfg.conv));
    const Arr x4 = macaron(x3, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
    Arr out = layer_norm(x4, w.out_norm_w, opt(w.out_norm_b), kEps);
    // The assignment replaces whatever the vector held, so indices 0 to 4 are the stages of this
    // call even when the vector is reused.
    if (stages != nullptr) {
        *stages = {x1, x2, x3, x4, out};
    }
    return out;
}

// Rows run from the largest distance down: p_max = 3 and P = 7 cover 3 to -3, and row 3 (distance
// 0) holds sines of 0 and cosines of 1. For an odd D the last column stays 0.
Arr rel_pos_table(int D, int64_t p_max, int64_t P) {
    Arr t(D, P);
    for (int64_t r = 0; r < P; ++r) {
        const double pos = static_cast<double>(p_max - r);
        for (int k = 0; k < D / 2; ++k) {
            const double inv = std::exp(2.0 * k * (-std::log(10000.0)) / D);
            t(2 * k, r) = std::sin(pos * inv);
            t(2 * k + 1, r) = std::cos(pos * inv);
        }
    }
    return t;
}

// M3 must equal the number of frequency bins left after the three strided convolutions in
// pre_encode, because out_w takes S * M3 inputs.
PreEncodeWeights random_pre_encode(Rng & rng, int S, int M3, int D) {
    PreEncodeWeights w;
    w.conv0_w = rng.uniform(0.5, 3, 3, 1, S);
    w.conv0_b = rng.uniform(0.1, S);
    w.conv2_w = rng.uniform(0.5, 3, 3, 1, S);
    w.conv2_b = rng.uniform(0.1, S);
    w.conv3_w = rng.uniform(0.5, 1, 1, S, S);
    w.conv3_b = rng.uniform(0.1, S);
    w.conv5_w = rng.uniform(0.5, 3, 3, 1, S);
    w.conv5_b = rng.uniform(0.1, S);
    w.conv6_w = rng.uniform(0.5, 1, 1, S, S);
    w.conv6_b = rng.uniform(0.1, S);
    w.out_w = rng.uniform(0.3, S * M3, D);
    w.out_b = rng.uniform(0.1, D);
    return w;
}

Arr pre_encode(const Arr & mel, const PreEncodeWeights & w, bool causal, bool extent_masks,
               const Arr * const masks[5]) {
    // Each strided step pads both axes by lo and hi. With the usual size formula 80 bins become
    // 40, 20, 10 when lo is 1, but 41, 21, 11 in the causal case, so M3 depends on the flag.
    const int lo = causal ? 2 : 1;
    const int hi = 1;
    const int64_t T = mel.ne[0];
    const int64_t M = mel.ne[1];
    const int64_t B = mel.ne[3];
    Arr x(M, T, 1, B);
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t m = 0; m < M; ++m) {
            for (int64_t t = 0; t < T; ++t) {
                // Frequency becomes the fastest dimension, the layout that the convolutions, the
                // masks and the flattening below rely on.
                x(m, t, 0, b) = mel(t, m, 0, b);
            }
        }
    }
    auto channel_bias = [](Arr a, const Arr & bias) {
        // The bias is reshaped so that its length lies on the channel dimension; as a plain vector
        // it would line up with frequency instead.
        return add(a, bias.reshaped(1, 1, bias.size(), 1));
    };
    // A missing mask array and a null slot both leave the data unchanged.
    auto masked = [&](const Arr & a, int slot) { return masks != nullptr && masks[slot] ? mul(a, *masks[slot]) : a; };

    x = map(channel_bias(conv2d(x, w.conv0_w, 2, lo, hi, lo, hi), w.conv0_b), relu);
    x = masked(x, 0);
    const Arr * stage_w[2][4] = {{&w.conv2_w, &w.conv2_b, &w.conv3_w, &w.conv3_b},
                                 {&w.conv5_w, &w.conv5_b, &w.conv6_w, &w.conv6_b}};
    for (int s = 0; s < 2; ++s) {
        x = channel_bias(depthwise_conv2d(x, *stage_w[s][0], 3, 3, 2, lo, hi, lo, hi), *stage_w[s][1]);
        if (extent_masks) {
            x = masked(x, 1 + s);
        }
        x = map(channel_bias(conv2d(x, *stage_w[s][2], 1, 0, 0, 0, 0), *stage_w[s][3]), relu);
        // Without extent masks, slots 1 and 2 apply after the pointwise convolutions. With them,
        // slots 1 and 2 apply after the depthwise ones, and 3 and 4 take this place.
        x = masked(x, extent_masks ? 3 + s : 1 + s);
    }
    const int64_t M3 = x.ne[0];
    const int64_t T3 = x.ne[1];
    const int64_t S = x.ne[2];
    Arr flat(S * M3, T3, B);
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t t = 0; t < T3; ++t) {
            for (int64_t c = 0; c < S; ++c) {
                for (int64_t m = 0; m < M3; ++m) {
                    // Bins run fastest within each channel, and out_w depends on this order: with
                    // M3 = 10, channel 1 bin 3 lands at 13.
                    flat(c * M3 + m, t, b) = x(m, t, c, b);
                }
            }
        }
    }
    return linear(w.out_w, flat, opt(w.out_b));
}

// Frames attend only within their own block of f. The input is padded to f * n_blocks frames, so T
// must not exceed that product.
Arr shaw_block_attn(const Arr & x, const ShawWeights & w, int H, int d, int f, int n_blocks, double eps,
                    const std::function<int64_t(int64_t, int64_t)> & row_of, const Arr & block_mask) {
    const int64_t D = x.ne[0];
    const int64_t T = x.ne[1];
    const int64_t B = x.ne[2];
    const int64_t T_pad = static_cast<int64_t>(f) * n_blocks;
    const int64_t h = static_cast<int64_t>(H) * d;
    const Arr y0 = layer_norm(x, w.norm_w, opt(w.norm_b), eps);
    // Frames past T stay zero because the padding follows the norm. Their keys are zero too, but
    // they still score through rel_emb, so block_mask has to exclude them.
    Arr y(D, T_pad, B);
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t c = 0; c < D; ++c) {
                y(c, t, b) = y0(c, t, b);
            }
        }
    }
    const Arr q = linear(w.q_w, y);
    // One projection yields both halves: rows 0 to h - 1 are keys, and rows from h on are values.
    const Arr kv = linear(w.kv_w, y);
    const double S = 1.0 / std::sqrt(static_cast<double>(d));
    Arr merged(h, T_pad, B);
    std::vector<double> row(static_cast<size_t>(f));
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t blk = 0; blk < n_blocks; ++blk) {
            for (int64_t hd = 0; hd < H; ++hd) {
                for (int64_t i = 0; i < f; ++i) {
                    const int64_t ti = blk * f + i;
                    for (int64_t j = 0; j < f; ++j) {
                        const int64_t tj = blk * f + j;
                        const int64_t r = row_of(i, j);
                        double s = 0.0;
                        for (int64_t e = 0; e < d; ++e) {
                            const double qq = q(hd * d + e, ti, b);
                            // The position vector is added to the key, so the query scores both at
                            // once. Its index has no head term, so all heads share the table.
                            s += qq * (kv(hd * d + e, tj, b) + w.rel_emb(e, r));
                        }
                        row[static_cast<size_t>(j)] =
                            s * S + block_mask.v[static_cast<size_t>(((b * n_blocks + blk) * f + i) * f + j)];
                    }
                    softmax(row);
                    for (int64_t e = 0; e < d; ++e) {
                        double acc = 0.0;
                        for (int64_t j = 0; j < f; ++j) {
                            acc += row[static_cast<size_t>(j)] * kv(h + hd * d + e, blk * f + j, b);
                        }
                        merged(hd * d + e, ti, b) = acc;
                    }
                }
            }
        }
    }
    // The padded tail is dropped before the output projection, so the result has T frames again.
    Arr cut(h, T, B);
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t c = 0; c < h; ++c) {
                cut(c, t, b) = merged(c, t, b);
            }
        }
    }
    return linear(w.out_w, cut, opt(w.out_b));
}

}  // namespace vocrit::ref
