// gigaam end to end through the public interface: scripted heads, token times, batches
// against single runs, the serial fallback, the long-audio warning and a model without blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arch/gigaam/fixture.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyGigaam;

std::vector<float> audio(size_t n, uint32_t seed) { return vocrit::testing::noisy_sine(n, seed, 0.05f); }

// The destructor has to close explicitly: members are destroyed before the base class, so leaving
// it to `TinySession` would remove `dir` while the session is still open.
struct Loaded : vocrit::testing::TinySession {
    Loaded(TinyGigaam m, int n_threads = 2) { open(m.write(dir.file("m.gguf")), 0, 0, n_threads); }
    ~Loaded() { close(); }  // before the folder goes
    TempDir dir;
};

using Token = vocrit::testing::TimedToken;
using vocrit::testing::timed_tokens;

// A token's time is its encoder frame times 40 ms: a hop of 160 samples is 10 ms at 16 kHz, and
// the subsampling joins four hops. The RNN-T head emits its three tokens at frame 0, so all of
// them span 0 to 40 ms.
TEST(GigaamRun, ScriptedHeadsGiveTheirTokensAndTimes) {
    const std::vector<float> pcm = audio(16000, 1);
    {
        TinyGigaam m;
        m.script_hello_world();
        Loaded l(m);
        ASSERT_EQ(l.status, VOCRIT_OK);
        ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
        EXPECT_STREQ(vocrit_full_text(l.session), "hello world");
        EXPECT_EQ(timed_tokens(l.session), (std::vector<Token>{{1, 0, 40}, {2, 0, 40}, {3, 0, 40}}));
        // Token times are the finest level given, so there are no word entries, and the returned
        // kind equals the maximum of 4 that the capabilities report.
        EXPECT_EQ(vocrit_n_words(l.session), 0);
        EXPECT_EQ(vocrit_returned_timestamp_kind(l.session), 4);
    }
    {
        // CTC: the scripted class wins every frame; repeats collapse to one token.
        TinyGigaam m;
        m.head = "ctc";
        m.script_hello_world();
        Loaded l(m);
        ASSERT_EQ(l.status, VOCRIT_OK);
        // Only the first 1000 samples of the buffer are passed: (1000 - 320) / 160 + 1 = 5 Mel
        // frames, then (5 - 1) / 4 + 1 = 2.
        ASSERT_EQ(vocrit_run(l.session, pcm.data(), 1000, nullptr), VOCRIT_OK);  // 5 Mel, 2 encoder frames
        EXPECT_STREQ(vocrit_full_text(l.session), "hello");
        EXPECT_EQ(timed_tokens(l.session), (std::vector<Token>{{1, 0, 40}}));
    }
}

TEST(GigaamRun, TokensAtLaterFramesAreTimedByTheFrame) {
    // 1000 samples give 5 Mel frames and 2 encoder frames: every token of a random CTC head
    // starts at 0 or 40 ms and lasts 40 ms.
    TinyGigaam m;
    m.head = "ctc";
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(1000, 2);
    ASSERT_EQ(vocrit_run(l.session, pcm.data(), 1000, nullptr), VOCRIT_OK);
    // The weights are random, so the test fixes no token ids, only the times a token may have.
    for (const Token & t : timed_tokens(l.session)) {
        EXPECT_EQ(t.t1 - t.t0, 40);
        EXPECT_TRUE(t.t0 == 0 || t.t0 == 40) << t.t0;  // two encoder frames
    }
}

