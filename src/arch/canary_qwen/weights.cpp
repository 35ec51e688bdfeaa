/*
 * Binds the named tensors of a model file to the slots the graph builders read, checking them
 * against the hyper-parameters, and then offers passes that rework some of those weights. The
 * lookup has to run first, because the passes walk the slots it fills. One pass folds the batch
 * norms of the encoder blocks, the other two collect weights of one source type and hand them over
 * for conversion to F32. Each pass keeps its new tensors in a context and buffer of its own in the
 * model.
 */
#include "arch/canary_qwen/weights.h"

#include "arch/canary_qwen/canary_qwen.h"
#include "core/backend/backend.h"
#include "core/model/weight_catalog.h"
#include "core/model/weights.h"

namespace vocrit::canary_qwen {
namespace {

constexpr const char * k_tag = "canary_qwen";

void find_pre_encoder(weights::Catalog & c, const CanaryQwenHParams & hp, CanaryQwenWeights & w) {
    // The mel bins left after subsampling: 128 over 8 gives 16. The guard avoids a division by
    // zero.
    const int64_t M = hp.fe_num_mels / (hp.enc_subsampling_factor >= 1 ? hp.enc_subsampling_factor : 1);
    conformer::find_pre_encode(c, hp.enc_subsampling_channels, M, hp.enc_d_model, w);
}

// Takes the slot by reference because its own address goes into the list; the address of a copied
// pointer would be useless once this returns. The block vectors must therefore not be resized
// while the list is in use. Null slots and other types are passed over.
void add_if(std::vector<load_common::ConvPwF32Slot> & slots, ggml_tensor *& t, ggml_type type) {
    if (t != nullptr && t->type == type) slots.push_back({&t, t});
}

}  // namespace

vocrit_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w) {
    if (ctx == nullptr) return VOCRIT_ERR_INVALID_ARG;
    // Starts from empty slots, so nothing from an earlier call survives.
    w.enc_blocks.assign((size_t) (hp.enc_n_layers > 0 ? hp.enc_n_layers : 0), EncBlockSlots{});
    w.dec_blocks.assign((size_t) (hp.dec_n_layers > 0 ? hp.dec_n_layers : 0), DecBlockSlots{});
    weights::Catalog c(ctx, k_tag);
    find_pre_encoder(c, hp, w);
    conformer::FastBlockGeometry eg;
    eg.d_model = hp.enc_d_model;
    eg.d_ff = hp.enc_d_ff;
    eg.n_heads = hp.enc_n_heads;
    eg.conv_kernel = hp.enc_conv_kernel;
    // Stops at the first block that fails; the lookups after the loop still run, and the final
    // test of c.ok decides the result.
    for (size_t i = 0; i < w.enc_blocks.size() && c.ok; ++i) {
        conformer::find_fast_block(c, eg, (int) i, w.enc_blocks[i]);
    }
    const int64_t D = hp.enc_d_model, P = hp.proj_output_dim, E = hp.dec_hidden_size, V = hp.dec_vocab_size;
    // Shapes are in ggml order, input width first: D values per frame in, P out. token_embd has V
    // rows of E values.
    w.proj_w = c.matrix({D, P}, "enc.proj.weight");
    w.proj_b = c.vec({P}, "enc.proj.bias");
    w.token_embd = c.matrix({E, V}, "dec.token_embd.weight");
    w.output_norm = c.vec({E}, "dec.output_norm.weight");
    const qwen_decoder::DecoderGeometry g = decoder_geometry(hp);
    for (size_t i = 0; i < w.dec_blocks.size() && c.ok; ++i) {
        qwen_decoder::find_block(c, g, (int) i, w.dec_blocks[i], "dec.blocks");
    }
    return c.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

vocrit_status fuse_batch_norm(CanaryQwenModel & m) {
    // Without encoder blocks there is nothing to fold, so a plan without backends is an error only
    // past this point.
    if (m.weights.enc_blocks.empty()) return VOCRIT_OK;
    ggml_backend_t last = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    if (last == nullptr) return VOCRIT_ERR_OUT_OF_MEMORY;
    return conformer::fold_block_batch_norms(last, m.weights.enc_blocks, k_tag, &m.bn_ctx, &m.bn_buffer);
}

vocrit_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel & m) {
    std::vector<load_common::ConvPwF32Slot> slots;
    // Only the convolution weights still in F16 are collected; those of any other type stay as
    // they are.
    for (EncBlockSlots & b : m.weights.enc_blocks) {
        add_if(slots, b.conv_pw1_w, GGML_TYPE_F16);
        add_if(slots, b.conv_dw_w, GGML_TYPE_F16);
        add_if(slots, b.conv_pw2_w, GGML_TYPE_F16);
    }
    load_common::PromoteF32Options opts;
    opts.src_type = GGML_TYPE_F16;
    opts.cpu_only = false;
    opts.buffer_failed = "canary_qwen: conv F16->F32 promotion buffer alloc failed";
    opts.no_conversion = "canary_qwen: no f16 to_float trait — skipping conv promotion";
    opts.done = "canary_qwen: promoted %zu F16 conv weights to F32";
    return load_common::promote_to_f32(m.plan, slots, opts, k_tag, &m.conv_promo_ctx, &m.conv_promo_buffer);
}

vocrit_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel & m) {
    std::vector<load_common::ConvPwF32Slot> slots;
    CanaryQwenWeights & w = m.weights;
    const ggml_type B = GGML_TYPE_BF16;
    add_if(slots, w.pre_out_w, B);
    for (EncBlockSlots & b : w.enc_blocks) {
        // The list holds addresses of the block's fields, so that *t is the field itself, as
        // add_if needs; a list of plain pointers would register temporary copies.
        for (ggml_tensor ** t : {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.attn_q_w, &b.attn_k_w, &b.attn_v_w,
                                 &b.attn_out_w, &b.attn_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w}) {
            add_if(slots, *t, B);
        }
    }
    add_if(slots, w.proj_w, B);
    add_if(slots, w.token_embd, B);
    for (DecBlockSlots & b : w.dec_blocks) {
        for (ggml_tensor ** t : {&b.attn_q, &b.attn_k, &b.attn_v, &b.attn_o, &b.ffn_gate, &b.ffn_up, &b.ffn_down}) {
            add_if(slots, *t, B);
        }
    }
    load_common::PromoteF32Options opts;
    opts.src_type = B;
    opts.cpu_only = true;
    opts.buffer_failed = "canary_qwen: BF16→F32 linear promotion buffer alloc failed";
    opts.no_conversion = "canary_qwen: no bf16 to_float trait — skipping linear promotion";
    opts.done = "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend";
    // Uses a context and buffer separate from the convolution pass, so the results of both can
    // exist side by side.
    return load_common::promote_to_f32(m.plan, slots, opts, k_tag, &m.linear_promo_ctx, &m.linear_promo_buffer);
}

}  // namespace vocrit::canary_qwen
