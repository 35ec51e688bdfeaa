// The Granite speech encoder shared by the granite family: the conformer block with block-wise
// Shaw attention, the mid-layer CTC conditioning, the host-side inputs (stacked Mel frames,
// relative-position rows, last-block mask) and the BatchNorm fusion done at load.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::granite_common {

// The tensor handles of one encoder block, in the order of the files' block layout.
struct EncBlock {
    ggml_tensor * ff1_norm_w = nullptr;
    ggml_tensor * ff1_norm_b = nullptr;
    ggml_tensor * ff1_up_w = nullptr;
    ggml_tensor * ff1_up_b = nullptr;
    ggml_tensor * ff1_down_w = nullptr;
    ggml_tensor * ff1_down_b = nullptr;
    ggml_tensor * attn_norm_w = nullptr;
    ggml_tensor * attn_norm_b = nullptr;
    ggml_tensor * attn_q_w = nullptr;
    ggml_tensor * attn_kv_w = nullptr;
    ggml_tensor * attn_out_w = nullptr;
    ggml_tensor * attn_out_b = nullptr;
    ggml_tensor * attn_rel_pos = nullptr;
    ggml_tensor * conv_norm_w = nullptr;
    ggml_tensor * conv_norm_b = nullptr;
    ggml_tensor * conv_pw1_w = nullptr;
    ggml_tensor * conv_pw1_b = nullptr;
    ggml_tensor * conv_dw_w = nullptr;
    ggml_tensor * bn_w = nullptr;
    ggml_tensor * bn_b = nullptr;
    ggml_tensor * bn_mean = nullptr;
    ggml_tensor * bn_var = nullptr;
    ggml_tensor * conv_pw2_w = nullptr;
    ggml_tensor * conv_pw2_b = nullptr;
    ggml_tensor * bn_scale = nullptr;  // made at load by fuse_batch_norm
    ggml_tensor * bn_shift = nullptr;
    ggml_tensor * ff2_norm_w = nullptr;
    ggml_tensor * ff2_norm_b = nullptr;
    ggml_tensor * ff2_up_w = nullptr;
    ggml_tensor * ff2_up_b = nullptr;
    ggml_tensor * ff2_down_w = nullptr;
    ggml_tensor * ff2_down_b = nullptr;
    ggml_tensor * post_norm_w = nullptr;
    ggml_tensor * post_norm_b = nullptr;
};

// The CTC head used for mid-layer conditioning.
struct CtcConditioning {
    ggml_tensor * proj_w = nullptr;    // [E, O]
    ggml_tensor * proj_b = nullptr;    // [O]
    ggml_tensor * bypass_w = nullptr;  // [O, E]
    ggml_tensor * bypass_b = nullptr;  // [E]
};

struct EncGeometry {
    int n_heads = 0;
    int head_dim = 0;
    int block_len = 0;  // S
    int n_blocks = 0;   // ceil(T / S)
    int n_frames = 0;   // T
    int conv_kernel = 0;
    int conv_channels = 0;  // E * conv_expansion
};

// The graph inputs every block reads.
struct EncInputs {
    ggml_tensor * zero_pad = nullptr;   // [E, nb*S - T], null when T fills the blocks
    ggml_tensor * block_mask = nullptr; // [S, S, nb]
    ggml_tensor * pos_rows = nullptr;   // I32 [2S - 1]
};

// Outputs set aside along the way.
struct EncTaps {
    ggml_tensor * block0 = nullptr;  // after the first block
    ggml_tensor * mid = nullptr;     // after block index n_layers / 2
    ggml_tensor * last = nullptr;    // after the last block
    std::vector<ggml_tensor *> kept; // the cat_hidden_layers outputs, in block order
};

