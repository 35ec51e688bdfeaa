// Batched whisper decoding with the batched path forced on the CPU: every utterance's result
// equals its single run (greedy decoding, windows that end at the end of text or at the
// context), whatever the batch mixes; the cases the batched decoder does not cover go
// through the single run whole; an abort appends nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/fixture.h"
#include "arch/whisper/whisper.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyWhisper;
using vocrit::whisper::WhisperSession;

struct Session {
    vocrit_session * s = nullptr;
    ~Session() { vocrit_close(s); }
    WhisperSession * inner() const { return static_cast<WhisperSession *>(s); }
};

vocrit_status open(const std::string & path, Session & out) {
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = 2;
    return vocrit_open(path.c_str(), &lp, &sp, &out.s);
}

// Different audio per seed: the encoder outputs differ, so do unsteered decodes.
std::vector<float> audio(size_t n, int seed) {
    std::vector<float> v(n);
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = 0.3f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) * static_cast<float>((i / (400 + 37 * seed)) % 3);
    }
    return v;
}

// One utterance's result as plain values.
struct Result {
    vocrit_status status = VOCRIT_OK;
    std::string text, raw, language;
    int kind = 0;
    std::vector<std::string> segments;  // "t0-t1:text"

    bool operator==(const Result & o) const {
        return status == o.status && text == o.text && raw == o.raw && language == o.language && kind == o.kind &&
               segments == o.segments;
    }
};

void PrintTo(const Result & r, std::ostream * os) {
    *os << "{status " << r.status << ", \"" << r.text << "\", raw \"" << r.raw << "\", lang \"" << r.language
        << "\", kind " << r.kind << ", " << r.segments.size() << " segments}";
}

std::string segment_key(const vocrit_segment & s) {
    return std::to_string(s.t0_ms) + "-" + std::to_string(s.t1_ms) + ":" + (s.text != nullptr ? s.text : "");
}

Result single(vocrit_session * s, const std::vector<float> & pcm, const vocrit_run_params & p) {
    Result r;
    r.status = pcm.empty() ? VOCRIT_ERR_INVALID_ARG : vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
    if (r.status != VOCRIT_OK) return r;
    r.text = vocrit_full_text(s);
    r.raw = vocrit_raw_text(s);
    r.language = vocrit_detected_language(s);
    r.kind = vocrit_returned_timestamp_kind(s);
    for (int j = 0; j < vocrit_n_segments(s); ++j) {
        vocrit_segment seg;
        vocrit_segment_init(&seg);
        vocrit_get_segment(s, j, &seg);
        r.segments.push_back(segment_key(seg));
    }
    return r;
}

std::vector<Result> batch(vocrit_session * s, const std::vector<std::vector<float>> & pcm, const vocrit_run_params & p,
                          vocrit_status * status = nullptr) {
    std::vector<const float *> ptr;
    std::vector<int> n;
    for (const auto & v : pcm) {
        ptr.push_back(v.empty() ? nullptr : v.data());
        n.push_back(static_cast<int>(v.size()));
    }
    const vocrit_status st = vocrit_run_batch(s, ptr.data(), n.data(), static_cast<int>(pcm.size()), &p);
    if (status != nullptr) *status = st;
    EXPECT_EQ(vocrit_batch_n_results(s), static_cast<int>(pcm.size()));
    std::vector<Result> out;
    for (int i = 0; i < vocrit_batch_n_results(s); ++i) {
        Result r;
        r.status = vocrit_batch_status(s, i);
        if (r.status == VOCRIT_OK) {
            r.text = vocrit_batch_full_text(s, i);
            r.raw = vocrit_batch_raw_text(s, i);
            r.language = vocrit_batch_detected_language(s, i);
            r.kind = vocrit_batch_returned_timestamp_kind(s, i);
            for (int j = 0; j < vocrit_batch_n_segments(s, i); ++j) {
                vocrit_segment seg;
                vocrit_segment_init(&seg);
                vocrit_batch_get_segment(s, i, j, &seg);
                r.segments.push_back(segment_key(seg));
            }
        }
        out.push_back(r);
    }
    return out;
}

std::vector<Result> singles(vocrit_session * s, const std::vector<std::vector<float>> & pcm,
                            const vocrit_run_params & p) {
    std::vector<Result> out;
    for (const auto & v : pcm) out.push_back(single(s, v, p));
    return out;
}

vocrit_whisper_run_ext greedy() {
    vocrit_whisper_run_ext e;
    vocrit_whisper_run_ext_init(&e);
    e.temperature_increment = 0.0f;
    return e;
}

class WhisperBatch : public ::testing::Test {
protected:
    TempDir dir;
    Session session;

