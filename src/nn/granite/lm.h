// The Granite language-model layers as the shared decoder layer (causal_lm) reads them, with
// attention scores scaled by attention_multiplier (not by 1/sqrt(head_dim)) and each residual
// branch scaled by residual_multiplier (see lm_params); their fusion at load.
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "nn/causal_lm/block.h"
#include "nn/causal_lm/gate_up.h"
#include "nn/fused_rows.h"
#include "vocrit.h"

namespace vocrit::granite_common {

struct LmLayer {
    ggml_tensor * attn_norm = nullptr;
    ggml_tensor * ffn_norm = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * o = nullptr;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * down = nullptr;
    // Made at load, optional: q, k and v as one matrix, and [gate; up] as one (the file's
    // tensors are views of them, or gate_up is a packed copy where the two could not be fused).
    ggml_tensor * qkv = nullptr;
    ggml_tensor * gate_up = nullptr;
};

// The fusions of every layer for the load to make before the weights are placed (see
// nn::fuse_rows): q, k and v into one matrix, gate and up into another.
std::vector<nn::RowFusion> lm_fusions(std::vector<LmLayer> & layers);

// After the upload: drops the fusions a later step broke (see nn::drop_stale) and packs gate and
// up into one matrix where they are apart (see nn::pack_unfused_gate_up), so that every layer has
// gate_up. pack_gate_up's status.
vocrit_status pack_unfused_gate_up(ggml_backend_t backend, int hidden, int intermediate, std::vector<LmLayer> & layers,
                                   causal_lm::PackedGateUpHandles & out, const char * tag);

// The shared layer builders' view of a layer. With `packed_ffn` false the feed-forward reads
// gate and up by two products (the prompt pass, the non-autoregressive pass), else the packed
// matrix when there is one.
causal_lm::BlockView block_view(const LmLayer & w, bool packed_ffn);

}  // namespace vocrit::granite_common
