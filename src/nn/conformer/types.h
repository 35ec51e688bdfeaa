// Weight views and per-call settings of the conformer graph builders.
//
// Shapes are ggml's (fastest dimension first): a sequence activation is [D, T, B].
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit::conformer {

// The weight handles of one conformer layer (owned by the model). A handle documented as
// optional may be null; its term is then left out.
struct BlockView {
    ggml_tensor * ff1_norm_w = nullptr;  // [D]
    ggml_tensor * ff1_norm_b = nullptr;  // [D], optional
    ggml_tensor * ff1_w1 = nullptr;      // [D, F]
    ggml_tensor * ff1_b1 = nullptr;      // [F], optional
    ggml_tensor * ff1_w2 = nullptr;      // [F, D]
    ggml_tensor * ff1_b2 = nullptr;      // [D], optional

    ggml_tensor * att_norm_w = nullptr;  // [D]
    ggml_tensor * att_norm_b = nullptr;  // [D], optional
    ggml_tensor * q_w = nullptr;         // [D, D]
    ggml_tensor * q_b = nullptr;         // [D], optional
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    // q, k and v as one matrix [D, 3D] (and bias [3D], or null without biases), which a
    // one-frame block reads by one product with the norm before it; null: three products.
    ggml_tensor * qkv_w = nullptr;
    ggml_tensor * qkv_b = nullptr;
    ggml_tensor * out_w = nullptr;       // [D, D]
    ggml_tensor * out_b = nullptr;       // [D], optional
    ggml_tensor * pos_w = nullptr;       // [D, D], no bias
    ggml_tensor * pos_bias_u = nullptr;  // [D/H, H]
    ggml_tensor * pos_bias_v = nullptr;  // [D/H, H]

    ggml_tensor * conv_norm_w = nullptr;  // [D]
    ggml_tensor * conv_norm_b = nullptr;  // [D], optional
    ggml_tensor * pw1_w = nullptr;        // [1, D, 2D] or [D, 2D]
    ggml_tensor * pw1_b = nullptr;        // [2D], optional
    ggml_tensor * dw_w = nullptr;         // [K, 1, D]
    ggml_tensor * dw_b = nullptr;         // [D], optional
    ggml_tensor * pw2_w = nullptr;        // [1, D, D] or [D, D]
    ggml_tensor * pw2_b = nullptr;        // [D], optional
    ggml_tensor * bn_scale = nullptr;     // [D], batch normalisation folded into scale ...
    ggml_tensor * bn_shift = nullptr;     // [D], ... and shift
    ggml_tensor * conv_ln_w = nullptr;    // [D], layer norm used instead of batch norm
    ggml_tensor * conv_ln_b = nullptr;    // [D], optional

    ggml_tensor * ff2_norm_w = nullptr;
    ggml_tensor * ff2_norm_b = nullptr;
    ggml_tensor * ff2_w1 = nullptr;
    ggml_tensor * ff2_b1 = nullptr;
    ggml_tensor * ff2_w2 = nullptr;
    ggml_tensor * ff2_b2 = nullptr;

    ggml_tensor * out_norm_w = nullptr;  // [D]
    ggml_tensor * out_norm_b = nullptr;  // [D], optional
};

// Convolution-path flags. An encoder fills one for its subsampling front and copies it into
// every block's parameters.
struct ConvPolicy {
    bool direct_pw = false;      // blocks: pointwise convolutions as matrix products
    bool direct_conv0 = false;   // subsampling: first stage through ggml's direct 2-D convolution
    bool direct_dw = false;      // blocks: depthwise convolution through ggml's direct kernel
    bool direct_dw_pre = false;  // subsampling: depthwise stages through the direct kernel
    bool causal_pad = false;     // subsampling: pad 2 before / 1 after, convolve unpadded
    bool extent_masks = false;   // subsampling: extra masks after depthwise and pointwise stages
    bool pw_im2col_f32 = false;  // subsampling: pointwise stages through conv_2d_f32
    bool channels_inner = false; // subsampling and blocks: channels innermost through the convolutions
                                 // (vectorised over channels, no transposes; CPU backends)
};

// Called with each intermediate of a block: "after_ff1", "after_attn", "after_conv",
// "after_ff2", "out".
using BlockObserverFn = void (*)(void * user, const char * tag, ggml_tensor * t);

struct BlockObserver {
    BlockObserverFn fn = nullptr;
    void * user = nullptr;
};

// Per-call settings of one block, filled by the caller for each layer.
struct BlockParams {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    // Type keys and values are converted to before flash attention: F32 means none;
    // nn::kKvTypeAuto means F16 unless k_w is F32 (then none).
    uint32_t flash_kv_type = GGML_TYPE_F32;
    bool use_flash = false;
    ConvPolicy conv_policy;
    int32_t att_left = -1;   // negative: unlimited
    int32_t att_right = -1;  // negative: unlimited
    // 1: add att_mask to the scores; otherwise no explicit mask, and a band is built from
    // att_left / att_right when both are >= 0.
    uint32_t att_mask_mode = 0;
    bool chunked_windows = false;
    ggml_tensor * att_mask = nullptr;      // [T_kv, T_q, 1, B], or [W, C, 1, N] with chunk windows
    ggml_tensor * key_pad_mask = nullptr;  // additive, broadcast over heads
    // att_mask leaves every query row at least one key (a stream's query always sees its own
    // frame): no guard for rows it would close, and the mask goes into the soft-max.
    bool att_rows_open = false;
    int32_t conv_pad_left = -1;            // either negative: both (K-1)/2
    int32_t conv_pad_right = -1;
    ggml_tensor * conv_time_mask = nullptr;  // [T, 1, B], multiplied in after the GLU
    uint32_t conv_norm = 0;                  // 1: layer norm; otherwise folded batch norm
    ggml_tensor * att_cache_in = nullptr;    // normalised attention input of earlier frames [D, L]
    ggml_tensor * att_cache_out = nullptr;
    ggml_tensor * conv_cache_in = nullptr;   // last conv_pad_left GLU frames [left, D]
    ggml_tensor * conv_cache_out = nullptr;
    int32_t reserved = 0;                    // not read; callers set 0
    ggml_tensor * k_cache_in = nullptr;      // projected keys of earlier frames [D, L]
    ggml_tensor * v_cache_in = nullptr;      // projected values of earlier frames [D, L]
    ggml_tensor * k_cache_out = nullptr;
    ggml_tensor * v_cache_out = nullptr;
    ggml_tensor * pos_proj = nullptr;        // positions already projected by pos_w, [d, P, H, 1]
    int64_t pos_proj_len = 0;                // rows of pos_proj that are positions (0: all); the
                                             // rest only round the score product's rows up
    ggml_cgraph * cache_graph = nullptr;     // receives the cache write-back copies
    // The graph computes on the CPU backend: one query over given keys and values (a stream's
    // one-frame chunk) may take the engine's one-node attention.
    bool cpu_step_attention = false;
    // A stream's one-frame chunk: the attention's output projection with the residual as one
    // node and, where they apply, the convolution module's norm and first pointwise product as
    // one node, its tail as another and its second pointwise product with the residual as a
    // third (conv_residual_one_frame), the same bits as ggml's nodes.
    bool one_frame_nodes = false;
};

// The twelve weight handles of the striding subsampling front. Biases may be null.
struct PreEncodeView {
    ggml_tensor * conv0_w = nullptr;  // [3, 3, 1, S] full convolution from one channel
    ggml_tensor * conv0_b = nullptr;  // [S]
    ggml_tensor * conv2_w = nullptr;  // [3, 3, 1, S] depthwise
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * conv3_w = nullptr;  // [1, 1, S, S] pointwise
    ggml_tensor * conv3_b = nullptr;
    ggml_tensor * conv5_w = nullptr;  // depthwise
    ggml_tensor * conv5_b = nullptr;
    ggml_tensor * conv6_w = nullptr;  // pointwise
    ggml_tensor * conv6_b = nullptr;
    ggml_tensor * out_w = nullptr;    // [S*M3, D]
    ggml_tensor * out_b = nullptr;    // [D]
};

// Frame masks of the subsampling stages, created by build_pre_encode as F32 graph inputs
// [1, H, 1, B] (H = frames after the stage) and filled by the caller with 1 / 0.
struct PreEncodeValidMasks {
    ggml_tensor * valid_s1 = nullptr;
    ggml_tensor * valid_s2 = nullptr;
    ggml_tensor * valid_s3 = nullptr;
    ggml_tensor * extent_s2 = nullptr;
    ggml_tensor * extent_s3 = nullptr;
};

}  // namespace vocrit::conformer
