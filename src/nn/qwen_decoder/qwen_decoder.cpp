/*
 * Turns a DecoderView into ggml graphs: token ids become embedding rows, audio rows are mixed in
 * where needed, the blocks run in order against the caller's key/value cache, and the final norm
 * and head give logits. The single and batched step graphs and the batched prefill also pick the
 * next token inside the graph. Nothing is computed here: callers allocate the returned graph, fill
 * its named inputs and run it. Each graph builder checks the view and the context's room before
 * adding nodes, and works on a local record that it returns only once the graph is complete.
 */
#include "nn/qwen_decoder/qwen_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/backend/row_argmax.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_room.h"

namespace vocrit::qwen_decoder {
namespace {

// Upper bounds of the tensor descriptions one layer and the graph's own inputs and head add
// to a context, for the room check before building.
constexpr size_t k_tensors_per_layer = 72;
constexpr size_t k_tensors_fixed = 48;

// Returns its argument so that a node can be named inside the expression that makes it; null
// passes through.
ggml_tensor * named(ggml_tensor * t, const char * name) {
    if (t != nullptr) {
        ggml_set_name(t, name);
    }
    return t;
}

// The input flag makes ggml's allocator place the tensor at the start of the graph, apart from the
// other inputs, so that the host can fill them all before the run. Dimensions not in use are
// passed as 1.
ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                    const char * name) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    return named(t, name);
}

// Room for the layers and the graph in the caller's context.
bool has_room(ggml_context * ctx, const DecoderView & dec, int graph_nodes, const char * tag) {
    // For 28 layers this asks for 48 + 72 * 28 = 2064 tensor descriptions, plus the graph's own
    // overhead. A block that gains nodes beyond k_tensors_per_layer makes this check too lenient,
    // so the constant has to grow with it.
    const size_t n = k_tensors_fixed + k_tensors_per_layer * dec.layers.size();
    if (!nn::ctx_has_room(ctx, n, ggml_graph_overhead_custom((size_t) graph_nodes, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: compute context too small for %zu decoder layers", tag, dec.layers.size());
        return false;
    }
    return true;
}

// A missing untied output is no reason to refuse, because head_matrix falls back to the embedding.
bool usable(const DecoderView & dec) {
    return dec.token_embd != nullptr && dec.output_norm != nullptr && !dec.layers.empty() && dec.hidden > 0 &&
           dec.vocab > 0;
}

}  // namespace

// Flattening lets single and batched callers share this: ids [T_max, n_batch] give T_max * n_batch
// rows in one matrix, one sequence after the other.
ggml_tensor * embed(ggml_context * ctx, const DecoderView & dec, ggml_tensor * ids) {
    ggml_tensor * flat = ggml_reshape_1d(ctx, ids, ggml_nelements(ids));
    return ggml_get_rows(ctx, dec.token_embd, flat);
}

// The one-row keep_mask broadcasts over the hidden dimension. Placeholder ids are looked up before
// their rows are zeroed, so they too must be valid indices into the embedding.
ggml_tensor * embed_with_audio(ggml_context * ctx, const DecoderView & dec, ggml_tensor * ids,
                               ggml_tensor * keep_mask, ggml_tensor * audio_dense) {
    ggml_tensor * e = embed(ctx, dec, ids);
    return ggml_add(ctx, ggml_mul(ctx, e, keep_mask), audio_dense);
}

ggml_tensor * head_matrix(const DecoderView & dec) { return dec.output != nullptr ? dec.output : dec.token_embd; }

ggml_tensor * head(ggml_context * ctx, const DecoderView & dec, ggml_tensor * h) {
    // ggml_rms_norm has no learned scale; multiplying by output_norm supplies it.
    ggml_tensor * n = ggml_mul(ctx, ggml_rms_norm(ctx, h, dec.params.rms_eps), dec.output_norm);
    return ggml_mul_mat(ctx, head_matrix(dec), n);
}

// The returned logits are not expanded into gf here, so the caller does that before allocating and
// running the graph.
ggml_tensor * prefill(ggml_context * ctx, ggml_cgraph * gf, const DecoderView & dec, causal_lm::KvCache & kv,
                      ggml_tensor * x, int T, ggml_tensor * mask, ggml_tensor * positions,
                      const PrefillOptions & opts, PrefillTaps * taps, const char * tag) {
    // The caller already owns gf, hence zero graph nodes in the room check.
    if (!usable(dec) || x == nullptr || !has_room(ctx, dec, 0, tag)) {
        return nullptr;
    }
    const int L = static_cast<int>(dec.layers.size());
    for (int il = 0; il < L; ++il) {
        causal_lm::BlockOpts bo;
        bo.flash = opts.flash;
        // Only the last layer may drop positions: every earlier layer's full output is needed to
        // form the keys and values of the layer after it.
        bo.last_only = opts.last_only && il == L - 1;
        bo.seq = 0;
        bo.n_batch = kv.n_batch;
        x = causal_lm::block_prefill(ctx, gf, x, dec.layers[(size_t) il], dec.params, kv, il, T, mask, positions, bo);
        if (x == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: decoder block %d failed", tag, il);
            return nullptr;
        }
        if (il == 0) {
            named(x, "dec.block.0.out");
            if (taps != nullptr) taps->block0 = debug::mark_tensor_for_dump(x);
        } else if (il == L - 1) {
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof name, "dec.block.%d.out", il);
            named(x, name);
            if (taps != nullptr) taps->block_last = debug::mark_tensor_for_dump(x);
        }
        // With 28 layers this taps layer 14. With one or two layers the middle is also the first
        // or last block, which already has its name, so only the tap is set.
        if (il == L / 2 && taps != nullptr) {
            if (il != 0 && il != L - 1) {
                char name[GGML_MAX_NAME];
                std::snprintf(name, sizeof name, "dec.block.%d.out", il);
                named(x, name);
            }
            taps->block_mid = debug::mark_tensor_for_dump(x);
        }
    }
    // The same norm and matrix as head(), split so that the normed rows can be named and tapped in
    // between.
    ggml_tensor * h = named(ggml_mul(ctx, ggml_rms_norm(ctx, x, dec.params.rms_eps), dec.output_norm),
                            "dec.out_before_head");
    if (taps != nullptr) taps->out_before_head = debug::mark_tensor_for_dump(h);
    // When all T positions reach this point, only column T - 1 goes on to the head, which avoids
    // computing vocab-sized logits for the rest of the prompt.
    if (h->ne[1] > 1) {
        h = ggml_cont(ctx, ggml_view_2d(ctx, h, h->ne[0], 1, h->nb[1], (size_t) (h->ne[1] - 1) * h->nb[1]));
    }
    ggml_tensor * logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, head_matrix(dec), h), dec.vocab);
    named(logits, "dec.logits_raw");
    // The output flag keeps the allocator from reusing this memory before the host has read it.
    ggml_set_output(logits);
    return logits;
}

