// A language-identification record whose table answers with scripted logits, statuses or
// exceptions, over the labels en (English), de (German), fr (French) with the alias eng=en.
#pragma once

#include <vector>

#include "core/model/arch.h"
#include "core/roles/langid.h"
#include "core/model/model.h"

namespace vocrit::testing {

enum class LangidThrow { none, bad_alloc, runtime };

class FakeLangidSession : public vocrit_langid_session {
public:
    ~FakeLangidSession() override;
    void on_scratch_released() override { ++scratch_released; }
    int scratch_released = 0;
    static int live;
};

class FakeLangidModel : public vocrit_model {
public:
    FakeLangidModel();

    LangidLabels labels;
    std::vector<float> logits = {2.0f, 1.0f, 0.0f};
    vocrit_status run_status = VOCRIT_OK;
    LangidThrow run_throws = LangidThrow::none;
    bool labels_throw = false;  // the table's labels slot throws
    bool poll_abort = false;

    int runs = 0;
    int last_n_samples = 0;
    size_t candidates_seen_by_run = 0;
};

const Arch & fake_langid_arch();
// A record with the langid role's slot empty.
const Arch & fake_no_langid_arch();
// The table itself, for records built by other tests.
const LangidOps & fake_langid_ops();

}  // namespace vocrit::testing
