// Packing of each layer's feed-forward gate and up projections into one [gate; up] matrix, so
// that one product feeds the fused SwiGLU.
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "nn/fused_rows.h"
#include "vocrit.h"

namespace vocrit::causal_lm {

struct GateUpEntry {
    ggml_tensor * gate = nullptr;   // [hidden, intermediate]
    ggml_tensor * up = nullptr;     // [hidden, intermediate], same type as gate
    ggml_tensor ** dest = nullptr;  // receives the packed [hidden, 2 * intermediate] tensor
};

// Owns every packed tensor of a model.
using PackedGateUpHandles = nn::WeightHandles;

// Makes one packed tensor per entry in a new weight buffer on the backend, copies the gate's
// rows and then the up's rows into it and stores it through the entry's dest. Returns 0,
// 4 (bad arguments, a null member, a type or size mismatch) or 7 (allocation), logged with
// `tag`. On failure nothing is kept: `out` stays empty and no dest is left pointing at a
// released tensor.
vocrit_status pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                           const std::vector<GateUpEntry> & entries, PackedGateUpHandles & out,
                           const char * tag);

}  // namespace vocrit::causal_lm
