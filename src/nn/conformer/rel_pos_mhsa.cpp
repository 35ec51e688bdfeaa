#include "nn/conformer/rel_pos_mhsa.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/backend/relpos_step_attention.h"
#include "core/base/log.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/rel_pos_detail.h"
#include "nn/kv_type.h"
#include "nn/matmul.h"

namespace vocrit::conformer {

namespace detail {

ggml_tensor * shifted_scores(ggml_context * ctx, ggml_tensor * bd, int64_t n_kv, int64_t n_q, int64_t n_heads) {
    const size_t es = ggml_element_size(bd);
    const size_t row = n_q == 1 ? static_cast<size_t>(n_kv) * es : (bd->ne[0] - 1) * es;
    return ggml_view_4d(ctx, bd, n_kv, n_q, n_heads, bd->ne[3], row, bd->nb[2], bd->nb[3], (n_q - 1) * es);
}

ggml_tensor * heads_outer(ggml_context * ctx, ggml_tensor * t) {
    return ggml_permute(ctx, t, 0, 2, 1, 3);
}

}  // namespace detail

namespace {

ggml_tensor * fail(const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "conformer rel_pos_mhsa: %s", what);
    return nullptr;
}

// Adds -inf columns to each row of bd [P, T_q, H, B] (or drops columns when a count is
// negative): `before` in front, `after` behind.
ggml_tensor * band_limit(ggml_context * ctx, ggml_tensor * bd, int64_t before, int64_t after) {
    const int64_t drop_front = before < 0 ? -before : 0;
    const int64_t drop_back = after < 0 ? -after : 0;
    if (drop_front > 0 || drop_back > 0) {
        const int64_t keep = bd->ne[0] - drop_front - drop_back;
        bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, keep, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2],
                                         bd->nb[3], drop_front * bd->nb[0]));
    }
    const int64_t pad_front = before > 0 ? before : 0;
    const int64_t pad_back = after > 0 ? after : 0;
    if (pad_front == 0 && pad_back == 0) {
        return bd;
    }
    // One -inf value, repeated into the column blocks.
    ggml_tensor * neg = ggml_fill(ctx, ggml_view_1d(ctx, bd, 1, 0), -std::numeric_limits<float>::infinity());
    if (pad_front > 0) {
        bd = ggml_concat(ctx, ggml_repeat_4d(ctx, neg, pad_front, bd->ne[1], bd->ne[2], bd->ne[3]), bd, 0);
    }
    if (pad_back > 0) {
        bd = ggml_concat(ctx, bd, ggml_repeat_4d(ctx, neg, pad_back, bd->ne[1], bd->ne[2], bd->ne[3]), 0);
    }
    return bd;
}

// 1 for each query row that sees at least one key through the given additive masks (band,
// explicit mask, key padding; null ones skipped; each broadcasts over the scores), 0 for a
// row they close entirely: [1, T_q or 1, H or 1, B or 1].
ggml_tensor * open_rows(ggml_context * ctx, std::initializer_list<ggml_tensor *> masks) {
    int64_t ne[4] = {0, 1, 1, 1};
    for (ggml_tensor * m : masks) {
        for (int i = 0; m != nullptr && i < 4; ++i) {
            ne[i] = std::max(ne[i], m->ne[i]);
        }
    }
    ggml_tensor * sum = nullptr;
    for (ggml_tensor * m : masks) {
        if (m == nullptr) {
            continue;
        }
        if (sum != nullptr) {
            sum = ggml_add(ctx, sum, m);
        } else if (m->ne[1] == ne[1] && m->ne[2] == ne[2] && m->ne[3] == ne[3]) {
            sum = m;
        } else {
            sum = ggml_repeat_4d(ctx, m, ne[0], ne[1], ne[2], ne[3]);
        }
    }
    return ggml_step(ctx, ggml_sum_rows(ctx, ggml_exp(ctx, sum)));
}

