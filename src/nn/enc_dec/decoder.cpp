// The pre-norm transformer decoder of canary and cohere_asr over the shared cache: cross
// key/value fill, prompt (or one-token) graph, fixed-shape step graph and the batched forms.
#include <cmath>
#include <string>

#include "core/backend/row_argmax.h"
#include "core/backend/step_attention.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/enc_dec/graphs.h"
#include "nn/fused_rows.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::enc_dec {
namespace {

using conformer::layer_norm;
using nn::mul_mat_f32acc;

// The node capacity is passed both to has_room and to new_graph_checked, so the context is
// measured for the same graph that is then made. The prompt graph, the single step graph and the
// batched cross fill use this one.
constexpr size_t k_graph_nodes = 8192;
constexpr size_t k_cross_nodes = 4096;
constexpr size_t k_batched_nodes = 16384;
// Tensor descriptions one decoder layer adds (generously), and the embedding and head.
constexpr size_t k_layer_tensors = 160;
constexpr size_t k_fixed_tensors = 96;

// A null b simply drops the bias, which is why the graph builders do not insist on bias tensors.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    nn::linear_parts p;
    p.adds[0] = {b, true};
    p.f32acc = true;
    return nn::linear(ctx, w, x, p);
}

// res + (w·x + b) (b optional), or w·x + b alone when res is null.
ggml_tensor * linear_residual(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x,
                              ggml_tensor * res) {
    nn::linear_parts p;
    p.adds[0] = {b, true};
    // The residual takes the slot after the bias, or slot 0 when there is no bias, so the list has
    // no empty entry in front of it. With b set the order is {b, res}; without it the null in slot
    // 0 is overwritten by res.
    p.adds[b != nullptr ? 1 : 0] = {res, false};
    p.f32acc = true;
    return nn::linear(ctx, w, x, p);
}

// w·norm(in) + b (b optional).
ggml_tensor * normed_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, const nn::PendingNorm & in) {
    // The norm arrives as a description (input, weight, bias) and not as finished nodes, so the
    // shared helper can build it together with the product. The caller must not have normed the
    // input already.
    nn::linear_parts p;
    p.adds[0] = {b, true};
    p.f32acc = true;
    return nn::normed_linear(ctx, w, in, p);
}

ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3,
                    const char * name) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    ggml_set_name(t, name);
    // The input flag tells ggml's allocator that the data comes from outside the graph, so the
    // tensor gets its own memory even before a node has written to it. The caller has to fill it
    // before computing.
    ggml_set_input(t);
    return t;
}

ggml_tensor * tap(std::vector<Tap> * taps, ggml_tensor * t, const std::string & name, const std::string & stage,
                  bool keep = true) {
    // The name is set even when nothing is collected, so tensors can be found by name in graphs
    // built with null taps.
    ggml_set_name(t, name.c_str());
    if (taps != nullptr && keep) {
        // Without the output flag the allocator may reuse this tensor's memory for later nodes,
        // and a reader would find other data there after the graph has run.
        ggml_set_output(t);
        debug::mark_tensor_for_dump(t);
        taps->push_back({name, stage, t});
    }
    return t;
}

// Room for the whole decoder in the context, checked before anything is made.
bool has_room(ggml_context * ctx, const DecoderView & v, size_t nodes, size_t extra_tensors) {
    // For 12 layers and no extras this is 96 + 12 · 160 = 2016 tensor descriptions, on top of the
    // graph's own overhead for `nodes`. Code that adds tensors to a layer has to stay within
    // k_layer_tensors, or the estimate stops being an upper bound.
    const size_t n = k_fixed_tensors + extra_tensors + v.layers.size() * k_layer_tensors;
    return nn::ctx_has_room(ctx, n, ggml_graph_overhead_custom(nodes, false));
}

