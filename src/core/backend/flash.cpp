// Environment overrides of the flash-attention switches, and where flash attention pays.
#include "core/backend/backend.h"

#include <cstring>

namespace vocrit::flash {

// The force flag is read second, so with both variables set both switches end up true.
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

// On a CPU backend a score count equal to plain_budget still stays with plain attention.
bool pays_for_scores(const char * backend_name, int64_t score_elements, int64_t plain_budget) {
    return !backend_name_is_cpu(backend_name) || score_elements > plain_budget;
}

bool attention_switch(const char * backend_name, int64_t score_elements, bool allowed, int64_t plain_budget) {
    bool use = allowed && pays_for_scores(backend_name, score_elements, plain_budget);
    bool unused = true;
    // Runs last so that VOCRIT_FORCE_FLASH wins even over allowed == false; the second switch is a
    // throwaway.
    apply_env_overrides(use, unused);
    return use;
}

}  // namespace vocrit::flash

namespace vocrit {

// A null or empty name counts as CPU.
bool backend_name_is_cpu(const char * backend_name) {
    return backend_name == nullptr || *backend_name == '\0' || std::strstr(backend_name, "CPU") != nullptr;
}

}  // namespace vocrit
