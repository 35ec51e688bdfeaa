/*
 * Records the ggml graph that turns stacked filterbank frames into CTC log-probabilities. The
 * argument and room checks come first, then the named inputs, then the embedding rows that are
 * joined to the frames along the time axis before the encoder and the linear head run over the
 * lengthened sequence. Nothing is computed here: the caller allocates the graph, fills the inputs
 * through the handles in the returned record and then computes. A failure shows as a record whose
 * ok() is false.
 */
#include "arch/sensevoice/graphs.h"

#include <limits>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::sensevoice {
namespace {

constexpr const char * k_tag = "sensevoice encoder";
// Sizes both the room check and the graph itself, so the two uses must stay on one constant.
constexpr size_t k_graph_nodes = 8192;
// Inputs, queries and head: what the graph holds besides the encoder's blocks.
constexpr size_t k_front_tensors = 64;

ggml_tensor * input(ggml_context * ctx, ggml_type type, const char * name, int64_t n0, int64_t n1 = 1,
                    int64_t n2 = 1, int64_t n3 = 1) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    ggml_set_name(t, name);
    // The input flag makes ggml's allocator place the tensor up front, so it can be filled after
    // allocation and before the compute.
    ggml_set_input(t);
    return t;
}

}  // namespace

SenseVoiceGraph build_encoder_graph(ggml_context * ctx, const SenseVoiceWeights & w, const SenseVoiceHParams & hp,
                                    int T, int B, bool masked) {
    SenseVoiceGraph g;
    if (ctx == nullptr || T < 1 || B < 1) {
        log_msg(VOCRIT_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                static_cast<void *>(ctx), T, B);
        return g;
    }
    // The subtraction keeps T + 4 inside int: the largest accepted T is 2147483643. The embedding
    // width must equal d_input because the query rows are later concatenated with the frames,
    // which needs equal row lengths.
    if (T > std::numeric_limits<int>::max() - k_n_queries || w.embed == nullptr || w.ctc_w == nullptr ||
        w.embed->ne[0] != hp.d_input) {
        log_msg(VOCRIT_LOG_ERROR, "sensevoice encoder: weights or frame count do not fit the graph");
        return g;
    }
    if (!nn::ctx_has_room(ctx, k_front_tensors, ggml_graph_overhead_custom(k_graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "sensevoice encoder: graph context too small");
        return g;
    }
    const int64_t I = hp.d_input;
    const int64_t S = static_cast<int64_t>(T) + k_n_queries;
    // A single item has no padding, so masked has no effect when B is 1 and both mask handles stay
    // null.
    const bool with_masks = masked && B > 1;

    // 1. inputs
    g.features_in = input(ctx, GGML_TYPE_F32, "frontend.in", I, T, B);
    debug::mark_tensor_for_dump(g.features_in);
    g.lid_idx_in = input(ctx, GGML_TYPE_I32, "prefix.lid_idx", 1);
    g.event_emo_idx_in = input(ctx, GGML_TYPE_I32, "prefix.event_emo_idx", 2);
    g.textnorm_idx_in = input(ctx, GGML_TYPE_I32, "prefix.textnorm_idx", 1);
    g.pe_in = input(ctx, GGML_TYPE_F32, "pe.in", I, S);
    if (with_masks) {
        g.attn_pad_mask = input(ctx, GGML_TYPE_F32, "batch.attn_pad_mask", S, 1, 1, B);
        g.conv_pad_mask = input(ctx, GGML_TYPE_F32, "batch.conv_pad_mask", 1, S, B);
    }

    // 2. the queries, the same for every item, in front of the frames
    g.lid_emb = debug::named_for_dump(ggml_get_rows(ctx, w.embed, g.lid_idx_in), "enc.prefix.lid_emb");
    g.event_emo_emb = debug::named_for_dump(ggml_get_rows(ctx, w.embed, g.event_emo_idx_in), "enc.prefix.event_emo_emb");
    g.textnorm_emb = debug::named_for_dump(ggml_get_rows(ctx, w.embed, g.textnorm_idx_in), "enc.prefix.textnorm_emb");
    // Dimension 1 is time: 1 + 2 + 1 rows make the k_n_queries rows that S and pe.in count on.
    ggml_tensor * prefix = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
    // ggml_concat does not broadcast, so the rows are repeated to match the batch axis of the
    // frames.
    if (B > 1) {
        prefix = ggml_repeat_4d(ctx, prefix, I, k_n_queries, B, 1);
    }
    g.with_prefix = debug::named_for_dump(ggml_concat(ctx, prefix, g.features_in, 1), "enc.input.with_prefix");

    // 3. the encoder
    sanm::SanmBlockParams p;
    p.n_heads = hp.n_heads;
    p.d_model = hp.d_model;
    p.kernel_size = hp.kernel_size;
    p.use_flash = true;
    p.att_mask = g.attn_pad_mask;
    p.fsmn_mask = g.conv_pad_mask;
    ggml_tensor * x = sanm::sanm_encoder(ctx, g.with_prefix, g.pe_in, w.encoder, p, k_tag, &g.taps);
    if (x == nullptr) {
        return SenseVoiceGraph{};
    }

    // 4. the CTC head
    ggml_tensor * logits = ggml_add(ctx, nn::mul_mat_f32acc(ctx, w.ctc_w, x), w.ctc_b);
    g.logits = debug::named_for_dump(logits, "ctc.logits.raw");
    ggml_tensor * lp = ggml_log(ctx, ggml_soft_max(ctx, logits));
    ggml_set_name(lp, "ctc.log_probs");
    // The output flag keeps the allocator from reusing this memory, so the values can be read
    // after the compute.
    ggml_set_output(lp);

    ggml_cgraph * graph = nn::new_graph_checked(ctx, k_graph_nodes, k_tag);
    if (graph == nullptr || !nn::expand_checked(graph, {lp}, k_tag)) {
        return SenseVoiceGraph{};
    }
    // These are the two fields ok() tests, so they are set once nothing can fail any more.
    g.log_probs = lp;
    g.graph = graph;
    return g;
}

}  // namespace vocrit::sensevoice
