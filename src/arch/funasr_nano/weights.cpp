/*
 * Resolves the encoder, adaptor and decoder tensors by name in a ggml context and checks them
 * against the hyper-parameters, so that graph code can use the handles without further lookups.
 * build_funasr_nano_weights drives the work in the order data flows through the model: encoder
 * stacks, adaptor, token embedding, decoder layers, output norm. It stops at the first group that
 * fails, which leaves `w` partly filled, so a caller may use `w` only after VOCRIT_OK.
 */
#include "arch/funasr_nano/weights.h"

#include <cstdio>

#include "core/base/log.h"
#include "core/model/weight_catalog.h"
#include "nn/whisper_encoder/block_weights.h"

namespace vocrit::funasr_nano {
namespace {

constexpr const char * k_tag = "funasr_nano";

// The blocks are looked up at width ad_llm_dim, the output width of the adaptor's second linear
// layer.
vocrit_status find_adaptor_block(weights::Catalog & cat, const FunAsrNanoHParams & hp, int i, AdaptorBlock & b) {
    return whisper_encoder::find_block(cat, "adaptor.blocks", i, hp.ad_llm_dim, hp.ad_block_ffn_dim, true, b)
               ? VOCRIT_OK
               : VOCRIT_ERR_GGUF_LOAD;
}

// "dec.token_embd.weight" is both a row table and the head's matrix: a type the products
// cannot read, or extra dimensions, would stop the process inside ggml on the first run.
vocrit_status find_token_embd(ggml_context * ctx, const FunAsrNanoHParams & hp, ggml_tensor *& out) {
    out = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (out == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano: missing tensor \"dec.token_embd.weight\"");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // ggml puts the row length in ne[0] and the row count in ne[1], so each row is one token's
    // embedding and there is one row per vocabulary id.
    if (out->ne[0] != hp.dec_hidden_size) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld",
                (long long) out->ne[0], (long long) hp.dec_hidden_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    if (out->ne[1] != hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld",
                (long long) out->ne[1], (long long) hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    bool usable_type = false;
    for (ggml_type t : weights::matrix_types()) usable_type = usable_type || t == out->type;
    if (!usable_type || out->ne[2] != 1 || out->ne[3] != 1) {
        log_msg(VOCRIT_LOG_ERROR, "funasr_nano: dec.token_embd.weight has unsupported type %s or shape",
                ggml_type_name(out->type));
        out = nullptr;
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

}  // namespace

vocrit_status load_enc_block(ggml_context * ctx, const std::string & prefix, int64_t d_in, int64_t d_model,
                             int64_t d_ff, int64_t kernel, EncBlock & out) {
    return sanm::find_sanm_block(ctx, prefix, d_in, d_model, d_ff, kernel, k_tag, out);
}

vocrit_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHParams & hp, FunAsrNanoWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int64_t I = hp.enc_d_input, D = hp.enc_d_model, F = hp.enc_d_ff, K = hp.enc_kernel_size;
    sanm::SanmEncoderView & e = w.encoder;
    // This block alone maps enc_d_input to enc_d_model. The other encoder blocks take and return
    // enc_d_model, which is why they are loaded with D twice.
    vocrit_status st = load_enc_block(ctx, "enc.encoders0.0", I, D, F, K, e.block0);
    if (st != VOCRIT_OK) return st;
    char prefix[64];
    // enc_n_blocks includes block0, so the vector is one shorter: a count of 50 gives
    // enc.encoders.0 to enc.encoders.48.
    e.encoders.assign((size_t) (hp.enc_n_blocks - 1), EncBlock{});
    for (int i = 0; i < hp.enc_n_blocks - 1; ++i) {
        std::snprintf(prefix, sizeof prefix, "enc.encoders.%d", i);
        if ((st = load_enc_block(ctx, prefix, D, D, F, K, e.encoders[(size_t) i])) != VOCRIT_OK) return st;
    }
    weights::Catalog cat(ctx, k_tag);
    e.after_norm_w = cat.vec({D}, "enc.after_norm.weight");
    e.after_norm_b = cat.vec({D}, "enc.after_norm.bias");
    // Catalogue lookups report failure through cat.ok and not through a status, so one test after
    // a group covers the whole group.
    if (!cat.ok) return VOCRIT_ERR_GGUF_LOAD;
    e.tp_encoders.assign((size_t) hp.enc_tp_blocks, EncBlock{});
    for (int i = 0; i < hp.enc_tp_blocks; ++i) {
        std::snprintf(prefix, sizeof prefix, "enc.tp_encoders.%d", i);
        if ((st = load_enc_block(ctx, prefix, D, D, F, K, e.tp_encoders[(size_t) i])) != VOCRIT_OK) return st;
    }
    e.tp_norm_w = cat.vec({D}, "enc.tp_norm.weight");
    e.tp_norm_b = cat.vec({D}, "enc.tp_norm.bias");
    // Shapes are given input width first, and ad_pre_ffn_dim must agree between the two matrices
    // because the output of linear1 feeds linear2.
    w.ad_linear1_w = cat.matrix({hp.ad_encoder_dim, hp.ad_pre_ffn_dim}, "adaptor.linear1.weight");
    w.ad_linear1_b = cat.vec({hp.ad_pre_ffn_dim}, "adaptor.linear1.bias");
    w.ad_linear2_w = cat.matrix({hp.ad_pre_ffn_dim, hp.ad_llm_dim}, "adaptor.linear2.weight");
    w.ad_linear2_b = cat.vec({hp.ad_llm_dim}, "adaptor.linear2.bias");
    if (!cat.ok) return VOCRIT_ERR_GGUF_LOAD;
    w.ad_blocks.assign((size_t) hp.ad_n_blocks, AdaptorBlock{});
    for (int i = 0; i < hp.ad_n_blocks; ++i) {
        if ((st = find_adaptor_block(cat, hp, i, w.ad_blocks[(size_t) i])) != VOCRIT_OK) return st;
    }
    if ((st = find_token_embd(ctx, hp, w.token_embd)) != VOCRIT_OK) return st;
    const qwen_decoder::DecoderGeometry g = decoder_geometry(hp);
    w.dec_blocks.assign((size_t) hp.dec_n_layers, DecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecBlock & b = w.dec_blocks[(size_t) i];
        if (!qwen_decoder::find_block(cat, g, i, b, "dec.layers")) return VOCRIT_ERR_GGUF_LOAD;
        // Gate and up matrices of one layer must share a tensor type. The comparison dereferences
        // both handles, so it has to stay after the successful find_block.
        if (b.ffn_gate->type != b.ffn_up->type) {
            log_msg(VOCRIT_LOG_ERROR, "funasr_nano: ffn gate/up dtype mismatch at layer %d", i);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    w.output_norm = cat.vec({hp.dec_hidden_size}, "dec.output_norm.weight");
    return cat.ok ? VOCRIT_OK : VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace vocrit::funasr_nano
