// Creating and closing recognition sessions.
#include "core/base/abi.h"
#include "core/model/arch.h"
#include "core/base/boundary.h"
#include "core/base/log.h"
#include "core/model/model.h"
#include "core/session/session.h"

namespace {

// The checks run in a fixed order, so a model without the recognition role is reported before bad
// params, and a struct that is too small before bad values in it. Once `out` is known to be
// non-null, *out stays null until the hook sets it.
vocrit_status session_init_body(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    if (out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    *out = nullptr;
    if (model == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if ((model->roles & VOCRIT_ROLE_RECOGNITION) == 0) {
        return VOCRIT_ERR_ROLE;
    }
    // Null params mean the library defaults, which then go through the same checks as a caller's
    // own struct.
    vocrit_session_params defaults;
    vocrit_session_params_init(&defaults);
    if (params == nullptr) {
        params = &defaults;
    }
    if (params->struct_size < vocrit::abi::Limits<vocrit_session_params>::min) {
        return VOCRIT_ERR_STRUCT_SIZE;
    }
    // The unsigned cast makes one test cover both ends: -1 turns into 4294967295 and is refused
    // just like 3. n_ctx is looked at only when the struct is declared at 20 bytes or more, so a
    // shorter one is not judged by a field it lacks.
    if (params->n_threads < 0 || static_cast<uint32_t>(params->kv_precision) > 2 ||
        (params->struct_size >= 20 && params->n_ctx < 0)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (model->arch == nullptr || model->arch->init_context == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    const vocrit_status st = model->arch->init_context(model, params, out);
    if (st == VOCRIT_OK && *out == nullptr) {
        // A hook that reports success must hand over a session; callers dereference it.
        vocrit::log_msg(VOCRIT_LOG_ERROR, "vocrit_session_init: arch '%s' init_context returned no session",
                        model->arch->name != nullptr ? model->arch->name : "(unknown)");
        return VOCRIT_ERR_BACKEND;
    }
    return st;
}

}  // namespace

extern "C" {

VOCRIT_API vocrit_status vocrit_session_init(vocrit_model * model, const vocrit_session_params * params,
                                             vocrit_session ** out) {
    const vocrit_status st =
        vocrit::guarded("vocrit_session_init", [&] { return session_init_body(model, params, out); });
    // The body nulls *out first, so a session found here after a failure was left by the hook and
    // must be freed rather than handed to the caller.
    if (st != VOCRIT_OK && out != nullptr && *out != nullptr) {
        vocrit_session_free(*out);
        *out = nullptr;
    }
    return st;
}

VOCRIT_API vocrit_status vocrit_open(const char * path, const vocrit_model_load_params * load_params,
                                     const vocrit_session_params * session_params, vocrit_session ** out) {
    // Held outside the lambda so that the cleanup below can still reach the model when session
    // init fails. Non-null after the call means that no session has taken it over.
    vocrit_model * model = nullptr;
    const vocrit_status st = vocrit::guarded("vocrit_open", [&]() -> vocrit_status {
        if (out == nullptr) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        *out = nullptr;
        vocrit_status s = vocrit_model_load_file(path, load_params, &model);
        if (s != VOCRIT_OK) {
            model = nullptr;
            return s;
        }
        vocrit_session * session = nullptr;
        s = vocrit_session_init(model, session_params, &session);
        if (s != VOCRIT_OK) {
            return s;
        }
        session->owns_model = true;
        model = nullptr;  // the session owns it now
        *out = session;
        return VOCRIT_OK;
    });
    if (st != VOCRIT_OK && model != nullptr) {
        vocrit::guarded_teardown("vocrit_open", [&] { vocrit_model_free(model); });
    }
    return st;
}

VOCRIT_API void vocrit_session_free(vocrit_session * session) {
    if (session == nullptr) {
        return;
    }
    // Read before the delete, since both fields die with the session. The model goes last because
    // the session points at it.
    vocrit_model * owned = session->owns_model ? session->model : nullptr;
    vocrit::guarded_teardown("vocrit_session_free", [&] { delete session; });
    if (owned != nullptr) {
        vocrit::guarded_teardown("vocrit_session_free", [&] { vocrit_model_free(owned); });
    }
}

VOCRIT_API void vocrit_close(vocrit_session * session) { vocrit_session_free(session); }

}  // extern "C"
