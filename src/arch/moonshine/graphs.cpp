/*
 * Builds the ggml graphs for a speech encoder and its autoregressive decoder; the builders only
 * record operations and compute nothing themselves. The encoder graph turns raw samples into
 * frames, the cross graph projects such frames into per-layer keys and values in the cache, and
 * the decoder graphs read those while adding their own self-attention entries. The cross graph
 * must therefore have run before a decoder graph does. The full decoder pass and both step
 * variants share one layer stack, steered by a DecoderSetup. A refused argument or graph yields an
 * empty result, so callers have to check the graph pointer.
 */
#include "arch/moonshine/graphs.h"

#include <cmath>

#include "audio/too_short.h"
#include "core/backend/row_argmax.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::moonshine {
namespace {

using conformer::layer_norm;
using nn::mul_mat_f32acc;

constexpr size_t k_graph_nodes = 8192;
constexpr size_t k_cross_nodes = 4096;
constexpr size_t k_batched_nodes = 16384;

// x [C, T] time-major → [T, C, 1] for the convolutions, and back.
ggml_tensor * to_time_major(ggml_context * ctx, ggml_tensor * x) {
    // The transpose is only a view with swapped strides; ggml_cont copies it into contiguous
    // memory, which the reshape below requires.
    ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, x));
    return ggml_reshape_3d(ctx, t, t->ne[0], t->ne[1], 1);
}
ggml_tensor * to_channel_major(ggml_context * ctx, ggml_tensor * y) {
    // Drops the trailing dimension, so y must have just one slice there; ggml asserts that the
    // element counts match.
    ggml_tensor * t = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    return ggml_cont(ctx, ggml_transpose(ctx, t));
}

// Where the decoder's self keys and values are written and read.
enum class SelfMode { per_token, step, batched };

// Tells the shared layer stack how one pass uses the cache. The mode decides which fields count:
// n_seq is read only in batched mode, and kv_idx is ignored in per_token mode.
struct DecoderSetup {
    // A setup of `mode` over n_kv cache positions and T_enc encoder frames; the rest stays at its
    // one-sequence, one-token defaults.
    DecoderSetup(SelfMode mode_, int n_kv_, int T_enc_, bool flash_)
        : mode(mode_), n_kv(n_kv_), T_enc(T_enc_), flash(flash_) {}

    SelfMode mode = SelfMode::per_token;
    int n_tokens = 1;      // tokens per sequence
    int n_seq = 1;         // sequences (batched only)
    int n_past = 0;        // first position written (per_token)
    int n_kv = 0;          // cache positions attended to
    int T_enc = 0;
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * self_mask = nullptr;   // F16 or null
    ggml_tensor * cross_mask = nullptr;  // F16 or null
    bool flash = true;
};

// residual + the cross-attention's output projection (the projection alone when residual is
// null); the query product takes in's norm.
ggml_tensor * cross_attend(ggml_context * ctx, const nn::PendingNorm & in, ggml_tensor * residual,
                           const MoonshineKvCache & cache, ggml_tensor * cross_q, ggml_tensor * cross_out,
                           const MoonshineHParams & hp, int n_heads, int d_model, int layer, int T_enc, int n_seq,
                           ggml_tensor * mask, bool flash) {
    const int hd = d_model / n_heads;
    // Tokens of all sequences lie side by side in ne[1], so the per-sequence count is a division:
    // 4 columns for 4 sequences give T = 1. The column count must be a multiple of n_seq, or the
    // reshape below fails.
    const int T = static_cast<int>(in.x->ne[1]) / n_seq;
    nn::linear_parts qp;
    qp.f32acc = true;
    ggml_tensor * q = ggml_reshape_3d(ctx, nn::normed_linear(ctx, cross_q, in, qp), hd, n_heads, T * n_seq);
    // Uses the real head width, not the padded one passed along separately, so padding leaves the
    // attention scores' scale unchanged. A width of 64 gives 1/8.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * o = cross_attend_cached(ctx, q, cache, layer, n_heads, T, n_seq, T_enc, mask, scale,
                                          hp.padded_head_dim(hd), flash);
    o = ggml_reshape_2d(ctx, o, d_model, T * n_seq);
    return nn::linear_residual(ctx, cross_out, nullptr, o, residual, true);
}

