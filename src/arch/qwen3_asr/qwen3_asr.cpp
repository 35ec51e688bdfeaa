/*
 * Loads a Qwen3-ASR model, opens sessions on it and publishes both steps, with the run functions,
 * as one architecture record. Loading is a chain whose later steps use what earlier ones filled
 * in: the tokenizer gives the chat tokens, the hyper-parameters give the limits and the Mel
 * front-end settings, and the weights come last, their shapes following from the same values. The
 * first required step to fail ends the load with its status.
 */
#include "arch/qwen3_asr/qwen3_asr.h"

#include <string>

#include "audio/mel_tables.h"
#include "core/model/load_hook.h"
#include "core/model/loader_kv.h"
#include "gguf.h"

namespace vocrit::qwen3_asr {
namespace {

constexpr const char * k_tag = "qwen3_asr";
constexpr int k_init_kv_ctx = 2048;

// Maximum audio and the context-limit record.
void set_limits(QwenAsrModel & m) {
    const QwenAsrHParams & hp = m.hparams;
    m.caps.max_audio_ms = 0;
    if (hp.dec_max_position_embeddings >= 305 && hp.fe_hop_length >= 1 && hp.fe_sample_rate >= 1) {
        // One audio token covers 8 Mel frames (three stride-2 convolutions), hence 8000 for
        // milliseconds, and 304 positions are held back, the sum of the 48 and 256 passed below.
        // With hop 160 at 16000 Hz a token is 80 ms, so 65536 positions allow 5,218,560 ms and the
        // minimum of 305 allows 80 ms. Dividing last rounds only once.
        m.caps.max_audio_ms = static_cast<int64_t>((uint64_t) hp.fe_hop_length *
                                                   (uint64_t) (hp.dec_max_position_embeddings - 304) * 8000u /
                                                   (uint64_t) hp.fe_sample_rate);
    }
    if (hp.dec_max_position_embeddings >= 1 && hp.fe_hop_length >= 1 && hp.fe_sample_rate >= 1) {
        audio_lm::set_token_ctx(m, hp, 48, 256, (double) hp.fe_hop_length * 8.0 * 1000.0 / (double) hp.fe_sample_rate);
    }
}

void apply_family_invariants(QwenAsrModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 0;
    model.caps.translate = false;
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << 7) | (uint64_t{1} << 8);
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, QwenAsrModel & m) {
    vocrit_status st = audio_lm::open_load(loader, m, arch, "qwen3-asr", apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    (void) read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_tag, "", m.chat_template);
    st = audio_lm::find_chat_tokens(m.tok, m.chat, k_tag);
    if (st != VOCRIT_OK) return st;
    if ((st = read_qwen3_asr_hparams(loader.gguf, m.hparams)) != VOCRIT_OK) return st;
    QwenAsrHParams & hp = m.hparams;
    set_limits(m);
    if ((st = audio_lm::take_tokenizer_ids(m.tok, hp, k_tag)) != VOCRIT_OK) return st;
    if ((st = make_mel_frontend_from_file(loader.gguf, loader.path, k_tag, mel_config(hp), m.mel)) != VOCRIT_OK) {
        return st;
    }
    return audio_lm::load_weights(loader.path, params, m, k_tag,
                                  [&](ggml_context * ctx) { return build_qwen3_asr_weights(ctx, hp, m.weights); });
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<QwenAsrModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return audio_lm::open_session<QwenAsrSession, QwenAsrModel>(model, arch, params, out, k_init_kv_ctx, k_tag);
}

}  // namespace

// The header declares this extern, which gives the const object the external linkage that the
// registry's table of addresses needs.
const Arch arch = offline_recogniser("qwen3_asr", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::qwen3_asr
