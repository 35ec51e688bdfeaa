// Capabilities that a family of models announces whatever its file says.
#pragma once

struct vocrit_model;

namespace vocrit::transducer_family {

// The frame-based transducer and CTC recognisers (parakeet, gigaam): 16 kHz input, token
// timestamps, no translation, and feature bit 3.
void apply_family_invariants(vocrit_model & model);

}  // namespace vocrit::transducer_family
