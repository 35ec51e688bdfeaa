/*
 * Builds the ggml graphs of the streaming recogniser: encoder, adapter, cross key/value filling,
 * and the decoder in a multi-token and a fixed one-token form. Data goes from samples to encoder
 * frames, through the adapter to decoder width, into the cache's cross part, and from there into
 * each decoder step. Builders only describe work; the caller fills the named inputs and computes
 * the graph. The cross part must be filled before a decoder graph runs, and writer and reader must
 * agree on the cache layout. A refused build returns a record whose graph is null.
 */
#include "arch/moonshine_streaming/graphs.h"

#include <cmath>
#include <limits>

#include "core/backend/row_argmax.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"
#include "nn/moonshine/moonshine.h"

namespace vocrit::moonshine_streaming {
namespace {

using conformer::layer_norm;
using nn::mul_mat_f32acc;

// A ggml graph has a fixed node capacity, so anything that adds nodes per layer, such as new taps
// or another projection, uses up this room.
constexpr size_t k_encoder_nodes = 8192;
constexpr size_t k_decoder_nodes = 8192;
constexpr size_t k_batched_fill_nodes = 8192;
constexpr size_t k_batched_step_nodes = 16384;
constexpr size_t k_small_nodes = 4096;

using moonshine::graph_input;
using moonshine::tap;

// One causal strided convolution of the frame embedder: x [C_in, r] → [C_out, ⌈r / 2⌉],
// four zero frames in front so that output t sees raw frames up to 2t only.
ggml_tensor * causal_conv(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    // The convolution runs along the first dimension, so time has to come first. ggml_transpose
    // only makes a view; ggml_cont lays the data out in the new order.
    ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, x));  // [r, C_in]
    // With a kernel of 5, output t covers input frames 2t - 4 to 2t. For r = 7 that gives (7 + 4 -
    // 5) / 2 + 1 = 4 outputs. All the padding is in front; any at the back would make the last
    // output depend on missing future frames.
    t = ggml_pad_ext(ctx, t, 4, 0, 0, 0, 0, 0, 0, 0);
    t = ggml_reshape_3d(ctx, t, t->ne[0], t->ne[1], 1);
    ggml_tensor * y = conformer::conv_1d_f32(ctx, w, t, 2, 0, 1);  // [T', C_out, 1]
    // Reshaped to [1, C_out, 1], the bias broadcasts over time, one value per channel.
    y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    return y;
}

// Undoes the time-first layout that causal_conv returns: [T', C, 1] becomes [C, T'], contiguous,
// as the matrix products and the next convolution expect their input.
ggml_tensor * channel_major(ggml_context * ctx, ggml_tensor * y) {
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1])));
}

// How the decoder's self keys and values are written.
struct SelfSetup {
    // Also set for a step of one sequence. It selects writing at the row named by kv_idx at run
    // time, in place of a position fixed by n_past when the graph is built.
    bool batched = false;
    // Read only when batched is set; otherwise decoder_body uses 1.
    int n_seq = 1;
    int n_tokens = 1;
    int n_past = 0;
    int n_kv = 0;  // positions attended to
    int T = 0;     // encoder frames attended to
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * self_mask = nullptr;   // F16 or null
    ggml_tensor * cross_mask = nullptr;  // F16 or null
    bool flash = true;
};