// The band alone as an additive mask [T_kv, T_q]: 0 inside, -inf outside. `bd` is the
// unpadded position term [P, T_q, ...]; only its shape is read.
ggml_tensor * band_mask(ggml_context * ctx, ggml_tensor * bd, int64_t T_kv, int64_t T_q, int64_t before,
                        int64_t after) {
    ggml_tensor * zeros = ggml_fill(ctx, ggml_view_2d(ctx, bd, bd->ne[0], T_q, bd->nb[1], 0), 0.0f);
    return ggml_cont(ctx, detail::shifted_scores(ctx, band_limit(ctx, zeros, before, after), T_kv, T_q, 1));
}

// Below every real score, far enough that exp() of it after the row maximum is exactly 0.
constexpr float kScoreFloor = -1e30f;

// Whether a step's caches [D, L] and frame rows [D, 1] make the T_kv = L + 1 keys and values,
// each contiguous (so that their heads are views).
bool step_caches_usable(const StepCaches & s, int64_t D, int64_t T_kv) {
    for (const ggml_tensor * t : {s.k_cache, s.v_cache, s.k_new, s.v_new}) {
        if (t == nullptr || t->ne[0] != D || t->ne[2] != 1 || t->ne[3] != 1 || !ggml_is_contiguous(t)) return false;
    }
    return s.k_cache->ne[1] == T_kv - 1 && s.v_cache->ne[1] == T_kv - 1 && s.k_new->ne[1] == 1 && s.v_new->ne[1] == 1;
}

}  // namespace

