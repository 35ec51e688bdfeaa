// Loading a tiny model file through the public load call, as the granite-family load tests do:
// the file is written to a temporary folder, loaded on the CPU, and the error lines kept.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::testing::granite_fixture {

struct LoadedModel {
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
    std::vector<std::string> errors;
    LoadedModel() = default;
    LoadedModel(const LoadedModel &) = delete;
    LoadedModel & operator=(const LoadedModel &) = delete;
    ~LoadedModel() { vocrit_model_free(model); }
    // True when an error line holds `text`.
    bool logged(const std::string & text) const {
        for (const std::string & e : errors) {
            if (e.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// `write(path)` writes the file at `path` and returns the path to load. Inline: the public
// load call comes from the engine each load test links, not from the fixture library.
inline void load_on_cpu(const std::function<std::string(const std::string &)> & write, LoadedModel & out) {
    TempDir dir;
    const std::string path = write(dir.file("m.gguf"));
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    LogCapture log;
    out.status = vocrit_model_load_file(path.c_str(), &lp, &out.model);
    out.errors = log.errors();
}

}  // namespace vocrit::testing::granite_fixture
