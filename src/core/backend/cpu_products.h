// The engine's matrix products on the CPU backend, as ggml's product hook reaches them (one hook
// per CPU backend instance, set by install_cpu_products in backend.h) and as the engine's own
// custom operations reuse them: large products through a single-threaded product over blocks of
// weight rows (the packed products or the platform BLAS), one-row products through the one-row
// kernel (one_row_product.h). Blocks go to the pool's threads from its shared counter
// (ggml_cpu_custom_next_unit), so no barrier of their own and no second thread pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/backend/one_row_product.h"
#include "ggml.h"

namespace vocrit {

// A single-threaded product over weight rows:
// C[j*ldc + i] = sum_l W(i, l) * B[j*ldb + l] for i < m, j < n, l < k, where row i of the weight
// starts at a + i*a_row_bytes and holds k values of type a_type.
using weight_rows_product_fn = void (*)(ggml_type a_type, int64_t m, int64_t n, int64_t k, const void * a,
                                        size_t a_row_bytes, const float * b, int64_t ldb, float * c, int64_t ldc);

// What a CPU backend's product hook computes itself: large products of the weight types in
// `types` (bit 1u << type) with at least `min_rows` input rows through `large` (null: none),
// one-row products when `one_row`. `panel_rows`: the weight rows `large` takes together, the
// smallest block worth a call.
struct cpu_products {
    weight_rows_product_fn large = nullptr;
    uint32_t types = 0;
    bool one_row = false;
    int64_t min_rows = 2;
    int64_t panel_rows = 32;
};

// The choice the switches make (VOCRIT_BLAS_PRODUCTS, VOCRIT_PACKED_PRODUCTS, see backend.h) on
// this CPU; the object lives as long as the process and never changes.
const cpu_products & cpu_products_wanted();

// Whether a MUL_MAT node goes to products.large: large enough (the call and its packing would
// cost more on small ones), products.min_rows input rows or more (one row has its own kernel), F32 input and
// result rows laid out as the product reads and writes them, a weight whose rows are whole blocks
// of a type in products.types.
bool large_product_fits(const cpu_products & products, const ggml_tensor * dst);

// Called by the thread that has just written rows [r0, r1) of input rows [j0, j1) of a 2-D
// product (still in its cache).
using large_block_done = void (*)(void * ctx, int64_t r0, int64_t r1, int64_t j0, int64_t j1);

// The node's product on thread ith of nth, from a product hook or a custom operation's function:
// blocks of weight rows (about four per thread, a multiple of 32 rows; the whole weight on one
// thread), each one call over all of the input's rows, taken with ggml_cpu_custom_next_unit; on
// several threads the last rows go in blocks of products.panel_rows, two per thread, so that the
// threads finish the node close together (the node lasts as long as its slowest thread, and a
// block of a prompt's rows can take a millisecond). With
// `done` (2-D products only) on one thread, blocks of 128 input rows (the last one takes the
// rest), so that a block's sums are still in cache when `done` runs. Only for nodes
// large_product_fits() takes.
void large_product(const cpu_products & products, const ggml_tensor * dst, int ith, int nth,
                   large_block_done done = nullptr, void * done_ctx = nullptr);

// ggml's product hook over a `cpu_products` (user_data): computes a node large_product_fits() or
// one_row_product_fits() takes and answers true; otherwise false (ggml's own kernels).
bool cpu_product_hook(void * user_data, ggml_tensor * dst, int ith, int nth);

}  // namespace vocrit
