// The MedASR encoder graph: linear and two unpadded stride-2 convolutions of subsampling,
// conformer blocks with weighted residuals, rotary attention and folded batch norm, a final
// layer norm and the CTC projection.
#pragma once

#include <vector>

#include "arch/medasr/hparams.h"
#include "arch/medasr/weights.h"
#include "ggml.h"

namespace vocrit::medasr {

// What build_encoder_graph made; the tensors live in the caller's graph context. Shapes are
// ggml's (fastest first): M num_mels, D hidden, V vocab_size, B batch.
struct EncoderBuild {
    ggml_tensor * mel_in = nullptr;     // "mel.in" F32 [M, T_mel, 1, B], frame-major (input)
    ggml_tensor * positions = nullptr;  // "enc.positions" I32 [T_enc] (input)
    std::vector<ggml_tensor *> bn_scale_in;  // "enc.block.%d.conv_bn.scale" F32 [D] (inputs)
    std::vector<ggml_tensor *> bn_shift_in;  // "enc.block.%d.conv_bn.bias"
    ggml_tensor * attn_pad_mask = nullptr;   // "enc.attn_pad_mask" [T_enc, 1, 1, B] (masked batches)
    ggml_tensor * conv_pad_mask = nullptr;   // "enc.conv_pad_mask" [T_enc, 1, B, 1] (masked batches)
    ggml_tensor * logits = nullptr;          // "enc.ctc_logits.raw" [V, T_enc, B], read back by the runs
    ggml_cgraph * graph = nullptr;
    ggml_tensor * subsampling_out = nullptr;  // "enc.subsampling.out" [D, T_enc, B]
    ggml_tensor * dense_0_out = nullptr;
    ggml_tensor * conv_0_out = nullptr;
    ggml_tensor * conv_1_out = nullptr;
    ggml_tensor * block0_post_ff1 = nullptr;
    ggml_tensor * block0_post_attn = nullptr;
    ggml_tensor * block0_post_conv = nullptr;
    ggml_tensor * block0_post_ff2 = nullptr;
    std::vector<ggml_tensor *> block_outs;  // "enc.block.%d.out"
    ggml_tensor * out_norm = nullptr;       // "enc.out_norm.out" [D, T_enc, B]
    ggml_tensor * logits_t = nullptr;       // "enc.ctc_logits" [T_enc, V, B]
};

// Encoder frames of T Mel frames through the two unpadded convolutions of kernel S and the
// given stride; 0 when the input is too short.
int encoder_frames(int n_mel_frames, int sub_kernel, int sub_stride);

// Adds the encoder to `ctx` (no data is allocated). Flash attention unless VOCRIT_NO_FLASH
// (and then only without a padding mask); `backend_name` picks the pointwise path. Masks are
// built only when batch > 1 and `masked`. A record without graph (after a log line) when the
// arguments, the weights, the input length or the context's room do not fit.
EncoderBuild build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp,
                                 int n_mel_frames, const char * backend_name, int batch, bool masked);

}  // namespace vocrit::medasr
