/*
 * Implements a scripted language classifier for tests, reached through a LangidOps table in an
 * Arch record. A run records its input on the model, sets fixed timings, then aborts, throws or
 * returns the model's logits and status.
 */
#include "fake_langid.h"

#include <new>
#include <stdexcept>

namespace vocrit::testing {

int FakeLangidSession::live = 0;

FakeLangidSession::~FakeLangidSession() { --live; }

namespace {

// Models of other classes (loaded through a test record) keep their labels in a
// FakeLangidModel too, so one labels slot serves both.
const LangidLabels * fake_labels(const vocrit_model * m) {
    // The cast is unchecked, so a model using this table must really be a FakeLangidModel.
    const auto * f = static_cast<const FakeLangidModel *>(m);
    if (f->labels_throw) {
        throw std::runtime_error("labels unavailable");
    }
    return &f->labels;
}

vocrit_langid_session * fake_new_session() {
    ++FakeLangidSession::live;
    return new FakeLangidSession();
}

vocrit_status fake_run(vocrit_langid_session * s, const float *, int n, std::vector<float> & logits) {
    auto * m = static_cast<FakeLangidModel *>(s->model);
    ++m->runs;
    m->last_n_samples = n;
    // Taken on entry, so a test can see whether results of an earlier run were cleared first.
    m->candidates_seen_by_run = s->candidates.size();
    s->mel_us = 1000;
    s->encode_us = 2000;
    s->decode_us = 3000;
    if (m->poll_abort && s->abort_requested()) {
        return VOCRIT_ERR_ABORTED;
    }
    switch (m->run_throws) {
        case LangidThrow::bad_alloc:
            throw std::bad_alloc();
        case LangidThrow::runtime:
            throw std::runtime_error("classifier broke");
        case LangidThrow::none:
            break;
    }
    // Logits are handed over even with an error status; only an abort or exception leaves the
    // output untouched.
    logits = m->logits;
    return m->run_status;
}

const LangidOps k_ops{fake_labels, fake_new_session, fake_run};

Arch make(const char * name, const LangidOps * ops) {
    Arch a{};
    a.name = name;
    a.langid_ops = ops;
    return a;
}

const Arch k_arch = make("fake_langid", &k_ops);
const Arch k_arch_none = make("fake_none", nullptr);

}  // namespace

FakeLangidModel::FakeLangidModel() {
    arch = &k_arch;
    roles = VOCRIT_ROLE_LANGID;
    load_us = 5000;
    // A nonzero result throws, so a bad label table stops the test at construction and not later
    // as a puzzling wrong answer.
    if (build_langid_labels({"en", "de", "fr"}, {"English", "German", "French"}, {"eng=en"}, "fake", labels) != 0) {
        throw std::logic_error("fake label table refused");
    }
}

const Arch & fake_langid_arch() { return k_arch; }
const Arch & fake_no_langid_arch() { return k_arch_none; }
const LangidOps & fake_langid_ops() { return k_ops; }

}  // namespace vocrit::testing
