// medasr end to end through the public interface: a scripted head, token times, batches
// against single runs, short input, the RoPE-range warning, and the worker.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "arch/medasr/fixture.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "support/log_capture.h"
#include "support/worker_transcript.h"
#include "vocrit.h"

namespace {

using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyMedAsr;

std::vector<float> audio(size_t n, uint32_t seed) { return vocrit::testing::noisy_sine(n, seed, 0.07f); }

// A session on a freshly written model file. The destructor closes it explicitly because members
// are destroyed before the base class: if closing were left to the base, the folder would already
// be gone.
struct Loaded : vocrit::testing::TinySession {
    explicit Loaded(TinyMedAsr & m) {
        path = m.write(dir.file("m.gguf"));
        open(path, 0, 0, 2);
    }
    ~Loaded() { close(); }  // before the folder goes
    TempDir dir;
    std::string path;
};

using Token = vocrit::testing::TimedToken;
using vocrit::testing::timed_tokens;

// With piece 4 winning all 23 encoder frames, the CTC rule merges them into a single token that
// keeps the time of its first frame, 0 to 40 ms. The word mark at the start of the piece does not
// show up as a leading space in the text.
TEST(MedAsrRun, ScriptedHeadGivesItsTextAndTimes) {
    TinyMedAsr m;
    m.script_hello();
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000, 1);
    ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(l.session), "hello");
    EXPECT_EQ(timed_tokens(l.session), (std::vector<Token>{{4, 0, 40}}));
    EXPECT_EQ(vocrit_returned_timestamp_kind(l.session), 4);
}

// The projection keeps its seeded random weights here, so the tokens depend on the encoder output.
// Each token starts on a multiple of 40 ms and lasts one frame, and the special ids 1 to 3 must
// not appear.
TEST(MedAsrRun, RandomHeadTokensFollowTheirFrames) {
    TinyMedAsr m;
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000, 2);
    ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    const std::vector<Token> tokens = timed_tokens(l.session);
    // An empty list would let the loop below pass without checking anything.
    EXPECT_FALSE(tokens.empty());
    for (const Token & t : tokens) {
        EXPECT_EQ(t.t0 % 40, 0);
        EXPECT_EQ(t.t1, t.t0 + 40);
        EXPECT_TRUE(t.id == 0 || t.id >= 4) << t.id;
    }
}

// The three inputs give 98, 58 and 75 Mel frames, thus 23, 13 and 18 encoder frames. The two
// shorter ones are padded in the batch, and that padding must not change their results.
TEST(MedAsrRun, BatchOfUnequalLengthsEqualsSingleRuns) {
    TinyMedAsr m;
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit::testing::expect_batch_like_single_runs(l.session, {audio(16000, 3), audio(9600, 4), audio(12345, 5)});
}

TEST(MedAsrRun, ShortInputEndsOnTheLengthCheck) {
    TinyMedAsr m;
    m.script_hello();
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000, 1);
    // 400 + 5·160 samples: 6 Mel frames, fewer than the 7 the subsampling needs.
    LogCapture log;
    // The failure ends this run only: the same session is used again two lines down and has to
    // work.
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), 1200, nullptr), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("medasr: ctc_logits shape mismatch (vocab=10 T_enc=0)", VOCRIT_LOG_ERROR));
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), 1360, nullptr), VOCRIT_OK);  // 7 frames, one encoder frame
    EXPECT_STREQ(vocrit_full_text(l.session), "hello");
    // In a batch the short one gets its own status and the others their results.
    const float * ptrs[2] = {pcm.data(), pcm.data()};
    const int lens[2] = {8000, 1200};
    // The batch call itself returns VOCRIT_OK although one item fails, so a caller has to read the
    // status of each item.
    ASSERT_EQ(vocrit_run_batch(l.session, ptrs, lens, 2, nullptr), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(l.session, 0), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(l.session, 1), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_STREQ(vocrit_batch_full_text(l.session, 0), "hello");
}

// The position range is a limit on quality and not on length: a longer input is still transcribed,
// with a warning. The 0.9 s in the text is 23 frames of 40 ms, or 920 ms, rounded.
TEST(MedAsrRun, BeyondTheRopeRangeWarnsAndRecognises) {
    TinyMedAsr m;
    m.max_pos_emb = 10;
    m.script_hello();
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000, 1);  // 98 Mel frames, 23 encoder frames
    LogCapture log;
    ASSERT_EQ(vocrit_run(l.session, pcm.data(), 16000, nullptr), VOCRIT_OK);
    EXPECT_TRUE(log.contains("medasr run: audio is 0.9 s (23 encoder frames), beyond the 10-frame RoPE range this "
                             "model was trained on; transcription may be degraded past this point. See "
                             "vocrit_capabilities.max_audio_ms.",
                             VOCRIT_LOG_WARN));
    EXPECT_STREQ(vocrit_full_text(l.session), "hello");
    // Drops the single run's messages, so the checks below see only what the batch logs.
    log.clear();
    const float * ptrs[2] = {pcm.data(), pcm.data()};
    // 1360 samples make one encoder frame, well inside the range of 10, so only the second item
    // may be named in a warning.
    const int lens[2] = {1360, 16000};
    ASSERT_EQ(vocrit_run_batch(l.session, ptrs, lens, 2, nullptr), VOCRIT_OK);
    EXPECT_TRUE(log.contains("medasr run: utterance 1: audio is 0.9 s (23 encoder frames)", VOCRIT_LOG_WARN));
    EXPECT_FALSE(log.contains("utterance 0"));
}

// The folder is declared in the test body and lasts until its end, so the model file is there for
// as long as the worker needs it.
TEST(MedAsrWorker, ScriptedModelAnswersWithItsText) {
    TinyMedAsr m;
    m.script_hello();
    TempDir dir;
    const std::string model = m.write(dir.file("medasr.gguf"));
    vocrit::testing::expect_worker_transcript(VOCRIT_WORKER_BIN, model, audio(16000, 1), "hello", 5);
}

}  // namespace
