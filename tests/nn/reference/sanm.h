// Double-precision reference of the SAN-M blocks.
#pragma once

#include <vector>

#include "nn/reference/arr.h"

namespace vocrit::ref {

struct SanmWeights {
    Arr norm_attn_w, norm_attn_b, qkv_w, qkv_b, out_w, out_b;
    Arr fsmn_w;  // [K, D], taps fastest
    Arr norm_ffn_w, norm_ffn_b, fc1_w, fc1_b, fc2_w, fc2_b;
};

SanmWeights random_sanm(Rng & rng, int D_in, int D, int D_ff, int K, bool norm_biases);

// depthwise_conv(v·mask, centred, same length) + v
Arr fsmn(const Arr & v, const Arr & kernel, int K, const Arr * mask);

// softmax(s·(k·q + att_mask))·v per head, output projection, plus the FSMN memory.
Arr sanm_attention(const Arr & x, const SanmWeights & w, int H, int D, int K, const Arr * att_mask,
                   const Arr * fsmn_mask);

// residual: x + attention(ln(x)), then + ffn(ln(h)); projection: without the first x.
Arr sanm_block(const Arr & x, const SanmWeights & w, int H, int D, int K, const Arr * att_mask,
               const Arr * fsmn_mask, bool residual);

// A SAN-M encoder: the first block (input width to D, no residual), the main blocks and their
// norm, the time-pooling blocks and their norm.
struct SanmEncoderWeights {
    SanmWeights block0;
    std::vector<SanmWeights> encoders, tp;
    Arr after_w, after_b, tp_w, tp_b;
};

// Random weights (biases on the norms), drawn in the order the members are listed above, main
// blocks before their norm.
SanmEncoderWeights random_sanm_encoder(Rng & rng, int D_in, int D, int D_ff, int K, int n_main, int n_tp);

// The encoder over x [D_in, T] (positions already added): [D, T] after the time-pooling norm.
Arr sanm_encoder(const Arr & x, const SanmEncoderWeights & w, int H, int D, int K);

}  // namespace vocrit::ref
