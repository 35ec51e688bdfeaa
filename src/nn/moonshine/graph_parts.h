// Graph-building pieces both Moonshine recognisers use: the named intermediates kept for the
// tensor dumps, the graph inputs, the head width attention runs at and the one-sequence
// decoder pass around each recogniser's own layers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "ggml.h"
#include "nn/graph_room.h"

namespace vocrit::moonshine {

// A named intermediate kept for the tensor dumps, with the stage it is dumped under.
struct GraphTap {
    std::string name;
    std::string stage;
    ggml_tensor * t = nullptr;
};

// Names t, marks it for the dumps and records it in taps; returns t.
inline ggml_tensor * tap(std::vector<GraphTap> & taps, ggml_tensor * t, const std::string & name,
                         const std::string & stage) {
    ggml_set_name(t, name.c_str());
    debug::mark_tensor_for_dump(t);
    taps.push_back({name, stage, t});
    return t;
}

// A named graph input of n0 values, or n0 × n1 when n1 > 0.
inline ggml_tensor * graph_input(ggml_context * ctx, ggml_type type, int64_t n0, int64_t n1, const char * name) {
    ggml_tensor * t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The decoder's input rows of token_embd for the I32 ids, tapped as "dec.token_emb" and,
// after a unit scale, "dec.embed_sum" when taps are given.
ggml_tensor * decoder_embed(ggml_context * ctx, ggml_tensor * token_embd, ggml_tensor * ids,
                            std::vector<GraphTap> * taps);

// The decoder's outputs from its logits [V, n_tokens]. With argmax: out is the logits and
// argmax_out the argmax of the last column ("dec.argmax"), both graph outputs; otherwise out
// is the log-softmax ("dec.logits", tapped when taps are given). Returns the graph's root.
// `cpu`: the graph computes on the CPU (the greedy choice is then the engine's node).
ggml_tensor * decoder_outputs(ggml_context * ctx, ggml_tensor * logits, int n_tokens, bool argmax, bool cpu,
                              std::vector<GraphTap> * taps, ggml_tensor ** out, ggml_tensor ** argmax_out);

// The greedy next token of a computed decoder pass: the argmax output when the graph has one,
// else the largest of the V values of out's first column (read back from the backend).
int read_next_token(const ggml_tensor * argmax, const ggml_tensor * out);

// The largest head padding multiple a file may ask for: the models pad to a few lanes (8);
// a corrupt value must not make every head (and the cache with it) millions of values wide.
constexpr int k_max_head_dim_multiple = 256;

// The head width attention runs at: head_dim rounded up to a multiple of `multiple` (as it is
// when that is not positive).
inline int padded_head_dim(int head_dim, int multiple) {
    if (multiple <= 0) return head_dim;
    return (head_dim + multiple - 1) / multiple * multiple;
}

// The graph of a one-sequence decoder pass of n_tokens tokens after n_past over n_kv cache
// positions, in a new graph of `nodes` nodes: the inputs "dec.token_ids", "dec.pos_ids" and,
// for two tokens or more, "dec.causal_mask" [n_kv, n_tokens]; the embedded tokens through
// layers(x, positions, F16 self mask or null, taps) to the logits; the outputs as in
// decoder_outputs (cpu as there). Taps on the first pass only, where the dumps are taken. The
// positions go in as a root too: with fewer than two rotated dimensions no rotation reads them,
// and the host still fills them. An empty Pass after "<tag>: ggml_new_graph_custom failed".
template <class Pass, class Layers>
Pass build_decoder_pass(ggml_context * ctx, size_t nodes, ggml_tensor * token_embd, int n_tokens, int n_past,
                        int64_t n_kv, bool argmax, bool cpu, const char * tag, Layers layers) {
    Pass g;
    ggml_cgraph * gf = nn::new_graph_checked(ctx, nodes, tag);
    if (gf == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", tag);
        return g;
    }
    std::vector<GraphTap> * taps = n_past == 0 ? &g.taps : nullptr;
    g.token_ids = graph_input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.token_ids");
    g.pos_ids = graph_input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.pos_ids");
    ggml_tensor * self_mask = nullptr;
    if (n_tokens >= 2) {
        g.causal_mask = graph_input(ctx, GGML_TYPE_F32, n_kv, n_tokens, "dec.causal_mask");
        self_mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor * x = decoder_embed(ctx, token_embd, g.token_ids, taps);
    ggml_tensor * logits = layers(gf, x, g.pos_ids, self_mask, taps);
    ggml_tensor * root = decoder_outputs(ctx, logits, n_tokens, argmax, cpu, taps, &g.out, &g.argmax);
    if (!nn::expand_checked(gf, {root, g.pos_ids}, tag)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", tag);
        return Pass{};
    }
    g.graph = gf;
    return g;
}

}  // namespace vocrit::moonshine
