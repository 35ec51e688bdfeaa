// Parakeet end to end through the public interface: tiny models written at test time, loaded
// with vocrit_open, run offline and in batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "support/log_capture.h"
#include "arch/parakeet/parakeet.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::parakeet {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyParakeet;

using testing::two_tones;

// One loaded model with its session; closing the session frees the model.
struct Loaded : testing::TinySession {
    // The model file is written while the base's arguments are evaluated, so it exists before the
    // base constructor runs. Tests check status before using the session.
    Loaded(const TinyParakeet & m, const std::string & path) : TinySession(m.write(path), 0, 0, 2) {}
    const vocrit_model * model() const { return vocrit_get_model(session); }

};

struct Token {
    int id;
    float p;
    int64_t t0, t1;
    // Probability is left out: batched and single runs may differ slightly in it, so tests compare
    // p separately, with a tolerance where one is needed.
    bool operator==(const Token & o) const { return id == o.id && t0 == o.t0 && t1 == o.t1; }
};

// With the default of -1 this reads the result of the last single run; an index from 0 up reads
// that utterance of the last batch. Both paths fill the same Token, so the two kinds of run can be
// compared directly.
std::vector<Token> tokens_of(const vocrit_session * s, int batch_item = -1) {
    std::vector<Token> out;
    const int n = batch_item < 0 ? vocrit_n_tokens(s) : vocrit_batch_n_tokens(s, batch_item);
    for (int i = 0; i < n; ++i) {
        vocrit_token t;
        vocrit_token_init(&t);
        const vocrit_status st =
            batch_item < 0 ? vocrit_get_token(s, i, &t) : vocrit_batch_get_token(s, batch_item, i, &t);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(st, VOCRIT_OK);
        out.push_back({t.id, t.p, t.t0_ms, t.t1_ms});
    }
    return out;
}

struct Word {
    std::string text;
    int64_t start, end;
    bool operator==(const Word & o) const { return text == o.text && start == o.start && end == o.end; }
};

std::vector<Word> words_of(const vocrit_session * s) {
    std::vector<Word> out;
    for (int i = 0; i < vocrit_n_words(s); ++i) {
        vocrit_word w;
        vocrit_word_init(&w);
        EXPECT_EQ(vocrit_get_word(s, i, &w), VOCRIT_OK);
        // The text goes into a std::string of its own, so the list can still be compared after
        // another run on the session.
        out.push_back({w.text, w.start_ms, w.end_ms});
    }
    return out;
}

// Gives each test a directory object of its own for its model files. Loops over cases reuse one
// file name: the Loaded of one round is gone by the time the next round writes its file.
class ParakeetRun : public ::testing::Test {
protected:
    std::string file(const std::string & name) { return dir.file(name); }
    TempDir dir;
};

