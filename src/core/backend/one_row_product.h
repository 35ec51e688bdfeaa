// The product of a 2-D F16 or F32 weight with one F32 input row (a decoding step's products):
// the input stays in F32 and only the weights are widened (ggml's own kernel rounds the input to
// F16 first, passing a barrier to do so, and widens both sides for every row). Blocks of weight
// rows go to the pool's threads from its shared counter, so a thread that lost its core delays
// one block, not a fixed share. x86-64 with AVX-512F, or AVX2 with F16C and FMA; elsewhere
// ggml's own product runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/backend/packed_products.h"
#include "ggml.h"

namespace vocrit {

// Whether this CPU runs the one-row kernel (checked once).
bool one_row_kernel_available();

// s[r] = sum_i w_r[i] * x[i] for i < n and the `nr` weight rows of the given form (f32 or f16)
// starting at w, `bw` bytes apart. Each sum is two lane-wise chains over alternate vectors, added
// at the end, then the tail in order: the same bits whatever `nr` and wherever the rows start,
// so blocks of any size give the whole product's bits. Only call when one_row_kernel_available().
void one_row_dot(weight_form form, int64_t n, float * s, const char * w, size_t bw, int64_t nr, const float * x);

// one_row_dot on eight lanes (the form CPUs without AVX-512 take), for tests on CPUs that have it.
// Only call when the CPU has AVX2, F16C and FMA.
void one_row_dot_8_lanes(weight_form form, int64_t n, float * s, const char * w, size_t bw, int64_t nr,
                         const float * x);

// Weight rows per block handed out to `nth` threads for a weight of `rows` rows of `row_bytes`
// bytes: about a quarter megabyte, at least two blocks per thread and 16 rows; on one thread the
// whole weight (its streams as long as they can be).
int64_t one_row_block_rows(size_t row_bytes, int64_t rows, int nth);

// Whether a MUL_MAT node takes the one-row product: the kernel available, a 2-D F16 or F32
// weight with packed rows, one contiguous F32 input row, an F32 result.
bool one_row_product_fits(const ggml_tensor * dst);

// Called by the thread that has just written rows [r0, r1) of the product (still in its cache).
using one_row_block_done = void (*)(void * ctx, int64_t r0, int64_t r1);

// The node's product on thread ith of nth, from a product hook or a custom operation's function:
// blocks of one_row_block_rows() taken with ggml_cpu_custom_next_unit (thread ith starts with
// block ith), no barrier of its own. `x` is the input row (null: the node's src[1]); `done`
// (optional) runs after each block. Only for nodes one_row_product_fits() takes.
void one_row_product(const ggml_tensor * dst, const float * x, int ith, int nth, one_row_block_done done = nullptr,
                     void * done_ctx = nullptr);

}  // namespace vocrit
