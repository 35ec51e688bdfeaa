// The exported language-identification entry points: info, labels, sessions, runs with the
// allowed-language filter and candidate ranking, and the result getters.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/abi.h"
#include "core/model/arch.h"
#include "core/base/boundary.h"
#include "core/roles/langid.h"
#include "core/base/log.h"
#include "core/model/model.h"
#include "core/roles/role_session.h"

namespace {

// Turns audio into a ranked list of languages behind a C interface: a session is opened on a
// model, a run stores its outcome on the session, and getters copy it out. A run builds a mask of
// allowed labels, has the architecture compute one logit per label, then ranks the allowed ones by
// probability. The model's label table fixes the order that mask, logits and candidates share, so
// a label is an index into it throughout. Calls refused by the checks leave the previous result in
// place; once the architecture is called, a failure leaves it empty.
constexpr int k_sample_rate = 16000;
// Both limits count samples at k_sample_rate, so changing the rate alone would change the
// durations they stand for.
constexpr int k_min_samples = 8000;   // half a second
constexpr int k_max_samples = 480000; // 30 seconds; longer audio is cut, not refused

// The model's language-identification table, or null when the model does not serve the role.
const vocrit::LangidOps * langid_ops(const vocrit_model * model) {
    if (model == nullptr || (model->roles & VOCRIT_ROLE_LANGID) == 0 || model->arch == nullptr) {
        return nullptr;
    }
    const vocrit::LangidOps * ops = model->arch->langid_ops;
    // A table without a `labels` hook counts as no table at all, which is why callers can call
    // ops->labels without testing the hook.
    return ops != nullptr && ops->labels != nullptr ? ops : nullptr;
}

// Null has two causes: the model doesn't serve the role, or the architecture's hook returned null.
const vocrit::LangidLabels * labels_of(const vocrit_model * model) {
    const vocrit::LangidOps * ops = langid_ops(model);
    return ops != nullptr ? ops->labels(model) : nullptr;
}

using vocrit::abi::zero_with_size;
using vocrit::abi::zeroed;

// The allowed-label mask of a run's parameters; `n_allowed` counts distinct labels.
vocrit_status allowed_mask(const vocrit_langid_params & p, const vocrit::LangidLabels & labels,
                           std::vector<uint8_t> & mask, size_t & n_allowed) {
    const size_t n_labels = labels.codes.size();
    // A null list means no restriction, so all labels are allowed. A non-zero count beside it
    // contradicts that and is refused.
    if (p.languages == nullptr) {
        if (p.n_languages != 0) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        mask.assign(n_labels, 1);
        n_allowed = n_labels;
        return VOCRIT_OK;
    }
    // An empty list is refused instead of being read as "no restriction"; it would leave nothing
    // to rank.
    if (p.n_languages <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Every entry is checked for null before any is looked up.
    for (int i = 0; i < p.n_languages; ++i) {
        if (p.languages[i] == nullptr) {
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    mask.assign(n_labels, 0);
    n_allowed = 0;
    for (int i = 0; i < p.n_languages; ++i) {
        // Aliases are accepted too, so two different strings in the list can lead to the same
        // label.
        const int32_t label = vocrit::label_index(labels, p.languages[i]);
        if (label < 0 || static_cast<size_t>(label) >= n_labels) {
            vocrit::log_msg(VOCRIT_LOG_WARN, "vocrit_langid_run: unknown language '%s'", p.languages[i]);
            return VOCRIT_ERR_UNSUPPORTED_LANGUAGE;
        }
        // Counts a label once however often it is named: with codes en, de, fr and the list de,
        // de, fr the mask becomes 0, 1, 1 and n_allowed 2. Counting repeats would give 3 and make
        // rank() take the list for an unrestricted one.
        if (mask[static_cast<size_t>(label)] == 0) {
            mask[static_cast<size_t>(label)] = 1;
            ++n_allowed;
        }
    }
    return VOCRIT_OK;
}

// Ranks the allowed labels and computes the allowed share of the unrestricted softmax.
void rank(const std::vector<float> & logits, const std::vector<uint8_t> & mask, size_t n_allowed,
          std::vector<vocrit::LangidCandidateEntry> & candidates, float & allowed_mass) {
    std::vector<float> p_all;
    std::vector<float> p_allowed;
    // Two distributions are needed: the first shows how much weight the allowed labels had among
    // all, the second gives the candidates' own probabilities. For logits 2, 1, 0 with the first
    // label excluded, the full softmax is about 0.665, 0.245, 0.090, so the mass is 0.335, while
    // the candidates get 0.731 and 0.269.
    vocrit::masked_softmax(logits, nullptr, p_all);
    vocrit::masked_softmax(logits, &mask, p_allowed);
    double mass = 0.0;
    candidates.clear();
    for (size_t i = 0; i < logits.size(); ++i) {
        if (mask[i] != 0) {
            mass += static_cast<double>(p_all[i]);
            candidates.push_back({static_cast<int32_t>(i), p_allowed[i], logits[i]});
        }
    }
    // With every label allowed the share is 1 by definition; the sum of rounded floats could miss
    // it slightly.
    allowed_mass = n_allowed == logits.size() ? 1.0f : static_cast<float>(mass);
    // Candidates were added in label order and the sort is stable, so equal probabilities stay in
    // that order. The comparison needs values without NaN, which the run ensures by refusing
    // non-finite logits beforehand.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const vocrit::LangidCandidateEntry & a, const vocrit::LangidCandidateEntry & b) {
                         return a.probability > b.probability;
                     });
}

}  // namespace

extern "C" {

VOCRIT_API vocrit_langid_info * vocrit_langid_info_init(vocrit_langid_info * p) { return zero_with_size(p); }
VOCRIT_API vocrit_langid_session_params * vocrit_langid_session_params_init(vocrit_langid_session_params * p) {
    return zero_with_size(p);
}
VOCRIT_API vocrit_langid_params * vocrit_langid_params_init(vocrit_langid_params * p) { return zero_with_size(p); }
VOCRIT_API vocrit_langid_result * vocrit_langid_result_init(vocrit_langid_result * p) { return zero_with_size(p); }
VOCRIT_API vocrit_langid_candidate * vocrit_langid_candidate_init(vocrit_langid_candidate * p) {
    return zero_with_size(p);
}

VOCRIT_API vocrit_status vocrit_langid_get_info(const vocrit_model * model, vocrit_langid_info * info) {
    return vocrit::guarded("vocrit_langid_get_info", [&]() -> vocrit_status {
        if (model == nullptr || info == nullptr) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        if (info->struct_size < vocrit::abi::Limits<vocrit_langid_info>::min) {
            return VOCRIT_ERR_STRUCT_SIZE;
        }
        const vocrit::LangidLabels * labels = labels_of(model);
        if (labels == nullptr) {
            return VOCRIT_ERR_ROLE;
        }
        vocrit_langid_info filled = zeroed<vocrit_langid_info>();
        filled.sample_rate = k_sample_rate;
        // The exclusive upper bound for the index taken by the label getters.
        filled.n_labels = static_cast<int32_t>(labels->codes.size());
        // Multiplied before dividing, because 8000 / 16000 is 0 in integer arithmetic; this order
        // gives 500.
        filled.min_audio_ms = k_min_samples * 1000 / k_sample_rate;
        // 480000 / 16000 is exactly 30, so dividing first loses nothing and gives 30000. Audio
        // beyond this is accepted, but the run ignores the excess.
        filled.max_audio_ms = k_max_samples / k_sample_rate * 1000;
        return vocrit::abi::copy_out(info, filled);
    });
}

VOCRIT_API const char * vocrit_langid_label_code(const vocrit_model * model, int index) {
    return vocrit::guarded_value<const char *>("vocrit_langid_label_code", nullptr, [&]() -> const char * {
        const vocrit::LangidLabels * labels = labels_of(model);
        // The sign is tested before the cast, which would turn a negative index into a huge one.
        if (labels == nullptr || index < 0 || static_cast<size_t>(index) >= labels->codes.size()) {
            return nullptr;
        }
        // Points into the model's own label table: the caller must not free it or use it after the
        // model is gone.
        return labels->codes[static_cast<size_t>(index)].c_str();
    });
}

VOCRIT_API const char * vocrit_langid_label_name(const vocrit_model * model, int index) {
    return vocrit::guarded_value<const char *>("vocrit_langid_label_name", nullptr, [&]() -> const char * {
        const vocrit::LangidLabels * labels = labels_of(model);
        // Bounded by the size of `names` itself, the list that is read here.
        if (labels == nullptr || index < 0 || static_cast<size_t>(index) >= labels->names.size()) {
            return nullptr;
        }
        return labels->names[static_cast<size_t>(index)].c_str();
    });
}

VOCRIT_API int vocrit_langid_label_index(const vocrit_model * model, const char * code) {
    return vocrit::guarded_value<int>("vocrit_langid_label_index", -1, [&]() -> int {
        const vocrit::LangidLabels * labels = labels_of(model);
        // -1 covers an unknown code, a null code and a model that doesn't serve the role. Matching
        // is exact, so case matters.
        return labels != nullptr ? vocrit::label_index(*labels, code) : -1;
    });
}

VOCRIT_API vocrit_status vocrit_langid_session_init(vocrit_model * model, const vocrit_langid_session_params * params,
                                                    vocrit_langid_session ** out) {
    return vocrit::guarded("vocrit_langid_session_init", [&] {
        // langid_ops also demands a `labels` hook, so no session opens on a table that lacks one.
        return vocrit::open_role_session("vocrit_langid_session_init", model, langid_ops, params, out);
    });
}

VOCRIT_API void vocrit_langid_session_free(vocrit_langid_session * session) {
    vocrit::guarded_teardown("vocrit_langid_session_free", [&] { delete session; });
}

VOCRIT_API void vocrit_langid_set_abort_callback(vocrit_langid_session * session, vocrit_abort_callback callback,
                                                 void * user) {
    vocrit::set_role_abort_callback(session, callback, user);
}

VOCRIT_API vocrit_status vocrit_langid_run(vocrit_langid_session * session, const float * samples, int n_samples,
                                           const vocrit_langid_params * params) {
    return vocrit::guarded("vocrit_langid_run", [&]() -> vocrit_status {
        // The scan for non-finite samples covers the whole input, including what lies beyond
        // k_max_samples and is cut later.
        if (!vocrit::role_run_args_ok(session, samples, n_samples)) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        vocrit_langid_params p{};
        vocrit_langid_params_init(&p);
        vocrit_status st = vocrit::abi::copy_in(params, p);
        if (st != VOCRIT_OK) {
            return st;
        }
        const vocrit::LangidOps * ops = langid_ops(session->model);
        if (ops == nullptr || ops->run == nullptr) {
            return VOCRIT_ERR_ROLE;
        }
        const vocrit::LangidLabels & labels = *ops->labels(session->model);
        const size_t n_labels = labels.codes.size();
        std::vector<uint8_t> mask;
        size_t n_allowed = 0;
        // Done before the length check, so a bad language list is reported even when the audio is
        // also too short.
        st = allowed_mask(p, labels, mask, n_allowed);
        if (st != VOCRIT_OK) {
            return st;
        }
        // 8000 samples are enough, 7999 are not.
        if (n_samples < k_min_samples) {
            return VOCRIT_ERR_AUDIO_TOO_SHORT;
        }

        // From here on the old result is gone whatever the outcome; the getters then report no
        // candidates until a run succeeds.
        session->candidates.clear();
        session->allowed_mass = 0.0f;
        return vocrit::run_with_scratch(*session, [&] {
            std::vector<float> logits;
            session->begin_call();
            // Only the start of long audio is used: of 500000 samples the first 480000 reach the
            // architecture.
            vocrit_status run_st = session->call_status(ops->run(session, samples, std::min(n_samples, k_max_samples), logits));
            // rank() reads mask[i] for each logit and the mask has n_labels entries, so extra
            // logits would be read past its end and missing ones would drop labels.
            if (run_st == VOCRIT_OK && logits.size() != n_labels) {
                vocrit::log_msg(VOCRIT_LOG_ERROR, "vocrit_langid_run: %zu logits for %zu labels", logits.size(),
                                n_labels);
                run_st = VOCRIT_ERR_BACKEND;
            }
            const auto finite = [](float v) { return std::isfinite(v); };
            // One NaN or infinity would spread through the softmax into NaN probabilities, which
            // can't be sorted.
            if (run_st == VOCRIT_OK && !std::all_of(logits.begin(), logits.end(), finite)) {
                vocrit::log_msg(VOCRIT_LOG_ERROR, "vocrit_langid_run: non-finite logit");
                run_st = VOCRIT_ERR_BACKEND;
            }
            if (run_st == VOCRIT_OK) {
                std::vector<vocrit::LangidCandidateEntry> candidates;
                float mass = 0.0f;
                rank(logits, mask, n_allowed, candidates, mass);
                session->candidates = std::move(candidates);
                session->allowed_mass = mass;
            }
            return run_st;
        });
    });
}

VOCRIT_API vocrit_status vocrit_langid_get_result(const vocrit_langid_session * session, vocrit_langid_result * out) {
    if (session == nullptr || out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    vocrit_langid_result r = zeroed<vocrit_langid_result>();
    // A session without a successful run isn't an error here: it reports zero candidates and a
    // mass of 0.
    r.n_candidates = static_cast<int32_t>(session->candidates.size());
    r.allowed_mass = session->allowed_mass;
    return vocrit::abi::copy_out(out, r);
}

VOCRIT_API vocrit_status vocrit_langid_get_candidate(const vocrit_langid_session * session, int index,
                                                     vocrit_langid_candidate * out) {
    return vocrit::guarded("vocrit_langid_get_candidate", [&]() -> vocrit_status {
        const auto * list = session != nullptr ? &session->candidates : nullptr;
        return vocrit::abi::copy_out_element(
            out, list, index, [&](vocrit_langid_candidate & c, const vocrit::LangidCandidateEntry & e) {
                c.label = e.label;
                c.probability = e.probability;
                c.logit = e.logit;
                const vocrit::LangidLabels * labels = labels_of(session->model);
                const auto i = static_cast<size_t>(e.label);
                // Both lists are checked, and code and name are set together or not at all. The
                // pointers refer to the model's table, so they are valid no longer than the model.
                if (labels != nullptr && e.label >= 0 && i < labels->codes.size() && i < labels->names.size()) {
                    c.code = labels->codes[i].c_str();
                    c.name = labels->names[i].c_str();
                }
            });
    });
}

VOCRIT_API vocrit_status vocrit_langid_get_timings(const vocrit_langid_session * session, vocrit_timings * out) {
    return vocrit::role_timings(session, out);
}

}  // extern "C"
