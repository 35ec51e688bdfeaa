// Relative-position multi-head self-attention of the conformer blocks.
#pragma once

#include <cstdint>

#include "core/backend/relpos_step_attention.h"
#include "ggml.h"
#include "nn/conformer/types.h"

namespace vocrit::conformer {

// The type keys and values take before flash attention: F32 (none) or F16. nn::kKvTypeAuto
// gives F16 unless k_w is F32; F16 gives F16; any other request gives F32.
ggml_type resolve_flash_kv_type(uint32_t requested, const ggml_tensor * k_w);

// A one-frame step's keys and values where they lie, for the attention to read and move on
// itself where its one node takes them: the step node's four operands before they are split
// into heads, the caches [D, L] (each written in place by the step's graph) and the frame's k
// and v [D, 1]. `taken` tells whether it did; if so the caches hold their next rows once the
// node has run, and nothing else may read them. Otherwise the keys and values handed over (the
// caches joined to the frame) were read and the caches are left as they are.
struct StepCaches : StepRows {
    bool taken = false;
};

// Relative-position attention. x [D, T_kv, B] is the key/value source; query_in (default x)
// gives the queries [D, T_q, B]; keys and values, when both are given, are already projected
// [D, T_kv, B]; queries, when given, are query_in already projected (contiguous [D, T_q, B]).
// pos_emb [D, P] is projected by pos_w unless params.pos_proj ([d, P, H, 1]) is set. Returns
// [D, T_q, B] (residual + that, added by the output projection's node, when a residual
// [D, T_q, B] is given), or null after a geometry message. step, when given, offers the keys and
// values (then the caches joined to its frame) as they lie.
ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                           const BlockParams & params, ggml_tensor * query_in = nullptr, ggml_tensor * keys = nullptr,
                           ggml_tensor * values = nullptr, ggml_tensor * queries = nullptr,
                           ggml_tensor * residual = nullptr, StepCaches * step = nullptr);

}  // namespace vocrit::conformer
