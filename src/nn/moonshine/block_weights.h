// The block catalogues both Moonshine recognisers share, looked up in the model's weight
// context: the encoder's (attention without biases, a feed-forward with them) and the
// decoder's (self-attention, cross-attention and a SwiGLU feed-forward).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "nn/fused_rows.h"

namespace vocrit::moonshine {

struct MoonshineEncBlock {
    ggml_tensor * attn_norm = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * ffn_norm = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct MoonshineDecBlock {
    ggml_tensor * self_norm = nullptr;
    ggml_tensor * self_q = nullptr;
    ggml_tensor * self_k = nullptr;
    ggml_tensor * self_v = nullptr;
    ggml_tensor * self_out = nullptr;
    ggml_tensor * cross_norm = nullptr;
    ggml_tensor * cross_q = nullptr;
    ggml_tensor * cross_k = nullptr;
    ggml_tensor * cross_v = nullptr;
    ggml_tensor * cross_out = nullptr;
    ggml_tensor * ffn_norm = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
    ggml_tensor * self_qkv = nullptr;  // not in the file: self_q, self_k, self_v as one matrix, when they fit
};

// The fusions of the decoder blocks (see nn::fuse_rows): each block's self-attention q, k and v
// into one matrix, for the load to make before the weights are placed.
std::vector<nn::RowFusion> decoder_fusions(std::vector<MoonshineDecBlock> & blocks);

// The tensor types the Moonshine catalogues accept: convolution kernels, matrices, vectors.
extern const std::vector<ggml_type> k_conv_types;
extern const std::vector<ggml_type> k_matrix_types;
extern const std::vector<ggml_type> k_vector_types;

// Looks tensors up by name in the weight context with their types and extents; the first
// tensor refused is logged under the tag and clears `ok`, and every later lookup gives null.
struct Finder {
    ggml_context * ctx;
    const char * tag;
    bool ok = true;
    ggml_tensor * get(const std::string & name, const std::vector<ggml_type> & types, std::vector<int64_t> ne);
};

// Sizes `blocks` to n_layers and, while the finder is ok, looks up each block's
// "enc.blocks.<i>.*" tensors: width d, attention width attn (the heads' channels), feed-forward
// width ffn.
void find_encoder_blocks(Finder & f, int n_layers, int64_t d, int64_t attn, int64_t ffn,
                         std::vector<MoonshineEncBlock> & blocks);

// Sizes `blocks` to n_layers and, while `ok` holds, looks up each block's "dec.blocks.<i>.*"
// tensors (width d, feed-forward width ffn); the first tensor the catalogue refuses is logged
// under the tag and clears `ok`, and nothing is looked up after it.
void find_decoder_blocks(ggml_context * ctx, int n_layers, int64_t d, int64_t ffn, const char * tag, bool & ok,
                         std::vector<MoonshineDecBlock> & blocks);

}  // namespace vocrit::moonshine
