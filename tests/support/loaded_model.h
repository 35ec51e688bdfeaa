// A tiny model file loaded through the public load call, as the load tests do: the fixture is
// written to a temporary folder, loaded on the CPU, and its log lines kept. Inline:
// the load call comes from the engine each load test links, not from a fixture library.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::testing {

struct LoadedModel {
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
    std::vector<std::string> errors;
    std::vector<std::pair<int, std::string>> lines;  // every log line of the load: level, text
    LoadedModel() = default;
    LoadedModel(const LoadedModel &) = delete;
    LoadedModel & operator=(const LoadedModel &) = delete;
    ~LoadedModel() { vocrit_model_free(model); }

    // The first error line, or "" (for failure messages).
    std::string first_error() const { return errors.empty() ? "" : errors[0]; }
    // True when a line at `level` holds `text`.
    bool logged(const std::string & text, int level = VOCRIT_LOG_ERROR) const {
        for (const auto & l : lines) {
            if (l.first == level && l.second.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Writes `m` (anything with `write(path)`) to a temporary folder and loads it on the CPU.
template <class Fixture>
void load_on_cpu(const Fixture & m, LoadedModel & out) {
    TempDir dir;
    const std::string path = m.write(dir.file("m.gguf"));
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    LogCapture log;
    out.status = vocrit_model_load_file(path.c_str(), &lp, &out.model);
    out.errors = log.errors();
    out.lines = log.lines;
}

// Where a refused load's message is looked for: in its first error line, or in any.
enum class ErrorLine { first, any };

// For each row (`what`, `mutate`, `status`, `message`): a default `Fixture` edited by the row
// is refused with the row's status, leaves no model, and an error line holds the message.
template <class Fixture, class Rows>
void expect_rejections(const Rows & rows, ErrorLine where = ErrorLine::first) {
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        Fixture m;
        r.mutate(m);
        LoadedModel l;
        load_on_cpu(m, l);
        EXPECT_EQ(l.status, r.status);
        EXPECT_EQ(l.model, nullptr);
        if (where == ErrorLine::any) {
            EXPECT_TRUE(l.logged(r.message)) << "no error line holds: " << r.message << "; first: " << l.first_error();
            continue;
        }
        ASSERT_FALSE(l.errors.empty());
        EXPECT_NE(l.errors[0].find(r.message), std::string::npos) << l.errors[0];
    }
}

}  // namespace vocrit::testing