// Weights the graphs read: a missing one would crash ggml.
bool view_complete(const DecoderView & v) {
    // Biases are left out because they are optional. The width must split evenly over the heads:
    // 1024 over 8 gives a head width of 128, while 1024 over 6 is refused, since the cache views
    // would not line up with whole heads.
    if (v.tok_emb == nullptr || v.pos_emb == nullptr || v.emb_norm_w == nullptr || v.final_norm_w == nullptr ||
        v.head_w == nullptr || v.d_model < 1 || v.n_heads < 1 || v.d_model % v.n_heads != 0) {
        return false;
    }
    for (const DecoderLayerView & l : v.layers) {
        if (l.norm1_w == nullptr || l.self_q_w == nullptr || l.self_k_w == nullptr || l.self_v_w == nullptr ||
            l.self_o_w == nullptr || l.norm2_w == nullptr || l.cross_q_w == nullptr || l.cross_k_w == nullptr ||
            l.cross_v_w == nullptr || l.cross_o_w == nullptr || l.norm3_w == nullptr || l.up_w == nullptr ||
            l.down_w == nullptr) {
            return false;
        }
    }
    return true;
}

// Where the self keys and values are written and read.
enum class SelfMode { prompt, step, batched };

// The mode decides which fields count: n_past is read in prompt mode alone, kv_idx in the step and
// batched modes, and n_seq in batched mode, the others working with one sequence. The remaining
// fields apply to each mode.
struct Setup {
    SelfMode mode = SelfMode::prompt;
    int n_tokens = 1;  // per sequence
    int n_seq = 1;
    int n_past = 0;  // prompt mode: first position written
    int n_kv = 0;    // positions attended to
    int T_enc = 0;
    // Cache positions to write, read when the graph runs. This lets a step graph be built once and
    // reused while the position moves on.
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * self_mask = nullptr;   // F16 or null
    ggml_tensor * cross_mask = nullptr;  // F16 or null
    bool flash = true;
};

// q [hd, H, T·n] → [hd, T, H, n]
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * q, int64_t T, int64_t n) {
    // The permutation swaps the head and token axes without copying. With hd 64, 16 heads and 5
    // tokens, [64, 16, 5, 1] becomes [64, 5, 16, 1], the layout that attend expects. The reshape
    // needs contiguous data, so column_heads exists for views into a wider product.
    return ggml_permute(ctx, ggml_reshape_4d(ctx, q, q->ne[0], q->ne[1], T, n), 0, 2, 1, 3);
}

// Columns q [H·hd, T·n] (heads contiguous in a column; columns may lie apart) → [hd, T, H, n].
ggml_tensor * column_heads(ggml_context * ctx, ggml_tensor * q, int64_t hd, int64_t T, int64_t n) {
    // The column stride is taken from q itself. When q is a slice of a fused [3·D] product,
    // neighbouring columns are three widths apart, and a plain reshape would be rejected by ggml.
    return ggml_permute(ctx, nn::head_range(ctx, q, hd, 0, q->ne[0] / hd, T, n, q->nb[1]), 0, 2, 1, 3);
}

// q [hd, T, H, n] over k, v [hd, T_k, H, n] → [hd·H, T·n]. `cpu`: the graph computes on the CPU
// (the cache's backend does).
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                     float scale, bool flash, bool cpu) {
    const int64_t hd = q->ne[0], T = q->ne[1], H = q->ne[2], n = q->ne[3];
    ggml_tensor * o = nullptr;
    if (flash) {
        o = fused_attention(ctx, q, k, v, mask, scale, cpu);  // [hd, H, T, n]
    } else {
        // ggml_mul_mat multiplies along the first axis of both operands, so this gives one score
        // per key position (first axis) for each query token, head and sequence.
        ggml_tensor * s = ggml_mul_mat(ctx, k, q);  // [T_k, T, H, n]
        // The scores are multiplied by scale first and the mask is added afterwards, so a mask
        // entry of minus infinity gives that position zero weight whatever its score.
        s = ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
        // The values are turned so that key positions come first, to match the scores. The copy is
        // needed because ggml_mul_mat does not accept a transposed first operand.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, hd, H, n]
        o = ggml_mul_mat(ctx, vt, s);                                         // [hd, T, H, n]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                 // [hd, H, T, n]
    }
    // Both branches end as [hd, H, T, n] with the heads of a token side by side, so joining the
    // first two axes restores columns of width D. The copy in the explicit branch is there because
    // a reshape needs contiguous data.
    return ggml_reshape_2d(ctx, o, hd * H, T * n);
}

