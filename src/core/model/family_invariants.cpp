/*
 * Overwrites capability fields with fixed values, so a call made after the file's keys are read
 * overrides them, while the feature bit is OR-ed in and leaves the other bits alone.
 */
#include "core/model/family_invariants.h"

#include <cstdint>

#include "core/model/model.h"

namespace vocrit::transducer_family {

void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 4;  // token
    model.caps.translate = false;
    model.features |= uint64_t{1} << 3;
}

}  // namespace vocrit::transducer_family

namespace vocrit::untimed_family {

void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 0;  // none
    model.caps.translate = false;
    model.features |= uint64_t{1} << 3;
}

}  // namespace vocrit::untimed_family
