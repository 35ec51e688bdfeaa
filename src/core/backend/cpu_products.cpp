// Large matrix products on the CPU backend through a product of our own choosing, and one-row
// products through the one-row kernel, both behind each CPU backend's product hook: the pool's
// threads take blocks of weight rows and every block is one single-threaded call, so no second
// thread pool ever competes with ggml's.
//
// Three choices for the large products, in this order:
//  - the platform BLAS (OpenBLAS capped at one thread, Accelerate on Apple), single-precision
//    weights only: VOCRIT_BLAS_PRODUCTS "1" (any value not starting with '0'); on by default
//    with Accelerate only. OpenBLAS is as fast as the kernel it picks for the CPU, and hosts
//    that pin it to an older kernel (OPENBLAS_CORETYPE) make it slower than the rest;
//  - the packed products (packed_products.h): at the AVX-512 width for single-precision,
//    half-float and 8-bit block weights; at the AVX2 width (8 lanes) for half-float and 8-bit
//    block weights with more than kFewRowsMax input rows, where they beat ggml's kernels (those
//    convert each input row to the weight's type first, or widen the 8-bit blocks per dot
//    product); single precision and fewer input rows stay with ggml's there, whose kernels
//    were as fast or faster. On by default; VOCRIT_PACKED_PRODUCTS "0" turns them off;
//  - otherwise ggml's own kernels.
#include "core/backend/cpu_products.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/backend/backend.h"
#include "core/backend/cpu_isa.h"
#include "core/backend/few_row_products.h"
#include "core/backend/packed_products.h"
#include "ggml-cpu.h"
#include "platform/blas.h"

