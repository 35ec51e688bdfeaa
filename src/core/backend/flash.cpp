// Environment overrides of the flash-attention switches, and where flash attention pays.
#include "core/backend/backend.h"

#include <cstring>

namespace vocrit::flash {

void apply_env_overrides(bool & first, bool & second) {
    if (env::flag("VOCRIT_NO_FLASH")) {
        first = false;
        second = false;
    }
    if (env::flag("VOCRIT_FORCE_FLASH")) {
        first = true;
        second = true;
    }
}

bool pays_for_scores(const char * backend_name, int64_t score_elements) {
    const bool cpu = backend_name == nullptr || *backend_name == '\0' || std::strstr(backend_name, "CPU") != nullptr;
    return !cpu || score_elements > kCpuPlainScoreElements;
}

}  // namespace vocrit::flash
