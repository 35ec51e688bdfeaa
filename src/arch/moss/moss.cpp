/*
 * Builds a model from an opened file and registers the load, session and run entry points in one
 * architecture record. Loading is a strict sequence in which a failing step returns its status at
 * once: common setup, hyper-parameters, tokenizer ids, context limits, mel front end, and weights
 * last. The later steps read the hyper-parameters record that the earlier ones fill, so the order
 * matters.
 */
#include "arch/moss/moss.h"

#include "arch/moss/decode.h"

#include <string>

#include "audio/mel_tables.h"
#include "core/model/load_hook.h"
#include "core/model/loader_kv.h"
#include "gguf.h"

namespace vocrit::moss {
namespace {

constexpr const char * k_tag = "moss";
constexpr int k_init_kv_ctx = 2048;

// The context-limit record.
void set_limits(MossModel & m) {
    const MossHParams & hp = m.hparams;
    // The guard keeps the division below away from a zero rate. The last argument is milliseconds
    // of audio per token: a hop of 160, a merge of 4 and a rate of 16000 give 160 * 2 * 4 * 1000 /
    // 16000 = 80.
    if (hp.dec_max_position_embeddings > 0 && hp.fe_hop_length > 0 && hp.fe_sample_rate > 0) {
        audio_lm::set_token_ctx(
            m, hp, (int32_t) (hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size()), 256,
            (double) hp.fe_hop_length * 2.0 * hp.audio_merge_size * 1000.0 / (double) hp.fe_sample_rate);
    }
}

void apply_family_invariants(MossModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 2;
    model.caps.translate = false;
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << 6);
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, MossModel & m) {
    vocrit_status st = audio_lm::open_load(loader, m, arch, "moss-transcribe-diarize", apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    (void) read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_tag, "", m.chat_template);

    if ((st = read_moss_hparams(loader.gguf, m.hparams)) != VOCRIT_OK) return st;
    MossHParams & hp = m.hparams;
    // Bit 7 is written both ways, so its final state depends on this test alone and not on earlier
    // steps.
    if (moss_supports_hotwords(m)) {
        m.features |= uint64_t{1} << 7;
    } else {
        m.features &= ~(uint64_t{1} << 7);
    }
    hp.tokenizer_vocab_size = (int32_t) m.tok.tokens.size();
    if ((st = audio_lm::take_tokenizer_ids(m.tok, hp, k_tag)) != VOCRIT_OK) return st;
    set_limits(m);
    if ((st = make_mel_frontend_from_file(loader.gguf, loader.path, k_tag, mel_config(hp), m.mel)) != VOCRIT_OK) {
        return st;
    }
    return audio_lm::load_weights(loader.path, params, m, k_tag,
                                  [&](ggml_context * ctx) { return build_moss_weights(ctx, hp, m.weights); });
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<MossModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return audio_lm::open_session<MossSession, MossModel>(model, arch, params, out, k_init_kv_ctx, k_tag,
                                                          audio_lm::KvFailureLog::short_form);
}

}  // namespace

// The header's extern declaration gives this const object external linkage and lets the functions
// above use it before its definition.
const Arch arch = offline_recogniser("moss", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::moss