StepGraph build_step_graph(ggml_context * ctx, const DecoderView & dec, causal_lm::KvCache & kv, int n_kv,
                           bool flash, const char * tag) {
    // r stays empty and is what every failure returns, so a caller never sees a half-filled
    // record; g is returned only after its graph is set.
    StepGraph r;
    if (!usable(dec) || !has_room(ctx, dec, k_step_graph_nodes, tag)) {
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_step_graph_nodes, tag);
    if (gf == nullptr) {
        return r;
    }
    StepGraph g;
    g.n_kv = n_kv;
    g.input_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.input_id");
    g.position = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // One entry per cache row, 0 to attend and minus infinity to hide, added to the attention
    // scores. The graph's shape is therefore fixed by n_kv and one graph serves many steps.
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, 1, "step.mask");
    ggml_tensor * x = embed(ctx, dec, g.input_id);
    for (size_t il = 0; il < dec.layers.size(); ++il) {
        x = causal_lm::block_step(ctx, gf, x, dec.layers[il], dec.params, kv, (int) il, n_kv, g.mask, g.position,
                                  g.kv_idx, flash);
        if (x == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: decoder block %zu failed", tag, il);
            return r;
        }
    }
    g.logits = named(ggml_reshape_1d(ctx, head(ctx, dec, x), dec.vocab), "step.logits");
    // The flat logits are viewed as a single column again because row_argmax is given [vocab, n]
    // here, as in the batched graphs.
    g.argmax = named(row_argmax(ctx, ggml_reshape_2d(ctx, g.logits, dec.vocab, 1), kv.cpu), "step.argmax");
    ggml_set_output(g.argmax);
    if (!nn::expand_checked(gf, {g.argmax, debug::mark_tensor_for_dump(g.logits)}, tag)) {
        return r;
    }
    g.graph = gf;
    return g;
}

