// A diarization record whose table answers with scripted probabilities, statuses or
// exceptions, and records what the core handed it.
#pragma once

#include <functional>
#include <vector>

#include "core/model/arch.h"
#include "core/roles/diarize.h"
#include "core/model/model.h"

namespace vocrit::testing {

enum class DiarThrow { none, bad_alloc, runtime };

class FakeDiarSession : public vocrit_diarize_session {
public:
    ~FakeDiarSession() override;
    void on_scratch_released() override { ++scratch_released; }
    int scratch_released = 0;
    static int live;
};

class FakeDiarModel : public vocrit_model {
public:
    // A model with the diarization role on the fake diarizer record.
    FakeDiarModel();

    int max_speakers = 4;
    // What run answers: these probabilities on status 0.
    DiarizeProbs probs;
    vocrit_status run_status = VOCRIT_OK;
    DiarThrow run_throws = DiarThrow::none;
    bool poll_abort = false;  // run stops with 13 when the abort callback says so
    // Run also sets the session's timings (us) to these.
    int64_t mel_us = 1000, encode_us = 2000, decode_us = 3000;
    // The run leaves a compute context in the session's scratch.
    bool alloc_scratch = true;

    // Recorded by run.
    int runs = 0;
    int last_n_samples = 0;
    vocrit_diarize_params last_params{};
    size_t segments_seen_by_run = 0;  // the session's segment count when run was entered
    int64_t timings_seen_by_run = -1;  // mel+encode+decode when run was entered
};

// The record "fake_diarizer"; its table accepts the extension kind "TDIA" in slot 2.
const Arch & fake_diarizer_arch();
// The same table without run_validate, and a record with no table at all.
const Arch & fake_diarizer_arch_no_validate();
const Arch & fake_no_diarize_arch();

// run_validate: counts its calls and answers with this status.
extern int g_validate_calls;
extern vocrit_status g_validate_status;
// new_session: throws bad_alloc when set.
extern bool g_new_session_throws;

constexpr uint32_t k_fake_ext_kind = VOCRIT_EXT_KIND('T', 'D', 'I', 'A');

// The frames of the 5-frame example: one speaker, [0.2, 0.7, 0.9, 0.4, 0.8], 80 ms.
DiarizeProbs five_frame_example();

}  // namespace vocrit::testing
