/*
 * Answers the hooks of an architecture record from a script held in the model. Each hook casts the
 * base pointer back to the fake, logs its own name, then calls the test's function if one is set
 * or falls back to a default. The run and stream-begin hooks also keep copies of their parameters
 * for later inspection. In a stream, begin rewinds the step counter, each feed plays the next step
 * while any remain, and finalize plays the separate final step; a played step overwrites the
 * session's result.
 */
#include "support/fake_arch.h"

#include <new>
#include <stdexcept>

#include "core/session/batch.h"
#include "ggml.h"

namespace vocrit::testing {

namespace {

// The cast is unchecked, so these hooks may only serve models that really are FakeModel. Constness
// is dropped because the validating hooks get const objects but still have to log their call.
FakeModel & fake_of(const vocrit_model * m) { return *static_cast<FakeModel *>(const_cast<vocrit_model *>(m)); }
FakeModel & fake_of(const vocrit_session * s) { return fake_of(s->model); }
FakeSession & session_of(vocrit_session * s) { return *static_cast<FakeSession *>(s); }

void keep_run_params(FakeModel & m, const vocrit_run_params * p) {
    // This copies the struct only, so its vocabulary pointer still refers to the caller's array.
    // The texts are therefore copied into last_vocabulary, which stays readable after the call.
    m.last_run_params = *p;
    m.last_vocabulary.clear();
    for (int32_t i = 0; i < p->n_vocabulary; ++i) {
        m.last_vocabulary.emplace_back(p->vocabulary[i]);
    }
}

vocrit_status hook_init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out) {
    FakeModel & m = fake_of(model);
    m.calls.emplace_back("init_context");
    if (m.on_init_context) {
        // The override takes over completely: it has to create the session and store it in out
        // itself.
        return m.on_init_context(model, params, out);
    }
    auto * s = new FakeSession;
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_precision = params->kv_precision;
    // n_ctx is read only when the caller's struct_size says the struct is at least 20 bytes long;
    // a shorter one yields 0.
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    *out = s;
    return VOCRIT_OK;
}

vocrit_status hook_run(vocrit_session * s, const float * samples, int n, const vocrit_run_params * p) {
    FakeModel & m = fake_of(s);
    m.calls.emplace_back("run");
    keep_run_params(m, p);
    if (m.on_run) {
        return m.on_run(session_of(s), samples, n, *p);
    }
    return default_fake_run(session_of(s), samples, n);
}

vocrit_status hook_run_batch(vocrit_session * s, const float * const * samples, const int * counts, int n,
                             const vocrit_run_params * p) {
    FakeModel & m = fake_of(s);
    m.calls.emplace_back("run_batch");
    keep_run_params(m, p);
    if (m.on_run_batch) {
        return m.on_run_batch(session_of(s), samples, counts, n, *p);
    }
    return vocrit::run_batch_serial(s, samples, counts, n, [s](const float * x, int count) {
        return default_fake_run(session_of(s), x, count);
    });
}

vocrit_status hook_run_validate(const vocrit_session * s, const vocrit_run_params * p) {
    FakeModel & m = fake_of(s);
    m.calls.emplace_back("run_validate");
    return m.on_run_validate ? m.on_run_validate(*s, *p) : VOCRIT_OK;
}

bool hook_accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind) {
    FakeModel & m = fake_of(model);
    m.calls.emplace_back("accepts_ext_kind");
    return m.on_accepts_ext_kind ? m.on_accepts_ext_kind(slot, kind) : false;
}

vocrit_status hook_stream_validate(const vocrit_session * s, const vocrit_run_params * p,
                                   const vocrit_stream_params * sp) {
    FakeModel & m = fake_of(s);
    m.calls.emplace_back("stream_validate");
    return m.on_stream_validate ? m.on_stream_validate(*s, *p, *sp) : VOCRIT_OK;
}

