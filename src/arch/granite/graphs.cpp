/*
 * Builds the ggml graphs of the Granite model: the block-wise conformer encoder, the windowed
 * query projector, and the decoder's prompt and step passes, both also in batched form. A builder
 * computes nothing itself: it checks its arguments, reserves a graph, creates named inputs for the
 * caller to fill, chains the layers and assigns the graph field last, after the checks that can
 * fail. Stacked Mel frames become encoder frames, then audio rows, which the prompt pass places
 * among the token embeddings. The prompt pass fills the key/value cache that the step graphs read
 * and extend, so it must be computed first on the same cache.
 */
#include "arch/granite/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/backend/row_argmax.h"
#include "nn/granite/encoder.h"
#include "nn/granite/hparams.h"
#include "nn/granite/lm.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/causal_lm/block.h"
#include "nn/conformer/basic.h"
#include "nn/graph_input.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::granite {
namespace {

using conformer::named;

// Tensors a graph holds per layer, generously: the context must hold them all before the
// graph is built (ggml aborts when a context runs out).
constexpr size_t k_enc_tensors_per_block = 200;
constexpr size_t k_proj_tensors_per_block = 120;
constexpr size_t k_dec_tensors_per_layer = 90;

// A graph of `nodes` (at least `floor`) nodes when the context holds it and `tensors` tensor
// descriptions; null after an error line otherwise.
ggml_cgraph * new_graph(ggml_context * ctx, size_t floor, size_t tensors, const char * who) {
    // Allows two nodes per expected tensor. Forty decoder layers give 64 + 90 * 40 = 3664 tensors
    // and 7328 nodes, so a floor of 16384 wins; a hundred layers give 9064 tensors and 18128
    // nodes, above that floor.
    const size_t nodes = std::max(floor, 2 * tensors);
    // Two limits apply: the node count the scheduler is sized for, and the free space of the
    // context for the graph and its tensors together.
    if (nodes > static_cast<size_t>(k_sched_graph_nodes) ||
        !nn::ctx_has_room(ctx, tensors, ggml_graph_overhead_custom(nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed (the model's layers need %zu nodes)", who, nodes);
        return nullptr;
    }
    char tag[96];
    std::snprintf(tag, sizeof tag, "%s", who);
    return nn::new_graph_checked(ctx, nodes, tag);
}

// Layer norm over the first dimension with a learned scale w. The shift b is optional, and null
// leaves it out.
ggml_tensor * ln(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    x = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

// RMS_out, the head, and 1/logits_scaling: x [D, n] -> [V, n].
ggml_tensor * head(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, ggml_tensor * x) {
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    ggml_tensor * logits = nn::mul_mat_f32acc(ctx, output_head(w), h);
    // The setting is a divisor, so 8 becomes a factor of 0.125. Zero or a negative value leaves
    // the logits unscaled, which also avoids a division by zero.
    return hp.dec_logits_scaling > 0 ? ggml_scale(ctx, logits, 1.0f / hp.dec_logits_scaling) : logits;
}

bool cache_ready(const causal_lm::KvCache & c) { return c.k != nullptr && c.v != nullptr; }

}  // namespace

// Splits T stacked frames into blocks of S frames, filling up the last one, and joins the kept
// intermediate layers with the final one. The zero_pad input is created only for a short last
// block, so the caller has to test it before writing to it.
EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int T,
                                 bool flash) {
    (void) flash;
    EncoderGraph g;
    const int S = hp.enc_context_size;
    if (ctx == nullptr || T <= 0 || S <= 0 || w.enc_blocks.size() != static_cast<size_t>(hp.enc_n_layers)) {
        log_msg(VOCRIT_LOG_ERROR, "granite encoder: invalid arg (T=%d)", T);
        return g;
    }
    // Rounds up so that the remainder gets a block of its own. T = 450 with S = 200 gives 3
    // blocks, the last with 50 valid frames; T = 400 gives 2 full blocks, the last with 200.
    const int nb = (T + S - 1) / S;
    g.n_blocks = nb;
    g.valid_last = T - S * (nb - 1);
    // The constant 64 leaves room for the tensors outside the blocks, such as the inputs, the
    // first projection and the final joins.
    ggml_cgraph * gf = new_graph(ctx, 16384, 64 + k_enc_tensors_per_block * w.enc_blocks.size(), "granite encoder");
    if (gf == nullptr) {
        return g;
    }
    const int64_t E = hp.enc_hidden;
    g.mel_in = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
    // Two frames of a block lie between -(S-1) and S-1 apart, which makes 2S - 1 distances: 399
    // for S = 200.
    g.pos_rows = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * S - 1), "enc.pos_rows");
    g.block_mask = nn::graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, S, S, nb), "enc.last_block_mask");
    // Fills the last block up to S frames: 450 frames in 3 blocks of 200 need 150 more. The rows
    // have the encoder width E rather than the Mel width, so they fit only behind the input
    // projection.
    if (T < nb * S) {
        g.zero_pad = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, int64_t{nb} * S - T), "enc.zero_pad");
    }
    ggml_tensor * z = debug::named_for_dump(nn::linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in), "enc.input_linear.out");
    g.input_linear_out = z;

    const granite_common::EncGeometry geo = granite_common::enc_geometry(hp, S, nb, T);
    granite_common::EncInputs in{g.zero_pad, g.block_mask, g.pos_rows};
    granite_common::EncTaps taps;
    z = granite_common::encoder_stack(ctx, z, w.enc_blocks, w.ctc, hp.enc_cat_hidden_layers, true, geo, in, taps);
    if (z == nullptr) {
        return EncoderGraph{};
    }
    g.block0 = taps.block0;
    g.mid = taps.mid;
    g.last = taps.last;
    ggml_tensor * out = nullptr;
    // Joins along the feature dimension, kept layers first and the final output last. One kept
    // layer of width 1024 plus a final output of the same width gives 2048 values per frame, and
    // the projector's input width has to match this sum.
    for (ggml_tensor * k : taps.kept) {
        out = out == nullptr ? k : ggml_concat(ctx, out, k, 0);
    }
    out = out == nullptr ? z : ggml_concat(ctx, out, z, 0);
    g.out = named(out, "enc.out");
    // Marks the tensor as an output so that the allocator does not reuse its memory before the
    // caller has read it.
    ggml_set_output(g.out);
    // Comes before the expansion because ggml aborts when a graph runs full. A failure returns a
    // fresh record, so no half-built pointers reach the caller.
    if (!nn::expand_checked(gf, {g.out, g.input_linear_out, g.block0, g.mid, g.last}, "granite encoder")) {
        return EncoderGraph{};
    }
    ggml_build_forward_expand(gf, g.out);
    // The taps can be null. Those already reached from g.out are not added a second time.
    for (ggml_tensor * t : {g.input_linear_out, g.block0, g.mid, g.last}) {
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    }
    g.graph = gf;
    return g;
}

