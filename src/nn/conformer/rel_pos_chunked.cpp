// Chunk-window attention: each chunk of C frames attends to itself and the lc chunks before
// it, so long sequences cost T·W scores instead of T².
#include <cstdio>

#include "nn/conformer/rel_pos_detail.h"
#include "nn/matmul.h"

namespace vocrit::conformer::detail {

namespace {

// Queries [d, H, T, 1] zero-padded to N·C frames and regrouped into chunks: [d, C, H, N].
ggml_tensor * chunk_queries(ggml_context * ctx, ggml_tensor * q, int64_t C, int64_t N) {
    const int64_t d = q->ne[0];
    const int64_t H = q->ne[1];
    const int64_t T = q->ne[2];
    ggml_tensor * padded = N * C > T ? ggml_pad_ext(ctx, q, 0, 0, 0, 0, 0, static_cast<int>(N * C - T), 0, 0) : q;
    if (!ggml_is_contiguous(padded)) {
        padded = ggml_cont(ctx, padded);
    }
    return ggml_permute(ctx, ggml_reshape_4d(ctx, padded, d, H, C, N), 0, 2, 1, 3);
}

// The key (or value) window of every chunk, [d, W, H, N]: frames [(n - lc)·C, (n + 1)·C) of
// the sequence zero-padded by lc·C frames in front and to N·C frames at the end. Each
// window is a strided view over the padded frames, copied once into `type`.
ggml_tensor * gather_windows(ggml_context * ctx, ggml_tensor * kv, int64_t d, int64_t H, int64_t C, int64_t W,
                             int64_t N, int64_t lc, ggml_type type, bool transpose_for_product) {
    const int64_t T = kv->ne[1];
    const int64_t front = lc * C;
    const int64_t back = N * C - T;
    ggml_tensor * padded = (front > 0 || back > 0)
                               ? ggml_pad_ext(ctx, kv, 0, 0, static_cast<int>(front), static_cast<int>(back), 0, 0, 0, 0)
                               : kv;  // [D, lc·C + N·C]
    const size_t es = ggml_element_size(padded);
    ggml_tensor * win = ggml_view_4d(ctx, padded, d, W, H, N, padded->nb[1], d * es, C * padded->nb[1], 0);
    if (transpose_for_product) {
        return ggml_cont(ctx, ggml_permute(ctx, win, 1, 0, 2, 3));  // [W, d, H, N]
    }
    return type == GGML_TYPE_F16 ? ggml_cast(ctx, win, GGML_TYPE_F16) : ggml_cont(ctx, win);
}

}  // namespace

ggml_tensor * chunk_window_attention(ggml_context * ctx, const ChunkInputs & in, const BlockParams & params) {
    const int64_t T = in.q_u->ne[2];
    const int64_t P = in.p->ne[1];
    const int64_t C = static_cast<int64_t>(params.att_right) + 1;
    const int64_t lc = C > 0 ? params.att_left / C : 0;
    const int64_t W = C * (lc + 1);
    const int64_t N = C > 0 ? (T + C - 1) / C : 0;
    const ggml_tensor * mask = params.att_mask;
    const int64_t mask_ne[4] = {W, C, in.n_heads, N};
    const bool ok = !in.rectangular && in.batch == 1 && params.att_right >= 0 && W >= 1 && N >= 1 &&
                    P == C + W - 1 && mask != nullptr && mask->ne[0] == W && mask->ne[1] == C && mask->ne[3] == N &&
                    nn::broadcasts(mask, mask_ne);
    if (!ok) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: invalid windowed chunk geometry (T=%lld C=%lld W=%lld N=%lld pos=%lld)\n",
                     static_cast<long long>(T), static_cast<long long>(C), static_cast<long long>(W),
                     static_cast<long long>(N), static_cast<long long>(P));
        return nullptr;
    }
    // The padded sequence holds lc·C + N·C frames; windows of W frames every C frames.
    const int64_t n_windows = (lc * C + N * C - W) / C + 1;
    if (n_windows < N) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
        return nullptr;
    }

    const int64_t d = in.d_head;
    const int64_t H = in.n_heads;
    const int64_t D = d * H;
    ggml_tensor * q_u = chunk_queries(ctx, in.q_u, C, N);  // [d, C, H, N]
    ggml_tensor * q_v = chunk_queries(ctx, in.q_v, C, N);
    ggml_tensor * k_win = gather_windows(ctx, in.k, d, H, C, W, N, lc, in.kv_type, false);  // [d, W, H, N]

    // Position term per chunk, shifted with C queries: row c stands for the distance W - 1 - c.
    ggml_tensor * bd = ggml_mul_mat(ctx, in.p, q_v);  // [P, C, H, N]
    bd = ggml_cont(ctx, shifted_scores(ctx, bd, W, C, H));
    bd = ggml_add(ctx, bd, params.att_mask);

    ggml_tensor * o = nullptr;  // [d, H, C, N]
    if (in.flash) {
        ggml_tensor * v_win = gather_windows(ctx, in.v, d, H, C, W, N, lc, in.kv_type, false);
        ggml_tensor * fmask = ggml_cast(ctx, ggml_scale(ctx, bd, in.scale), GGML_TYPE_F16);
        o = ggml_flash_attn_ext(ctx, q_u, k_win, v_win, fmask, in.scale, 0.0f, 0.0f);
    } else {
        ggml_tensor * ac = ggml_mul_mat(ctx, k_win, q_u);  // [W, C, H, N]
        ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, bd), nullptr, in.scale, 0.0f);
        ggml_tensor * v_t = gather_windows(ctx, in.v, d, H, C, W, N, lc, GGML_TYPE_F32, true);  // [W, d, H, N]
        o = ggml_cont(ctx, heads_outer(ctx, ggml_mul_mat(ctx, v_t, probs)));                  // [d, H, C, N]
    }
    // Chunks back in order, cut to T frames.
    ggml_tensor * joined = ggml_reshape_3d(ctx, o, D, C * N, 1);
    if (C * N == T) {
        return joined;
    }
    return ggml_cont(ctx, ggml_view_3d(ctx, joined, D, T, 1, joined->nb[1], joined->nb[2], 0));
}

}  // namespace vocrit::conformer::detail