    void open_model(TinyWhisper m) {
        ASSERT_EQ(open(m.write(dir.file("m.gguf")), session), VOCRIT_OK);
        session.inner()->force_batched_decode = true;
    }
};

// Random weights, so each utterance decodes its own text (and detects its own language);
// a window of 2560 samples, so 6000 is long-form and the empty one is invalid.
TEST_F(WhisperBatch, EqualsTheSingleRunsForMixedLengths) {
    TinyWhisper m;
    m.seed = 11;
    open_model(m);
    const std::vector<std::vector<float>> pcm = {audio(1600, 1), audio(2560, 2), {}, audio(6000, 3), audio(800, 4),
                                                 audio(1200, 5)};
    struct Case {
        const char * what;
        int timestamps;
        const char * language;
    } const cases[] = {
        {"no timestamps, detected", VOCRIT_TIMESTAMPS_NONE, nullptr},
        {"no timestamps, German", VOCRIT_TIMESTAMPS_NONE, "de"},
        {"segments, English", VOCRIT_TIMESTAMPS_SEGMENT, "en"},
        {"auto, detected", VOCRIT_TIMESTAMPS_AUTO, nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.timestamps = c.timestamps;
        p.language = c.language;
        vocrit_whisper_run_ext e = greedy();
        p.ext = &e;
        const std::vector<Result> want = singles(session.s, pcm, p);
        ASSERT_EQ(want[2].status, VOCRIT_ERR_INVALID_ARG);
        vocrit_status st = VOCRIT_ERR_BACKEND;
        const std::vector<Result> got = batch(session.s, pcm, p, &st);
        ASSERT_EQ(st, VOCRIT_OK);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i], want[i]);
        }
        if (c.timestamps == VOCRIT_TIMESTAMPS_NONE) {
            // Without timestamps no window needs a second pass: all four short ones went together.
            EXPECT_EQ(session.inner()->batch_decoded, 4);
        } else {
            EXPECT_GE(session.inner()->batch_decoded, 1);
        }
    }
}

// Steered models: the same fixed logits everywhere, so the rules alone decide.
TEST_F(WhisperBatch, SteeredWindowsEqualTheSingleRuns) {
    const TinyWhisper base;
    struct Case {
        const char * what;
        std::vector<std::pair<int, float>> logits;
        int timestamps;
        bool extra_suppress;
        int batched;  // utterances decoded together
    } const cases[] = {
        // "d" then the end of text (which may not come first).
        {"end of text", {{40, 10.0f}, {3, 9.0f}}, VOCRIT_TIMESTAMPS_NONE, false, 3},
        // <|0.00|>, then the end of text: no segment.
        {"timestamp then end of text", {{40, 10.0f}, {3, 9.0f}}, VOCRIT_TIMESTAMPS_SEGMENT, false, 3},
        // "d" to the context on every row.
        {"to the context", {{3, 10.0f}}, VOCRIT_TIMESTAMPS_NONE, false, 3},
        {"to the context after <|0.00|>", {{3, 10.0f}}, VOCRIT_TIMESTAMPS_SEGMENT, false, 3},
        // <|0.00|> d <|0.02|> <|0.02|> d d ...: the pair ends the window after 2 frames, so the
        // single run takes further passes and the batch leaves these utterances to it.
        {"pair", {{49, 13.0f}, {50, 12.0f}, {3, 9.0f}, {40, 5.0f}}, VOCRIT_TIMESTAMPS_SEGMENT, false, 0},
        // All text tokens alike and the start token's row on <|nospeech|>: silence.
        {"silence", {{47, 10.0f}}, VOCRIT_TIMESTAMPS_NONE, true, 3},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TinyWhisper m = base;
        std::vector<float> logits(64, 0.0f);
        for (const auto & [id, v] : c.logits) logits[static_cast<size_t>(id)] = v;
        if (c.extra_suppress) {
            m.extra_keys = [](vocrit::testing::GgufFixture & f) {
                f.i32s("stt.whisper.suppress_tokens", {1, 2, 47});
            };
        }
        m.steer(logits);
        Session s;
        ASSERT_EQ(open(m.write(dir.file(std::string(c.what) + ".gguf")), s), VOCRIT_OK);
        s.inner()->force_batched_decode = true;
        const std::vector<std::vector<float>> pcm = {audio(1600, 1), audio(900, 2), audio(2560, 3)};
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.timestamps = c.timestamps;
        p.language = "en";
        vocrit_whisper_run_ext e = greedy();
        p.ext = &e;
        const std::vector<Result> want = singles(s.s, pcm, p);
        const std::vector<Result> got = batch(s.s, pcm, p);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].status, VOCRIT_OK);
            EXPECT_EQ(got[i], want[i]);
        }
        EXPECT_EQ(s.inner()->batch_decoded, c.batched);
    }
}