// Writes the new rotated keys and values of one layer into the self cache and returns the
// attention output [D, T·n] before the output projection.
ggml_tensor * self_attend(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                          const MoonshineKvCache & cache, const MoonshineHParams & hp, int layer,
                          const DecoderSetup & s) {
    const int D = hp.dec_d_model;
    const int hd = hp.dec_head_dim();
    // Outside batched mode the sequence count is forced to 1, whatever the setup holds.
    const int n_seq = s.mode == SelfMode::batched ? s.n_seq : 1;
    // One token per sequence (step, batched) goes to the row kv_idx names; per_token writes
    // its tokens from n_past on.
    ggml_tensor * kv_idx = s.mode == SelfMode::per_token ? nullptr : s.kv_idx;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * o = self_attend_cached(ctx, gf, q, k, v, cache, layer, hp.dec_n_heads, s.n_tokens, n_seq, s.n_past,
                                         s.n_kv, kv_idx, s.self_mask, scale, hp.padded_head_dim(hd), s.flash);
    // The cast comes before the multiplication so that the product is formed in 64 bits, the type
    // ggml uses for dimensions.
    return ggml_reshape_2d(ctx, o, D, static_cast<int64_t>(s.n_tokens) * n_seq);
}

// Every decoder layer and the head; x [D, T·n] embeddings. Returns the logits [V, T·n] and
// fills the dump taps when given.
ggml_tensor * decoder_body(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const MoonshineWeights & w,
                           const MoonshineHParams & hp, const MoonshineKvCache & cache, const DecoderSetup & s,
                           std::vector<Tap> * taps) {
    const int D = hp.dec_d_model;
    const int H = hp.dec_n_heads;
    const int hd = hp.dec_head_dim();
    const int n_rot = hp.n_rot(hd);
    const int n_seq = s.mode == SelfMode::batched ? s.n_seq : 1;
    // The layer index also selects the layer's place in the cache, so this order must be the one
    // in which cross_kv stored its keys and values.
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const MoonshineDecBlock & b = w.dec_blocks[l];
        // The norm travels with x as a pending step instead of being applied here. x itself stays
        // unnormalised, because the residual addition below needs the original value.
        const SelfQkv p = self_qkv(ctx, b, {x, b.self_norm, nullptr}, H, s.positions, n_rot, hp.rope_theta);
        ggml_tensor * a = self_attend(ctx, gf, p.q, p.k, p.v, cache, hp, static_cast<int>(l), s);
        x = nn::linear_residual(ctx, b.self_out, nullptr, a, x, true);
        // Queries come from the decoder state after self-attention, while keys and values come
        // from the cache. The first x is the input to be normed, the second the residual.
        x = cross_attend(ctx, {x, b.cross_norm, nullptr}, x, cache, b.cross_q, b.cross_out, hp, H, D,
                         static_cast<int>(l), s.T_enc, n_seq, s.cross_mask, s.flash);
        x = ffn_decoder_swiglu(ctx, {x, b.ffn_norm, nullptr}, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, hp.dec_ffn_dim, x);
        if (taps != nullptr) tap(*taps, x, "dec.block." + std::to_string(l) + ".out", "decoder.block" + std::to_string(l) + ".out");
    }
    // Without taps, the final norm and the head go to a single helper. With taps, the norm needs
    // its own tensor so it can be dumped, hence the separate path below. Both multiply by the
    // token embedding matrix, which thus serves as input table and output head.
    if (taps == nullptr) {
        nn::linear_parts hp_;
        hp_.f32acc = true;
        return nn::normed_linear(ctx, w.token_embd, {x, w.dec_final_norm, nullptr}, hp_);
    }
    x = layer_norm(ctx, x, w.dec_final_norm, nullptr);
    tap(*taps, x, "dec.out_before_head", "decoder.output_before_head");
    ggml_tensor * logits = mul_mat_f32acc(ctx, w.token_embd, x);
    tap(*taps, logits, "dec.logits_raw", "decoder.logits_raw");
    return logits;
}

}  // namespace

// Runs the decoder's cross-attention alone. No norm is applied to x, so the caller supplies it in
// the form the query projection expects. With a null residual the bare projection comes back, and
// with one sequence and no mask all T_enc cached frames take part.
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const MoonshineKvCache & cache,
                               ggml_tensor * cross_q, ggml_tensor * cross_out, const MoonshineHParams & hp,
                               int n_heads, int d_model, int layer, int T_enc, bool flash) {
    return cross_attend(ctx, {x, nullptr, nullptr}, nullptr, cache, cross_q, cross_out, hp, n_heads, d_model, layer,
                        T_enc, 1, nullptr, flash);
}

EncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                 int n_samples, bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx),
                n_samples);
        return g;
    }
    // The frame count is computed before any tensor exists, and the attention reshapes below rely
    // on it. It must equal the length the three convolutions really produce, or ggml aborts on the
    // element count.
    const int T = encoder_t_enc(hp, n_samples);
    if (T <= 0) {
        log_audio_too_short("moonshine encoder", static_cast<size_t>(n_samples),
                            static_cast<size_t>(encoder_min_samples(hp)), hp.sample_rate);
        log_msg(VOCRIT_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        return g;
    }
    const int E = hp.enc_d_model;
    const int H = hp.enc_n_heads;
    const int hd = hp.enc_head_dim();
    const int n_rot = hp.n_rot(hd);
    const int padded = hp.padded_head_dim(hd);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const auto & S = hp.conv_strides;

    g.audio_in = graph_input(ctx, GGML_TYPE_F32, n_samples, 0, "enc.audio.in");
    debug::mark_tensor_for_dump(g.audio_in);
    g.taps.push_back({"enc.audio.in", "encoder.audio.in", g.audio_in});
    g.pos_ids = graph_input(ctx, GGML_TYPE_I32, T, 0, "enc.pos_ids");

    // Stem: three convolutions over the raw waveform.
    ggml_tensor * y = conformer::conv_1d_f32(ctx, w.conv0_w, ggml_reshape_3d(ctx, g.audio_in, n_samples, 1, 1), S[0],
                                             0, 1);  // [T1, C0, 1]
    // The first convolution has no bias and uses tanh; the next two add a bias and use GELU.
    y = ggml_tanh(ctx, y);
    ggml_tensor * x = tap(g.taps, to_channel_major(ctx, y), "enc.conv1.out", "encoder.conv1");  // [C0, T1]
    // One group: mean and variance over every channel and frame together.
    x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, 1), hp.groupnorm_num_groups,
                        hp.groupnorm_eps);
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    // x is channel-major here, so the scale and shift line up with the channels in ne[0] and ggml
    // repeats them over the frames.
    x = ggml_add(ctx, ggml_mul(ctx, x, w.groupnorm_w), w.groupnorm_b);
    tap(g.taps, x, "enc.groupnorm.out", "encoder.groupnorm");
    y = conformer::conv_1d_f32(ctx, w.conv1_w, to_time_major(ctx, x), S[1], 0, 1);  // [T2, C1, 1]
    // The convolution output has time in ne[0], so the bias becomes [1, C1, 1]; ggml then
    // broadcasts one value per channel along the whole time axis.
    y = ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, w.conv1_b, 1, w.conv1_b->ne[0], 1)));
    x = tap(g.taps, to_channel_major(ctx, y), "enc.conv2.out", "encoder.conv2");
    y = conformer::conv_1d_f32(ctx, w.conv2_w, to_time_major(ctx, x), S[2], 0, 1);  // [T, E, 1]
    y = ggml_gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, w.conv2_b, 1, w.conv2_b->ne[0], 1)));
    x = tap(g.taps, to_channel_major(ctx, y), "enc.conv3.out", "encoder.conv3");  // [E, T]

    for (size_t l = 0; l < w.enc_blocks.size(); ++l) {
        const MoonshineEncBlock & b = w.enc_blocks[l];
        ggml_tensor * h = layer_norm(ctx, x, b.attn_norm, nullptr);
        // Splits the E channels of each frame into H heads of hd values, which requires E = hd *
        // H.
        ggml_tensor * q = ggml_reshape_3d(ctx, mul_mat_f32acc(ctx, b.q, h), hd, H, T);
        ggml_tensor * k = ggml_reshape_3d(ctx, mul_mat_f32acc(ctx, b.k, h), hd, H, T);
        ggml_tensor * v = ggml_reshape_3d(ctx, mul_mat_f32acc(ctx, b.v, h), hd, H, T);
        // Only queries and keys are rotated, since position enters through their dot product;
        // values stay as projected.
        q = rope_partial(ctx, q, g.pos_ids, n_rot, hp.rope_theta);
        k = rope_partial(ctx, k, g.pos_ids, n_rot, hp.rope_theta);
        // The permutes turn [hd, H, T] into [hd, T, H], making heads the batch dimension. The null
        // mask lets every frame attend to earlier and later frames alike.
        ggml_tensor * a = attend_padded(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                                        ggml_permute(ctx, v, 0, 2, 1, 3), nullptr, scale, padded, flash);
        x = nn::linear_residual(ctx, b.out, nullptr, ggml_reshape_2d(ctx, a, E, T), x, true);
        h = layer_norm(ctx, x, b.ffn_norm, nullptr);
        h = moonshine::encoder_ffn_up(ctx, b.fc1_w, b.fc1_b, h);
        x = nn::linear_residual(ctx, b.fc2_w, b.fc2_b, h, x, true);
        tap(g.taps, x, "enc.block." + std::to_string(l) + ".out", "encoder.block" + std::to_string(l) + ".out");
    }
    x = layer_norm(ctx, x, w.enc_final_norm, nullptr);
    ggml_set_name(x, "enc.final");
    // Marking the tensor as an output keeps the graph allocator from reusing its memory before the
    // host has read it.
    ggml_set_output(x);
    g.taps.push_back({"enc.final", "encoder.final", x});
    debug::mark_tensor_for_dump(x);

    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_graph_nodes, "moonshine encoder");
    // The positions go in as a root too: with fewer than two rotated dimensions no rotation
    // reads them, and the host still fills them.
    if (gf == nullptr || !nn::expand_checked(gf, {x, g.pos_ids}, "moonshine encoder")) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
        // g already holds inputs and taps at this point, so a fresh object is returned rather than
        // a half-filled one.
        return EncoderGraph{};
    }
    g.out = x;
    g.graph = gf;
    g.T_enc = T;
    return g;
}