// Where the chunk lands in the cache comes from the uploaded kv_idx and positions, not from the
// graph, so one graph can be run for successive chunks of the same size.
PrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const DecoderView & dec, causal_lm::KvCache & kv,
                                            int T_chunk, int max_n_kv, bool flash, bool want_logits,
                                            const char * tag) {
    PrefillChunkGraph r;
    if (!usable(dec) || !has_room(ctx, dec, k_prefill_graph_nodes, tag)) {
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_prefill_graph_nodes, tag);
    if (gf == nullptr) {
        return r;
    }
    PrefillChunkGraph g;
    g.T_chunk = T_chunk;
    g.max_n_kv = max_n_kv;
    g.input_ids = input(ctx, GGML_TYPE_I32, T_chunk, 1, 1, 1, "dec.chunk.input_ids");
    g.audio_dense = input(ctx, GGML_TYPE_F32, dec.hidden, T_chunk, 1, 1, "dec.chunk.audio_dense");
    g.keep_mask = input(ctx, GGML_TYPE_F32, 1, T_chunk, 1, 1, "dec.chunk.keep_mask");
    g.positions = input(ctx, GGML_TYPE_I32, T_chunk, 1, 1, 1, "dec.chunk.positions");
    g.kv_idx = input(ctx, GGML_TYPE_I64, T_chunk, 1, 1, 1, "dec.chunk.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, T_chunk, 1, 1, "dec.chunk.attn_mask");
    ggml_tensor * x = embed_with_audio(ctx, dec, g.input_ids, g.keep_mask, g.audio_dense);
    for (size_t il = 0; il < dec.layers.size(); ++il) {
        x = causal_lm::block_step_n(ctx, gf, x, dec.layers[il], dec.params, kv, (int) il, T_chunk, max_n_kv, g.mask,
                                    g.positions, g.kv_idx, flash);
        if (x == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: decoder block %zu failed", tag, il);
            return r;
        }
    }
    // Without logits the last block's output is the root: the layers still run, and the norm and
    // head are left out for chunks whose logits nobody reads.
    ggml_tensor * root = x;
    if (want_logits) {
        // Takes row T_chunk - 1, for instance row 63 of a chunk of 64, so the prompt's final token
        // has to sit in the chunk's last row for these logits to predict what follows.
        ggml_tensor * last = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (size_t) (T_chunk - 1) * x->nb[1]);
        g.logits = named(ggml_reshape_1d(ctx, head(ctx, dec, ggml_cont(ctx, last)), dec.vocab), "dec.logits_raw");
        ggml_set_output(debug::mark_tensor_for_dump(g.logits));
        root = g.logits;
    }
    if (!nn::expand_checked(gf, {root}, tag)) {
        return r;
    }
    g.graph = gf;
    return g;
}

PrefillGraphBatched build_prefill_graph_batched(ggml_context * ctx, const DecoderView & dec,
                                                causal_lm::KvCache & kv, int T_max, int n_batch, bool flash,
                                                const char * tag) {
    PrefillGraphBatched r;
    if (!usable(dec) || !has_room(ctx, dec, k_prefill_graph_nodes, tag)) {
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_prefill_graph_nodes, tag);
    if (gf == nullptr) {
        return r;
    }
    PrefillGraphBatched g;
    g.T_max = T_max;
    g.n_batch = n_batch;
    // Widened before multiplying, so the product is not computed in int.
    const int64_t n = (int64_t) T_max * n_batch;
    g.input_ids = input(ctx, GGML_TYPE_I32, T_max, n_batch, 1, 1, "prefill.input_ids");
    // Audio rows and the selector use the flat layout that embed() produces: row t of sequence b
    // is at b * T_max + t, so with T_max 100, row 5 of sequence 2 is 205.
    g.audio_dense = input(ctx, GGML_TYPE_F32, dec.hidden, n, 1, 1, "prefill.audio_dense");
    g.keep_mask = input(ctx, GGML_TYPE_F32, 1, n, 1, 1, "prefill.keep_mask");
    g.positions = input(ctx, GGML_TYPE_I32, T_max, 1, 1, 1, "prefill.positions");
    g.mask = input(ctx, GGML_TYPE_F16, T_max, T_max, 1, 1, "prefill.mask");
    g.kv_idx = input(ctx, GGML_TYPE_I64, T_max, n_batch, 1, 1, "prefill.kv_idx");
    // Prompts are padded to T_max but differ in length, so each sequence names its own last real
    // row.
    g.last_idx = input(ctx, GGML_TYPE_I32, 1, n_batch, 1, 1, "prefill.last_idx");
    ggml_tensor * x = embed_with_audio(ctx, dec, g.input_ids, g.keep_mask, g.audio_dense);
    // Splits the flat rows back into sequences, which the batched blocks and the per-sequence row
    // pick below depend on.
    x = ggml_reshape_3d(ctx, x, dec.hidden, T_max, n_batch);
    for (size_t il = 0; il < dec.layers.size(); ++il) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, dec.layers[il], dec.params, kv, (int) il, T_max, n_batch,
                                             g.mask, g.positions, g.kv_idx, flash);
        if (x == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: block %zu failed", tag, il);
            return r;
        }
    }
    // Row last_idx[b] of sequence b: rows of a [hidden, T_max, n_batch] tensor picked per
    // sequence (get_rows broadcasts over the third dimension with one index per sequence).
    ggml_tensor * picked = ggml_get_rows(ctx, x, ggml_reshape_2d(ctx, g.last_idx, 1, n_batch));
    // Drops the single-row dimension, leaving one column per sequence for the head.
    picked = ggml_reshape_2d(ctx, picked, dec.hidden, n_batch);
    g.logits = named(head(ctx, dec, picked), "prefill.logits");
    g.argmax = named(row_argmax(ctx, g.logits, kv.cpu), "prefill.argmax");
    ggml_set_output(g.argmax);
    if (!nn::expand_checked(gf, {g.argmax}, tag)) {
        return r;
    }
    g.graph = gf;
    return g;
}

