// The shape every architecture's `load` hook shares: refuse a null out-pointer, make the
// model object, let the architecture fill it, stamp the load time and hand it over. The model
// is owned from the start, so a failure, or an exception from a conversion thread, frees every
// piece built so far on the way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/model/model.h"
#include "vocrit.h"

namespace vocrit {

struct Loader;

// `fill(loader, params, model)` reads the file into the model and returns its status;
// `finish(model)` runs after a successful fill, before the load time is stamped.
template <class M, class Fill, class Finish>
vocrit_status load_hook(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out, Fill fill,
                        Finish finish) {
    if (out == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    *out = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    auto model = std::make_unique<M>();
    const vocrit_status st = fill(loader, params, *model);
    if (st != VOCRIT_OK) {
        return st;
    }
    finish(*model);
    model->load_us = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    *out = model.release();
    return VOCRIT_OK;
}

template <class M, class Fill>
vocrit_status load_hook(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out, Fill fill) {
    return load_hook<M>(loader, params, out, fill, [](M &) {});
}

}  // namespace vocrit
