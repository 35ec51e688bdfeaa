// The ECAPA-TDNN tensor catalogue (names, types, shapes), the widening of Q8_0 matrices to
// F16, the streaming of the file's tensor data into backend memory, and the im2col weight
// of the first block derived at load.
#pragma once

#include <cstdint>
#include <string>

#include "arch/ecapa_tdnn/hparams.h"
#include "ggml.h"
#include "gguf.h"
#include "vocrit.h"

namespace vocrit::ecapa_tdnn {

// A convolution (or a 1x1 convolution as a matrix), ReLU, then the folded batch norm.
struct TdnnLayer {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * bn_scale = nullptr;
    ggml_tensor * bn_shift = nullptr;
};

struct BlockWeights {
    TdnnLayer tdnn1;
    TdnnLayer res2[k_res2net_scale - 1];
    TdnnLayer tdnn2;
    ggml_tensor * se_c1_weight = nullptr;
    ggml_tensor * se_c1_bias = nullptr;
    ggml_tensor * se_c2_weight = nullptr;
    ggml_tensor * se_c2_bias = nullptr;
};

// Pointers into the model's weight context (and, for the im2col weight, its derived context).
struct Weights {
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * blk0_conv_weight = nullptr;
    ggml_tensor * blk0_conv_weight_im2col = nullptr;
    ggml_tensor * blk0_conv_bias = nullptr;
    ggml_tensor * blk0_bn_scale = nullptr;
    ggml_tensor * blk0_bn_shift = nullptr;
    BlockWeights blocks[3];
    ggml_tensor * mfa_w1 = nullptr;
    ggml_tensor * mfa_w2 = nullptr;
    ggml_tensor * mfa_w3 = nullptr;
    ggml_tensor * mfa_bias = nullptr;
    ggml_tensor * mfa_bn_scale = nullptr;
    ggml_tensor * mfa_bn_shift = nullptr;
    ggml_tensor * asp_x_weight = nullptr;
    ggml_tensor * asp_mean_weight = nullptr;
    ggml_tensor * asp_std_weight = nullptr;
    ggml_tensor * asp_bias = nullptr;
    ggml_tensor * asp_bn_scale = nullptr;
    ggml_tensor * asp_bn_shift = nullptr;
    ggml_tensor * attn_weight = nullptr;
    ggml_tensor * attn_bias = nullptr;
    ggml_tensor * fc_weight = nullptr;
    ggml_tensor * fc_bias = nullptr;
    ggml_tensor * cls_l1_weight = nullptr;
    ggml_tensor * cls_l1_bias = nullptr;
    ggml_tensor * cls_out_weight = nullptr;
    ggml_tensor * cls_out_bias = nullptr;
};

// Looks up and checks the whole catalogue in its declared order; 1 for a null context, 4 at
// the first failing tensor (find_tensor's message).
vocrit_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w);

// prefix.weight (matrix types, [in, out]), then prefix.bias, .bn.scale, .bn.shift (F32, [out]).
vocrit_status load_tdnn(ggml_context * ctx, const std::string & prefix, int64_t in, int64_t out, TdnnLayer & layer);

// Retypes every Q8_0 tensor of the context as F16 (before its buffer is allocated); the count.
int widen_q8_0_weights(ggml_context * ctx);

// Reads every tensor of the context from the file into its backend memory, converting the
// widened Q8_0 tensors to F16 on the way.
vocrit_status stream_weights(const std::string & path, const gguf_context * gguf, ggml_context * ctx);

}  // namespace vocrit::ecapa_tdnn