// The lengths give 25, 13 and 17 encoder frames, so the two later items are padded by different
// amounts and both the attention and the convolution masks matter.
TEST(GigaamRun, BatchOfUnequalLengthsEqualsSingleRuns) {
    for (const char * head : {"rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        TinyGigaam m;
        m.head = head;
        // A head that follows the encoder strongly, so that batch and single runs disagree
        // visibly if padding leaks into an utterance.
        m.seed = 4;
        Loaded l(m);
        ASSERT_EQ(l.status, VOCRIT_OK);
        vocrit::testing::expect_batch_like_single_runs(l.session, {audio(16000, 3), audio(8000, 4), audio(11111, 5)});
    }
}

TEST(GigaamRun, BatchWithAnUnusableUtteranceRunsSerially) {
    TinyGigaam m;
    m.script_hello_world();
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> a = audio(8000, 1);
    const std::vector<float> shortie = audio(100, 2);  // less than one window
    // The two unusable entries fail for different reasons, too few samples and a null pointer with
    // a plausible length, and they sit between good ones so that a failure must not stop the items
    // after it.
    const float * ptrs[4] = {a.data(), shortie.data(), nullptr, a.data()};
    const int lens[4] = {8000, 100, 8000, 8000};
    // The call as a whole succeeds; each failure is reported only through that utterance's own
    // status.
    ASSERT_EQ(vocrit_run_batch(l.session, ptrs, lens, 4, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(l.session), 4);
    EXPECT_EQ(vocrit_batch_status(l.session, 0), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(l.session, 1), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_status(l.session, 2), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_status(l.session, 3), VOCRIT_OK);
    EXPECT_STREQ(vocrit_batch_full_text(l.session, 3), "hello world");
}

TEST(GigaamRun, LongAudioWarnsAndStillRecognises) {
    TinyGigaam m;
    m.n_layers = 1;
    m.script_hello_world();
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // Sixteen samples more than 25 s, which is 1 ms. The message prints one decimal and so still
    // says 25.0 s.
    const std::vector<float> pcm(25 * 16000 + 16, 0.01f);
    {
        // Exactly 400000 samples is within the limit, so the warning starts one step above it. The
        // inner scope ends this capture before the second begins.
        LogCapture log;
        ASSERT_EQ(vocrit_run(l.session, pcm.data(), 25 * 16000, nullptr), VOCRIT_OK);
        EXPECT_FALSE(log.contains("beyond the ~25 s window"));
    }
    LogCapture log;
    ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    EXPECT_TRUE(log.contains("gigaam run: audio is 25.0 s, beyond the ~25 s window this model was trained on; "
                             "transcription may be degraded. Split long audio into <=25 s segments. See "
                             "vocrit_capabilities.max_audio_ms.",
                             VOCRIT_LOG_WARN));
    EXPECT_STREQ(vocrit_full_text(l.session), "hello world");
}

// The load succeeds and the fault shows only when the run looks for the encoder output.
TEST(GigaamRun, ModelWithoutBlocksEndsWithoutAnEncoding) {
    TinyGigaam m;
    m.n_layers = 0;
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(4000, 1);
    LogCapture log;
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), 4000, nullptr), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("gigaam: rnnt.encoded missing", VOCRIT_LOG_ERROR));
    // Both utterances are longer than one window, so neither is unusable by itself. The error
    // belongs to the model and is returned for the whole batch, not per utterance.
    const float * ptrs[2] = {pcm.data(), pcm.data()};
    const int lens[2] = {4000, 3000};
    EXPECT_EQ(vocrit_run_batch(l.session, ptrs, lens, 2, nullptr), VOCRIT_ERR_GGUF_LOAD);
}

TEST(GigaamRun, TooShortAudioAndAbort) {
    TinyGigaam m;
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(4000, 1);
    // One sample less than the window of 320. This runs before the abort callback is set, so the
    // two errors cannot be confused.
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), 319, nullptr), VOCRIT_ERR_INVALID_ARG);
    // The callback asks for an abort every time it is consulted, so the run ends with its own
    // status and not with a generic failure.
    vocrit_set_abort_callback(l.session, [](void *) { return true; }, nullptr);
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), 4000, nullptr), VOCRIT_ERR_ABORTED);
}

// One model is shared by three threads, each with a session of its own. That is why the model is
// loaded by hand here: `Loaded` opens a single session along with it.
TEST(GigaamRun, SessionsOfOneModelRunAtOnce) {
    TinyGigaam m;
    m.script_hello_world();
    TempDir dir;
    const std::string path = m.write(dir.file("m.gguf"));
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * model = nullptr;
    ASSERT_EQ(vocrit_model_load_file(path.c_str(), &lp, &model), VOCRIT_OK);
    const std::vector<float> pcm = audio(16000, 1);
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock.
    std::vector<std::string> texts(3);
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k) {
        threads.emplace_back([&, k] {
            vocrit_session_params sp;
            vocrit_session_params_init(&sp);
            sp.n_threads = 1;
            vocrit_session * s = nullptr;
            // A thread that gets no session leaves its text empty, and the comparison after the
            // joins reports it.
            if (vocrit_session_init(model, &sp, &s) != VOCRIT_OK) return;
            for (int r = 0; r < 3; ++r) {
                // Leaves the loop instead of returning, so that the session is still freed.
                if (vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr) != VOCRIT_OK) break;
                // The text is copied into a string while the session exists; the next run or the
                // free may end the life of the pointer.
                texts[static_cast<size_t>(k)] = vocrit_full_text(s);
            }
            vocrit_session_free(s);
        });
    }
    // All threads must be done before the texts are read and, above all, before the model their
    // sessions use is freed.
    for (auto & t : threads) t.join();
    for (const std::string & t : texts) EXPECT_EQ(t, "hello world");
    vocrit_model_free(model);
}

}  // namespace
