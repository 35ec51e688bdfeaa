// Attention of a few queries over a long cache (a decoder prompt's cross-attention over an
// encoder's positions) as one CPU node: per head, the scores of every query against every cached
// key, their softmax and the weighted sum of the values, with each key and value row read once
// for all the queries and widened from half floats once. ggml's forms either go through every
// position once per query (the fused kernel) or need three nodes whose outer product widens a
// half-float cache value by value for each query.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit {

// Queries one node takes at most (more stay on the graph forms).
constexpr int64_t kFewQueriesMax = 16;

// Whether few_query_attention can run here (x86-64 with AVX2 or wider, as kernel_isa allows: a
// 16-lane node at AVX-512, an 8-lane one at AVX2) and takes these operands: q F32 [hd, H, n_q] with rows along hd contiguous, n_q <= kFewQueriesMax; k and v
// [hd, n_kv, H], both F32 or both F16, each row of hd values contiguous (any position and head
// strides: views of a cache as it lies); mask null or F32/F16 with n_kv values per query row;
// hd at most 128. Check before building the node.
bool few_query_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v,
                              const ggml_tensor * mask);

// softmax(scale * q.k + mask) . v per head and query: F32 [hd * H, n_q], query j's heads side by
// side (the layout of the other attention forms after their reshape). A CPU-backend node only.
// Each (head, group of queries) is summed by one thread in a fixed order, so the result does not
// depend on the thread count. Masked positions (-inf) weigh exactly zero.
ggml_tensor * few_query_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                  ggml_tensor * mask, float scale);

}  // namespace vocrit
