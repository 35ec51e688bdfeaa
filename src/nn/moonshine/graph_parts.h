// Graph-building pieces both Moonshine recognisers use: the named intermediates kept for the
// tensor dumps, the graph inputs and the two ends of the one-sequence decoder pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/exec/vocrit_debug.h"
#include "ggml.h"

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
ggml_tensor * decoder_outputs(ggml_context * ctx, ggml_tensor * logits, int n_tokens, bool argmax,
                              std::vector<GraphTap> * taps, ggml_tensor ** out, ggml_tensor ** argmax_out);

// The greedy next token of a computed decoder pass: the argmax output when the graph has one,
// else the largest of the V values of out's first column (read back from the backend).
int read_next_token(const ggml_tensor * argmax, const ggml_tensor * out);

}  // namespace vocrit::moonshine
