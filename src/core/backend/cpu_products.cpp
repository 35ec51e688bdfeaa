// Large matrix products on the CPU backend through a product of our own choosing: ggml's pool
// hands each thread blocks of weight rows and every block is one single-threaded call, so no
// second thread pool ever competes with ggml's.
//
// Three choices, in this order:
//  - the platform BLAS (OpenBLAS capped at one thread, Accelerate on Apple), single-precision
//    weights only: VOCRIT_BLAS_PRODUCTS "1" (any value not starting with '0'); on by default
//    with Accelerate only. OpenBLAS is as fast as the kernel it picks for the CPU, and hosts
//    that pin it to an older kernel (OPENBLAS_CORETYPE) make it slower than the rest;
//  - the packed products (packed_products.h) on CPUs with 16-lane vector units, for single-
//    precision, half-float and 8-bit block weights: on by default there; VOCRIT_PACKED_PRODUCTS
//    "0" turns them off;
//  - otherwise ggml's own kernels.
#include "core/backend/backend.h"

#include <algorithm>
#include <vector>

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
    if (!packed_products_available()) {
        return false;
    }
    return env::str("VOCRIT_PACKED_PRODUCTS") == nullptr || env::flag("VOCRIT_PACKED_PRODUCTS");
}

void install_cpu_products(ggml_backend_t cpu) {
    if (cpu == nullptr) {
        return;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(cpu);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    using set_sgemm_t = void (*)(ggml_cpu_sgemm_t, uint32_t);
    auto set_sgemm = reg != nullptr
                         ? reinterpret_cast<set_sgemm_t>(ggml_backend_reg_get_proc_address(reg, "ggml_cpu_set_sgemm"))
                         : nullptr;
    if (set_sgemm == nullptr) {
        return;
    }
    if (blas_products_wanted()) {
        set_sgemm(&blas_weight_rows, type_bit(GGML_TYPE_F32));
    } else if (packed_products_wanted()) {
        set_sgemm(&packed_weight_rows, type_bit(GGML_TYPE_F32) | type_bit(GGML_TYPE_F16) | type_bit(GGML_TYPE_Q8_0));
    } else {
        set_sgemm(nullptr, 0);
    }
}

}  // namespace vocrit