// What the batched decoder does not cover goes through the single run, whole batch at once,
// with the single run's results and statuses.
TEST_F(WhisperBatch, UncoveredRequestsGoTheSingleWay) {
    TinyWhisper m;
    m.seed = 11;
    open_model(m);
    const std::vector<std::vector<float>> pcm = {audio(1600, 1), audio(2000, 2)};
    const int32_t from_prev[] = {46, 5};
    const int32_t outside[] = {5, 64};
    struct Case {
        const char * what;
        std::function<void(WhisperSession &, vocrit_run_params &, vocrit_whisper_run_ext &)> edit;
        size_t n;
        vocrit_status each;  // every utterance's status
    };
    const Case cases[] = {
        {"one utterance", [](WhisperSession &, vocrit_run_params &, vocrit_whisper_run_ext &) {}, 1, VOCRIT_OK},
        {"a CPU model", [](WhisperSession & s, vocrit_run_params &, vocrit_whisper_run_ext &) {
             s.force_batched_decode = false;
         }, 2, VOCRIT_OK},
        {"flash attention off", [](WhisperSession & s, vocrit_run_params &, vocrit_whisper_run_ext &) {
             s.flash_attn_dec = false;
         }, 2, VOCRIT_OK},
        {"all segments without conditioning", [](WhisperSession &, vocrit_run_params &, vocrit_whisper_run_ext & e) {
             e.prompt_condition = 1;
         }, 2, VOCRIT_ERR_INVALID_ARG},
        {"prompt ids that start with <|startofprev|>",
         [&](WhisperSession &, vocrit_run_params &, vocrit_whisper_run_ext & e) {
             e.prompt_tokens = from_prev;
             e.n_prompt_tokens = 2;
         }, 2, VOCRIT_ERR_INVALID_ARG},
        {"a prompt id outside the vocabulary", [&](WhisperSession &, vocrit_run_params &, vocrit_whisper_run_ext & e) {
             e.prompt_tokens = outside;
             e.n_prompt_tokens = 2;
         }, 2, VOCRIT_ERR_INVALID_ARG},
        {"a special token in the prompt text", [](WhisperSession &, vocrit_run_params &, vocrit_whisper_run_ext & e) {
             e.initial_prompt = "a <|endoftext|>";
         }, 2, VOCRIT_ERR_INVALID_ARG},
        // A prompt that fills the decoder context leaves nothing to decode into.
        {"a prompt as long as the context", [](WhisperSession &, vocrit_run_params &, vocrit_whisper_run_ext & e) {
             e.initial_prompt = "a a a a a a a a a a a a a a a a a a a a";
             e.max_prompt_tokens = 40;
         }, 2, VOCRIT_ERR_INVALID_ARG},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        WhisperSession & s = *session.inner();
        s.force_batched_decode = true;
        s.flash_attn_dec = true;
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.timestamps = VOCRIT_TIMESTAMPS_NONE;
        vocrit_whisper_run_ext e = greedy();
        p.ext = &e;
        c.edit(s, p, e);
        const std::vector<std::vector<float>> in(pcm.begin(), pcm.begin() + static_cast<long>(c.n));
        const std::vector<Result> want = singles(session.s, in, p);
        s.batch_decoded = -1;
        vocrit_status st = VOCRIT_ERR_BACKEND;
        const std::vector<Result> got = batch(session.s, in, p, &st);
        EXPECT_EQ(st, VOCRIT_OK);
        EXPECT_EQ(s.batch_decoded, 0);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].status, c.each);
            EXPECT_EQ(got[i], want[i]);
        }
    }
    // The same session batches again once the request is covered.
    session.inner()->flash_attn_dec = true;
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    vocrit_whisper_run_ext e = greedy();
    p.ext = &e;
    const std::vector<Result> want = singles(session.s, pcm, p);
    EXPECT_EQ(batch(session.s, pcm, p), want);
    EXPECT_EQ(session.inner()->batch_decoded, 2);
}

