// The FastConformer block as a model file stores it: the 41 weight handles of one block with
// every bias and a batch-norm convolution module, its catalogue lookup ("enc.blocks.%d.*"),
// the folding of its batch norm at load and the view the block builder reads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/weight_catalog.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/conformer/slots.h"
#include "nn/conformer/types.h"
#include "vocrit.h"

namespace vocrit::conformer {

struct FastBlockSlots : MacaronSlots {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * attn_q_w = nullptr;
    ggml_tensor * attn_q_b = nullptr;
    ggml_tensor * attn_k_w = nullptr;
    ggml_tensor * attn_k_b = nullptr;
    ggml_tensor * attn_v_w = nullptr;
    ggml_tensor * attn_v_b = nullptr;
    ggml_tensor * attn_out_w = nullptr;
    ggml_tensor * attn_out_b = nullptr;
    ggml_tensor * attn_pos_w = nullptr;
    ggml_tensor * pos_bias_u = nullptr;
    ggml_tensor * pos_bias_v = nullptr;
    ggml_tensor * norm_conv_w = nullptr;
    ggml_tensor * norm_conv_b = nullptr;
    ggml_tensor * conv_pw1_w = nullptr;
    ggml_tensor * conv_pw1_b = nullptr;
    ggml_tensor * conv_dw_w = nullptr;
    ggml_tensor * conv_dw_b = nullptr;
    ggml_tensor * conv_pw2_w = nullptr;
    ggml_tensor * conv_pw2_b = nullptr;
    ggml_tensor * bn_w = nullptr;
    ggml_tensor * bn_b = nullptr;
    ggml_tensor * bn_mean = nullptr;
    ggml_tensor * bn_var = nullptr;
    ggml_tensor * bn_scale = nullptr;  // made by fold_block_batch_norms, never read from the file
    ggml_tensor * bn_shift = nullptr;
    // The file's half-float pointwise weights where conv_pw1_w and conv_pw2_w became F32 copies
    // on the CPU (null otherwise): a one-row product widens them as it reads, to the same sums,
    // reading half the bytes.
    ggml_tensor * conv_pw1_w_f16 = nullptr;
    ggml_tensor * conv_pw2_w_f16 = nullptr;
    // q, k and v's rows as one [D, 3D] matrix (and their biases as one [D, 3] table) where the
    // load fused them, the three slots then views of it; null otherwise. A one-frame graph
    // reads the three by one product.
    ggml_tensor * attn_qkv_w = nullptr;
    ggml_tensor * attn_qkv_b = nullptr;
};

struct FastBlockGeometry {
    int64_t d_model = 0;
    int64_t d_ff = 0;
    int64_t n_heads = 0;  // at least 1
    int64_t conv_kernel = 0;
};

// Looks up the 39 file tensors of block il through the catalogue, in file order (linear
// weights of the matrix types, convolution kernels F32/F16, everything else F32); false after
// the catalogue's line for the first one missing, mistyped or misshapen.
bool find_fast_block(weights::Catalog & cat, const FastBlockGeometry & g, int il, FastBlockSlots & b);

// Folds every block's batch norm (eps 1e-5) into an F32 scale and shift
// ("enc.blocks.<i>.conv.bn.fused_scale" / "..fused_shift", the two rows of one [C, 2] tensor
// "..fused_scale_shift", which a node may take as one operand), in a context and weight buffer of
// their own on `backend`, handed out for the caller to free, and points the blocks' bn_scale /
// bn_shift at them. Nothing happens without blocks. 4 (logged with the tag) when a block's four
// statistics are not loaded F32 vectors of one length or a running variance is negative or not
// a number; 7 when the context or buffer cannot be made; nothing is handed out on failure.
vocrit_status fold_block_batch_norms(ggml_backend_t backend, std::vector<FastBlockSlots> & blocks, const char * tag,
                                     ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out);

// The block builder's view: the folded batch norm, no convolution layer norm.
BlockView fast_block_view(const FastBlockSlots & b);

// The relative-position table of the blocks' attention: (2T - 1) rows of d_model values, row r
// for the relative position T - 1 - r, sin(p · f_k) at column 2k and cos(p · f_k) at 2k + 1
// with f_k = exp(2k · (-ln 10000 / d_model)) in single precision (an odd last column stays 0;
// a width below 2 leaves the table zero). inv_freq is scratch the caller may keep.
void fill_relpos_table(std::vector<float> & pe, std::vector<float> & inv_freq, int d_model, int T);

}  // namespace vocrit::conformer
