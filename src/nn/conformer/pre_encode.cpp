#include "nn/conformer/pre_encode.h"

#include <array>
#include <cstdio>

#include "core/base/log.h"
#include "nn/conformer/conv.h"

namespace vocrit::conformer {

namespace {

struct Namer {
    const char * prefix;

    ggml_tensor * operator()(ggml_tensor * t, const char * step) const {
        if (prefix != nullptr && t != nullptr) {
            char name[64];
            std::snprintf(name, sizeof(name), "%s.%s", prefix, step);
            ggml_set_name(t, name);
        }
        return t;
    }
};

ggml_tensor * stage_mask(ggml_context * ctx, const ggml_tensor * x, const char * name) {
    ggml_tensor * m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
    ggml_set_name(m, name);
    ggml_set_input(m);
    return m;
}

// Explicit causal padding: 2 zeros before and 1 after on the Mel and the time axis.
ggml_tensor * causal(ggml_context * ctx, ggml_tensor * x, bool on) {
    return on ? ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0) : x;
}

bool is_kernel(const ggml_tensor * w, int64_t k, int64_t c_in, int64_t c_out) {
    return w != nullptr && w->ne[0] == k && w->ne[1] == k && w->ne[2] == c_in && w->ne[3] == c_out;
}

bool is_bias(const ggml_tensor * b, int64_t c) {
    return b == nullptr || ggml_nelements(b) == c;
}

// One depthwise-then-pointwise stage of the subsampling: weights, tensor names and the mask
// slots it fills.
struct Stage {
    ggml_tensor * dw_w;
    ggml_tensor * dw_b;
    ggml_tensor * pw_w;
    ggml_tensor * pw_b;
    const char * dw_name;
    const char * pw_name;
    const char * relu_name;
    const char * valid_name;
    const char * extent_name;
    ggml_tensor ** valid_slot;
    ggml_tensor ** extent_slot;
};

// Stages 2 and 3; without masks their slots point at `unused`.
std::array<Stage, 2> depthwise_stages(const PreEncodeView & view, PreEncodeValidMasks * masks,
                                      ggml_tensor ** unused) {
    return {{{view.conv2_w, view.conv2_b, view.conv3_w, view.conv3_b, "conv2", "conv3", "relu3",
              "pre_encode.valid_mask.s2", "pre_encode.extent_mask.s2", masks ? &masks->valid_s2 : unused,
              masks ? &masks->extent_s2 : unused},
             {view.conv5_w, view.conv5_b, view.conv6_w, view.conv6_b, "conv5", "conv6", "relu6",
              "pre_encode.valid_mask.s3", "pre_encode.extent_mask.s3", masks ? &masks->valid_s3 : unused,
              masks ? &masks->extent_s3 : unused}}};
}

// The subsampling's output seen as [M3, S, T', B] -> [S*M3, T', B] (feature = channel*M3 +
// bin), then the linear layer; nullptr when the layer's width does not match.
ggml_tensor * finish_pre_encode(ggml_context * ctx, const PreEncodeView & view, ggml_tensor * permuted,
                                const char * tag, const Namer & name) {
    const int64_t features = permuted->ne[0] * permuted->ne[1];
    if (view.out_w->ne[0] != features) {
        log_msg(VOCRIT_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", tag,
                static_cast<long long>(features), static_cast<long long>(view.out_w->ne[0]));
        return nullptr;
    }
    ggml_tensor * x = name(ggml_cont(ctx, name(permuted, "permuted")), "flat_pre");
    x = name(ggml_reshape_3d(ctx, x, features, x->ne[2], x->ne[3]), "flat");
    x = name(ggml_mul_mat(ctx, view.out_w, x), "linear");
    if (view.out_b != nullptr) {
        x = ggml_add(ctx, x, view.out_b);
    }
    return name(x, "out");
}

// The subsampling with the channels innermost from the first convolution on: that
// convolution is one matrix product over the 3 x 3 patches, the depthwise stages run
// vectorised over channels and the pointwise stages are plain products, so neither a
// transpose nor a per-channel broadcast is left but the last flatten. Padding, masks and
// stage names as on the planar path; the stage masks keep their [1, frames, 1, B] inputs.
ggml_tensor * pre_encode_channels_inner(ggml_context * ctx, const PreEncodeView & view, ggml_tensor * x, int64_t S,
                                        const ConvPolicy & policy, const Namer & name, PreEncodeValidMasks * masks) {
    const bool cp = policy.causal_pad;
    const int pad = cp ? 0 : 1;
    // A stage mask over [S, W, H, B]: one value per frame H and sequence B.
    auto new_mask = [&](ggml_tensor * y, const char * mask_name) {
        ggml_tensor * m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, y->ne[2], 1, y->ne[3]);
        ggml_set_name(m, mask_name);
        ggml_set_input(m);
        return m;
    };
    auto apply_mask = [&](ggml_tensor * y, ggml_tensor * m) {
        return ggml_mul(ctx, y, ggml_reshape_4d(ctx, m, 1, 1, m->ne[1], m->ne[3]));
    };