namespace {

// Records, for each decoder layer, the projection of the encoder output [D, T_enc, n] to keys and
// values and their copy into the cache. The result has no output tensor: the cache contents are
// the product.
CrossKvGraph cross_kv(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                      const MoonshineKvCache & cache, int T_enc, int n, size_t nodes) {
    CrossKvGraph g;
    const int D = hp.dec_d_model;
    g.encoder_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_enc, n);
    ggml_set_name(g.encoder_out, "dec.encoder_out");
    ggml_set_input(g.encoder_out);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, nodes, "moonshine cross_kv");
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
        return CrossKvGraph{};
    }
    // The element size comes from cross_k but also sets the offsets into cross_v, so both tensors
    // must share one type.
    const size_t es = ggml_type_size(cache.cross_k->type);
    // Elements in one layer's block, packed by the T_enc given here rather than by the cache's
    // capacity. With D = 4, T_enc = 3 and n = 2 a block has 24 elements, so layer 2 in a 2-byte
    // type starts at byte 96. A reader must use the same T_enc, or it looks at the wrong offsets.
    const int64_t count = static_cast<int64_t>(D) * T_enc * n;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const size_t off = l * static_cast<size_t>(count) * es;
        ggml_tensor * k = mul_mat_f32acc(ctx, w.dec_blocks[l].cross_k, g.encoder_out);
        ggml_tensor * v = mul_mat_f32acc(ctx, w.dec_blocks[l].cross_v, g.encoder_out);
        // No later node depends on these copies, so each is made a graph root; otherwise it would
        // never run. ggml_cpy also converts to the cache's type and accepts the flat view because
        // the element counts agree.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, count, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, count, off)));
    }
    g.graph = gf;
    return g;
}

}  // namespace

CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                  const MoonshineKvCache & cache, int T_enc) {
    // T_enc may be smaller than the cache's n_enc here: one short clip simply fills the front of
    // the cache.
    if (ctx == nullptr || T_enc <= 0 || !cache.usable() || T_enc > cache.n_enc) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void *>(ctx),
                T_enc);
        return CrossKvGraph{};
    }
    return cross_kv(ctx, w, hp, cache, T_enc, 1, k_cross_nodes);
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                          const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                          int T_enc_max, int n) {
    // The batched form needs an exact fit: frame count and batch size must equal the cache's own.
    // A mismatch returns an empty graph without a log line.
    if (ctx == nullptr || T_enc_max <= 0 || n <= 0 || !cache.usable() || T_enc_max != cache.n_enc ||
        n != cache.n_batch) {
        return CrossKvGraph{};
    }
    return cross_kv(ctx, w, hp, cache, T_enc_max, n, k_graph_nodes);
}

DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    const MoonshineKvCache & cache, int n_tokens, int n_past, int T_enc,
                                    bool device_argmax, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0 || !cache.usable() || T_enc > cache.n_enc) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, T_enc);
        return g;
    }
    // Attention covers the old positions plus the new ones. Four prompt tokens at n_past = 0 give
    // n_kv = 4, and one more token at n_past = 4 gives 5. The check against n_ctx keeps the new
    // rows inside the cache.
    const int n_kv = n_past + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    // The shared helper supplies the graph, embedded tokens, positions and mask, and the lambda
    // adds the layers and head. It captures by reference, so it must run before this function
    // returns.
    return build_decoder_pass<DecoderGraph>(
        ctx, k_graph_nodes, w.token_embd, n_tokens, n_past, n_kv, device_argmax, cache.cpu, "moonshine decoder_kv",
        [&](ggml_cgraph * gf, ggml_tensor * x, ggml_tensor * positions, ggml_tensor * self_mask,
            std::vector<Tap> * taps) {
            // kv_idx and cross_mask keep their null defaults: tokens are written from n_past on,
            // and all T_enc frames are visible.
            DecoderSetup s(SelfMode::per_token, n_kv, T_enc, flash);
            s.n_tokens = n_tokens;
            s.n_past = n_past;
            s.positions = positions;
            s.self_mask = self_mask;
            return decoder_body(ctx, gf, x, w, hp, cache, s, taps);
        });
}

namespace {

// The rest of a step graph over its inputs g: the token rows through the layers under s (which
// reads the positions, cache rows and masks from g) and the greedy choice "step.argmax" as the
// output, expanded with the positions; empty when the graph refuses (logged once more as
// "<tag>: ggml_new_graph_custom failed" with log_refusal).
StepGraph close_step(ggml_context * ctx, ggml_cgraph * gf, const MoonshineWeights & w, const MoonshineHParams & hp,
                     const MoonshineKvCache & cache, DecoderSetup s, StepGraph g, const char * tag, bool log_refusal) {
    // The setup is a by-value copy, so wiring the graph's input tensors into it leaves the
    // caller's object untouched.
    s.positions = g.pos_id;
    s.kv_idx = g.kv_idx;
    s.self_mask = g.mask;
    s.cross_mask = g.cross_mask;
    ggml_tensor * logits = decoder_body(ctx, gf, ggml_get_rows(ctx, w.token_embd, g.token_id), w, hp, cache, s, nullptr);
    // The choice is made inside the graph, so the host reads one index per sequence instead of a
    // whole row of logits.
    g.argmax = row_argmax(ctx, logits, cache.cpu);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    // As in the encoder, the positions are a root of their own, because the host fills them even
    // if no rotation reads them.
    if (!nn::expand_checked(gf, {g.argmax, g.pos_id}, tag)) {
        if (log_refusal) log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", tag);
        return StepGraph{};
    }
    g.graph = gf;
    return g;
}

}  // namespace

// Builds a one-token graph whose shape depends on max_n_kv, not on the current position. Position,
// cache row and mask are inputs, so the same graph can serve successive steps with new input
// values. The mask has to hide cache rows that hold no token yet.
StepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                           const MoonshineKvCache & cache, int max_n_kv, int T_enc, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || !cache.usable() || T_enc > cache.n_enc) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_graph_nodes, "moonshine step");
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine step: ggml_new_graph_custom failed");
        return g;
    }
    // Assigning through the base reference replaces only the input tensors of g; its argmax and
    // graph stay empty until close_step sets them.
    static_cast<nn::StepInputs &>(g) = nn::single_step_inputs(ctx, max_n_kv);
    return close_step(ctx, gf, w, hp, cache, DecoderSetup(SelfMode::step, max_n_kv, T_enc, flash), g, "moonshine step",
                      true);
}

StepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                   const MoonshineKvCache & cache, int max_n_kv, int T_enc_max, int n, bool flash) {
    StepGraph g;
    if (!flash) {
        log_msg(VOCRIT_LOG_ERROR, "moonshine step(batched): requires flash path");
        return g;
    }
    // Like the batched cross graph, this demands that T_enc_max and n match the cache exactly,
    // while max_n_kv may stay below n_ctx. Failures here are silent, unlike the flash check above.
    if (ctx == nullptr || max_n_kv <= 0 || T_enc_max <= 0 || n <= 0 || !cache.usable() ||
        max_n_kv > cache.n_ctx || T_enc_max != cache.n_enc || n != cache.n_batch) {
        return g;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_batched_nodes, "moonshine step(batched)");
    if (gf == nullptr) {
        return g;
    }
    static_cast<nn::StepInputs &>(g) = nn::batched_step_inputs(ctx, max_n_kv, T_enc_max, n);
    DecoderSetup s(SelfMode::batched, max_n_kv, T_enc_max, true);
    // Needed because the default is 1: with n = 4, the four columns would otherwise be taken as
    // four tokens of one sequence instead of one token from each of four.
    s.n_seq = n;
    return close_step(ctx, gf, w, hp, cache, s, g, "moonshine step(batched)", false);
}

}  // namespace vocrit::moonshine
