/*
 * Describes three ggml graphs that are chained outside this code: encoder, projector and
 * language-model pass. Each builder checks its arguments and the context's room first, then
 * declares named input tensors for the caller to fill, adds the operations, and expands the graph
 * from the tensors to be read back. Nothing is computed here. The encoder's cat_out has the shape
 * of the projector's enc_in, and the projector's out has the width of the decoder's audio_in. A
 * result's graph pointer is set last, so a non-null graph means that every other field is final.
 */
#include "arch/granite_nar/graphs.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/causal_lm/block.h"
#include "nn/conformer/basic.h"
#include "nn/granite/encoder.h"
#include "nn/granite/hparams.h"
#include "nn/granite/lm.h"
#include "nn/graph_input.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::granite_nar {
namespace {

using conformer::named;

// Tensor descriptions a graph adds per layer, generously: the context must hold them all
// before the graph is built (ggml aborts when a context runs out).
constexpr size_t k_enc_tensors_per_block = 200;
constexpr size_t k_proj_tensors_per_block = 80;
constexpr size_t k_dec_tensors_per_layer = 80;

// Layer norm in two steps: ggml_norm normalises along the first dimension without weights, then
// the learned scale and the optional bias are applied. A null b means a norm without bias.
ggml_tensor * ln(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    x = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

// Learned tensors may be stored in another type than the F32 activations they are added to or
// joined with. An F32 tensor is returned as it is and adds no node.
ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Room for `tensors` descriptions and a graph of `nodes` nodes, else an error line.
bool room(ggml_context * ctx, size_t tensors, size_t nodes, const char * who) {
    // The graph object lives in the same context as the tensor descriptions, so its overhead for
    // that node count is asked for along with them. The count given here must match the one passed
    // to new_graph_checked later.
    if (ctx == nullptr || !nn::ctx_has_room(ctx, tensors, ggml_graph_overhead_custom(nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed (the model's layers do not fit the compute "
                                  "context)",
                who);
        return false;
    }
    return true;
}

}  // namespace

// Runs the input through all encoder blocks, taps the middle one for the CTC head and collects the
// layers the projector wants. On failure the returned graph is null.
EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp, int T,
                                 bool flash) {
    (void) flash;
    EncoderGraph g;
    const int S = hp.enc_context_size;
    const int L = hp.enc_n_layers;
    // The block count must agree with the loaded weights because the loop below indexes enc_blocks
    // by it.
    if (ctx == nullptr || T <= 0 || S <= 0 || w.enc_blocks.size() != static_cast<size_t>(L)) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar encoder: invalid arg (T=%d)", T);
        return g;
    }
    // The 64 covers the inputs, heads and other tensors that do not grow with the layer count.
    if (!room(ctx, 64 + k_enc_tensors_per_block * static_cast<size_t>(L), 16384, "granite_nar encoder")) {
        return g;
    }
    // Rounds up, so the last block may be partly filled. T=450 with S=200 gives n=3, r=450-400=50
    // and a zero_pad of 600-450=150 frames; T=400 gives n=2, r=200 and no zero_pad.
    const int n = (T + S - 1) / S;
    g.n = n;
    g.r = T - S * (n - 1);
    const int64_t E = hp.enc_hidden;
    g.mel_in = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
    // One row for each relative offset from -(S-1) to S-1 within a block, hence 2S-1.
    g.pos_rows = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * S - 1), "enc.pos_rows");
    g.last_block_mask = nn::graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, S, S, n), "enc.last_block_mask");
    if (T < n * S) {
        g.zero_pad = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, int64_t{n} * S - T), "enc.zero_pad");
    }
    ggml_tensor * x = nn::linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in);
    g.input_linear_out = debug::named_for_dump(x, "enc.input_linear.out");

    std::vector<int> slot_block;
    // Resolves the configured entries to block indices once. The slots keep the configured order,
    // and two entries may name the same block.
    for (int32_t e : hp.enc_layer_indices) slot_block.push_back(layer_block(e, L));
    std::vector<ggml_tensor *> slots(slot_block.size(), nullptr);

    const granite_common::EncGeometry geo = granite_common::enc_geometry(hp, S, n, T);
    const granite_common::EncInputs in{g.zero_pad, g.last_block_mask, g.pos_rows};
    const int half = L / 2;
    char name[64];
    for (int b = 0; b < L; ++b) {
        granite_common::BlockTaps taps;
        // Only block 0 gets a taps object; the others pass null, so no intermediate results are
        // asked of them.
        x = granite_common::encoder_block(ctx, x, w.enc_blocks[static_cast<size_t>(b)], geo, in,
                                          granite_common::BlockVariant{}, b == 0 ? &taps : nullptr);
        if (x == nullptr) {
            return EncoderGraph{};
        }
        if (b == 0) {
            g.block0_post_ff1 = debug::named_for_dump(taps.post_ff1, "enc.block.0.post_ff1");
            g.block0_post_attn = debug::named_for_dump(taps.post_attn, "enc.block.0.post_attn");
            g.block0_post_conv = debug::named_for_dump(taps.post_conv, "enc.block.0.post_conv");
            g.block0_post_ff2 = debug::named_for_dump(taps.post_ff2, "enc.block.0.post_ff2");
            g.block0 = debug::named_for_dump(x, "enc.block.0.out");
        }
        // The block before the midpoint feeds its own CTC prediction back into the stream. With
        // L=16 this is block 7. With L=1, half is 0, the condition is not met, and ctc_logits and
        // mid_blank_probs stay null.
        if (b + 1 == half) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", b);
            g.block_mid_before = debug::named_for_dump(x, name);
            ggml_tensor * m = nn::linear(ctx, w.ctc.proj_w, w.ctc.proj_b, x);  // [O, T]
            g.ctc_logits = debug::named_for_dump(m, "enc.ctc_logits");
            // Marking a tensor as an output keeps ggml's allocator from reusing its memory for
            // later nodes, so it can still be read after the compute.
            ggml_set_output(g.ctc_logits);
            g.ctc_logits_dump = g.ctc_logits;
            // Softmax runs along the first dimension, which is the classes, so each frame's column
            // sums to 1.
            ggml_tensor * p = ggml_soft_max(ctx, m);
            // Takes class 0, the blank, from every frame by stepping a whole row (nb[1]) at a
            // time. Such a view has gaps between its elements, and the reshape below needs
            // contiguous memory, hence the copy.
            ggml_tensor * blank = ggml_cont(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0));
            // The reshape that follows is a view of this tensor's memory, so the owner is marked
            // as an output as well as the view.
            ggml_set_output(blank);
            g.mid_blank_probs = ggml_reshape_1d(ctx, blank, T);
            ggml_set_name(g.mid_blank_probs, "enc.mid_blank_probs");
            ggml_set_output(g.mid_blank_probs);
            // The probabilities, not the logits, are projected back and added as a residual. This
            // comes after block_mid_before is taken and before the slots are filled, so a slot for
            // this block holds the conditioned value.
            x = ggml_add(ctx, x, nn::linear(ctx, w.ctc.bypass_w, w.ctc.bypass_b, p));
        }
        for (size_t k = 0; k < slots.size(); ++k) {
            // No break here: duplicate entries must each receive the tensor.
            if (slot_block[k] == b) slots[k] = x;
        }
        if (b == half || b == L - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", b);
            // Block 0 already carries its dump name from above, so it is not wrapped a second
            // time. This happens when L is 1, where block 0 is both the middle and the last.
            ggml_tensor * t = b == 0 ? x : debug::named_for_dump(x, name);
            if (b == half) g.block_mid = t;
            if (b == L - 1) g.block_last = t;
        }
    }
    if (w.ctc_bpe_w != nullptr) {
        g.bpe_logits = nn::linear(ctx, w.ctc_bpe_w, w.ctc_bpe_b, x);
        ggml_set_name(g.bpe_logits, "enc.ctc_bpe_logits");
        ggml_set_output(g.bpe_logits);
    }
    ggml_tensor * cat = nullptr;
    for (size_t k = 0; k < slots.size(); ++k) {
        // A slot stays null when its entry resolved to an index outside 0..L-1.
        if (slots[k] == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                    hp.enc_layer_indices[k]);
            return EncoderGraph{};
        }
        // Joins along the feature dimension, giving E * entries values per frame. The order
        // matters: the projector applies its j-th layer norm to the j-th slice.
        cat = cat == nullptr ? slots[k] : ggml_concat(ctx, cat, slots[k], 0);
    }
    if (cat == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar encoder: no layer is fed to the projector");
        return EncoderGraph{};
    }
    // A single slot may be a tensor named for dumps already: the output gets its own node.
    g.cat_out = slots.size() == 1 ? ggml_cont(ctx, cat) : cat;
    ggml_set_name(g.cat_out, "enc.cat_out");
    ggml_set_output(g.cat_out);
    ggml_cgraph * gf = nn::new_graph_checked(ctx, 16384, "granite_nar encoder");
    // Side outputs are expanded explicitly because cat_out need not depend on them; the BPE head,
    // for one, feeds nothing else. Some entries can be null, such as bpe_logits without that head.
    if (gf == nullptr ||
        !nn::expand_checked(gf, {g.cat_out, g.ctc_logits, g.bpe_logits, g.mid_blank_probs, g.input_linear_out,
                                 g.block0, g.block0_post_ff1, g.block0_post_attn, g.block0_post_conv,
                                 g.block0_post_ff2, g.block_mid_before, g.block_mid, g.block_last},
                            "granite_nar encoder")) {
        return EncoderGraph{};
    }
    g.graph = gf;
    return g;
}