// residual + the cross-attention's output projection (the projection alone when residual is
// null); the query product takes in's norm.
ggml_tensor * cross_attend(ggml_context * ctx, const nn::PendingNorm & in, ggml_tensor * residual, const KvCache & cache,
                           ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * o_w, ggml_tensor * o_b, int H, int layer,
                           int D, bool flash, int T_enc, int n_seq, ggml_tensor * mask) {
    const int hd = D / H;
    // The columns of all sequences lie in one axis, so the token count per sequence comes from
    // dividing: 4 columns for 4 sequences is one token each.
    const int64_t T = in.x->ne[1] / n_seq;
    const size_t es = ggml_type_size(cache.cross_k->type);
    ggml_tensor * q = ggml_reshape_3d(ctx, normed_linear(ctx, q_w, q_b, in), hd, H, T * n_seq);
    q = heads(ctx, q, T, n_seq);
    const size_t nb1 = static_cast<size_t>(D) * es;
    const size_t nb3 = static_cast<size_t>(cache.n_enc) * nb1;
    // Layers follow one another, each holding n_seq slabs of n_enc rows. With D 1024, 2-byte
    // elements, n_enc 100 and one sequence, a row is 2048 bytes, a slab 204800, and layer 3 begins
    // at 614400. cross_kv writes with T_enc as its stride, so the two agree only when T_enc equals
    // n_enc; the graph builders check that.
    const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(n_seq) * nb3;
    // The head axis is laid over the stored row: stepping by one head moves hd elements within a
    // row, stepping by one frame moves a whole row. The cached keys thus appear as [hd, T_enc, H,
    // n] with no permute or copy.
    ggml_tensor * k = ggml_view_4d(ctx, cache.cross_k, hd, T_enc, H, n_seq, nb1, hd * es, nb3, off);
    ggml_tensor * v = ggml_view_4d(ctx, cache.cross_v, hd, T_enc, H, n_seq, nb1, hd * es, nb3, off);
    ggml_tensor * o = attend(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(hd)), flash, cache.cpu);
    return linear_residual(ctx, o_w, o_b, o, residual);
}

// The self-attention's q, k and v [D, T·n] of h: one product (and one bias addition) over the
// fused weights when the load made them, views of its rows.
void self_projections(ggml_context * ctx, const DecoderLayerView & b, const nn::PendingNorm & in, int D,
                      ggml_tensor ** q, ggml_tensor ** k, ggml_tensor ** v) {
    const bool fused_w = nn::still_fused(b.self_qkv_w, {b.self_q_w, b.self_k_w, b.self_v_w});
    const bool fused_b = nn::still_fused(b.self_qkv_b, {b.self_q_b, b.self_k_b, b.self_v_b});
    // Fused weights are used only if the biases are fused too or all three are absent. Any other
    // mix, such as a bias on q alone, goes to the three separate products, because a single
    // addition could not express it.
    const bool one_product =
        fused_w && (fused_b || (b.self_q_b == nullptr && b.self_k_b == nullptr && b.self_v_b == nullptr));
    if (one_product) {
        // One product (and one bias addition) over the fused rows; the norm goes into its node.
        ggml_tensor * qkv =
            normed_linear(ctx, b.self_qkv_w, fused_b ? ggml_reshape_1d(ctx, b.self_qkv_b, 3 * (int64_t) D) : nullptr,
                          in);  // [3 D, T·n]
        *q = nn::row_part(ctx, qkv, D, 0);
        *k = nn::row_part(ctx, qkv, D, 1);
        *v = nn::row_part(ctx, qkv, D, 2);
        return;
    }
    // Three products read the same normed input here, so the norm is built once as nodes of its
    // own instead of being handed to each product.
    ggml_tensor * h = nn::layer_norm_nodes(ctx, in);
    {
        *q = linear(ctx, b.self_q_w, b.self_q_b, h);
        *k = linear(ctx, b.self_k_w, b.self_k_b, h);
        *v = linear(ctx, b.self_v_w, b.self_v_b, h);
    }
}

