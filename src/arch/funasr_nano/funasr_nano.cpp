/*
 * Loads the model and opens sessions for it, then registers these together with the single and
 * batched runs as one recogniser. Loading goes from metadata to weights to front-end, and each
 * step uses values set by the one before: the hyperparameters fix the limits, the token checks,
 * the weight shapes and the feature settings. The first step that fails ends the load with its
 * status.
 */
#include "arch/funasr_nano/funasr_nano.h"

#include <string>

#include "core/base/log.h"
#include "core/model/load_hook.h"
#include "core/model/loader_kv.h"

namespace vocrit::funasr_nano {
namespace {

constexpr const char * k_tag = "funasr_nano";
constexpr int k_init_kv_ctx = 2048;

void set_limits(FunAsrNanoModel & m) {
    const FunAsrNanoHParams & hp = m.hparams;
    m.caps.max_audio_ms = (int64_t) funasr_nano_max_audio_ms(hp);
    // These values are factors or the divisor of the duration below, so a zero or negative one
    // leaves the token limits unset.
    if (hp.dec_max_position_embeddings >= 1 && hp.fe_hop_length >= 1 && hp.fe_sample_rate >= 1 && hp.fe_lfr_n >= 1) {
        // The last argument is the audio time per token in milliseconds. With fe_lfr_n = 6, a hop
        // of 160 and 16000 Hz it is 6 * 160 * 1000 / 16000 = 60, or 480 with the low frame rate.
        audio_lm::set_token_ctx(m, hp, k_prompt_reserve, k_output_reserve,
                                (hp.ad_use_low_frame_rate ? 8.0 : 1.0) * (double) hp.fe_lfr_n *
                                    (double) hp.fe_hop_length * 1000.0 / (double) hp.fe_sample_rate);
    }
}

vocrit_status build_frontend(FunAsrNanoModel & m) {
    const FunAsrNanoHParams & hp = m.hparams;
    KaldiFbankParams p;
    p.n_mels = hp.fe_num_mels;
    p.sample_rate = hp.fe_sample_rate;
    p.frame_length = hp.fe_win_length;
    p.frame_shift = hp.fe_hop_length;
    p.lfr_m = hp.fe_lfr_m;
    p.lfr_n = hp.fe_lfr_n;
    // Must equal the encoder's input width, because the features are uploaded to the encoder
    // unchanged.
    p.out_dim = hp.enc_d_input;
    p.scale_int16 = hp.fe_upscale_samples;
    p.apply_cmvn = hp.fe_apply_cmvn;
    return make_kaldi_fbank_frontend(std::move(p), k_tag, m.frontend);
}

void apply_family_invariants(FunAsrNanoModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 0;
    model.caps.translate = false;
    // Bits are added with OR, so features that were already set are kept.
    model.features |= 0xa8u;
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, FunAsrNanoModel & m) {
    vocrit_status st = audio_lm::open_load(loader, m, arch, "fun-asr-nano-2512", apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    (void) read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_tag, "", m.chat_template);
    st = audio_lm::find_chat_tokens(m.tok, m.chat, k_tag);
    if (st != VOCRIT_OK) return st;
    if ((st = read_funasr_nano_hparams(loader.gguf, m.hparams)) != VOCRIT_OK) return st;
    FunAsrNanoHParams & hp = m.hparams;
    set_limits(m);

    // Set before take_tokenizer_ids, which is handed hp.
    hp.tok_vocab_size = (int32_t) m.tok.tokens.size();
    if ((st = audio_lm::take_tokenizer_ids(m.tok, hp, k_tag)) != VOCRIT_OK) return st;
    // Every id the decoding feeds back must be a row of the embedding.
    for (const int32_t id : {hp.eos_token_id, m.chat.im_start, m.chat.im_end, m.chat.newline, m.chat.system,
                             m.chat.user, m.chat.assistant}) {
        // Ids count from 0, so with a vocabulary of 1000 the last valid id is 999 and 1000 is
        // refused.
        if (id >= hp.dec_vocab_size) {
            log_msg(VOCRIT_LOG_ERROR, "funasr_nano: token id %d outside the decoder vocabulary [0, %d)", id,
                    hp.dec_vocab_size);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    // The callback captures hp by reference, so the tensors are looked up with the final
    // hyperparameters.
    st = audio_lm::load_weights(loader.path, params, m, k_tag,
                                [&](ggml_context * ctx) { return build_funasr_nano_weights(ctx, hp, m.weights); });
    if (st != VOCRIT_OK) return st;
    return build_frontend(m);
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<FunAsrNanoModel>(loader, params, out, load_model);
}

}  // namespace

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return audio_lm::open_session<FunAsrNanoSession, FunAsrNanoModel>(model, arch, params, out, k_init_kv_ctx, k_tag);
}

const Arch arch = offline_recogniser("funasr_nano", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::funasr_nano
