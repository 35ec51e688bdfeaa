/*
 * Turns hyper-parameter records into the parameter structs that the encoder and language-model
 * graph builders take.
 */
#include "nn/granite/hparams.h"

namespace vocrit::granite_common {

EncGeometry enc_geometry(const EncHParams & hp, int block_len, int n_blocks, int T) {
    EncGeometry geo;
    geo.n_heads = hp.enc_n_heads;
    geo.head_dim = hp.enc_head_dim;
    geo.block_len = block_len;
    geo.n_blocks = n_blocks;
    geo.n_frames = T;
    geo.conv_kernel = hp.enc_conv_kernel_size;
    // The convolution works at a widened size: enc_hidden 512 with an expansion of 2 gives 1024
    // channels.
    geo.conv_channels = hp.enc_hidden * hp.enc_conv_expansion;
    return geo;
}

causal_lm::BlockParams lm_params(const LmHParams & hp) {
    causal_lm::BlockParams p = causal_lm::decoder_block_params(hp);
    // These come after decoder_block_params so that they replace its scales.
    p.attn_scale = hp.dec_attention_multiplier;
    p.residual_scale = hp.dec_residual_multiplier;
    return p;
}

}  // namespace vocrit::granite_common
