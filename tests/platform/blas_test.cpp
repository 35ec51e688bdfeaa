// The BLAS layer: the row-major transposed product the Mel projection uses, the matrix-vector
// product, and OpenBLAS kept to the calling thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "platform/blas.h"
#include "support/random_floats.h"

namespace {

using vocrit::testing::random_floats;

TEST(Blas, RowMajorProductWithTransposedRightFactor) {
    const int M = 7, N = 13, K = 29;
    const auto A = random_floats((size_t) M * K, 1);
    const auto B = random_floats((size_t) N * K, 2);  // N × K, used transposed
    std::vector<float> C((size_t) M * N, 5.0f);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, A.data(), K, B.data(), K, 0.0f, C.data(), N);
    for (int i = 0; i < M; ++i) {
        for (int j = 0; j < N; ++j) {
            double ref = 0.0;
            for (int k = 0; k < K; ++k) {
                ref += (double) A[i * K + k] * B[j * K + k];
            }
            EXPECT_NEAR(C[i * N + j], ref, 1e-4);
        }
    }
}

TEST(Blas, MatrixVectorProduct) {
    const int M = 11, N = 17;
    const auto A = random_floats((size_t) M * N, 3);
    const auto x = random_floats((size_t) N, 4);
    std::vector<float> y(M, 1.0f);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, M, N, 2.0f, A.data(), N, x.data(), 1, 0.5f, y.data(), 1);
    for (int i = 0; i < M; ++i) {
        double ref = 0.5;
        for (int j = 0; j < N; ++j) {
            ref += 2.0 * A[i * N + j] * x[j];
        }
        EXPECT_NEAR(y[i], ref, 1e-4);
    }
}

#if !defined(__APPLE__)
int threads_of_this_process() {
    int n = 0;
    for ([[maybe_unused]] const auto & entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

TEST(Blas, OpenBlasRunsOnTheCallingThreadOnly) {
    EXPECT_EQ(openblas_get_num_threads(), 1);
    // The threaded build's pool, started as the library loads, must be gone before the first
    // product (its threads would spin for a tenth of a second on the cores the engine's own
    // threads want), and a product large enough to be split must not bring it back.
    EXPECT_EQ(threads_of_this_process(), 1);
    const int n = 256;
    const auto A = random_floats((size_t) n * n, 5);
    std::vector<float> C((size_t) n * n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, A.data(), n, A.data(), n, 0.0f, C.data(), n);
    EXPECT_EQ(threads_of_this_process(), 1);
}
#endif

}  // namespace