// Every decoder layer, the final norm and the head; x [D, T·n]. Returns the raw logits.
ggml_tensor * decoder_body(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const MoonshineStreamingWeights & w,
                           const MoonshineStreamingHParams & hp, const MoonshineStreamingKvCache & cache,
                           const SelfSetup & s, std::vector<Tap> * taps) {
    const int D = hp.dec_d_model;
    const int H = hp.dec_n_heads;
    const int hd = D / H;
    const int n_rot = decoder_n_rot(hp);
    const int padded = padded_head_dim(hp, hp.dec_head_dim);
    // The scale follows the real head width even when attention runs at the wider padded one: 64
    // channels give 1 / 8 = 0.125 whatever the padding.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const int n_seq = s.batched ? s.n_seq : 1;
    // Tokens times sequences. Attention separates the two, so its result is folded back to [D,
    // cols] before each output projection.
    const int64_t cols = x->ne[1];
    const int n_layers = static_cast<int>(w.dec_blocks.size());
    for (int l = 0; l < n_layers; ++l) {
        const MoonshineStreamingDecBlock & b = w.dec_blocks[static_cast<size_t>(l)];
        // Self-attention with rotary positions on q and k.
        const moonshine::SelfQkv p =
            moonshine::self_qkv(ctx, b, {x, b.self_norm, nullptr}, H, s.positions, n_rot, hp.rope_theta);
        // Batched: one token per sequence at the row kv_idx names; otherwise from n_past on.
        ggml_tensor * a = moonshine::self_attend_cached(ctx, gf, p.q, p.k, p.v, cache, l, H, s.n_tokens, n_seq, s.n_past,
                                                        s.n_kv, s.batched ? s.kv_idx : nullptr, s.self_mask, scale,
                                                        padded, s.flash);
        a = ggml_reshape_2d(ctx, a, D, cols);
        x = nn::linear_residual(ctx, b.self_out, nullptr, a, x, true);

        // Cross-attention over the layer's cached keys and values: no rotation.
        nn::linear_parts qp;
        qp.f32acc = true;
        // The query gets no positions, so only the self-attention above depends on where a token
        // stands. Keys and values are not computed here at all; they must already be in the cache.
        ggml_tensor * cq = ggml_reshape_3d(ctx, nn::normed_linear(ctx, b.cross_q, {x, b.cross_norm, nullptr}, qp), hd,
                                           H, cols);
        a = moonshine::cross_attend_cached(ctx, cq, cache, l, H, s.n_tokens, n_seq, s.T, s.cross_mask, scale, padded,
                                           s.flash);
        a = ggml_reshape_2d(ctx, a, D, cols);
        x = nn::linear_residual(ctx, b.cross_out, nullptr, a, x, true);
        x = moonshine::ffn_decoder_swiglu(ctx, {x, b.ffn_norm, nullptr}, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b,
                                          hp.dec_ffn_dim, x);
        if (taps != nullptr && dump_block_index(l, n_layers)) {
            tap(*taps, x, "dec.block." + std::to_string(l) + ".out", "decoder.block" + std::to_string(l) + ".out");
        }
    }
    // Without taps the final norm and the head go through one helper. With taps they are built
    // apart, so that the normalised state between them can be recorded. Both ways name the result
    // "dec.logits_raw".
    if (taps == nullptr) {
        nn::linear_parts head;
        head.f32acc = true;
        return conformer::named(nn::normed_linear(ctx, w.lm_head, {x, w.dec_final_norm, nullptr}, head), "dec.logits_raw");
    }
    x = layer_norm(ctx, x, w.dec_final_norm, nullptr);
    if (taps != nullptr) tap(*taps, x, "dec.out_before_head", "decoder.output_before_head");
    ggml_tensor * logits = mul_mat_f32acc(ctx, w.lm_head, x);
    if (taps != nullptr) {
        tap(*taps, logits, "dec.logits_raw", "decoder.logits_raw");
    } else {
        ggml_set_name(logits, "dec.logits_raw");
    }
    return logits;
}

// The cross keys and values of x [D, T·n] into the cache's cross part.
bool fill_cross(ggml_context * ctx, ggml_cgraph * gf, const MoonshineStreamingWeights & w,
                const MoonshineStreamingKvCache & cache, ggml_tensor * x, int64_t count) {
    // Offsets into the cache are in bytes. With D = 320, T = 100, one sequence and 2-byte
    // elements, a layer holds 32000 values and layer 2 starts at 2 * 32000 * 2 = 128000.
    const size_t es = ggml_type_size(cache.cross_k->type);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        // The layer stride comes from count, not from the cache, so callers must pass the cache's
        // full frame and batch size. A smaller count would move every layer after the first to a
        // wrong place.
        const size_t off = l * static_cast<size_t>(count) * es;
        ggml_tensor * k = mul_mat_f32acc(ctx, w.dec_blocks[l].cross_k, x);
        ggml_tensor * v = mul_mat_f32acc(ctx, w.dec_blocks[l].cross_v, x);
        // No other node uses the copy's result, so it has to be added to the graph explicitly or
        // it would not run. The copy also converts to the cache's element type.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, count, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, count, off)));
    }
    return true;
}

}  // namespace

