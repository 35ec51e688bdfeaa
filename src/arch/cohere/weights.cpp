/*
 * Maps cohere_asr's tensor names onto the shared encoder-decoder catalogue and exposes the bound
 * tensors as a decoder view.
 */
#include "arch/cohere/weights.h"

namespace vocrit::cohere {

vocrit_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    // Entries are matched by position, so their order matters. "%d" takes the block number: block
    // 3 has the prefix "dec.blocks.3.".
    const enc_dec::EncDecNames names = {
        "enc_dec_proj",
        {"dec.blocks.%d.", "norm_self", "self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "norm_cross",
         "cross_attn.q", "cross_attn.k", "cross_attn.v", "cross_attn.out", "norm_ff", "ff.dense_in", "ff.dense_out"},
        "dec.final_norm",
        nullptr,
        "head.bias",
    };
    return enc_dec::build_enc_dec_weights(ctx, "cohere", hp, names, w);
}

enc_dec::DecoderView decoder_view(const CohereWeights & w, const CohereHParams & hp) {
    return enc_dec::decoder_view(w, hp, "cohere", enc_dec::Style::cohere, hp.log_softmax);
}

}  // namespace vocrit::cohere
