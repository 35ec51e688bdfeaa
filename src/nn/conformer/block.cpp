#include "nn/conformer/block.h"

#include "core/base/log.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv_module.h"
#include "nn/conformer/rel_pos_mhsa.h"
#include "nn/matmul.h"

namespace vocrit::conformer {

namespace {

void observe(const BlockObserver * observer, const char * tag, ggml_tensor * t) {
    if (observer != nullptr && observer->fn != nullptr) {
        observer->fn(observer->user, tag, t);
    }
}

// seq [D, L + T] -> its last L frames written into `out` by a node of the cache graph.
bool write_back_tail(ggml_context * ctx, ggml_tensor * seq, int64_t L, ggml_tensor * out, ggml_cgraph * graph) {
    if (ggml_nelements(out) != seq->ne[0] * L) {
        return false;
    }
    ggml_tensor * tail = ggml_view_2d(ctx, seq, seq->ne[0], L, seq->nb[1], (seq->ne[1] - L) * seq->nb[1]);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, out));
    return true;
}

// A cache [D, L] in front of the new frames h [D, T, 1] along time.
ggml_tensor * join_cache(ggml_context * ctx, ggml_tensor * cache, ggml_tensor * h) {
    if (cache->ne[0] != h->ne[0] || cache->ne[2] != 1 || cache->ne[3] != 1 || h->ne[2] != 1 ||
        cache->type != h->type) {
        return nullptr;
    }
    return ggml_concat(ctx, cache, h, 1);
}

ggml_tensor * fail(const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "conformer block: %s", what);
    return nullptr;
}

// One frame's q, k and v ([D, 1] each, views of one result) by one product over the fused
// matrix with the attention's layer norm inside the node: a stream's chunk meets one barrier
// where the norm and three products meet five. False where that node does not take them; the
// caller then builds the norm and the three products as ever.
bool one_frame_qkv(ggml_context * ctx, ggml_tensor * x, const BlockView & view, ggml_tensor *& q, ggml_tensor *& k,
                   ggml_tensor *& v) {
    const int64_t D = x->ne[0];
    if (view.qkv_w == nullptr || view.att_norm_w == nullptr || ggml_nrows(x) != 1 || view.qkv_w->ne[0] != D ||
        view.qkv_w->ne[1] != 3 * D || (view.qkv_b != nullptr && ggml_nelements(view.qkv_b) != 3 * D)) {
        return false;
    }
    linear_parts p;
    p.norm_w = view.att_norm_w;
    p.norm_b = view.att_norm_b;
    p.norm_eps = kLayerNormEps;
    if (view.qkv_b != nullptr) p.adds[0] = {ggml_reshape_1d(ctx, view.qkv_b, 3 * D), true};
    // Only the node with the norm inside is asked for: its fallback would not be today's nodes.
    linear_parts norm_only = p;
    norm_only.adds[0] = {};
    if (!fused_linear_applies(view.qkv_w, x, norm_only) || !fused_linear_applies(view.qkv_w, x, p)) return false;
    ggml_tensor * qkv = fused_linear(ctx, view.qkv_w, x, p);  // [3D, 1]
    q = ggml_view_2d(ctx, qkv, D, 1, qkv->nb[1], 0);
    k = ggml_view_2d(ctx, qkv, D, 1, qkv->nb[1], static_cast<size_t>(D) * qkv->nb[0]);
    v = ggml_view_2d(ctx, qkv, D, 1, qkv->nb[1], static_cast<size_t>(2 * D) * qkv->nb[0]);
    return true;
}

}  // namespace

