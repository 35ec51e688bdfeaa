// Cohere prompting and the run and batch hooks over the shared encoder-decoder bodies.
#include "arch/cohere/cohere.h"
#include "core/base/log.h"
#include "nn/enc_dec/hooks.h"

namespace vocrit::cohere {
namespace {

// The record's address identifies the model type: load_model stores &arch, so a model of another
// architecture fails here even though the caller's static_cast was unchecked.
bool usable_model(const CohereModel * m) {
    return m != nullptr && m->arch == &arch && !m->plan.backends.empty();
}

// The fixed prompt of the request's language for the shared hooks (no transcript prefix); a
// single run logs what fails.
enc_dec::RequestPromptFn prompt_of(const CohereModel & m, const vocrit_run_params * params) {
    // The returned function holds this pointer and a reference to the model, not copies, so both
    // must stay valid for as long as it is called.
    const char * language = params != nullptr ? params->language : nullptr;
    return [&m, language](bool single, std::vector<int> & prompt, std::vector<int> & prefix) {
        prefix.clear();
        return build_prompt(m, language, prompt, single);
    };
}

}  // namespace

// Looks up the pieces in their fixed order, which is the order of the prompt. The language fills
// two neighbouring places: "de" puts the id of "<|de|>" at positions 4 and 5, counted from 0.
vocrit_status build_prompt(const CohereModel & m, const char * language, std::vector<int> & out, bool loud) {
    const std::string lang = std::string("<|") + (language != nullptr ? language : "en") + "|>";
    const std::string pieces[] = {
        "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
        "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
    // Without a bound embedding V is 0, so the first piece is refused whatever its id.
    const int64_t V = m.weights.tok_emb != nullptr ? m.weights.tok_emb->ne[1] : 0;
    out.clear();
    for (const std::string & p : pieces) {
        const int id = m.tok.find(p);
        // A piece beyond the embedding's rows is as unusable as a missing one.
        if (id < 0 || id >= V) {
            if (loud) log_msg(VOCRIT_LOG_ERROR, "cohere run: unknown prompt token '%s'", p.c_str());
            // Drops the ids gathered so far, so a failure leaves an empty prompt and not a partial
            // one.
            out.clear();
            return VOCRIT_ERR_INVALID_ARG;
        }
        out.push_back(id);
    }
    return VOCRIT_OK;
}

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<CohereSession *>(session);
    if (s == nullptr || samples == nullptr || n_samples < 1) return VOCRIT_ERR_INVALID_ARG;
    // A session without a model gives a null pointer here, which usable_model refuses before
    // model_view dereferences it.
    const auto * m = static_cast<const CohereModel *>(s->model);
    if (!usable_model(m)) return VOCRIT_ERR_INVALID_ARG;
    return enc_dec::run_hook(*s, model_view(*m), samples, n_samples, params, prompt_of(*m, params));
}

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params) {
    auto * s = static_cast<CohereSession *>(session);
    if (s == nullptr || samples == nullptr || counts == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const CohereModel *>(s->model);
    // Unlike the single run, a batch is refused here when the model has no mel front-end.
    if (!usable_model(m) || !m->mel) return VOCRIT_ERR_INVALID_ARG;
    return enc_dec::run_batch_hook(*s, model_view(*m), samples, counts, n, params, prompt_of(*m, params));
}

}  // namespace vocrit::cohere
