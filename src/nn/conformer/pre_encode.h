// The striding subsampling front of a FastConformer encoder.
#pragma once

#include <cstdint>

#include "core/model/weight_catalog.h"
#include "ggml.h"
#include "nn/conformer/types.h"

namespace vocrit::conformer {

// The pre-encoder's file tensors as a model keeps them; a weights record derives from this.
struct PreEncodeSlots {
    ggml_tensor * pre_conv0_w = nullptr;
    ggml_tensor * pre_conv0_b = nullptr;
    ggml_tensor * pre_conv2_w = nullptr;
    ggml_tensor * pre_conv2_b = nullptr;
    ggml_tensor * pre_conv3_w = nullptr;
    ggml_tensor * pre_conv3_b = nullptr;
    ggml_tensor * pre_conv5_w = nullptr;
    ggml_tensor * pre_conv5_b = nullptr;
    ggml_tensor * pre_conv6_w = nullptr;
    ggml_tensor * pre_conv6_b = nullptr;
    ggml_tensor * pre_out_w = nullptr;
    ggml_tensor * pre_out_b = nullptr;
};

// Declares "enc.pre_encode.conv.{0,2,3,5,6}" and "enc.pre_encode.out" for S channels, M
// frequency rows after subsampling and model width D.
void find_pre_encode(weights::Catalog & c, int64_t S, int64_t M, int64_t D, PreEncodeSlots & w);

// The view build_pre_encode reads.
PreEncodeView pre_encode_view(const PreEncodeSlots & w);

// Three stride-2 convolution stages over the (Mel x time) plane, then a flattening linear
// layer to the model width. mel [T, M, 1, B] (time fastest) -> [D, T', B], or null.
// With `masks`, the builder creates the stage masks (graph inputs the caller fills): valid
// masks for the three stages, and with policy.extent_masks also the two extent masks.
// `name_prefix` names the intermediates "<prefix>.<step>"; `arch_name` tags the error line
// (default "conformer").
ggml_tensor * build_pre_encode(ggml_context * ctx, const PreEncodeView & view, ggml_tensor * mel,
                               const ConvPolicy & policy, const char * name_prefix = nullptr,
                               const char * arch_name = nullptr, PreEncodeValidMasks * masks = nullptr);

}  // namespace vocrit::conformer
