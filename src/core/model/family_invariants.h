// Capabilities that a family of models announces whatever its file says.
#pragma once

struct vocrit_model;

namespace vocrit::transducer_family {

// The frame-based transducer and CTC recognisers (parakeet, gigaam): 16 kHz input, token
// timestamps, no translation, and feature bit 3.
void apply_family_invariants(vocrit_model & model);

}  // namespace vocrit::transducer_family

namespace vocrit::untimed_family {

// Recognisers that give no timestamps and do not translate (canary_qwen, granite_nar):
// 16 kHz input, timestamp granularity 0, no translation, and feature bit 3. Nothing else of
// the capability record is touched.
void apply_family_invariants(vocrit_model & model);

}  // namespace vocrit::untimed_family
