// Set-up of a diarizer embedded in a recogniser's model file.
#include "nn/diarizer/diarizer.h"

namespace vocrit::sortformer {

vocrit_status init_embedded_diarizer(const gguf_context * gguf, ggml_context * weights_ctx, const char * prefix,
                                     SortformerEmbedded & out) {
    if (gguf == nullptr || weights_ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Each failing step returns its status at once, leaving whatever earlier steps wrote in out.
    vocrit_status st = read_sortformer_hparams(gguf, out.hp);
    if (st != VOCRIT_OK) return st;
    // This has to come before the weights are loaded, since load_conformer_weights takes
    // out.hp.encoder.
    derive_encoder_hparams(out.hp);
    st = check_diarizer_frontend(out.hp);
    if (st != VOCRIT_OK) return st;
    st = load_conformer_weights(weights_ctx, out.hp.encoder, out.enc_weights, prefix);
    if (st != VOCRIT_OK) return st;
    return build_sortformer_weights(weights_ctx, out.hp, out.weights, prefix);
}

vocrit_status fuse_embedded_diar_bn(SortformerEmbedded & e, ggml_backend_t backend, ggml_context ** out_ctx,
                                    ggml_backend_buffer_t * out_buf) {
    // Works on the blocks and width that init_embedded_diarizer put in the record, so that call
    // has to succeed first.
    return fuse_conformer_bn_core(e.enc_weights.blocks, e.hp.encoder.d_model, backend, out_ctx, out_buf);
}

}  // namespace vocrit::sortformer
