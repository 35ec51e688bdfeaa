/*
 * Maps the flat dec_* record onto what the Qwen-style decoder takes: decoder_geometry copies the
 * block sizes, and make_view passes that geometry on with the weights, vocabulary size, position
 * limit, norm epsilon and rope base, so both read the same record.
 */
#include "nn/audio_lm/decoder_hparams.h"

namespace vocrit::audio_lm {

qwen_decoder::DecoderGeometry decoder_geometry(const DecoderHParams & hp) {
    qwen_decoder::DecoderGeometry g;
    g.n_layers = hp.dec_n_layers;
    g.hidden = hp.dec_hidden_size;
    g.intermediate = hp.dec_intermediate_size;
    g.n_heads = hp.dec_n_heads;
    g.n_kv_heads = hp.dec_n_kv_heads;
    g.head_dim = hp.dec_head_dim;
    return g;
}

qwen_decoder::DecoderView make_view(ggml_tensor * token_embd, ggml_tensor * output_norm,
                                    const std::vector<qwen_decoder::DecoderBlock> & blocks, const DecoderHParams & hp) {
    return qwen_decoder::make_view(token_embd, output_norm, blocks, decoder_geometry(hp), hp.dec_vocab_size,
                                   hp.dec_max_position_embeddings, hp.dec_rms_norm_eps, hp.dec_rope_theta);
}

}  // namespace vocrit::audio_lm