ggml_tensor * qformer_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int n_heads,
                           int head_dim) {
    return granite_common::window_attn(ctx, q, k, v, n_heads, head_dim);
}

// Cuts the encoder frames into windows and lets a few learned queries per window gather their
// content, so each window of window_size frames becomes q audio tokens. Windows lie along the
// third dimension, which attention treats as a batch, so no query sees another window.
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int T) {
    ProjectorGraph g;
    const int Hp = hp.prj_n_heads;
    // The width of one head, for example 1024 / 16 = 64. The product test below catches a
    // remainder, and zero heads never reach the division.
    const int hpw = Hp > 0 ? hp.prj_hidden / Hp : 0;
    if (Hp <= 0 || hp.prj_hidden != Hp * hpw) {
        log_msg(VOCRIT_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                Hp);
        return g;
    }
    const int win = hp.window_size;
    // Queries per window: a window of 15 frames at a downsampling rate of 5 gives 3. The count
    // must be a multiple of 3 because the three learned rows are tiled to reach it.
    const int q = hp.downsample_rate > 0 ? win / hp.downsample_rate : 0;
    if (ctx == nullptr || T <= 0 || win <= 0 || q <= 0 || q % 3 != 0 ||
        w.proj_blocks.size() != static_cast<size_t>(hp.prj_n_layers)) {
        log_msg(VOCRIT_LOG_ERROR, "granite projector: invalid arg (T=%d, window=%d, queries=%d)", T, win, q);
        return g;
    }
    // Rounds up like the encoder's block count. 100 frames in windows of 15 give 7 windows, so 7 *
    // 3 = 21 audio tokens and 105 - 100 = 5 padding frames.
    const int nw = (T + win - 1) / win;
    g.n_windows = nw;
    g.n_audio = nw * q;
    g.n_pad = nw * win - T;
    ggml_cgraph * gf =
        new_graph(ctx, 4096, 64 + k_proj_tensors_per_block * w.proj_blocks.size(), "granite projector");
    if (gf == nullptr) {
        return ProjectorGraph{};
    }
    const int64_t W = hp.prj_encoder_hidden_size, P = hp.prj_hidden;
    const float eps = hp.prj_layer_norm_eps;
    g.enc_in = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, W, T), "proj.enc_in");
    ggml_tensor * enc = g.enc_in;
    // With a frame count that divides evenly there is no padding input, so enc_pad keeps its
    // default and must be tested before it is filled.
    if (g.n_pad > 0) {
        g.enc_pad = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, W, g.n_pad), "proj.enc_pad");
        enc = ggml_concat(ctx, enc, g.enc_pad, 1);
    }
    // Works only because the padding made the frame count exactly win * nw; ggml asserts on any
    // other element count.
    ggml_tensor * windows = ggml_reshape_3d(ctx, enc, W, win, nw);

    // The layer norm below needs F32 input, so a query stored in another type is converted in the
    // graph.
    ggml_tensor * query = w.proj_query->type == GGML_TYPE_F32 ? w.proj_query : ggml_cast(ctx, w.proj_query, GGML_TYPE_F32);
    query = ln(ctx, ggml_reshape_2d(ctx, query, P, 3), w.qformer_norm_w, w.qformer_norm_b, eps);
    // Gives each window its own copy of the queries. With q = 3 each learned row appears once per
    // window, with q = 6 twice.
    ggml_tensor * h = ggml_repeat_4d(ctx, query, P, q, nw, 1);
    for (const GraniteProjBlock & b : w.proj_blocks) {
        // Self-attention among the q queries of a window.
        ggml_tensor * a = qformer_attn(ctx, nn::linear(ctx, b.self_q_w, b.self_q_b, h),
                                       nn::linear(ctx, b.self_k_w, b.self_k_b, h),
                                       nn::linear(ctx, b.self_v_w, b.self_v_b, h), Hp, hpw);
        // The residual is added before the norm, so the sum itself is normalised. The two
        // sublayers below follow the same order.
        h = ln(ctx, ggml_add(ctx, nn::linear(ctx, b.self_out_w, b.self_out_b, a), h), b.self_norm_w, b.self_norm_b,
               eps);
        // Here the queries read the encoder: q queries against win frames of the same window, for
        // example 3 against 15. Every layer reads the same windows, while h carries the result
        // onward.
        a = qformer_attn(ctx, nn::linear(ctx, b.cross_q_w, b.cross_q_b, h),
                         nn::linear(ctx, b.cross_k_w, b.cross_k_b, windows),
                         nn::linear(ctx, b.cross_v_w, b.cross_v_b, windows), Hp, hpw);
        h = ln(ctx, ggml_add(ctx, nn::linear(ctx, b.cross_out_w, b.cross_out_b, a), h), b.cross_norm_w,
               b.cross_norm_b, eps);
        ggml_tensor * f = nn::linear(ctx, b.ffn_down_w, b.ffn_down_b,
                                     ggml_gelu_erf(ctx, nn::linear(ctx, b.ffn_up_w, b.ffn_up_b, h)));
        h = ln(ctx, ggml_add(ctx, f, h), b.ffn_norm_w, b.ffn_norm_b, eps);
    }
    g.qformer_out = debug::named_for_dump(h, "proj.qformer.out");
    // Merges the query and window dimensions into one sequence of nw * q tokens. The queries of
    // window 0 come first, then those of window 1, so the tokens stay in time order.
    g.out = named(nn::linear(ctx, w.proj_linear_w, w.proj_linear_b, ggml_reshape_2d(ctx, h, P, g.n_audio)),
                  "proj.out");
    g.dump_out = g.out;
    ggml_set_output(g.out);
    if (!nn::expand_checked(gf, {g.out, g.qformer_out}, "granite projector")) {
        return ProjectorGraph{};
    }
    ggml_build_forward_expand(gf, g.out);
    ggml_build_forward_expand(gf, g.qformer_out);
    g.graph = gf;
    return g;
}

