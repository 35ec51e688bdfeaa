// The shape every architecture's `init_context` hook opens with: refuse a null out-pointer
// and a model of another architecture, then make the session object bound to the model with
// the caller's thread count and KV-cache precision. The architecture adds its own settings to
// the session and hands it over with `*out = session.release()`.
#pragma once

#include <memory>

#include "core/model/arch.h"
#include "core/model/model.h"
#include "vocrit.h"

namespace vocrit {

// Null, with *out cleared where there is one, when the hook must return VOCRIT_ERR_INVALID_ARG.
template <class S>
std::unique_ptr<S> new_session(vocrit_model * model, const Arch & arch, const vocrit_session_params * params,
                               vocrit_session ** out) {
    if (out == nullptr) {
        return nullptr;
    }
    *out = nullptr;
    if (model == nullptr || model->arch != &arch) {
        return nullptr;
    }
    auto session = std::make_unique<S>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_precision = params->kv_precision;
    }
    return session;
}

// The whole `init_context` hook of an architecture whose sessions take nothing more.
template <class S>
vocrit_status plain_init_hook(vocrit_model * model, const Arch & arch, const vocrit_session_params * params,
                              vocrit_session ** out) {
    auto session = new_session<S>(model, arch, params, out);
    if (session == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    *out = session.release();
    return VOCRIT_OK;
}

}  // namespace vocrit
