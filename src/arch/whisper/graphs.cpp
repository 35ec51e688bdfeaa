/*
 * Builds the ggml graphs of the Whisper encoder and decoder; nothing is computed here. Encoder
 * output goes through a cross-cache graph that stores each decoder layer's keys and values, and
 * the cached decoder graphs then read those while adding their own rows to the self-attention
 * cache. So the cross fill has to run before a cached decoder graph, and the prompt before the
 * steps that continue it. The builders check arguments, cache sizes and context room first, and on
 * failure return a struct they have not filled. Cache offsets are worked out by hand in several
 * places and must agree between writers and readers.
 */
#include "arch/whisper/graphs.h"

#include <cmath>
#include <string>

#include "core/backend/few_query_attention.h"
#include "core/backend/step_attention.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/fused_rows.h"
#include "nn/graph_budget.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"
#include "nn/whisper_encoder/attention.h"
#include "nn/whisper_encoder/encoder.h"

namespace vocrit::whisper {

namespace {

using whisper_encoder::attention_core;
using whisper_encoder::ffn_residual;
using whisper_encoder::heads_of;

// Upper bounds of the tensors a builder creates besides its layers, and per layer.
constexpr size_t k_front_tensors = 32;
// An operation added to a decoder layer counts against this bound, which is also what the final
// norm, head and softmax are checked against.
constexpr size_t k_layer_tensors = 96;

// The name matters as well as the flag: some inputs are not stored in the returned struct and can
// only be found by name. The input flag keeps ggml's allocator from reusing the memory before the
// graph has read it.
ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                    const char * name) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor * named(ggml_tensor * t, const std::string & name) {
    ggml_set_name(t, name.c_str());
    return t;
}

ggml_tensor * dumped(ggml_tensor * t, const std::string & name) {
    return debug::mark_tensor_for_dump(named(t, name));
}

bool room_for_layer(ggml_context * ctx, const char * tag, int n_layers) {
    if (!nn::ctx_has_room(ctx, k_layer_tensors)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small for %d layers", tag, n_layers);
        return false;
    }
    return true;
}

// The graph object is allocated in the same context as the tensors, so its overhead for the given
// node count is part of the room asked for.
bool room_for_front(ggml_context * ctx, const char * tag, size_t graph_nodes) {
    if (!nn::ctx_has_room(ctx, k_front_tensors, ggml_graph_overhead_custom(graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small", tag);
        return false;
    }
    return true;
}

// Cross positions a single cache holds per layer (the window's own length when unsized).
int64_t cross_width(const WhisperKvCache & kv, int t_enc) { return kv.n_cross_pad > 0 ? kv.n_cross_pad : t_enc; }

// Compares element counts with the layout the views assume: layers x positions x D. The products
// start in 64 bits so that they cannot wrap. A batched cache is refused, because its layers lie
// further apart than the single-cache offsets say.
bool single_cache_ready(const WhisperKvCache & kv, const WhisperHParams & hp) {
    return kv.self_k != nullptr && kv.self_v != nullptr && kv.cross_k != nullptr && kv.cross_v != nullptr &&
           kv.n_batch == 1 &&
           ggml_nelements(kv.self_k) == int64_t{hp.dec_n_layers} * hp.dec_d_model * kv.n_ctx &&
           ggml_nelements(kv.cross_k) == int64_t{hp.dec_n_layers} * hp.dec_d_model * kv.n_cross_pad;
}

// Here each layer holds n_batch blocks one after another, and the cross part is sized by n_cross,
// not by the padded width the single cache uses.
bool batched_cache_ready(const WhisperKvCache & kv, const WhisperHParams & hp) {
    return kv.self_k != nullptr && kv.self_v != nullptr && kv.cross_k != nullptr && kv.cross_v != nullptr &&
           ggml_nelements(kv.self_k) == int64_t{hp.dec_n_layers} * hp.dec_d_model * kv.n_ctx * kv.n_batch &&
           ggml_nelements(kv.cross_k) == int64_t{hp.dec_n_layers} * hp.dec_d_model * kv.n_cross * kv.n_batch;
}

// Final norm and the tied head: [V, n].
ggml_tensor * head(ggml_context * ctx, const WhisperWeights & w, ggml_tensor * x, ggml_tensor ** normed) {
    *normed = conformer::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // The token embedding doubles as the output matrix: each column's score for an id is its
    // product with that id's embedding row.
    return ggml_mul_mat(ctx, w.token_embd, *normed);
}

// Cache view of one layer's first n positions per head: [hd, n, H] (single cache).
ggml_tensor * self_view(ggml_context * ctx, ggml_tensor * cache, const WhisperKvCache & kv, int64_t D, int64_t H,
                        int layer, int64_t n) {
    const size_t es = ggml_element_size(cache);
    const int64_t hd = D / H;
    // The cache stores one row of D values per position, heads side by side, so a step in position
    // is D elements and a step in head only hd. With D = 512 and 8 heads, head 3 of position 10
    // starts at 10 x 512 + 3 x 64 = 5312 elements into the layer. Layers are n_ctx rows apart,
    // whatever n is.
    return ggml_view_3d(ctx, cache, hd, n, H, D * es, hd * es, static_cast<size_t>(layer) * kv.n_ctx * D * es);
}

// The self-attention's q, k and v [D, n] of h: one product over the fused rows when the load
// made them, else three products. For one column q and v take their biases by one addition of
// the stacked [q_b; 0; v_b] (which the one-row product takes in), else by additions of their
// own; either way every element is summed as by the three products.
struct SelfQkv {
    ggml_tensor * q;
    ggml_tensor * k;
    ggml_tensor * v;
};

// Takes the input with its layer norm still pending, so that the one-column path can fold norm,
// product and biases together. The other two paths compute the norm first. Keys have no bias on
// any path, and the fused path needs the stacked bias as well as the fused weight.
SelfQkv self_qkv(ggml_context * ctx, const WhisperDecBlock & b, const nn::PendingNorm & in) {
    const int64_t D = b.self_q_w->ne[1];
    if (b.self_qkv_w != nullptr && b.self_q_b != nullptr && b.self_v_b != nullptr && b.self_qkv_b != nullptr &&
        in.x->ne[1] == 1) {
        // One column: the parts are contiguous views, as the callers reshape them. k + 0 is k
        // (but for the sign of a zero, which no score or sum can tell). The layer norm goes into
        // the product's node.
        nn::linear_parts p;
        p.adds[0] = {ggml_reshape_1d(ctx, b.self_qkv_b, 3 * D), true};
        ggml_tensor * qkv = nn::normed_linear(ctx, b.self_qkv_w, in, p);  // [3 D, 1]
        return {nn::row_part(ctx, qkv, D, 0), nn::row_part(ctx, qkv, D, 1), nn::row_part(ctx, qkv, D, 2)};
    }
    ggml_tensor * h = nn::layer_norm_nodes(ctx, in);
    if (b.self_qkv_w == nullptr || b.self_q_b == nullptr || b.self_v_b == nullptr) {
        return {nn::linear(ctx, b.self_q_w, b.self_q_b, h), ggml_mul_mat(ctx, b.self_k_w, h),
                nn::linear(ctx, b.self_v_w, b.self_v_b, h)};
    }
    // The additions make q and v contiguous, but k stays a view whose columns are 3 D elements
    // apart. Callers may therefore reshape q, while k has to be copied or viewed through its own
    // column stride.
    ggml_tensor * qkv = ggml_mul_mat(ctx, b.self_qkv_w, h);  // [3 D, n]
    return {ggml_add(ctx, nn::row_part(ctx, qkv, D, 0), b.self_q_b), nn::row_part(ctx, qkv, D, 1),
            ggml_add(ctx, nn::row_part(ctx, qkv, D, 2), b.self_v_b)};
}

// x [D, n] (its columns possibly apart) as [D, 1, n].
ggml_tensor * columns_3d(ggml_context * ctx, ggml_tensor * x) {
    // Gives each column a dimension of its own, so a row write can treat the columns as separate
    // streams. The stride comes from x because the columns may still lie inside a fused product.
    return ggml_view_3d(ctx, x, x->ne[0], 1, x->ne[1], x->nb[1], x->nb[1], 0);
}

// x [D, n] (its columns possibly apart) as per-head rows [hd, n, H], contiguous.
ggml_tensor * heads_copy(ggml_context * ctx, ggml_tensor * x, int n_heads) {
    const int64_t hd = x->ne[0] / n_heads;
    // Splits each column into heads using x's own column stride, then swaps heads and positions.
    // The final copy is needed since the permuted view is no longer contiguous.
    ggml_tensor * r = ggml_view_3d(ctx, x, hd, n_heads, x->ne[1], hd * ggml_element_size(x), x->nb[1], 0);
    return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

// Layer b's cross keys and values of enc copied into the cache views k_dst and v_dst, both
// copies graph outputs; false when the graph is full.
bool fill_cross_layer(ggml_context * ctx, nn::CountedGraph & cg, const WhisperDecBlock & b, ggml_tensor * enc,
                      ggml_tensor * k_dst, ggml_tensor * v_dst) {
    ggml_tensor * k = ggml_mul_mat(ctx, b.cross_k_w, enc);
    ggml_tensor * v = nn::linear(ctx, b.cross_v_w, b.cross_v_b, enc);
    ggml_tensor * ck = ggml_cpy(ctx, k, k_dst);
    ggml_tensor * cv = ggml_cpy(ctx, v, v_dst);
    // Nothing in this graph reads the copies; writing the cache is their whole purpose. They are
    // marked as outputs and expanded explicitly so that they stay in the graph.
    ggml_set_output(ck);
    ggml_set_output(cv);
    return cg.expand(ck) && cg.expand(cv);
}

}  // namespace

// Attention without a cache: queries come from x, keys and values from kv_src, or from x itself
// when kv_src is null. With a residual, the output projection and the addition are built together
// and the result already includes it; without one, the caller gets the bare projection. x is
// expected to be normalised already.
ggml_tensor * mha_decoder(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kv_src, ggml_tensor * mask,
                          ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * k_w, ggml_tensor * v_w,
                          ggml_tensor * v_b, ggml_tensor * out_w, ggml_tensor * out_b, int n_heads, int d_model,
                          bool flash, bool cpu, ggml_tensor * residual) {
    ggml_tensor * src = kv_src != nullptr ? kv_src : x;
    const int64_t hd = d_model / n_heads;
    ggml_tensor * q = ggml_reshape_3d(ctx, nn::linear(ctx, q_w, q_b, x), hd, n_heads, x->ne[1]);
    ggml_tensor * k = ggml_cont(ctx, heads_of(ctx, ggml_mul_mat(ctx, k_w, src), n_heads));
    ggml_tensor * v = ggml_cont(ctx, heads_of(ctx, nn::linear(ctx, v_w, v_b, src), n_heads));
    ggml_tensor * a = attention_core(ctx, q, k, v, mask, flash, cpu);
    return residual != nullptr ? nn::linear_residual(ctx, out_w, out_b, a, residual) : nn::linear(ctx, out_w, out_b, a);
}

// Attention of a few queries (q [hd, H, n_q]) over keys and values [hd, n_kv, H], plain: the
// scores through a product, the softmax, and the values weighted by an outer product over the
// positions, which reads them where they lie. The fused kernel takes the queries one at a time
// through every position, and the plain form's transposed copy of the values costs more than
// the products it feeds. Returns [hd * H, n_q].
ggml_tensor * attention_few_queries(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                    ggml_tensor * mask) {
    const int64_t hd = q->ne[0];
    const int64_t H = q->ne[1];
    const int64_t n_q = q->ne[2];
    // Permuting q to [hd, n_q, H] lines the heads up with k, so the product yields one row of n_kv
    // scores per query and head.
    ggml_tensor * kq = ggml_mul_mat(ctx, k, ggml_permute(ctx, q, 0, 2, 1, 3));  // [n_kv, n_q, H]
    // The scores are divided by the square root of the head width: for hd = 64 the factor is
    // 0.125. The mask is added before the softmax, so -infinity entries end with weight 0.
    kq = ggml_soft_max_ext(ctx, kq, mask, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
    // The transposed weights are [n_q, n_kv, H]. The outer product sums over n_kv, which gives
    // each query its weighted mix of value rows without transposing v.
    ggml_tensor * o = ggml_out_prod(ctx, v, ggml_transpose(ctx, kq));            // [hd, n_q, H]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                        // [hd, H, n_q]
    return ggml_reshape_2d(ctx, o, hd * H, n_q);
}

// Only the queries are computed here; keys and values are views of what the cross fill stored for
// this layer. The result includes the residual, which the callers pass as the state before the
// norm.
ggml_tensor * mha_cross_cached(ggml_context * ctx, const nn::PendingNorm & in, ggml_tensor * residual,
                               const WhisperKvCache & kv, ggml_tensor * cross_mask, ggml_tensor * q_w,
                               ggml_tensor * q_b, ggml_tensor * out_w, ggml_tensor * out_b, int n_heads, int d_model,
                               int layer, int t_enc, bool flash, bool few_plain, ggml_tensor * cross_mask_f32) {
    ggml_tensor * x = in.x;
    const int64_t P = cross_width(kv, t_enc);
    const int64_t D = d_model;
    const int64_t hd = D / n_heads;
    const size_t es = ggml_element_size(kv.cross_k);
    // Layers are spaced by the padded width P, not by t_enc, exactly as the fill spaces them. The
    // views also span P positions, so when t_enc is smaller the rest must be hidden by cross_mask.
    const size_t off = static_cast<size_t>(layer) * P * D * es;
    ggml_tensor * k = ggml_view_3d(ctx, kv.cross_k, hd, P, n_heads, D * es, hd * es, off);
    ggml_tensor * v = ggml_view_3d(ctx, kv.cross_v, hd, P, n_heads, D * es, hd * es, off);
    nn::linear_parts qp;
    qp.adds[0] = {q_b, true};
    ggml_tensor * q = ggml_reshape_3d(ctx, nn::normed_linear(ctx, q_w, in, qp), hd, n_heads, x->ne[1]);
    const bool few = few_plain && x->ne[1] > 1;
    // The few-query kernel is offered the single-precision mask when there is one, while the other
    // branches use the half-precision cast.
    ggml_tensor * few_mask = cross_mask_f32 != nullptr ? cross_mask_f32 : cross_mask;
    ggml_tensor * a = nullptr;
    // Tried in this order: the dedicated kernel if it accepts these tensors, then the plain form
    // for single-precision caches, then the general attention. A single query goes straight to the
    // general one, even with few_plain set.
    if (few && few_query_attention_fits(q, k, v, few_mask)) {
        a = few_query_attention(ctx, q, k, v, few_mask, 1.0f / std::sqrt(static_cast<float>(hd)));
    } else if (few && kv.cross_v->type == GGML_TYPE_F32) {
        // ggml's outer product widens half floats one at a time: single-precision caches only.
        a = attention_few_queries(ctx, q, k, v, cross_mask);
    } else {
        a = attention_core(ctx, q, k, v, cross_mask, flash, kv.cpu);
    }
    return nn::linear_residual(ctx, out_w, out_b, a, residual);
}

// Maps the weights onto the encoder module's own view structs, lets it build the layers, and then
// wraps the result in a graph. The fields of g are set only at the end, so each early return hands
// back an empty struct.
WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int n_mel_frames, bool flash, bool cpu) {
    constexpr const char * tag = "whisper encoder";
    WhisperEncoderGraph g;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(VOCRIT_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                n_mel_frames);
        return g;
    }
    if (n_mel_frames % 2 != 0) {
        log_msg(VOCRIT_LOG_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_mel_frames);
        return g;
    }
    // The second convolution halves the frames, so 3000 mel frames need 1500 positions. More than
    // the position table holds is refused here.
    if (n_mel_frames / 2 > hp.enc_max_source_positions) {
        log_msg(VOCRIT_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", n_mel_frames / 2,
                hp.enc_max_source_positions);
        return g;
    }
    whisper_encoder::EncoderView view;
    view.conv0_w = w.conv0_w;
    view.conv0_b = w.conv0_b;
    view.conv1_w = w.conv1_w;
    view.conv1_b = w.conv1_b;
    view.pos_emb = w.enc_pos_emb;
    view.final_norm_w = w.enc_final_norm_w;
    view.final_norm_b = w.enc_final_norm_b;
    view.blocks.reserve(w.enc_blocks.size());
    for (const WhisperEncBlock & b : w.enc_blocks) {
        whisper_encoder::BlockView bv;
        bv.norm_attn_w = b.norm_attn_w;
        bv.norm_attn_b = b.norm_attn_b;
        bv.q_w = b.q_w;
        bv.q_b = b.q_b;
        bv.k_w = b.k_w;
        bv.v_w = b.v_w;
        bv.v_b = b.v_b;
        bv.out_w = b.out_w;
        bv.out_b = b.out_b;
        bv.norm_ffn_w = b.norm_ffn_w;
        bv.norm_ffn_b = b.norm_ffn_b;
        bv.fc1_w = b.fc1_w;
        bv.fc1_b = b.fc1_b;
        bv.fc2_w = b.fc2_w;
        bv.fc2_b = b.fc2_b;
        view.blocks.push_back(bv);
    }
    whisper_encoder::Options opt;
    opt.n_heads = hp.enc_n_heads;
    opt.flash = flash;
    opt.cpu = cpu;
    opt.tag = tag;
    opt.name_prefix = "enc";
    whisper_encoder::EncoderBody body;
    // The graph's overhead is passed along so the body leaves room for it; the graph object is
    // created in the same context only afterwards.
    if (!whisper_encoder::build_encoder_body(ctx, view, opt, n_mel_frames,
                                             ggml_graph_overhead_custom(k_graph_nodes, false), body)) {
        return g;
    }
    ggml_cgraph * graph = nn::new_graph_checked(ctx, k_graph_nodes, tag);
    if (graph == nullptr || !nn::expand_checked(graph, {body.out}, tag)) {
        return g;
    }
    g.mel_in = body.mel_in;
    g.out = body.out;
    g.dump_mel_in = body.mel_in;
    g.conv1_out = body.conv1_out;
    g.conv2_out = body.conv2_out;
    g.pos_emb = body.pos_emb;
    g.embed_out = body.embed_out;
    g.first_block_out = body.block_outs.empty() ? nullptr : body.block_outs.front();
    g.last_block_out = body.block_outs.empty() ? nullptr : body.block_outs.back();
    g.final_out = body.out;
    // Has to follow the reads of the first and last block above, since the move empties the list.
    g.block_outs = std::move(body.block_outs);
    g.graph = graph;
    return g;
}

// Runs a whole token sequence from position 0 without a cache, computing cross keys and values
// from the encoder output on the way. Nothing is stored for later steps; the cached path is
// build_decoder_graph_kv.
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context * ctx, const WhisperWeights & w,
                                                const WhisperHParams & hp, int seq_len, int t_enc, bool flash,
                                                bool cpu) {
    constexpr const char * tag = "whisper decoder";
    WhisperDecoderGraph g;
    if (ctx == nullptr || seq_len < 1 || t_enc < 1) {
        log_msg(VOCRIT_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void *>(ctx), seq_len, t_enc);
        return g;
    }
    if (seq_len > hp.dec_max_target_positions) {
        log_msg(VOCRIT_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                hp.dec_max_target_positions);
        return g;
    }
    if (!room_for_front(ctx, tag, k_graph_nodes)) return g;
    nn::CountedGraph cg(ctx, k_graph_nodes, tag);
    if (!cg.ok()) return g;
    const int64_t D = hp.dec_d_model;
    const int H = hp.dec_n_heads;

    WhisperDecoderGraph r;
    r.token_ids = input(ctx, GGML_TYPE_I32, seq_len, 1, 1, 1, "dec.token_ids");
    r.encoder_out = input(ctx, GGML_TYPE_F32, D, t_enc, 1, 1, "dec.encoder_out");
    ggml_tensor * mask = nullptr;
    // A single token can only attend to itself, so it needs no mask. Otherwise the caller fills an
    // F32 mask, and one cast to half precision serves all layers.
    if (seq_len >= 2) {
        r.causal_mask = input(ctx, GGML_TYPE_F32, seq_len, seq_len, 1, 1, "dec.causal_mask");
        mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor * enc = ggml_reshape_2d(ctx, r.encoder_out, D, t_enc);
    r.token_emb = dumped(ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.token_ids, seq_len)), "dec.token_emb");
    r.pos_emb = dumped(ggml_view_2d(ctx, w.dec_pos_emb, D, seq_len, w.dec_pos_emb->nb[1], 0), "dec.pos_emb");
    ggml_tensor * x = dumped(ggml_add(ctx, r.token_emb, r.pos_emb), "dec.embed_sum");
    r.embed_sum = x;
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        // The calls below do not test for a null tensor, so room for a complete layer has to be
        // established before its first one is made.
        if (!room_for_layer(ctx, tag, hp.dec_n_layers)) return g;
        const WhisperDecBlock & b = w.dec_blocks[static_cast<size_t>(il)];
        const SelfQkv p = self_qkv(ctx, b, {x, b.norm_self_w, b.norm_self_b});
        ggml_tensor * q = ggml_reshape_3d(ctx, p.q, D / H, H, seq_len);
        // Keys and values go through heads_copy because they may be strided views of the fused
        // product. A plain reshape would need contiguous columns.
        ggml_tensor * a = attention_core(ctx, q, heads_copy(ctx, p.k, H), heads_copy(ctx, p.v, H), mask, flash, cpu);
        x = nn::linear_residual(ctx, b.self_out_w, b.self_out_b, a, x);
        ggml_tensor * h = conformer::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = mha_decoder(ctx, h, enc, nullptr, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w, b.cross_v_b,
                        b.cross_out_w, b.cross_out_b, H, static_cast<int>(D), flash, cpu, x);
        x = ffn_residual(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        r.block_outs.push_back(dumped(x, "dec.block." + std::to_string(il) + ".out"));
    }
    if (!room_for_layer(ctx, tag, hp.dec_n_layers)) return g;
    ggml_tensor * normed = nullptr;
    r.logits_raw = dumped(head(ctx, w, x, &normed), "dec.logits_raw");
    r.out_before_head = dumped(named(normed, "dec.out_before_head"), "dec.out_before_head");
    r.logits = dumped(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits");
    // The runs read the raw logits too: both are outputs, so the scheduler keeps them.
    ggml_set_output(r.logits_raw);
    ggml_set_output(r.logits);
    r.out = r.logits;
    if (!cg.expand(r.logits_raw) || !cg.expand(r.logits)) return g;
    r.graph = cg.graph();
    return r;
}

// Fills the cross part of a single cache from an encoder tensor that already exists, so this graph
// has no input of its own to set. It must be run again whenever the encoder output changes,
// because the decoder graphs read only the cache.
WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         WhisperKvCache & kv, ggml_tensor * encoder_out, int t_enc) {
    constexpr const char * tag = "whisper cross_kv";
    WhisperDecoderGraph g;
    if (ctx == nullptr || encoder_out == nullptr || t_enc < 1) {
        log_msg(VOCRIT_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void *>(ctx), static_cast<void *>(encoder_out), t_enc);
        return g;
    }
    const int64_t D = hp.dec_d_model;
    const int64_t P = cross_width(kv, t_enc);
    if (!single_cache_ready(kv, hp) || t_enc > P || encoder_out->ne[0] != D || encoder_out->ne[1] < t_enc) {
        log_msg(VOCRIT_LOG_ERROR, "whisper cross_kv: T_enc=%d does not fit the cache (%lld cross positions)", t_enc,
                static_cast<long long>(P));
        return g;
    }
    if (!room_for_front(ctx, tag, k_cross_graph_nodes)) return g;
    nn::CountedGraph cg(ctx, k_cross_graph_nodes, tag);
    if (!cg.ok()) return g;
    WhisperDecoderGraph r;
    r.encoder_out = named(ggml_view_2d(ctx, encoder_out, D, t_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    const size_t es = ggml_element_size(kv.cross_k);
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        if (!room_for_layer(ctx, tag, hp.dec_n_layers)) return g;
        const WhisperDecBlock & b = w.dec_blocks[static_cast<size_t>(il)];
        const size_t off = static_cast<size_t>(il) * D * P * es;
        // Writes the first t_enc rows of the layer. Rows from t_enc to P keep what an earlier,
        // longer window left there, which is why readers mask them when t_enc is below P.
        if (!fill_cross_layer(ctx, cg, b, r.encoder_out, ggml_view_1d(ctx, kv.cross_k, D * t_enc, off),
                              ggml_view_1d(ctx, kv.cross_v, D * t_enc, off))) {
            return g;
        }
    }
    r.graph = cg.graph();
    return r;
}

// Feeds n_tokens after n_past cached positions, storing their keys and values on the way. With
// n_head_rows above 0, scores are computed only for the rows the caller lists in head_rows, and
// raw_logits is then required; 0 scores all rows. Without raw_logits, the main output is the
// log-softmax, and the raw scores remain an output too.
WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           WhisperKvCache & kv, int n_tokens, int n_past, int t_enc, int kv_pad,
                                           bool raw_logits, bool flash, int n_head_rows, bool cross_few_plain) {
    constexpr const char * tag = "whisper decoder_kv";
    WhisperDecoderGraph g;
    if (ctx == nullptr || n_tokens < 1 || t_enc < 1 || n_head_rows < 0 || n_head_rows > n_tokens ||
        (n_head_rows > 0 && !raw_logits)) {
        log_msg(VOCRIT_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d, head rows %d)",
                static_cast<void *>(ctx), n_tokens, t_enc, n_head_rows);
        return g;
    }
    // Added in 64 bits, so a large n_past cannot wrap round and pass the capacity check.
    const int64_t n_kv = int64_t{n_past} + n_tokens;
    if (n_kv > kv.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "whisper decoder_kv: n_kv=%lld exceeds n_ctx=%d", static_cast<long long>(n_kv),
                kv.n_ctx);
        return g;
    }
    const int64_t P = cross_width(kv, t_enc);
    if (n_past < 0 || !single_cache_ready(kv, hp) || t_enc > P || n_kv > hp.dec_max_target_positions) {
        log_msg(VOCRIT_LOG_ERROR, "whisper decoder_kv: n_past=%d, T_enc=%d do not fit the cache", n_past, t_enc);
        return g;
    }
    // A is how many cached positions the attention spans. Rounding up gives nearby lengths the
    // same shape: with kv_pad = 32, 7 positions span 32 and 33 span 64. The cache size caps it, so
    // the last span may not be a multiple.
    int64_t A = n_kv;
    if (kv_pad >= 2) {
        A = (n_kv + kv_pad - 1) / kv_pad * kv_pad;
        if (A < kv_pad) A = kv_pad;
        if (A > kv.n_ctx) A = kv.n_ctx;
    }
    if (!room_for_front(ctx, tag, k_graph_nodes)) return g;
    nn::CountedGraph cg(ctx, k_graph_nodes, tag);
    if (!cg.ok()) return g;
    const int64_t D = hp.dec_d_model;
    const int H = hp.dec_n_heads;
    const int64_t hd = D / H;
    // Tensors are marked for dumping, and the intermediate fields filled, only when the pass
    // starts at position 0. Later passes leave those fields unset.
    const bool keep_dumps = n_past == 0;
    auto dump = [&](ggml_tensor * t, const std::string & name) {
        named(t, name);
        return keep_dumps ? debug::mark_tensor_for_dump(t) : t;
    };

    WhisperDecoderGraph r;
    r.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    // No field of the result holds this input, so it has to be looked up by name. Its values
    // select rows of the position table, which is how a pass can start after n_past.
    ggml_tensor * pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor * mask = nullptr;
    // One token with no padding sees just the cached positions and itself, so no mask is made.
    // Padding needs one even for a single token, to hide the columns past n_kv; causal_mask stays
    // unset otherwise.
    if (n_tokens > 1 || A > n_kv) {
        r.causal_mask = input(ctx, GGML_TYPE_F32, A, n_tokens, 1, 1, "dec.causal_mask");
        mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor * cross_mask = nullptr;
    if (t_enc < P) {
        r.cross_mask = input(ctx, GGML_TYPE_F32, P, n_tokens, 1, 1, "dec.cross_mask");
        cross_mask = ggml_cast(ctx, r.cross_mask, GGML_TYPE_F16);
    }
    ggml_tensor * tok = dump(ggml_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb");
    ggml_tensor * pos = dump(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb");
    ggml_tensor * x = dump(ggml_add(ctx, tok, pos), "dec.embed_sum");
    if (keep_dumps) {
        r.token_emb = tok;
        r.pos_emb = pos;
        r.embed_sum = x;
    }
    const size_t es = ggml_element_size(kv.self_k);
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        if (!room_for_layer(ctx, tag, hp.dec_n_layers)) return g;
        const WhisperDecBlock & b = w.dec_blocks[static_cast<size_t>(il)];
        const SelfQkv p = self_qkv(ctx, b, {x, b.norm_self_w, b.norm_self_b});
        ggml_tensor * q = ggml_reshape_3d(ctx, p.q, hd, H, n_tokens);
        ggml_tensor * k_new = p.k;
        ggml_tensor * v_new = p.v;
        // First element of row n_past in this layer. For il = 2, n_ctx = 448, n_past = 4 and D =
        // 512 that is 512 x (896 + 4) = 460800 elements. The 1-D view below relies on the rows
        // being adjacent.
        const size_t at = static_cast<size_t>(D * (int64_t{il} * kv.n_ctx + n_past)) * es;
        ggml_tensor * ck = ggml_cpy(ctx, k_new, ggml_view_1d(ctx, kv.self_k, D * n_tokens, at));
        ggml_tensor * cv = ggml_cpy(ctx, v_new, ggml_view_1d(ctx, kv.self_v, D * n_tokens, at));
        // The new rows are written before the attention reads the layer's rows.
        if (!cg.expand(ck) || !cg.expand(cv)) return g;
        // These views hang on the cache tensors and not on the copies, so the graph has no edge
        // from write to read. Only the earlier expansion puts the writes first.
        ggml_tensor * k = self_view(ctx, kv.self_k, kv, D, H, il, A);
        ggml_tensor * v = self_view(ctx, kv.self_v, kv, D, H, il, A);
        ggml_tensor * a = attention_core(ctx, q, k, v, mask, flash, kv.cpu);
        x = nn::linear_residual(ctx, b.self_out_w, b.self_out_b, a, x);
        // x is passed twice: once with its norm pending for the queries, once unnormalised as the
        // residual.
        x = mha_cross_cached(ctx, {x, b.norm_cross_w, b.norm_cross_b}, x, kv, cross_mask, b.cross_q_w, b.cross_q_b,
                             b.cross_out_w, b.cross_out_b, H, static_cast<int>(D), il, t_enc, flash, cross_few_plain,
                             r.cross_mask);
        x = ffn_residual(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        ggml_tensor * o = dump(x, "dec.block." + std::to_string(il) + ".out");
        if (keep_dumps) r.block_outs.push_back(o);
    }
    if (!room_for_layer(ctx, tag, hp.dec_n_layers)) return g;
    // Rows are picked before the final norm and the head, so the product with the whole vocabulary
    // is done only for positions whose scores are wanted.
    if (n_head_rows > 0) {
        r.head_rows = input(ctx, GGML_TYPE_I32, n_head_rows, 1, 1, 1, "dec.head_rows");
        x = ggml_get_rows(ctx, x, r.head_rows);
    }
    ggml_tensor * normed = nullptr;
    ggml_tensor * logits_raw = dump(head(ctx, w, x, &normed), "dec.logits_raw");
    dump(normed, "dec.out_before_head");
    ggml_set_output(logits_raw);
    r.logits_raw = logits_raw;
    if (keep_dumps) r.out_before_head = normed;
    r.out = logits_raw;
    if (!raw_logits) {
        r.logits = dump(ggml_log(ctx, ggml_soft_max(ctx, logits_raw)), "dec.logits");
        ggml_set_output(r.logits);
        r.out = r.logits;
    }
    if (!cg.expand(logits_raw) || !cg.expand(r.out)) return g;
    r.graph = cg.graph();
    return r;
}

// One token per run, with position, cache row and mask all as inputs. Its shape depends on
// max_n_kv and the cross width but not on the current position, so one graph can serve successive
// steps as long as the token's row is below max_n_kv.
WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  WhisperKvCache & kv, int max_n_kv, int t_enc, bool flash) {
    constexpr const char * tag = "whisper step";
    WhisperStepGraph g;
    if (ctx == nullptr || max_n_kv < 1 || t_enc < 1) {
        log_msg(VOCRIT_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return g;
    }
    if (max_n_kv > kv.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return g;
    }
    const int64_t P = cross_width(kv, t_enc);
    if (!single_cache_ready(kv, hp) || t_enc > P) {
        log_msg(VOCRIT_LOG_ERROR, "whisper step: T_enc=%d does not fit the cache", t_enc);
        return g;
    }
    if (!room_for_front(ctx, tag, k_graph_nodes)) return g;
    nn::CountedGraph cg(ctx, k_graph_nodes, tag);
    if (!cg.ok()) return g;
    const int64_t D = hp.dec_d_model;
    const int H = hp.dec_n_heads;
    const int64_t hd = D / H;

    WhisperStepGraph r;
    r.token_ids = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    r.pos_ids = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    r.kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // Created in half precision, so unlike the F32 masks the caller writes F16 values directly. It
    // has to hide the rows of the span that this step must not see, such as those not yet written.
    r.self_mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_tensor * cross_mask = nullptr;
    if (P > t_enc) {
        r.cross_mask = input(ctx, GGML_TYPE_F32, P, 1, 1, 1, "step.cross_mask");
        cross_mask = ggml_cast(ctx, r.cross_mask, GGML_TYPE_F16);
    }
    ggml_tensor * mask = ggml_reshape_2d(ctx, r.self_mask, max_n_kv, 1);
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.token_ids, 1)),
                               ggml_get_rows(ctx, w.dec_pos_emb, ggml_reshape_1d(ctx, r.pos_ids, 1)));
    ggml_tensor * idx = ggml_reshape_1d(ctx, r.kv_idx, 1);
    const size_t es = ggml_element_size(kv.self_k);
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        if (!room_for_layer(ctx, tag, hp.dec_n_layers)) return g;
        const WhisperDecBlock & b = w.dec_blocks[static_cast<size_t>(il)];
        const SelfQkv p = self_qkv(ctx, b, {x, b.norm_self_w, b.norm_self_b});
        ggml_tensor * q = ggml_reshape_3d(ctx, p.q, hd, H, 1);
        ggml_tensor * k_new = p.k;
        ggml_tensor * v_new = p.v;
        const size_t layer_at = static_cast<size_t>(il) * kv.n_ctx * D * es;
        // The write target covers all n_ctx rows because the row is known only when kv_idx is set.
        // The read below covers just the first max_n_kv, so a row beyond that would be stored but
        // not attended to.
        ggml_tensor * kd = ggml_view_2d(ctx, kv.self_k, D, kv.n_ctx, D * es, layer_at);
        ggml_tensor * vd = ggml_view_2d(ctx, kv.self_v, D, kv.n_ctx, D * es, layer_at);
        // Expanded before the views that read them, for the same reason as in the prompt graph:
        // without this the step could attend to the old contents of its own row.
        if (!cg.expand(ggml_set_rows(ctx, kd, k_new, idx)) || !cg.expand(ggml_set_rows(ctx, vd, v_new, idx))) {
            return g;
        }
        ggml_tensor * k = self_view(ctx, kv.self_k, kv, D, H, il, max_n_kv);
        ggml_tensor * v = self_view(ctx, kv.self_v, kv, D, H, il, max_n_kv);
        ggml_tensor * a = attention_core(ctx, q, k, v, mask, flash, kv.cpu);
        x = nn::linear_residual(ctx, b.self_out_w, b.self_out_b, a, x);
        x = mha_cross_cached(ctx, {x, b.norm_cross_w, b.norm_cross_b}, x, kv, cross_mask, b.cross_q_w, b.cross_q_b,
                             b.cross_out_w, b.cross_out_b, H, static_cast<int>(D), il, t_enc, flash);
        x = ffn_residual(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    if (!room_for_layer(ctx, tag, hp.dec_n_layers)) return g;
    ggml_tensor * normed = nullptr;
    r.logits = named(head(ctx, w, x, &normed), "step.logits_raw");
    ggml_set_output(r.logits);
    if (!cg.expand(r.logits)) return g;
    // Records the span, which is also the length of the mask to be filled for each step.
    r.n_kv = max_n_kv;
    r.graph = cg.graph();
    return r;
}