// Writes the layer's new keys and values (its roots go to `writes`, to be expanded before the
// attention) and attends; returns [D, T·n] before the output projection.
ggml_tensor * self_attend(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                          const KvCache & cache, int D, int H, int layer, const Setup & s) {
    const int hd = D / H;
    const size_t es = ggml_type_size(cache.self_k->type);
    const size_t row = static_cast<size_t>(D) * es;
    // Outside batched mode a layer is taken to occupy one slab, which is the layout of a cache
    // made for a single sequence.
    const int n_seq = s.mode == SelfMode::batched ? s.n_seq : 1;
    const size_t slab = static_cast<size_t>(cache.n_ctx) * row;
    const size_t layer_off = static_cast<size_t>(layer) * static_cast<size_t>(n_seq) * slab;
    const int64_t T = s.n_tokens;
    if (s.mode == SelfMode::prompt) {
        const int64_t n = static_cast<int64_t>(D) * T;
        // The write starts n_past rows into the layer: with 2048-byte rows and n_past 10 that is
        // 20480 bytes past layer_off. The caller has checked that n_past + n_tokens fits n_ctx, so
        // the view cannot run into the next layer.
        const size_t off = layer_off + static_cast<size_t>(s.n_past) * row;
        // The copies must enter the graph before the attention. The attention reads through fresh
        // views of the cache and not through the result of the copy, so ggml sees no dependency
        // between them; only the order of the nodes puts the write ahead of the read.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, n, off)));
        // ggml_cpy matches element counts, not shapes, so [D, T] can go into a flat view. It also
        // follows the source's strides and converts to the cache's element type.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, n, off)));
    } else {
        // These views span all n_ctx rows of the layer, one slab per sequence, because the row to
        // write is known only when the graph runs. The prompt branch can use a fixed offset
        // instead.
        ggml_tensor * kd = ggml_view_3d(ctx, cache.self_k, D, cache.n_ctx, n_seq, row, slab, layer_off);
        ggml_tensor * vd = ggml_view_3d(ctx, cache.self_v, D, cache.n_ctx, n_seq, row, slab, layer_off);
        // One column per sequence; the columns may lie apart (views of a fused product).
        auto rows = [&](ggml_tensor * t) { return ggml_view_3d(ctx, t, D, 1, n_seq, t->nb[1], t->nb[1], 0); };
        // Each sequence contributes one row, so s.n_tokens has to be 1 in these modes. As with the
        // prompt copies, expanding here places the write before the reads below.
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, rows(k), s.kv_idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, rows(v), s.kv_idx));
    }
    ggml_tensor * qh = column_heads(ctx, q, hd, T, n_seq);
    // The view starts at the layer's first position and covers n_kv rows, including those written
    // just above. In the step modes n_kv is the full window, so rows not yet filled are read as
    // well and it is up to self_mask to hide them.
    ggml_tensor * kc = ggml_view_4d(ctx, cache.self_k, hd, s.n_kv, H, n_seq, row, hd * es, slab, layer_off);
    ggml_tensor * vc = ggml_view_4d(ctx, cache.self_v, hd, s.n_kv, H, n_seq, row, hd * es, slab, layer_off);
    return attend(ctx, qh, kc, vc, s.self_mask, 1.0f / std::sqrt(static_cast<float>(hd)), s.flash, cache.cpu);
}

// Embedding of the tokens at their positions, through the embedding norm.
ggml_tensor * embed(ggml_context * ctx, const DecoderView & v, ggml_tensor * ids, ggml_tensor * pos,
                    std::vector<Tap> * taps) {
    // ggml_get_rows yields F32 rows whatever type the table is stored in, so the token and
    // position rows can be added directly. The ids are not checked here: each must be below the
    // row count of its table.
    ggml_tensor * te = tap(taps, ggml_get_rows(ctx, v.tok_emb, ids), "dec.token_emb", "decoder.embedding");
    ggml_tensor * pe = tap(taps, ggml_get_rows(ctx, v.pos_emb, pos), "dec.pos_emb", "decoder.position_embedding");
    return tap(taps, layer_norm(ctx, ggml_add(ctx, te, pe), v.emb_norm_w, v.emb_norm_b), "dec.embed_norm",
               "decoder.embed_norm");
}

