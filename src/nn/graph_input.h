// Graph inputs: tensors the host fills before a graph runs, named so that runs and dumps can
// find them.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit::nn {

// Names `t` and marks it as a graph input. Returns it.
inline ggml_tensor * graph_input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// A new named input of extents n0..n3 (1 for the dimensions a tensor does not use).
inline ggml_tensor * graph_input(ggml_context * ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3,
                                 const char * name) {
    return graph_input(ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3), name);
}

}  // namespace vocrit::nn
