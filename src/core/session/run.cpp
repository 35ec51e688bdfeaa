// vocrit_run: one utterance, checked in a fixed order before the architecture sees it.
#include "core/session/run.h"

#include "core/exec/call_stop.h"

#include <cmath>

#include "core/model/arch.h"
#include "core/base/boundary.h"
#include "core/base/log.h"
#include "core/model/model.h"
#include "core/session/run_checks.h"
#include "core/session/session.h"

namespace vocrit {

// NaN and both infinities count as non-finite. A zero or negative `n` reads nothing and gives
// false, so bad counts are left for run_one_inner to refuse.
bool has_non_finite(const float * samples, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(samples[i])) {
            return true;
        }
    }
    return false;
}

// Call it only once a run has been accepted, because it drops the previous result and puts the
// stream state back to idle.
void reset_run_state(vocrit_session & s) {
    s.clear_result();
    s.begin_call();
    s.truncated = false;
    s.stopped_by_repetition = false;
    s.stream_state = k_stream_idle;
    s.mel_us = 0;
    s.encode_us = 0;
    s.decode_us = 0;
}

// `body` sets `passed` once it has accepted the call, and the scratch is released only then,
// whether the body returns or throws. A refused call leaves the scratch as it was.
vocrit_status run_releasing_scratch(vocrit_session * session,
                                    const std::function<vocrit_status(bool & passed)> & body) {
    bool passed = false;
    vocrit_status st;
    const CallScope call(&session->stop);
    try {
        st = body(passed);
    } catch (...) {
        if (passed) {
            // A second exception is caught and logged here so that the rethrow below still passes
            // on the first one, which tells what really failed.
            try {
                session->release_scratch();
            } catch (...) {
                log_msg(VOCRIT_LOG_WARN, "releasing the compute scratch threw while another exception was in flight");
            }
        }
        throw;
    }
    if (passed) {
        session->release_scratch();
    }
    return st;
}

vocrit_status run_one_inner(vocrit_session * session, const float * samples, int n, const vocrit_run_params * params,
                            bool * passed_checks) {
    if (session == nullptr || samples == nullptr || n <= 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    vocrit_run_params p;
    vocrit_status st = copy_run_params(params, p);
    if (st != VOCRIT_OK) {
        return st;
    }
    // Has to come before reset_run_state, which would set the stream back to idle and wipe the
    // result of the stream still running.
    if (session->stream_state == k_stream_streaming) {
        log_msg(VOCRIT_LOG_ERROR,
                "vocrit_run: a stream is running on this session (state streaming); finish the stream with "
                "vocrit_stream_finalize or vocrit_stream_reset before vocrit_run");
        return VOCRIT_ERR_INVALID_ARG;
    }
    st = check_run_ext(session->model, p.ext);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (session->model != nullptr) {
        st = check_run_against_model(*session, p);
        if (st != VOCRIT_OK) {
            return st;
        }
    }
    // Raised before the reset and the run, so the scratch is released even if one of them throws
    // or the architecture has no run hook.
    if (passed_checks != nullptr) {
        *passed_checks = true;
    }

    reset_run_state(*session);

    const vocrit_model * model = session->model;
    if (model == nullptr || model->arch == nullptr || model->arch->run == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    return session->call_status(model->arch->run(session, samples, n, &p));
}

}  // namespace vocrit

extern "C" VOCRIT_API vocrit_status vocrit_run(vocrit_session * session, const float * samples, int n,
                                               const vocrit_run_params * params) {
    // Before anything else, and without a log line: the worker feeds untrusted frames.
    if (samples != nullptr && vocrit::has_non_finite(samples, n)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    return vocrit::guarded("vocrit_run", [&]() -> vocrit_status {
        // Old batch results go first, since the batch getters prefer them over the current result
        // and would otherwise keep showing the last batch. This happens before the checks in
        // run_one_inner, so a call refused there drops them too.
        if (session != nullptr && samples != nullptr && n > 0) {
            session->batch_results.clear();
        }
        return vocrit::run_releasing_scratch(
            session, [&](bool & passed) { return vocrit::run_one_inner(session, samples, n, params, &passed); });
    });
}