// Every layer and the head over x [D, T·n]; returns the raw logits [V, T·n].
ggml_tensor * body(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const DecoderView & v, const KvCache & cache,
                   const Setup & s, std::vector<Tap> * taps) {
    const int D = v.d_model, H = v.n_heads;
    const int64_t cols = x->ne[1];
    const int n_seq = s.mode == SelfMode::batched ? s.n_seq : 1;
    const int n_layers = static_cast<int>(v.layers.size());
    for (int l = 0; l < n_layers; ++l) {
        // ggml aborts on a full graph: the layer count comes from the model file.
        if (ggml_graph_n_nodes(gf) + 256 > ggml_graph_size(gf)) {
            log_msg(VOCRIT_LOG_ERROR, "%s decoder: the graph has no room for %d layers", v.tag, n_layers);
            return nullptr;
        }
        const DecoderLayerView & b = v.layers[static_cast<size_t>(l)];
        // Canary taps the sub-layers of the first, middle and last layer (below 64); cohere
        // names every layer's output.
        const bool canary_tap =
            v.style == Style::canary && l < 64 && (l == 0 || l == n_layers / 2 || l == n_layers - 1);
        const std::string p = "dec.layer." + std::to_string(l) + ".";
        const std::string st = "decoder.layer" + std::to_string(l) + ".";
        // A tapped sub-layer output is kept as a tensor of its own: its residual is added apart.
        const bool apart = canary_tap && taps != nullptr;
        ggml_tensor *q = nullptr, *k = nullptr, *vv = nullptr;
        // The norm applies only to the sub-layer's input; x itself stays un-normed and is what the
        // output is added to. The two sub-layers below follow the same pattern.
        self_projections(ctx, b, {x, b.norm1_w, b.norm1_b}, D, &q, &k, &vv);
        ggml_tensor * a = self_attend(ctx, gf, q, k, vv, cache, D, H, l, s);
        if (apart) {
            a = tap(taps, linear(ctx, b.self_o_w, b.self_o_b, a), p + "self_attn.out", st + "self_attn");
            x = ggml_add(ctx, x, a);
        } else {
            x = linear_residual(ctx, b.self_o_w, b.self_o_b, a, x);
        }

        if (apart) {
            // The null residual makes cross_attend return the bare projection, so the tap sees the
            // sub-layer's own output before x is added.
            ggml_tensor * c = cross_attend(ctx, {x, b.norm2_w, b.norm2_b}, nullptr, cache, b.cross_q_w, b.cross_q_b,
                                           b.cross_o_w, b.cross_o_b, H, l, D, s.flash, s.T_enc, n_seq, s.cross_mask);
            x = ggml_add(ctx, x, tap(taps, c, p + "cross_attn.out", st + "cross_attn"));
        } else {
            x = cross_attend(ctx, {x, b.norm2_w, b.norm2_b}, x, cache, b.cross_q_w, b.cross_q_b, b.cross_o_w,
                             b.cross_o_b, H, l, D, s.flash, s.T_enc, n_seq, s.cross_mask);
        }

        // The feed-forward widens from D to the inner width, applies the activation, and the down
        // projection returns to D so the sum with x fits.
        ggml_tensor * u = normed_linear(ctx, b.up_w, b.up_b, {x, b.norm3_w, b.norm3_b});
        u = v.relu ? ggml_relu(ctx, u) : ggml_silu(ctx, u);
        if (apart) {
            x = ggml_add(ctx, x, tap(taps, linear(ctx, b.down_w, b.down_b, u), p + "ffn.out", st + "ffn"));
        } else {
            x = linear_residual(ctx, b.down_w, b.down_b, u, x);
        }
        if (v.style == Style::cohere) {
            // With null taps this still names the layer's output, so step graphs carry these names
            // too.
            tap(taps, x, "dec.block." + std::to_string(l) + ".out", "decoder.block" + std::to_string(l) + ".out");
        }
    }
    (void)cols;
    // Without taps the final norm can go into the head's product. With taps it has to exist as a
    // tensor of its own, since "dec.out_before_head" is collected from it.
    if (taps == nullptr) return normed_linear(ctx, v.head_w, v.head_b, {x, v.final_norm_w, v.final_norm_b});
    x = tap(taps, layer_norm(ctx, x, v.final_norm_w, v.final_norm_b), "dec.out_before_head", "decoder.out_before_head");
    return linear(ctx, v.head_w, v.head_b, x);
}

