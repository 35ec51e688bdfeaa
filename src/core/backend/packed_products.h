// Matrix products of a weight with an input on one thread, with the weight's rows repacked into
// register-sized panels on the way in (or, for calls over many weight rows, the input
// transposed once instead; weights stored as half floats or 8-bit blocks are widened to single
// precision on the way): the form of the product the encoders spend most of their time in, for
// CPUs whose vector units the general kernels leave half idle.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vocrit {

// How a weight row is stored.
enum class weight_form { f32, f16, q8_0 };

// Whether the packed products run at the AVX-512 width (kernel_isa(); the kernels that share
// its loads ask this too).
bool packed_products_available();

// Whether they run at all: at the AVX-512 width, or in 8 lanes at the AVX2 width (there with no
// few-row product: every call takes the panel form).
bool packed_products_8_lanes_available();

// C[j*ldc + i] = sum_l W(i, l) * B[j*ldb + l] for i < m, j < n, l < k: row i of the weight
// starts at a + i*a_row_bytes and holds k values of the given form (q8_0: k a multiple of 32).
// At the AVX-512 width, up to kFewRowsMax input rows go through few_row_product. Only call when
// packed_products_8_lanes_available().
void packed_product(weight_form form, int64_t m, int64_t n, int64_t k, const void * a, size_t a_row_bytes,
                    const float * b, int64_t ldb, float * c, int64_t ldc);

}  // namespace vocrit
