/*
 * Binds the named tensors of a ggml context to the handles of a SenseVoiceWeights, giving
 * find_tensor the types and shape each one must have. build_sensevoice_weights walks from the
 * front end to the CTC head, fills the encoder stacks through load_block and stops at the first
 * lookup that fails. The handles point into the context, so they are usable only while it lives.
 * The vocabulary size has to be known beforehand because it sets the extents of the CTC tensors.
 */
#include "arch/sensevoice/weights.h"

#include <cstdio>

#include "core/base/log.h"
#include "core/model/weight_catalog.h"
#include "core/model/weights.h"

namespace vocrit::sensevoice {
namespace {

constexpr const char * k_tag = "sensevoice";

ggml_tensor * vec(ggml_context * ctx, const char * name, int64_t n) {
    return weights::find_tensor(ctx, name, {GGML_TYPE_F32}, {n}, k_tag);
}

}  // namespace

vocrit_status load_block(ggml_context * ctx, const std::string & prefix, int64_t d_in, int64_t d_out, int64_t d_ff,
                         int64_t kernel, SenseVoiceBlock & block) {
    return sanm::find_sanm_block(ctx, prefix, d_in, d_out, d_ff, kernel, k_tag, block);
}

vocrit_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w) {
    if (ctx == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (hp.vocab_size <= 0) {
        log_msg(VOCRIT_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                hp.vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int64_t I = hp.d_input, D = hp.d_model, F = hp.d_ff, K = hp.kernel_size, V = hp.vocab_size;
    // Drops handles and blocks of an earlier call, so the push_backs below start from empty
    // stacks. After an early return w stays partly filled.
    w = SenseVoiceWeights{};
    w.cmvn_shift = vec(ctx, "frontend.cmvn.shift", I);
    if (w.cmvn_shift == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    w.cmvn_scale = vec(ctx, "frontend.cmvn.scale", I);
    if (w.cmvn_scale == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    w.embed = weights::find_tensor(ctx, "enc.embed.weight", {GGML_TYPE_F32}, {I, k_query_rows}, k_tag);
    if (w.embed == nullptr) return VOCRIT_ERR_GGUF_LOAD;

    sanm::SanmEncoderView & e = w.encoder;
    vocrit_status st = load_block(ctx, "enc.encoders0.0", I, D, F, K, e.block0);
    if (st != VOCRIT_OK) return st;
    // "enc.tp_encoders." takes 16 characters and an int at most 11, so no prefix is cut short.
    char prefix[64];
    // Grown block by block: a block count far beyond the file's tensors stops at the first
    // missing one instead of reserving room for all of them.
    for (int i = 0; i + 1 < hp.n_blocks; ++i) {
        // n_blocks counts block0 too: 5 blocks bind "enc.encoders.0" to "enc.encoders.3" here, and
        // 1 block binds none.
        std::snprintf(prefix, sizeof prefix, "enc.encoders.%d", i);
        SenseVoiceBlock b;
        st = load_block(ctx, prefix, D, D, F, K, b);
        if (st != VOCRIT_OK) return st;
        e.encoders.push_back(b);
    }
    e.after_norm_w = vec(ctx, "enc.after_norm.weight", D);
    if (e.after_norm_w == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    e.after_norm_b = vec(ctx, "enc.after_norm.bias", D);
    if (e.after_norm_b == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    // No block of this stack is held apart, so i runs over the full count. With zero blocks the
    // stack is empty, yet tp_norm is still required.
    for (int i = 0; i < hp.tp_blocks; ++i) {
        std::snprintf(prefix, sizeof prefix, "enc.tp_encoders.%d", i);
        SenseVoiceBlock b;
        st = load_block(ctx, prefix, D, D, F, K, b);
        if (st != VOCRIT_OK) return st;
        e.tp_encoders.push_back(b);
    }
    e.tp_norm_w = vec(ctx, "enc.tp_norm.weight", D);
    if (e.tp_norm_w == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    e.tp_norm_b = vec(ctx, "enc.tp_norm.bias", D);
    if (e.tp_norm_b == nullptr) return VOCRIT_ERR_GGUF_LOAD;

    // ggml lists the row length first: D is the side ggml_mul_mat sums over, V the number of
    // outputs.
    w.ctc_w = weights::find_tensor(ctx, "ctc.head.weight", weights::matrix_types(), {D, V}, k_tag);
    if (w.ctc_w == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    w.ctc_b = vec(ctx, "ctc.head.bias", V);
    if (w.ctc_b == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    return VOCRIT_OK;
}

}  // namespace vocrit::sensevoice