namespace vocrit {
namespace {

// C[j*ldc + i] = sum_l A[i*lda + l] * B[j*ldb + l]: row-major C (n x m) = B (n x k) * A^T.
// A BLAS refuses input rows that overlap (ldb below k: a convolution's neighbouring columns
// read in place) and computes nothing; they are laid out one after another first.
void blas_weight_rows(ggml_type, int64_t m, int64_t n, int64_t k, const void * a, size_t a_row_bytes, const float * b,
                      int64_t ldb, float * c, int64_t ldc) {
    if (ldb < k) {
        thread_local std::vector<float> rows;
        rows.resize(static_cast<size_t>(n * k));
        for (int64_t j = 0; j < n; ++j) std::copy(b + j * ldb, b + j * ldb + k, rows.begin() + j * k);
        b = rows.data();
        ldb = k;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(m), static_cast<int>(k),
                1.0f, b, static_cast<int>(ldb), static_cast<const float *>(a),
                static_cast<int>(a_row_bytes / sizeof(float)), 0.0f, c, static_cast<int>(ldc));
}

void packed_weight_rows(ggml_type type, int64_t m, int64_t n, int64_t k, const void * a, size_t a_row_bytes,
                        const float * b, int64_t ldb, float * c, int64_t ldc) {
    const weight_form form = type == GGML_TYPE_F16 ? weight_form::f16
                             : type == GGML_TYPE_Q8_0 ? weight_form::q8_0
                                                      : weight_form::f32;
    packed_product(form, m, n, k, a, a_row_bytes, b, ldb, c, ldc);
}

constexpr uint32_t type_bit(ggml_type t) { return 1u << static_cast<unsigned>(t); }

// The most multiply-adds one block of a large product takes (a few milliseconds on a core), the
// most sums it writes (4 MB: a short product over many rows, a convolution's first channels over
// every position, is as long as its output is new memory), and the fewest input rows a block is
// cut to for either (the weight rows it packs pay for themselves).
constexpr int64_t k_block_macs = int64_t{1} << 28;
constexpr int64_t k_block_sums = int64_t{1} << 20;
constexpr int64_t k_min_block_cols = 512;

// The weight-row blocks of a large product: about four per thread, at least 32 rows, a multiple
// of 32; one block on one thread (nothing to balance, and the product prepares its input once).
int64_t large_block_rows(int64_t rows, int nth) {
    const int64_t r = nth <= 1 ? rows : (rows + 4 * nth - 1) / (4 * nth);
    return r < 32 ? 32 : (r + 31) / 32 * 32;
}

}  // namespace

bool blas_products_wanted() {
    if (env::str("VOCRIT_BLAS_PRODUCTS") != nullptr) {
        return env::flag("VOCRIT_BLAS_PRODUCTS");
    }
#if defined(__APPLE__)
    return true;
#else
    return false;
#endif
}

bool packed_products_wanted() {
    if (!packed_products_8_lanes_available()) {
        return false;
    }
    return env::str("VOCRIT_PACKED_PRODUCTS") == nullptr || env::flag("VOCRIT_PACKED_PRODUCTS");
}

const cpu_products & cpu_products_wanted() {
    // One constant object per choice: a backend's hook keeps a pointer to it.
    static const cpu_products blas{&blas_weight_rows, type_bit(GGML_TYPE_F32), one_row_kernel_available()};
    static const cpu_products packed{&packed_weight_rows,
                                     type_bit(GGML_TYPE_F32) | type_bit(GGML_TYPE_F16) | type_bit(GGML_TYPE_Q8_0),
                                     one_row_kernel_available()};
    static const cpu_products packed_8_lanes{&packed_weight_rows, type_bit(GGML_TYPE_F16) | type_bit(GGML_TYPE_Q8_0),
                                             one_row_kernel_available(), kFewRowsMax + 1, 16};
    static const cpu_products built_in{nullptr, 0, one_row_kernel_available()};
    if (blas_products_wanted()) {
        return blas;
    }
    if (!packed_products_wanted()) {
        return built_in;
    }
    return kernel_isa_has(cpu_isa::avx512) ? packed : packed_8_lanes;
}

bool large_product_fits(const cpu_products & products, const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    if (products.large == nullptr || static_cast<unsigned>(src0->type) >= 32 ||
        ((products.types >> src0->type) & 1u) == 0 || src1->type != GGML_TYPE_F32 || dst->type != GGML_TYPE_F32) {
        return false;
    }
    const int64_t k = src0->ne[0], m = src0->ne[1], n = src1->ne[1];
    if (k < 8 || m < 32 || n < 2 || n < products.min_rows || k * m * n < (int64_t{1} << 18)) {
        return false;
    }
    const size_t fs = sizeof(float);
    // Rows of the weight whole blocks of its type; input and result rows contiguous floats.
    return src0->nb[0] == ggml_type_size(src0->type) && k % ggml_blck_size(src0->type) == 0 && src1->nb[0] == fs &&
           dst->nb[0] == fs && src1->nb[1] % fs == 0 && dst->nb[1] % fs == 0 && src1->nb[2] % fs == 0 &&
           dst->nb[2] % fs == 0 && src1->nb[3] % fs == 0 && dst->nb[3] % fs == 0 && src1->ne[2] % src0->ne[2] == 0 &&
           src1->ne[3] % src0->ne[3] == 0;
}

void large_product(const cpu_products & products, const ggml_tensor * dst, int ith, int nth, large_block_done done,
                   void * done_ctx) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t fs = sizeof(float);

