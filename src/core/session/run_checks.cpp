/*
 * Vets a run's parameters against the model and trims a private copy of them to what the model can
 * use. copy_run_params makes that copy first; check_run_against_model then refuses values and
 * combinations the model cannot serve, logs the switches it will ignore, and drops or nulls
 * prompting texts before the architecture's own hook sees the result. The order matters:
 * prepare_prompting relies on validate_prompting having refused null vocabulary entries and
 * unsupported prefixes. A stream start calls the same steps one by one, so a change here reaches
 * it too. Neither the model nor the session is written to by these steps.
 */
#include "core/session/run_checks.h"

#include <cstdio>
#include <cstring>

#include "core/base/abi.h"
#include "core/model/arch.h"
#include "core/base/log.h"
#include "core/model/model.h"
#include "core/session/session.h"

namespace vocrit {

namespace {

bool has_feature(const vocrit_model & m, int bit) { return ((m.features >> bit) & 1u) != 0; }

bool non_empty(const char * s) { return s != nullptr && s[0] != '\0'; }

const char * model_name(const vocrit_model & m) {
    return m.arch != nullptr && non_empty(m.arch->name) ? m.arch->name : "(unknown)";
}

// Timestamp granularities ranked so that a finer one is larger.
int request_level(int32_t ts) {
    switch (ts) {
        case VOCRIT_TIMESTAMPS_NONE: return 0;
        case VOCRIT_TIMESTAMPS_SEGMENT: return 1;
        case VOCRIT_TIMESTAMPS_WORD: return 2;
        default: return 3;  // token; auto never gets here
    }
}

// Puts the model's finest granularity on request_level's scale: 3 becomes 2, the rank of word
// timestamps, so a token request (rank 3) exceeds it. An unlisted value gives -1, below even the
// rank of NONE, so every explicit request is then refused.
int model_level(int32_t max_ts) {
    switch (max_ts) {
        case 0: return 0;
        case 2: return 1;
        case 3: return 2;
        case 4: return 3;
        default: return -1;
    }
}

// Exact, case-sensitive match; null entries in the list are skipped.
bool listed(const char * code, const char * const * list, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (list[i] != nullptr && std::strcmp(list[i], code) == 0) {
            return true;
        }
    }
    return false;
}

vocrit_status prompting_error(vocrit_status status, const char * message) {
    log_msg(VOCRIT_LOG_ERROR, "vocrit_run: %s", message);
    return status;
}

void warn_switch(const vocrit_model & m, const char * what, int32_t value, const char * control, const char * feature) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "vocrit_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s control; "
                  "output will use the model's default behavior. Use vocrit_model_supports(model, %s) to pre-check.",
                  what, value == VOCRIT_SWITCH_ON ? "ON" : "OFF", model_name(m),
                  m.variant.empty() ? "(unknown)" : m.variant.c_str(), control, feature);
    log_msg(VOCRIT_LOG_WARN, "%s", buf);
}

}  // namespace

vocrit_status copy_run_params(const vocrit_run_params * caller, vocrit_run_params & out) {
    vocrit_run_params_init(&out);
    const vocrit_status st = abi::copy_in(caller, out);
    if (st != VOCRIT_OK) {
        return st;
    }
    abi::normalize_bool(out.keep_special_tokens);
    return VOCRIT_OK;
}

