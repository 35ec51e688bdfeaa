// What the encoder and decoder graph builders both make: named inputs and named results.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "nn/graph_input.h"

namespace vocrit::voxtral_realtime {

// A new named graph input of extents n0..n3 (1 for the dimensions it does not use).
inline ggml_tensor * input(ggml_context * ctx, ggml_type type, const char * name, int64_t n0, int64_t n1 = 1,
                           int64_t n2 = 1, int64_t n3 = 1) {
    return nn::graph_input(ctx, type, n0, n1, n2, n3, name);
}

inline ggml_tensor * named(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return t;
}

}  // namespace vocrit::voxtral_realtime
