// Weight products shared by the graph builders.
#pragma once

#include "ggml.h"

namespace vocrit::nn {

// w·x (ggml_mul_mat(w, x)); when w is F16 the product node asks for 32-bit accumulation,
// so that long reductions over half-precision weights keep their accuracy.
ggml_tensor * mul_mat_f32acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

}  // namespace vocrit::nn