// Turns each window of win encoder frames into q vectors of language-model width, using learned
// queries that attend to the frames of their window.
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                     int T) {
    ProjectorGraph g;
    const int P = hp.prj_hidden, Hp = hp.prj_n_heads;
    // Checked before the division below, which needs a non-zero head count and an even split.
    if (Hp <= 0 || P % Hp != 0) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", P, Hp);
        return g;
    }
    const int hpw = P / Hp;
    const int win = hp.prj_block_size, ds = hp.prj_downsample_rate;
    // Queries per window. The guard avoids dividing by zero, and q * ds != win below refuses a
    // window that does not split into whole runs.
    const int q = ds > 0 ? win / ds : 0;
    const int G = hp.prj_encoder_dim, N = hp.prj_num_encoder_layers;
    if (ctx == nullptr || T <= 0 || win <= 0 || ds <= 0 || q <= 0 || q * ds != win ||
        w.layer_norm_w.size() != static_cast<size_t>(N) || w.proj_blocks.size() != static_cast<size_t>(hp.prj_n_layers)) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar projector: invalid arg (T=%d, block=%d, downsample=%d)", T, win, ds);
        return g;
    }
    if (!room(ctx, 64 + 16 * static_cast<size_t>(N) + k_proj_tensors_per_block * w.proj_blocks.size(), 4096,
              "granite_nar projector")) {
        return g;
    }
    // With win=15, ds=5 and T=100: q=3, nw=7, n_audio=21 and n_pad=5. A partial window still costs
    // its full q outputs.
    const int nw = (T + win - 1) / win;
    g.n_windows = nw;
    g.n_audio = nw * q;
    g.n_pad = nw * win - T;
    const float eps = hp.prj_layernorm_eps;
    g.enc_in = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, int64_t{G} * N, T), "proj.enc_in");
    ggml_tensor * cat = nullptr;
    for (int j = 0; j < N; ++j) {
        // Cuts out the j-th encoder layer: G features per frame, starting j * G floats into each
        // row. The parts are normalised separately, each with its own weights, before they are
        // joined again.
        ggml_tensor * part = ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, G, T, g.enc_in->nb[1],
                                                         static_cast<size_t>(j) * G * sizeof(float)));
        part = ln(ctx, part, w.layer_norm_w[static_cast<size_t>(j)], w.layer_norm_b[static_cast<size_t>(j)], eps);
        cat = cat == nullptr ? part : ggml_concat(ctx, cat, part, 0);
    }
    ggml_tensor * y = ggml_gelu_erf(ctx, nn::linear(ctx, w.layer_projector_w, w.layer_projector_b, cat));  // [P, T]
    if (g.n_pad > 0) {
        g.t_pad_zero = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, P, g.n_pad), "proj.t_pad_zero");
        // Padding is appended along time after the projection, so the added frames are exact zeros
        // in the projector's space rather than the image of a zero input.
        y = ggml_concat(ctx, y, g.t_pad_zero, 1);
    }
    ggml_tensor * windows = ggml_reshape_3d(ctx, y, P, win, nw);
    // The same learned positions are broadcast over all windows. They go into keys and values
    // only; the query means below are taken from windows without them.
    ggml_tensor * kv = ggml_add(ctx, windows, as_f32(ctx, w.window_positions));
    // Each query starts as the mean of its run of ds frames.
    ggml_tensor * runs = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, windows, P, ds, q, nw), 1, 0, 2, 3));
    ggml_tensor * queries = ggml_reshape_3d(ctx, ggml_mean(ctx, runs), P, q, nw);  // [P, q, nw]
    queries = ggml_add(ctx, queries, as_f32(ctx, w.query));
    for (const GraniteNarProjBlock & b : w.proj_blocks) {
        ggml_tensor * h = ln(ctx, queries, b.norm_attn_w, b.norm_attn_b, eps);
        // Cross-attention with the norm applied to the queries only. kv is the same tensor in
        // every block and is not updated.
        ggml_tensor * a = granite_common::window_attn(ctx, nn::linear(ctx, b.q_w, b.q_b, h),
                                                      nn::linear(ctx, b.k_w, b.k_b, kv),
                                                      nn::linear(ctx, b.v_w, b.v_b, kv), Hp, hpw);
        queries = ggml_add(ctx, queries, nn::linear(ctx, b.o_w, b.o_b, a));
        ggml_tensor * f = ln(ctx, queries, b.norm_ffn_w, b.norm_ffn_b, eps);
        f = nn::linear(ctx, b.fc2_w, b.fc2_b, ggml_silu(ctx, nn::linear(ctx, b.fc1_w, b.fc1_b, f)));
        queries = ggml_add(ctx, queries, f);
    }
    g.qformer_out = debug::named_for_dump(ggml_cont(ctx, queries), "proj.qformer.out");
    ggml_tensor * o = ln(ctx, g.qformer_out, w.out_norm_w, w.out_norm_b, eps);
    // Flattens windows and queries into one sequence of nw * q rows, with the windows still in
    // time order.
    g.out = nn::linear(ctx, w.out_linear_w, w.out_linear_b, ggml_reshape_2d(ctx, o, P, g.n_audio));
    g.out = debug::named_for_dump(g.out, "proj.out");
    ggml_set_output(g.out);
    g.dump_out = g.out;
    ggml_cgraph * gf = nn::new_graph_checked(ctx, 4096, "granite_nar projector");
    if (gf == nullptr || !nn::expand_checked(gf, {g.out, g.qformer_out}, "granite_nar projector")) {
        return ProjectorGraph{};
    }
    g.graph = gf;
    return g;
}

