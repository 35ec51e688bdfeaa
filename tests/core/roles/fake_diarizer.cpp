/*
 * Implements the scripted diarizer behind the fake model. The core reaches these functions through
 * a DiarizeOps table held by an Arch record, and the model's constructor selects the full record.
 * A run first records what it was given, then leaves timings and scratch in the session, and only
 * then aborts, throws or answers, so those failures also leave something for the core to release.
 */
#include "fake_diarizer.h"

#include <new>
#include <stdexcept>

#include "ggml.h"

namespace vocrit::testing {

int FakeDiarSession::live = 0;
int g_validate_calls = 0;
vocrit_status g_validate_status = VOCRIT_OK;
bool g_new_session_throws = false;

FakeDiarSession::~FakeDiarSession() { --live; }

namespace {

int fake_max_speakers(const vocrit_model * m) { return static_cast<const FakeDiarModel *>(m)->max_speakers; }

// Throws before counting, so a refused session does not disturb live.
vocrit_diarize_session * fake_new_session() {
    if (g_new_session_throws) {
        throw std::bad_alloc();
    }
    ++FakeDiarSession::live;
    return new FakeDiarSession();
}

vocrit_status fake_validate(const vocrit_diarize_params *) {
    ++g_validate_calls;
    return g_validate_status;
}

vocrit_status fake_run(vocrit_diarize_session * s, const float *, int n, const vocrit_diarize_params * p,
                       DiarizeProbs & out) {
    auto * m = static_cast<FakeDiarModel *>(s->model);
    ++m->runs;
    m->last_n_samples = n;
    // Dereferenced without a check: the core must pass a parameter struct even when its caller
    // gave none.
    m->last_params = *p;
    // The session's old state has to be read before the timings below overwrite it.
    m->segments_seen_by_run = s->segments.size();
    m->timings_seen_by_run = s->mel_us + s->encode_us + s->decode_us;
    s->mel_us = m->mel_us;
    s->encode_us = m->encode_us;
    s->decode_us = m->decode_us;
    if (m->alloc_scratch) {
        ggml_init_params ip{};
        ip.mem_size = 1024;
        // No tensor data is allocated, so 1024 bytes are enough. The context is not freed here;
        // that is left to the core.
        ip.no_alloc = true;
        s->ctx = ggml_init(ip);
    }
    if (m->poll_abort && s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    switch (m->run_throws) {
        case DiarThrow::bad_alloc:
            throw std::bad_alloc();
        case DiarThrow::runtime:
            throw std::runtime_error("diarizer broke");
        case DiarThrow::none:
            break;
    }
    // Filled in even when run_status is an error, so a test can tell whether the core ignores
    // probabilities that come with a failure.
    out = m->probs;
    return m->run_status;
}

bool fake_accepts(const vocrit_model *, vocrit_ext_slot slot, uint32_t kind) {
    return slot == VOCRIT_EXT_SLOT_DIARIZE && kind == k_fake_ext_kind;
}

const DiarizeOps k_ops{fake_max_speakers, fake_new_session, fake_validate, fake_run};
// A null validator is a legal entry meaning that the table has no check of its own.
const DiarizeOps k_ops_no_validate{fake_max_speakers, fake_new_session, nullptr, fake_run};

Arch make(const char * name, const DiarizeOps * ops) {
    // Value-initialised, so entries not set here stay null or zero.
    Arch a{};
    a.name = name;
    a.accepts_ext_kind = fake_accepts;
    a.diarize_ops = ops;
    return a;
}

const Arch k_arch = make("fake_diarizer", &k_ops);
const Arch k_arch_no_validate = make("fake_diarizer", &k_ops_no_validate);
const Arch k_arch_none = make("fake_none", nullptr);

}  // namespace

FakeDiarModel::FakeDiarModel() {
    arch = &k_arch;
    roles = VOCRIT_ROLE_DIARIZATION;
    load_us = 5000;
    probs = five_frame_example();
}

const Arch & fake_diarizer_arch() { return k_arch; }
const Arch & fake_diarizer_arch_no_validate() { return k_arch_no_validate; }
const Arch & fake_no_diarize_arch() { return k_arch_none; }

DiarizeProbs five_frame_example() {
    DiarizeProbs p;
    p.probs = {0.2f, 0.7f, 0.9f, 0.4f, 0.8f};
    p.n_frames = 5;
    p.n_speakers = 1;
    p.frame_ms = 80.0;
    return p;
}

}  // namespace vocrit::testing
