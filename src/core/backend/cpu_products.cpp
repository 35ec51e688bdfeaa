// Large F32 matrix products on the CPU backend through the platform BLAS (OpenBLAS capped at
// one thread, Accelerate on Apple): ggml's pool hands each thread blocks of weight rows and
// every block is one single-threaded sgemm, so the two thread pools never compete.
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

void install_cpu_products(ggml_backend_t cpu) {
    if (cpu == nullptr || env::flag("VOCRIT_NO_BLAS_PRODUCTS")) {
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
