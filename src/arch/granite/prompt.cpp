/*
 * Builds the token ids around the audio of one request and answers what that request asks for. The
 * request predicates choose one instruction; vocabulary terms may extend it; the result is then
 * encoded in role form or in the legacy form. The prefix ends where the audio placeholders begin,
 * and the suffix opens with the instruction and ends where the model starts to answer. The same
 * predicates steer the token budget, the request checks and the reading of the answer, so a change
 * to one of them shifts prompt and parsing together.
 */
#include "arch/granite/prompt.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <string>

#include "core/base/log.h"
#include "text/prompting.h"

namespace vocrit::granite {

const char * const k_saa_instruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
    "before speaker turns.";

namespace {

constexpr const char * k_variant_41 = "granite-speech-4.1-2b";
constexpr const char * k_variant_plus = "granite-speech-4.1-2b-plus";
constexpr const char * k_ts_instruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
constexpr const char * k_plus_keywords_instruction = " Can you transcribe the speech into a written format?";
constexpr const char * k_prefix_not_plain =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";

// The wording is chosen by exact variant name, and an unknown variant gets the last text. The
// leading space of the plus text is encoded along with the words, so trimming it can change the
// token ids.
const char * base_instruction(const std::string & variant) {
    if (variant == k_variant_41) return "transcribe the speech with proper punctuation and capitalization.";
    if (variant == k_variant_plus) return " can you transcribe the speech into a written format?";
    return "can you transcribe the speech into a written format?";
}

// Finds the name used in the translate instruction, or nullptr for an unlisted language. The match
// is exact and expects lower case: "pt" gives Portuguese, "pt-br" gives nothing. Unused slots are
// null and skipped; the Mandarin row fills all five, so another alias there needs a wider array.
const char * language_name(const std::string & lowered) {
    static const struct {
        const char * names[5];
        const char * display;
    } table[] = {
        {{"de", "ger", "deu", "german", nullptr}, "German"},
        {{"fr", "fra", "fre", "french", nullptr}, "French"},
        {{"es", "spa", "spanish", nullptr, nullptr}, "Spanish"},
        {{"pt", "por", "portuguese", nullptr, nullptr}, "Portuguese"},
        {{"ja", "jpn", "japanese", nullptr, nullptr}, "Japanese"},
        {{"it", "ita", "italian", nullptr, nullptr}, "Italian"},
        {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
        {{"en", "eng", "english", nullptr, nullptr}, "English"},
    };
    for (const auto & row : table) {
        for (const char * n : row.names) {
            if (n != nullptr && lowered == n) return row.display;
        }
    }
    return nullptr;
}

// Encodes into a separate list first, so out keeps its old content when the tokenizer fails and
// gains the new ids at its end otherwise.
int append_encoded(const Tokenizer & tok, const std::string & text, std::vector<int> & out) {
    std::vector<int> ids;
    const int st = tok.encode(text, ids);
    if (st != VOCRIT_OK) return st;
    out.insert(out.end(), ids.begin(), ids.end());
    return VOCRIT_OK;
}

}  // namespace

// The template text alone is not enough: the role ids are pushed into the prompt as they are, so a
// negative one has to select the legacy form.
bool uses_role_form(const GraniteModel & m) {
    return m.chat_template.find("<|start_of_role|>") != std::string::npos && m.chat.start_of_role >= 0 &&
           m.chat.end_of_role >= 0;
}

// Null arguments, a model without the feature bit and diarize values other than 2 all count as not
// requested, so callers need no null check of their own.
bool diarize_requested(const vocrit_model * m, const vocrit_run_params * params) {
    return m != nullptr && params != nullptr && (m->features & (uint64_t{1} << VOCRIT_FEATURE_DIARIZATION)) != 0 &&
           params->diarize == 2;
}

// A model whose max_timestamps is not 3 yields false even if the caller asked for words;
// build_granite_affixes then goes on as if no timestamps were wanted.
bool word_timestamps_requested(const vocrit_model * m, const vocrit_run_params * params) {
    return m != nullptr && params != nullptr && m->caps.max_timestamps == 3 && params->task == 0 &&
           params->timestamps == 3;
}

// Clears both lists, picks the instruction, adds keywords where the task allows them, then
// encodes. On an error return the lists may hold a partial prompt, so callers must drop them. Null
// params mean plain transcription.
vocrit_status build_granite_affixes(const GraniteModel & m, const vocrit_run_params * params, int keyword_budget,
                                    std::vector<int> & prefix, std::vector<int> & suffix, size_t * n_keyword_tokens) {
    prefix.clear();
    suffix.clear();
    const std::string & variant = m.hparams.variant;
    std::string instruction = base_instruction(variant);
    // True while the instruction is still the plain transcription one. Keywords outside
    // translation and a transcript prefix both depend on it, so a new task branch has to clear it.
    bool plain = true;
    const bool translate = params != nullptr && params->task == 1;
    if (params != nullptr) {
        // Translation is tested first; the timestamp predicate requires task 0 and cannot hold
        // here, but speaker attribution can, and it loses to translation in this chain.
        if (translate) {
            if (params->target_language == nullptr || params->target_language[0] == '\0') {
                log_msg(VOCRIT_LOG_ERROR, "granite: translate task requires --target-language");
                return VOCRIT_ERR_INVALID_ARG;
            }
            std::string lowered = params->target_language;
            // The cast to unsigned char is needed because std::tolower is undefined for negative
            // values, which non-ASCII bytes can have where char is signed.
            for (char & c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const char * name = language_name(lowered);
            if (name == nullptr) {
                log_msg(VOCRIT_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
                return VOCRIT_ERR_INVALID_ARG;
            }
            instruction = std::string("translate the speech to ") + name + ".";
            plain = false;
        } else if (word_timestamps_requested(&m, params)) {
            // Each of the two tasks brings its own instruction and the prompt carries one, so the
            // pair is an error instead of a silent choice.
            if (diarize_requested(&m, params)) {
                log_msg(VOCRIT_LOG_ERROR,
                        "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the "
                        "other");
                return VOCRIT_ERR_INVALID_ARG;
            }
            instruction = k_ts_instruction;
            plain = false;
        } else if (diarize_requested(&m, params)) {
            instruction = k_saa_instruction;
            plain = false;
        }
    }

    const std::vector<std::string> terms = prompting::terms(params);
    if (!terms.empty()) {
        // Terms that cannot be used are dropped with a warning, and the request goes on without
        // them.
        if (translate && variant != k_variant_41) {
            log_msg(VOCRIT_LOG_WARN,
                    "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                    terms.size());
        } else if (!plain && !translate) {
            log_msg(VOCRIT_LOG_WARN,
                    "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                    "attribution); ignoring %zu term(s)",
                    terms.size());
        } else {
            const prompting::TermsFormat format{" Keywords: ", ", ", ""};
            prompting::FittedPrompt fitted;
            const int st =
                prompting::fit_terms_and_context(m.tok, terms, format, std::string(), keyword_budget, "granite", fitted);
            if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
            // With no term inside the budget the instruction stays as it was and the caller's
            // counter is left alone.
            if (fitted.n_terms > 0) {
                // This variant has a separate wording for requests with keywords. It replaces the
                // base text before the terms are appended; swapped later, it would wipe them out.
                if (variant == k_variant_plus && !translate) instruction = k_plus_keywords_instruction;
                instruction += fitted.terms_text;
                if (n_keyword_tokens != nullptr) *n_keyword_tokens = fitted.term_ids.size();
            }
        }
    }

    const Tokenizer & tok = m.tok;
    const ChatTokens & c = m.chat;
    const bool role_form = uses_role_form(m);
    int st = VOCRIT_OK;
    // Role form: the system turn, then the opening of the user turn form the prefix. The audio
    // follows, and the suffix holds the instruction, the end of the user turn and the opening of
    // the assistant turn.
    if (role_form) {
        const char * system = variant == k_variant_plus
                                  ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                                    "Granite, developed by IBM. You are a helpful AI assistant"
                                  : "You are a helpful assistant. Please ensure responses are professional, "
                                    "accurate, and safe.";
        // The closing id is pushed even when encoding the name failed; that is harmless because
        // the callers return on the status at once.
        auto role = [&](std::vector<int> & out, const char * name) {
            out.push_back(c.start_of_role);
            const int s = append_encoded(tok, name, out);
            out.push_back(c.end_of_role);
            return s;
        };
        if ((st = role(prefix, "system")) != VOCRIT_OK || (st = append_encoded(tok, system, prefix)) != VOCRIT_OK) {
            return static_cast<vocrit_status>(st);
        }
        prefix.push_back(c.end_of_text);
        if ((st = append_encoded(tok, "\n", prefix)) != VOCRIT_OK || (st = role(prefix, "user")) != VOCRIT_OK ||
            (st = append_encoded(tok, instruction, suffix)) != VOCRIT_OK) {
            return static_cast<vocrit_status>(st);
        }
        suffix.push_back(c.end_of_text);
        if ((st = append_encoded(tok, "\n", suffix)) != VOCRIT_OK || (st = role(suffix, "assistant")) != VOCRIT_OK) {
            return static_cast<vocrit_status>(st);
        }
        // Tested for null and not for empty, so even an empty prefix is an error with speaker
        // tags, word timestamps or translation.
        if (params != nullptr && params->prefix != nullptr) {
            if (!plain) {
                log_msg(VOCRIT_LOG_ERROR, "%s", k_prefix_not_plain);
                return VOCRIT_ERR_INVALID_ARG;
            }
            std::vector<int> ids;
            st = prompting::encode_plain(tok, params->prefix, ids, "prefix");
            if (st != VOCRIT_OK) return static_cast<vocrit_status>(st);
            // Placed behind the assistant tag, the prefix reads as the start of the model's own
            // answer, so decoding continues it.
            suffix.insert(suffix.end(), ids.begin(), ids.end());
        }
        return VOCRIT_OK;
    }
    if ((st = append_encoded(tok, "USER: ", prefix)) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite: tokenize(prefix) failed");
        return static_cast<vocrit_status>(st);
    }
    // Instruction and "ASSISTANT:" are encoded in one call, since token merges can cross the seam
    // and two calls could give other ids.
    if ((st = append_encoded(tok, instruction + "\n ASSISTANT:", suffix)) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "granite: tokenize(suffix) failed");
        return static_cast<vocrit_status>(st);
    }
    // The legacy prompt has no place for a transcript prefix: the model never sees it.
    if (params != nullptr && params->prefix != nullptr && params->prefix[0] != '\0') {
        log_msg(VOCRIT_LOG_WARN, "granite: this model's prompt form carries no transcript prefix; ignoring it");
    }
    return VOCRIT_OK;
}

// Estimates twelve tokens per second of audio when the duration of an audio token is known, and
// one per audio token otherwise. With 100 ms per token, 300 audio tokens are 30 s and give 360, or
// 1080 with word timestamps, whose tags need extra tokens.
int granite_predicted_tokens(const GraniteModel & m, const vocrit_run_params * params, int n_audio) {
    if (n_audio <= 0) return 0;
    int budget = n_audio;
    if (m.ms_per_token > 0) {
        double v = m.ms_per_token * n_audio / 1000.0 * 12.0;
        // Clamped as a double, because converting a value outside the int range is undefined.
        if (v > static_cast<double>(INT_MAX)) v = static_cast<double>(INT_MAX);
        budget = v > 0 ? static_cast<int>(v) : 0;
    }
    if (word_timestamps_requested(&m, params)) {
        // The limit is compared before multiplying, so tripling saturates at INT_MAX instead of
        // overflowing.
        budget = budget > INT_MAX / 3 ? INT_MAX : budget * 3;
    }
    return budget;
}

// Missing arguments pass here, as there is nothing to compare; run itself rejects a null session.
vocrit_status run_validate(const vocrit_session * session, const vocrit_run_params * params) {
    if (session == nullptr || params == nullptr || session->model == nullptr) {
        return VOCRIT_OK;
    }
    const bool saa = diarize_requested(session->model, params);
    // Looks at the raw timestamps field, not at word_timestamps_requested, so a prefix is refused
    // here even if the model would not serve word timestamps.
    if (params->prefix != nullptr && (params->timestamps == 3 || saa)) {
        log_msg(VOCRIT_LOG_ERROR, "%s", k_prefix_not_plain);
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (saa && params->task != 0) return VOCRIT_ERR_INVALID_ARG;
    // Wider than the clash test in build_granite_affixes: a timestamps value of 2 is refused too,
    // and with a different status.
    if (saa && params->timestamps >= 2) return VOCRIT_ERR_UNSUPPORTED_TIMESTAMPS;
    return VOCRIT_OK;
}

}  // namespace vocrit::granite
