// Relative-position multi-head self-attention of the conformer blocks.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "nn/conformer/types.h"

namespace vocrit::conformer {

// The type keys and values take before flash attention: F32 (none) or F16. nn::kKvTypeAuto
// gives F16 unless k_w is F32; F16 gives F16; any other request gives F32.
ggml_type resolve_flash_kv_type(uint32_t requested, const ggml_tensor * k_w);

// Relative-position attention. x [D, T_kv, B] is the key/value source; query_in (default x)
// gives the queries [D, T_q, B]; keys and values, when both are given, are already projected
// [D, T_kv, B]; queries, when given, are query_in already projected (contiguous [D, T_q, B]).
// pos_emb [D, P] is projected by pos_w unless params.pos_proj ([d, P, H, 1]) is set. Returns
// [D, T_q, B] (residual + that, added by the output projection's node, when a residual
// [D, T_q, B] is given), or null after a geometry message.
ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                           const BlockParams & params, ggml_tensor * query_in = nullptr, ggml_tensor * keys = nullptr,
                           ggml_tensor * values = nullptr, ggml_tensor * queries = nullptr,
                           ggml_tensor * residual = nullptr);

}  // namespace vocrit::conformer