// The batched form of the cross fill: the encoder outputs of n_batch windows enter as one 3-D
// input, and the same weights apply to each. t_enc must equal the cache's n_cross exactly, while
// fewer streams than the cache holds are accepted and fill the first ones.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, WhisperKvCache & kv, int t_enc,
                                                 int n_batch) {
    constexpr const char * tag = "whisper cross_kv(batched)";
    WhisperDecoderGraph g;
    if (ctx == nullptr || t_enc < 1 || n_batch < 1) {
        return g;
    }
    // The views below follow the cache's own layout; a fill it cannot hold is refused.
    if (!batched_cache_ready(kv, hp) || t_enc != kv.n_cross || n_batch > kv.n_batch) {
        log_msg(VOCRIT_LOG_ERROR, "%s: T_enc=%d x %d streams do not fit the cache (%d x %d)", tag, t_enc, n_batch,
                kv.n_cross, kv.n_batch);
        return g;
    }
    if (!nn::ctx_has_room(ctx, k_front_tensors, ggml_graph_overhead_custom(k_graph_nodes, false))) return g;
    nn::CountedGraph cg(ctx, k_graph_nodes, tag);
    if (!cg.ok()) return g;
    const int64_t D = hp.dec_d_model;
    WhisperDecoderGraph r;
    r.encoder_out = input(ctx, GGML_TYPE_F32, D, t_enc, n_batch, 1, "dec.encoder_out");
    ggml_tensor * enc = ggml_reshape_3d(ctx, r.encoder_out, D, t_enc, n_batch);
    const size_t es = ggml_element_size(kv.cross_k);
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        if (!nn::ctx_has_room(ctx, k_layer_tensors)) return g;
        const WhisperDecBlock & b = w.dec_blocks[static_cast<size_t>(il)];
        // Uses the cache's own n_batch, not the argument, so a smaller batch still finds its
        // layers in the right place. With D = 512, n_cross = 1500 and room for 4 streams, layers
        // are 3072000 elements apart.
        const size_t off = static_cast<size_t>(il) * D * kv.n_cross * kv.n_batch * es;
        ggml_tensor * kd = ggml_view_3d(ctx, kv.cross_k, D, t_enc, n_batch, D * es, D * kv.n_cross * es, off);
        ggml_tensor * vd = ggml_view_3d(ctx, kv.cross_v, D, t_enc, n_batch, D * es, D * kv.n_cross * es, off);
        if (!fill_cross_layer(ctx, cg, b, enc, kd, vd)) return g;
    }
    r.graph = cg.graph();
    return r;
}

