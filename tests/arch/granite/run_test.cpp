// Granite end to end through the public interface with a successor decoder whose next token
// is a fixed function of the current one: known texts, the stops (end of text, repetition,
// budget), the context limit, the legacy prompt and batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "arch/granite/fixture.h"
#include "arch/granite/granite.h"
#include "arch/granite/prompt.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::granite {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyGranite;

// The successor map sends k_eor to the first answer token when the prompt uses the role template
// and no prefix; a step that yields k_eot ends the answer.
constexpr int k_eor = TinyGranite::k_eor;
constexpr int k_eot = TinyGranite::k_eot;

// A 220 Hz sine at 16 kHz with seeded noise of up to 0.02 on top. The seed changes just the noise,
// so the same n and seed repeat the same samples.
std::vector<float> audio(size_t n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.02f, 0.02f);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) + u(rng);
    }
    return s;
}

// Writes the model file and opens it in one step, so the successor map and the keys must be set on
// m before this is constructed. Later changes to m do not reach the session.
struct Opened : testing::TinySession {
    Opened(const TinyGranite & m, const std::string & path, int n_ctx = 0)
        : TinySession(m.write(path), n_ctx, 0, 2) {}
    // An unchecked downcast, valid because the file opened here is a granite model. Check status
    // before going through it.
    GraniteSession * granite() const { return static_cast<GraniteSession *>(session); }
};

class GraniteRun : public ::testing::Test {
protected:
    std::string file(const std::string & name) { return dir.file(name); }
    // gtest builds a new fixture object for each test, so file names such as m.gguf can repeat
    // between tests.
    TempDir dir;
};

TEST_F(GraniteRun, SuccessorDecoderGivesKnownTexts) {
    struct Case {
        const char * name;
        // Current token to next token. Letters stand for their own ids, so 'h' then 'i' decodes to
        // "hi".
        std::map<int, int> next;
        vocrit_status status;
        // Null marks a case that must end as truncated; an empty string still expects one segment
        // and a normal end.
        const char * text;
    } cases[] = {
        {"end of text first", {{k_eor, k_eot}}, VOCRIT_OK, ""},
        {"two tokens then end", {{k_eor, 'h'}, {'h', 'i'}, {'i', k_eot}}, VOCRIT_OK, "hi"},
        {"two-token cycle", {{k_eor, 'a'}, {'a', 'b'}, {'b', 'a'}}, VOCRIT_ERR_OUTPUT_REPETITION, nullptr},
    };
    // The 50 frames do not fill the 4 windows, which have room for 60, and each window yields 3
    // tokens whether full or not.
    const auto pcm = audio(16000);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TinyGranite m;
        m.successor(c.next);
        Opened o(m, file("m.gguf"));
        ASSERT_EQ(o.status, VOCRIT_OK);
        EXPECT_EQ(vocrit_run(o.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), c.status);
        if (c.text != nullptr) {
            EXPECT_STREQ(vocrit_full_text(o.session), c.text);
            EXPECT_EQ(vocrit_n_segments(o.session), 1);
            EXPECT_FALSE(vocrit_was_truncated(o.session));
        } else {
            EXPECT_TRUE(vocrit_was_truncated(o.session));
        }
        // One second: 50 stacked frames, 4 windows of 15, 12 audio tokens.
        EXPECT_EQ(o.granite()->n_audio, 12);
    }
}