vocrit_status hook_stream_begin(vocrit_session * s, const vocrit_run_params * p, const vocrit_stream_params * sp) {
    FakeModel & m = fake_of(s);
    m.calls.emplace_back("stream_begin");
    keep_run_params(m, p);
    m.last_stream_params = *sp;
    // Rewinding here lets every new stream on the same model replay feed_steps from the first one.
    m.feeds_played = 0;
    return m.on_stream_begin ? m.on_stream_begin(session_of(s), *p, *sp) : VOCRIT_OK;
}

vocrit_status play(FakeSession & s, const StreamStep & step, vocrit_stream_update * update) {
    // An exception takes precedence over a status, and either one leaves the session and the
    // update untouched.
    throw_if(step.thrown);
    if (step.status != VOCRIT_OK) {
        return step.status;
    }
    apply_stream_step(s, step, update);
    return VOCRIT_OK;
}

vocrit_status hook_stream_feed(vocrit_session * s, const float * samples, int n, vocrit_stream_update * update) {
    FakeModel & m = fake_of(s);
    m.calls.emplace_back("stream_feed");
    // Converts samples at 16 kHz to microseconds: 1600 samples give 1600 * 1000000 / 16000 =
    // 100000. The cast comes first because the product would overflow an int from 2148 samples on.
    // This runs before the step is played, since apply_stream_step reads the total.
    s->received_us += static_cast<int64_t>(n) * 1000000 / 16000;
    if (m.feeds_played >= m.feed_steps.size()) {
        return VOCRIT_OK;
    }
    // The counter moves on before the step is played, so a step that fails or throws is used up
    // and the next feed gets the one after it.
    return play(session_of(s), m.feed_steps[m.feeds_played++], update);
}

vocrit_status hook_stream_finalize(vocrit_session * s, vocrit_stream_update * update) {
    FakeModel & m = fake_of(s);
    m.calls.emplace_back("stream_finalize");
    // Nothing is counted here, so a second finalize plays the same final step again.
    return m.has_final_step ? play(session_of(s), m.final_step, update) : VOCRIT_OK;
}

void hook_stream_reset(vocrit_session * s) {
    FakeModel & m = fake_of(s);
    m.calls.emplace_back("stream_reset");
    if (m.on_stream_reset) {
        m.on_stream_reset(session_of(s));
    }
}

vocrit::Arch make_record(const char * name) {
    vocrit::Arch a{};
    a.name = name;
    a.init_context = hook_init_context;
    a.run = hook_run;
    a.run_batch = hook_run_batch;
    a.stream_validate = hook_stream_validate;
    a.stream_begin = hook_stream_begin;
    a.stream_feed = hook_stream_feed;
    a.stream_finalize = hook_stream_finalize;
    a.stream_reset = hook_stream_reset;
    a.accepts_ext_kind = hook_accepts_ext_kind;
    a.run_validate = hook_run_validate;
    return a;
}

}  // namespace

void throw_if(Throw kind, const char * what) {
    switch (kind) {
        case Throw::none: return;
        case Throw::bad_alloc: throw std::bad_alloc();
        case Throw::runtime: throw std::runtime_error(what);
        // An int is not a std::exception, so a handler for that class misses it and a catch-all is
        // needed.
        case Throw::unknown: throw 42;
    }
}

FakeSession::~FakeSession() {
    // The counter belongs to the test and must outlive this object.
    if (destroyed != nullptr) {
        ++*destroyed;
    }
}

FakeModel::FakeModel() : FakeModel(&fake_arch()) {}

FakeModel::FakeModel(const vocrit::Arch * record) {
    // The record is kept by pointer, so a variant built by a test must outlive the model.
    arch = record;
    roles = VOCRIT_ROLE_RECOGNITION;
    caps.sample_rate = 16000;
    caps.max_timestamps = VOCRIT_TIMESTAMPS_WORD;
    caps.streaming = true;
    load_us = 12345;
}

FakeModel::~FakeModel() {
    if (destroyed != nullptr) {
        ++*destroyed;
    }
}

int FakeModel::count(const std::string & hook) const {
    int n = 0;
    for (const std::string & c : calls) {
        n += c == hook ? 1 : 0;
    }
    return n;
}

