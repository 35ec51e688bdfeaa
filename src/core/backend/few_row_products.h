// Products of a weight with a few input rows (the prompt of a decoder, a handful of streams):
// each weight row is read once, as it lies, and multiplied with every input row while it is in
// registers. The packed products' panel form would transpose each weight panel for only those
// few rows, which costs more than the products themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/backend/packed_products.h"

namespace vocrit {

// Input-row counts up to this go through few_row_product (see packed_product).
constexpr int64_t kFewRowsMax = 16;

// C[j*ldc + i] = sum_l W(i, l) * B[j*ldb + l] for i < m, j < n (n <= kFewRowsMax), l < k, with
// the weight as in packed_product. Each result is sixteen lane-wise chains over the columns,
// added up in a fixed order at the end: it depends on its own weight row and input row only,
// not on m or on which rows share a call. Only call when packed_products_available().
void few_row_product(weight_form form, int64_t m, int64_t n, int64_t k, const void * a, size_t a_row_bytes,
                     const float * b, int64_t ldb, float * c, int64_t ldc);

}  // namespace vocrit
