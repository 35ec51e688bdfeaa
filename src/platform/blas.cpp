// OpenBLAS starts one thread per core and would use them all inside every product. The engine
// already spreads its host work over its own workers and ggml keeps a pool of its own, so the
// BLAS calls run on the calling thread: capped once, when the program starts.
#include "platform/blas.h"

#if !defined(__APPLE__)

namespace {

int cap_openblas_threads() {
    openblas_set_num_threads(1);
    return 1;
}

}  // namespace

// Kept by the linker through the library's link options (nothing else references it).
extern "C" {
extern const int vocrit_platform_blas_threads;
const int vocrit_platform_blas_threads = cap_openblas_threads();
}

#endif
