// The SAN-M encoder body: scaled input plus positions, a first block that projects the input
// width to the model width, the main blocks, a layer norm, the tp blocks and a final layer
// norm. The architectures built on it differ only in what they put in front of the frames
// and what they do with the output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "nn/sanm/sanm.h"
#include "vocrit.h"

namespace vocrit::sanm {

// The weights of the stacks, in the order the data flows through them.
struct SanmEncoderView {
    SanmBlockView block0;                  // input width -> d_model
    std::vector<SanmBlockView> encoders;   // d_model -> d_model
    ggml_tensor * after_norm_w = nullptr;
    ggml_tensor * after_norm_b = nullptr;
    std::vector<SanmBlockView> tp_encoders;
    ggml_tensor * tp_norm_w = nullptr;
    ggml_tensor * tp_norm_b = nullptr;
};

// Stage outputs, named "enc.embed.out", "enc.encoders0.0.out", "enc.encoders.%d.out",
// "enc.after_norm.out", "enc.tp_encoders.%d.out" and "enc.tp_norm.out" and marked for dumps.
// Of each stack only the first, the middle (count / 2) and the last block's outputs are kept;
// null where a stack is too short to have one.
struct SanmEncoderTaps {
    ggml_tensor * embed = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * enc_first = nullptr;
    ggml_tensor * enc_mid = nullptr;
    ggml_tensor * enc_last = nullptr;
    ggml_tensor * after_norm = nullptr;
    ggml_tensor * tp_first = nullptr;
    ggml_tensor * tp_mid = nullptr;
    ggml_tensor * tp_last = nullptr;
    ggml_tensor * tp_norm = nullptr;
};

// x [D_in, T, B] -> [d_model, T, B]: x·√d_model + pe (pe [D_in, T], shared by the batch),
// then the stacks with the same block settings. Null (after one error line prefixed with
// `tag`) when a block rejects its geometry or when the context has no room for the next
// block: the stacks grow with the file's block counts.
ggml_tensor * sanm_encoder(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pe, const SanmEncoderView & view,
                           const SanmBlockParams & params, const char * tag, SanmEncoderTaps * taps = nullptr);


// Binds the thirteen tensors of one block: "<prefix>.norm_attn.weight" [d_in] ... ".ffn.fc2.bias"
// [d_model], matrices of any weight-matrix type, the FSMN kernel [kernel, 1, d_model] F32 or
// F16, norms and biases F32. 4 at the first tensor that is missing or wrong (logged with `tag`).
vocrit_status find_sanm_block(ggml_context * wctx, const std::string & prefix, int64_t d_in, int64_t d_model,
                              int64_t d_ff, int64_t kernel, const char * tag, SanmBlockView & out);

}  // namespace vocrit::sanm
