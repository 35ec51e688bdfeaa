// Large F32 matrix products on the CPU backend through the platform BLAS (OpenBLAS capped at
// one thread, Accelerate on Apple): ggml's pool hands each thread blocks of weight rows and
// every block is one single-threaded sgemm, so the two thread pools never compete.
//
// On by default with Accelerate only. OpenBLAS is as fast as the kernel it picks for the CPU:
// with its native AVX-512 kernel it beats ggml's F32 kernels by about a quarter on a whole
// encoder, but hosts that pin it to an older kernel (OPENBLAS_CORETYPE, set where old builds
// miscompute on new processors) make it a fifth slower than ggml's own. VOCRIT_BLAS_PRODUCTS
// decides where it is set: "1" (and any value not starting with '0') on, "0" off.
#include "core/backend/backend.h"
#include "ggml-cpu.h"
#include "platform/blas.h"

namespace vocrit {
namespace {

// C[j*ldc + i] = sum_l A[i*lda + l] * B[j*ldb + l]: row-major C (n x m) = B (n x k) * A^T.
void blas_weight_rows(int64_t m, int64_t n, int64_t k, const float * a, int64_t lda, const float * b, int64_t ldb,
                      float * c, int64_t ldc) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(m), static_cast<int>(k),
                1.0f, b, static_cast<int>(ldb), a, static_cast<int>(lda), 0.0f, c, static_cast<int>(ldc));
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

void install_cpu_products(ggml_backend_t cpu) {
    if (cpu == nullptr || !blas_products_wanted()) {
        return;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(cpu);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    using set_sgemm_t = void (*)(ggml_cpu_sgemm_t);
    auto set_sgemm = reg != nullptr
                         ? reinterpret_cast<set_sgemm_t>(ggml_backend_reg_get_proc_address(reg, "ggml_cpu_set_sgemm"))
                         : nullptr;
    if (set_sgemm != nullptr) {
        set_sgemm(&blas_weight_rows);
    }
}

}  // namespace vocrit
