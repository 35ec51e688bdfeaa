// Every architecture's graphs run on no more threads than its session asked for: a single run, a
// batch and a stream of a recogniser, a diarizer's and a language identifier's run. A run that left
// the count to the backend ran on ggml's own default (four), whatever the caller asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/silero_vad/helpers.h"
#include "core/roles/diarize.h"
#include "core/roles/langid.h"
#include "core/session/session.h"
#include "support/arch_fixtures/arch_fixtures.h"
#include "support/files.h"

namespace vocrit::testing {
namespace {

// Below ggml's default of four, and more than one so that a run that asks for one thread for its
// decoding steps is still told apart from one that never asks.
constexpr int k_threads = 3;

// The threads the last graph on the session's CPU backend ran on, as a failure message when
// that is more than asked (0: no graph ran on it).
std::string too_many(const SessionCore & s, const std::string & what) {
    const int n = s.cpu_threads.last_n_threads();
    return n > k_threads ? what + " ran its last graph on " + std::to_string(n) + " threads" : "";
}

std::string check_recognition(vocrit_model * model) {
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = k_threads;
    vocrit_session * s = nullptr;
    if (vocrit_session_init(model, &sp, &s) != VOCRIT_OK) return "no session";
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    vocrit_model_get_capabilities(model, &caps);
    std::vector<float> pcm = test_audio(24000, 5);
    if (caps.max_audio_ms > 0 && pcm.size() > static_cast<size_t>(caps.max_audio_ms) * 16) {
        pcm.resize(static_cast<size_t>(caps.max_audio_ms) * 16);
    }
    const int n = static_cast<int>(pcm.size());
    std::string report;
    vocrit_run(s, pcm.data(), n, nullptr);
    report += too_many(*s, "a single run");
    const float * samples[2] = {pcm.data(), pcm.data()};
    const int counts[2] = {n, n / 2};
    vocrit_run_batch(s, samples, counts, 2, nullptr);
    report += too_many(*s, " a batch");
    if (caps.streaming && vocrit_stream_begin(s, nullptr, nullptr) == VOCRIT_OK) {
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        vocrit_stream_feed(s, pcm.data(), n, &u);
        vocrit_stream_finalize(s, &u);
        report += too_many(*s, " a stream");
    }
    vocrit_session_free(s);
    return report;
}

// A run of a role session (diarization, language identification) opened with its own calls.
template <class Params, class Session, class Run>
std::string check_role(vocrit_model * model, const std::string & what, Params * (*params_init)(Params *),
                       vocrit_status (*init)(vocrit_model *, const Params *, Session **), Run run,
                       void (*release)(Session *)) {
    Params sp;
    params_init(&sp);
    sp.n_threads = k_threads;
    Session * s = nullptr;
    if (init(model, &sp, &s) != VOCRIT_OK) return "no " + what + " session";
    const std::vector<float> pcm = test_audio(32000, 7);
    run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    const std::string report = too_many(*s, "a " + what + " run");
    release(s);
    return report;
}

TEST(SessionThreads, NoGraphRunsOnMoreThreadsThanTheSessionAsked) {
    TempDir dir;
    for (const FixtureWriter & w : arch_fixtures()) {
        SCOPED_TRACE(w.name);
        const std::string path = dir.path() + "/" + w.name + ".gguf";
        w.write(path);
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        vocrit_model * model = nullptr;
        ASSERT_EQ(vocrit_model_load_file(path.c_str(), &lp, &model), VOCRIT_OK);
        const uint32_t roles = vocrit_model_roles(model);
        std::string report;
        if (roles & VOCRIT_ROLE_RECOGNITION) report += check_recognition(model);
        if (roles & VOCRIT_ROLE_DIARIZATION) {
            report += check_role(model, "diarize", &vocrit_diarize_session_params_init, &vocrit_diarize_session_init,
                                 &vocrit_diarize_run, &vocrit_diarize_session_free);
        }
        if (roles & VOCRIT_ROLE_LANGID) {
            report += check_role(model, "langid", &vocrit_langid_session_params_init, &vocrit_langid_session_init,
                                 &vocrit_langid_run, &vocrit_langid_session_free);
        }
        EXPECT_EQ(report, "") << w.name;
        vocrit_model_free(model);
    }
}

}  // namespace
}  // namespace vocrit::testing
