// Sensevoice end to end through the public interface: tiny models written at test time,
// recognised offline and in batches, with their failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arch/sensevoice/fixture.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::sensevoice {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinySenseVoice;

using testing::two_tones;

// Writes small models to disk, loads each one into a session and drives it through the C calls,
// then checks status, text, token ids, language tag and log lines. Tests with a scripted token
// know the expected text beforehand; tests with seeded weights take one plain run as the
// expectation for later runs. The load status has to be checked before the session is used. A
// session holds the results of its latest run, so token ids are copied into a vector before the
// next run starts.
struct Loaded : testing::TinySession {
    Loaded(const TinySenseVoice & m, const std::string & path) : TinySession(m.write(path), 0, 0, 2) {}

};

// The default item of -1 is used after vocrit_run; after vocrit_run_batch the caller passes the
// utterance's index.
std::vector<int> token_ids(const vocrit_session * s, int item = -1) {
    std::vector<int> out;
    for (const testing::TimedToken & t : testing::timed_tokens(s, item)) out.push_back(t.id);
    return out;
}

class SenseVoiceRun : public ::testing::Test {
protected:
    std::string file(const std::string & name) { return dir.file(name); }
    // As a fixture member it outlives the locals of a test body, so the folder is still there
    // while a Loaded session is being torn down.
    TempDir dir;
};

TEST_F(SenseVoiceRun, ScriptedHeadGivesItsTextAndOneSegment) {
    TinySenseVoice m;
    m.script_token(TinySenseVoice::k_hello);
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = two_tones(12345);
    ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(l.session), "hello");
    EXPECT_EQ(token_ids(l.session), std::vector<int>{TinySenseVoice::k_hello});
    EXPECT_EQ(vocrit_returned_timestamp_kind(l.session), VOCRIT_TIMESTAMPS_NONE);
    ASSERT_EQ(vocrit_n_segments(l.session), 1);
    vocrit_segment seg;
    vocrit_segment_init(&seg);
    ASSERT_EQ(vocrit_get_segment(l.session, 0, &seg), VOCRIT_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    // 12345 / 16 is 771.56 ms, so cutting off the fraction would give 771 and fail here.
    EXPECT_EQ(seg.t1_ms, 772);  // 12345 samples at 16 kHz, rounded
    vocrit_timings t;
    vocrit_timings_init(&t);
    ASSERT_EQ(vocrit_get_timings(l.session, &t), VOCRIT_OK);
}

TEST_F(SenseVoiceRun, LanguageTagIsDetectedOnlyWithAuto) {
    TinySenseVoice m;
    m.script_token(TinySenseVoice::k_tag_en);
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = two_tones(8000);
    // The head emits the English tag in each case, whatever language is asked for. The two
    // explicit languages run last on the same session, so an "en" left over from the runs before
    // them would show up as a failure.
    const struct {
        const char * language;
        const char * detected;
    } cases[] = {{nullptr, "en"}, {"auto", "en"}, {"zh", ""}, {"fr", ""}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "(null)");
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.language = c.language;
        ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_OK);
        EXPECT_STREQ(vocrit_detected_language(l.session), c.detected);
        // A tag counts as a token but not as speech: it is dropped from the full text and kept in
        // the raw text.
        EXPECT_STREQ(vocrit_full_text(l.session), "");
        EXPECT_STREQ(vocrit_raw_text(l.session), "<|en|>");
    }
}

TEST_F(SenseVoiceRun, TooShortAudioAndAbort) {
    Loaded l(TinySenseVoice(), file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = two_tones(16000);
    {
        LogCapture log;
        // At 16 kHz a 25 ms frame takes 400 samples, so 399 is the longest input that must be
        // refused. The count is passed apart from the buffer, which lets one buffer serve all
        // three runs.
        EXPECT_EQ(vocrit_run(l.session, pcm.data(), 399, nullptr), VOCRIT_ERR_INVALID_ARG);
        EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=399"));
    }
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), 400, nullptr), VOCRIT_OK);  // one frame is enough
    // The callback asks to stop whenever it is polled. It is set only after the run that must
    // succeed, since it belongs to the session and not to a single run.
    vocrit_set_abort_callback(l.session, [](void *) { return true; }, nullptr);
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(vocrit_was_aborted(l.session));
}

