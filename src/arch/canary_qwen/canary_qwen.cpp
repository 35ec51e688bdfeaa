/*
 * Loads a model file into a ready model, opens sessions on it and publishes the architecture
 * record through which both are reached. Loading runs in a fixed order, since later steps use what
 * earlier ones stored: hyper-parameters, limits, tokenizer ids, chat tokens, prompt segments, mel
 * front-end and finally weights. Each step returns at its first failure.
 */
#include "arch/canary_qwen/canary_qwen.h"

#include <string>

#include "audio/mel_tables.h"
#include "core/base/log.h"
#include "core/model/load_hook.h"
#include "core/model/weights.h"
#include "gguf.h"

namespace vocrit::canary_qwen {
namespace {

constexpr const char * k_tag = "canary_qwen";
constexpr const char * k_default_variant = "canary-qwen-2.5b";
constexpr int k_init_kv_ctx = 2048;

// The file's window name is not read: the front-end's symmetric Hann.
MelConfig canary_mel_config(const CanaryQwenHParams & hp) {
    MelConfig c = mel_config(hp);
    c.window = "hann_symmetric";
    return c;
}

// The capability's maximum audio and the context-limit record.
void set_limits(CanaryQwenModel & m) {
    const CanaryQwenHParams & hp = m.hparams;
    m.caps.max_audio_ms = (int64_t) canary_qwen_max_audio_ms(hp);
    // The rate is a divisor, so it has to be positive. The last argument below is milliseconds per
    // encoder frame: factor 8, hop 160 and 16000 Hz give 80.
    if (hp.dec_max_position_embeddings > 0 && hp.enc_subsampling_factor > 0 && hp.fe_hop_length > 0 &&
        hp.fe_sample_rate > 0) {
        audio_lm::set_token_ctx(
            m, hp, k_prompt_overhead, k_generation_reserve,
            (double) hp.enc_subsampling_factor * (double) hp.fe_hop_length * 1000.0 / (double) hp.fe_sample_rate);
    }
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, CanaryQwenModel & m) {
    vocrit_status st = audio_lm::open_load(loader, m, arch, k_default_variant, apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    if ((st = read_canary_qwen_hparams(loader.gguf, m.hparams)) != VOCRIT_OK) return st;
    CanaryQwenHParams & hp = m.hparams;
    if (!hp.dec_tie_word_embeddings) {
        log_msg(VOCRIT_LOG_WARN,
                "%s: decoder.tie_word_embeddings=false — the token embedding still serves as the output head",
                k_tag);
    }
    set_limits(m);

    // The size is the number of pieces the tokenizer really holds, set before the tokenizer ids
    // are taken.
    hp.tok_vocab_size = (int32_t) m.tok.tokens.size();
    if ((st = audio_lm::take_tokenizer_ids(m.tok, hp, k_tag)) != VOCRIT_OK) return st;
    // The end id is compared with the decoder's choices and may be fed back: it must be a row.
    if (hp.eos_token_id >= hp.dec_vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "canary_qwen: eos_token_id %d outside the decoder vocabulary [0, %d)",
                hp.eos_token_id, hp.dec_vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The chat tokens must be resolved before the segments are built, because the segments start
    // with these ids.
    if ((st = resolve_chat_tokens(m.tok, m.chat)) != VOCRIT_OK) return st;
    if ((st = build_static_prompt_segments(m)) != VOCRIT_OK) return st;
    if ((st = make_mel_frontend_from_file(loader.gguf, loader.path, k_tag, canary_mel_config(hp), m.mel)) !=
        VOCRIT_OK) {
        return st;
    }
    // Weights come last, so a file with unusable metadata or prompt tokens is refused before this
    // step. The passes in the second callback run in sequence, each only if the one before
    // succeeded.
    return audio_lm::load_weights(
        loader.path, params, m, m.weights.dec_blocks, k_tag,
        [&](ggml_context * ctx) { return build_canary_qwen_weights(ctx, hp, m.weights); },
        [](CanaryQwenModel & model) {
            vocrit_status r = fuse_batch_norm(model);
            if (r == VOCRIT_OK) r = promote_conv_pw_to_f32_on_cpu(model);
            if (r == VOCRIT_OK) r = promote_linears_bf16_to_f32_on_cpu(model);
            return r;
        });
}

// Takes both handles by reference and nulls them, so the model keeps no dangling pointer. The
// buffer is released before the context that describes its tensors.
void free_pair(ggml_context *& ctx, ggml_backend_buffer_t & buf) {
    safe_buffer_free(buf);
    buf = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<CanaryQwenModel>(loader, params, out, load_model);
}

}  // namespace

// These pairs hold the tensors made by the passes after loading. A pair is still null when loading
// stopped early or its pass made nothing.
CanaryQwenModel::~CanaryQwenModel() {
    free_pair(bn_ctx, bn_buffer);
    free_pair(conv_promo_ctx, conv_promo_buffer);
    free_pair(linear_promo_ctx, linear_promo_buffer);
}

vocrit_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & out) {
    return audio_lm::find_pieces(
        tok, {{"<|im_start|>", &out.im_start}, {"<|im_end|>", &out.im_end}, {"user", &out.user}, {"assistant", &out.assistant}},
        "chat-template piece", k_tag);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    // The member pointers let the shared opener reach the two flash flags, which belong to this
    // session type.
    return audio_lm::open_session<CanaryQwenSession, CanaryQwenModel>(model, arch, params, out, k_init_kv_ctx, k_tag,
                                                                      &CanaryQwenSession::flash_encoder,
                                                                      &CanaryQwenSession::flash_decoder);
}

// The header's extern declaration gives this const object external linkage; without it the name
// would be local to this translation unit.
const Arch arch = offline_recogniser("canary_qwen", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::canary_qwen