// Runs a whole prompt through the decoder and fills the cache from its start. The prompt is
// n_prefix text tokens, n_audio audio rows and n_suffix text tokens, which must add up to T. Only
// the last position gets logits, as that one predicts the first new token.
PrefillGraph build_prefill_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                 causal_lm::KvCache & cache, int T, int n_audio, int n_prefix, int n_suffix,
                                 bool flash) {
    PrefillGraph g;
    if (ctx == nullptr || T <= 0 || n_audio <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T, n_audio);
        return g;
    }
    // The sum is taken in 64 bits so that large counts cannot overflow int and match T by
    // accident.
    if (n_prefix < 0 || n_suffix < 0 || static_cast<int64_t>(n_prefix) + n_audio + n_suffix != T) {
        log_msg(VOCRIT_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", n_prefix,
                n_audio, n_suffix, T);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(VOCRIT_LOG_ERROR, "granite decoder: kv_cache not initialized");
        return g;
    }
    if (cache.n_ctx < T) {
        log_msg(VOCRIT_LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.n_ctx);
        return g;
    }
    ggml_cgraph * gf = new_graph(ctx, 16384, 64 + k_dec_tensors_per_layer * w.dec_blocks.size(), "granite decoder");
    if (gf == nullptr) {
        return g;
    }
    g.T = T;
    g.n_audio = n_audio;
    g.n_prefix = n_prefix;
    g.n_suffix = n_suffix;
    const int64_t D = hp.dec_hidden_size;
    g.input_ids = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.audio_features = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n_audio), "dec.audio_features");
    g.positions = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.mask = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");

    // Looks up all T ids, including those at audio positions whose rows are dropped below. Those
    // placeholders must still be valid ids, because the lookup reads their rows too.
    ggml_tensor * e = debug::named_for_dump(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");  // [D, T]
    g.token_emb = e;
    ggml_tensor * x = g.audio_features;
    // Text rows are views into e around the audio rows. With a prefix of 10, 21 audio rows and a
    // suffix of 9, T is 40 and the suffix view starts at row 31. Empty parts are skipped, which
    // avoids views with no rows.
    if (n_prefix > 0) {
        x = ggml_concat(ctx, ggml_view_2d(ctx, e, D, n_prefix, e->nb[1], 0), x, 1);
    }
    if (n_suffix > 0) {
        x = ggml_concat(ctx, x,
                        ggml_view_2d(ctx, e, D, n_suffix, e->nb[1], static_cast<size_t>(n_prefix + n_audio) * e->nb[1]),
                        1);
    }
    // The copy gives the joined sequence a tensor of its own, even when prefix and suffix are
    // empty and x is still the audio input itself.
    g.injected = debug::named_for_dump(ggml_cont(ctx, x), "dec.audio_injected");
    // Applied after the join, so audio rows are multiplied as well as text rows. The caller
    // therefore passes the projector's output unscaled.
    x = ggml_scale(ctx, g.injected, hp.dec_embedding_multiplier);

    const causal_lm::BlockParams p = granite_common::lm_params(hp);
    causal_lm::BlockOpts opts;
    opts.flash = flash;
    const int n_layers = static_cast<int>(w.dec_blocks.size());
    for (int l = 0; l < n_layers; ++l) {
        // The prompt pass reads gate and up by two products.
        x = causal_lm::block_prefill(ctx, gf, x, granite_common::block_view(w.dec_blocks[static_cast<size_t>(l)], false),
                                     p, cache, l, T, g.mask, g.positions, opts);
        if (x == nullptr) {
            return PrefillGraph{};
        }
        char name[64];
        if (l == 0) g.block0 = debug::named_for_dump(x, "dec.block.0.out");
        // Layer 0 is left out because it already has its name. With 40 layers the taps are 0, 20
        // and 39; with a single layer all three point to the same tensor.
        if ((l == n_layers / 2 || l == n_layers - 1) && l != 0) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            debug::named_for_dump(x, name);
        }
        if (l == n_layers / 2) g.mid = x;
        if (l == n_layers - 1) g.last = x;
    }
    // The normalised states of all positions, kept for inspection. The logits do not read them:
    // head() starts from x and applies the norm itself.
    g.before_head = debug::named_for_dump(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm),
                          "dec.out_before_head");
    // A view of the final column, T - 1 rows into x, so the costly product with the vocabulary
    // matrix runs for one position instead of T.
    ggml_tensor * last = ggml_view_2d(ctx, x, D, 1, x->nb[1], static_cast<size_t>(T - 1) * x->nb[1]);
    g.logits_raw = debug::named_for_dump(ggml_reshape_1d(ctx, head(ctx, w, hp, last), hp.dec_vocab_size), "dec.logits_raw");
    g.logits = g.logits_raw;
    ggml_set_output(g.logits);
    if (!nn::expand_checked(gf, {g.logits, g.token_emb, g.injected, g.block0, g.mid, g.last, g.before_head},
                            "granite decoder")) {
        return PrefillGraph{};
    }
    ggml_build_forward_expand(gf, g.logits);
    for (ggml_tensor * t : {g.token_emb, g.injected, g.block0, g.mid, g.last, g.before_head}) {
        if (t != nullptr) ggml_build_forward_expand(gf, t);
    }
    g.graph = gf;
    return g;
}

