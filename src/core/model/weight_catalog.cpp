#include "core/model/weight_catalog.h"

#include <cstdio>

#include "core/model/weights.h"

namespace vocrit::weights {

const std::vector<ggml_type> & matrix_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    return t;
}

const std::vector<ggml_type> & kernel_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32, GGML_TYPE_F16};
    return t;
}

const std::vector<ggml_type> & vector_types() {
    static const std::vector<ggml_type> t = {GGML_TYPE_F32};
    return t;
}

ggml_tensor * Catalog::get(const std::vector<ggml_type> & types, const std::vector<int64_t> & ne, const char * fmt,
                           int index) {
    if (!ok) {
        return nullptr;
    }
    char name[128];
    std::snprintf(name, sizeof name, fmt, index);
    ggml_tensor * t = find_tensor(ctx_, name, types, ne, tag_);
    ok = t != nullptr;
    return t;
}

}  // namespace vocrit::weights
