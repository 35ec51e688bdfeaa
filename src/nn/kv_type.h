// The "automatic" key/value type of the attention builders.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit::nn {

// One past the last ggml type of the ggml the engine is built with. It is only a request
// ("let the builder choose") and is never handed to ggml as a type.
constexpr uint32_t kKvTypeAuto = static_cast<uint32_t>(GGML_TYPE_COUNT);

}  // namespace vocrit::nn
