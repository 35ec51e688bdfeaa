// SAN-M encoder blocks: self-attention with a parallel FSMN memory branch and a ReLU
// feed-forward network, in pre-norm blocks with residual connections.
//
// Shapes are ggml's (fastest first): a sequence batch is [D, T, B].
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vocrit::sanm {

// The weight handles of one block. Matrices are laid out for ggml_mul_mat(W, x).
struct SanmBlockView {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;  // may be null
    ggml_tensor * qkv_w = nullptr;        // [D_in, 3D]: query, key, value along the output
    ggml_tensor * qkv_b = nullptr;        // [3D]
    ggml_tensor * out_w = nullptr;        // [D, D]
    ggml_tensor * out_b = nullptr;        // [D]
    ggml_tensor * fsmn_w = nullptr;       // kernel_size taps for each of the D channels
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;   // may be null
    ggml_tensor * fc1_w = nullptr;        // [D, D_ff]
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;        // [D_ff, D]
    ggml_tensor * fc2_b = nullptr;
};

struct SanmBlockParams {
    int32_t n_heads = 0;
    int32_t d_model = 0;      // attention width D; head width D / n_heads
    int32_t kernel_size = 0;  // FSMN kernel; (kernel_size - 1) / 2 frames of padding per side
    ggml_tensor * att_mask = nullptr;   // additive, broadcastable to [T_k, T_q, heads, B]
    ggml_tensor * fsmn_mask = nullptr;  // multiplicative, broadcastable to [D, T, B]
    bool use_flash = false;
};

// norm(x, eps 1e-12) * w (+ b).
ggml_tensor * sv_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b);

// FSMN memory of the values: a centred, same-length depthwise convolution of the (masked)
// values plus the raw values. v [D, T, B] -> [D, T, B]; null when the kernel does not fit.
ggml_tensor * fsmn_branch(ggml_context * ctx, ggml_tensor * v, ggml_tensor * kernel, int kernel_size,
                          ggml_tensor * mask);

// Attention output plus FSMN memory. x [D_in, T, B] -> [D, T, B]; null on a geometry error.
ggml_tensor * sanm_attention(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                             const SanmBlockParams & params);

// fc2(ReLU(fc1(x))), with biases.
ggml_tensor * sanm_ffn(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view);

// Block with equal input and output widths: both residuals.
ggml_tensor * sanm_block_residual(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                                  const SanmBlockParams & params);

// First block, whose input width differs from D: no residual around the attention.
ggml_tensor * sanm_block_projection(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                                    const SanmBlockParams & params);

// Host-side sinusoidal position table: T rows of D values (row t at t·D), positions from 1,
// sines in the first half and cosines in the second; all zeros when D < 4 or T <= 0.
void build_sinusoidal_pe(std::vector<float> & out, int D, int T);

}  // namespace vocrit::sanm
