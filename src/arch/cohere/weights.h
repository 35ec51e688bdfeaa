// The cohere_asr tensor catalogue.
#pragma once

#include <vector>

#include "arch/cohere/hparams.h"
#include "ggml.h"
#include "nn/enc_dec/graphs.h"
#include "vocrit.h"

namespace vocrit::cohere {

struct CohereBlock {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *pos_w = nullptr, *pos_bias_u = nullptr, *pos_bias_v = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
    ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;  // made by fuse_batch_norm
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct CohereDecBlock {
    ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
    ggml_tensor *sq_w = nullptr, *sq_b = nullptr, *sk_w = nullptr, *sk_b = nullptr;
    ggml_tensor *sv_w = nullptr, *sv_b = nullptr, *so_w = nullptr, *so_b = nullptr;
    ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
    ggml_tensor *cq_w = nullptr, *cq_b = nullptr, *ck_w = nullptr, *ck_b = nullptr;
    ggml_tensor *cv_w = nullptr, *cv_b = nullptr, *co_w = nullptr, *co_b = nullptr;
    ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
    ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

struct CohereWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr, *conv5_w = nullptr, *conv5_b = nullptr;
    ggml_tensor *conv6_w = nullptr, *conv6_b = nullptr, *pre_out_w = nullptr, *pre_out_b = nullptr;
    std::vector<CohereBlock> blocks;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;  // "enc_dec_proj", always present
    ggml_tensor * tok_emb = nullptr;
    ggml_tensor * pos_enc = nullptr;
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<CohereDecBlock> dec_blocks;
    ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr;
    ggml_tensor * head_b = nullptr;  // the head's weight is the token embedding
};

// 0; 1 for a null context; 4 at the first tensor that is missing or rejected (logged).
vocrit_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w);

// Views of the tensors for the shared encoder and decoder builders.
enc_dec::EncoderView encoder_view(const CohereWeights & w);
enc_dec::DecoderView decoder_view(const CohereWeights & w, const CohereHParams & hp);

}  // namespace vocrit::cohere
