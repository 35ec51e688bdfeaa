// The tail of a convolution module over one new frame, as one CPU node: the GLU of the first
// pointwise product's 2C values, the depthwise convolution of each channel's cached values and
// its new one, the depthwise bias, the folded batch norm's scale and shift, and SiLU, with the
// channel's cache shifted by one and the new value written behind. A stream's chunk of one
// frame otherwise meets a barrier at each of eight nodes that do a few thousand operations in
// all; here the threads take blocks of channels and meet none.
//
// The node gives the separate nodes' bits: ggml's sigmoid, product, depthwise sum (in tap
// order, each tap fused or not as ggml's compiled kernel adds it, which the node asks that kernel
// when it is built), additions and SiLU, each rounded as the node rounds it. Where it does not
// apply (another backend, a type or layout it does not take) conv_tail gives null and the caller
// builds the nodes.
#pragma once

#include <cstdint>

#include "core/backend/fused_linear.h"
#include "ggml.h"

namespace vocrit {

// What the node reads besides the product.
struct conv_tail_parts {
    // [left, C] F32: each channel's last `left` GLU values, oldest first (channel-major). The node
    // rewrites it in place: the oldest value dropped, the new one last.
    ggml_tensor * cache = nullptr;
    // The depthwise kernel, K = left + 1 taps per channel, taps first (K * C values), F32 or F16.
    ggml_tensor * kernel = nullptr;
    ggml_tensor * bias = nullptr;   // [C] F32, optional: added after the convolution
    ggml_tensor * scale = nullptr;  // [C] F32: the batch norm's scale ...
    ggml_tensor * shift = nullptr;  // [C] F32: ... and shift, after the bias
    // The graph runs on the CPU backend. Otherwise the cache's buffer says (as fused_linear
    // reads a weight's).
    bool cpu = false;
};

// Whether the node takes `y`, the first pointwise product of one frame ([2C] F32 in one row:
// the C values, then their C gates), with these parts (at most 63 cached values a channel).
bool conv_tail_applies(const ggml_tensor * y, const conv_tail_parts & parts);

// The node: the tail's output [1, C] F32 (one value per channel, the layout of the depthwise
// node's [T, C] output), the cache rewritten as it runs. Null where conv_tail_applies says no
// or ggml's kernel cannot be asked how it sums (a kernel of more than 64 taps).
ggml_tensor * conv_tail(ggml_context * ctx, ggml_tensor * y, const conv_tail_parts & parts);

// The first pointwise product of one frame and the tail after it as one node: fused_linear(w1,
// x, pw1) with its layer norm (pw1.norm_w) and at most its bias (pw1.adds[0], added after the
// sums), then conv_tail over that product, to the bit. A thread takes a block of channels and
// computes their values' and their gates' product rows, adds the bias and runs the tail over
// those channels while the sums are in its cache: the chunk meets no barrier between the product
// and the tail, and the 2C product row is never written. Null where the two nodes would not
// both be built as fused nodes over these operands, or past what a thread keeps on its stack
// (a product row of more than kConvProductTailMaxRow values, or a kernel of more than 32 taps),
// and unless the tail's scale and shift are the two rows of one [C, 2] tensor (a node takes at
// most nine operands); the caller then builds the two.
ggml_tensor * conv_product_tail(ggml_context * ctx, ggml_tensor * w1, ggml_tensor * x, const linear_parts & pw1,
                                const conv_tail_parts & tail);

// The longest product row (2C) conv_product_tail takes.
constexpr int64_t kConvProductTailMaxRow = 4096;

}  // namespace vocrit
