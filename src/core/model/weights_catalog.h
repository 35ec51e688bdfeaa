// Tensor-catalogue lookups for the architectures' weight builders: each lookup goes through
// weights::find_tensor, and the first failure stops the catalogue (only it is logged).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vocrit::weights {

// F32, F16, BF16 and the eight quantized types the matrix products accept.
const std::vector<ggml_type> & matrix_types();
// F32, F16.
const std::vector<ggml_type> & kernel_types();
// F32.
const std::vector<ggml_type> & vector_types();

class Catalog {
public:
    Catalog(ggml_context * ctx, const char * tag) : ctx_(ctx), tag_(tag) {}

    // The tensor named by printf(fmt, index), or null (and ok false) once a lookup failed.
    ggml_tensor * get(const std::vector<ggml_type> & types, const std::vector<int64_t> & ne, const char * fmt,
                      int index = -1);
    ggml_tensor * matrix(const std::vector<int64_t> & ne, const char * fmt, int index = -1) {
        return get(matrix_types(), ne, fmt, index);
    }
    ggml_tensor * kernel(const std::vector<int64_t> & ne, const char * fmt, int index = -1) {
        return get(kernel_types(), ne, fmt, index);
    }
    ggml_tensor * vec(const std::vector<int64_t> & ne, const char * fmt, int index = -1) {
        return get(vector_types(), ne, fmt, index);
    }

    bool ok = true;

private:
    ggml_context * ctx_;
    const char * tag_;
};

}  // namespace vocrit::weights