// Decodes one token against up to n_kv cache entries. The cache slot, position and mask are inputs
// rather than fixed offsets, so the same graph can serve successive steps until n_kv entries are
// in use. The caller must write all of them before each run.
StepGraph build_step_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                           causal_lm::KvCache & cache, int n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite step: kv_cache not initialized");
        return g;
    }
    if (cache.n_ctx < n_kv) {
        log_msg(VOCRIT_LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    ggml_cgraph * gf = new_graph(ctx, 8192, 64 + k_dec_tensors_per_layer * w.dec_blocks.size(), "granite step");
    if (gf == nullptr) {
        return g;
    }
    g.n_kv = n_kv;
    const int64_t D = hp.dec_hidden_size;
    g.input_id = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_tensor * x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id), hp.dec_embedding_multiplier);
    const causal_lm::BlockParams p = granite_common::lm_params(hp);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        // The flag true asks for the joined gate and up matrix, where the single prompt pass asks
        // for the separate ones.
        x = causal_lm::block_step(ctx, gf, x, granite_common::block_view(w.dec_blocks[l], true), p, cache,
                                  static_cast<int>(l), n_kv, g.mask, g.position, g.kv_idx, flash);
        if (x == nullptr) {
            return StepGraph{};
        }
    }
    g.logits = named(ggml_reshape_1d(ctx, head(ctx, w, hp, ggml_reshape_2d(ctx, x, D, 1)), hp.dec_vocab_size),
                     "step.logits");
    // Picks the best token inside the graph, so a greedy caller needs to read one id rather than a
    // full row of logits. The reshape presents the logits as a matrix with a single row.
    g.argmax = named(row_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.dec_vocab_size, 1), cache.cpu), "step.argmax");
    ggml_set_output(g.argmax);
    if (!nn::expand_checked(gf, {g.argmax, g.logits}, "granite step")) {
        return StepGraph{};
    }
    ggml_build_forward_expand(gf, g.argmax);
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// Runs n prompts, each laid out over T positions, in one pass. The cache must have been made for
// exactly n sequences and at least T entries. Only the flash-attention path is built, so a call
// with flash off is refused.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const GraniteWeights & w,
                                                const GraniteHParams & hp, causal_lm::KvCache & cache, int T, int A,
                                                int n, bool flash) {
    BatchedPrefillGraph g;
    if (!flash || ctx == nullptr || T < 1 || A < 1 || n < 1 || cache.k == nullptr || cache.n_batch != n ||
        cache.n_ctx < T) {
        log_msg(VOCRIT_LOG_ERROR, "granite prefill(batched): invalid arg");
        return g;
    }
    ggml_cgraph * gf =
        new_graph(ctx, 16384, 64 + k_dec_tensors_per_layer * w.dec_blocks.size(), "granite prefill(batched)");
    if (gf == nullptr) {
        return g;
    }
    const int64_t D = hp.dec_hidden_size;
    const int64_t Tn = int64_t{T} * n;
    g.input_ids = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, n), "prefill_b.input_ids");
    g.audio_rows = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, Tn), "prefill_b.audio_rows");
    g.keep = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, Tn), "prefill_b.keep");
    // Positions and mask have no batch dimension and are shared by all utterances. Their different
    // lengths show up in last_pos, which has one entry for each.
    g.positions = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "prefill_b.positions");
    g.mask = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "prefill_b.mask");
    g.rows = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, n), "prefill_b.rows");
    g.last_pos = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n), "prefill_b.last_pos");
    ggml_tensor * e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, Tn));  // [D, T*n]
    // Chooses between text and audio without views, since each utterance may have its audio
    // elsewhere. For a text row keep is 1 and audio_rows is 0, giving e; for an audio row keep is
    // 0, giving the audio values. Wherever keep is 1, a nonzero audio row would be added to the
    // embedding.
    ggml_tensor * x = ggml_add(ctx, ggml_mul(ctx, e, g.keep), g.audio_rows);
    x = ggml_reshape_3d(ctx, ggml_scale(ctx, x, hp.dec_embedding_multiplier), D, T, n);
    const causal_lm::BlockParams p = granite_common::lm_params(hp);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, granite_common::block_view(w.dec_blocks[l], true), p, cache,
                                             static_cast<int>(l), T, n, g.mask, g.positions, g.rows, true);
        if (x == nullptr) {
            return BatchedPrefillGraph{};
        }
    }
    // Takes one row from each utterance's own slice. Prompts of 40 and 33 tokens need last_pos 39
    // and 32; using T - 1 for both would read padding for the shorter one.
    ggml_tensor * last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_pos), D, n);
    g.logits = head(ctx, w, hp, last);
    g.argmax = row_argmax(ctx, g.logits, cache.cpu);
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    if (!nn::expand_checked(gf, {g.argmax, g.logits}, "granite prefill(batched)")) {
        return BatchedPrefillGraph{};
    }
    // The logits are a source of the argmax, so expanding the argmax brings them into the graph as
    // well.
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