TEST_F(SenseVoiceRun, LongAudioWarnsAndIsRecognised) {
    TinySenseVoice m;
    m.script_token(TinySenseVoice::k_world);
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    // 496000 samples make exactly the 31.0 s quoted in the warning, one second past the window.
    // The warning must not turn into an error or cost the text.
    const auto pcm = two_tones(16000 * 31);
    LogCapture log;
    ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    EXPECT_TRUE(log.contains("sensevoice run: audio is 31.0 s, beyond the ~30 s window", VOCRIT_LOG_WARN));
    EXPECT_STREQ(vocrit_full_text(l.session), "world");
}

// Random weights: whatever the batch packs around an utterance, its tokens are those of a run
// on its own, for equal and for different lengths.
TEST_F(SenseVoiceRun, BatchEqualsSingleRuns) {
    TinySenseVoice m;
    // No token is scripted here, so the output depends on the audio and on the weights.
    m.seed = 7;
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    for (const std::vector<size_t> & lengths :
         {std::vector<size_t>{16000, 16000}, std::vector<size_t>{16000, 9000, 12800}}) {
        std::vector<std::vector<float>> pcm;
        std::vector<const float *> ptrs;
        std::vector<int> counts;
        for (size_t i = 0; i < lengths.size(); ++i) {
            // The second argument changes with the index, so utterances of equal length are still
            // generated from different values.
            pcm.push_back(two_tones(lengths[i], static_cast<uint32_t>(10 + i)));
        }
        std::vector<std::vector<int>> single;
        for (const auto & p : pcm) {
            // The pointers borrow from pcm, which is completely filled by now and has to stay
            // alive until the batch call returns.
            ptrs.push_back(p.data());
            counts.push_back(static_cast<int>(p.size()));
            ASSERT_EQ(vocrit_run(l.session, p.data(), static_cast<int>(p.size()), nullptr), VOCRIT_OK);
            single.push_back(token_ids(l.session));
            // Two empty lists would compare equal below and prove nothing, so each single run must
            // yield tokens.
            EXPECT_FALSE(single.back().empty());
        }
        ASSERT_EQ(vocrit_run_batch(l.session, ptrs.data(), counts.data(), static_cast<int>(counts.size()), nullptr),
                  VOCRIT_OK);
        ASSERT_EQ(vocrit_batch_n_results(l.session), static_cast<int>(counts.size()));
        for (int i = 0; i < static_cast<int>(counts.size()); ++i) {
            EXPECT_EQ(vocrit_batch_status(l.session, i), VOCRIT_OK);
            EXPECT_EQ(token_ids(l.session, i), single[static_cast<size_t>(i)]) << "item " << i;
        }
    }
}

TEST_F(SenseVoiceRun, BatchWithAnUnusableUtteranceRunsOneByOne) {
    TinySenseVoice m;
    m.script_token(TinySenseVoice::k_hello);
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto a = two_tones(16000), b = two_tones(200), c = two_tones(8000);
    // Item 1 has 200 samples, fewer than the 400 of one frame, and item 2 has a null pointer with
    // a positive count. The usable items stand at both ends, so a failure in the middle must not
    // stop or shift what follows.
    const float * ptrs[4] = {a.data(), b.data(), nullptr, c.data()};
    const int counts[4] = {16000, 200, 100, 8000};
    // The call as a whole succeeds even though two items fail; their errors are found only in the
    // status of each item.
    ASSERT_EQ(vocrit_run_batch(l.session, ptrs, counts, 4, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(l.session), 4);
    const vocrit_status want[4] = {VOCRIT_OK, VOCRIT_ERR_INVALID_ARG, VOCRIT_ERR_INVALID_ARG, VOCRIT_OK};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(vocrit_batch_status(l.session, i), want[i]) << i;
        // A failed item gives an empty string, not null, which EXPECT_STREQ would tell apart.
        EXPECT_STREQ(vocrit_batch_full_text(l.session, i), want[i] == VOCRIT_OK ? "hello" : "") << i;
    }
}