// Writes T × T floats into the caller's buffer, row i for the attending frame and column j for the
// frame looked at: 0 leaves a score unchanged, minus infinity removes it in the softmax. Nothing
// is written for an empty T or a null buffer.
void build_sliding_window_mask(int T, int left, int right, float * out) {
    if (T <= 0 || out == nullptr) return;
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < T; ++i) {
        for (int j = 0; j < T; ++j) {
            // The left window counts the frame itself, the right one does too but only bites on
            // later frames. With T = 5, left = 3 and right = 2, row 2 sees frames 0 to 3: frame 4
            // is 2 ahead, which is not below 2.
            const bool visible = j <= i ? (i - j < left) : (j - i < right);
            // The index is computed in size_t because T × T can pass the int range: 50000 frames
            // already give 2,500,000,000 entries.
            out[static_cast<size_t>(i) * static_cast<size_t>(T) + static_cast<size_t>(j)] = visible ? 0.0f : neg_inf;
        }
    }
}

// Keeps the dumps small for deep models: up to 8 blocks all count, beyond that the first, the last
// and the quarter points. For 14 blocks the points 3.25, 6.5 and 9.75 round to 3, 6 and 10, so 0,
// 3, 6, 10 and 13 are kept.
bool dump_block_index(int i, int n) {
    if (n <= 8 || i == 0 || i == n - 1) return true;
    const double last = static_cast<double>(n - 1);
    for (double f : {0.25, 0.5, 0.75}) {
        if (i == static_cast<int>(std::nearbyint(last * f))) return true;  // half to even
    }
    return false;
}

// Even because rotary positions work on channel pairs: 64 channels at a factor of 0.8 give 51.2,
// floored to 51 and lowered to 50.
int decoder_n_rot(const MoonshineStreamingHParams & hp) {
    const int r = static_cast<int>(std::floor(hp.partial_rotary_factor * static_cast<float>(hp.dec_head_dim)));
    return r - (r % 2);
}

int padded_head_dim(const MoonshineStreamingHParams & hp, int head_dim) {
    return moonshine::padded_head_dim(head_dim, hp.pad_head_dim_to_multiple_of);
}

EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int n_samples, bool flash) {
    EncoderBuild g;
    if (ctx == nullptr || n_samples < 1) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void *>(ctx), n_samples);
        return g;
    }
    // Testing frame_len first also protects the remainder and the division below from a zero
    // divisor.
    if (hp.frame_len < 1 || n_samples < hp.frame_len) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d \xE2\x86\x92 T_enc=0)",
                n_samples);
        return g;
    }
    // The samples are reshaped to [L, r], which needs exactly L × r of them. With L = 80, 16000
    // samples make 200 raw frames, which the two halving convolutions turn into 100 and then 50.
    if (n_samples % hp.frame_len != 0) {
        log_msg(VOCRIT_LOG_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n_samples, hp.frame_len);
        return g;
    }
    const int L = hp.frame_len;
    const int r = n_samples / L;
    const int H = hp.enc_n_heads;
    const int hd = hp.enc_head_dim;
    const int padded = padded_head_dim(hp, hd);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const int n_layers = static_cast<int>(w.enc_blocks.size());

    g.pcm_in = graph_input(ctx, GGML_TYPE_F32, n_samples, 0, "enc.audio.in");
    debug::mark_tensor_for_dump(g.pcm_in);
    g.taps.push_back({"enc.audio.in", "encoder.audio.in", g.pcm_in});

    // Each raw frame to mean 0 and variance 1, then asinh(k·x) with the learned gain k.
    ggml_tensor * x = ggml_norm(ctx, ggml_reshape_2d(ctx, g.pcm_in, L, r), hp.cmvn_eps);
    tap(g.taps, x, "enc.embedder.cmvn.out", "encoder.embedder.cmvn");
    // The gain is stored as its logarithm; the exponential keeps it positive whatever value was
    // learned.
    ggml_tensor * kx = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    // asinh(z) is log(z + sqrt(z² + 1)), and the scale-and-bias call supplies the + 1. For z =
    // 0.75 the root is 1.25 and the result log 2, about 0.693; z = 0 gives 0.
    ggml_tensor * root = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, kx), 1.0f, 1.0f));
    x = ggml_log(ctx, ggml_add(ctx, kx, root));
    tap(g.taps, x, "enc.embedder.comp.out", "encoder.embedder.comp");
    x = ggml_silu(ctx, mul_mat_f32acc(ctx, w.frame_embed, x));  // [d, r]
    tap(g.taps, x, "enc.embedder.linear.out", "encoder.embedder.linear");
    // The activation works element by element, so it may come before the layout change. The second
    // convolution has none.
    x = channel_major(ctx, ggml_silu(ctx, causal_conv(ctx, x, w.conv1_w, w.conv1_b)));  // [2d, T1]
    tap(g.taps, x, "enc.embedder.conv1.out", "encoder.embedder.conv1");
    x = channel_major(ctx, causal_conv(ctx, x, w.conv2_w, w.conv2_b));  // [d, T]
    tap(g.taps, x, "enc.embedder.conv2.out", "encoder.embedder.conv2");
    // Taken from the tensor, not recomputed, so the masks always match what the convolutions
    // really produce.
    const int T = static_cast<int>(x->ne[1]);

    for (int l = 0; l < n_layers; ++l) {
        const MoonshineStreamingEncBlock & b = w.enc_blocks[static_cast<size_t>(l)];
        const std::string mask_name = "enc.swa_mask." + std::to_string(l);
        // Each block has its own mask input, so window sizes can differ by layer. The caller must
        // fill every entry of g.masks, where entry l belongs to block l, in the layout
        // build_sliding_window_mask writes.
        ggml_tensor * mask = graph_input(ctx, GGML_TYPE_F32, T, T, mask_name.c_str());
        g.masks.push_back(mask);
        ggml_tensor * h = layer_norm(ctx, x, b.attn_norm, nullptr);
        // No position enters the encoder's queries or keys; the adapter adds positions after the
        // encoder.
        ggml_tensor * q = ggml_reshape_3d(ctx, mul_mat_f32acc(ctx, b.q, h), hd, H, T);
        ggml_tensor * k = ggml_reshape_3d(ctx, mul_mat_f32acc(ctx, b.k, h), hd, H, T);
        ggml_tensor * v = ggml_reshape_3d(ctx, mul_mat_f32acc(ctx, b.v, h), hd, H, T);
        // The permutation turns [hd, H, T] into [hd, T, H], so that each head attends over time.
        // The mask input stays F32 for the host to fill with plain floats, and the graph makes the
        // F16 form.
        ggml_tensor * a = moonshine::attend_padded(
            ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3), ggml_permute(ctx, v, 0, 2, 1, 3),
            ggml_cast(ctx, mask, GGML_TYPE_F16), scale, padded, flash);
        x = nn::linear_residual(ctx, b.out, nullptr, ggml_reshape_2d(ctx, a, H * hd, T), x, true);
        h = layer_norm(ctx, x, b.ffn_norm, nullptr);
        h = moonshine::encoder_ffn_up(ctx, b.fc1_w, b.fc1_b, h);
        x = nn::linear_residual(ctx, b.fc2_w, b.fc2_b, h, x, true);
        if (dump_block_index(l, n_layers)) {
            tap(g.taps, x, "enc.block." + std::to_string(l) + ".out", "encoder.block" + std::to_string(l) + ".out");
        } else {
            ggml_set_name(x, ("enc.block." + std::to_string(l) + ".out").c_str());
        }
    }
    x = layer_norm(ctx, x, w.enc_final_norm, nullptr);
    tap(g.taps, x, "enc.final", "encoder.final");
    // Marking the result as an output keeps the graph allocator from reusing its memory before the
    // caller has read it.
    ggml_set_output(x);

    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_encoder_nodes, "moonshine_streaming encoder");
    if (gf == nullptr || !nn::expand_checked(gf, {x}, "moonshine_streaming encoder")) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
        // A fresh record, because g already holds inputs, masks and taps that belong to no
        // finished graph.
        return EncoderBuild{};
    }
    g.out = x;
    g.graph = gf;
    g.T = T;
    return g;
}

