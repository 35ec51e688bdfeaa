// Reference weights as graph tensors: the builders' weight views filled from the arrays the
// reference uses. With F16 matrices the arrays are rounded in place, so that the reference
// computes with exactly the values the graph holds.
#pragma once

#include "nn/conformer/shaw_block_attn.h"
#include "nn/conformer/types.h"
#include "nn/reference/conformer.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/sanm.h"
#include "nn/sanm/encoder.h"
#include "nn/sanm/sanm.h"

namespace vocrit::testkit {

// Matrices (feed-forward, projections, pointwise and depthwise kernels) in `matrix_type`;
// norms, biases and the batch-norm fold in F32. pw_3d gives the pointwise kernels their
// [1, D_in, D_out] file shape.
conformer::BlockView upload_block(GraphRunner & r, ref::BlockWeights & w, ggml_type matrix_type = GGML_TYPE_F32,
                                  bool pw_3d = false);

conformer::PreEncodeView upload_pre_encode(GraphRunner & r, ref::PreEncodeWeights & w,
                                           ggml_type kernel_type = GGML_TYPE_F32);

granite_conformer::ShawAttnWeights upload_shaw(GraphRunner & r, const ref::ShawWeights & w);

sanm::SanmBlockView upload_sanm(GraphRunner & r, ref::SanmWeights & w, ggml_type matrix_type = GGML_TYPE_F32);
// The encoder's blocks (matrices of `matrix_type`) and its two norms.
sanm::SanmEncoderView upload_sanm_encoder(GraphRunner & r, ref::SanmEncoderWeights & w,
                                          ggml_type matrix_type = GGML_TYPE_F32);

}  // namespace vocrit::testkit
