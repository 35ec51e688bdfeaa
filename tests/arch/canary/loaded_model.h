// A tiny encoder-decoder model written to a temporary file and loaded on the CPU, with the
// sessions a test opens on it (freed before the model).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/canary/fixture.h"
#include "support/files.h"
#include "support/gguf_fixture.h"
#include "vocrit.h"

namespace vocrit::testing {

// The constructor keeps the load result in `status` and does not check it, so a test asserts on it
// before calling session() or m(), which both need `model`.
template <class Model> struct LoadedEncDec {
    explicit LoadedEncDec(const TinyEncDec & t) : LoadedEncDec(t.fixture()) {}
    explicit LoadedEncDec(const GgufFixture & f) {
        const std::string path = f.write(dir.file("m.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        status = vocrit_model_load_file(path.c_str(), &lp, &model);
    }
    ~LoadedEncDec() {
        // Members are destroyed only after this body has run, so without the explicit clear the
        // sessions would outlive the model.
        sessions.clear();
        vocrit_model_free(model);
    }
    LoadedEncDec(const LoadedEncDec &) = delete;
    LoadedEncDec & operator=(const LoadedEncDec &) = delete;

    // The returned pointer is borrowed; `sessions` owns it until this object dies. A failed init
    // is recorded as a test failure and does not end the test.
    vocrit_session * session(int n_ctx = 0, int precision = 0) {
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_threads = 2;
        sp.n_ctx = n_ctx;
        sp.kv_precision = precision;
        vocrit_session * s = nullptr;
        EXPECT_EQ(vocrit_session_init(model, &sp, &s), VOCRIT_OK);
        sessions.emplace_back(s, &vocrit_session_free);
        return s;
    }
    // The cast is unchecked: Model must be the loaded type or a base such as vocrit_model.
    const Model & m() const { return *static_cast<const Model *>(model); }

    TempDir dir;
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
    std::vector<std::unique_ptr<vocrit_session, void (*)(vocrit_session *)>> sessions;
};

}  // namespace vocrit::testing