vocrit_status default_fake_run(FakeSession & s, const float * samples, int n) {
    // Created only when the session has no context yet, so a repeated run does not overwrite, and
    // so leak, the earlier one.
    if (s.ctx == nullptr) {
        ggml_init_params params = {1024, nullptr, true};
        s.ctx = ggml_init(params);
    }
    s.full_text = "hello world";
    s.raw_text = " hello world";
    s.detected_language = "en";
    s.timestamp_kind = VOCRIT_TIMESTAMPS_WORD;

    // The token texts keep their leading space and join to raw_text, while the words below drop
    // it. Token and word times match: 0 to 400 ms and 400 to 900 ms.
    vocrit_session::TokenEntry t0;
    t0.id = 7;
    t0.text = " hello";
    t0.p = 0.5f;
    t0.t0_ms = 0;
    t0.t1_ms = 400;
    t0.word = 0;
    vocrit_session::TokenEntry t1 = t0;
    t1.id = 8;
    t1.text = " world";
    t1.t0_ms = 400;
    t1.t1_ms = 900;
    t1.word = 1;
    s.tokens = {t0, t1};

    vocrit_session::WordEntry w0;
    w0.text = "hello";
    w0.start_ms = 0;
    w0.end_ms = 400;
    w0.first_token = 0;
    w0.n_tokens = 1;
    vocrit_session::WordEntry w1 = w0;
    w1.text = "world";
    w1.start_ms = 400;
    w1.end_ms = 900;
    w1.first_token = 1;
    s.words = {w0, w1};

    vocrit_session::SegmentEntry seg;
    seg.text = "hello world";
    seg.t0_ms = 0;
    // Only the segment and the speaker turn follow the input length: 16000 samples end at 1000 ms.
    // The last word always ends at 900 ms, so use at least 14400 samples when a test needs it
    // inside the segment.
    seg.t1_ms = static_cast<int64_t>(n) * 1000 / 16000;
    seg.n_words = 2;
    seg.n_tokens = 2;
    seg.speaker = 1;
    s.segments = {seg};

    vocrit::SpeakerSegmentEntry spk;
    spk.t0_ms = 0;
    spk.t1_ms = seg.t1_ms;
    spk.speaker = 1;
    spk.confidence = 0.75f;
    s.speaker_segments = {spk};

    s.mel_us = 1000;
    s.encode_us = 2000;
    s.decode_us = 3000;
    s.has_result = true;
    (void)samples;
    return VOCRIT_OK;
}

const vocrit::Arch & fake_arch() {
    // One record is shared by every default model, and being static it keeps its address for the
    // whole run.
    static const vocrit::Arch record = make_record("fake");
    return record;
}

vocrit::Arch fake_arch_named(const char * name) { return make_record(name); }

void apply_stream_step(FakeSession & s, const StreamStep & step, vocrit_stream_update * update) {
    // A step holds the whole hypothesis rather than an addition to the previous one, so texts,
    // tokens, words and segments are all replaced.
    s.full_text = step.text;
    s.has_result = step.has_result;
    s.tokens.clear();
    for (const std::string & t : step.tokens) {
        vocrit_session::TokenEntry e;
        e.text = t;
        s.tokens.push_back(e);
    }
    // The counts must not be negative, as the cast would turn them into huge sizes.
    s.words.assign(static_cast<size_t>(step.n_words), vocrit_session::WordEntry{});
    s.segments.assign(static_cast<size_t>(step.n_segments), vocrit_session::SegmentEntry{});
    s.n_committed_tokens = step.committed_tokens;
    s.n_committed_words = step.committed_words;
    s.n_committed_segments = step.committed_segments;
    // All audio received so far counts as committed, whatever the committed token, word and
    // segment counts say, which is why pending_ms is 0 below.
    s.committed_us = s.received_us;
    if (step.hook_raises_revision) {
        ++s.revision;
    }
    if (update != nullptr) {
        update->received_ms = s.received_us / 1000;
        update->committed_ms = s.committed_us / 1000;
        update->pending_ms = 0;
        // The flag is only ever raised here; without the option it keeps the value the caller
        // passed in.
        if (step.hook_sets_changed) {
            update->changed = true;
        }
        update->revision = s.revision;
    }
}

}  // namespace vocrit::testing