// Advances n sequences by one token each, under the same flash and cache conditions as the batched
// prompt pass. The cache must hold at least n_kv entries per sequence.
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context * ctx, const GraniteWeights & w,
                                                  const GraniteHParams & hp, causal_lm::KvCache & cache, int n_kv,
                                                  int n, bool flash) {
    causal_lm::StepBatchedIO io;
    if (!flash || ctx == nullptr || n_kv < 1 || n < 1 || cache.k == nullptr || cache.n_batch != n ||
        cache.n_ctx < n_kv) {
        log_msg(VOCRIT_LOG_ERROR, "granite step(batched): invalid arg");
        return io;
    }
    ggml_cgraph * gf =
        new_graph(ctx, 8192, 64 + k_dec_tensors_per_layer * w.dec_blocks.size(), "granite step(batched)");
    if (gf == nullptr) {
        return io;
    }
    io.tokens = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step_b.tokens");
    // Unlike in the batched prompt pass, position, cache slot and mask are given per sequence,
    // because sequences of different lengths have reached different points. One may write slot 40
    // while another writes slot 33, each with its own visible entries.
    io.positions = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step_b.positions");
    io.kv_indices = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step_b.kv_indices");
    io.mask = nn::graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n), "step_b.mask");
    ggml_tensor * x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, io.tokens), hp.dec_embedding_multiplier);
    const causal_lm::BlockParams p = granite_common::lm_params(hp);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        x = causal_lm::block_step_batched(ctx, gf, x, granite_common::block_view(w.dec_blocks[l], true), p, cache,
                                          static_cast<int>(l), n_kv, n, io.mask, io.positions, io.kv_indices, true);
        if (x == nullptr) {
            return causal_lm::StepBatchedIO{};
        }
    }
    io.logits = head(ctx, w, hp, x);
    // One id per sequence, in the order of the input tokens. It is the only tensor marked as an
    // output here, so the caller should not count on the logits surviving the run.
    io.next_tokens = row_argmax(ctx, io.logits, cache.cpu);
    ggml_set_output(io.next_tokens);
    if (!nn::expand_checked(gf, {io.next_tokens}, "granite step(batched)")) {
        return causal_lm::StepBatchedIO{};
    }
    ggml_build_forward_expand(gf, io.next_tokens);
    io.graph = gf;
    return io;
}

}  // namespace vocrit::granite
