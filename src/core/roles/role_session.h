// What the entry points of the roles beyond recognition (diarization, language
// identification) share: opening a session through the role's table, the sample checks and
// scratch lifetime of a run, and the timings getter.
#pragma once

#include <cstdint>

#include "core/base/abi.h"
#include "core/base/log.h"
#include "core/model/model.h"
#include "core/session/run.h"
#include "core/session/session.h"
#include "vocrit.h"

namespace vocrit {

// Opens a session of the role whose table `ops_of` finds: 1 for a null `out` or model,
// VOCRIT_ERR_ROLE without a table or session constructor, the copy-in status of the
// parameters, 1 for a negative thread count. `*out` is null on every failure.
template <class Session, class Params, class Ops>
vocrit_status open_role_session(const char * fn, vocrit_model * model, const Ops * (*ops_of)(const vocrit_model *),
                                const Params * params, Session ** out) {
    if (out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    *out = nullptr;
    if (model == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const Ops * ops = ops_of(model);
    if (ops == nullptr || ops->new_session == nullptr) {
        return VOCRIT_ERR_ROLE;
    }
    Params p{};
    abi::zero_with_size(&p);
    const vocrit_status st = abi::copy_in(params, p);
    if (st != VOCRIT_OK) {
        return st;
    }
    if (p.n_threads < 0) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    Session * s = ops->new_session();
    if (s == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: out of memory", fn);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    s->model = model;
    s->n_threads = p.n_threads;
    *out = s;
    return VOCRIT_OK;
}

inline void set_role_abort_callback(SessionCore * session, vocrit_abort_callback callback, void * user) {
    if (session != nullptr) {
        session->abort_cb = callback;
        session->abort_user = user;
    }
}

// A role run needs a session and at least one sample, every one of them finite.
inline bool role_run_args_ok(const SessionCore * session, const float * samples, int n_samples) {
    return session != nullptr && samples != nullptr && n_samples > 0 && !has_non_finite(samples, n_samples);
}

// Clears the session's timings and runs `body`; the compute scratch never outlives the run,
// whatever its outcome.
template <class Body>
vocrit_status run_with_scratch(SessionCore & session, Body && body) {
    session.mel_us = 0;
    session.encode_us = 0;
    session.decode_us = 0;
    vocrit_status st = VOCRIT_OK;
    try {
        st = body();
    } catch (...) {
        session.release_scratch();
        throw;
    }
    session.release_scratch();
    return st;
}

inline vocrit_status role_timings(const SessionCore * session, vocrit_timings * out) {
    if (session == nullptr || out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const auto ms = [](int64_t us) { return static_cast<float>(us) / 1000.0f; };
    vocrit_timings t = abi::zeroed<vocrit_timings>();
    t.load_ms = session->model != nullptr ? ms(session->model->load_us) : 0.0f;
    t.mel_ms = ms(session->mel_us);
    t.encode_ms = ms(session->encode_us);
    t.decode_ms = ms(session->decode_us);
    return abi::copy_out(out, t);
}

}  // namespace vocrit
