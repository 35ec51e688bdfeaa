// Audio too short for a recogniser is refused with a line that names the length given and the
// minimum in ms, ahead of any line of the failing stage's own, in a single run and for its
// utterance in a batch; audio of that minimum is not refused for its length.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/arch_fixtures/arch_fixtures.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::testing {
namespace {

std::vector<float> tone(int n) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return x;
}

// The error lines that report too-short audio.
std::vector<std::string> too_short_lines(const LogCapture & log) {
    std::vector<std::string> out;
    for (const std::string & e : log.errors()) {
        if (e.find(": audio too short: ") != std::string::npos) out.push_back(e);
    }
    return out;
}

const FixtureWriter * fixture(const std::string & name) {
    for (const FixtureWriter & f : arch_fixtures()) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

TEST(ShortAudio, RefusalsNameTheMinimumInMs) {
    struct Row {
        const char * arch;
        const char * who;                                   // the single run's line prefix
        std::vector<std::pair<int, vocrit_status>> short_;  // lengths below the minimum, their statuses
        int least;                                          // samples
        const char * minimum;
    };
    // The minimums follow from each tiny model's front-end and subsampling.
    const std::vector<Row> rows = {
        {"parakeet", "parakeet run", {{1, VOCRIT_ERR_INVALID_ARG}, {159, VOCRIT_ERR_INVALID_ARG}}, 160,
         "at least 10 ms (160 samples) needed"},
        {"gigaam", "gigaam run", {{160, VOCRIT_ERR_INVALID_ARG}, {319, VOCRIT_ERR_INVALID_ARG}}, 320,
         "at least 20 ms (320 samples) needed"},
        {"cohere_asr", "cohere run", {{256, VOCRIT_ERR_INVALID_ARG}}, 257, "at least 17 ms (257 samples) needed"},
        {"canary", "canary run", {{100, VOCRIT_ERR_INVALID_ARG}}, 257, "at least 17 ms (257 samples) needed"},
        {"qwen3_asr", "qwen3_asr run", {{200, VOCRIT_ERR_INVALID_ARG}}, 201, "at least 13 ms (201 samples) needed"},
        {"canary_qwen", "canary_qwen run", {{159, VOCRIT_ERR_INVALID_ARG}}, 160,
         "at least 10 ms (160 samples) needed"},
        {"granite_speech", "granite run", {{319, VOCRIT_ERR_INVALID_ARG}}, 320, "at least 20 ms (320 samples) needed"},
        {"granite_speech_nar", "granite_nar run", {{319, VOCRIT_ERR_INVALID_ARG}}, 320,
         "at least 20 ms (320 samples) needed"},
        {"sensevoice", "sensevoice run", {{399, VOCRIT_ERR_INVALID_ARG}}, 400, "at least 25 ms (400 samples) needed"},
        {"funasr_nano", "funasr_nano run", {{399, VOCRIT_ERR_INVALID_ARG}}, 400,
         "at least 25 ms (400 samples) needed"},
        {"moonshine", "moonshine encoder", {{31, VOCRIT_ERR_GGUF_LOAD}}, 32, "at least 2 ms (32 samples) needed"},
        // Below the front-end's own minimum, then below the subsampling's.
        {"medasr", "medasr run", {{399, VOCRIT_ERR_INVALID_ARG}, {1359, VOCRIT_ERR_GGUF_LOAD}}, 1360,
         "at least 85 ms (1360 samples) needed"},
        {"granite_speech5_ctc", "granite5_ctc run", {{159, VOCRIT_ERR_INVALID_ARG}, {479, VOCRIT_ERR_GGUF_LOAD}}, 480,
         "at least 30 ms (480 samples) needed"},
    };
    TempDir dir;
    for (const Row & r : rows) {
        SCOPED_TRACE(r.arch);
        const FixtureWriter * f = fixture(r.arch);
        ASSERT_NE(f, nullptr);
        const std::string path = dir.file(std::string(r.arch) + ".gguf");
        f->write(path);
        TinySession ts;
        {
            LogCapture quiet;
            ts.open(path);
        }
        ASSERT_EQ(ts.status, VOCRIT_OK);
        const std::vector<float> enough = tone(r.least);
        for (const auto & [n, status] : r.short_) {
            SCOPED_TRACE(n);
            const std::vector<float> x = tone(n);
            const std::string given = "(" + std::to_string(n) + " samples) given, " + r.minimum;
            {
                LogCapture log;
                EXPECT_EQ(vocrit_run(ts.session, x.data(), n, nullptr), status);
                const auto errors = log.errors();
                ASSERT_FALSE(errors.empty());
                EXPECT_EQ(errors[0].rfind(std::string(r.who) + ": audio too short: ", 0), 0u) << errors[0];
                EXPECT_NE(errors[0].find(given), std::string::npos) << errors[0];
                EXPECT_EQ(too_short_lines(log).size(), 1u);
            }
            // In a batch the short utterance keeps the status its own run gives, with the same
            // line; the other is not refused for its length.
            const float * xs[] = {x.data(), enough.data()};
            const int ns[] = {n, r.least};
            LogCapture log;
            ASSERT_EQ(vocrit_run_batch(ts.session, xs, ns, 2, nullptr), VOCRIT_OK);
            EXPECT_EQ(vocrit_batch_status(ts.session, 0), status);
            EXPECT_NE(vocrit_batch_status(ts.session, 1), status);
            const auto lines = too_short_lines(log);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(given), std::string::npos) << lines[0];
        }
        LogCapture log;
        const vocrit_status at_least = vocrit_run(ts.session, enough.data(), r.least, nullptr);
        for (const auto & [n, status] : r.short_) {
            EXPECT_NE(at_least, status);
        }
        EXPECT_TRUE(too_short_lines(log).empty());
    }
}

}  // namespace
}  // namespace vocrit::testing
