#include "core/session/session.h"

#include <utility>

#include "core/backend/backend.h"
#include "core/exec/threads.h"

namespace vocrit {

SessionCore::~SessionCore() {
    // No virtual call here: the derived part is already gone.
    release_compute_scratch(sched, ctx);
    cpu_threads.detach();
    release_backends(backends);
}

void SessionCore::release_scratch() {
    // The scheduler first: it refers to the backends.
    release_compute_scratch(sched, ctx);
    cpu_threads.detach();
    release_backends(backends);
    on_scratch_released();
}

vocrit_status SessionCore::ensure_backends(const BackendPlan & plan, const char * tag) {
    if (!backends.empty()) {
        return VOCRIT_OK;
    }
    const vocrit_status st = instantiate_backends(plan, tag, backends);
    attach_cpu_threads();
    return st;
}

void SessionCore::attach_cpu_threads() { attach_cpu_threads(backends); }

void SessionCore::attach_cpu_threads(const std::vector<ggml_backend *> & list) {
    for (ggml_backend * b : list) {
        if (is_cpu_backend(b)) {
            attach_cpu_threads(b);
        }
    }
}

void SessionCore::attach_cpu_threads(ggml_backend * cpu) {
    cpu_threads.attach(cpu);
    // A long graph asks the caller's abort callback between its nodes and inside its long nodes
    // (an hour's encoder pass runs for a minute); the run then ends with 13 (run.cpp).
    cpu_threads.set_stop(&stop);
    // Every graph runs on the session's count from the first, a run that never sets it too (left
    // to the backend, a graph would run on ggml's own default, whatever the caller asked); a
    // run may still ask for fewer (a decoding step's).
    cpu_threads.ask(compute_threads(n_threads));
}

SessionCore::SessionCore() {
    stop.set_poll([](void * self) { return static_cast<SessionCore *>(self)->abort_requested(); }, this);
}

void SessionCore::begin_call() {
    aborted = false;
    stop.begin();
}

bool SessionCore::abort_requested() {
    // The stop follows the caller's latest answer: work asked on after an abort (a voice-activity
    // stream scored on) computes again.
    if (abort_cb == nullptr) {
        stop.lower();
        return false;
    }
    // The time to the next ask runs from the ask, not from its answer: a callback that takes its
    // time is asked again as soon as that is due.
    stop.restart();
    if (abort_cb(abort_user)) {
        aborted = true;
        stop.raise();
        return true;
    }
    stop.lower();
    return false;
}

}  // namespace vocrit

vocrit_session::~vocrit_session() = default;

void vocrit_session::clear_result() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    full_text.clear();
    raw_text.clear();
    detected_language.clear();
    timestamp_kind = 0;
    has_result = false;

    revision = 0;
    n_committed_segments = 0;
    n_committed_words = 0;
    n_committed_tokens = 0;
    last_status = 0;
    received_us = 0;
    committed_us = 0;
    text_policy = 0;
    agreement_depth = 0;
    committed_text.clear();
    tentative_text.clear();
    stable_len = 0;
    hypotheses.clear();
}

vocrit_session::ResultSet vocrit_session::capture_result(int32_t status) const {
    ResultSet set;
    set.tokens = tokens;
    set.words = words;
    set.segments = segments;
    set.speaker_segments = speaker_segments;
    set.full_text = full_text;
    set.raw_text = raw_text;
    set.detected_language = detected_language;
    set.timestamp_kind = timestamp_kind;
    set.has_result = has_result;
    set.status = status;
    set.mel_us = mel_us;
    set.encode_us = encode_us;
    set.decode_us = decode_us;
    return set;
}

void vocrit_session::restore_result(const ResultSet & set) {
    tokens = set.tokens;
    words = set.words;
    segments = set.segments;
    speaker_segments = set.speaker_segments;
    full_text = set.full_text;
    raw_text = set.raw_text;
    detected_language = set.detected_language;
    timestamp_kind = set.timestamp_kind;
    has_result = set.has_result;
}