// Projects the encoder output to keys and values once per layer and stores them, so the decoder
// graphs read them back instead of projecting again for each token. An empty result means failure.
CrossKvGraph cross_kv(ggml_context * ctx, const DecoderView & v, const KvCache & cache, int T_enc, int n, size_t nodes,
                      const char * gtag) {
    CrossKvGraph g;
    const int D = v.d_model;
    if (!has_room(ctx, v, nodes, 0)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", gtag);
        return g;
    }
    g.encoder_out = input(ctx, GGML_TYPE_F32, D, T_enc, n, 1, "dec.encoder_out");
    ggml_cgraph * gf = nn::new_graph_checked(ctx, nodes, gtag);
    if (gf == nullptr) return CrossKvGraph{};
    const size_t es = ggml_type_size(cache.cross_k->type);
    const size_t nb1 = static_cast<size_t>(D) * es;
    const size_t nb2 = nb1 * static_cast<size_t>(T_enc);
    // One layer takes n slabs: with D 1024, 2-byte elements, T_enc 100 and n 4, a slab is 204800
    // bytes, a layer 819200, and layer 2 starts at 1638400. cross_attend computes the same offsets
    // when reading, so a change to one must be made in both.
    const size_t per_layer = nb2 * static_cast<size_t>(n);
    for (size_t l = 0; l < v.layers.size(); ++l) {
        const DecoderLayerView & b = v.layers[l];
        ggml_tensor * k = linear(ctx, b.cross_k_w, b.cross_k_b, g.encoder_out);
        ggml_tensor * vv = linear(ctx, b.cross_v_w, b.cross_v_b, g.encoder_out);
        ggml_tensor * kd = ggml_view_3d(ctx, cache.cross_k, D, T_enc, n, nb1, nb2, l * per_layer);
        ggml_tensor * vd = ggml_view_3d(ctx, cache.cross_v, D, T_enc, n, nb1, nb2, l * per_layer);
        // Checked before the two expansions because ggml aborts when a graph overflows; 16 is the
        // allowance for one layer's key and value nodes.
        if (ggml_graph_n_nodes(gf) + 16 > ggml_graph_size(gf)) {
            log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", gtag);
            return CrossKvGraph{};
        }
        // The copies are the graph's only roots. Its result is the content of the cache, so there
        // is no output tensor to read.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, vv, vd));
    }
    g.graph = gf;
    return g;
}

// Returns an owned string; callers keep it in a local variable while its c_str() is in use.
std::string name_of(const DecoderView & v, const char * what) {
    return std::string(v.tag) + " " + what;
}

}  // namespace

// The cross-attention for one sequence, without mask, norm weights or residual. It makes no checks
// of its own: n_heads must divide d_model, and T_enc must not exceed cache.n_enc.
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const KvCache & cache, ggml_tensor * q_w,
                               ggml_tensor * q_b, ggml_tensor * o_w, ggml_tensor * o_b, int n_heads, int layer,
                               int d_model, bool flash, int T_enc) {
    return cross_attend(ctx, {x, nullptr, nullptr}, nullptr, cache, q_w, q_b, o_w, o_b, n_heads, layer, d_model, flash,
                        T_enc, 1, nullptr);
}

// This graph has to be computed before a decoder graph reads the cross cache. T_enc must match the
// cache exactly, because the fill strides by T_enc and the reader by n_enc.
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const DecoderView & v, const KvCache & cache, int T_enc) {
    if (ctx == nullptr || T_enc < 1 || !cache.usable() || T_enc != cache.n_enc || !view_complete(v)) {
        log_msg(VOCRIT_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", v.tag, static_cast<void *>(ctx),
                T_enc);
        return CrossKvGraph{};
    }
    const std::string t = name_of(v, "cross_kv");
    return cross_kv(ctx, v, cache, T_enc, 1, k_cross_nodes, t.c_str());
}

