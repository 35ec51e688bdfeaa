// The exported diarization entry points: info, sessions, runs and the speaker-turn getters.
#include <utility>

#include "core/base/abi.h"
#include "core/model/arch.h"
#include "core/base/boundary.h"
#include "core/roles/diarize.h"
#include "core/base/log.h"
#include "core/model/model.h"
#include "core/session/results.h"
#include "core/roles/role_session.h"
#include "core/session/run_checks.h"

namespace {

// The model's diarization table, or null when the model does not serve the role.
const vocrit::DiarizeOps * diarize_ops(const vocrit_model * model) {
    // The role bit is tested as well as the table, so an architecture that has a diarization table
    // still gives null for a model without the bit. The result can also be null when the
    // architecture has no table, so callers test it before use.
    if (model == nullptr || (model->roles & VOCRIT_ROLE_DIARIZATION) == 0 || model->arch == nullptr) {
        return nullptr;
    }
    return model->arch->diarize_ops;
}

using vocrit::abi::zero_with_size;
using vocrit::abi::zeroed;

// The architecture's probabilities must cover every frame of every speaker before they are
// read; a short buffer is the architecture's fault and reported as a backend failure.
bool probs_complete(const vocrit::DiarizeProbs & p) {
    // Signs are tested before the casts below, because a negative count turns into a huge size_t
    // and the product can wrap: -1 x -1 would come out as 1 and let a one-value buffer pass.
    if (p.n_frames < 0 || p.n_speakers < 0) {
        return false;
    }
    // Multiplied as size_t so that large counts don't overflow int. 500 frames of 4 speakers need
    // 2000 values; a longer buffer also passes, and zero frames need none.
    const auto need = static_cast<size_t>(p.n_frames) * static_cast<size_t>(p.n_speakers);
    return p.probs.size() >= need;
}

}  // namespace

