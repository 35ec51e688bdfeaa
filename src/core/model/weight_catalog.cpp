/*
 * Turns catalogue entries, each a printf-style name with extents and a type list, into checked
 * tensor lookups. The layer helpers differ only in the type list they hand to pair, which adds the
 * weight and bias suffixes and calls get for each. The ok flag is shared by these lookups and
 * stays false after the first failure, so a builder can run through its whole catalogue and test
 * ok once at the end.
 */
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

void Catalog::pair(const std::vector<ggml_type> & types, ggml_tensor *& w, ggml_tensor *& b,
                   const std::vector<int64_t> & ne, const char * stem, int index) {
    char fmt[128];
    // A block index in the stem survives this step, because the stem is an argument and not the
    // format: "enc.%d.ff" becomes "enc.%d.ff.weight", and get then makes "enc.3.ff.weight" for
    // index 3.
    std::snprintf(fmt, sizeof fmt, "%s.weight", stem);
    w = get(types, ne, fmt, index);
    std::snprintf(fmt, sizeof fmt, "%s.bias", stem);
    // Extents {512, 2048} ask for a bias of {2048}. An empty ne has already failed in the weight
    // lookup, so the 0 is never compared.
    b = get(vector_types(), {ne.empty() ? 0 : ne.back()}, fmt, index);
}

void Catalog::linear(ggml_tensor *& w, ggml_tensor *& b, const std::vector<int64_t> & ne, const char * stem,
                     int index) {
    pair(matrix_types(), w, b, ne, stem, index);
}

void Catalog::conv(ggml_tensor *& w, ggml_tensor *& b, const std::vector<int64_t> & ne, const char * stem, int index) {
    pair(kernel_types(), w, b, ne, stem, index);
}

void Catalog::norm(ggml_tensor *& w, ggml_tensor *& b, int64_t n, const char * stem, int index) {
    pair(vector_types(), w, b, {n}, stem, index);
}

}  // namespace vocrit::weights