// A shared prompt (text or ids) goes into every row's decoder prompt as the single run puts
// it into its window; batches of a new shape make a new cache, the same shape reuses it.
TEST_F(WhisperBatch, SharedPromptsAndCacheReuse) {
    TinyWhisper m;
    m.seed = 11;
    open_model(m);
    const int32_t ids[] = {5, 6, 7, 8};
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.timestamps = VOCRIT_TIMESTAMPS_NONE;
        p.language = "en";
        vocrit_whisper_run_ext e = greedy();
        if (form == 0) e.initial_prompt = "  a b c  ";
        if (form == 1) {
            e.prompt_tokens = ids;
            e.n_prompt_tokens = 4;
            e.max_prompt_tokens = 3;  // the last three
        }
        if (form == 2) p.prompt = "c a b";
        p.ext = &e;
        for (size_t n : {2u, 3u, 3u}) {
            std::vector<std::vector<float>> pcm;
            for (size_t i = 0; i < n; ++i) pcm.push_back(audio(1000 + 500 * i, static_cast<int>(i) + 7));
            const std::vector<Result> want = singles(session.s, pcm, p);
            EXPECT_EQ(batch(session.s, pcm, p), want);
            EXPECT_EQ(session.inner()->batch_decoded, static_cast<int>(n));
            EXPECT_EQ(session.inner()->kv.n_batch, static_cast<int>(n));
        }
    }
}

// With seed 0 the generators of a batch start from a fixed base, so sampled batches repeat.
// Timestamp tokens are suppressed: a sampled pair would send an utterance to the single run,
// whose seed 0 is a random one.
TEST_F(WhisperBatch, SampledBatchesRepeat) {
    TinyWhisper m;
    m.seed = 11;
    m.extra_keys = [&m](vocrit::testing::GgufFixture & f) {
        std::vector<int32_t> ids = {1, 2};
        for (int t = m.first_timestamp(); t < m.n_vocab; ++t) ids.push_back(t);
        f.i32s("stt.whisper.suppress_tokens", ids);
    };
    open_model(m);
    const std::vector<std::vector<float>> pcm = {audio(1600, 1), audio(1600, 1), audio(2000, 2)};
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    p.language = "en";
    vocrit_whisper_run_ext e;
    vocrit_whisper_run_ext_init(&e);
    e.temperature = 1.0f;
    e.temperature_increment = 0.0f;
    p.ext = &e;
    const std::vector<Result> first = batch(session.s, pcm, p);
    EXPECT_EQ(session.inner()->batch_decoded, 3);
    EXPECT_EQ(batch(session.s, pcm, p), first);
}

// An abort anywhere in the batched path returns 13 and appends nothing: the core gives every
// utterance status 13.
TEST_F(WhisperBatch, AbortAppendsNothing) {
    TinyWhisper m;
    m.seed = 11;
    open_model(m);
    const std::vector<std::vector<float>> pcm = {audio(1600, 1), audio(2000, 2), audio(6000, 3)};
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    p.language = "en";
    vocrit_whisper_run_ext e = greedy();
    p.ext = &e;
    struct State {
        int calls = 0;
        int abort_at = -1;
    } state;
    vocrit_set_abort_callback(
        session.s,
        [](void * u) {
            auto * st = static_cast<State *>(u);
            return ++st->calls == st->abort_at;
        },
        &state);
    // Count the polls of an uninterrupted batch first.
    ASSERT_EQ(batch(session.s, pcm, p)[2].status, VOCRIT_OK);
    const int polls = state.calls;
    ASSERT_GT(polls, 8);
    for (int at : {1, 2, 4, polls / 2, polls - 2}) {
        SCOPED_TRACE(at);
        state.calls = 0;
        state.abort_at = at;
        vocrit_status st = VOCRIT_OK;
        const std::vector<Result> got = batch(session.s, pcm, p, &st);
        EXPECT_EQ(st, VOCRIT_ERR_ABORTED);
        EXPECT_TRUE(vocrit_was_aborted(session.s));
        for (const Result & r : got) EXPECT_EQ(r.status, VOCRIT_ERR_ABORTED);
    }
}

TEST_F(WhisperBatch, PerfLineUnderThePerfSwitch) {
    TinyWhisper m;
    m.seed = 11;
    open_model(m);
    setenv("VOCRIT_PERF_DEBUG", "1", 1);
    LogCapture logs;
    const std::vector<std::vector<float>> pcm = {audio(1600, 1), audio(6000, 2), audio(2000, 3)};
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    p.language = "en";
    vocrit_whisper_run_ext e = greedy();
    p.ext = &e;
    batch(session.s, pcm, p);
    unsetenv("VOCRIT_PERF_DEBUG");
    EXPECT_TRUE(logs.contains("whisper run_batch: n=3 batched=2 serial=1 tiers=1 want_ts=0 T_enc_max=8 kv_window="));
    EXPECT_TRUE(logs.contains("(cap 24) prompt=4\n  mel="));
    EXPECT_TRUE(logs.contains("(serial x2)"));
}

}  // namespace
