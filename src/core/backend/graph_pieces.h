// Where a long graph is cut into pieces, so that its thread count can change between them
// (piece_policy.h): after enough work for a few milliseconds on the piece's threads, counted
// from the nodes' shapes alone.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit {

// A node's work in multiply-adds or element steps: a product counts its multiply-adds, an
// attention its score and value passes, a custom node (the engine's fused products and
// attentions) its result times its widest operand row, anything else its elements.
int64_t node_work(const ggml_tensor * node);

// A barrier, in the same units: what every thread of a piece spends at each node, however little
// the node holds (a few microseconds on an idle host), weighted up so that a piece of many small
// nodes, each of whose barriers waits a scheduler slice for a thread off its core, ends sooner.
constexpr int64_t k_barrier_work = int64_t{1} << 19;

// The budget of a piece when nothing is known of the host yet: a graph's first nodes tell
// whether a thread shares its core before the rest of the graph pays for it.
constexpr int64_t k_first_piece_work_per_thread = int64_t{1} << 22;

// The work of one piece for each of its threads: a few milliseconds on one core.
constexpr int64_t k_piece_work_per_thread = int64_t{1} << 25;

// The work below which a thread more does not pay for its wake-up and its barriers: a piece, and
// a few-row graph, wakes threads_for_items(n, work, k_work_per_thread) of its n threads
// (core/exec/threads.h).
constexpr int64_t k_work_per_thread = int64_t{1} << 21;

// The work below which a thread the backend's pool has yet to start does not pay for its start:
// hundreds of microseconds of the caller's time to make it, then as long again or more before it
// runs (about a millisecond in all on a virtual machine, whose cores sleep until woken), about as
// long as one core takes for this much work. A backend's first long graph starts
// threads_for_items(n, work, k_start_work_per_thread) of its n pool threads, and the pool starts
// the rest once its long graphs' work reaches n times this (a stream's chunks, a batch).
constexpr int64_t k_start_work_per_thread = int64_t{1} << 26;

// The work of a whole graph, its nodes' work summed; the sum stops once it reaches `enough` (what
// a caller needs to know is often only whether the graph holds that much).
int64_t graph_work(const ggml_cgraph * graph, int64_t enough = INT64_MAX);

struct Piece {
    int end = 0;        // one past its last node
    int64_t work = 0;   // its nodes' work, summed
};

// The piece that starts at `i_first` on `n_threads` threads: up to the first node at which each
// thread's share of the work and the barriers reaches `budget` (at least one node), or the
// graph's end.
Piece next_piece(const ggml_cgraph * graph, int i_first, int n_threads, int64_t budget = k_piece_work_per_thread);

}  // namespace vocrit