// Hands the same tensors to the batched step loop under its field names. The pointers are borrowed
// from the ggml context, and after a failed build they are all null, the graph included.
causal_lm::StepBatchedIO StepGraphBatched::io() const {
    causal_lm::StepBatchedIO io;
    io.tokens = input_ids;
    io.positions = position;
    io.kv_indices = kv_idx;
    io.mask = mask;
    io.next_tokens = argmax;
    io.logits = logits;
    io.graph = graph;
    return io;
}

// Each sequence has its own token, position and cache row, so sequences of different lengths can
// advance in the same run.
StepGraphBatched build_step_graph_batched(ggml_context * ctx, const DecoderView & dec, causal_lm::KvCache & kv,
                                          int n_kv, int n_batch, bool flash, const char * tag) {
    StepGraphBatched r;
    if (!usable(dec) || !has_room(ctx, dec, k_step_graph_nodes, tag)) {
        return r;
    }
    ggml_cgraph * gf = nn::new_graph_checked(ctx, k_step_graph_nodes, tag);
    if (gf == nullptr) {
        return r;
    }
    StepGraphBatched g;
    g.n_kv = n_kv;
    g.n_batch = n_batch;
    g.input_ids = input(ctx, GGML_TYPE_I32, n_batch, 1, 1, 1, "step.input_ids");
    g.position = input(ctx, GGML_TYPE_I32, n_batch, 1, 1, 1, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, n_batch, 1, 1, "step.kv_idx");
    // The batch sits in the fourth dimension, giving each sequence a separate mask over its n_kv
    // rows; the batched prefill can share one mask because all its prompts start at row 0.
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_batch, "step.mask");
    ggml_tensor * x = embed(ctx, dec, g.input_ids);
    for (size_t il = 0; il < dec.layers.size(); ++il) {
        x = causal_lm::block_step_batched(ctx, gf, x, dec.layers[il], dec.params, kv, (int) il, n_kv, n_batch, g.mask,
                                          g.position, g.kv_idx, flash);
        if (x == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: block %zu build failed", tag, il);
            return r;
        }
    }
    g.logits = named(head(ctx, dec, x), "step.logits");
    g.argmax = named(row_argmax(ctx, g.logits, kv.cpu), "step.argmax");
    ggml_set_output(g.argmax);
    if (!nn::expand_checked(gf, {g.argmax}, tag)) {
        return r;
    }
    g.graph = gf;
    return g;
}

int argmax_first(const std::vector<float> & v) {
    int best = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        // The strict comparison keeps the earlier index on a tie: {1, 3, 3} gives 1.
        if (v[i] > v[(size_t) best]) {
            best = (int) i;
        }
    }
    return best;
}

// Minus infinity survives the conversion, as attention masks require, while finite values beyond
// the F16 range of about 65504 become infinite. An empty input gives an empty result.
std::vector<ggml_fp16_t> to_f16(const std::vector<float> & v) {
    std::vector<ggml_fp16_t> out(v.size());
    ggml_fp32_to_fp16_row(v.data(), out.data(), (int64_t) v.size());
    return out;
}

}  // namespace vocrit::qwen_decoder
