// Cohere prompting and the run and batch hooks over the shared encoder-decoder bodies.
#include "arch/cohere/cohere.h"
#include "core/base/log.h"
#include "core/session/batch.h"

namespace vocrit::cohere {
namespace {

bool usable_model(const CohereModel * m) {
    return m != nullptr && m->arch == &arch && !m->plan.backends.empty();
}

}  // namespace

vocrit_status build_prompt(const CohereModel & m, const char * language, std::vector<int> & out, bool loud) {
    const std::string lang = std::string("<|") + (language != nullptr ? language : "en") + "|>";
    const std::string pieces[] = {
        "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
        "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
    const int64_t V = m.weights.tok_emb != nullptr ? m.weights.tok_emb->ne[1] : 0;
    out.clear();
    for (const std::string & p : pieces) {
        const int id = m.tok.find(p);
        // A piece beyond the embedding's rows is as unusable as a missing one.
        if (id < 0 || id >= V) {
            if (loud) log_msg(VOCRIT_LOG_ERROR, "cohere run: unknown prompt token '%s'", p.c_str());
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
    const auto * m = static_cast<const CohereModel *>(s->model);
    if (!usable_model(m)) return VOCRIT_ERR_INVALID_ARG;
    const enc_dec::ModelView view = model_view(*m);
    const char * language = params != nullptr ? params->language : nullptr;
    return enc_dec::run_single(*s, view, samples, n_samples, params,
                               [&](std::vector<int> & prompt, std::vector<int> & prefix) {
                                   prefix.clear();
                                   return build_prompt(*m, language, prompt, true);
                               });
}

vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params) {
    return vocrit::run_batch_serial(session, samples, counts, n,
                                    [&](const float * pcm, int count) { return run(session, pcm, count, params); });
}

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params) {
    auto * s = static_cast<CohereSession *>(session);
    if (s == nullptr || samples == nullptr || counts == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const CohereModel *>(s->model);
    if (!usable_model(m) || !m->mel) return VOCRIT_ERR_INVALID_ARG;
    const enc_dec::ModelView view = model_view(*m);
    if (enc_dec::batch_goes_serial(*s, view, n)) return run_batch_serial(session, samples, counts, n, params);
    std::vector<int> prompt;
    const vocrit_status st = build_prompt(*m, params != nullptr ? params->language : nullptr, prompt, false);
    if (st != VOCRIT_OK) return st;
    // A prompt that fills the context leaves nothing to decode in lock step: each run reports it.
    if (static_cast<int>(prompt.size()) >= enc_dec::decoder_context(view, s->n_ctx)) {
        return run_batch_serial(session, samples, counts, n, params);
    }
    return enc_dec::run_batched(*s, view, samples, counts, n, params, prompt);
}

}  // namespace vocrit::cohere
