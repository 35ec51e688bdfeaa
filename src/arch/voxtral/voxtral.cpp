/*
 * Loads a Voxtral model from its file, opens sessions on it, and exports both steps with the run
 * functions through the `arch` record. Loading is a chain that returns the first failure at once:
 * shared open, hyper-parameters, limits, tokenizer ids, prompt tokens, Mel front end, then
 * weights. The order matters because later steps read what earlier ones stored in the model: the
 * id check needs the resolved tokens, and the tensor shapes need the hyper-parameters.
 */
#include "arch/voxtral/voxtral.h"

#include <string>

#include "audio/mel_tables.h"
#include "core/base/log.h"
#include "core/model/load_hook.h"
#include "gguf.h"

namespace vocrit::voxtral {
namespace {

constexpr const char * k_tag = "voxtral";
constexpr int k_init_kv_ctx = 4096;

// Maximum audio and the context-limit record.
void set_limits(VoxtralModel & m) {
    const VoxtralHParams & hp = m.hparams;
    m.caps.max_audio_ms = voxtral_max_audio_ms(hp);
    const int64_t P = hp.enc_max_source_positions;
    const int64_t ds = hp.proj_downsample_factor;
    // These tests protect the divisions below; with ds > P the integer quotient P / ds would be 0.
    // On such values the token record is left as it was, while max_audio_ms has already been
    // stored.
    if (P < 1 || ds < 1 || ds > P || hp.dec_max_position_embeddings < 1 || hp.fe_nb_max_frames < 1 ||
        hp.fe_hop_length < 1 || hp.fe_sample_rate < 1) {
        return;
    }
    // The last argument is the milliseconds of audio behind one token. For example, 3000 frames of
    // 160 samples at 16000 Hz last 30000 ms, and 1500 positions / 4 give 375 tokens, so 80 ms
    // each.
    audio_lm::set_token_ctx(m, hp, k_prompt_overhead, k_generation_reserve,
                            (double) hp.fe_nb_max_frames * (double) hp.fe_hop_length * 1000.0 /
                                (double) hp.fe_sample_rate / (double) (P / ds));
}

// Every id the prompts and the decoder embed must be a row of the embedding table.
vocrit_status check_ids(const VoxtralModel & m) {
    const int32_t N = m.hparams.dec_vocab_size;
    const std::pair<const char *, int32_t> ids[] = {
        {"bos", m.specials.bos},           {"[INST]", m.specials.inst},
        {"[BEGIN_AUDIO]", m.specials.begin_audio}, {"[/INST]", m.specials.inst_end},
        {"[TRANSCRIBE]", m.specials.transcribe},   {"eos", m.specials.eos},
    };
    for (const auto & [name, id] : ids) {
        // The upper bound is exclusive: with N = 1000 the last valid row is 999. An id still at
        // its unresolved -1 is refused here too.
        if (id < 0 || id >= N) {
            log_msg(VOCRIT_LOG_ERROR, "voxtral: %s id (%d) outside the vocabulary [0, %d)", name, id, N);
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    return VOCRIT_OK;
}

void apply_family_invariants(VoxtralModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 0;
    model.caps.translate = true;
    model.caps.lang_detect = false;
    model.caps.streaming = false;
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << 9);
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, VoxtralModel & m) {
    vocrit_status st = audio_lm::open_load(loader, m, arch, k_default_variant, apply_family_invariants, k_tag);
    if (st != VOCRIT_OK) return st;
    if ((st = read_voxtral_hparams(loader.gguf, m.hparams)) != VOCRIT_OK) return st;
    VoxtralHParams & hp = m.hparams;
    set_limits(m);

    hp.tokenizer_size = (int32_t) m.tok.tokens.size();
    if ((st = audio_lm::take_tokenizer_ids(m.tok, hp, k_tag)) != VOCRIT_OK) return st;
    if ((st = resolve_specials(m.tok, hp, m.specials)) != VOCRIT_OK) return st;
    if ((st = check_ids(m)) != VOCRIT_OK) return st;
    if ((st = make_mel_frontend_from_file(loader.gguf, loader.path, k_tag, mel_config(hp), m.mel)) != VOCRIT_OK) {
        return st;
    }
    st = audio_lm::load_weights(loader.path, params, m, k_tag,
                                [&](ggml_context * ctx) { return build_voxtral_weights(ctx, hp, m.weights); });
    if (st != VOCRIT_OK) return st;
    // Must follow the weight binding, because the output pointer is null until
    // build_voxtral_weights has filled it.
    m.decoder.output = m.weights.output;
    return VOCRIT_OK;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<VoxtralModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return audio_lm::open_session<VoxtralSession, VoxtralModel>(model, arch, params, out, k_init_kv_ctx, k_tag);
}

}  // namespace

vocrit_status resolve_specials(const Tokenizer & tok, const VoxtralHParams & hp, PromptSpecials & out) {
    (void) hp;
    const vocrit_status st = audio_lm::find_pieces(tok,
                                                   {{"[INST]", &out.inst},
                                                    {"[BEGIN_AUDIO]", &out.begin_audio},
                                                    {"[/INST]", &out.inst_end},
                                                    {"[TRANSCRIBE]", &out.transcribe}},
                                                   "control token", k_tag);
    if (st != VOCRIT_OK) return st;
    out.bos = tok.bos_id;
    out.eos = tok.eos_id;
    // The piece lookup above covers the four control tokens only; these two ids come from the
    // tokenizer itself, where a negative value marks a missing one.
    if (out.bos < 0 || out.eos < 0) {
        log_msg(VOCRIT_LOG_ERROR, "voxtral: tokenizer missing bos/eos id");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

const Arch arch = offline_recogniser("voxtral", &load, &init_context, &run, &run_batch);

}  // namespace vocrit::voxtral