// Here n must equal the cache's batch size, since it sets how far apart the layers lie. Sequences
// shorter than T_enc_max have their padding projected and stored like real frames; the step
// graph's cross mask is the means to exclude it. Bad arguments give an empty result without a log
// line.
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const DecoderView & v, const KvCache & cache,
                                          int T_enc_max, int n) {
    if (ctx == nullptr || T_enc_max < 1 || n < 1 || !cache.usable() || T_enc_max != cache.n_enc || n != cache.n_batch ||
        !view_complete(v)) {
        return CrossKvGraph{};
    }
    const std::string t = name_of(v, "cross_kv(batched)");
    return cross_kv(ctx, v, cache, T_enc_max, n, k_graph_nodes, t.c_str());
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const DecoderView & v, const KvCache & cache, int n_tokens,
                                    int n_past, int T_enc, bool device_argmax, bool flash) {
    if (ctx == nullptr || n_tokens < 1 || T_enc < 1 || n_past < 0 || !cache.usable() || T_enc != cache.n_enc ||
        !view_complete(v)) {
        log_msg(VOCRIT_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", v.tag,
                static_cast<void *>(ctx), n_tokens, T_enc);
        return DecoderGraph{};
    }
    // The sum is taken in 64 bits so that a large n_past cannot wrap round and pass the check
    // below. Once it is known to be at most n_ctx, narrowing it to int loses nothing.
    const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "%s decoder_kv: n_past=%d + n_tokens=%d exceeds kv_cache.n_ctx=%d", v.tag, n_past,
                n_tokens, cache.n_ctx);
        return DecoderGraph{};
    }
    const std::string gtag = name_of(v, "decoder_kv");
    if (!has_room(ctx, v, k_graph_nodes, 0)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", gtag.c_str());
        return DecoderGraph{};
    }
    DecoderGraph g;
    std::vector<Tap> * taps = &g.taps;
    g.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    g.pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor * x =
        embed(ctx, v, ggml_reshape_1d(ctx, g.token_ids, n_tokens), ggml_reshape_1d(ctx, g.pos_ids, n_tokens), taps);
    Setup s;
    s.mode = SelfMode::prompt;
    s.n_tokens = n_tokens;
    s.n_past = n_past;
    s.n_kv = static_cast<int>(n_kv);
    s.T_enc = T_enc;
    s.flash = flash;
    // A single token may attend to each cached position up to and including itself, so it needs no
    // mask. For more tokens the caller fills [n_kv, n_tokens]: with n_past 3 and 2 tokens that is
    // 5 columns by 2 rows, where causal order lets row 0 see columns 0 to 3 and row 1 see 0 to 4.
    if (n_tokens >= 2) {
        g.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
        s.self_mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_graph_nodes, gtag.c_str());
    if (gf == nullptr) return DecoderGraph{};
    ggml_tensor * logits = body(ctx, gf, x, v, cache, s, taps);
    if (logits == nullptr) return DecoderGraph{};
    g.logits_raw = logits;
    ggml_set_name(logits, "dec.logits_raw");
    ggml_set_output(logits);
    debug::mark_tensor_for_dump(logits);
    g.taps.push_back({"dec.logits_raw", "decoder.logits_raw", logits});
    ggml_tensor * out = logits;
    // The log-softmax is skipped for the device argmax because it keeps the order of the logits,
    // so the largest entry stays the same.
    if (!device_argmax && v.log_softmax) {
        out = ggml_log(ctx, ggml_soft_max(ctx, logits));
    }
    // Without the head's log-softmax the raw logits are the output and go by that name too.
    if (!device_argmax) {
        ggml_set_name(out, "dec.logits");
        ggml_set_output(out);
        debug::mark_tensor_for_dump(out);
        // When no log-softmax was built, out and logits are one tensor: the name set above
        // replaces "dec.logits_raw", and the tap list holds that tensor under both names.
        g.taps.push_back({"dec.logits", "decoder.logits", out});
    }
    g.logits = out;
    ggml_tensor * root = out;
    if (device_argmax) {
        ggml_tensor * last = logits;
        if (n_tokens >= 2) {
            // Only the last token's logits decide what comes next. With 4 tokens the view starts
            // at row 3, 3 · nb[1] bytes in.
            last = ggml_cont(ctx, ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1],
                                               static_cast<size_t>(n_tokens - 1) * logits->nb[1]));
        }
        g.argmax = row_argmax(ctx, last, cache.cpu);
        ggml_set_name(g.argmax, "dec.argmax");
        ggml_set_output(g.argmax);
        root = g.argmax;
    }
    // With the device argmax, root is the argmax and out the raw logits it was computed from;
    // otherwise both are the same tensor, which ggml adds to a graph only once. The cache writes
    // are already in the graph, expanded layer by layer in body.
    if (!nn::expand_checked(gf, {root, out}, gtag.c_str())) {
        return DecoderGraph{};
    }
    g.graph = gf;
    return g;
}