    // Blocks of `rows` over the first `head` rows, then blocks of the panel's rows to the end.
    const int64_t tail = nth > 1 ? std::min(ne01, 2 * nth * products.panel_rows) : 0;
    const int64_t head = ne01 - tail;
    const int64_t rows = large_block_rows(head, nth);
    const int64_t head_blocks = (head + rows - 1) / rows;
    // On one thread with work to do after each block, blocks of 128 input rows (the last one
    // takes the rest), so that a block's sums are still in cache then: a whole product's would
    // have gone to memory by then. Otherwise blocks of no more than k_block_macs multiply-adds and
    // k_block_sums sums, where the input has enough rows for blocks of k_min_block_cols: an
    // aborted graph's threads take no block after the one they are in (ggml_cpu_custom_next_unit),
    // and a block over all of an hour's frames would take seconds. Every block holds at least 128
    // rows, as the whole product does: the product may sum a few rows another way (the same sums
    // whatever the blocks otherwise).
    int64_t cols = ne11;
    if (nth == 1 && done != nullptr) {
        cols = 128;
    } else {
        const int64_t block_rows = std::max(std::min(rows, head), std::min(products.panel_rows, ne01));
        const int64_t by_macs = k_block_macs / std::max<int64_t>(1, block_rows * ne00);
        const int64_t by_sums = k_block_sums / std::max<int64_t>(1, block_rows);
        const int64_t bounded = std::max(k_min_block_cols, std::min(by_macs, by_sums) / 128 * 128);
        if (ne11 >= 2 * bounded) cols = bounded;
    }
    const int64_t col_blocks = std::max<int64_t>(1, ne11 / cols);
    const int64_t row_blocks = head_blocks + (tail + products.panel_rows - 1) / products.panel_rows;
    const int64_t blocks_per_mat = row_blocks * col_blocks;
    const int64_t n_blocks = blocks_per_mat * ne12 * ne13;
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    for (int64_t job = ith; job < n_blocks; job = ggml_cpu_custom_next_unit(static_cast<int>(job))) {
        const int64_t mat = job / blocks_per_mat;
        const int64_t i12 = mat % ne12;
        const int64_t i13 = mat / ne12;
        const int64_t rb = job % row_blocks;
        const bool in_head = rb < head_blocks;
        const int64_t i0 = in_head ? rb * rows : head + (rb - head_blocks) * products.panel_rows;
        const int64_t m = in_head ? std::min(rows, head - i0) : std::min(products.panel_rows, ne01 - i0);
        const int64_t jb = (job % blocks_per_mat) / row_blocks;
        const int64_t j0 = jb * cols;
        const int64_t n = jb == col_blocks - 1 ? ne11 - j0 : cols;
        const char * a = static_cast<const char *>(src0->data) + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3] +
                         i0 * src0->nb[1];
        const char * b = static_cast<const char *>(src1->data) + i12 * src1->nb[2] + i13 * src1->nb[3] +
                         j0 * src1->nb[1];
        char * c = static_cast<char *>(dst->data) + i12 * dst->nb[2] + i13 * dst->nb[3] + i0 * dst->nb[0] +
                   j0 * dst->nb[1];
        products.large(src0->type, m, n, ne00, a, src0->nb[1], reinterpret_cast<const float *>(b),
                       static_cast<int64_t>(src1->nb[1] / fs), reinterpret_cast<float *>(c),
                       static_cast<int64_t>(dst->nb[1] / fs));
        if (done != nullptr) {
            done(done_ctx, i0, i0 + m, j0, j0 + n);
        }
    }
}

bool cpu_product_hook(void * user_data, ggml_tensor * dst, int ith, int nth) {
    const cpu_products & products = *static_cast<const cpu_products *>(user_data);
    // A product of a Hadamard transform has ggml's own kernel.
    int32_t hint = 0;
    std::memcpy(&hint, reinterpret_cast<const char *>(dst->op_params) + sizeof(int32_t), sizeof hint);
    if (hint == GGML_HINT_SRC0_IS_HADAMARD) {
        return false;
    }
    if (large_product_fits(products, dst)) {
        large_product(products, dst, ith, nth);
        return true;
    }
    if (products.one_row && one_row_product_fits(dst)) {
        one_row_product(dst, nullptr, ith, nth);
        return true;
    }
    return false;
}

void install_cpu_products(ggml_backend_t cpu) {
    if (cpu == nullptr) {
        return;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(cpu);
    if (dev == nullptr || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) {
        return;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    using set_hook_t = void (*)(ggml_backend_t, ggml_cpu_mul_mat_hook_t, void *);
    auto set_hook = reg != nullptr ? reinterpret_cast<set_hook_t>(
                                         ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_mul_mat_hook"))
                                   : nullptr;
    if (set_hook == nullptr) {
        return;
    }
    set_hook(cpu, &cpu_product_hook, const_cast<cpu_products *>(&cpu_products_wanted()));
}

ggml_backend_t init_cpu_backend() {
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    install_cpu_products(cpu);
    return cpu;
}

}  // namespace vocrit
