// The tensor catalogue of the Qwen-style decoder blocks ("dec.blocks.%d.*"), the packing of
// their gate/up projections and the view the decoder graphs read.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/weight_catalog.h"
#include "nn/causal_lm/gate_up.h"
#include "nn/fused_rows.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/qwen_decoder/qwen_decoder.h"
#include "vocrit.h"

namespace vocrit::qwen_decoder {

// One decoder layer's tensors, in file order, then what the load makes of them: q, k and v
// as one matrix, gate and up as one, and the q and k head norms stacked per head.
struct DecoderBlock {
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * attn_q = nullptr;
    ggml_tensor * attn_k = nullptr;
    ggml_tensor * attn_v = nullptr;
    ggml_tensor * attn_o = nullptr;
    ggml_tensor * attn_q_norm = nullptr;
    ggml_tensor * attn_k_norm = nullptr;
    ggml_tensor * ffn_gate = nullptr;
    ggml_tensor * ffn_up = nullptr;
    ggml_tensor * ffn_down = nullptr;
    ggml_tensor * ffn_gate_up = nullptr;   // not in the file
    ggml_tensor * attn_qkv = nullptr;      // not in the file; null when q, k, v cannot be one
    ggml_tensor * attn_qk_norm = nullptr;  // not in the file; null when not stacked
};

// What the load makes beside the file's tensors (owned by the model).
struct DecoderExtras {
    nn::WeightHandles fused;     // the [q; k; v] and [gate; up] matrices the file's tensors are views of
    nn::WeightHandles stacked;   // the stacked head norms
    causal_lm::PackedGateUpHandles packed;  // [gate; up] copies where the halves could not be fused

    void free();
};

struct DecoderGeometry {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t intermediate = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
};

// Looks up the eleven file tensors of block il, named "<layer_prefix>.<il>.*", through the
// catalogue (which logs the first failure); false when one is missing or misshapen.
bool find_block(weights::Catalog & cat, const DecoderGeometry & g, int il, DecoderBlock & b,
                const char * layer_prefix = "dec.blocks");

// The fusions of every block (see nn::fuse_rows): q, k and v into one matrix, gate and up into
// another, for the load to make before the weights are placed.
std::vector<nn::RowFusion> block_fusions(std::vector<DecoderBlock> & blocks);

// After the upload: packs the gate and up of blocks the fusion left apart into one matrix
// (see nn::pack_unfused_gate_up) and stacks each block's head norms, n_heads q rows then
// n_kv_heads k rows. On failure what was made stays in `out` for the model to free.
vocrit_status pack_blocks(ggml_backend_t backend, const DecoderGeometry & g, std::vector<DecoderBlock> & blocks,
                          DecoderExtras & out, const char * tag);

// The graphs' view of the decoder; the blocks must be packed.
DecoderView make_view(ggml_tensor * token_embd, ggml_tensor * output_norm, const std::vector<DecoderBlock> & blocks,
                      const DecoderGeometry & g, int32_t vocab, int32_t max_positions, float rms_eps,
                      float rope_theta);

}  // namespace vocrit::qwen_decoder