TEST_F(ParakeetRun, ScriptedHeadsGiveKnownWordsTimesAndConfidences) {
    struct Case {
        const char * head;
        std::vector<Word> words;
        std::vector<Token> tokens;
    };
    // With tdt the durations show: 2, 1 and 2 frames of 80 ms put the tokens at 0 to 160, 160 to
    // 240 and 240 to 400. With rnnt all three tokens come out on frame 0, each one frame long, so
    // both words share the same span. With ctc the same script yields only the first word.
    const Case cases[] = {
        {"tdt", {{"hello", 0, 160}, {"world", 160, 400}}, {{1, 1, 0, 160}, {2, 1, 160, 240}, {3, 1, 240, 400}}},
        {"rnnt", {{"hello", 0, 80}, {"world", 0, 80}}, {{1, 1, 0, 80}, {2, 1, 0, 80}, {3, 1, 0, 80}}},
        {"ctc", {{"hello", 0, 80}}, {{1, 1, 0, 80}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.head);
        TinyParakeet m;
        m.head = c.head;
        m.script_hello_world();
        Loaded l(m, file(std::string(c.head) + ".gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        const auto pcm = two_tones(16000);
        ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
        EXPECT_EQ(std::string(vocrit_full_text(l.session)), c.words.size() == 2 ? "hello world" : "hello");
        EXPECT_EQ(vocrit_returned_timestamp_kind(l.session), VOCRIT_TIMESTAMPS_TOKEN);
        EXPECT_EQ(words_of(l.session), c.words);
        const auto toks = tokens_of(l.session);
        EXPECT_EQ(toks, c.tokens);
        for (const Token & t : toks) {
            // The comparison above ignores p, so the certainty of the scripted choice is checked
            // here, exactly.
            EXPECT_EQ(t.p, 1.0f);
        }
        ASSERT_EQ(vocrit_n_segments(l.session), 1);
        vocrit_segment seg;
        vocrit_segment_init(&seg);
        ASSERT_EQ(vocrit_get_segment(l.session, 0, &seg), VOCRIT_OK);
        // The segment takes its span from its tokens: the first one's start and the last one's
        // end.
        EXPECT_EQ(seg.t0_ms, c.tokens.front().t0);
        EXPECT_EQ(seg.t1_ms, c.tokens.back().t1);
        EXPECT_EQ(seg.n_words, static_cast<int>(c.words.size()));
    }
}

TEST_F(ParakeetRun, ModelDescription) {
    TinyParakeet m;
    m.vad = true;
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    EXPECT_STREQ(vocrit_model_arch_string(l.model()), "parakeet");
    EXPECT_STREQ(vocrit_model_variant_string(l.model()), "tdt-0.6b-v2");
    EXPECT_EQ(vocrit_model_roles(l.model()), 1u);
    EXPECT_TRUE(vocrit_model_supports(l.model(), 3));
    EXPECT_TRUE(vocrit_model_supports(l.model(), 2));  // the voice-activity head
    EXPECT_FALSE(vocrit_model_supports(l.model(), VOCRIT_FEATURE_DIARIZATION));
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(l.model(), &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamps, 4);
    EXPECT_FALSE(caps.translate);
    EXPECT_FALSE(caps.streaming);

    TinyParakeet named;
    named.extra_keys = [](testing::GgufFixture & f) {
        // The variant string comes back just as the file's key gives it. This second model is
        // built without the voice-activity head, so feature 2, which the first model had, is now
        // off.
        f.str("stt.variant", "rnnt-1.1b");
        f.boolean("stt.parakeet.diarizer.embedded", false);
    };
    Loaded l2(named, file("named.gguf"));
    ASSERT_EQ(l2.status, VOCRIT_OK);
    EXPECT_STREQ(vocrit_model_variant_string(l2.model()), "rnnt-1.1b");
    EXPECT_FALSE(vocrit_model_supports(l2.model(), 2));
}

TEST_F(ParakeetRun, StreamingAnnouncementAndExtensionKinds) {
    const uint32_t pkst = VOCRIT_EXT_KIND('P', 'K', 'S', 'T');
    const uint32_t pkbs = VOCRIT_EXT_KIND('P', 'K', 'B', 'S');
    struct Case {
        const char * what;
        std::function<void(TinyParakeet &)> setup;
        bool streaming, pkst_stream, pkbs_stream;
    };
    // Two things are checked separately. Which stream extension is accepted follows the attention
    // style alone, whereas streaming is announced for chunked_limited only when a left context is
    // set as well: the third row still accepts PKST but announces no streaming.
    const Case cases[] = {
        {"regular", [](TinyParakeet &) {}, false, false, false},
        {"chunked_limited",
         [](TinyParakeet & m) {
             m.att_style = "chunked_limited";
             m.att_left = 8;
             m.att_right = 1;
         },
         true, true, false},
        {"chunked_limited without a left context",
         [](TinyParakeet & m) {
             m.att_style = "chunked_limited";
             m.att_right = 1;
         },
         false, true, false},
        {"chunked_limited_with_rc",
         [](TinyParakeet & m) {
             m.att_style = "chunked_limited_with_rc";
             m.chunk_left = {8};
             m.chunk_chunk = {4};
             m.chunk_right = {2};
         },
         true, false, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TinyParakeet m;
        c.setup(m);
        Loaded l(m, file("s.gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        vocrit_capabilities caps;
        vocrit_capabilities_init(&caps);
        ASSERT_EQ(vocrit_model_get_capabilities(l.model(), &caps), VOCRIT_OK);
        EXPECT_EQ(caps.streaming, c.streaming);
        EXPECT_EQ(vocrit_model_accepts_ext_kind(l.model(), VOCRIT_EXT_SLOT_STREAM, pkst), c.pkst_stream);
        EXPECT_EQ(vocrit_model_accepts_ext_kind(l.model(), VOCRIT_EXT_SLOT_STREAM, pkbs), c.pkbs_stream);
        // The kinds belong to the stream slot, so the run slot refuses PKST for every style here,
        // and a foreign kind is refused in the stream slot too.
        EXPECT_FALSE(vocrit_model_accepts_ext_kind(l.model(), VOCRIT_EXT_SLOT_RUN, pkst));
        EXPECT_FALSE(vocrit_model_accepts_ext_kind(l.model(), VOCRIT_EXT_SLOT_STREAM, VOCRIT_EXT_KIND('W', 'H', 'R', 'N')));
    }
    // Calls the hook directly with a null model, which must answer no instead of being
    // dereferenced.
    EXPECT_FALSE(accepts_ext_kind(nullptr, VOCRIT_EXT_SLOT_STREAM, pkst));
}

TEST_F(ParakeetRun, StreamExtensionDefaults) {
    vocrit_parakeet_stream_ext s;
    // Filling the struct with a non-zero byte first makes a field that the init function forgets
    // show up as garbage; on zeroed memory a missed reserved field would go unnoticed.
    std::memset(&s, 0x5a, sizeof s);
    vocrit_parakeet_stream_ext_init(&s);
    // The sizes are literal numbers, not sizeof, so that a change to the public struct's layout
    // fails here. The kind holds the letters P, K, S, T as ASCII with the first in the lowest
    // byte: 0x50, 0x4b, 0x53, 0x54. The second struct does the same with P, K, B, S.
    EXPECT_EQ(s.struct_size, 24u);
    EXPECT_EQ(s.kind, 0x54534b50u);
    EXPECT_EQ(s.reserved, 0u);
    EXPECT_EQ(s.att_context_right, -1);
    EXPECT_EQ(s.reserved2, 0u);
    vocrit_parakeet_buffered_stream_ext b;
    std::memset(&b, 0x5a, sizeof b);
    vocrit_parakeet_buffered_stream_ext_init(&b);
    EXPECT_EQ(b.struct_size, 32u);
    EXPECT_EQ(b.kind, 0x53424b50u);
    EXPECT_EQ(b.left_ms, -1);
    EXPECT_EQ(b.chunk_ms, -1);
    EXPECT_EQ(b.right_ms, -1);
    EXPECT_EQ(b.reserved2, 0u);
    // Null must be tolerated; there is nothing to check beyond the calls returning.
    vocrit_parakeet_stream_ext_init(nullptr);
    vocrit_parakeet_buffered_stream_ext_init(nullptr);
}

// Every optional part and attention style runs end to end and is deterministic.
TEST_F(ParakeetRun, VariantsRun) {
    struct Case {
        const char * what;
        std::function<void(TinyParakeet &)> setup;
    };
    const Case cases[] = {
        {"tdt", [](TinyParakeet &) {}},
        {"rnnt", [](TinyParakeet & m) { m.head = "rnnt"; }},
        {"ctc", [](TinyParakeet & m) { m.head = "ctc"; }},
        {"biases, layer norm, one block",
         [](TinyParakeet & m) {
             m.use_bias = true;
             m.conv_norm = "layer_norm";
             m.n_layers = 1;
         }},
        {"16-bit kernels", [](TinyParakeet & m) { m.kernel_type = GGML_TYPE_F16; }},
        {"prompt MLP", [](TinyParakeet & m) { m.prompt = true; }},
        {"voice-activity head", [](TinyParakeet & m) { m.vad = true; }},
        {"speaker kernels", [](TinyParakeet & m) {
             m.spk_kernel = true;
             m.bg_spk_kernel = true;
         }},
        {"chunked_limited",
         [](TinyParakeet & m) {
             m.att_style = "chunked_limited";
             m.att_left = 4;
             m.att_right = 1;
         }},
        {"chunked_limited_with_rc",
         [](TinyParakeet & m) {
             m.att_style = "chunked_limited_with_rc";
             m.chunk_left = {8};
             m.chunk_chunk = {4};
             m.chunk_right = {2};
         }},
        {"quorvel masking",
         [](TinyParakeet & m) {
             // extra_keys writes metadata straight into the model file, which lets a case choose
             // an encoder or decoder setting by its key.
             m.extra_keys = [](testing::GgufFixture & f) { f.str("stt.parakeet.encoder.length_masking", "quorvel"); };
         }},
        {"global symbol budget",
         [](TinyParakeet & m) {
             m.extra_keys = [](testing::GgufFixture & f) { f.str("stt.parakeet.tdt.symbol_budget", "global"); };
         }},
    };
    const auto pcm = two_tones(12000);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TinyParakeet m;
        c.setup(m);
        Loaded l(m, file("v.gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
        // Copied before the second run replaces the session's result.
        const std::string text = vocrit_full_text(l.session);
        const auto toks = tokens_of(l.session);
        ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
        EXPECT_EQ(vocrit_full_text(l.session), text);
        EXPECT_EQ(tokens_of(l.session), toks);
        // Whatever a variant decodes, a probability stays within 0 to 1 and a token does not end
        // before it starts. Equal times are allowed, since a duration may be zero.
        for (const Token & t : toks) {
            EXPECT_GE(t.p, 0.0f);
            EXPECT_LE(t.p, 1.0f);
            EXPECT_LE(t.t0, t.t1);
        }
    }
}

TEST_F(ParakeetRun, TimestampRequests) {
    TinyParakeet m;
    m.script_hello_world();
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = two_tones(16000);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.timestamps = VOCRIT_TIMESTAMPS_WORD;
    ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_OK);
    // The returned kind tells the caller which lists are filled: a word request withholds the
    // tokens and keeps both words.
    EXPECT_EQ(vocrit_returned_timestamp_kind(l.session), VOCRIT_TIMESTAMPS_WORD);
    EXPECT_EQ(vocrit_n_tokens(l.session), 0);
    EXPECT_EQ(vocrit_n_words(l.session), 2);
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    ASSERT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_OK);
    // The second run on this session replaces the first one's two words with none, while the text
    // is still there.
    EXPECT_EQ(vocrit_n_words(l.session), 0);
    EXPECT_STREQ(vocrit_full_text(l.session), "hello world");
}

TEST_F(ParakeetRun, PromptLanguage) {
    TinyParakeet m;
    m.prompt = true;
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = two_tones(8000);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "de-DE";
    // The fixture's prompt dictionary knows this locale. The run is made before the log capture
    // starts, so the captured lines belong to the refused language alone.
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_OK);
    LogCapture log;
    p.language = "xx-XX";
    // An unknown language is an error with its own status. It does not quietly use the automatic
    // prompt, which would transcribe under the wrong locale.
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("parakeet run: language \"xx-XX\" not in prompt dictionary"));
    // Holds as soon as either count is zero, so the refused run must not leave the tokens of the
    // earlier run readable together with a batch result.
    EXPECT_FALSE(vocrit_batch_n_results(l.session) > 0 && vocrit_n_tokens(l.session) > 0);
}

TEST_F(ParakeetRun, AbortBeforeTheEncoder) {
    TinyParakeet m;
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    // Says stop from the very first poll. The abort then has to be visible twice, in the returned
    // status and in vocrit_was_aborted.
    vocrit_set_abort_callback(l.session, [](void *) { return true; }, nullptr);
    const auto pcm = two_tones(8000);
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(vocrit_was_aborted(l.session));
}

// A long request's one encoder pass asks the abort callback while it computes (a host's cancel
// button does not wait for the pass to end): the run's own poll at its start says go on, the
// next one, from inside the pass, says stop.
TEST_F(ParakeetRun, AbortDuringALongEncoderPass) {
    TinyParakeet m;
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    int calls = 0;
    // The counter is raised before the comparison: the first poll sees 1 and continues, the second
    // sees 2 and stops. Later polls would stop as well.
    vocrit_set_abort_callback(l.session, [](void * u) { return ++*static_cast<int *>(u) > 1; }, &calls);
    // Five minutes, or 4.8 million samples, keep the encoder busy long enough for a poll to fall
    // inside the pass.
    const auto pcm = two_tones(300 * 16000);
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(vocrit_was_aborted(l.session));
    EXPECT_GE(calls, 2);
    EXPECT_EQ(vocrit_n_tokens(l.session), 0);

    // The next run on the session is not stopped by the last one's abort.
    calls = -1000;
    const auto short_pcm = two_tones(16000);
    EXPECT_EQ(vocrit_run(l.session, short_pcm.data(), static_cast<int>(short_pcm.size()), nullptr), VOCRIT_OK);
    EXPECT_FALSE(vocrit_was_aborted(l.session));
}

// A request whose compute buffers the process cannot have (here a host said to have 128 MiB) is
// refused before they are touched, with 7 and a line that says what it needs, what there is and
// what would fit; the lengths that fit still run, the same as before.
TEST_F(ParakeetRun, ARequestTooLongForTheMemoryThereIsIsRefused) {
    struct Case {
        int seconds;
        vocrit_status want;
    };
    const Case cases[] = {{60, VOCRIT_OK}, {120, VOCRIT_OK}, {300, VOCRIT_ERR_OUT_OF_MEMORY}};
    TinyParakeet m;
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    // Taken before the limit is set, so that the 60 s run under the limit can be compared with an
    // unrestricted one.
    const auto reference = two_tones(60 * 16000);
    ASSERT_EQ(vocrit_run(l.session, reference.data(), static_cast<int>(reference.size()), nullptr), VOCRIT_OK);
    const auto reference_tokens = tokens_of(l.session);

    // Sets the limit for the whole process through the environment and removes it in the
    // destructor, so leaving the test early does not carry the limit into later tests. 128 << 20
    // is 134217728 bytes, the 128 MiB quoted in the log line.
    struct SaidAvailable {
        SaidAvailable() { setenv("VOCRIT_TEST_MEMORY_AVAILABLE", std::to_string(128 << 20).c_str(), 1); }
        ~SaidAvailable() { unsetenv("VOCRIT_TEST_MEMORY_AVAILABLE"); }
    };
    // Held by pointer so that the limit can be lifted in the middle of the test, before the last
    // run.
    auto said = std::make_unique<SaidAvailable>();
    for (const Case & c : cases) {
        SCOPED_TRACE(c.seconds);
        // A fresh capture for each length, so a message from one case cannot satisfy or spoil the
        // check of another.
        LogCapture log;
        const auto pcm = two_tones(static_cast<size_t>(c.seconds) * 16000);
        EXPECT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), c.want);
        if (c.want == VOCRIT_OK) {
            EXPECT_FALSE(log.contains("out of memory"));
            if (c.seconds == 60) EXPECT_EQ(tokens_of(l.session), reference_tokens);
        } else {
            EXPECT_TRUE(log.contains("out of memory: this request needs", VOCRIT_LOG_ERROR));
            EXPECT_TRUE(log.contains("this process can have 128 MiB (the host's available memory); send shorter requests"));
            // The 120 s run just before succeeded on this session; its tokens must not be mistaken
            // for those of the refused request.
            EXPECT_EQ(vocrit_n_tokens(l.session), 0);
        }
    }
    // With the limit gone the same 300 s go through, which shows that the limit caused the refusal
    // and that the session survived it.
    said.reset();
    const auto pcm = two_tones(300 * 16000);
    EXPECT_EQ(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
}

// Padded batches (with length masks) decode each utterance over its own frames only.
TEST_F(ParakeetRun, BatchEqualsSingleRuns) {
    for (const char * head : {"tdt", "ctc"}) {
        SCOPED_TRACE(head);
        TinyParakeet m;
        m.head = head;
        Loaded l(m, file(std::string(head) + ".gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        const std::vector<std::vector<float>> utts = {two_tones(16000, 1), two_tones(7000, 2), two_tones(11200, 3)};
        std::vector<std::vector<Token>> single;
        std::vector<std::string> texts;
        // The single runs come first and are copied out, since each run replaces the session's
        // result. They are the reference for the batch.
        for (const auto & u : utts) {
            ASSERT_EQ(vocrit_run(l.session, u.data(), static_cast<int>(u.size()), nullptr), VOCRIT_OK);
            single.push_back(tokens_of(l.session));
            texts.push_back(vocrit_full_text(l.session));
        }
        const float * ptrs[3] = {utts[0].data(), utts[1].data(), utts[2].data()};
        // Must match the lengths of the utterances above. They differ on purpose: the two shorter
        // ones have to be padded to 16000, and padding that leaked into decoding would change
        // their tokens or times.
        const int counts[3] = {16000, 7000, 11200};
        ASSERT_EQ(vocrit_run_batch(l.session, ptrs, counts, 3, nullptr), VOCRIT_OK);
        ASSERT_EQ(vocrit_batch_n_results(l.session), 3);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(vocrit_batch_status(l.session, i), VOCRIT_OK);
            EXPECT_EQ(vocrit_batch_full_text(l.session, i), texts[static_cast<size_t>(i)]);
            const auto batched = tokens_of(l.session, i);
            // Fatal on a mismatch, because the loop below indexes both lists with the same k and
            // needs them to be equally long.
            ASSERT_EQ(batched, single[static_cast<size_t>(i)]);
            for (size_t k = 0; k < batched.size(); ++k) {
                // Padding and batching may change the floating-point arithmetic slightly, so
                // confidences need only agree to 1e-4, while ids and times must be equal.
                EXPECT_NEAR(batched[k].p, single[static_cast<size_t>(i)][k].p, 1e-4f);
            }
        }
    }
}

TEST_F(ParakeetRun, BatchWithAnUnusableUtteranceFallsBackToSerialRuns) {
    TinyParakeet m;
    m.script_hello_world();
    Loaded l(m, file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto a = two_tones(16000, 1);
    const auto b = two_tones(9000, 2);
    // The middle utterance has a null pointer with a count of 5. It fails alone with an
    // invalid-argument status and an empty text; the call as a whole still returns VOCRIT_OK, and
    // the utterances on both sides keep their results and their positions.
    const float * ptrs[3] = {a.data(), nullptr, b.data()};
    const int counts[3] = {16000, 5, 9000};
    ASSERT_EQ(vocrit_run_batch(l.session, ptrs, counts, 3, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(l.session), 3);
    EXPECT_EQ(vocrit_batch_status(l.session, 0), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(l.session, 1), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_status(l.session, 2), VOCRIT_OK);
    EXPECT_STREQ(vocrit_batch_full_text(l.session, 0), "hello world");
    EXPECT_STREQ(vocrit_batch_full_text(l.session, 1), "");
    EXPECT_STREQ(vocrit_batch_full_text(l.session, 2), "hello world");
}

TEST_F(ParakeetRun, RejectedFilesLeaveNoModel) {
    struct Case {
        const char * what;
        std::function<void(TinyParakeet &)> setup;
        vocrit_status status;
        const char * line;
    };
    // All five cases return the same status, so the log line is what proves that a file was
    // refused for the intended reason. In the first one 16 is not a multiple of 3; each of the
    // others spoils one tensor, key or setting of a model that would otherwise load.
    const Case cases[] = {
        {"key rule", [](TinyParakeet & m) { m.n_heads = 3; }, VOCRIT_ERR_GGUF_LOAD,
         "parakeet: encoder d_model (16) not divisible by n_heads (3)"},
        {"catalogue", [](TinyParakeet & m) { m.omit_tensor("joint.pred.bias"); }, VOCRIT_ERR_GGUF_LOAD,
         "parakeet: missing tensor \"joint.pred.bias\""},
        {"negative running variance",
         [](TinyParakeet & m) {
             // Sixteen values of which only the first is negative, so the message has to name the
             // exact element, [0].
             std::vector<float> v(16, 1.0f);
             v[0] = -1.0f;
             m.set_values("enc.blocks.1.conv.bn.running_var", v);
         },
         VOCRIT_ERR_GGUF_LOAD, "enc.blocks.1.conv.bn.running_var[0]"},
        {"more Mel bands than the front-end frames",
         [](TinyParakeet & m) { m.num_mels = 4096; }, VOCRIT_ERR_GGUF_LOAD, "parakeet: unusable Mel front-end"},
        {"no vocabulary", [](TinyParakeet & m) { m.omit_key("tokenizer.ggml.tokens"); }, VOCRIT_ERR_GGUF_LOAD,
         "parakeet: tokenizer load failed"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TinyParakeet m;
        c.setup(m);
        // Written before the capture starts, so the log holds only what opening the file says.
        const std::string path = m.write(file("bad.gguf"));
        LogCapture log;
        vocrit_session * s = nullptr;
        EXPECT_EQ(vocrit_open(path.c_str(), nullptr, nullptr, &s), c.status);
        // After a failure the caller gets no session, hence nothing to close.
        EXPECT_EQ(s, nullptr);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST(ParakeetHooks, SessionOnlyForParakeetModels) {
    vocrit_model other;
    // A made-up non-null address that is never dereferenced. It is there so that init_context can
    // be seen to reset the output to null when it refuses a model of another type.
    vocrit_session * s = reinterpret_cast<vocrit_session *>(1);
    EXPECT_EQ(init_context(&other, nullptr, &s), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
    // These call the architecture's hooks directly, without the public interface in front, so the
    // hooks themselves have to reject null sessions.
    EXPECT_EQ(run(nullptr, nullptr, 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(run_batch(nullptr, nullptr, nullptr, 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(arch.run_validate, nullptr);
    // The streaming hook is present in the table whatever a given model supports; whether a model
    // can stream is told by its capabilities.
    EXPECT_NE(arch.stream_begin, nullptr);
    EXPECT_EQ(stream_begin(nullptr, nullptr, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_STREQ(arch.name, "parakeet");
}

}  // namespace
}  // namespace vocrit::parakeet

namespace vocrit::parakeet {
namespace {

// Inputs shorter than one encoder frame still come back with a status, not an abort.
TEST_F(ParakeetRun, VeryShortInputs) {
    for (const char * style : {"regular", "chunked_limited"}) {
        SCOPED_TRACE(style);
        TinyParakeet m;
        m.att_style = style;
        m.att_left = 4;
        m.att_right = 1;
        Loaded l(m, file("short.gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        // Encoder frames are 80 ms, or 1280 samples at 16 kHz: the first three lengths fall short
        // of one frame and 1300 is just past it.
        for (int n : {1, 100, 400, 1300}) {
            SCOPED_TRACE(n);
            const auto pcm = two_tones(static_cast<size_t>(n));
            const vocrit_status st = vocrit_run(l.session, pcm.data(), n, nullptr);
            // Several outcomes are acceptable for so little audio; what counts is that the call
            // returns one of them.
            EXPECT_TRUE(st == VOCRIT_OK || st == VOCRIT_ERR_INVALID_ARG || st == VOCRIT_ERR_GGUF_LOAD) << st;
            const float * ptrs[2] = {pcm.data(), pcm.data()};
            // The second utterance reuses the same buffer with a shorter count that is never zero
            // and never more than n: 1, 51, 201 and 651 for the four lengths.
            const int counts[2] = {n, n / 2 + 1};
            // The batch call itself must succeed for each length; what became of the single
            // utterances is not checked here.
            EXPECT_EQ(vocrit_run_batch(l.session, ptrs, counts, 2, nullptr), VOCRIT_OK);
        }
    }
}

// Biased layer-normed blocks at 96 layers: nodes and leaves each fit the 8192 of the graph,
// but not both at once in the scheduler, whose assertion used to abort the run.
TEST_F(ParakeetRun, AGraphTooBigForTheSchedulerFailsTheRun) {
    TinyParakeet m;
    m.use_bias = true;
    m.conv_norm = "layer_norm";
    m.n_layers = 96;
    Loaded l(m, file("deep.gguf"));
    // Loading such a deep model works; the limit only shows when a run builds its graph.
    ASSERT_EQ(l.status, VOCRIT_OK);
    LogCapture log;
    // Half a second is enough, since the graph grows with the number of layers and 96 of them
    // exceed the limit.
    const auto pcm = two_tones(8000);
    // Any failing status will do; the log line below pins the reason.
    EXPECT_NE(vocrit_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    EXPECT_TRUE(log.contains("more than its 8192"));
}

}  // namespace
}  // namespace vocrit::parakeet
