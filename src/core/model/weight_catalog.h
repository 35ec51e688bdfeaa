// A model's tensor catalogue looked up entry by entry: each lookup names the tensor (a printf
// format with an optional block index), its extents and its allowed types, and the first
// failure ends the lookups, so only the first mismatch is logged.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vocrit::weights {

// The type lists of the conformer families: "matrix" (F32, F16, BF16 and the quantized types
// Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K), "kernel" (F32, F16), "vector" (F32).
const std::vector<ggml_type> & matrix_types();
const std::vector<ggml_type> & kernel_types();
const std::vector<ggml_type> & vector_types();

class Catalog {
public:
    // `tag` prefixes the lookup's error line (the architecture's name).
    Catalog(ggml_context * ctx, const char * tag) : ctx_(ctx), tag_(tag) {}

    // The tensor, or null (once `ok` is false every later lookup is skipped and gives null).
    // Names are formatted into a 128-byte buffer.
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

    // A layer's "<stem>.weight" and "<stem>.bias" (the stem a format as above): a linear weight
    // (matrix types) or a convolution kernel (kernel types) of extents `ne` with a vector bias
    // of ne's last extent, or a norm's two vectors of n. Weight first, then bias.
    void linear(ggml_tensor *& w, ggml_tensor *& b, const std::vector<int64_t> & ne, const char * stem,
                int index = -1);
    void conv(ggml_tensor *& w, ggml_tensor *& b, const std::vector<int64_t> & ne, const char * stem,
              int index = -1);
    void norm(ggml_tensor *& w, ggml_tensor *& b, int64_t n, const char * stem, int index = -1);

    bool ok = true;

private:
    void pair(const std::vector<ggml_type> & types, ggml_tensor *& w, ggml_tensor *& b,
              const std::vector<int64_t> & ne, const char * stem, int index);

    ggml_context * ctx_;
    const char * tag_;
};

}  // namespace vocrit::weights
