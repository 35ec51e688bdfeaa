// Helpers the hyper-parameter readers share: refusing a model file with a logged reason, and
// reading a list of required unsigned keys in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit {

// Logs the formatted reason as an error and returns 4 (the model file is refused).
vocrit_status reject_hparams(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// One required key and where its value goes.
struct RequiredU32 {
    const char * key;
    int32_t * out;
};

// Reads every key in order with read_required_u32_kv (tag names the model in its messages);
// stops at the first that fails and returns its status.
vocrit_status read_required_u32s(const gguf_context * g, const char * tag, const RequiredU32 * keys, size_t n);
vocrit_status read_required_u32s(const gguf_context * g, const char * tag, std::initializer_list<RequiredU32> keys);

}  // namespace vocrit
