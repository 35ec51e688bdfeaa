// Values of a test's tensors in host memory (a context that allocates its tensors' data).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"

namespace test_support {

// Fills t with v: as they are into an F32 tensor, rounded to half floats into an F16 one.
inline void set_host_values(ggml_tensor * t, const std::vector<float> & v) {
    if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t *>(t->data), static_cast<int64_t>(v.size()));
    } else {
        std::memcpy(t->data, v.data(), v.size() * sizeof(float));
    }
}

}  // namespace test_support
