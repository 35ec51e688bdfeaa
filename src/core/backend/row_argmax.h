// The greedy choice of a decoding step: the position of each logits row's largest value, as two
// CPU nodes. A vocabulary's row (150,000 values and more) is cut into parts that the threads take
// from the pool's shared counter; a second node joins each row's parts. ggml's own node reads a
// row on one thread.
#pragma once

#include "ggml.h"

namespace vocrit {

// I32 [rows]: for each row of logits (F32 [n, rows], rows contiguous), the position of its largest
// value, the last one where several are equal (ggml_argmax's answer, NaN included: a row holding
// a NaN takes ggml's scan). On the CPU (`cpu`: the graph computes there) the two nodes above,
// else, or for other operands, ggml_argmax's node.
ggml_tensor * row_argmax(ggml_context * ctx, ggml_tensor * logits, bool cpu);

}  // namespace vocrit