extern "C" {

VOCRIT_API vocrit_diarize_info * vocrit_diarize_info_init(vocrit_diarize_info * p) {
    return zero_with_size(p);
}

VOCRIT_API vocrit_diarize_session_params * vocrit_diarize_session_params_init(vocrit_diarize_session_params * p) {
    return zero_with_size(p);
}

VOCRIT_API vocrit_diarize_params * vocrit_diarize_params_init(vocrit_diarize_params * p) {
    return zero_with_size(p);
}

VOCRIT_API vocrit_status vocrit_diarize_get_info(const vocrit_model * model, vocrit_diarize_info * info) {
    return vocrit::guarded("vocrit_diarize_get_info", [&]() -> vocrit_status {
        if (model == nullptr || info == nullptr) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        // `info` is input as well as output: the caller's struct_size is read here, so it has to
        // be set before the call.
        if (info->struct_size < vocrit::abi::Limits<vocrit_diarize_info>::min) {
            return VOCRIT_ERR_STRUCT_SIZE;
        }
        const vocrit::DiarizeOps * ops = diarize_ops(model);
        if (ops == nullptr) {
            return VOCRIT_ERR_ROLE;
        }
        // Filled in a local first, so the caller's struct is written only once all values are
        // known.
        vocrit_diarize_info filled = zeroed<vocrit_diarize_info>();
        filled.sample_rate = 16000;
        // The hook is optional; without it the reported maximum is 0.
        filled.max_speakers = ops->max_speakers != nullptr ? ops->max_speakers(model) : 0;
        return vocrit::abi::copy_out(info, filled);
    });
}

VOCRIT_API vocrit_status vocrit_diarize_session_init(vocrit_model * model, const vocrit_diarize_session_params * params,
                                                     vocrit_diarize_session ** out) {
    return vocrit::guarded("vocrit_diarize_session_init", [&] {
        // diarize_ops is handed over as a function, which lets the shared template find this
        // role's table. The session keeps the plain model pointer and each run reads it again, so
        // the model must outlive the session.
        return vocrit::open_role_session("vocrit_diarize_session_init", model, diarize_ops, params, out);
    });
}

VOCRIT_API void vocrit_diarize_session_free(vocrit_diarize_session * session) {
    // The object is usually an architecture's derived session; the virtual destructor makes
    // deletion through this base type correct. Deleting null does nothing.
    vocrit::guarded_teardown("vocrit_diarize_session_free", [&] { delete session; });
}

VOCRIT_API void vocrit_diarize_set_abort_callback(vocrit_diarize_session * session, vocrit_abort_callback callback,
                                                  void * user) {
    // A null session is ignored. Callback and user pointer are replaced together.
    vocrit::set_role_abort_callback(session, callback, user);
}

VOCRIT_API vocrit_status vocrit_diarize_run(vocrit_diarize_session * session, const float * samples, int n_samples,
                                            const vocrit_diarize_params * params) {
    return vocrit::guarded("vocrit_diarize_run", [&]() -> vocrit_status {
        if (!vocrit::role_run_args_ok(session, samples, n_samples)) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        vocrit_diarize_params p{};
        vocrit_diarize_params_init(&p);
        // The caller's parameters are laid over an initialised local, and the steps below read
        // only `p`.
        vocrit_status st = vocrit::abi::copy_in(params, p);
        if (st != VOCRIT_OK) {
            return st;
        }
        const vocrit::DiarizeOps * ops = diarize_ops(session->model);
        // Opening a session checks for a session constructor but not for `run`, so a table without
        // `run` is first refused here.
        if (ops == nullptr || ops->run == nullptr) {
            return VOCRIT_ERR_ROLE;
        }
        // Comes before run_validate, so the architecture's hook sees only an extension block that
        // has passed the general check.
        st = vocrit::check_ext_block(session->model, VOCRIT_EXT_SLOT_DIARIZE, p.ext);
        if (st != VOCRIT_OK) {
            return st;
        }
        // The architecture's own check runs only on parameters that carry an extension block.
        if (p.ext != nullptr && ops->run_validate != nullptr) {
            st = ops->run_validate(&p);
            if (st != VOCRIT_OK) {
                return st;
            }
        }

        // Cleared only after every check has passed: a refused call keeps the turns of the
        // previous run, while a run that starts and then fails leaves the list empty.
        session->segments.clear();
        return vocrit::run_with_scratch(*session, [&] {
            vocrit::DiarizeProbs probs;
            session->begin_call();
            vocrit_status run_st = session->call_status(ops->run(session, samples, n_samples, &p, probs));
            if (run_st == VOCRIT_OK) {
                // probs_to_segments gets a bare pointer and can't see the buffer's length, so the
                // size has to be proved before the call.
                if (!probs_complete(probs)) {
                    vocrit::log_msg(VOCRIT_LOG_ERROR,
                                    "vocrit_diarize_run: %zu probabilities for %d frames x %d speakers",
                                    probs.probs.size(), probs.n_frames, probs.n_speakers);
                    run_st = VOCRIT_ERR_BACKEND;
                } else {
                    // Built in a local and moved in when complete, so an exception while the list
                    // grows can't leave half of the turns on the session.
                    std::vector<vocrit::SpeakerSegmentEntry> segments;
                    vocrit::probs_to_segments(probs.probs.data(), probs.n_frames, probs.n_speakers, probs.frame_ms,
                                              segments);
                    session->segments = std::move(segments);
                }
            }
            return run_st;
        });
    });
}

VOCRIT_API int vocrit_diarize_n_segments(const vocrit_diarize_session * session) {
    // Valid indexes for the segment getter run from 0 to this count minus 1. The count is 0 before
    // the first run and after a failed one.
    return session != nullptr ? static_cast<int>(session->segments.size()) : 0;
}

VOCRIT_API vocrit_status vocrit_diarize_get_segment(const vocrit_diarize_session * session, int index,
                                                    vocrit_speaker_segment * out) {
    return vocrit::abi::copy_out_element(out, session != nullptr ? &session->segments : nullptr, index,
                                         vocrit::results::fill_speaker_segment);
}

VOCRIT_API vocrit_status vocrit_diarize_get_timings(const vocrit_diarize_session * session, vocrit_timings * out) {
    return vocrit::role_timings(session, out);
}

}  // extern "C"
