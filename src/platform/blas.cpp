// OpenBLAS starts one thread per core and would use them all inside every product. The engine
// already spreads its host work over its own workers and ggml keeps a pool of its own, so the
// BLAS calls run on the calling thread: capped once, when the program starts.
//
// Capping the count is not enough. The threaded build starts its pool as it is loaded, before any
// code of ours runs, and every pool thread then spins on sched_yield for about a tenth of a second
// waiting for work that never comes: seven threads on an eight-core host, through a fresh process's
// first request, taking cores from the engine's own threads (and more so when other programs hold
// cores already). Once the count is one no product wakes that pool, so it is stopped here; a build
// without a pool (serial, OpenMP) has no such entry point and is left as it is.
#include "platform/blas.h"

#if !defined(__APPLE__)

extern "C" {
// The threaded build's pool shutdown (what it runs itself before a fork); absent from other builds.
int blas_thread_shutdown_(void) __attribute__((weak));
}

namespace {

int cap_openblas_threads() {
    openblas_set_num_threads(1);
    if (blas_thread_shutdown_ != nullptr) {
        blas_thread_shutdown_();
    }
    return 1;
}

}  // namespace

// Kept by the linker through the library's link options (nothing else references it).
extern "C" {
extern const int vocrit_platform_blas_threads;
const int vocrit_platform_blas_threads = cap_openblas_threads();
}

#endif
