/*
 * Looks up a parakeet model's tensors by name and expected shape, fills the non-owning slots of
 * ParakeetWeights with them, and derives load-time variants of some. build_parakeet_weights has to
 * run first, because the other functions read the slots it fills. Its lookups share one Catalog,
 * whose ok flag carries a failure through to the returned status. attention_fusions only lists the
 * tensors that can be joined and leaves the joining to nn::fuse_rows, while the batch-norm folding
 * and the F32 promotion hand their context and buffer back through out parameters.
 */
#include "nn/fastconformer/weights.h"

#include <cmath>
#include <cstdio>

#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/model/weight_catalog.h"
#include "core/model/weights.h"
#include "nn/conformer/bn_fuse.h"

namespace vocrit::parakeet {
namespace {

constexpr const char * k_tag = "parakeet";

using weights::Catalog;

// The frequency size passed on is num_mels after three stride-2 stages: 80 bins become 40, 20, 10,
// or 41, 21, 11 with the causal padding of chunked_limited models.
void find_pre_encoder(Catalog & c, const ParakeetHParams & hp, ParakeetWeights & w) {
    conformer::find_pre_encode(c, hp.subsampling_channels, pre_encode_freq_size(hp), hp.d_model, w);
}

// Shapes are in ggml order, input width first, so {D, F} maps D values to F. A failed lookup does
// not return early here; the caller tests c.ok before it starts the next block.
void find_block(Catalog & c, const ParakeetHParams & hp, int i, ParakeetBlock & b) {
    const int64_t D = hp.d_model;
    const int64_t F = hp.d_ff;
    const int64_t H = hp.n_heads;
    const int64_t K = hp.conv_kernel;
    c.norm(b.norm_ff1_w, b.norm_ff1_b, D, "enc.blocks.%d.norm_ff1", i);
    b.ff1_linear1_w = c.matrix({D, F}, "enc.blocks.%d.ff1.linear1.weight", i);
    b.ff1_linear2_w = c.matrix({F, D}, "enc.blocks.%d.ff1.linear2.weight", i);
    c.norm(b.norm_attn_w, b.norm_attn_b, D, "enc.blocks.%d.norm_attn", i);
    b.attn_q_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_q.weight", i);
    b.attn_k_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_k.weight", i);
    b.attn_v_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_v.weight", i);
    b.attn_out_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_out.weight", i);
    b.attn_pos_w = c.matrix({D, D}, "enc.blocks.%d.attn.linear_pos.weight", i);
    // One bias vector per head: D = 512 with H = 8 expects {64, 8}. n_heads must not be zero here,
    // since it is the divisor.
    b.pos_bias_u = c.vec({D / H, H}, "enc.blocks.%d.attn.pos_bias_u", i);
    b.pos_bias_v = c.vec({D / H, H}, "enc.blocks.%d.attn.pos_bias_v", i);
    c.norm(b.norm_conv_w, b.norm_conv_b, D, "enc.blocks.%d.norm_conv", i);
    // Kernels are {width, input channels, output channels}. The first pointwise layer yields 2 * D
    // channels but the depthwise one has D, so the graph has to halve them in between. The
    // depthwise kernel has one input channel per group.
    b.conv_pw1_w = c.kernel({1, D, 2 * D}, "enc.blocks.%d.conv.pointwise1.weight", i);
    b.conv_dw_w = c.kernel({K, 1, D}, "enc.blocks.%d.conv.depthwise.weight", i);
    b.conv_pw2_w = c.kernel({1, D, D}, "enc.blocks.%d.conv.pointwise2.weight", i);
    // Both norm types store their scale and shift under the name bn; running statistics are looked
    // up for batch norm alone.
    c.norm(b.bn_w, b.bn_b, D, "enc.blocks.%d.conv.bn", i);
    if (hp.conv_norm_type == k_conv_norm_batch) {
        b.bn_mean = c.vec({D}, "enc.blocks.%d.conv.bn.running_mean", i);
        b.bn_var = c.vec({D}, "enc.blocks.%d.conv.bn.running_var", i);
    }
    c.norm(b.norm_ff2_w, b.norm_ff2_b, D, "enc.blocks.%d.norm_ff2", i);
    b.ff2_linear1_w = c.matrix({D, F}, "enc.blocks.%d.ff2.linear1.weight", i);
    b.ff2_linear2_w = c.matrix({F, D}, "enc.blocks.%d.ff2.linear2.weight", i);
    c.norm(b.norm_out_w, b.norm_out_b, D, "enc.blocks.%d.norm_out", i);
    // Without use_bias these slots stay null, and attention_fusions relies on that to leave the
    // biases out.
    if (hp.use_bias) {
        b.ff1_linear1_b = c.vec({F}, "enc.blocks.%d.ff1.linear1.bias", i);
        b.ff1_linear2_b = c.vec({D}, "enc.blocks.%d.ff1.linear2.bias", i);
        b.attn_q_b = c.vec({D}, "enc.blocks.%d.attn.linear_q.bias", i);
        b.attn_k_b = c.vec({D}, "enc.blocks.%d.attn.linear_k.bias", i);
        b.attn_v_b = c.vec({D}, "enc.blocks.%d.attn.linear_v.bias", i);
        b.attn_out_b = c.vec({D}, "enc.blocks.%d.attn.linear_out.bias", i);
        b.conv_pw1_b = c.vec({2 * D}, "enc.blocks.%d.conv.pointwise1.bias", i);
        b.conv_dw_b = c.vec({D}, "enc.blocks.%d.conv.depthwise.bias", i);
        b.conv_pw2_b = c.vec({D}, "enc.blocks.%d.conv.pointwise2.bias", i);
        b.ff2_linear1_b = c.vec({F}, "enc.blocks.%d.ff2.linear1.bias", i);
        b.ff2_linear2_b = c.vec({D}, "enc.blocks.%d.ff2.linear2.bias", i);
    }
}

// The CTC weight's third extent is the class count, so it is read before the full check.
void find_ctc_head(Catalog & c, ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w) {
    // After an earlier failure the head is not looked at, so it adds no second error line.
    if (!c.ok) {
        return;
    }
    ggml_tensor * raw = ggml_get_tensor(ctx, "head.ctc.weight");
    if (raw == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: missing tensor \"head.ctc.weight\"", k_tag);
        c.ok = false;
        return;
    }
    // ggml sets unused extents to 1, so a weight with only two dimensions reads as one class and
    // is rejected just below.
    const int64_t classes = raw->ne[2];
    if (classes <= 1) {
        log_msg(VOCRIT_LOG_ERROR, "%s: head.ctc.weight vocab+1 (=%lld) must be > 1", k_tag,
                static_cast<long long>(classes));
        c.ok = false;
        return;
    }
    if (classes > INT32_MAX) {
        // The decoder counts classes in 32 bits.
        log_msg(VOCRIT_LOG_ERROR, "%s: head.ctc.weight vocab+1 (=%lld) is too large", k_tag,
                static_cast<long long>(classes));
        c.ok = false;
        return;
    }
    // The class count came from this same tensor, so the check really constrains the kernel width,
    // d_model, the type and the bias.
    c.linear(w.ctc_w, w.ctc_b, {1, hp.d_model, classes}, "head.ctc");
    // The count is recorded only once the whole head has passed, so a rejected file leaves
    // hp.ctc_classes as it was.
    if (c.ok) {
        hp.ctc_classes = static_cast<int32_t>(classes);
    }
}

void find_transducer_head(Catalog & c, const ParakeetHParams & hp, ParakeetWeights & w) {
    const int64_t D = hp.d_model;
    const int64_t P = hp.pred_hidden;
    const int64_t V = hp.pred_vocab;
    const int64_t J = hp.joint_hidden;
    const int64_t E = hp.num_extra_outputs;
    w.predictor.embedding = c.matrix({P, V}, "pred.embed.weight");
    conformer::find_lstm_layers(c, P, hp.pred_n_layers, w.predictor.layers);
    // The joint emits token logits followed by the extra outputs: V = 1025 and E = 5 make 1030 per
    // step.
    conformer::find_joint(c, D, P, J, V + E, w);
}

void find_extras(Catalog & c, const ParakeetHParams & hp, ParakeetWeights & w) {
    const int64_t D = hp.d_model;
    if (hp.has_prompt) {
        const int64_t N = hp.num_prompts;
        const int64_t R = hp.prompt_hidden;
        // The first layer takes a frame of D values widened by one input per prompt, and the
        // second returns to D, so the result has the encoder's width again.
        c.linear(w.prompt_w0, w.prompt_b0, {D + N, R}, "prompt.mlp.0");
        c.linear(w.prompt_w2, w.prompt_b2, {R, D}, "prompt.mlp.2");
    }
    if (hp.has_spk_kernel) {
        for (int32_t layer : hp.spk_kernel_layers) {
            if (!c.ok) {
                break;
            }
            ParakeetSpkKernel k;
            // Entries follow the order of spk_kernel_layers, not the block index, so each one
            // carries its layer number.
            k.layer = layer;
            c.linear(k.w0, k.b0, {D, D}, "enc.spk_kernel.%d.0", layer);
            c.linear(k.w3, k.b3, {D, D}, "enc.spk_kernel.%d.3", layer);
            if (hp.add_bg_spk_kernel) {
                k.has_bg = true;
                c.linear(k.bg_w0, k.bg_b0, {D, D}, "enc.bg_spk_kernel.%d.0", layer);
                c.linear(k.bg_w3, k.bg_b3, {D, D}, "enc.bg_spk_kernel.%d.3", layer);
            }
            w.spk_kernels.push_back(k);
        }
    }
    if (hp.has_vad) {
        const int64_t G = hp.vad_hidden;
        const int64_t W = hp.vad_context_kernel;
        // Three convolutions over time: D channels to G, then G to G across W frames, then G to a
        // single output channel.
        c.conv(w.vad_proj_w, w.vad_proj_b, {1, D, G}, "vad.proj");
        c.conv(w.vad_ctx_w, w.vad_ctx_b, {W, G, G}, "vad.ctx");
        c.conv(w.vad_out_w, w.vad_out_b, {1, G, 1}, "vad.out");
    }
}

}  // namespace