// Builds one pass over audio rows followed by text rows and returns logits for the text part
// alone.
ForwardGraph build_forward_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp, int na,
                                 int nt) {
    ForwardGraph g;
    if (ctx == nullptr || na < 1 || nt < 1) {
        log_msg(VOCRIT_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", na, nt);
        return g;
    }
    if (!room(ctx, 64 + k_dec_tensors_per_layer * w.dec_blocks.size(), 16384, "granite_nar decoder")) {
        return g;
    }
    const int L = na + nt;
    const int64_t D = hp.dec_hidden;
    g.audio_in = nn::graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, na), "dec.audio_in");
    g.text_ids = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, nt), "dec.text_ids");
    g.positions = nn::graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, L), "dec.positions");
    ggml_cgraph * gf = nn::new_graph_checked(ctx, 16384, "granite_nar decoder");
    if (gf == nullptr) {
        return ForwardGraph{};
    }
    ggml_tensor * text = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.text_ids));  // [D, nt]
    // Audio comes first along the sequence dimension. The view that selects the text rows below
    // relies on this order, and positions must cover both parts. ggml_concat needs equal types,
    // hence the cast of the text rows.
    ggml_tensor * x = ggml_concat(ctx, g.audio_in, text, 1);
    g.flat_embeds = debug::named_for_dump(x, "dec.flat_embeds");
    // The multiplier applies to audio and text rows alike, so audio_in must be filled with values
    // that expect it.
    x = ggml_scale(ctx, x, hp.dec_embedding_multiplier);
    const causal_lm::BlockParams p = granite_common::lm_params(hp);
    for (const GraniteNarDecBlock & b : w.dec_blocks) {
        x = causal_lm::block_bidirectional(ctx, x, granite_common::block_view(b, false), p, g.positions);
        if (x == nullptr) {
            return ForwardGraph{};
        }
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    // Skips the first na rows before the vocabulary projection, so no logits are computed for
    // audio. With na=21 and nt=10, rows 21 to 30 of 31 remain.
    x = ggml_view_2d(ctx, x, D, nt, x->nb[1], static_cast<size_t>(na) * x->nb[1]);
    // The token embedding table doubles as the output head; no separate head weight is used.
    ggml_tensor * logits = nn::mul_mat_f32acc(ctx, w.token_embd, x);  // [V, nt]
    // Logits are divided by the scaling. A value of 1 would change nothing, and zero or less is
    // treated as no scaling.
    if (hp.dec_logits_scaling > 0.0f && hp.dec_logits_scaling != 1.0f) {
        logits = ggml_scale(ctx, logits, 1.0f / hp.dec_logits_scaling);
    }
    g.text_logits = debug::named_for_dump(logits, "dec.text_logits");
    ggml_set_output(g.text_logits);
    g.dump_logits = g.text_logits;
    if (!nn::expand_checked(gf, {g.text_logits}, "granite_nar decoder")) {
        return ForwardGraph{};
    }
    g.graph = gf;
    g.na = na;
    g.nt = nt;
    g.total = L;
    return g;
}

}  // namespace vocrit::granite_nar