ggml_tensor * build_conformer_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                                    const BlockParams & params, const BlockObserver * observer) {
    // 1. first half-step feed-forward
    ggml_tensor * x1 = macaron_ff_residual(ctx, x, view.ff1_norm_w, view.ff1_norm_b, view.ff1_w1, view.ff1_b1,
                                           view.ff1_w2, view.ff1_b2);
    observe(observer, "after_ff1", x1);

    // 2. normalised attention input
    ggml_tensor * h = layer_norm(ctx, x1, view.att_norm_w, view.att_norm_b);

    // 3-4. attention, with the cache the caller supplies
    const bool can_write = params.cache_graph != nullptr;
    ggml_tensor * att = nullptr;
    bool with_residual = false;  // att is x1 + the attention
    if (params.att_cache_in != nullptr && params.k_cache_in != nullptr && params.v_cache_in != nullptr) {
        const int64_t L = params.k_cache_in->ne[1];
        if (params.v_cache_in->ne[1] != L) {
            return fail("key and value caches differ in length");
        }
        ggml_tensor * q_new = nullptr;
        ggml_tensor * k_new = nullptr;
        ggml_tensor * v_new = nullptr;
        if (!one_frame_qkv(ctx, x1, view, q_new, k_new, v_new)) {
            k_new = nn::linear(ctx, view.k_w, view.k_b, h);
            v_new = nn::linear(ctx, view.v_w, view.v_b, h);
        }
        ggml_tensor * k_all = join_cache(ctx, params.k_cache_in, k_new);
        ggml_tensor * v_all = join_cache(ctx, params.v_cache_in, v_new);
        if (k_all == nullptr || v_all == nullptr) {
            return fail("key/value cache does not match [D, L] of one sequence");
        }
        const bool write = can_write && params.k_cache_out != nullptr && params.v_cache_out != nullptr;
        // Checked before the attention is built: a mismatch ends the block with this message alone.
        const int64_t D = k_all->ne[0];
        if (write && (ggml_nelements(params.k_cache_out) != D * L || ggml_nelements(params.v_cache_out) != D * L)) {
            return fail("key/value cache output does not hold [D, L]");
        }
        // A one-frame chunk's caches written in place may be read where they lie and moved on by
        // the attention's one node itself; only that node reads them in the block, so none after
        // it sees them moved. Where it does, the joins and write-backs below stay out of the graph
        // (the graph's order comes from what is expanded, not from what is built).
        const bool late_values = write && params.one_frame_nodes;
        StepCaches step;
        if (late_values && params.k_cache_out == params.k_cache_in && params.v_cache_out == params.v_cache_in) {
            step.k_cache = params.k_cache_in;
            step.v_cache = params.v_cache_in;
            step.k_new = k_new;
            step.v_new = v_new;
        }
        // A one-frame chunk adds the residual in the output projection's node.
        att = rel_pos_mhsa(ctx, h, pos_emb, view, params, h, k_all, v_all, q_new,
                           params.one_frame_nodes ? x1 : nullptr, step.k_cache != nullptr ? &step : nullptr);
        with_residual = params.one_frame_nodes;
        if (!step.taken) {
            // A one-frame chunk joins the values before it writes the keys back, and writes the
            // values back after the attention's output projection: each write-back is then
            // followed by a node of the engine's that reads none of its bytes and starts without
            // a barrier.
            if (late_values) ggml_build_forward_expand(params.cache_graph, v_all);
            if (write && (!write_back_tail(ctx, k_all, L, params.k_cache_out, params.cache_graph) ||
                          (!late_values && !write_back_tail(ctx, v_all, L, params.v_cache_out, params.cache_graph)))) {
                return fail("key/value cache output does not hold [D, L]");
            }
            if (late_values && att != nullptr) {
                ggml_build_forward_expand(params.cache_graph, att);
                if (!write_back_tail(ctx, v_all, L, params.v_cache_out, params.cache_graph)) {
                    return fail("key/value cache output does not hold [D, L]");
                }
            }
        }
    } else if (params.att_cache_in != nullptr) {
        const int64_t L = params.att_cache_in->ne[1];
        ggml_tensor * source = join_cache(ctx, params.att_cache_in, h);
        if (source == nullptr) {
            return fail("attention cache does not match [D, L] of one sequence");
        }
        if (can_write && params.att_cache_out != nullptr &&
            !write_back_tail(ctx, source, L, params.att_cache_out, params.cache_graph)) {
            return fail("attention cache output does not hold [D, L]");
        }
        att = rel_pos_mhsa(ctx, source, pos_emb, view, params, h);
    } else {
        att = rel_pos_mhsa(ctx, h, pos_emb, view, params);
    }
    // A rejected attention geometry ends the block here, so that the caller fails with a
    // status instead of ggml aborting on a null operand.
    if (att == nullptr) {
        return nullptr;
    }
    ggml_tensor * x2 = with_residual ? att : ggml_add(ctx, x1, att);
    observe(observer, "after_attn", x2);

    // 5. convolution module
    ggml_tensor * x3 =
        params.one_frame_nodes
            ? conv_residual_one_frame(ctx, {x2, view.conv_norm_w, view.conv_norm_b, kLayerNormEps}, view, params)
            : nullptr;
    if (x3 == nullptr) {
        ggml_tensor * conv = conv_module(ctx, layer_norm(ctx, x2, view.conv_norm_w, view.conv_norm_b), view, params);
        if (conv == nullptr) {
            return nullptr;
        }
        x3 = ggml_add(ctx, x2, conv);
    }
    observe(observer, "after_conv", x3);

    // 6. second half-step feed-forward
    ggml_tensor * x4 = macaron_ff_residual(ctx, x3, view.ff2_norm_w, view.ff2_norm_b, view.ff2_w1, view.ff2_b1,
                                           view.ff2_w2, view.ff2_b2);
    observe(observer, "after_ff2", x4);

    // 7. final layer norm
    ggml_tensor * out = layer_norm(ctx, x4, view.out_norm_w, view.out_norm_b);
    observe(observer, "out", out);
    return out;
}

}  // namespace vocrit::conformer
