// Pieces that the parakeet graph builders share: the weight views handed to the conformer
// toolkit, the convolution policy, the language-prompt MLP and the encoder's tail.
#pragma once

#include "nn/fastconformer/graphs.h"
#include "nn/fastconformer/hparams.h"
#include "nn/fastconformer/weights.h"
#include "ggml.h"
#include "nn/conformer/types.h"

namespace vocrit::parakeet {

using conformer::pre_encode_view;
conformer::BlockView block_view(const ParakeetBlock & b);

// The convolution paths: direct where the backend prefers them (the pre-encoder's depthwise
// path off on Metal), causal padding for chunked_limited attention, extent masks and F32
// pointwise im2col with quorvel masking.
conformer::ConvPolicy encoder_conv_policy(const char * backend_name, bool causal, bool quorvel);

// The prompt MLP over the encoder output x [D, T, B]: creates "prompt.one_hot.in"
// [num_prompts, T, B, 1] in *prompt_in and returns "enc.prompted"; null (after a log line
// prefixed with `tag`) when the weights do not match.
ggml_tensor * apply_prompt_mlp(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                               ggml_tensor * x, ggml_tensor ** prompt_in, const char * tag);

// Keeps block i's output x of n_blocks in b; the middle block's (n/2) and the last one's are
// marked for dumps (never block 0's).
void keep_block_output(EncoderBuild & b, ggml_tensor * x, int i, int n_blocks);

// The tail after the last block x: "enc.final" (marked for dumps), the prompt MLP when the
// model has one, and the output expanded into graph with "enc.final" beside a prompted output;
// false (after a log line prefixed with `tag`) when the prompt MLP or the graph refuses.
bool finish_encoder(ggml_context * ctx, ggml_cgraph * graph, const ParakeetWeights & w, const ParakeetHParams & hp,
                    ggml_tensor * x, EncoderBuild & b, const char * tag);

}  // namespace vocrit::parakeet