AdapterBuild build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int n_frames) {
    AdapterBuild g;
    if (ctx == nullptr || n_frames < 1) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), n_frames);
        return g;
    }
    // Without a projection the frames reach the decoder at encoder width, so the two widths have
    // to be equal.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                hp.enc_d_model, hp.dec_d_model);
        return g;
    }
    g.frames_in = graph_input(ctx, GGML_TYPE_F32, hp.enc_d_model, n_frames, "adapter.encoder_in");
    // Positions are an input so that a chunk can continue where the last one ended: ten frames
    // after the first 50 get ids 50 to 59. Each id has to be a valid row of the position table.
    g.pos_ids = graph_input(ctx, GGML_TYPE_I32, n_frames, 0, "adapter.pos_ids");
    g.pos_emb = ggml_get_rows(ctx, w.adapter_pos_emb, g.pos_ids);
    ggml_set_name(g.pos_emb, "adapter.pos_emb");
    debug::mark_tensor_for_dump(g.pos_emb);
    // Positions are added at encoder width; only then does the optional projection change to
    // decoder width.
    ggml_tensor * x = ggml_add(ctx, g.frames_in, g.pos_emb);
    if (hp.adapter_has_proj) x = mul_mat_f32acc(ctx, w.adapter_proj, x);
    ggml_set_name(x, "adapter.out");
    debug::mark_tensor_for_dump(x);
    ggml_set_output(x);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_small_nodes, "moonshine_streaming adapter");
    if (gf == nullptr || !nn::expand_checked(gf, {g.pos_emb, x}, "moonshine_streaming adapter")) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
        return AdapterBuild{};
    }
    g.out = x;
    g.graph = gf;
    return g;
}

DecoderBuild build_cross_kv_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                  const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache, int T) {
    DecoderBuild g;
    // T has to equal the cache's frame count, not just fit into it, because fill_cross derives the
    // layer offsets from T.
    if (ctx == nullptr || T < 1 || !cache.usable() || T != cache.n_enc || cache.n_batch != 1) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), T);
        return g;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_small_nodes, "moonshine_streaming cross_kv");
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    g.encoder_in = graph_input(ctx, GGML_TYPE_F32, hp.dec_d_model, T, "dec.encoder_in_adapted");
    fill_cross(ctx, gf, w, cache, g.encoder_in, static_cast<int64_t>(hp.dec_d_model) * T);
    g.graph = gf;
    return g;
}

// Computes the cross keys and values of some frames without touching the cache. The projections
// treat each frame separately, so chunks can be projected as they arrive and joined later with the
// same meaning as one pass over all frames. build_cross_kv_commit_graph takes the joined result.
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                                       const MoonshineStreamingHParams & hp, int n_frames) {
    CrossKVProjectionBuild g;
    if (ctx == nullptr || n_frames < 1) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                static_cast<void *>(ctx), n_frames);
        return g;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_small_nodes, "moonshine_streaming cross_kv_proj");
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
        return g;
    }
    g.frames_in = graph_input(ctx, GGML_TYPE_F32, hp.dec_d_model, n_frames, "dec.encoder_in_adapted.proj");
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        ggml_tensor * k = mul_mat_f32acc(ctx, w.dec_blocks[l].cross_k, g.frames_in);
        ggml_tensor * v = mul_mat_f32acc(ctx, w.dec_blocks[l].cross_v, g.frames_in);
        ggml_set_name(k, ("xkv.proj.k." + std::to_string(l)).c_str());
        ggml_set_name(v, ("xkv.proj.v." + std::to_string(l)).c_str());
        // Every layer's pair must stay readable after the computation, so each is marked as an
        // output; otherwise later layers could reuse its memory.
        ggml_set_output(k);
        ggml_set_output(v);
        ggml_build_forward_expand(gf, k);
        ggml_build_forward_expand(gf, v);
        g.k_out.push_back(k);
        g.v_out.push_back(v);
    }
    g.graph = gf;
    return g;
}

CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                               MoonshineStreamingKvCache & cache, int T) {
    CrossKVCommitBuild g;
    // Only the cross tensors are checked, since the commit neither reads nor writes the
    // self-attention part.
    const bool cache_ok = cache.cross_k != nullptr && cache.cross_v != nullptr;
    if (ctx == nullptr || T < 1 || !cache_ok || T != cache.n_enc || cache.n_batch != 1) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                static_cast<void *>(ctx), T, cache_ok ? "ok" : "null");
        return g;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_small_nodes, "moonshine_streaming cross_kv_commit");
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
        return g;
    }
    const int D = hp.dec_d_model;
    const int64_t count = static_cast<int64_t>(D) * T;
    const size_t es = ggml_type_size(cache.cross_k->type);
    // Loads already projected keys and values, so no weights are needed. All T frames are written
    // for each layer; it does not append to frames committed before.
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        ggml_tensor * k = graph_input(ctx, GGML_TYPE_F32, D, T, ("xkv.commit.k_in." + std::to_string(l)).c_str());
        ggml_tensor * v = graph_input(ctx, GGML_TYPE_F32, D, T, ("xkv.commit.v_in." + std::to_string(l)).c_str());
        // The same layout as fill_cross: layers one after another, D × T values each. The two must
        // change together, since the decoder reads the cache the same way whichever of them filled
        // it.
        const size_t off = static_cast<size_t>(l) * static_cast<size_t>(count) * es;
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, count, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, count, off)));
        g.k_in.push_back(k);
        g.v_in.push_back(v);
    }
    g.graph = gf;
    return g;
}

DecoderBuild build_decoder_graph_kv(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                    const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache,
                                    int n_tokens, int n_past, int T, bool argmax, bool flash) {
    DecoderBuild g;
    // Reading may cover fewer frames than the cache holds, so T is only bounded here, while the
    // graphs that fill the cache require equality.
    if (ctx == nullptr || n_tokens < 1 || T < 1 || n_past < 0 || !cache.usable() || T > cache.n_enc ||
        cache.n_batch != 1) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, T);
        return g;
    }
    // Added in 64 bits so that the capacity test cannot be fooled by overflow. With 5 past
    // positions and 1 new token, n_kv is 6 and rows 0 to 5 are attended to.
    const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming decoder_kv: n_kv=%lld exceeds n_ctx=%d",
                static_cast<long long>(n_kv), cache.n_ctx);
        return g;
    }
    return moonshine::build_decoder_pass<DecoderBuild>(
        ctx, k_decoder_nodes, w.token_embd, n_tokens, n_past, n_kv, argmax, cache.cpu,
        "moonshine_streaming decoder_kv",
        [&](ggml_cgraph * gf, ggml_tensor * x, ggml_tensor * positions, ggml_tensor * self_mask,
            std::vector<Tap> * taps) {
            // build_decoder_pass supplies the embedded tokens, positions, mask and taps, and this
            // callback adds the layers. batched stays false, so the new keys and values are
            // written from row n_past onwards, and n_past is fixed for the life of the graph.
            SelfSetup s;
            s.n_tokens = n_tokens;
            s.n_past = n_past;
            s.n_kv = static_cast<int>(n_kv);
            s.T = T;
            s.positions = positions;
            s.self_mask = self_mask;
            s.flash = flash;
            return decoder_body(ctx, gf, x, w, hp, cache, s, taps);
        });
}

DecoderBuild build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache,
                                          int T_max, int n) {
    DecoderBuild g;
    // The batch must fill the cache's shape exactly; shorter utterances are padded to T_max by the
    // caller and hidden later by the step's cross mask.
    if (ctx == nullptr || T_max < 1 || n < 1 || !cache.usable() || T_max != cache.n_enc || n != cache.n_batch) {
        return g;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_batched_fill_nodes, "moonshine_streaming cross_kv(batched)");
    if (gf == nullptr) return g;
    g.encoder_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.dec_d_model, T_max, n);
    ggml_set_name(g.encoder_in, "dec.encoder_out");
    ggml_set_input(g.encoder_in);
    // Each layer's block covers the whole batch: D = 320, T_max = 100 and n = 4 give 128000 values
    // for the keys and as many for the values.
    fill_cross(ctx, gf, w, cache, g.encoder_in, static_cast<int64_t>(hp.dec_d_model) * T_max * n);
    g.graph = gf;
    return g;
}

