/*
 * Hands canary's tensor names and decoder style to the shared encoder-decoder code, which does the
 * building and makes the view.
 */
#include "arch/canary/weights.h"

namespace vocrit::canary {

vocrit_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w) {
    // A null first name means no projection tensor; "%d" in the layer prefix is a format slot for
    // the layer index.
    enc_dec::EncDecNames names = {
        hp.encoder_decoder_proj ? "enc.proj" : nullptr,
        {"dec.layer.%d.", "norm1", "self_attn.q", "self_attn.k", "self_attn.v", "self_attn.o", "norm2", "cross_attn.q",
         "cross_attn.k", "cross_attn.v", "cross_attn.o", "norm3", "ffn.up", "ffn.down"},
        "dec.norm",
        "dec.head.weight",
        "dec.head.bias",
    };
    return enc_dec::build_enc_dec_weights(ctx, "canary", hp, names, w);
}

enc_dec::DecoderView decoder_view(const CanaryWeights & w, const CanaryHParams & hp) {
    return enc_dec::decoder_view(w, hp, "canary", enc_dec::Style::canary, true);
}

}  // namespace vocrit::canary
