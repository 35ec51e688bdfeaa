// Language identification with an ECAPA-TDNN model through the exported functions: ranked
// candidates, aborts before and after the front-end, recordings too short for a padding,
// sessions reused across lengths and sessions running at once on one model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "arch/ecapa_tdnn/fixture.h"
#include "arch/ecapa_tdnn/helpers.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vocrit::testing {
namespace {

// Test-side copy of one ranked candidate. The code is held as a std::string, so comparing it with
// a literal compares characters, not pointers.
struct Candidate {
    int label;
    std::string code;
    float probability;
    float logit;
};

// Reads the candidate count first, then fetches candidates by index, so the vector keeps the
// session's ranking with the best at 0. The checks are EXPECT, not ASSERT, because a fatal
// assertion needs a function returning void. After a failed call the loop carries on with whatever
// the struct holds.
std::vector<Candidate> candidates(vocrit_langid_session * s) {
    vocrit_langid_result r;
    vocrit_langid_result_init(&r);
    EXPECT_EQ(vocrit_langid_get_result(s, &r), VOCRIT_OK);
    std::vector<Candidate> out;
    for (int i = 0; i < r.n_candidates; ++i) {
        vocrit_langid_candidate c;
        vocrit_langid_candidate_init(&c);
        EXPECT_EQ(vocrit_langid_get_candidate(s, i, &c), VOCRIT_OK);
        // A null code becomes an empty string, since building a std::string from a null pointer is
        // undefined.
        out.push_back({c.label, c.code != nullptr ? c.code : "", c.probability, c.logit});
    }
    return out;
}

TEST(EcapaRun, DominatingClassBiasGivesItsRanking) {
    TempDir dir;
    TinyEcapa m;
    // With zero weights for all 3 classes, the embedding adds nothing and each logit equals its
    // bias, whatever the audio. That makes the expected ranking exact: biases 1, 3, 2 rank the
    // labels 1, 2, 0.
    m.set_values("cls.out.weight", std::vector<float>(32 * 3, 0.0f));
    m.set_values("cls.out.bias", {1.0f, 3.0f, 2.0f});
    LoadedModel loaded(m.write(dir.file("m.gguf")));
    ASSERT_EQ(loaded.status, VOCRIT_OK);
    vocrit_langid_session * s = nullptr;
    ASSERT_EQ(vocrit_langid_session_init(loaded.model, nullptr, &s), VOCRIT_OK);
    const std::vector<float> pcm = test_audio(12000);
    ASSERT_EQ(vocrit_langid_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    // Softmax denominator: 2.718 + 20.086 + 7.389 = 30.193, so the probabilities are about 0.665,
    // 0.245 and 0.090.
    const double z = std::exp(1.0) + std::exp(3.0) + std::exp(2.0);
    auto all = candidates(s);
    ASSERT_EQ(all.size(), 3u);
    const struct {
        int label;
        const char * code;
        float logit;
    } want[] = {{1, "de", 3.0f}, {2, "fr", 2.0f}, {0, "en", 1.0f}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].label, want[i].label);
        EXPECT_EQ(all[i].code, want[i].code);
        // Logits can be compared exactly because 1, 2 and 3 have exact float values and nothing
        // else is added to them; the probabilities pass through exp and need a tolerance.
        EXPECT_EQ(all[i].logit, want[i].logit);
        EXPECT_NEAR(all[i].probability, std::exp(static_cast<double>(want[i].logit)) / z, 1e-6);
    }

    // The three-letter "eng" has to select the class that reports itself as "en". "de" is left out
    // although it has the highest logit, and the survivors stay in logit order, fr (2) before en
    // (1), not in the order of this list.
    const char * allowed[] = {"eng", "fr"};
    vocrit_langid_params p;
    vocrit_langid_params_init(&p);
    p.languages = allowed;
    p.n_languages = 2;
    ASSERT_EQ(vocrit_langid_run(s, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_OK);
    all = candidates(s);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].code, "fr");
    EXPECT_EQ(all[1].code, "en");
    vocrit_langid_session_free(s);
}

// Abort callback state: the callback asks to stop once polls_left answers of "go on" are used up.
// The test runs after the decrement, so 0 stops at the first poll, while 1 lets the first pass and
// stops at the second. Later polls keep answering true as the count goes negative.
struct AbortAfter {
    int polls_left;
    static bool cb(void * user) {
        auto * a = static_cast<AbortAfter *>(user);
        return a->polls_left-- <= 0;
    }
};

TEST(EcapaRun, AbortBeforeAndAfterTheFrontEnd) {
    TempDir dir;
    LoadedModel loaded(TinyEcapa().write(dir.file("m.gguf")));
    ASSERT_EQ(loaded.status, VOCRIT_OK);
    const std::vector<float> pcm = test_audio(16000);
    // The two counts bracket the front-end: the first poll comes before the features are computed,
    // the second after them and before the encoder.
    for (int polls : {0, 1}) {
        SCOPED_TRACE(polls);
        vocrit_langid_session * s = nullptr;
        ASSERT_EQ(vocrit_langid_session_init(loaded.model, nullptr, &s), VOCRIT_OK);
        // The session is handed this object's address, so it has to outlive the run that polls it.
        AbortAfter a{polls};
        vocrit_langid_set_abort_callback(s, &AbortAfter::cb, &a);
        EXPECT_EQ(vocrit_langid_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_ABORTED);
        vocrit_timings t;
        vocrit_timings_init(&t);
        ASSERT_EQ(vocrit_langid_get_timings(s, &t), VOCRIT_OK);
        if (polls == 0) {
            EXPECT_EQ(t.mel_ms, 0.0f);  // stopped before the features
        } else {
            EXPECT_GT(t.mel_ms, 0.0f);  // stopped once they were made
        }
        EXPECT_EQ(t.encode_ms, 0.0f);
        // An aborted run still leaves a readable result, because candidates() itself expects
        // VOCRIT_OK; the result just holds no entries.
        EXPECT_TRUE(candidates(s).empty());
        vocrit_langid_session_free(s);
    }
}

