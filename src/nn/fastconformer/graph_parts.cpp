// Pieces shared by the parakeet graph builders.
#include "nn/fastconformer/graph_parts.h"

#include <cstring>

#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv_switches.h"
#include "nn/graph_room.h"

namespace vocrit::parakeet {

conformer::BlockView block_view(const ParakeetBlock & b) {
    conformer::BlockView v = conformer::fast_block_view(b);
    v.conv_ln_w = b.bn_w;  // a layer-norm convolution module keeps its scale and shift here
    v.conv_ln_b = b.bn_b;
    return v;
}

conformer::ConvPolicy encoder_conv_policy(const char * backend_name, bool causal, bool quorvel) {
    const bool metal = backend_name != nullptr &&
                       (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
    conformer::ConvPolicy policy;
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    policy.direct_conv0 = true;
    policy.direct_dw = conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", true);
    // Both depthwise paths use the same two switch names and differ only in the default passed: on
    // for the blocks, and on for the pre-encoder below unless the backend name contains Metal.
    policy.direct_dw_pre =
        conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", !metal);
    policy.causal_pad = causal;
    policy.extent_masks = quorvel;
    policy.pw_im2col_f32 = quorvel;
    // Needs both depthwise paths direct, so turning either one off turns this off too, without
    // detect_channels_inner being asked.
    policy.channels_inner = policy.direct_dw && policy.direct_dw_pre && conformer::detect_channels_inner(backend_name);
    return policy;
}

ggml_tensor * apply_prompt_mlp(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                               ggml_tensor * x, ggml_tensor ** prompt_in, const char * tag) {
    const int64_t D = hp.d_model;
    const int64_t N = hp.num_prompts;
    // The layers must chain: w0 takes D encoder channels plus N prompt channels, and w2 takes w0's
    // output width and returns to D. With D = 1024 and N = 128, w0's input width must be 1152. A
    // bias may be missing, but one that is present must match its layer's output.
    const bool shapes_ok = N >= 1 && x->ne[0] == D && w.prompt_w0 != nullptr && w.prompt_w2 != nullptr &&
                           w.prompt_w0->ne[0] == D + N && w.prompt_w2->ne[0] == w.prompt_w0->ne[1] &&
                           w.prompt_w2->ne[1] == D &&
                           (w.prompt_b0 == nullptr || ggml_nelements(w.prompt_b0) == w.prompt_w0->ne[1]) &&
                           (w.prompt_b2 == nullptr || ggml_nelements(w.prompt_b2) == D);
    if (!shapes_ok) {
        log_msg(VOCRIT_LOG_ERROR, "%s: prompt MLP does not match d_model %d and %d prompts", tag, hp.d_model,
                hp.num_prompts);
        return nullptr;
    }
    // T and B are copied from x because the concat below joins the channel axis and needs the
    // other axes equal.
    ggml_tensor * in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, N, x->ne[1], x->ne[2], 1);
    if (in == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: failed to allocate prompt.one_hot.in tensor", tag);
        return nullptr;
    }
    ggml_set_name(in, "prompt.one_hot.in");
    ggml_set_input(in);
    *prompt_in = in;
    ggml_tensor * h = ggml_concat(ctx, x, in, 0);  // [D + N, T, B]
    h = ggml_mul_mat(ctx, w.prompt_w0, h);
    if (w.prompt_b0 != nullptr) {
        h = ggml_add(ctx, h, w.prompt_b0);
    }
    h = ggml_mul_mat(ctx, w.prompt_w2, ggml_relu(ctx, h));
    if (w.prompt_b2 != nullptr) {
        h = ggml_add(ctx, h, w.prompt_b2);
    }
    return debug::mark_tensor_for_dump(conformer::named(h, "enc.prompted"));
}

void keep_block_output(EncoderBuild & b, ggml_tensor * x, int i, int n_blocks) {
    b.block_outputs.push_back(x);
    // With 17 blocks this marks block 8 and the next test block 16. With two blocks, block 1 is
    // both middle and last; with one, neither test passes and both indices stay -1.
    if (i >= 1 && i == n_blocks / 2) {
        b.block_mid_out = debug::mark_tensor_for_dump(x);
        b.block_mid_index = i;
    }
    if (i >= 1 && i == n_blocks - 1) {
        b.block_last_out = debug::mark_tensor_for_dump(x);
        b.block_last_index = i;
    }
}

bool finish_encoder(ggml_context * ctx, ggml_cgraph * graph, const ParakeetWeights & w, const ParakeetHParams & hp,
                    ggml_tensor * x, EncoderBuild & b, const char * tag) {
    b.pre_prompt = debug::mark_tensor_for_dump(conformer::named(x, "enc.final"));
    ggml_tensor * out = x;
    if (hp.has_prompt) {
        // Once the prompt MLP reads x it is an inner node; the output flag keeps the allocator
        // from reusing its memory, so "enc.final" can still be read after the compute.
        ggml_set_output(x);
        b.prompted = apply_prompt_mlp(ctx, w, hp, x, &b.prompt_in, tag);
        if (b.prompted == nullptr) {
            return false;
        }
        out = b.prompted;
    }
    ggml_set_output(out);
    if (!nn::expand_checked(graph, {out, b.prompted != nullptr ? b.pre_prompt : nullptr}, tag)) {
        return false;
    }
    // Set only after every step has succeeded, so a failed tail leaves ok() false.
    b.output = out;
    b.graph = graph;
    return true;
}

}  // namespace vocrit::parakeet
