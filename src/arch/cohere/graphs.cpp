/*
 * Builds the encoder graph by forwarding to the shared encoder-decoder builder, fixing the
 * "cohere" tag and style so that callers supply just tensors, sizes and attention settings.
 */
#include "arch/cohere/graphs.h"

#include "nn/enc_dec/model.h"

namespace vocrit::cohere {

enc_dec::EncoderGraph build_encoder_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                          int n_mel_frames, uint32_t attn_type, bool flash, const char * backend_name) {
    return enc_dec::build_encoder_graph(ctx, w, hp, "cohere", enc_dec::Style::cohere, n_mel_frames, attn_type, flash,
                                        backend_name);
}

}  // namespace vocrit::cohere