TEST(EcapaRun, RecordingNoLongerThanAPaddingIsTooShort) {
    TempDir dir;
    const std::vector<float> pcm = test_audio(8000);
    // Declared outside the block so that the frame count survives the probe model and can shape
    // the second one.
    int T = 0;
    {
        LoadedModel probe(TinyEcapa().write(dir.file("probe.gguf")));
        ASSERT_EQ(probe.status, VOCRIT_OK);
        // The frame count comes from the model's own front-end, so the test follows any change in
        // framing instead of hard-coding a number.
        T = probe.ecapa().frontend->n_frames_for(pcm.size());
        // The shortest recording the core passes on runs with the default paddings 2, 2, 3, 4.
        vocrit_langid_session * s = nullptr;
        ASSERT_EQ(vocrit_langid_session_init(probe.model, nullptr, &s), VOCRIT_OK);
        EXPECT_EQ(vocrit_langid_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
        vocrit_langid_session_free(s);
    }
    TinyEcapa m;
    // Padding is dilation × (kernel − 1) / 2, here T × 2 / 2 = T. Reflection mirrors frames
    // without repeating the edge one, so it needs at least padding + 1 frames; T frames against a
    // padding of T is the closest case that must fail.
    m.dilations[3] = T;  // kernel 3: padding T
    LoadedModel loaded(m.write(dir.file("m.gguf")));
    ASSERT_EQ(loaded.status, VOCRIT_OK);
    vocrit_langid_session * s = nullptr;
    ASSERT_EQ(vocrit_langid_session_init(loaded.model, nullptr, &s), VOCRIT_OK);
    LogCapture log;
    EXPECT_EQ(vocrit_langid_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_AUDIO_TOO_SHORT);
    const std::string msg =
        "ecapa_tdnn run: T=" + std::to_string(T) + " is too short for reflect padding " + std::to_string(T);
    EXPECT_TRUE(log.contains(msg, VOCRIT_LOG_ERROR)) << (log.errors().empty() ? "" : log.errors().back());
    vocrit_langid_session_free(s);
}

TEST(EcapaRun, ReusedSessionMatchesFreshSessions) {
    TempDir dir;
    LoadedModel loaded(TinyEcapa().write(dir.file("m.gguf")));
    ASSERT_EQ(loaded.status, VOCRIT_OK);
    // Long, short, then the first recording again: state left over from a longer or shorter run
    // would show up in the second or third comparison.
    const std::vector<std::vector<float>> recordings = {test_audio(24000, 1), test_audio(8000, 2),
                                                        test_audio(24000, 1)};
    vocrit_langid_session * reused = nullptr;
    ASSERT_EQ(vocrit_langid_session_init(loaded.model, nullptr, &reused), VOCRIT_OK);
    for (const auto & pcm : recordings) {
        std::vector<float> again, fresh;
        ASSERT_EQ(run_logits(loaded.model, pcm, again, reused), VOCRIT_OK);
        ASSERT_EQ(run_logits(loaded.model, pcm, fresh), VOCRIT_OK);
        // Equality is exact, with no tolerance: reuse must not change a single logit.
        EXPECT_EQ(again, fresh);
    }
    vocrit_langid_session_free(reused);
}

// Each session computes on backends of its own: runs at once on one model give what they
// give one after the other.
TEST(EcapaRun, SessionsRunAtOnceOnOneModel) {
    TempDir dir;
    LoadedModel loaded(TinyEcapa().write(dir.file("m.gguf")));
    ASSERT_EQ(loaded.status, VOCRIT_OK);
    // Different lengths and seeds give the two sessions different work, so a mix-up between them
    // would change the logits.
    const std::vector<std::vector<float>> pcm = {test_audio(32000, 4), test_audio(20000, 5)};
    std::vector<float> serial[2];
    for (int i = 0; i < 2; ++i) ASSERT_EQ(run_logits(loaded.model, pcm[i], serial[i]), VOCRIT_OK);
    std::vector<float> together[2];
    vocrit_status st[2] = {};
    // Repeating the pair gives the threads more chances to overlap.
    for (int round = 0; round < 3; ++round) {
        // Each thread writes to its own slots and the main thread reads them after both joins, so
        // no lock is needed. Statuses are stored and asserted later because a fatal assertion
        // inside a lambda would leave just that lambda.
        std::thread a([&] { st[0] = run_logits(loaded.model, pcm[0], together[0]); });
        std::thread b([&] { st[1] = run_logits(loaded.model, pcm[1], together[1]); });
        a.join();
        b.join();
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(st[i], VOCRIT_OK);
            EXPECT_EQ(together[i], serial[i]);
        }
    }
}

}  // namespace
}  // namespace vocrit::testing