// What a block does beyond the plain form.
struct BlockVariant {
    // F32 [1, T, B]: 1 on each utterance's frames, 0 on the padding of a batch; multiplies the
    // gated convolution input so that padding never leaks into real frames. Null: no mask.
    ggml_tensor * frame_mask = nullptr;
    // Halves the time axis: stride-2 depthwise convolution, and a residual that averages
    // frame pairs (2i, 2i + 1). Output length floor(T / 2).
    bool subsample = false;
    // Depthwise convolution through ggml's direct 2-D kernel (always so when subsampling).
    bool direct_dw = false;
};

// A block's intermediate sums, for dumps.
struct BlockTaps {
    ggml_tensor * post_ff1 = nullptr;
    ggml_tensor * post_attn = nullptr;
    ggml_tensor * post_conv = nullptr;
    ggml_tensor * post_ff2 = nullptr;
};

// One encoder block over z [E, T, B] (B may be 1 or absent): macaron FF1, block attention,
// convolution module, macaron FF2, final LayerNorm (all epsilon 1e-5). The geometry describes
// the length the block receives. Null after an error line.
ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * z, const EncBlock & b, const EncGeometry & geo,
                            const EncInputs & in);
ggml_tensor * encoder_block(ggml_context * ctx, ggml_tensor * z, const EncBlock & b, const EncGeometry & geo,
                            const EncInputs & in, const BlockVariant & v, BlockTaps * taps);

// z + bypass(softmax(proj(z))), the softmax over the O values of each frame.
ggml_tensor * ctc_condition(ggml_context * ctx, ggml_tensor * z, const CtcConditioning & c);

// Every block in order with the conditioning after block n_layers / 2 (counted from 1). A block
// count listed in `cat_layers` sets its output aside, before the conditioning when
// `keep_before_conditioning`, after it otherwise. Returns the final z (the kept outputs are in
// taps.kept), or null after an error line.
ggml_tensor * encoder_stack(ggml_context * ctx, ggml_tensor * z, const std::vector<EncBlock> & blocks,
                            const CtcConditioning & ctc, const std::vector<int32_t> & cat_layers,
                            bool keep_before_conditioning, const EncGeometry & geo, const EncInputs & in,
                            EncTaps & taps);

// 2S - 1 rows of the relative-position table: entry k is M + clamp(S - 1 - k, -S, S).
std::vector<int32_t> pos_rows(int block_len, int max_pos);

// S*S zeros, row-major; for 0 < r < S columns r..S-1 of every row are -inf.
std::vector<float> last_block_mask(int block_len, int valid);

// The whole block mask [S, S, nb]: zeros, with the last block replaced by last_block_mask.
std::vector<float> block_masks(int block_len, int n_blocks, int valid_last);

// Fused BatchNorm scale = w / sqrt(var + 1e-5) and shift = b - mean * scale for every block,
// in a context and a buffer of their own on `backend` (handed out for the model to free).
// 4 for a negative running variance or tensors of another size, 7 for allocations; logged with
// `tag`.
vocrit_status fuse_batch_norm(std::vector<EncBlock> & blocks, int channels, ggml_backend_t backend, const char * tag,
                              ggml_context ** out_ctx, ggml_backend_buffer_t * out_buf);

// Mel features of the samples stacked in pairs: frame i holds Mel frames 2i and 2i+1
// (n_mels values each). 1 for no samples or fewer than two frames, the front-end's status, or
// 4 for a buffer shorter than its frames; logged with `tag`.
vocrit_status stack_mel_frames(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                               std::vector<float> & out, int & n_stacked, const char * tag);

// The stacked frames stack_mel_frames gives for n samples, without computing them; 0 when it
// would refuse them.
int stacked_frames_for(const MelFrontend & mel, int64_t n_samples);

// Multi-head attention without a mask: q [H*hd, Nq, B], k and v [H*hd, Nk, B]; scale
// 1/sqrt(hd). Returns [H*hd, Nq, B].
ggml_tensor * window_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int n_heads,
                          int head_dim);

}  // namespace vocrit::granite_common