// Two sessions of one model recognising at once, each on its own compute backends.
TEST_F(SenseVoiceRun, SessionsOfOneModelRunConcurrently) {
    TinySenseVoice m;
    m.seed = 11;
    testing::SharedModelSessions shared(m.write(file("m.gguf")));
    ASSERT_TRUE(shared.ok);
    vocrit_session * const * s = shared.s;
    const auto pcm = two_tones(16000, 4);
    // The expected tokens come from a run made before any thread starts, so no other session is
    // recognising at that moment.
    ASSERT_EQ(vocrit_run(s[0], pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    const std::vector<int> want = token_ids(s[0]);
    std::vector<int> got[2];
    // Both entries start as errors, so a thread that never stored a result fails the check.
    vocrit_status st[2] = {VOCRIT_ERR_INVALID_ARG, VOCRIT_ERR_INVALID_ARG};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
        // k is captured by value because the loop changes it while the thread is running. The rest
        // is captured by reference and stays valid because the threads are joined in this scope.
        // Each thread writes only its own entries of st and got, so no lock is needed.
        threads.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round) {
                st[k] = vocrit_run(s[k], pcm.data(), static_cast<int>(pcm.size()), nullptr);
                // Leaving at once keeps the failing status; another round could overwrite it with
                // VOCRIT_OK.
                if (st[k] != VOCRIT_OK) return;
                got[k] = token_ids(s[k]);
            }
        });
    }
    for (auto & t : threads) t.join();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(st[k], VOCRIT_OK);
        EXPECT_EQ(got[k], want);
    }
}

// A file with hundreds of blocks loads, but its graph cannot hold them: the run refuses it.
TEST_F(SenseVoiceRun, GraphBeyondItsRoomFailsTheRun) {
    TinySenseVoice m;
    // The block count alone is meant to exceed the graph's room, so the other dimensions are kept
    // tiny and the file stays small.
    m.n_blocks = 250;
    m.tp_blocks = 0;
    m.d_model = 4;
    m.n_heads = 1;
    m.d_ff = 4;
    m.num_mels = 2;
    m.lfr_m = 1;
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    // 4000 samples are well above the 400 of one frame, so the refusal cannot come from short
    // input.
    const auto pcm = two_tones(4000);
    LogCapture log;
    // The load code is returned by the run here, although loading the same file succeeded above.
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_FALSE(log.errors().empty());
}

}  // namespace
}  // namespace vocrit::sensevoice

namespace vocrit::sensevoice {
namespace {

// Only in a process started with VOCRIT_DUMP_DIR (its own ctest entry): a run writes every
// named stage, a batch run each utterance's log-probabilities.
TEST(SenseVoiceDumps, RunsWriteTheirStages) {
    const char * dir = std::getenv("VOCRIT_DUMP_DIR");
    // An empty variable counts as unset, and the skip leaves the test before any folder is
    // created.
    if (dir == nullptr || dir[0] == '\0') {
        GTEST_SKIP() << "needs VOCRIT_DUMP_DIR";
    }
    ::mkdir(dir, 0755);
    TempDir tmp;
    TinySenseVoice m;
    // Four blocks match the names below: one under encoders0 and three under encoders, numbered 0
    // to 2.
    m.n_blocks = 4;
    Loaded l(m, tmp.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto a = two_tones(16000), b = two_tones(9000);
    ASSERT_EQ(vocrit_run(l.session, a.data(), static_cast<int>(a.size()), nullptr), VOCRIT_OK);
    const std::vector<int> plain = token_ids(l.session);
    const float * ptrs[2] = {a.data(), b.data()};
    const int counts[2] = {16000, 9000};
    ASSERT_EQ(vocrit_run_batch(l.session, ptrs, counts, 2, nullptr), VOCRIT_OK);
    // With dumping on, the first utterance must still get the same tokens in the batch as on its
    // own.
    EXPECT_EQ(token_ids(l.session, 0), plain);
    // The names ending in b0 and b1 belong to the two utterances of the batch. Only the presence
    // of each file is checked, not its contents.
    for (const char * name :
         {"frontend.fbank.lfr.cmvn.out", "enc.prefix.lid_emb", "enc.prefix.event_emo_emb", "enc.prefix.textnorm_emb",
          "enc.input.with_prefix", "enc.embed.out", "enc.encoders0.0.out", "enc.encoders.0.out", "enc.encoders.1.out",
          "enc.encoders.2.out", "enc.after_norm.out", "enc.tp_encoders.0.out", "enc.tp_encoders.1.out",
          "enc.tp_norm.out", "ctc.logits.raw", "ctc.log_probs", "ctc.log_probs.b0", "ctc.log_probs.b1"}) {
        struct stat st;
        EXPECT_EQ(::stat((std::string(dir) + "/" + name + ".f32").c_str(), &st), 0) << name;
    }
}

}  // namespace
}  // namespace vocrit::sensevoice