// Advances B streams by one token each. Every stream has its own token, position, cache row and
// masks, so streams of different lengths can share a run. The stream is the last dimension in
// attention, which keeps one stream from reading another's rows.
WhisperStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                          WhisperKvCache & kv, int n_kv, int n_cross, int n_batch, bool flash) {
    constexpr const char * tag = "whisper step(batched)";
    WhisperStepGraph g;
    if (ctx == nullptr || n_kv < 1 || n_cross < 1 || n_batch < 1) {
        return g;
    }
    // The layers below call the fused attention directly and have no plain form to fall back on.
    if (!flash) {
        log_msg(VOCRIT_LOG_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    if (!batched_cache_ready(kv, hp) || n_kv > kv.n_ctx || n_cross > kv.n_cross || n_batch > kv.n_batch) {
        log_msg(VOCRIT_LOG_ERROR, "%s: n_kv=%d, n_cross=%d, %d streams do not fit the cache", tag, n_kv, n_cross,
                n_batch);
        return g;
    }
    if (!nn::ctx_has_room(ctx, k_front_tensors, ggml_graph_overhead_custom(k_batched_step_graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: graph context too small", tag);
        return g;
    }
    nn::CountedGraph cg(ctx, k_batched_step_graph_nodes, tag);
    if (!cg.ok()) return g;
    const int64_t D = hp.dec_d_model;
    const int H = hp.dec_n_heads;
    const int64_t hd = D / H;
    const int64_t B = n_batch;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

    WhisperStepGraph r;
    r.token_ids = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.token_ids");
    r.pos_ids = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.pos_ids");
    // Shaped [1, B]: one row index per stream. This pairs with the [D, 1, B] rows built by
    // columns_3d, so each stream writes to a row of its own block.
    r.kv_idx = input(ctx, GGML_TYPE_I64, 1, B, 1, 1, "step.kv_idx");
    r.self_mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, B, "step.self_mask");
    r.cross_mask = input(ctx, GGML_TYPE_F16, n_cross, 1, 1, B, "step.cross_mask");
    ggml_tensor * x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.token_ids, B)),
                               ggml_get_rows(ctx, w.dec_pos_emb, ggml_reshape_1d(ctx, r.pos_ids, B)));
    ggml_tensor * idx = ggml_reshape_2d(ctx, r.kv_idx, 1, B);
    const size_t es = ggml_element_size(kv.self_k);
    const size_t ces = ggml_element_size(kv.cross_k);
    auto per_stream_q = [&](ggml_tensor * t) {  // [D, B] -> [hd, 1, H, B]
        // Splits into heads and moves the head dimension behind the single query position,
        // matching the [hd, n, H, B] order of the keys and values.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, 1, B), 0, 2, 1, 3));
    };
    for (int il = 0; il < hp.dec_n_layers; ++il) {
        if (!room_for_layer(ctx, tag, hp.dec_n_layers)) return g;
        const WhisperDecBlock & b = w.dec_blocks[static_cast<size_t>(il)];
        const SelfQkv p = self_qkv(ctx, b, {x, b.norm_self_w, b.norm_self_b});
        ggml_tensor * q = per_stream_q(p.q);
        ggml_tensor * k_new = columns_3d(ctx, p.k);
        ggml_tensor * v_new = columns_3d(ctx, p.v);
        // The layer stride again counts the cache's full n_batch, while the views take only the
        // first B streams. Streams are D x n_ctx elements apart, whatever n_kv is.
        const size_t layer_at = static_cast<size_t>(il) * kv.n_ctx * kv.n_batch * D * es;
        ggml_tensor * kd = ggml_view_3d(ctx, kv.self_k, D, kv.n_ctx, B, D * es, D * kv.n_ctx * es, layer_at);
        ggml_tensor * vd = ggml_view_3d(ctx, kv.self_v, D, kv.n_ctx, B, D * es, D * kv.n_ctx * es, layer_at);
        if (!cg.expand(ggml_set_rows(ctx, kd, k_new, idx)) || !cg.expand(ggml_set_rows(ctx, vd, v_new, idx))) {
            return g;
        }
        ggml_tensor * k = ggml_view_4d(ctx, kv.self_k, hd, n_kv, H, B, D * es, hd * es, D * kv.n_ctx * es, layer_at);
        ggml_tensor * v = ggml_view_4d(ctx, kv.self_v, hd, n_kv, H, B, D * es, hd * es, D * kv.n_ctx * es, layer_at);
        ggml_tensor * a = fused_attention(ctx, q, k, v, r.self_mask, scale, kv.cpu);  // [hd, H, 1, B]
        // The attention returns heads side by side for each stream, so a reshape joins them into
        // one column of D without a copy.
        x = nn::linear_residual(ctx, b.self_out_w, b.self_out_b, ggml_reshape_2d(ctx, a, D, B), x);

        // The norm is computed on its own here and the query projection applied after it, unlike
        // the single-stream path, which hands both to mha_cross_cached.
        ggml_tensor * h = conformer::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        q = per_stream_q(nn::linear(ctx, b.cross_q_w, b.cross_q_b, h));
        // Sized with the cross cache's own element size, which is taken separately from that of
        // the self cache. The spacing must match build_cross_kv_graph_batched, which wrote these
        // rows.
        const size_t cross_at = static_cast<size_t>(il) * D * kv.n_cross * kv.n_batch * ces;
        ggml_tensor * ck = ggml_view_4d(ctx, kv.cross_k, hd, n_cross, H, B, D * ces, hd * ces, D * kv.n_cross * ces,
                                        cross_at);
        ggml_tensor * cv = ggml_view_4d(ctx, kv.cross_v, hd, n_cross, H, B, D * ces, hd * ces, D * kv.n_cross * ces,
                                        cross_at);
        a = fused_attention(ctx, q, ck, cv, r.cross_mask, scale, kv.cpu);
        x = nn::linear_residual(ctx, b.cross_out_w, b.cross_out_b, ggml_reshape_2d(ctx, a, D, B), x);
        x = ffn_residual(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    if (!room_for_layer(ctx, tag, hp.dec_n_layers)) return g;
    ggml_tensor * normed = nullptr;
    r.logits = named(head(ctx, w, x, &normed), "step.logits_raw_b");
    ggml_set_output(r.logits);
    if (!cg.expand(r.logits)) return g;
    // The sizes the graph was built for are kept with it, as its inputs must be filled for exactly
    // this many streams and this span.
    r.n_kv = n_kv;
    r.n_batch = n_batch;
    r.graph = cg.graph();
    return r;
}

}  // namespace vocrit::whisper