ggml_type resolve_flash_kv_type(uint32_t requested, const ggml_tensor * k_w) {
    if (requested == nn::kKvTypeAuto) {
        return (k_w != nullptr && k_w->type == GGML_TYPE_F32) ? GGML_TYPE_F32 : GGML_TYPE_F16;
    }
    return requested == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                           const BlockParams & params, ggml_tensor * query_in, ggml_tensor * keys,
                           ggml_tensor * values, ggml_tensor * queries, ggml_tensor * residual, StepCaches * step) {
    // The output projection of the heads' merged values, and the residual after it.
    auto project = [&](ggml_tensor * merged) {
        return residual != nullptr ? nn::linear_residual(ctx, view.out_w, view.out_b, merged, residual)
                                   : nn::linear(ctx, view.out_w, view.out_b, merged);
    };
    if (x == nullptr) {
        return fail("missing input");
    }
    const int64_t D = x->ne[0];
    const int64_t H = params.n_heads;
    if (H < 1 || D % H != 0 || (params.d_model > 0 && params.d_model != D)) {
        return fail("model width does not split into the heads");
    }
    const int64_t d = D / H;
    ggml_tensor * query = query_in != nullptr ? query_in : x;
    const bool kv_given = keys != nullptr && values != nullptr;
    const bool rectangular = query != x || kv_given;
    const int64_t T_kv = kv_given ? keys->ne[1] : x->ne[1];
    const int64_t T_q = query->ne[1];
    const int64_t B = query->ne[2];
    if (query->ne[0] != D || (kv_given && (keys->ne[0] != D || values->ne[0] != D || values->ne[1] != T_kv)) ||
        (kv_given ? keys->ne[2] : x->ne[2]) != B) {
        return fail("queries, keys and values differ in width or batch");
    }
    const bool chunked = params.chunked_windows;
    ggml_tensor * pos_proj = chunked ? nullptr : params.pos_proj;  // chunk windows project positions themselves
    if (pos_proj == nullptr && pos_emb == nullptr) {
        return fail("missing positional input");
    }
    const int64_t P = pos_proj == nullptr  ? pos_emb->ne[1]
                      : params.pos_proj_len > 0 ? params.pos_proj_len
                                                : pos_proj->ne[1];

    // 1. lengths
    if (rectangular && P != T_q + T_kv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(P), static_cast<long long>(T_q + T_kv - 1));
        return nullptr;
    }
    if (pos_proj != nullptr
            ? (pos_proj->ne[0] != d || pos_proj->ne[2] != H || pos_proj->ne[3] != 1 || pos_proj->ne[1] < P)
            : pos_emb->ne[0] != D) {
        return fail("positional input does not match the model width");
    }

    // 2. projections and head split
    if (queries != nullptr && (ggml_nelements(queries) != D * T_q * B || !ggml_is_contiguous(queries))) {
        return fail("projected queries do not match the queries");
    }
    ggml_tensor * q = ggml_reshape_4d(ctx, queries != nullptr ? queries : nn::linear(ctx, view.q_w, view.q_b, query), d,
                                      H, T_q, B);
    ggml_tensor * k = kv_given ? keys : nn::linear(ctx, view.k_w, view.k_b, x);
    ggml_tensor * v = kv_given ? values : nn::linear(ctx, view.v_w, view.v_b, x);
    if (!ggml_is_contiguous(k)) {
        k = ggml_cont(ctx, k);
    }
    if (!ggml_is_contiguous(v)) {
        v = ggml_cont(ctx, v);
    }
    const bool band = !chunked && params.att_mask_mode != 1 && params.att_left >= 0 && params.att_right >= 0;
    ggml_tensor * p = pos_proj;
    if (p == nullptr) {
        // Outside the band, the position rows are padded to a multiple of 4 so that the score
        // products [P, T_q] take the CPU's tiled kernels (they need a row count divisible by 4);
        // the shifted view never reads the zero rows behind the real ones.
        ggml_tensor * pe = pos_emb;
        const int64_t pad = band || chunked ? 0 : (4 - P % 4) % 4;
        if (pad > 0) {
            pe = ggml_pad_ext(ctx, pos_emb, 0, 0, 0, static_cast<int>(pad), 0, 0, 0, 0);
        }
        const int64_t P_rows = P + pad;
        p = ggml_mul_mat(ctx, view.pos_w, pe);                                               // [D, P_rows]
        p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, d, H, P_rows), 0, 2, 1, 3));  // [d, P_rows, H]
    }
    const float S = 1.0f / std::sqrt(static_cast<float>(d));
    const bool flash = params.use_flash && !rectangular;
    const ggml_type kv_type = resolve_flash_kv_type(params.flash_kv_type, view.k_w);

    // A stream's one-frame chunk: the attention core as one node where the graph's form would
    // pay a barrier on each of its seven nodes for a few hundred products.
    if (params.cpu_step_attention && kv_given && !chunked && !flash && T_q == 1 && B == 1 &&
        params.att_mask_mode == 1 && params.att_rows_open && params.key_pad_mask == nullptr) {
        ggml_tensor * q_h = ggml_reshape_2d(ctx, q, d, H);
        auto heads = [&](ggml_tensor * t) {  // [D, n, 1] -> [d, n, H, 1]
            return detail::heads_outer(ctx, ggml_reshape_4d(ctx, t, d, H, t->ne[1], 1));
        };
        // Keys and values read where they lie skip the joins and the write-back copies, four
        // nodes of a block.
        if (step != nullptr && step_caches_usable(*step, D, T_kv)) {
            StepRows rows;
            rows.k_cache = heads(step->k_cache);
            rows.v_cache = heads(step->v_cache);
            rows.k_new = ggml_reshape_2d(ctx, step->k_new, d, H);
            rows.v_new = ggml_reshape_2d(ctx, step->v_new, d, H);
            if (relpos_step_attention_fits(q_h, view.pos_bias_u, view.pos_bias_v, rows, p, params.att_mask, true)) {
                step->taken = true;
                ggml_tensor * o = relpos_step_attention(ctx, q_h, view.pos_bias_u, view.pos_bias_v, rows, p,
                                                        params.att_mask, S, true);
                return project(ggml_reshape_3d(ctx, o, D, T_q, B));
            }
        }
        ggml_tensor * k_h = heads(k);
        ggml_tensor * v_h = heads(v);
        if (relpos_step_attention_fits(q_h, view.pos_bias_u, view.pos_bias_v, k_h, v_h, p, params.att_mask)) {
            ggml_tensor * o = relpos_step_attention(ctx, q_h, view.pos_bias_u, view.pos_bias_v, k_h, v_h, p,
                                                    params.att_mask, S);
            return project(ggml_reshape_3d(ctx, o, D, T_q, B));
        }
    }
    ggml_tensor * q_u = ggml_add(ctx, q, view.pos_bias_u);
    ggml_tensor * q_v = ggml_add(ctx, q, view.pos_bias_v);

    ggml_tensor * merged = nullptr;  // [D, T_q, B]
    if (chunked) {
        detail::ChunkInputs in;
        in.rectangular = rectangular;
        in.batch = B;
        in.q_u = q_u;
        in.q_v = q_v;
        in.k = k;
        in.v = v;
        in.p = p;
        in.d_head = d;
        in.n_heads = H;
        in.scale = S;
        in.flash = flash;
        in.kv_type = flash ? kv_type : GGML_TYPE_F32;
        merged = detail::chunk_window_attention(ctx, in, params);
        if (merged == nullptr) {
            return nullptr;
        }
    } else {
        ggml_tensor * q_u_h = detail::heads_outer(ctx, q_u);                              // [d, T_q, H, B]
        ggml_tensor * k_h = detail::heads_outer(ctx, ggml_reshape_4d(ctx, k, d, H, T_kv, B));  // [d, T_kv, H, B]
        ggml_tensor * v_4 = ggml_reshape_4d(ctx, v, d, H, T_kv, B);
        const int64_t P_rows = p->ne[1];
        ggml_tensor * att_mask = params.att_mask_mode == 1 ? params.att_mask : nullptr;
        ggml_tensor * kpm = params.key_pad_mask;
        const int64_t width = T_q + T_kv - 1;
        const int64_t band_width = band ? P + (T_q - 1 - params.att_left) + (T_q - 1 - params.att_right) : P;
        if (band_width != width) {
            log_msg(VOCRIT_LOG_ERROR,
                    "conformer rel_pos_mhsa: %lld positional rows give %lld score columns, need T_q + T_kv - 1 = %lld",
                    static_cast<long long>(P), static_cast<long long>(band_width), static_cast<long long>(width));
            return nullptr;
        }
        const int64_t score_ne[4] = {T_kv, T_q, H, B};
        if ((att_mask != nullptr && !nn::broadcasts(att_mask, score_ne)) ||
            (kpm != nullptr && !nn::broadcasts(kpm, score_ne))) {
            return fail("attention masks do not broadcast over the scores");
        }

        // With every row open and no other mask, the soft-max adds the mask after scaling the
        // scores (the same values: the mask is 0 or -inf).
        const bool mask_in_softmax = params.att_rows_open && att_mask != nullptr && kpm == nullptr && !band &&
                                     !flash && (att_mask->type == GGML_TYPE_F32 || att_mask->type == GGML_TYPE_F16);
        ggml_tensor * bd_masked = nullptr;  // S-less position term with masks, [T_kv, T_q, H, B]
        ggml_tensor * flash_mask = nullptr;
        ggml_tensor * band_only = nullptr;  // the band as a mask, for the fully-masked-row guard
        // All heads at once in one product while their scores stay small (at most 32 MiB);
        // beyond that head by head.
        const bool all_heads_small = P_rows * T_q * H * B <= (int64_t{8} << 20);
        if (flash && !band && att_mask == nullptr && kpm == nullptr && !all_heads_small) {
            // Head by head keeps the largest intermediate at one head's [P, T_q, B]. The scale
            // goes on the queries, once, and the contiguous copy gives each head's product
            // contiguous operands (strided ones fall back to a far slower kernel).
            ggml_tensor * q_v_s = ggml_cont(ctx, detail::heads_outer(ctx, ggml_scale(ctx, q_v, S)));  // [d, T_q, H, B]
            std::vector<ggml_tensor *> parts;
            parts.reserve(static_cast<size_t>(H));
            for (int64_t h = 0; h < H; ++h) {
                ggml_tensor * p_h =
                    ggml_view_4d(ctx, p, d, P_rows, 1, 1, p->nb[1], p->nb[2], p->nb[3], h * p->nb[2]);
                ggml_tensor * q_h = ggml_view_4d(ctx, q_v_s, d, T_q, 1, B, q_v_s->nb[1], q_v_s->nb[2],
                                                 q_v_s->nb[3], h * q_v_s->nb[2]);
                ggml_tensor * bd_h = ggml_mul_mat(ctx, p_h, q_h);  // [P_rows, T_q, 1, B]
                parts.push_back(ggml_cast(ctx, detail::shifted_scores(ctx, bd_h, T_kv, T_q, 1), GGML_TYPE_F16));
            }
            // Pairwise joins copy each head log2(H) times instead of up to H times.
            while (parts.size() > 1) {
                std::vector<ggml_tensor *> joined;
                for (size_t i = 0; i + 1 < parts.size(); i += 2) {
                    joined.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 2));
                }
                if (parts.size() % 2 == 1) {
                    joined.push_back(parts.back());
                }
                parts.swap(joined);
            }
            flash_mask = parts.front();
        } else {
            ggml_tensor * q_v_h = contiguous(ctx, detail::heads_outer(ctx, q_v));  // [d, T_q, H, B]
            ggml_tensor * bd = ggml_mul_mat(ctx, p, q_v_h);                       // [P_rows, T_q, H, B]
            if (band) {
                if (!flash && (att_mask != nullptr || kpm != nullptr)) {
                    band_only = band_mask(ctx, bd, T_kv, T_q, T_q - 1 - params.att_left, T_q - 1 - params.att_right);
                }
                bd = band_limit(ctx, bd, T_q - 1 - params.att_left, T_q - 1 - params.att_right);
            }
            bd_masked = contiguous(ctx, detail::shifted_scores(ctx, bd, T_kv, T_q, H));
            if (att_mask != nullptr && !mask_in_softmax) {
                bd_masked = ggml_add(ctx, bd_masked, att_mask);
            }
            if (kpm != nullptr) {
                bd_masked = ggml_add(ctx, bd_masked, kpm);
            }
            if (flash) {
                flash_mask = ggml_cast(ctx, ggml_scale(ctx, bd_masked, S), GGML_TYPE_F16);
            }
        }

        if (flash) {
            ggml_tensor * k_f = kv_type == GGML_TYPE_F16 ? ggml_cast(ctx, k_h, GGML_TYPE_F16) : ggml_cont(ctx, k_h);
            ggml_tensor * v_h = detail::heads_outer(ctx, v_4);
            ggml_tensor * v_f = kv_type == GGML_TYPE_F16 ? ggml_cast(ctx, v_h, GGML_TYPE_F16) : ggml_cont(ctx, v_h);
            ggml_tensor * o = ggml_flash_attn_ext(ctx, q_u_h, k_f, v_f, flash_mask, S, 0.0f, 0.0f);  // [d, H, T_q, B]
            merged = ggml_reshape_3d(ctx, o, D, T_q, B);
        } else {
            ggml_tensor * ac = ggml_mul_mat(ctx, k_h, contiguous(ctx, q_u_h));  // [T_kv, T_q, H, B]
            ggml_tensor * scores = ggml_add(ctx, ac, bd_masked);
            // A row the masks close entirely attends to nothing and gives 0, as the fused
            // kernel does; the softmax alone would make it NaN (max and all scores -inf). Its
            // scores are floored to a finite value and its output zeroed afterwards.
            ggml_tensor * open = nullptr;
            if ((att_mask != nullptr || kpm != nullptr) && !mask_in_softmax) {
                open = open_rows(ctx, {band_only, att_mask, kpm});
                scores = ggml_clamp_inplace(ctx, scores, kScoreFloor, std::numeric_limits<float>::infinity());
            }
            ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, mask_in_softmax ? att_mask : nullptr, S, 0.0f);
            ggml_tensor * o = nullptr;  // [d, T_q, H, B]
            if (kv_given) {
                // A stream's few queries over its cache: each head's output is the sum of its
                // value rows weighted by the probabilities, read where they lie. Laying the
                // values out by time first (the product's form) would copy every cached value,
                // element by element, for every chunk.
                o = ggml_out_prod(ctx, detail::heads_outer(ctx, v_4), ggml_transpose(ctx, probs));
            } else {
                ggml_tensor * v_t = ggml_cont(ctx, ggml_permute(ctx, v_4, 1, 2, 0, 3));  // [T_kv, d, H, B]
                o = ggml_mul_mat(ctx, v_t, probs);
            }
            if (open != nullptr) {
                o = ggml_mul(ctx, o, open);
            }
            merged = ggml_reshape_3d(ctx, contiguous(ctx, detail::heads_outer(ctx, o)), D, T_q, B);
        }
    }

    // 9. output projection
    return project(merged);
}

}  // namespace vocrit::conformer
