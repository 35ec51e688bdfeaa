/*
 * Turns a GGUF file into a loaded CanaryModel and publishes the family's hooks through the record
 * `arch`. Loading goes from family defaults to tokenizer and hyperparameters, then to values
 * derived from both, then to consistency checks, and asks for the weights last, so a header that
 * contradicts itself is refused before that step. The address of `arch` stored in the model is
 * what the run hooks later compare to recognise it. At run time model_view hands the loaded
 * weights and hyperparameters to the shared encoder-decoder code.
 */
#include "arch/canary/canary.h"

#include <string>

#include "core/base/log.h"
#include "core/model/keys.h"
#include "core/model/load_hook.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "text/model_header_keys.h"

namespace vocrit::canary {
namespace {

constexpr const char * k_tag = "canary";

// Ids that reach the embedding's rows: one outside them would crash the lookup.
vocrit_status check_ids(const CanaryHParams & hp) {
    const int V = hp.vocab_size;
    auto bad = [&](const char * what, int id) {
        log_msg(VOCRIT_LOG_ERROR, "canary: %s id %d lies outside the vocabulary of %d", what, id, V);
        return VOCRIT_ERR_GGUF_LOAD;
    };
    const std::pair<const char *, int> specials[] = {{"startoftranscript", hp.startoftranscript_id},
                                                     {"startofcontext", hp.startofcontext_id},
                                                     {"pnc", hp.pnc_id},
                                                     {"nopnc", hp.nopnc_id},
                                                     {"noitn", hp.noitn_id},
                                                     {"notimestamp", hp.notimestamp_id},
                                                     {"nodiarize", hp.nodiarize_id},
                                                     {"transcribe", hp.asr_token_id},
                                                     {"translate", hp.translate_token_id},
                                                     {"eos", hp.eos_id}};
    for (const auto & s : specials) {
        // Only the upper end is tested. A negative id means the model has no such token, and the
        // prompt builders give up when they need one. With V = 100, id 99 passes and id 100 is
        // refused.
        if (s.second >= V) return bad(s.first, s.second);
    }
    for (size_t i = 0; i < hp.lang_token_ids.size(); ++i) {
        if (hp.lang_token_ids[i] >= V) return bad("language", hp.lang_token_ids[i]);
    }
    return VOCRIT_OK;
}

vocrit_status load_model(Loader & loader, const vocrit_model_load_params * params, CanaryModel & m) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : "canary";
    m.backend_name.clear();
    // Comes before the header is read, so a capability that the next call writes into m replaces
    // the default set here.
    apply_family_invariants(m);

    vocrit_status st = read_caps_languages_tokenizer(loader.gguf, m, m.tok, k_tag);
    if (st != VOCRIT_OK) return st;
    st = read_canary_hparams(loader.gguf, m.hparams);
    if (st != VOCRIT_OK) return st;
    // A reference, not a copy: the eos_id settled below must land in m.hparams, where model_view
    // and the prompt code read it.
    CanaryHParams & hp = m.hparams;

    const uint64_t prefix_bit = uint64_t{1} << 10;
    // The same condition under which encode_canary2_prefix can work: one tokenizer for the whole
    // vocabulary, or at least one language slice to choose from. In the other case the bit is
    // cleared, so that a value set earlier cannot advertise the feature.
    if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty())) {
        m.features |= prefix_bit;
    } else {
        m.features &= ~prefix_bit;
    }
    m.caps.max_audio_ms = canary_max_audio_ms(hp);
    // Without a positive position count there is no limit to describe, and these fields keep the
    // values they had.
    if (hp.dec_max_positions >= 1) {
        m.has_token_ctx = true;
        m.fixed_audio_limit = true;
        m.max_ctx = hp.dec_max_positions;
        m.prompt_reserve = 0;
        m.output_reserve = 512;
        m.ms_per_token = canary_ms_per_frame(hp);
        // One key and one value vector per layer, hence the factor 2. A width of 1024 with 24
        // layers gives 2 * 1024 * 24 = 49152 elements per token. The cast makes the whole product
        // 64-bit.
        m.kv_elems_per_token = 2 * static_cast<int64_t>(hp.dec_d_model) * hp.dec_n_layers;
    }
    const int n_tok = static_cast<int>(m.tok.tokens.size());
    // An empty token list skips the comparison; only a tokenizer that is present has to agree with
    // the decoder's output size.
    if (n_tok >= 1 && n_tok != hp.vocab_size) {
        log_msg(VOCRIT_LOG_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_tok,
                hp.vocab_size);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // The tokenizer's own end token wins, and id 0 counts as valid. The header's endoftext id is
    // used only when the tokenizer has none.
    hp.eos_id = m.tok.eos_id >= 0 ? m.tok.eos_id : hp.endoftext_id;
    if (hp.eos_id < 0) {
        log_msg(VOCRIT_LOG_ERROR,
                "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id "
                "\xE2\x80\x94 regenerate GGUF");
        return VOCRIT_ERR_GGUF_LOAD;
    }
    // Has to follow the choice of eos_id, because that id is one of those checked.
    st = check_ids(hp);
    if (st != VOCRIT_OK) return st;
    if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model) {
        // The cross-attention would read encoder frames of the wrong width.
        log_msg(VOCRIT_LOG_ERROR, "canary: encoder d_model (%d) != decoder d_model (%d) and no enc.proj",
                hp.enc_d_model, hp.dec_d_model);
        return VOCRIT_ERR_GGUF_LOAD;
    }

    return enc_dec::load_weights(loader, params, m, m.weights, hp, k_tag,
                                 [&](ggml_context * ctx) { return build_canary_weights(ctx, hp, m.weights); });
}

}  // namespace

// Touches only the base model. The feature bits are OR-ed in, so bits that are already set
// survive.
void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 0;
    model.caps.translate = true;
    model.features |= uint64_t{0x18};
}

// Starts from the view common to encoder-decoder families, then sets the decoder, frame duration,
// end token and vocabulary size from this model. Both run hooks build it anew for each call.
enc_dec::ModelView model_view(const CanaryModel & m) {
    const CanaryHParams & hp = m.hparams;
    enc_dec::ModelView v = enc_dec::common_model_view(m, m.weights, hp, k_tag, enc_dec::Style::canary);
    v.dec = decoder_view(m.weights, hp);
    v.ms_per_frame = canary_ms_per_frame(hp);
    v.eos = hp.eos_id;
    v.vocab = hp.vocab_size;
    return v;
}

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    return load_hook<CanaryModel>(loader, params, out, load_model);
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    return enc_dec::init_context_hook<CanaryModel, CanarySession>(model, arch, params, out);
}

// The extern declaration in the header gives this const object external linkage. Without it the
// name would be local to one source file, and the address comparisons in the run hooks could not
// refer to this object.
const Arch arch = offline_recogniser("canary", &load, &init_context, &run, &run_batch, &run_validate);

}  // namespace vocrit::canary