    // x: [M, T, 1, B]. 3 x 3 patches, stride 2: [9, M', T', B]; times the kernel: [S, M', T', B].
    // The bias rides along as a tenth column (ones under the patches, the bias under the
    // kernel): the largest tensor of the encoder is then written once, not written and re-read.
    ggml_tensor * patches = ggml_im2col(ctx, view.conv0_w, causal(ctx, x, cp), 2, 2, pad, pad, 1, 1, true,
                                        GGML_TYPE_F32);
    const int64_t w1 = patches->ne[1], h1 = patches->ne[2], b = patches->ne[3];
    ggml_tensor * kernel = ggml_reshape_2d(ctx, view.conv0_w, 9, S);
    int64_t taps = 9;
    if (view.conv0_b != nullptr) {
        if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
        ggml_tensor * bias = view.conv0_b->type == GGML_TYPE_F32 ? view.conv0_b
                                                                 : ggml_cast(ctx, view.conv0_b, GGML_TYPE_F32);
        kernel = ggml_concat(ctx, kernel, ggml_reshape_2d(ctx, bias, 1, S), 0);  // [10, S]
        ggml_tensor * ones = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, w1, h1, b), 1.0f);
        patches = ggml_concat(ctx, patches, ones, 0);                                // [10, M', T', B]
        taps = 10;
    }
    ggml_tensor * y = ggml_mul_mat(ctx, kernel, ggml_reshape_2d(ctx, patches, taps, w1 * h1 * b));
    y = ggml_reshape_4d(ctx, y, S, w1, h1, b);
    y = name(ggml_relu(ctx, name(y, "conv0")), "relu0");
    if (masks != nullptr) {
        masks->valid_s1 = new_mask(y, "pre_encode.valid_mask.s1");
        y = apply_mask(y, masks->valid_s1);
    }

    ggml_tensor * unused = nullptr;
    const auto stages = depthwise_stages(view, masks, &unused);
    for (const auto & st : stages) {
        if (cp) y = ggml_pad_ext(ctx, y, 0, 0, 2, 1, 2, 1, 0, 0);
        // [S, W, H, B] seen as [W, H, S, B]; the result lies as [S, W', H', B].
        ggml_tensor * in = ggml_permute(ctx, y, 2, 0, 1, 3);
        y = ggml_conv_2d_dw_direct(ctx, channels_inner_kernel(ctx, st.dw_w, st.dw_w->ne[0], st.dw_w->ne[1], S), in, 2, 2, pad, pad, 1, 1);
        y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 2, 0, 3));  // the same bytes, strides in order
        if (st.dw_b != nullptr) y = ggml_add(ctx, y, st.dw_b);
        y = name(y, st.dw_name);
        if (masks != nullptr) {
            *st.valid_slot = new_mask(y, st.valid_name);
            if (policy.extent_masks) y = apply_mask(y, *st.valid_slot);
        }
        const int64_t w = y->ne[1], h = y->ne[2];
        y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, st.pw_w, S, S), ggml_reshape_2d(ctx, y, S, w * h * b));
        y = ggml_reshape_4d(ctx, y, S, w, h, b);
        if (st.pw_b != nullptr) y = ggml_add(ctx, y, st.pw_b);
        y = name(ggml_relu(ctx, name(y, st.pw_name)), st.relu_name);
        if (masks != nullptr) {
            if (policy.extent_masks) {
                *st.extent_slot = new_mask(y, st.extent_name);
                y = apply_mask(y, *st.extent_slot);
            } else {
                y = apply_mask(y, *st.valid_slot);
            }
        }
    }
    return y;  // [S, M3, T3, B]
}

}  // namespace

