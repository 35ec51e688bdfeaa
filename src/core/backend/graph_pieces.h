// Where a long graph is cut into pieces, so that its thread count can change between them
// (piece_policy.h): after enough work for a few milliseconds on the piece's threads, counted
// from the nodes' shapes alone.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit {

// A node's work in multiply-adds or element steps, plus one barrier's worth: a product counts its
// multiply-adds, an attention its score and value passes, a custom node (the engine's fused
// products and attentions) its result times its widest operand row, anything else its elements.
int64_t node_work(const ggml_tensor * node);

// The work of one piece for each of its threads: a few milliseconds on one core.
constexpr int64_t k_piece_work_per_thread = int64_t{1} << 25;

// The index one past the last node of the piece that starts at `i_first`: the first node at which
// the piece's work reaches `work` (at least one node), or the graph's end.
int piece_end(const ggml_cgraph * graph, int i_first, int64_t work);

}  // namespace vocrit
