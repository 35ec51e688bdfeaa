// The registry of architecture records, searched by the model file's architecture name.
#pragma once

#include "core/model/arch.h"

namespace vocrit {

// Exact, case-sensitive search in the fixed order; null for a null or unknown name.
const Arch * find_arch(const char * name);

}  // namespace vocrit