ggml_tensor * build_pre_encode(ggml_context * ctx, const PreEncodeView & view, ggml_tensor * mel,
                               const ConvPolicy & policy, const char * name_prefix, const char * arch_name,
                               PreEncodeValidMasks * masks) {
    const char * tag = arch_name != nullptr ? arch_name : "conformer";
    if (mel == nullptr || mel->ne[0] < 1 || mel->ne[1] < 1 || mel->ne[2] != 1 || view.conv0_w == nullptr ||
        view.out_w == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s encoder: pre_encode: missing Mel input or weights", tag);
        return nullptr;
    }
    const int64_t S = view.conv0_w->ne[3];
    const bool dw_ok = (is_kernel(view.conv2_w, 3, 1, S) || is_kernel(view.conv2_w, 3, S, 1)) &&
                       (is_kernel(view.conv5_w, 3, 1, S) || is_kernel(view.conv5_w, 3, S, 1));
    const bool pw_ok = is_kernel(view.conv3_w, 1, S, S) && is_kernel(view.conv6_w, 1, S, S);
    const bool bias_ok = is_bias(view.conv0_b, S) && is_bias(view.conv2_b, S) && is_bias(view.conv3_b, S) &&
                         is_bias(view.conv5_b, S) && is_bias(view.conv6_b, S);
    if (!is_kernel(view.conv0_w, 3, 1, S) || !dw_ok || !pw_ok || !bias_ok) {
        log_msg(VOCRIT_LOG_ERROR, "%s encoder: pre_encode: convolution weights do not match %lld channels", tag,
                static_cast<long long>(S));
        return nullptr;
    }
    const Namer name{name_prefix};
    const bool cp = policy.causal_pad;
    const int pad = cp ? 0 : 1;

    // 1. [T, M, 1, B] -> [M, T, 1, B]
    ggml_tensor * x = name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");

    if (policy.channels_inner) {
        x = pre_encode_channels_inner(ctx, view, x, S, policy, name, masks);  // [S, M3, T', B]
        return finish_pre_encode(ctx, view, ggml_permute(ctx, x, 1, 0, 2, 3), tag, name);
    }

    // 2. stage 1: full 3x3 convolution, stride 2
    ggml_tensor * in0 = causal(ctx, x, cp);
    x = policy.direct_conv0 ? ggml_conv_2d_direct(ctx, view.conv0_w, in0, 2, 2, pad, pad, 1, 1)
                            : ggml_conv_2d(ctx, view.conv0_w, in0, 2, 2, pad, pad, 1, 1);
    x = name(add_conv_bias(ctx, x, view.conv0_b), "conv0");
    x = name(ggml_relu(ctx, x), "relu0");
    if (masks != nullptr) {
        masks->valid_s1 = stage_mask(ctx, x, "pre_encode.valid_mask.s1");
        x = ggml_mul(ctx, x, masks->valid_s1);
    }

    // 3-4. stages 2 and 3: depthwise 3x3 stride 2, pointwise 1x1, ReLU
    ggml_tensor * unused = nullptr;
    const auto stages = depthwise_stages(view, masks, &unused);
    for (const Stage & st : stages) {
        ggml_tensor * in = causal(ctx, x, cp);
        x = policy.direct_dw_pre ? conv_2d_dw_direct_f32(ctx, st.dw_w, in, 2, 2, pad, pad, 1, 1)
                                 : conv_2d_dw_f32(ctx, st.dw_w, in, 2, 2, pad, pad, 1, 1);
        x = name(add_conv_bias(ctx, x, st.dw_b), st.dw_name);
        if (masks != nullptr) {
            *st.valid_slot = stage_mask(ctx, x, st.valid_name);
            if (policy.extent_masks) {
                x = ggml_mul(ctx, x, *st.valid_slot);
            }
        }
        x = policy.pw_im2col_f32 ? conv_2d_f32(ctx, st.pw_w, x, 1, 1, 0, 0, 1, 1)
                                 : ggml_conv_2d(ctx, st.pw_w, x, 1, 1, 0, 0, 1, 1);
        x = name(add_conv_bias(ctx, x, st.pw_b), st.pw_name);
        x = name(ggml_relu(ctx, x), st.relu_name);
        if (masks != nullptr) {
            if (policy.extent_masks) {
                *st.extent_slot = stage_mask(ctx, x, st.extent_name);
                x = ggml_mul(ctx, x, *st.extent_slot);
            } else {
                x = ggml_mul(ctx, x, *st.valid_slot);
            }
        }
    }

    // 5. [M3, T', S, B] seen as [M3, S, T', B], flattened and projected
    return finish_pre_encode(ctx, view, ggml_permute(ctx, x, 0, 2, 1, 3), tag, name);
}

void find_pre_encode(weights::Catalog & c, int64_t S, int64_t M, int64_t D, PreEncodeSlots & w) {
    c.conv(w.pre_conv0_w, w.pre_conv0_b, {3, 3, 1, S}, "enc.pre_encode.conv.0");
    c.conv(w.pre_conv2_w, w.pre_conv2_b, {3, 3, 1, S}, "enc.pre_encode.conv.2");
    c.conv(w.pre_conv3_w, w.pre_conv3_b, {1, 1, S, S}, "enc.pre_encode.conv.3");
    c.conv(w.pre_conv5_w, w.pre_conv5_b, {3, 3, 1, S}, "enc.pre_encode.conv.5");
    c.conv(w.pre_conv6_w, w.pre_conv6_b, {1, 1, S, S}, "enc.pre_encode.conv.6");
    c.linear(w.pre_out_w, w.pre_out_b, {S * M, D}, "enc.pre_encode.out");
}

PreEncodeView pre_encode_view(const PreEncodeSlots & w) {
    PreEncodeView v;
    v.conv0_w = w.pre_conv0_w;
    v.conv0_b = w.pre_conv0_b;
    v.conv2_w = w.pre_conv2_w;
    v.conv2_b = w.pre_conv2_b;
    v.conv3_w = w.pre_conv3_w;
    v.conv3_b = w.pre_conv3_b;
    v.conv5_w = w.pre_conv5_w;
    v.conv5_b = w.pre_conv5_b;
    v.conv6_w = w.pre_conv6_w;
    v.conv6_b = w.pre_conv6_b;
    v.out_w = w.pre_out_w;
    v.out_b = w.pre_out_b;
    return v;
}

}  // namespace vocrit::conformer