namespace {

// The rest of a step graph over its inputs g for n sequences: their tokens embedded and run
// through the layers under s, and the greedy choice "step.argmax" as the output; empty when the
// layers or the graph refuse.
StepGraph close_step(ggml_context * ctx, ggml_cgraph * gf, const DecoderView & v, const KvCache & cache,
                     const Setup & s, StepGraph g, int n, const std::string & gtag) {
    // Null taps keep the intermediate results from being marked as outputs, so their memory can be
    // reused and the norms can be merged into the products that follow.
    ggml_tensor * x = embed(ctx, v, ggml_reshape_1d(ctx, g.token_id, n), ggml_reshape_1d(ctx, g.pos_id, n), nullptr);
    ggml_tensor * logits = body(ctx, gf, x, v, cache, s, nullptr);
    if (logits == nullptr) return StepGraph{};
    g.argmax = row_argmax(ctx, logits, cache.cpu);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    if (!nn::expand_checked(gf, {g.argmax}, gtag.c_str())) {
        return StepGraph{};
    }
    g.graph = gf;
    return g;
}

}  // namespace

// The shape depends on max_n_kv and not on the current position, so one graph can serve successive
// tokens with only its inputs changing. The cross cache must have been filled first.
StepGraph build_step_graph(ggml_context * ctx, const DecoderView & v, const KvCache & cache, int max_n_kv, int T_enc,
                           bool flash) {
    if (ctx == nullptr || max_n_kv < 1 || T_enc < 1 || !cache.usable() || T_enc != cache.n_enc || !view_complete(v)) {
        log_msg(VOCRIT_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", v.tag, max_n_kv, T_enc);
        return StepGraph{};
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", v.tag, max_n_kv, cache.n_ctx);
        return StepGraph{};
    }
    const std::string gtag = name_of(v, "step");
    if (!has_room(ctx, v, k_graph_nodes, 0)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", gtag.c_str());
        return StepGraph{};
    }
    StepGraph g;
    g.max_n_kv = max_n_kv;
    // The cast assigns just the StepInputs base of g. Its kv_idx and mask go into the setup below,
    // while close_step reads token_id and pos_id from g.
    static_cast<nn::StepInputs &>(g) = nn::single_step_inputs(ctx, max_n_kv);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_graph_nodes, gtag.c_str());
    if (gf == nullptr) return StepGraph{};
    // n_tokens and n_seq keep their default of 1, which the row write in self_attend relies on.
    Setup s;
    s.mode = SelfMode::step;
    s.n_kv = max_n_kv;
    s.T_enc = T_enc;
    s.kv_idx = g.kv_idx;
    s.self_mask = g.mask;
    s.flash = flash;
    return close_step(ctx, gf, v, cache, s, g, 1, gtag);
}

StepGraph build_step_graph_batched(ggml_context * ctx, const DecoderView & v, const KvCache & cache, int max_n_kv,
                                   int T_enc_max, int n, bool flash) {
    if (ctx == nullptr || max_n_kv < 1 || T_enc_max < 1 || n < 1) {
        return StepGraph{};
    }
    if (!flash) {
        log_msg(VOCRIT_LOG_ERROR, "%s step(batched): requires flash path", v.tag);
        return StepGraph{};
    }
    // The batch size has to match exactly because the layer offsets in both caches are multiples
    // of n. A smaller n would address the wrong layer from layer 1 onwards.
    if (!cache.usable() || max_n_kv > cache.n_ctx || T_enc_max != cache.n_enc || n != cache.n_batch ||
        !view_complete(v)) {
        return StepGraph{};
    }
    const std::string gtag = name_of(v, "step(batched)");
    if (!has_room(ctx, v, k_batched_nodes, 0)) {
        return StepGraph{};
    }
    StepGraph g;
    g.max_n_kv = max_n_kv;
    static_cast<nn::StepInputs &>(g) = nn::batched_step_inputs(ctx, max_n_kv, T_enc_max, n);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_batched_nodes, gtag.c_str());
    if (gf == nullptr) return StepGraph{};
    Setup s;
    s.mode = SelfMode::batched;
    // n_tokens stays 1, so the n columns of x are one token from each sequence: for n 4 the
    // embedding is [D, 4], and cross_attend gets back T = 4 / 4 = 1.
    s.n_seq = n;
    s.n_kv = max_n_kv;
    s.T_enc = T_enc_max;
    s.kv_idx = g.kv_idx;
    s.self_mask = g.mask;
    // Sequences share T_enc_max frames here, so this mask is needed to tell real frames from
    // padding. The single-sequence graphs leave it null, as their T_enc covers the cache exactly.
    s.cross_mask = g.cross_mask;
    s.flash = true;
    return close_step(ctx, gf, v, cache, s, g, n, gtag);
}

}  // namespace vocrit::enc_dec