namespace {

// The one-token step of n sequences over the cache with the given inputs (the cross mask only
// for a batch); returns "step.argmax", one token per sequence.
ggml_tensor * step_argmax(ggml_context * ctx, ggml_cgraph * gf, const MoonshineStreamingWeights & w,
                          const MoonshineStreamingHParams & hp, const MoonshineStreamingKvCache & cache,
                          const nn::StepInputs & in, int kv_window, int T, int n, bool flash) {
    // n_tokens keeps its default of 1, as each sequence advances by one token per computation.
    SelfSetup s;
    s.batched = true;  // the self keys and values go to the row kv_idx names
    s.n_seq = n;
    s.n_kv = kv_window;
    s.T = T;
    s.positions = in.pos_id;
    s.kv_idx = in.kv_idx;
    s.self_mask = in.mask;
    s.cross_mask = in.cross_mask;
    s.flash = flash;
    // No taps are passed, so step graphs record no intermediates and take the short path through
    // the final norm and head.
    ggml_tensor * logits = decoder_body(ctx, gf, ggml_get_rows(ctx, w.token_embd, in.token_id), w, hp, cache, s, nullptr);
    ggml_tensor * argmax = row_argmax(ctx, logits, cache.cpu);
    ggml_set_name(argmax, "step.argmax");
    ggml_set_output(argmax);
    return argmax;
}

}  // namespace

// The shape depends on kv_window and not on how far decoding has come, so one graph can be
// computed again for every token. Before each computation the caller sets the token, its position,
// the cache row and the mask, which has to hide the rows not written yet.
StepBuild build_step_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                           const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache, int kv_window,
                           int T, bool flash) {
    StepBuild g;
    if (ctx == nullptr || kv_window < 1 || T < 1 || !cache.usable() || kv_window > cache.n_ctx || T > cache.n_enc) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming step: invalid arg (kv_window=%d, T=%d)", kv_window, T);
        return g;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_decoder_nodes, "moonshine_streaming step");
    if (gf == nullptr) return g;
    // Assigns only the base part of the record. It must come before step_argmax, which reads these
    // inputs through g.
    static_cast<nn::StepInputs &>(g) = nn::single_step_inputs(ctx, kv_window);
    g.argmax = step_argmax(ctx, gf, w, hp, cache, g, kv_window, T, 1, flash);
    // pos_id is expanded by name as well, so it belongs to the graph whether or not a node reads
    // it. On failure an empty record replaces the partly filled one.
    if (!nn::expand_checked(gf, {g.argmax, g.pos_id}, "moonshine_streaming step")) {
        return StepBuild{};
    }
    g.kv_window = kv_window;
    g.graph = gf;
    return g;
}

BatchedStepBuild build_step_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache,
                                          int kv_window, int T_max, int n, bool flash) {
    BatchedStepBuild g;
    // The batched step exists only with fused attention, so the request is refused before anything
    // is built and the body below is given a plain true.
    if (!flash) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine_streaming step(batched): requires flash path");
        return g;
    }
    if (ctx == nullptr || kv_window < 1 || T_max < 1 || n < 1 || !cache.usable() || kv_window > cache.n_ctx ||
        T_max != cache.n_enc || n != cache.n_batch) {
        return g;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_batched_step_nodes, "moonshine_streaming step(batched)");
    if (gf == nullptr) return g;
    // Unlike the single step, this adds a cross mask, because utterances of different lengths
    // share T_max frames.
    static_cast<nn::StepInputs &>(g) = nn::batched_step_inputs(ctx, kv_window, T_max, n);
    g.argmax = step_argmax(ctx, gf, w, hp, cache, g, kv_window, T_max, n, true);
    if (!nn::expand_checked(gf, {g.argmax, g.pos_id}, "moonshine_streaming step(batched)")) {
        return BatchedStepBuild{};
    }
    g.kv_window = kv_window;
    g.n = n;
    g.graph = gf;
    return g;
}

}  // namespace vocrit::moonshine_streaming