vocrit_status check_ext_block(const vocrit_model * model, vocrit_ext_slot slot, const void * ext) {
    if (ext == nullptr) {
        return VOCRIT_OK;
    }
    const auto * header = static_cast<const vocrit_ext_header *>(ext);
    // The size is tested before `kind` is read, since a block shorter than the header may not hold
    // that member.
    if (header->size < sizeof(vocrit_ext_header)) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    if (!vocrit_model_accepts_ext_kind(model, slot, header->kind)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    return VOCRIT_OK;
}

vocrit_status check_run_ext(const vocrit_model * model, const void * ext) {
    if (model == nullptr || model->arch == nullptr) {
        return VOCRIT_OK;
    }
    return check_ext_block(model, VOCRIT_EXT_SLOT_RUN, ext);
}

vocrit_status validate_run_params_common(const vocrit_model & model, const vocrit_run_params & p) {
    // The unsigned casts let one test catch negative values as well: -1 becomes 4294967295. This
    // has to precede the rank test below, where request_level would take an unknown value for
    // token.
    if (static_cast<uint32_t>(p.task) > 2 || static_cast<uint32_t>(p.timestamps) > 4 ||
        static_cast<uint32_t>(p.pnc) > 2 || static_cast<uint32_t>(p.itn) > 2 ||
        static_cast<uint32_t>(p.diarize) > 2) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // AUTO has no rank and skips the test. A WORD request (2) on a model that stops at segments
    // (1) is refused.
    if (p.timestamps != VOCRIT_TIMESTAMPS_AUTO &&
        request_level(p.timestamps) > model_level(model.caps.max_timestamps)) {
        return VOCRIT_ERR_UNSUPPORTED_TIMESTAMPS;
    }
    const vocrit_capabilities & caps = model.caps;
    // A null language, or a model that lists no languages, passes unchecked.
    if (p.language != nullptr && caps.languages != nullptr && caps.n_languages > 0 &&
        !listed(p.language, caps.languages, caps.n_languages)) {
        return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (p.task == VOCRIT_TASK_TRANSLATE && p.target_language != nullptr) {
        if (caps.target_languages != nullptr && caps.n_target_languages > 0 &&
            !listed(p.target_language, caps.target_languages, caps.n_target_languages)) {
            return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
        }
        // The pair is asked about only when both ends are named; without a source language the
        // target list decides alone.
        if (p.language != nullptr && !model.allows_translation_pair(p.language, p.target_language)) {
            return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
        }
    }
    return validate_prompting(model, p);
}

vocrit_status validate_prompting(const vocrit_model & model, const vocrit_run_params & p) {
    if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr)) {
        return prompting_error(VOCRIT_ERR_INVALID_ARG, "vocabulary is NULL or n_vocabulary is negative");
    }
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
        if (p.vocabulary[i] == nullptr) {
            return prompting_error(VOCRIT_ERR_INVALID_ARG, "vocabulary has a NULL entry");
        }
    }
    // Outside INSTRUCT only a prefix can be refused from here on; an unsupported prompt or
    // vocabulary is left to prepare_prompting, which drops it with a warning.
    if (p.task != VOCRIT_TASK_INSTRUCT) {
        if (non_empty(p.prefix) && !has_feature(model, VOCRIT_FEATURE_TRANSCRIPT_PREFIX)) {
            return prompting_error(
                VOCRIT_ERR_INVALID_ARG,
                "this model does not support a transcript prefix (VOCRIT_FEATURE_TRANSCRIPT_PREFIX)");
        }
        return VOCRIT_OK;
    }
    if (!has_feature(model, VOCRIT_FEATURE_INSTRUCT)) {
        return prompting_error(VOCRIT_ERR_UNSUPPORTED_TASK,
                               "this model does not support VOCRIT_TASK_INSTRUCT (VOCRIT_FEATURE_INSTRUCT)");
    }
    if (!non_empty(p.prompt)) {
        return prompting_error(VOCRIT_ERR_INVALID_ARG, "VOCRIT_TASK_INSTRUCT requires a non-empty prompt");
    }
    if (p.target_language != nullptr) {
        return prompting_error(VOCRIT_ERR_INVALID_ARG, "VOCRIT_TASK_INSTRUCT does not take a target_language");
    }
    if (p.timestamps >= VOCRIT_TIMESTAMPS_SEGMENT) {
        return prompting_error(VOCRIT_ERR_INVALID_ARG, "VOCRIT_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    }
    if (non_empty(p.prefix)) {
        return prompting_error(VOCRIT_ERR_INVALID_ARG, "a transcript prefix is not supported with VOCRIT_TASK_INSTRUCT");
    }
    return VOCRIT_OK;
}

void warn_unsupported_advisory(const vocrit_model & model, const vocrit_run_params & p) {
    // DEFAULT stays silent; an explicit OFF warns just as ON does, since neither can be honoured.
    if (p.pnc != VOCRIT_SWITCH_DEFAULT && !has_feature(model, VOCRIT_FEATURE_PNC)) {
        warn_switch(model, "pnc", p.pnc, "pnc", "VOCRIT_FEATURE_PNC");
    }
    if (p.itn != VOCRIT_SWITCH_DEFAULT && !has_feature(model, VOCRIT_FEATURE_ITN)) {
        warn_switch(model, "itn", p.itn, "itn", "VOCRIT_FEATURE_ITN");
    }
    if (p.diarize != VOCRIT_SWITCH_DEFAULT && !has_feature(model, VOCRIT_FEATURE_DIARIZATION)) {
        warn_switch(model, "diarize", p.diarize, "diarization", "VOCRIT_FEATURE_DIARIZATION");
    }
}

vocrit_status prepare_prompting(const vocrit_model & model, vocrit_run_params & p) {
    const char * name = model_name(model);
    if (p.n_vocabulary > 0 && !has_feature(model, VOCRIT_FEATURE_VOCABULARY)) {
        log_msg(VOCRIT_LOG_WARN,
                "vocrit_run: model '%s' does not support vocabulary; ignoring %d term(s). "
                "Use vocrit_model_supports(model, VOCRIT_FEATURE_VOCABULARY) to pre-check.",
                name, p.n_vocabulary);
        // Both members are cleared together, so a later loop over n_vocabulary does not meet a
        // null array.
        p.vocabulary = nullptr;
        p.n_vocabulary = 0;
    }
    // An empty prompt becomes null without a warning, as nothing is lost. Under INSTRUCT the
    // prompt is kept whatever the context-prompt feature says, because there it is the instruction
    // itself.
    if (p.prompt != nullptr && p.prompt[0] == '\0') {
        p.prompt = nullptr;
    } else if (p.prompt != nullptr && p.task != VOCRIT_TASK_INSTRUCT &&
               !has_feature(model, VOCRIT_FEATURE_CONTEXT_PROMPT)) {
        log_msg(VOCRIT_LOG_WARN,
                "vocrit_run: model '%s' has no context-prompt slot; ignoring prompt. "
                "Use vocrit_model_supports(model, VOCRIT_FEATURE_CONTEXT_PROMPT) to pre-check, "
                "or VOCRIT_TASK_INSTRUCT on models with VOCRIT_FEATURE_INSTRUCT.",
                name);
        p.prompt = nullptr;
    }
    if (p.prefix != nullptr && p.prefix[0] == '\0') {
        p.prefix = nullptr;
    }
    // Comes last so that only text still to be passed on is checked: a dropped prompt that holds a
    // control token causes no error.
    return check_prompt_texts(model, p);
}

vocrit_status check_run_against_model(const vocrit_session & session, vocrit_run_params & p) {
    const vocrit_model & model = *session.model;
    vocrit_status st = validate_run_params_common(model, p);
    if (st != VOCRIT_OK) {
        return st;
    }
    warn_unsupported_advisory(model, p);
    // validate_run_params_common looks at the languages of a translation but not at the
    // capability, so an unlisted language is reported before an unsupported task.
    if (p.task == VOCRIT_TASK_TRANSLATE && !model.caps.translate) {
        return VOCRIT_ERR_UNSUPPORTED_TASK;
    }
    st = prepare_prompting(model, p);
    if (st != VOCRIT_OK) {
        return st;
    }
    // The hook sees the parameters already trimmed; a null hook means the architecture adds no
    // rules of its own.
    if (model.arch != nullptr && model.arch->run_validate != nullptr) {
        return model.arch->run_validate(&session, &p);
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
