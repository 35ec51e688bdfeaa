// The whisper run's timing report and tensor dumps. The dump folder is read once per process,
// so the dumping case runs in a process of its own (its own ctest entry).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/whisper/fixture.h"
#include "arch/whisper/whisper.h"
#include "core/exec/vocrit_debug.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyWhisper;

// Closes the session on any way out of a test, including an ASSERT that returns early. The tests
// declare it after their TempDir, so the session is closed before the directory object is
// destroyed.
struct Opened {
    vocrit_session * s = nullptr;
    ~Opened() { vocrit_close(s); }
};

// "d" then the end of text, greedy, without timestamps: one prompt pass and one step.
void open_steered(const TempDir & dir, Opened & o) {
    TinyWhisper m;
    // The end of text has the highest logit, but the fixture lists it in begin_suppress_tokens, so
    // the first pick falls to id 3 (9.0), whose piece is "d". From the next step on the 10.0 wins
    // and the run ends.
    std::vector<float> logits(64, 0.0f);
    logits[static_cast<size_t>(m.eot)] = 10.0f;
    logits[3] = 9.0f;
    m.steer(logits);
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = 1;
    // ASSERT_EQ compiles only in a function returning void, so the session leaves through o
    // instead of a return value.
    ASSERT_EQ(vocrit_open(m.write(dir.file("m.gguf")).c_str(), &lp, &sp, &o.s), VOCRIT_OK);
}

// 1600 samples are 0.1 s at the fixture's 16000 Hz, which fits in one window; the chunks=1
// expected below depends on that.
vocrit_status run_once(vocrit_session * s) {
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    const std::vector<float> pcm(1600, 0.01f);
    return vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
}

// One session serves all the cases, so the switch has to be read anew on each run; a value cached
// at open would fail from the second case on.
TEST(WhisperPerf, ReportLinesFollowTheSwitch) {
    TempDir dir;
    Opened o;
    open_steered(dir, o);
    const struct {
        const char * value;
        size_t lines;
    } cases[] = {{"1", 6}, {"cpu", 9}, {"all", 9}, {"0", 0}, {"", 0}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.value);
        setenv("VOCRIT_PERF_DEBUG", c.value, 1);
        // Created inside the loop, so each case counts the lines of its own run.
        LogCapture logs;
        ASSERT_EQ(run_once(o.s), VOCRIT_OK);
        size_t n = 0;
        // rfind with position 0 is a prefix test, and the bool adds 0 or 1 to the count.
        for (const auto & l : logs.lines) n += l.first == VOCRIT_LOG_DEBUG && l.second.rfind("[whisper-perf]", 0) == 0;
        EXPECT_EQ(n, c.lines);
        if (c.lines > 0) {
            EXPECT_TRUE(logs.contains("[whisper-perf] chunks=1  encs=1  crosses=1  prompts=1  steps=1"));
            EXPECT_TRUE(logs.contains("compute=") && logs.contains("tget=   0.00"));
        }
    }
    // The environment belongs to the process, so a value left behind would reach tests that run
    // later.
    unsetenv("VOCRIT_PERF_DEBUG");
}

TEST(WhisperDumps, FirstWindowEncoderAndPromptPass) {
    if (!vocrit::debug::init()) {
        GTEST_SKIP() << "VOCRIT_DUMP_DIR not set";
    }
    namespace fs = std::filesystem;
    const fs::path out = vocrit::debug::dump_dir();
    fs::create_directories(out);
    TempDir dir;
    Opened o;
    open_steered(dir, o);
    ASSERT_EQ(run_once(o.s), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(o.s), "d");  // dumping changes nothing
    // Existence is checked, not content. The block.0 and block.1 names need a fixture with at
    // least two layers on each side.
    for (const char * name : {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.pos_emb", "enc.embed.out",
                              "enc.block.0.out", "enc.block.1.out", "enc.final", "dec.token_emb", "dec.pos_emb",
                              "dec.embed_sum", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head",
                              "dec.logits_raw", "dec.logits"}) {
        EXPECT_TRUE(fs::exists(out / (std::string(name) + ".f32"))) << name;
    }
}

// With dumps on, a batch goes through the single run whole, even where it would be decoded
// together: the dumps are those of single runs.
TEST(WhisperDumps, BatchesGoTheSingleWay) {
    if (!vocrit::debug::init()) {
        GTEST_SKIP() << "VOCRIT_DUMP_DIR not set";
    }
    TempDir dir;
    Opened o;
    open_steered(dir, o);
    // The downcast holds because the fixture declares the architecture "whisper".
    auto * s = static_cast<vocrit::whisper::WhisperSession *>(o.s);
    s->force_batched_decode = true;
    // A value the run cannot leave by accident: finding 0 afterwards shows that the batch call
    // wrote the counter and decoded nothing together.
    s->batch_decoded = -1;
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    const std::vector<float> a(1600, 0.01f), b(2000, 0.02f);
    const float * pcm[2] = {a.data(), b.data()};
    const int n[2] = {1600, 2000};
    ASSERT_EQ(vocrit_run_batch(o.s, pcm, n, 2, &p), VOCRIT_OK);
    EXPECT_EQ(s->batch_decoded, 0);
    ASSERT_EQ(vocrit_batch_n_results(o.s), 2);
    EXPECT_STREQ(vocrit_batch_full_text(o.s, 0), "d");
    EXPECT_STREQ(vocrit_batch_full_text(o.s, 1), "d");
}

}  // namespace
