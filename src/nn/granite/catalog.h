// The granite family's tensor catalogue pieces: the encoder's input projection and CTC head,
// its blocks, and the language-model layers, looked up in file order through one catalogue.
// Each member's file names the block tensors its own way; the order and the shapes are common.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/weight_catalog.h"
#include "nn/granite/encoder.h"
#include "nn/granite/lm.h"

namespace vocrit::granite_common {

// How a file names an encoder block's tensors "enc.blocks.<i>.<module><sep><part>.<what>".
struct EncBlockNaming {
    const char * sep;        // between a module and its part: "attn.q" or "attn_q"
    const char * ff_up;      // the feed-forward layers' parts: "up"/"down" or "linear1"/"linear2"
    const char * ff_down;
    const char * post_norm;  // the block's last norm: "norm_post" or "norm_out"
    bool pointwise_matrix;   // pointwise convolutions stored as [in, out] matrices, else [1, in, out] kernels
};

// The extents of an encoder block.
struct EncBlockSizes {
    int64_t E = 0;   // width
    int64_t Hh = 0;  // heads x head width
    int64_t h = 0;   // head width
    int64_t F = 0;   // feed-forward width
    int64_t K = 0;   // depthwise kernel
    int64_t Ex = 0;  // convolution channels
    int64_t M = 0;   // relative positions on each side
};

// "enc.input_linear.*" [I, E] and the CTC head "enc.ctc_proj.*" [E, O] with its bypass
// "enc.ctc_bypass.*" [O, E].
void catalog_encoder_head(weights::Catalog & c, int64_t I, int64_t E, int64_t O, ggml_tensor *& input_linear_w,
                          ggml_tensor *& input_linear_b, CtcConditioning & ctc);

// n_layers blocks, grown block by block: a block count far beyond the file's tensors stops at
// the first missing one.
void catalog_encoder_blocks(weights::Catalog & c, const EncBlockNaming & naming, const EncBlockSizes & s,
                            int n_layers, std::vector<EncBlock> & out);

// n_layers language-model layers "dec.blocks.<i>.*" of width D, feed-forward F and Qd query,
// KVd key and value widths. With `up_follows_gate` the up projection must have the gate's
// type (the two are packed at load).
void catalog_lm_layers(weights::Catalog & c, int64_t D, int64_t F, int64_t Qd, int64_t KVd, int n_layers,
                       bool up_follows_gate, std::vector<LmLayer> & out);

}  // namespace vocrit::granite_common