// Blocks and speaker kernels are appended, so w should arrive empty. On failure it is left partly
// filled and only the status tells.
vocrit_status build_parakeet_weights(ggml_context * ctx, ParakeetHParams & hp, ParakeetWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    Catalog c(ctx, k_tag);
    find_pre_encoder(c, hp, w);
    for (int i = 0; i < hp.n_layers && c.ok; ++i) {
        ParakeetBlock b;
        find_block(c, hp, i, b);
        w.blocks.push_back(b);
    }
    if (hp.head_kind == k_head_ctc) {
        find_ctc_head(c, ctx, hp, w);
    } else {
        find_transducer_head(c, hp, w);
    }
    find_extras(c, hp, w);
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

// The entries hold addresses of slots inside w.blocks, so that vector must not grow or be moved
// until the fusions have been carried out and checked. The parts go in as q, k, v, which fixes the
// row order: three 512 x 512 weights become one matrix of 1536 rows.
std::vector<nn::RowFusion> attention_fusions(ParakeetWeights & w) {
    std::vector<nn::RowFusion> fusions;
    for (ParakeetBlock & b : w.blocks) {
        fusions.push_back({{b.attn_q_w, b.attn_k_w, b.attn_v_w}, &b.attn_qkv_w, "qkv"});
        if (b.attn_q_b != nullptr) fusions.push_back({{b.attn_q_b, b.attn_k_b, b.attn_v_b}, &b.attn_qkv_b, "qkv"});
    }
    return fusions;
}

vocrit_status fuse_batch_norm(const BackendPlan & plan, ParakeetWeights & w, ggml_context ** ctx_out,
                              ggml_backend_buffer_t * buf_out) {
    if (w.blocks.empty()) {
        return VOCRIT_OK;
    }
    if (plan.backends.empty() || ctx_out == nullptr || buf_out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // The width is taken from the first block itself; a null bn_w gives 0 here and is reported by
    // the callee.
    const int64_t D = w.blocks[0].bn_w != nullptr ? ggml_nelements(w.blocks[0].bn_w) : 0;
    return fuse_block_batch_norm(w.blocks, D, plan.backends.back(), k_tag, ctx_out, buf_out);
}

vocrit_status fuse_block_batch_norm(std::vector<ParakeetBlock> & blocks, int64_t D, ggml_backend_t backend,
                                    const char * tag, ggml_context ** ctx_out, ggml_backend_buffer_t * buf_out) {
    // The empty test comes first because blocks[0] may only be read when there is a block.
    if (!blocks.empty() && (blocks[0].bn_w == nullptr || ggml_nelements(blocks[0].bn_w) != D)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: batch-norm tensors missing or not loaded", tag);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return conformer::fold_block_batch_norms(backend, blocks, tag, ctx_out, buf_out);
}

vocrit_status promote_conv_pw_to_f32_on_cpu(const BackendPlan & plan, ParakeetWeights & w, ggml_context ** ctx_out,
                                            ggml_backend_buffer_t * buf_out) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (ParakeetBlock & b : w.blocks) {
        // Cleared on every call, so a block that is not promoted has no F16 pointer left from
        // before.
        b.conv_pw1_w_f16 = b.conv_pw2_w_f16 = nullptr;
        if (b.conv_pw1_w != nullptr && b.conv_pw1_w->type == GGML_TYPE_F16) {
            // Pairs the slot's address with the tensor it holds now; comparing the two after the
            // call shows whether the slot was redirected.
            slots.push_back({&b.conv_pw1_w, b.conv_pw1_w});
        }
        if (b.conv_pw2_w != nullptr && b.conv_pw2_w->type == GGML_TYPE_F16) {
            slots.push_back({&b.conv_pw2_w, b.conv_pw2_w});
        }
    }
    const vocrit_status st = load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, k_tag, ctx_out, buf_out);
    for (const load_common::ConvPwF32Slot & s : slots) {
        if (st != VOCRIT_OK || *s.dest == s.src) continue;  // not promoted
        // A promotion entry knows only the address of its slot, so the blocks are searched for the
        // member at that address to store the F16 original beside it.
        for (ParakeetBlock & b : w.blocks) {
            if (s.dest == &b.conv_pw1_w) b.conv_pw1_w_f16 = s.src;
            if (s.dest == &b.conv_pw2_w) b.conv_pw2_w_f16 = s.src;
        }
    }
    return st;
}

}  // namespace vocrit::parakeet