TEST_F(GraniteRun, LegacyPromptEndsAtTheAssistantColon) {
    TinyGranite m;
    m.role_template = false;
    // The keys are derived from the fields, so the changed role_template reaches the file through
    // this call, which must come before the write.
    m.refresh_keys();
    m.successor({{':', 'o'}, {'o', 'k'}, {'k', k_eot}});
    Opened o(m, file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    const auto pcm = audio(8000);
    vocrit_run_params rp;
    vocrit_run_params_init(&rp);
    // The prefix ends in 'o' on purpose: had it reached the prompt, decoding would start from 'o',
    // go straight to 'k' and give "k" instead of "ok".
    rp.prefix = "so";
    // Declared before the run so that it is listening when the warning is logged.
    LogCapture log;
    ASSERT_EQ(vocrit_run(o.session, pcm.data(), static_cast<int>(pcm.size()), &rp), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(o.session), "ok");
    EXPECT_STREQ(vocrit_raw_text(o.session), "ok");  // the prefix never reached the model
    EXPECT_TRUE(log.contains("carries no transcript prefix", VOCRIT_LOG_WARN));
}

TEST_F(GraniteRun, TranscriptPrefixIsLeftOutOfTheFullText) {
    TinyGranite m;
    // The prefix "so" ends the prompt; the answer starts with blanks.
    m.successor({{'o', ' '}, {' ', 'k'}, {'k', k_eot}});
    Opened o(m, file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    const auto pcm = audio(8000);
    vocrit_run_params rp;
    vocrit_run_params_init(&rp);
    // The prompt now ends in the 'o' of the prefix, so the map needs no entry for k_eor.
    rp.prefix = "so";
    ASSERT_EQ(vocrit_run(o.session, pcm.data(), static_cast<int>(pcm.size()), &rp), VOCRIT_OK);
    // The tokens generated are ' ' and 'k'. The full text drops both the prefix and the leading
    // blank, while the raw text joins "so" and " k" untouched.
    EXPECT_STREQ(vocrit_full_text(o.session), "k");
    EXPECT_STREQ(vocrit_raw_text(o.session), "so k");
}

// A run needs room for the prompt, audio tokens included, plus 256 output tokens. The first
// session measures the prompt length T; the later ones set the context around T + 256.
TEST_F(GraniteRun, PromptOfContextMinus256RunsOneMoreFails) {
    TinyGranite m;
    m.successor({{k_eor, k_eot}});
    const auto pcm = audio(16000);
    int T = 0;
    {
        Opened o(m, file("a.gguf"));
        ASSERT_EQ(o.status, VOCRIT_OK);
        ASSERT_EQ(vocrit_run(o.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
        std::vector<int> prefix, suffix;
        const auto * gm = static_cast<const GraniteModel *>(o.granite()->model);
        ASSERT_EQ(build_granite_affixes(*gm, nullptr, 2048, prefix, suffix), VOCRIT_OK);
        // Text tokens before and after the audio plus the audio tokens themselves. n_audio is
        // filled by the run above, so the order matters.
        T = static_cast<int>(prefix.size() + suffix.size()) + o.granite()->n_audio;
    }
    {
        Opened o(m, file("b.gguf"), T + 256);
        ASSERT_EQ(o.status, VOCRIT_OK);
        EXPECT_EQ(vocrit_run(o.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    }
    {
        // One position short of T + 256 is enough to refuse the run.
        Opened o(m, file("c.gguf"), T + 255);
        ASSERT_EQ(o.status, VOCRIT_OK);
        LogCapture log;
        EXPECT_EQ(vocrit_run(o.session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
                  VOCRIT_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("input too long"));
    }
    {
        // Audio whose tokens alone leave no room is refused before the encoder runs.
        Opened o(m, file("d.gguf"), 260);
        ASSERT_EQ(o.status, VOCRIT_OK);
        EXPECT_EQ(vocrit_run(o.session, pcm.data(), static_cast<int>(pcm.size()), nullptr),
                  VOCRIT_ERR_AUDIO_TOO_LONG);
        // Of 260 positions 256 are kept for output, leaving 4 for a prompt whose audio alone takes
        // 12. The count still being 0 shows that the refusal came first.
        EXPECT_EQ(o.granite()->n_audio, 0);
    }
}

TEST_F(GraniteRun, AbortStopsTheStepLoop) {
    TinyGranite m;
    // An endless cycle, so the answer cannot end by itself before the callback steps in.
    m.successor({{k_eor, 'a'}, {'a', 'b'}, {'b', 'a'}});
    Opened o(m, file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    int calls = 0;
    // Returns false for the first three calls and true from the fourth. The lambda captures
    // nothing, so it converts to a plain function pointer and keeps its count through the user
    // pointer; calls must outlive the run.
    vocrit_set_abort_callback(
        o.session, [](void * u) { return ++*static_cast<int *>(u) > 3; }, &calls);
    const auto pcm = audio(8000);
    EXPECT_EQ(vocrit_run(o.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(vocrit_was_aborted(o.session));
}

TEST_F(GraniteRun, BatchEqualsSerialAndKeepsFailures) {
    TinyGranite m;
    m.successor({{k_eor, 'h'}, {'h', 'i'}, {'i', k_eot}});
    Opened o(m, file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    // Different lengths and noise in one batch. The 10 samples of c are too few for a run, and c
    // sits in the middle so that a shift of results after a failure would show.
    const auto a = audio(16000, 1), b = audio(4000, 2), c = audio(10, 3), d = audio(24000, 4);
    const float * samples[] = {a.data(), b.data(), c.data(), d.data()};
    const int counts[] = {16000, 4000, 10, 24000};
    // The batch call itself succeeds although one utterance fails; each utterance reports its own
    // status.
    ASSERT_EQ(vocrit_run_batch(o.session, samples, counts, 4, nullptr), VOCRIT_OK);
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(vocrit_batch_status(o.session, i), VOCRIT_OK) << i;
        EXPECT_STREQ(vocrit_batch_full_text(o.session, i), "hi") << i;
    }
    EXPECT_EQ(vocrit_batch_status(o.session, 2), VOCRIT_ERR_INVALID_ARG);
    // The same batch one by one.
    for (int i : {0, 1, 3}) {
        ASSERT_EQ(vocrit_run(o.session, samples[i], counts[i], nullptr), VOCRIT_OK);
        EXPECT_STREQ(vocrit_full_text(o.session), "hi");
    }
}

TEST_F(GraniteRun, WordTimestampsAndCacheReuse) {
    TinyGranite m;
    m.successor({{k_eor, 'h'}, {'h', 'i'}, {'i', k_eot}});
    Opened o(m, file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    // The two-second request goes first so that the cache is sized for it before the half-second
    // one arrives.
    const auto long_pcm = audio(32000), short_pcm = audio(8000);
    vocrit_run_params rp;
    vocrit_run_params_init(&rp);
    rp.timestamps = 3;
    ASSERT_EQ(vocrit_run(o.session, long_pcm.data(), static_cast<int>(long_pcm.size()), &rp), VOCRIT_OK);
    // An answer without tags is one word over the whole audio.
    ASSERT_EQ(vocrit_n_words(o.session), 1);
    vocrit_word w;
    vocrit_word_init(&w);
    ASSERT_EQ(vocrit_get_word(o.session, 0, &w), VOCRIT_OK);
    EXPECT_EQ(vocrit_returned_timestamp_kind(o.session), 3);
    const int cache = o.granite()->kv.n_ctx;
    // The cache length is a multiple of 256.
    EXPECT_EQ(cache % 256, 0);
    // A shorter request keeps the larger cache.
    ASSERT_EQ(vocrit_run(o.session, short_pcm.data(), static_cast<int>(short_pcm.size()), nullptr), VOCRIT_OK);
    EXPECT_EQ(o.granite()->kv.n_ctx, cache);
    // Without parameters the second run returns no timestamps, so the kind left by the first must
    // have been reset.
    EXPECT_EQ(vocrit_returned_timestamp_kind(o.session), 0);
}

TEST_F(GraniteRun, BatchKeepsTooLongUtterancesApart) {
    TinyGranite m;
    m.successor({{k_eor, 'h'}, {'h', 'i'}, {'i', k_eot}});
    int text_tokens = 0;
    {
        Opened probe(m, file("p.gguf"));
        ASSERT_EQ(probe.status, VOCRIT_OK);
        std::vector<int> prefix, suffix;
        const auto * gm = static_cast<const GraniteModel *>(probe.granite()->model);
        ASSERT_EQ(build_granite_affixes(*gm, nullptr, 2048, prefix, suffix), VOCRIT_OK);
        // The audio tokens are left out here because they differ for each utterance of the batch.
        text_tokens = static_cast<int>(prefix.size() + suffix.size());
    }
    // A context that holds the prompt with the audio tokens of a fraction of a second (6 tokens
    // and a little more), not of four seconds (42).
    Opened o(m, file("m.gguf"), text_tokens + 256 + 10);
    ASSERT_EQ(o.status, VOCRIT_OK);
    // At 3 tokens a window, 4000 samples take one window (3 tokens), 6000 take two (6) and 64000
    // take fourteen (42). With 10 positions free for audio, just the middle utterance is refused.
    const auto a = audio(4000, 1), b = audio(64000, 2), c = audio(6000, 3);
    const float * samples[] = {a.data(), b.data(), c.data()};
    const int counts[] = {4000, 64000, 6000};
    LogCapture log;
    ASSERT_EQ(vocrit_run_batch(o.session, samples, counts, 3, nullptr), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(o.session, 0), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(o.session, 1), VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(vocrit_batch_status(o.session, 2), VOCRIT_OK);
    EXPECT_STREQ(vocrit_batch_full_text(o.session, 2), "hi");
    EXPECT_TRUE(log.contains("granite run_batch: utterance 1 input too long"));
}

// Run with VOCRIT_NO_REPETITION_GUARD set (its own ctest entry): a cycle then runs to the
// budget.
TEST_F(GraniteRun, NoGuardBudgetStop) {
    if (std::getenv("VOCRIT_NO_REPETITION_GUARD") == nullptr) GTEST_SKIP() << "needs VOCRIT_NO_REPETITION_GUARD";
    TinyGranite m;
    m.successor({{k_eor, 'a'}, {'a', 'b'}, {'b', 'a'}});
    Opened o(m, file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    const auto pcm = audio(16000);
    LogCapture log;
    // The same cycle ends in VOCRIT_ERR_OUTPUT_REPETITION when the guard is on.
    EXPECT_EQ(vocrit_run(o.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(vocrit_was_truncated(o.session));
    EXPECT_TRUE(log.contains("output truncated at 256 tokens", VOCRIT_LOG_WARN));
    // The text stays readable after the error. Each token is one letter, so 256 tokens give 256
    // characters.
    EXPECT_EQ(std::string(vocrit_full_text(o.session)).size(), 256u);
}

}  // namespace
}  // namespace vocrit::granite
