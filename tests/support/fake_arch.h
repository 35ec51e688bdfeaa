// Test-double architecture: a model and session class and a vocrit::Arch record whose
// hooks record their calls and answer with scripted results, statuses or exceptions.
// Drives the session, run, batch and stream code without any real model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "vocrit.h"

namespace vocrit::testing {

// What a hook throws instead of returning.
enum class Throw { none, bad_alloc, runtime, unknown };

// Throws the chosen exception (runtime errors carry `what`); does nothing for none.
void throw_if(Throw kind, const char * what = "fake failure");

class FakeSession : public vocrit_session {
public:
    ~FakeSession() override;
    void on_scratch_released() override { ++scratch_released; }

    int scratch_released = 0;
    int * destroyed = nullptr;  // incremented by the destructor when set
};

// One scripted stream step: the hypothesis the architecture holds after a feed or
// finalize, and how the hook reports it.
struct StreamStep {
    std::string text;
    bool has_result = true;
    std::vector<std::string> tokens;  // token texts of the result
    int32_t n_words = 0;              // words in the result (empty texts)
    int32_t n_segments = 0;           // segments in the result (empty texts)
    int32_t committed_tokens = 0;
    int32_t committed_words = 0;
    int32_t committed_segments = 0;
    bool hook_sets_changed = false;  // the hook itself sets update->changed
    bool hook_raises_revision = false;
    vocrit_status status = VOCRIT_OK;
    Throw thrown = Throw::none;
};

class FakeModel : public vocrit_model {
public:
    // A speech-recognition model on the fake record (every hook present), 16 kHz, word
    // timestamps, no languages listed, streaming capable.
    FakeModel();
    explicit FakeModel(const vocrit::Arch * record);
    ~FakeModel() override;
    const vocrit::Tokenizer * tokenizer() const override { return tok; }

    const vocrit::Tokenizer * tok = nullptr;
    int * destroyed = nullptr;  // incremented by the destructor when set

    // Every hook call, by hook name, in order.
    std::vector<std::string> calls;
    int count(const std::string & hook) const;
    // The parameters the last run / run_batch / stream hooks received (copies).
    vocrit_run_params last_run_params{};
    vocrit_stream_params last_stream_params{};
    std::vector<std::string> last_vocabulary;

    // Scripted behaviour; the defaults below answer when a function is empty.
    std::function<vocrit_status(FakeSession &, const float *, int, const vocrit_run_params &)> on_run;
    std::function<vocrit_status(FakeSession &, const float * const *, const int *, int, const vocrit_run_params &)>
        on_run_batch;
    std::function<vocrit_status(const vocrit_session &, const vocrit_run_params &)> on_run_validate;
    std::function<bool(vocrit_ext_slot, uint32_t)> on_accepts_ext_kind;  // default: nothing accepted
    std::function<vocrit_status(vocrit_model *, const vocrit_session_params *, vocrit_session **)> on_init_context;
    std::function<vocrit_status(const vocrit_session &, const vocrit_run_params &, const vocrit_stream_params &)>
        on_stream_validate;
    std::function<vocrit_status(FakeSession &, const vocrit_run_params &, const vocrit_stream_params &)>
        on_stream_begin;
    std::function<void(FakeSession &)> on_stream_reset;

    // Feed and finalize play these steps in order (feeds take them from the front; the
    // final step is used by finalize). Without steps, feed leaves everything as it is.
    std::vector<StreamStep> feed_steps;
    StreamStep final_step;
    bool has_final_step = false;
    size_t feeds_played = 0;
};

// The default run: "hello world" as two words of one token each in one segment, word
// timestamps, one speaker turn, and timings 1000/2000/3000 us; it also allocates a compute
// context in the session's scratch so its release can be observed.
vocrit_status default_fake_run(FakeSession & s, const float * samples, int n);

// The fake record (name "fake") with every recognition and stream hook; copy it and null
// slots or rename it to build variants.
const vocrit::Arch & fake_arch();
vocrit::Arch fake_arch_named(const char * name);

// Applies a stream step to a session as the fake stream hooks do.
void apply_stream_step(FakeSession & s, const StreamStep & step, vocrit_stream_update * update);

}  // namespace vocrit::testing
