// The GigaAM encoder graph: a two-layer 1-D convolutional subsampling by 4, then conformer
// blocks with rotary self-attention and a LayerNorm convolution module.
#pragma once

#include <vector>

#include "arch/gigaam/hparams.h"
#include "arch/gigaam/weights.h"
#include "ggml.h"

namespace vocrit::gigaam {

// What build_encoder_graph made; the tensors live in the caller's graph context. Shapes are
// ggml's (fastest first): M num_mels, D d_model, B batch, T_mel and T_enc frames.
struct EncoderBuild {
    ggml_tensor * mel_in = nullptr;         // "mel.in" F32 [T_mel, M, B] (input)
    ggml_tensor * enc_out = nullptr;        // "enc.out" [T_enc, D, B], the final node
    ggml_tensor * attn_pad_mask = nullptr;  // "enc.attn_pad_mask" [T_enc, 1, 1, B] (masked batches)
    ggml_tensor * conv_pad_mask = nullptr;  // "enc.conv_pad_mask" [T_enc, 1, B, 1] (masked batches)
    ggml_tensor * sub_mask_1 = nullptr;     // "enc.pre_encode.mask_s1" [(T_mel-1)/2+1, 1, B]
    ggml_tensor * sub_mask_2 = nullptr;     // "enc.pre_encode.mask_s2" [(T_mel-1)/4+1, 1, B]
    ggml_tensor * subsample_out = nullptr;  // "enc.subsample.out" [D, T_enc, B]
    ggml_tensor * positions = nullptr;      // "enc.positions" I32 [T_enc] (input; absent without blocks)
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * mid_block_out = nullptr;
    ggml_tensor * last_block_out = nullptr;
    ggml_tensor * encoded = nullptr;  // "rnnt.encoded" [D, T_enc, B], what the runs read back
    int mid_index = -1;               // n_layers / 2 - 1
    int last_index = -1;              // n_layers - 1
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * block0_after_attn = nullptr;
    ggml_tensor * block0_after_conv = nullptr;
    ggml_cgraph * graph = nullptr;
};

// Adds the encoder to `ctx` (no data is allocated). `type` is accepted and not used;
// `backend_name` picks flash attention (any backend but the CPU) and the pointwise path.
// Masks are built only when batch > 1 and `masked`. An empty record (or one without graph),
// after a log line, when the arguments, the weights or the context's room do not fit.
EncoderBuild build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp,
                                 int n_mel_frames, ggml_type type, const char * backend_name, int batch, bool masked);

}  // namespace vocrit::gigaam
