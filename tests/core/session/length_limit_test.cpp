// A request the model refuses for its length alone (status 17) is refused from its sample count,
// before its features and its encoder, and exactly where the encoder's own frame count would
// refuse it: for every architecture that refuses so, the shortest refused request of a tiny
// model is refused without a graph or a front-end pass, and one sample fewer still runs. A
// frame count predicted one off shows as a run refused a sample too soon or a refusal that
// first ran the encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "arch/canary/fixture.h"
#include "arch/canary_qwen/fixture.h"
#include "arch/funasr_nano/fixture.h"
#include "arch/granite/fixture.h"
#include "arch/moonshine_streaming/fixture.h"
#include "arch/moss/fixture.h"
#include "arch/qwen3_asr/fixture.h"
#include "arch/voxtral/fixture.h"
#include "core/session/session.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vocrit::testing {
namespace {

struct LengthCase {
    const char * name;
    std::function<void(const std::string &)> write;
    int n_ctx;             // the session's context (0: the model's)
    int shortest;          // the fewest samples refused: one fewer fits
    const char * refusal;  // in the line of a refused run
};

void PrintTo(const LengthCase & c, std::ostream * os) { *os << c.name; }

const std::vector<LengthCase> & cases() {
    static const std::vector<LengthCase> all = {
        {"canary",
         [](const std::string & p) {
             TinyEncDec t;
             t.pos_max = 10;
             t.write(p);
         },
         0, 12800, "canary run: input too long"},
        {"cohere_asr",
         [](const std::string & p) {
             TinyEncDec t;
             t.cohere = true;
             t.pos_max = 10;
             t.write(p);
         },
         0, 12800, "cohere run: input too long"},
        {"qwen3_asr", [](const std::string & p) { TinyQwen3().write(p); }, 300, 37280,
         "qwen3_asr run: input too long"},
        {"voxtral", [](const std::string & p) { TinyVoxtral().write(p); }, 500, 58881,
         "voxtral run: input too long"},
        {"canary_qwen", [](const std::string & p) { TinyCanaryQwen().write(p); }, 320, 24320,
         "canary_qwen run: input too long"},
        {"funasr_nano", [](const std::string & p) { TinyFunAsrNano().write(p); }, 360, 61840,
         "funasr_nano run: input too long"},
        {"moss", [](const std::string & p) { TinyMoss().write(p); }, 300, 17281, "moss run: input too long"},
        {"granite_speech", [](const std::string & p) { TinyGranite().write(p); }, 440, 24320,
         "granite run: input too long"},
        {"moonshine_streaming", [](const std::string & p) { TinyStreaming().write(p); }, 0, 4097,
         "moonshine_streaming run: the audio gives"},
    };
    return all;
}

std::vector<float> tone_with_noise(int n) {
    std::vector<float> x((size_t) n);
    for (int i = 0; i < n; ++i) x[(size_t) i] = 0.3f * std::sin(0.1727f * (float) i) + 0.01f * std::sin(1.3f * i * i);
    return x;
}

class LengthLimit : public ::testing::TestWithParam<LengthCase> {
  protected:
    void SetUp() override {
        path = dir.file("model.gguf");
        GetParam().write(path);
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        ASSERT_EQ(vocrit_model_load_file(path.c_str(), &lp, &model), VOCRIT_OK);
    }
    void TearDown() override {
        if (model != nullptr) vocrit_model_free(model);
    }

    vocrit_session * open() const {
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_ctx = GetParam().n_ctx;
        vocrit_session * s = nullptr;
        EXPECT_EQ(vocrit_session_init(model, &sp, &s), VOCRIT_OK);
        return s;
    }

    TempDir dir;
    std::string path;
    vocrit_model * model = nullptr;
};

TEST_P(LengthLimit, RefusedFromTheSampleCountAndOneSampleLessRuns) {
    if (HasFatalFailure()) return;
    const int n = GetParam().shortest;
    const std::vector<float> x = tone_with_noise(n);
    {
        // A fresh session: nothing has run on its backend, and its times are zero.
        vocrit_session * s = open();
        LogCapture log;
        EXPECT_EQ(vocrit_run(s, x.data(), n, nullptr), VOCRIT_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains(GetParam().refusal, VOCRIT_LOG_ERROR));
        EXPECT_EQ(s->cpu_threads.last_n_threads(), 0) << "a graph ran before the refusal";
        vocrit_timings t;
        vocrit_timings_init(&t);
        ASSERT_EQ(vocrit_get_timings(s, &t), VOCRIT_OK);
        EXPECT_EQ(t.mel_ms, 0.0f) << "the front-end ran before the refusal";
        EXPECT_EQ(t.encode_ms, 0.0f) << "the encoder ran before the refusal";
        vocrit_session_free(s);
    }
    {
        vocrit_session * s = open();
        const vocrit_status st = vocrit_run(s, x.data(), n - 1, nullptr);
        EXPECT_TRUE(st == VOCRIT_OK || st == VOCRIT_ERR_OUTPUT_TRUNCATED || st == VOCRIT_ERR_OUTPUT_REPETITION)
            << "one sample fewer gives " << st;
        EXPECT_GT(s->cpu_threads.last_n_threads(), 0) << "a run that fits computes its graphs on the session";
        vocrit_session_free(s);
    }
    {
        // A batch of both: the same two answers, whatever path the batch takes.
        vocrit_session * s = open();
        const float * samples[2] = {x.data(), x.data()};
        const int counts[2] = {n - 1, n};
        ASSERT_EQ(vocrit_run_batch(s, samples, counts, 2, nullptr), VOCRIT_OK);
        ASSERT_EQ(vocrit_batch_n_results(s), 2);
        EXPECT_NE(vocrit_batch_status(s, 0), VOCRIT_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(vocrit_batch_status(s, 1), VOCRIT_ERR_AUDIO_TOO_LONG);
        vocrit_session_free(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Refusing, LengthLimit, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<LengthCase> & i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vocrit::testing
