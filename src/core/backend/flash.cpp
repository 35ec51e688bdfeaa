// Environment overrides of the flash-attention switches.
#include "core/backend/backend.h"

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

}  // namespace vocrit::flash
