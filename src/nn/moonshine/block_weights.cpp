/*
 * Fills the encoder and decoder block records with tensors found by name, type and shape, then
 * lists the decoder's self-attention matrices for fusion. One ok flag runs through all lookups of
 * a call: the first failure clears it and stops the rest. Blocks are sized before any lookup, so
 * after a failure the vector has its full length but holds null tensors, and ok must be checked
 * before the blocks are used.
 */
#include "nn/moonshine/block_weights.h"

#include <string>

#include "core/model/weights.h"

namespace vocrit::moonshine {

const std::vector<ggml_type> k_conv_types = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> k_matrix_types = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                               GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                               GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
// Norm weights and biases are accepted only as F32, while matrices may also be half precision or
// quantised.
const std::vector<ggml_type> k_vector_types = {GGML_TYPE_F32};

ggml_tensor * Finder::get(const std::string & name, const std::vector<ggml_type> & types, std::vector<int64_t> ne) {
    // Once cleared, ok is not set again here, so one Finder can serve several catalogues and be
    // checked once at the end.
    if (!ok) return nullptr;
    ggml_tensor * t = weights::find_tensor(ctx, name.c_str(), types, ne, tag);
    ok = t != nullptr;
    return t;
}

void find_encoder_blocks(Finder & f, int n_layers, int64_t d, int64_t A, int64_t F,
                         std::vector<MoonshineEncBlock> & blocks) {
    // Replaces whatever the vector held, so pointers into its former elements are no longer valid.
    // n_layers must not be negative.
    blocks.assign(static_cast<size_t>(n_layers), MoonshineEncBlock{});
    // The loop condition stops further blocks, while the lookups left in the failing block each
    // return null through get.
    for (int i = 0; i < n_layers && f.ok; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        MoonshineEncBlock & b = blocks[static_cast<size_t>(i)];
        b.attn_norm = f.get(p + "norm_attn.weight", k_vector_types, {d});
        // Extents are in ggml's order, input width first: {d, A} takes rows of d values to A
        // values. The output projection below is {A, d} because it leads back to the model width.
        b.q = f.get(p + "attn.q.weight", k_matrix_types, {d, A});
        b.k = f.get(p + "attn.k.weight", k_matrix_types, {d, A});
        b.v = f.get(p + "attn.v.weight", k_matrix_types, {d, A});
        b.out = f.get(p + "attn.out.weight", k_matrix_types, {A, d});
        b.ffn_norm = f.get(p + "norm_ffn.weight", k_vector_types, {d});
        b.fc1_w = f.get(p + "ffn.fc1.weight", k_matrix_types, {d, F});
        b.fc1_b = f.get(p + "ffn.fc1.bias", k_vector_types, {F});
        b.fc2_w = f.get(p + "ffn.fc2.weight", k_matrix_types, {F, d});
        b.fc2_b = f.get(p + "ffn.fc2.bias", k_vector_types, {d});
    }
}

void find_decoder_blocks(ggml_context * ctx, int n_layers, int64_t d, int64_t ffn, const char * tag, bool & ok,
                         std::vector<MoonshineDecBlock> & blocks) {
    const std::vector<ggml_type> & k_matrix = k_matrix_types;
    const std::vector<ggml_type> & k_vector = k_vector_types;
    // The same latch as Finder::get, but on the caller's flag: if ok is already false on entry,
    // the blocks are sized and nothing is looked up.
    auto get = [&](const std::string & name, const std::vector<ggml_type> & types,
                   std::vector<int64_t> ne) -> ggml_tensor * {
        if (!ok) return nullptr;
        ggml_tensor * t = weights::find_tensor(ctx, name.c_str(), types, ne, tag);
        ok = t != nullptr;
        return t;
    };
    const int64_t D = d;
    const int64_t Fd = ffn;
    blocks.assign(static_cast<size_t>(n_layers), MoonshineDecBlock{});
    for (int i = 0; i < n_layers && ok; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        MoonshineDecBlock & b = blocks[static_cast<size_t>(i)];
        b.self_norm = get(p + "norm_self.weight", k_vector, {D});
        b.self_q = get(p + "self_attn.q.weight", k_matrix, {D, D});
        b.self_k = get(p + "self_attn.k.weight", k_matrix, {D, D});
        b.self_v = get(p + "self_attn.v.weight", k_matrix, {D, D});
        b.self_out = get(p + "self_attn.out.weight", k_matrix, {D, D});
        b.cross_norm = get(p + "norm_cross.weight", k_vector, {D});
        b.cross_q = get(p + "cross_attn.q.weight", k_matrix, {D, D});
        b.cross_k = get(p + "cross_attn.k.weight", k_matrix, {D, D});
        b.cross_v = get(p + "cross_attn.v.weight", k_matrix, {D, D});
        b.cross_out = get(p + "cross_attn.out.weight", k_matrix, {D, D});
        b.ffn_norm = get(p + "norm_ffn.weight", k_vector, {D});
        // fc1 produces twice the width fc2 reads, because SwiGLU multiplies one half by the
        // activated other half. With ffn 1024, fc1 gives 2048 values and fc2 takes 1024.
        b.fc1_w = get(p + "ffn.fc1.weight", k_matrix, {D, 2 * Fd});
        b.fc1_b = get(p + "ffn.fc1.bias", k_vector, {2 * Fd});
        b.fc2_w = get(p + "ffn.fc2.weight", k_matrix, {Fd, D});
        b.fc2_b = get(p + "ffn.fc2.bias", k_vector, {D});
    }
}

std::vector<nn::RowFusion> decoder_fusions(std::vector<MoonshineDecBlock> & blocks) {
    std::vector<nn::RowFusion> fusions;
    fusions.reserve(blocks.size());
    // The tensors must have been found before this runs, since the entry is built from the block's
    // current q, k and v. It also keeps the address of self_qkv, so blocks must stay in place
    // until the fusion is done.
    for (MoonshineDecBlock & b : blocks) fusions.push_back({{b.self_q, b.self_k, b.self_v}, &b.self_qkv, "qkv"});
    return fusions;
}

}  // namespace vocrit::moonshine
