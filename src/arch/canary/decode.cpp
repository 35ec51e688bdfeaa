// Canary prompting and decoding: the request's languages and task as prompt tokens, the
// transcript prefix on its language's vocabulary slice, run validation, and the run and batch
// hooks over the shared encoder-decoder bodies.
#include <algorithm>
#include <cstring>

#include "arch/canary/canary.h"
#include "core/base/log.h"
#include "nn/enc_dec/hooks.h"
#include "text/prompting.h"

namespace vocrit::canary {
namespace {

// Looked up as a complete vocabulary piece when a single-tokenizer prompt needs its leading space.
const char * const k_space_piece = "\xE2\x96\x81";  // U+2581

// A run's language, task and punctuation choices once the defaults have been filled in.
struct Request {
    std::string source;
    std::string target;
    std::string task;
    bool translating = false;
    bool pnc = true;
};

// Accepts null params, which mean English transcription with punctuation. A target language counts
// only when translating: "de" with target "fr" and the translate task gives de and fr, while the
// same call without that task gives de and de. Only null is replaced by a default, so an empty
// language string stays empty and goes to the lookup as it is.
Request resolve(const vocrit_run_params * p) {
    Request r;
    r.source = p != nullptr && p->language != nullptr ? p->language : "en";
    r.translating = p != nullptr && p->task == VOCRIT_TASK_TRANSLATE;
    r.target = r.translating && p->target_language != nullptr ? p->target_language : r.source;
    r.task = r.translating ? "translate" : "asr";
    // Punctuation is dropped only on an explicit OFF; every other switch value keeps it.
    r.pnc = !(p != nullptr && p->pnc == VOCRIT_SWITCH_OFF);
    return r;
}

bool usable_model(const CanaryModel * m) {
    // The address of `arch`, stored by load_model, identifies a model of this family, which the
    // callers' static_cast cannot verify by itself. A model without backends has nothing to run on
    // and is refused too.
    return m != nullptr && m->arch == &arch && !m->plan.backends.empty();
}

// The decoder context of a session: its n_ctx within 1 .. the decoder positions (1024 when that is
// not positive), else that cap.
int context_of(const CanaryModel & m, int n_ctx) {
    const int cap = m.hparams.dec_max_positions > 0 ? m.hparams.dec_max_positions : 1024;
    // With a cap of 1024, n_ctx 448 stays 448, while 0 and 4096 both become 1024. An excessive
    // request is lowered without an error.
    return n_ctx >= 1 && n_ctx <= cap ? n_ctx : cap;
}

// The prompt of a request; `loud` names what fails (single runs), batches fail silently.
vocrit_status request_prompt(const CanaryModel & m, const vocrit_run_params * params, bool with_prefix,
                             std::vector<int> & prompt, std::vector<int> & prefix, bool loud) {
    const CanaryHParams & hp = m.hparams;
    const Request r = resolve(params);
    const int src = find_language_id(hp, r.source.c_str());
    const int tgt = find_language_id(hp, r.target.c_str());
    if (src < 0) {
        if (loud) {
            log_msg(VOCRIT_LOG_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)",
                    r.source.c_str(), hp.lang_token_codes.size());
        }
        return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
    }
    // Can fail only for a translation: otherwise the target equals the source, whose lookup has
    // just succeeded.
    if (tgt < 0) {
        if (loud) {
            log_msg(VOCRIT_LOG_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)",
                    r.target.c_str(), hp.lang_token_codes.size());
        }
        return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (r.translating && !translation_pair_allowed(hp, r.source.c_str(), r.target.c_str())) {
        if (loud) {
            log_msg(VOCRIT_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", r.source.c_str(),
                    r.target.c_str());
        }
        return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
    }
    // Emptied before the format is examined, so a caller that reuses the vector never sees an
    // earlier prefix when this request has none.
    prefix.clear();
    if (hp.prompt_format == "canary2") {
        // Without with_prefix the prefix text is ignored rather than rejected, and the prompt is
        // built without it.
        if (with_prefix && params != nullptr) {
            const vocrit_status st = encode_canary2_prefix(m, params->prefix, r.target, prefix);
            if (st != VOCRIT_OK) return st;
        }
        prompt = build_prompt_canary2(m, hp, src, tgt, r.pnc, prefix);
    } else if (hp.prompt_format == "canary") {
        prompt = build_prompt_canary(hp, src, tgt, r.task, r.pnc);
    } else {
        // An unknown format ends in the same empty-prompt error as a builder that lacks a token.
        prompt.clear();
    }
    // An empty vector is the builders' only sign of failure, so a valid prompt must hold at least
    // one token.
    if (prompt.empty()) {
        if (loud)
            log_msg(VOCRIT_LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
        return VOCRIT_ERR_INVALID_ARG;
    }
    return VOCRIT_OK;
}

// The request's prompt for the shared hooks: a single run takes the transcript prefix and logs
// what fails.
enc_dec::RequestPromptFn prompt_of(const CanaryModel & m, const vocrit_run_params * params) {
    // Captures the model by reference and params as a bare pointer, so the function may be called
    // only while both are alive. `single` serves as both with_prefix and loud.
    return [&m, params](bool single, std::vector<int> & prompt, std::vector<int> & prefix) {
        return request_prompt(m, params, single, prompt, prefix, single);
    };
}

}  // namespace

int find_language_id(const CanaryHParams & hp, const char * code) {
    if (code == nullptr) return -1;
    // The shorter list sets the limit, so a code without a matching id is treated as unknown.
    // Codes {en, de} with ids {4} give 4 for "en" and -1 for "de". The comparison is exact, and
    // the first match wins.
    const size_t n = std::min(hp.lang_token_codes.size(), hp.lang_token_ids.size());
    for (size_t i = 0; i < n; ++i) {
        if (hp.lang_token_codes[i] == code) return hp.lang_token_ids[i];
    }
    return -1;
}

bool translation_pair_allowed(const CanaryHParams & hp, const char * source, const char * target) {
    // An empty list means no restriction, and this is decided before the arguments are looked at.
    // A list with entries is matched exactly and by direction: "en>de" does not permit "de>en".
    if (hp.translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    const std::string pair = std::string(source) + ">" + target;
    for (const std::string & p : hp.translation_pairs) {
        if (p == pair) return true;
    }
    return false;
}

vocrit_status encode_canary2_prefix(const CanaryModel & m, const char * prefix, const std::string & language,
                                    std::vector<int> & out) {
    out.clear();
    // No prefix is a success with no tokens, so callers need not treat it separately.
    if (prefix == nullptr || *prefix == '\0') return VOCRIT_OK;
    const int st = prompting::check_plain_text(m.tok, prefix, "prefix");
    if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
    const CanaryHParams & hp = m.hparams;
    // Models without a single shared tokenizer keep a separate vocabulary slice per language. The
    // prefix must be encoded inside the slice of its own language, or its ids would belong to
    // another one.
    if (!hp.single_sp) {
        int found = -1;
        for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
            if (hp.lang_codes[i] == language) found = static_cast<int>(i);  // the last match wins
        }
        if (found < 0) {
            log_msg(VOCRIT_LOG_ERROR, "canary run: no tokenizer for prefix language '%s'", language.c_str());
            return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
        }
        // Slice ends in 64 bits, kept within the vocabulary.
        const int64_t lo = hp.lang_offsets[static_cast<size_t>(found)];
        // hi is one past the slice's last id: offset 1000 and size 500 give 1000 up to but not
        // including 1500. With 1500 tokens that fits; with 1499 it is refused.
        const int64_t hi = lo + static_cast<int64_t>(hp.lang_sizes[static_cast<size_t>(found)]);
        const int64_t V = static_cast<int64_t>(m.tok.tokens.size());
        if (lo < 0 || hi < lo || hi > V) {
            log_msg(VOCRIT_LOG_ERROR, "canary run: no tokenizer for prefix language '%s'", language.c_str());
            return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
        }
        // The bounds check above keeps both ends between 0 and the token count, so narrowing them
        // to int loses nothing.
        return static_cast<vocrit_status>(
            m.tok.encode_sentencepiece_bpe(prefix, out, static_cast<int>(lo), static_cast<int>(hi), true));
    }
    // With one tokenizer for all languages no slice is chosen, and `language` has no influence.
    return static_cast<vocrit_status>(m.tok.encode_sentencepiece_bpe(prefix, out, 0, -1, false));
}

std::vector<int> build_prompt_canary(const CanaryHParams & hp, int source_id, int target_id, const std::string & task,
                                     bool pnc) {
    // Differing languages select translation even if the task says "asr". A model without a
    // translate token falls back to the transcription token in both cases.
    const int task_id = hp.translate_token_id >= 0 && (task == "translate" || source_id != target_id)
                            ? hp.translate_token_id
                            : hp.asr_token_id;
    const int pnc_id = pnc ? hp.pnc_id : hp.nopnc_id;
    if (hp.startoftranscript_id < 0 || source_id < 0 || target_id < 0 || task_id < 0 || pnc_id < 0) return {};
    // The order is part of the format: start, source, task, target, punctuation. Swapping source
    // and target would still give a valid-looking prompt with the direction reversed.
    return {hp.startoftranscript_id, source_id, task_id, target_id, pnc_id};
}

std::vector<int> build_prompt_canary2(const CanaryModel & m, const CanaryHParams & hp, int source_id, int target_id,
                                      bool pnc, const std::vector<int> & prefix) {
    std::vector<int> out;
    if (hp.single_sp) {
        const int space = m.tok.find(k_space_piece);
        if (space < 0) return {};
        out.push_back(space);
    }
    // Found by its text in the tokenizer, not through the hyperparameters. If the lookup gives a
    // negative id, the loop below abandons the prompt.
    const int emo = m.tok.find("<|emo:undefined|>");
    const int pnc_id = pnc ? hp.pnc_id : hp.nopnc_id;
    // These nine ids and the optional space before them are what run_validate counts; a change in
    // their number must be made there too.
    const int ids[] = {hp.startofcontext_id, hp.startoftranscript_id, emo, source_id, target_id, pnc_id, hp.noitn_id,
                       hp.notimestamp_id,    hp.nodiarize_id};
    for (int id : ids) {
        if (id < 0) return {};
        out.push_back(id);
    }
    // The prefix goes last, so the decoder continues straight on from the given transcript.
    out.insert(out.end(), prefix.begin(), prefix.end());
    return out;
}

vocrit_status run_validate(const vocrit_session * session, const vocrit_run_params * params) {
    // Only the prefix is checked here, so a request without one passes at once.
    if (session == nullptr || params == nullptr || params->prefix == nullptr) return VOCRIT_OK;
    const auto * m = static_cast<const CanaryModel *>(session->model);
    if (m == nullptr || m->arch != &arch || m->hparams.prompt_format != "canary2") return VOCRIT_OK;
    // The prefix is encoded as r.target, the language of the text being written, just as
    // request_prompt does. The tokens serve only for counting here and are dropped; the run
    // encodes the prefix again.
    const Request r = resolve(params);
    std::vector<int> prefix;
    const vocrit_status st = encode_canary2_prefix(*m, params->prefix, r.target, prefix);
    if (st != VOCRIT_OK) return st;
    const int context = context_of(*m, session->n_ctx);
    // Nine control tokens, plus the leading space of a single-tokenizer model. A 20-token prefix
    // on such a model needs 20 + 9 + 1 = 30 positions: a context of 30 passes and one of 29 is
    // refused.
    const int needed = static_cast<int>(prefix.size()) + 9 + (m->hparams.single_sp ? 1 : 0);
    if (context < needed) {
        log_msg(VOCRIT_LOG_ERROR,
                "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                "transcript prefix or raise vocrit_session_params.n_ctx",
                needed, context);
        return VOCRIT_ERR_INVALID_ARG;
    }
    return VOCRIT_OK;
}

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    auto * s = static_cast<CanarySession *>(session);
    // Null or empty audio is refused before the session is dereferenced.
    if (s == nullptr || samples == nullptr || n_samples < 1) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const CanaryModel *>(s->model);
    if (!usable_model(m)) return VOCRIT_ERR_INVALID_ARG;
    return enc_dec::run_hook(*s, model_view(*m), samples, n_samples, params, prompt_of(*m, params));
}

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params) {
    auto * s = static_cast<CanarySession *>(session);
    if (s == nullptr || samples == nullptr || counts == nullptr || n < 1) return VOCRIT_ERR_INVALID_ARG;
    const auto * m = static_cast<const CanaryModel *>(s->model);
    // A batch also demands a mel front end at this point; the single run makes no such test before
    // entering the shared body.
    if (!usable_model(m) || !m->mel) return VOCRIT_ERR_INVALID_ARG;
    return enc_dec::run_batch_hook(*s, model_view(*m), samples, counts, n, params, prompt_of(*m, params));
}

}  // namespace vocrit::canary
