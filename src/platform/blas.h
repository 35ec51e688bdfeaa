// Single-precision BLAS (cblas_sgemm, cblas_sgemv): Accelerate on Apple, OpenBLAS elsewhere.
#pragma once

#if defined(__APPLE__)
#include <Accelerate/Accelerate.h>
#else
#include <cblas.h>
#endif
