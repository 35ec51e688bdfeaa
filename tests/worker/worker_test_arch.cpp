// The architecture "worker_test", registered only in the test build of the worker. Its
// model file's "test.worker.mode" key scripts what a run returns, so the worker's answers
// can be checked line by line without a real model.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "core/model/arch.h"
#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/model/loader.h"
#include "core/model/loader_kv.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "ggml.h"
#include "support/test_registry.h"

namespace {

struct WorkerTestModel : vocrit_model {
    std::string mode;
    vocrit::BackendPlan plan;
};

struct WorkerTestSession : vocrit_session {};

extern const vocrit::Arch k_worker_test_arch;

const WorkerTestModel & model_of(const vocrit_session * s) { return *static_cast<const WorkerTestModel *>(s->model); }

vocrit_status load(vocrit::Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out) {
    auto model = std::make_unique<WorkerTestModel>();
    model->arch = &k_worker_test_arch;
    if (vocrit::read_string_kv(loader.gguf, "test.worker.mode", model->mode) != vocrit::KvResult::read) {
        model->mode = "words";
    }
    // Like a real architecture, the load needs its backends: a GPU request fails here.
    const vocrit_status st = vocrit::load_common::init_backends(*params, "worker_test", model->plan);
    if (st != VOCRIT_OK) {
        return st;
    }
    model->caps.sample_rate = 16000;
    model->caps.max_timestamps = VOCRIT_TIMESTAMPS_WORD;
    *out = model.release();
    return VOCRIT_OK;
}

vocrit_status init_context(vocrit_model * model, const vocrit_session_params *, vocrit_session ** out) {
    auto * s = new WorkerTestSession();
    s->model = model;
    *out = s;
    return VOCRIT_OK;
}

void add_word(vocrit_session * s, const std::string & text, int64_t t0, int64_t t1, std::initializer_list<float> probs) {
    vocrit_session::WordEntry w;
    w.text = text;
    w.start_ms = t0;
    w.end_ms = t1;
    w.first_token = static_cast<int32_t>(s->tokens.size());
    w.n_tokens = static_cast<int32_t>(probs.size());
    for (const float p : probs) {
        vocrit_session::TokenEntry t;
        t.id = static_cast<int32_t>(s->tokens.size()) + 1;
        t.text = text;
        t.p = p;
        t.t0_ms = t0;
        t.t1_ms = t1;
        t.word = static_cast<int32_t>(s->words.size());
        s->tokens.push_back(t);
    }
    s->words.push_back(w);
}

vocrit_status run(vocrit_session * s, const float * samples, int n, const vocrit_run_params *) {
    const std::string & mode = model_of(s).mode;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    s->has_result = true;
    if (mode == "fail") {
        return VOCRIT_ERR_BACKEND;
    }
    if (mode == "ggml_abort") {
        GGML_ABORT("worker_test: a failed check inside ggml");
    }
    if (mode == "killed" && n > 0 && samples[0] < 0.0f) {
        // What a kill -9 or the kernel's out-of-memory killer does to a worker mid-batch.
        ::raise(SIGKILL);
    }
    if (mode == "chatty") {
        // What a library does now and then: a log line (standard error) and a print on
        // standard output; neither may reach the protocol.
        vocrit::log_msg(VOCRIT_LOG_INFO, "worker_test: a log line");
        std::printf("worker_test: a library print\n");
    }
    if (mode == "short_refused" && n < 400) {
        // A model's front-end needs some audio (parakeet's Mel padding refuses a few samples).
        return VOCRIT_ERR_INVALID_ARG;
    }
    if (mode == "slow" && n > 16000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    if (mode == "bad_utf8") {
        s->full_text = "caf\xC3";
        s->timestamp_kind = VOCRIT_TIMESTAMPS_SEGMENT;
        return VOCRIT_OK;
    }
    if (mode == "segments") {
        s->full_text = "tab\there \"quoted\" \\ done";
        s->timestamp_kind = VOCRIT_TIMESTAMPS_SEGMENT;
        return VOCRIT_OK;
    }
    // "words", "slow", "nan", "chatty", "short_refused", "killed": two words; the second one's
    // tokens carry no probability in "nan" mode. The first sample scales the first word's end
    // so answers differ per frame.
    s->full_text = "hello world";
    s->timestamp_kind = VOCRIT_TIMESTAMPS_WORD;
    const int64_t end0 = n > 0 ? static_cast<int64_t>(std::lround(samples[0] * 1000.0f)) + 500 : 500;
    add_word(s, "hello", 0, end0, {0.75f, 0.123456f});
    if (mode == "nan") {
        add_word(s, "world", end0, 1000, {nan, nan});
    } else {
        add_word(s, "world", end0, 1000, {1.0f});
    }
    return VOCRIT_OK;
}

const vocrit::Arch k_worker_test_arch = {
    "worker_test", &load, &init_context, &run, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,       nullptr, nullptr, nullptr, nullptr,
};

// Registered before main runs; this file is linked only into the test build of the worker.
const bool k_registered = (vocrit::testing::register_arch(&k_worker_test_arch), true);

}  // namespace
