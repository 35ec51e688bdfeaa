// The streaming interface: state machine, begin checks, text policies and revisions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace vocrit::testing {
namespace {

// Drives the C streaming functions against a scripted fake model and checks status, state, texts
// and update fields after the calls. Tests queue steps in model.feed_steps; a feed plays the next
// one, and finalize plays model.final_step when has_final_step is set. texts_of then reads the
// session back as full text, committed part and tentative rest. Within a test that uses the
// fixture's session, agreement history, revision and state carry over from feed to feed until a
// reset. StateTransitionTable and BeginChecks build a fresh model and session per row instead, so
// one row cannot affect the next.
uint64_t bit(int b) { return uint64_t{1} << b; }

// Sets just the text and leaves the other fields at their defaults. Tests then add a status, an
// exception, token or word counts, or hook flags to the returned step.
StreamStep step(const std::string & text) {
    StreamStep s;
    s.text = text;
    return s;
}

// Owned copies of what vocrit_stream_get_text reports, so they can still be compared after later
// calls have changed the session. stable_len counts bytes of text, not characters.
struct Texts {
    std::string text, committed, tentative;
    uint64_t stable_len = 0;
};

// Uses EXPECT rather than ASSERT because the function returns a value, and a fatal gtest assertion
// compiles only in a void function. A failed call is therefore reported and the test goes on.
Texts texts_of(const vocrit_session * s) {
    vocrit_stream_text t;
    vocrit_stream_text_init(&t);
    EXPECT_EQ(vocrit_stream_get_text(s, &t), VOCRIT_OK);
    Texts r;
    // Copied by pointer and length, so the reported lengths are tested along with the bytes: a
    // wrong text_len shows up as a wrong string.
    r.text.assign(t.text, t.text_len);
    r.committed.assign(t.committed, t.committed_len);
    r.tentative.assign(t.tentative, t.tentative_len);
    r.stable_len = t.stable_len;
    return r;
}

// Adds short forms for the two calls that nearly all tests repeat. A test must call begin before
// feed or play, since feeding an idle session is refused with VOCRIT_ERR_INVALID_ARG.
class Stream : public SessionTest {
protected:
    // Begins a stream with the given policy and depth (24-byte stream parameters).
    vocrit_status begin(int32_t policy = 0, int32_t depth = 0) {
        // The init call fills in the struct size and defaults, so the policy and the depth are the
        // two values that differ from a plain begin.
        vocrit_stream_params sp;
        vocrit_stream_params_init(&sp);
        sp.text_policy = policy;
        sp.agreement_depth = depth;
        return vocrit_stream_begin(session, nullptr, &sp);
    }
    // The recognised text comes from the script and not from the samples, so 160 samples serve for
    // any step. They still have to be finite and more than zero, or the feed is refused before it
    // reaches the hook.
    vocrit_status feed(vocrit_stream_update * u = nullptr) { return vocrit_stream_feed(session, audio.data(), 160, u); }
    // Plays the texts one feed each and returns (committed, tentative) after every feed.
    std::vector<std::pair<std::string, std::string>> play(const std::vector<std::string> & hyps) {
        // Rewinds the script but not the session. A second play within one stream therefore
        // continues it, and hypotheses from the first play still count towards agreement.
        model.feed_steps.clear();
        model.feeds_played = 0;
        for (const std::string & h : hyps) {
            model.feed_steps.push_back(step(h));
        }
        std::vector<std::pair<std::string, std::string>> out;
        for (size_t i = 0; i < hyps.size(); ++i) {
            EXPECT_EQ(feed(), VOCRIT_OK);
            // Read after each feed and not once at the end, because the tests check how the split
            // between committed and tentative text moves.
            const Texts t = texts_of(session);
            out.emplace_back(t.committed, t.tentative);
        }
        return out;
    }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One row is one call made from one state. A call refused for its state returns
// VOCRIT_ERR_INVALID_ARG and leaves the state as it was, while an error raised inside a hook moves
// the session to failed.
TEST_F(Stream, StateTransitionTable) {
    enum Call { begin_call, feed_call, finalize_call, reset_call, run_call };
    struct Row {
        const char * what;
        int32_t from;
        Call call;
        std::function<void(FakeModel &)> script;
        vocrit_status status;
        int32_t to;
        int32_t last_status;  // checked when the row ends in "failed"
    };
    auto nothing = [](FakeModel &) {};
    // A status returned by the begin hook has to reach the caller unchanged and leave the session
    // failed, not idle.
    auto begin_fails = [](FakeModel & m) {
        m.on_stream_begin = [](FakeSession &, const vocrit_run_params &, const vocrit_stream_params &) {
            return VOCRIT_ERR_BACKEND;
        };
    };
    // A bad_alloc thrown by a hook must come out as VOCRIT_ERR_OUT_OF_MEMORY. The runtime and
    // unknown exceptions scripted further down come out as VOCRIT_ERR_BACKEND.
    auto begin_throws = [](FakeModel & m) {
        m.on_stream_begin = [](FakeSession &, const vocrit_run_params &, const vocrit_stream_params &) {
            throw_if(Throw::bad_alloc);
            // Not reached once throw_if has thrown, but it gives the lambda the status return type
            // that the hook needs; without it the lambda would return void.
            return VOCRIT_OK;
        };
    };
    auto feed_fails = [](FakeModel & m) {
        StreamStep s = step("x");
        // Differs from the codes that exceptions are mapped to, so the row shows that the hook's
        // own status is passed on rather than replaced.
        s.status = VOCRIT_ERR_AUDIO_TOO_LONG;
        m.feed_steps = {s};
    };
    auto feed_throws = [](FakeModel & m) {
        StreamStep s = step("x");
        s.thrown = Throw::runtime;
        m.feed_steps = {s};
    };
    auto feed_runs_out = [](FakeModel & m) {
        StreamStep s = step("x");
        s.thrown = Throw::bad_alloc;
        m.feed_steps = {s};
    };
    // finalize plays final_step only when has_final_step is set, so the flag has to go with the
    // step or the scripted error would not occur.
    auto final_fails = [](FakeModel & m) {
        m.final_step = step("x");
        m.final_step.status = VOCRIT_ERR_OUTPUT_TRUNCATED;
        m.has_final_step = true;
    };
    auto final_throws = [](FakeModel & m) {
        m.final_step = step("x");
        m.final_step.thrown = Throw::unknown;
        m.has_final_step = true;
    };
    const int32_t idle = k_stream_idle, streaming = k_stream_streaming, finalized = k_stream_finalized,
                  failed = k_stream_failed;
    // Begin is accepted from idle, finalized and failed, so no reset is needed between streams. An
    // offline run from finalized or failed also succeeds and leaves the session idle, whereas a
    // running stream refuses both calls and goes on.
    const std::vector<Row> rows = {
        {"begin from idle", idle, begin_call, nothing, VOCRIT_OK, streaming, 0},
        {"begin from finalized", finalized, begin_call, nothing, VOCRIT_OK, streaming, 0},
        {"begin from failed", failed, begin_call, nothing, VOCRIT_OK, streaming, 0},
        {"begin fails in the hook", idle, begin_call, begin_fails, VOCRIT_ERR_BACKEND, failed, VOCRIT_ERR_BACKEND},
        {"begin throws in the hook", finalized, begin_call, begin_throws, VOCRIT_ERR_OUT_OF_MEMORY, failed,
         VOCRIT_ERR_OUT_OF_MEMORY},
        {"begin while streaming", streaming, begin_call, nothing, VOCRIT_ERR_INVALID_ARG, streaming, 0},
        {"feed", streaming, feed_call, nothing, VOCRIT_OK, streaming, 0},
        {"feed fails", streaming, feed_call, feed_fails, VOCRIT_ERR_AUDIO_TOO_LONG, failed, VOCRIT_ERR_AUDIO_TOO_LONG},
        {"feed throws", streaming, feed_call, feed_throws, VOCRIT_ERR_BACKEND, failed, VOCRIT_ERR_BACKEND},
        {"feed runs out of memory", streaming, feed_call, feed_runs_out, VOCRIT_ERR_OUT_OF_MEMORY, failed,
         VOCRIT_ERR_OUT_OF_MEMORY},
        {"finalize", streaming, finalize_call, nothing, VOCRIT_OK, finalized, 0},
        {"finalize fails", streaming, finalize_call, final_fails, VOCRIT_ERR_OUTPUT_TRUNCATED, failed,
         VOCRIT_ERR_OUTPUT_TRUNCATED},
        {"finalize throws", streaming, finalize_call, final_throws, VOCRIT_ERR_BACKEND, failed, VOCRIT_ERR_BACKEND},
        {"feed when idle", idle, feed_call, nothing, VOCRIT_ERR_INVALID_ARG, idle, 0},
        {"feed when finalized", finalized, feed_call, nothing, VOCRIT_ERR_INVALID_ARG, finalized, 0},
        {"feed when failed", failed, feed_call, nothing, VOCRIT_ERR_INVALID_ARG, failed, 0},
        {"finalize when idle", idle, finalize_call, nothing, VOCRIT_ERR_INVALID_ARG, idle, 0},
        {"finalize when failed", failed, finalize_call, nothing, VOCRIT_ERR_INVALID_ARG, failed, 0},
        {"reset when streaming", streaming, reset_call, nothing, VOCRIT_OK, idle, 0},
        {"reset when failed", failed, reset_call, nothing, VOCRIT_OK, idle, 0},
        {"run when finalized", finalized, run_call, nothing, VOCRIT_OK, idle, 0},
        {"run when failed", failed, run_call, nothing, VOCRIT_OK, idle, 0},
        {"run while streaming", streaming, run_call, nothing, VOCRIT_ERR_INVALID_ARG, streaming, 0},
    };
    // Model and session are new for each row. The model is declared first and the session is freed
    // at the end of the loop body, so the session does not outlive the model it refers to.
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        FakeModel m;
        vocrit_session * s = nullptr;
        ASSERT_EQ(vocrit_session_init(&m, nullptr, &s), VOCRIT_OK);
        // A streaming session is made by a real begin, so the feed, finalize and reset that follow
        // find whatever begin sets up. The other states are written straight into the field.
        if (r.from == streaming) {
            ASSERT_EQ(vocrit_stream_begin(s, nullptr, nullptr), VOCRIT_OK);
        } else {
            s->stream_state = r.from;
        }
        // Applied after the session has reached its starting state, so a scripted failure can hit
        // just the call under test.
        r.script(m);
        LogCapture log;
        vocrit_status st = VOCRIT_OK;
        switch (r.call) {
            case begin_call: st = vocrit_stream_begin(s, nullptr, nullptr); break;
            case feed_call: st = vocrit_stream_feed(s, audio.data(), 160, nullptr); break;
            case finalize_call: st = vocrit_stream_finalize(s, nullptr); break;
            case reset_call: vocrit_stream_reset(s); break;
            case run_call: st = vocrit_run(s, audio.data(), 160, nullptr); break;
        }
        EXPECT_EQ(st, r.status);
        EXPECT_EQ(vocrit_stream_get_state(s), r.to);
        // Rows that start out failed had that state written by hand, without a failing call to
        // record a status. The last status is compared only where this call caused the failure.
        if (r.to == failed && r.from != failed) {
            EXPECT_EQ(vocrit_stream_last_status(s), r.last_status);
        }
        vocrit_session_free(s);
    }
}

// Bad arguments have to be found before begin changes anything. Each row spoils one valid setup,
// then checks that the begin hook was not called, the session is still idle and the result of an
// earlier run is still there.
TEST_F(Stream, BeginChecks) {
    // Both extensions are static so that the lambdas can take their addresses without a capture.
    // The first declares 12 bytes, less than the 16-byte header itself; the second is well formed
    // but of a kind the fake does not accept by default.
    static const vocrit_ext_header short_ext = {12, VOCRIT_EXT_KIND('P', 'K', 'S', 'T'), 0};
    static const vocrit_ext_header ext = {16, VOCRIT_EXT_KIND('P', 'K', 'S', 'T'), 0};
    struct Row {
        const char * what;
        std::function<void(FakeModel &, Arch &, vocrit_run_params &, vocrit_stream_params &)> setup;
        vocrit_status status;
        // Text that the log must contain, or null where the row does not pin a message. The
        // shorter entries match just the start of the message.
        const char * log;
    };
    const std::vector<Row> rows = {
        {"run params below 68 bytes",
         [](FakeModel &, Arch &, vocrit_run_params & p, vocrit_stream_params &) { p.struct_size = 60; },
         VOCRIT_ERR_STRUCT_SIZE, nullptr},
        {"stream params below 16 bytes",
         [](FakeModel &, Arch &, vocrit_run_params &, vocrit_stream_params & sp) { sp.struct_size = 15; },
         VOCRIT_ERR_STRUCT_SIZE, nullptr},
        {"text policy 3", [](FakeModel &, Arch &, vocrit_run_params &, vocrit_stream_params & sp) { sp.text_policy = 3; },
         VOCRIT_ERR_INVALID_ARG,
         "vocrit_stream_begin: text_policy 3 is invalid; use 0 or 2 (the architecture's commit strategy) or 1 "
         "(commit nothing until vocrit_stream_finalize)"},
        {"text policy 99",
         [](FakeModel &, Arch &, vocrit_run_params &, vocrit_stream_params & sp) { sp.text_policy = 99; },
         VOCRIT_ERR_INVALID_ARG, "vocrit_stream_begin: text_policy 99 is invalid; use 0 or 2"},
        {"negative text policy",
         [](FakeModel &, Arch &, vocrit_run_params &, vocrit_stream_params & sp) { sp.text_policy = -1; },
         VOCRIT_ERR_INVALID_ARG, "vocrit_stream_begin: text_policy -1 is invalid; use 0 or 2"},
        {"agreement depth 33",
         [](FakeModel &, Arch &, vocrit_run_params &, vocrit_stream_params & sp) { sp.agreement_depth = 33; },
         VOCRIT_ERR_INVALID_ARG,
         "vocrit_stream_begin: agreement_depth 33 is invalid; use 1 to 32 hypotheses, or 0 for the default of 3"},
        {"no streaming capability",
         [](FakeModel & m, Arch &, vocrit_run_params &, vocrit_stream_params &) { m.caps.streaming = false; },
         VOCRIT_ERR_NOT_IMPLEMENTED, nullptr},
        {"record without a feed hook",
         [](FakeModel &, Arch & a, vocrit_run_params &, vocrit_stream_params &) { a.stream_feed = nullptr; },
         VOCRIT_ERR_NOT_IMPLEMENTED, nullptr},
        {"language not listed",
         [](FakeModel & m, Arch &, vocrit_run_params & p, vocrit_stream_params &) {
             // Two errors at once: "de" is not in the list, and translation is refused for
             // streams. The expected status is the language error, which fixes the order of the
             // two checks.
             m.set_languages({"en"});
             p.language = "de";
             p.task = VOCRIT_TASK_TRANSLATE;
         },
         VOCRIT_ERR_UNSUPPORTED_LANGUAGE, nullptr},
        {"translation", [](FakeModel &, Arch &, vocrit_run_params & p, vocrit_stream_params &) { p.task = 1; },
         VOCRIT_ERR_UNSUPPORTED_TASK, nullptr},
        {"instruction",
         [](FakeModel & m, Arch &, vocrit_run_params & p, vocrit_stream_params &) {
             // The feature is switched on so that the refusal comes from streaming and not from a
             // model that lacks instructions.
             m.features |= bit(VOCRIT_FEATURE_INSTRUCT);
             p.task = VOCRIT_TASK_INSTRUCT;
             p.prompt = "summarise";
         },
         VOCRIT_ERR_UNSUPPORTED_TASK, nullptr},
        {"prefix",
         [](FakeModel & m, Arch &, vocrit_run_params & p, vocrit_stream_params &) {
             // Without this feature the prefix would be dropped as unsupported and not refused,
             // and the row would test nothing.
             m.features |= bit(VOCRIT_FEATURE_TRANSCRIPT_PREFIX);
             p.prefix = "so";
         },
         VOCRIT_ERR_INVALID_ARG, "vocrit_stream_begin: a transcript prefix is not accepted for streaming"},
        {"extension shorter than its header",
         [](FakeModel &, Arch &, vocrit_run_params &, vocrit_stream_params & sp) { sp.ext = &short_ext; },
         VOCRIT_ERR_STRUCT_SIZE, nullptr},
        {"extension kind not taken",
         [](FakeModel &, Arch &, vocrit_run_params &, vocrit_stream_params & sp) { sp.ext = &ext; },
         VOCRIT_ERR_INVALID_ARG, nullptr},
        {"architecture refuses the stream",
         [](FakeModel & m, Arch &, vocrit_run_params &, vocrit_stream_params &) {
             // The architecture's own status is returned as it is, and at this point the begin
             // hook has still not run.
             m.on_stream_validate = [](const vocrit_session &, const vocrit_run_params &,
                                       const vocrit_stream_params &) { return VOCRIT_ERR_SAMPLE_RATE; };
         },
         VOCRIT_ERR_SAMPLE_RATE, nullptr},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        // A private copy of the architecture record per row, because one row clears its feed hook
        // and must not spoil the others.
        Arch record = fake_arch_named("fake");
        FakeModel m(&record);
        vocrit_session * s = nullptr;
        ASSERT_EQ(vocrit_session_init(&m, nullptr, &s), VOCRIT_OK);
        // Leaves "hello world" in the session. The check on the full text below would prove
        // nothing if there were no earlier result to lose.
        ASSERT_EQ(vocrit_run(s, audio.data(), 100, nullptr), VOCRIT_OK);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        vocrit_stream_params sp;
        vocrit_stream_params_init(&sp);
        r.setup(m, record, p, sp);
        LogCapture log;
        EXPECT_EQ(vocrit_stream_begin(s, &p, &sp), r.status);
        if (r.log != nullptr) {
            EXPECT_TRUE(log.contains(r.log));
        }
        EXPECT_EQ(m.count("stream_begin"), 0);
        EXPECT_EQ(vocrit_stream_get_state(s), k_stream_idle);
        EXPECT_STREQ(vocrit_full_text(s), "hello world");  // nothing was cleared
        vocrit_session_free(s);
    }
    EXPECT_EQ(vocrit_stream_begin(nullptr, nullptr, nullptr), VOCRIT_ERR_INVALID_ARG);
}

// A caller built against a shorter struct passes a smaller struct_size, and fields beyond it must
// not be read. Size 16 ends before text_policy, and size 20 covers text_policy but not
// agreement_depth.
TEST_F(Stream, ShortStreamParamsReadOnlyWhatTheyCover) {
    vocrit_stream_params sp;
    // Fills both fields with 0x7f7f7f7f, far above the highest policy of 2 and the highest depth
    // of 32. If begin read either field despite the size, it would refuse the call.
    std::memset(&sp, 0x7f, sizeof sp);  // policy and depth bytes out of range
    sp.struct_size = 16;
    // The pointer lies within the first 16 bytes and is read, so the fill pattern must not stay in
    // it.
    sp.ext = nullptr;
    ASSERT_EQ(vocrit_stream_begin(session, nullptr, &sp), VOCRIT_OK);
    EXPECT_EQ(session->text_policy, 0);
    EXPECT_EQ(session->agreement_depth, 0);
    vocrit_stream_reset(session);
    sp.struct_size = 20;
    sp.text_policy = 1;
    // The depth still holds the fill pattern here, so success together with a stored depth of 0
    // shows that it was skipped.
    ASSERT_EQ(vocrit_stream_begin(session, nullptr, &sp), VOCRIT_OK);
    EXPECT_EQ(session->text_policy, 1);
    EXPECT_EQ(session->agreement_depth, 0);
}

// A stream outlasts the begin call, so the caller's strings cannot be relied on afterwards. The
// hook must see the session's copies of the texts.
TEST_F(Stream, BeginHandsTheHookTheSessionsCopies) {
    static const vocrit_ext_header ext = {24, VOCRIT_EXT_KIND('P', 'K', 'S', 'T'), 0};
    model.features = bit(VOCRIT_FEATURE_VOCABULARY) | bit(VOCRIT_FEATURE_CONTEXT_PROMPT);
    // Accepts the kind for the stream slot alone, so begin also has to ask about the right slot.
    model.on_accepts_ext_kind = [](vocrit_ext_slot slot, uint32_t kind) {
        return slot == VOCRIT_EXT_SLOT_STREAM && kind == VOCRIT_EXT_KIND('P', 'K', 'S', 'T');
    };
    std::string language = "en";
    std::string term = "Zindle";
    // The empty term in the middle is dropped, so the hook sees two terms although n_vocabulary is
    // 3.
    const char * terms[] = {term.c_str(), "", "vocrit"};
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = language.c_str();
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    p.prompt = "before";
    vocrit_stream_params sp;
    vocrit_stream_params_init(&sp);
    sp.ext = &ext;
    ASSERT_EQ(vocrit_stream_begin(session, &p, &sp), VOCRIT_OK);
    const vocrit_run_params & seen = model.last_run_params;
    // Compares addresses: a different pointer with equal text shows that the language was copied.
    EXPECT_NE(seen.language, language.c_str());
    EXPECT_STREQ(seen.language, "en");
    EXPECT_EQ(seen.target_language, nullptr);
    EXPECT_STREQ(seen.prompt, "before");
    EXPECT_EQ(seen.prefix, nullptr);
    EXPECT_EQ(model.last_vocabulary, (std::vector<std::string>{"Zindle", "vocrit"}));
    // The term array belongs to the session too, not just the strings it points to.
    EXPECT_EQ(seen.vocabulary, session->stream_term_ptrs.data());
    // The extension is the exception: the hook receives the caller's own pointer.
    EXPECT_EQ(model.last_stream_params.ext, &ext);
    EXPECT_EQ(model.count("stream_validate"), 1);
}

// Depth 0 stands for three hypotheses, so nothing is committed after the first two feeds. The
// third commits what all three share, cut back to a whole UTF-8 character.
TEST_F(Stream, AgreementDepthDefault) {
    ASSERT_EQ(begin(0, 0), VOCRIT_OK);
    // "é" and "è" share their first byte: the common prefix is cut back to "caf".
    const Pairs got = play({"caf\xC3\xA9", "caf\xC3\xA8 au", "caf\xC3\xA9 au lait", "caf\xC3\xA9 au lait!"});
    const Pairs want = {
        {"", "caf\xC3\xA9"},
        {"", "caf\xC3\xA8 au"},
        {"caf", "\xC3\xA9 au lait"},
        {"caf", "\xC3\xA9 au lait!"},  // oldest "café au" disagrees with "cafè au" at byte 3
    };
    EXPECT_EQ(got, want);
    // Once the history agrees, the committed part grows.
    const Pairs more = play({"caf\xC3\xA9 au lait!!"});
    EXPECT_EQ(more[0].first, "caf\xC3\xA9 au lait");
}

// At depth 1 a hypothesis agrees with itself and is committed at once. At depth 2 the last two are
// compared byte by byte, not by words: "one tw" and "one two" commit "one tw" and leave "o".
TEST_F(Stream, AgreementDepthOneAndTwo) {
    ASSERT_EQ(begin(0, 1), VOCRIT_OK);
    EXPECT_EQ(play({"one", "one two"}), (Pairs{{"one", ""}, {"one two", ""}}));
    vocrit_stream_reset(session);
    ASSERT_EQ(begin(2, 2), VOCRIT_OK);  // policy 2 behaves as 0
    EXPECT_EQ(play({"one tw", "one two", "one two three"}),
              (Pairs{{"", "one tw"}, {"one tw", "o"}, {"one two", " three"}}));
}

// After "hello there" (11 bytes) the shorter "help" and "help me" cannot shrink the committed
// text. The stable length is cut to 4 and then 7 bytes, the whole of the new text, which leaves
// nothing tentative.
TEST_F(Stream, CommittedTextIsNeverTakenBack) {
    ASSERT_EQ(begin(0, 1), VOCRIT_OK);
    const Pairs got = play({"hello there", "help", "help me"});
    // The stable point stays where the committed text ended (cut to this text's length).
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"hello there", ""}));
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"hello there", ""}));
    EXPECT_EQ(texts_of(session).text, "help me");
}

// With this architecture name the committed part follows the counts that the model reports, not
// agreement between hypotheses. That is why the first feed already commits "hello" although the
// default depth is 3.
TEST_F(Stream, ModelCommittedStrategy) {
    Arch record = fake_arch_named("parakeet");
    model.arch = &record;
    ASSERT_EQ(begin(), VOCRIT_OK);
    StreamStep a = step("hello world");
    a.tokens = {" hello", " world"};
    a.committed_tokens = 1;  // " hello" agrees with the text once its leading space goes
    StreamStep b = a;
    b.committed_tokens = 5;  // more than the result holds: all of them
    StreamStep c = step("hello world and more");
    c.n_words = 4;
    // Token counts are absent here, so word counts decide, and they count only when they cover the
    // whole result: 4 of 4 commits the full text, while 3 of 4 in the next step adds nothing.
    c.committed_words = 4;  // every word committed, no token counts
    StreamStep d = step("hello world and more!");
    d.n_words = 4;
    d.committed_words = 3;  // not every word: nothing new
    model.feed_steps = {a, b, c, d};
    const Pairs want = {{"hello", " world"},
                        {"hello world", ""},
                        {"hello world and more", ""},
                        {"hello world and more", "!"}};
    for (const auto & w : want) {
        ASSERT_EQ(feed(), VOCRIT_OK);
        const Texts t = texts_of(session);
        EXPECT_EQ(t.committed, w.first);
        EXPECT_EQ(t.tentative, w.second);
        // While the text still begins with the committed text, the stable length equals the
        // committed length.
        EXPECT_EQ(t.stable_len, w.first.size());
    }
}

// Policy 1 overrides the counts reported by the model: both steps claim committed tokens, yet
// text, token count and time stay at nothing committed until finalize.
TEST_F(Stream, CommitNothingPolicy) {
    Arch record = fake_arch_named("parakeet");
    model.arch = &record;
    ASSERT_EQ(begin(1, 0), VOCRIT_OK);
    StreamStep a = step("good");
    a.tokens = {"good"};
    a.committed_tokens = 1;
    StreamStep b = step("good day");
    b.tokens = {"good", " day"};
    b.committed_tokens = 2;
    model.feed_steps = {a, b};
    for (int i = 0; i < 2; ++i) {
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        ASSERT_EQ(feed(&u), VOCRIT_OK);
        EXPECT_EQ(u.committed_ms, 0);
        // New tentative text is a change in its own right, even though nothing was committed.
        EXPECT_TRUE(u.changed);
        EXPECT_EQ(vocrit_stream_n_committed_tokens(session), 0);
        EXPECT_EQ(texts_of(session).committed, "");
        EXPECT_EQ(texts_of(session).tentative, model.feed_steps[i].text);
    }
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    // No final step is scripted, so finalize commits the text of the last feed, "good day", 8
    // bytes.
    ASSERT_EQ(vocrit_stream_finalize(session, &u), VOCRIT_OK);
    EXPECT_TRUE(u.final);
    EXPECT_TRUE(u.committed_changed);
    const Texts t = texts_of(session);
    EXPECT_EQ(t.committed, "good day");
    EXPECT_EQ(t.tentative, "");
    EXPECT_EQ(t.stable_len, 8u);
    EXPECT_EQ(vocrit_stream_get_state(session), k_stream_finalized);
}

// The session compares texts, and the hook may also set the changed flag or raise the revision
// itself. However many of these apply to one feed, the revision goes up by one. Depth 1 makes new
// text show up as committed at once.
TEST_F(Stream, RevisionRisesByOnePerObservableChange) {
    ASSERT_EQ(begin(0, 1), VOCRIT_OK);
    StreamStep same = step("abc");
    StreamStep hook_flag = step("abc");
    hook_flag.hook_sets_changed = true;
    StreamStep hook_both = step("abcd");
    hook_both.hook_raises_revision = true;
    hook_both.hook_sets_changed = true;
    StreamStep hook_rev_only = step("abcd");
    hook_rev_only.hook_raises_revision = true;
    model.feed_steps = {step("abc"), same, hook_flag, hook_both, hook_rev_only};
    struct Want {
        bool changed;
        int32_t revision;
        bool committed_changed;
    };
    const Want want[] = {
        {true, 1, true},    // new text
        {false, 1, false},  // nothing changed: no bump
        {true, 2, false},   // only the hook saw a change: one bump
        {true, 3, true},    // both saw it: still one bump
        {true, 4, false},   // the hook bumped on its own
    };
    for (const Want & w : want) {
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        ASSERT_EQ(feed(&u), VOCRIT_OK);
        EXPECT_EQ(u.changed, w.changed);
        EXPECT_EQ(u.revision, w.revision);
        EXPECT_EQ(vocrit_stream_revision(session), w.revision);
        EXPECT_EQ(u.committed_changed, w.committed_changed);
        EXPECT_FALSE(u.final);
    }
    // Without an update struct a change still counts once.
    model.feed_steps.push_back(step("abcde"));
    ASSERT_EQ(feed(), VOCRIT_OK);
    EXPECT_EQ(vocrit_stream_revision(session), 5);
    // A finalize that changes nothing keeps the revision.
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    ASSERT_EQ(vocrit_stream_finalize(session, &u), VOCRIT_OK);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(u.revision, 5);
    EXPECT_TRUE(u.final);
}

// The final text does not start with the committed "hello". Committed text is kept even so, which
// means that committed plus tentative no longer spell the full text.
TEST_F(Stream, DivergedFinalText) {
    ASSERT_EQ(begin(0, 2), VOCRIT_OK);
    EXPECT_EQ(play({"hello", "hello there"}).back(), (std::pair<std::string, std::string>{"hello", " there"}));
    model.final_step = step("goodbye");
    model.has_final_step = true;
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    ASSERT_EQ(vocrit_stream_finalize(session, &u), VOCRIT_OK);
    const Texts t = texts_of(session);
    EXPECT_EQ(t.text, "goodbye");
    EXPECT_EQ(t.committed, "hello");
    EXPECT_EQ(t.tentative, "");
    // The whole of "goodbye" is stable, so the length is 7 and not the 5 bytes of "hello".
    EXPECT_EQ(t.stable_len, 7u);
    EXPECT_TRUE(u.changed);
    EXPECT_FALSE(u.committed_changed);
    // The tentative part went from " there" to empty, which counts as a change although nothing
    // was committed.
    EXPECT_TRUE(u.tentative_changed);
}

// The counterpart to a diverging end: "hello world" starts with the committed "hello", so the
// committed text grows to the full final text.
TEST_F(Stream, FinalTextExtendsTheCommittedText) {
    ASSERT_EQ(begin(0, 1), VOCRIT_OK);
    model.feed_steps = {step("hello")};
    ASSERT_EQ(feed(), VOCRIT_OK);
    model.final_step = step("hello world");
    model.has_final_step = true;
    ASSERT_EQ(vocrit_stream_finalize(session, nullptr), VOCRIT_OK);
    EXPECT_EQ(texts_of(session).committed, "hello world");
}

// The two flags sit at bytes 40 and 41. A size of 41 therefore covers the first but not the
// second, and 39 falls below the accepted minimum of 40.
TEST_F(Stream, UpdateStructSizes) {
    ASSERT_EQ(begin(0, 1), VOCRIT_OK);
    // Four steps for five rows, since the refused size does not reach the hook and uses up no
    // step.
    model.feed_steps = {step("a"), step("ab"), step("abc"), step("abcd")};
    struct Row {
        uint64_t size;
        vocrit_status status;
        bool committed_written, tentative_written;
    };
    const Row rows[] = {{39, VOCRIT_ERR_STRUCT_SIZE, false, false},
                        {40, VOCRIT_OK, false, false},
                        {41, VOCRIT_OK, true, false},
                        {48, VOCRIT_OK, true, true},
                        {64, VOCRIT_OK, true, true}};
    for (const Row & r : rows) {
        SCOPED_TRACE(r.size);
        unsigned char buf[64];
        // The fill value is neither 0 nor 1, so a flag byte that was written can be told from one
        // that was left alone.
        std::memset(buf, 0xCD, sizeof buf);
        auto * u = reinterpret_cast<vocrit_stream_update *>(buf);
        u->struct_size = r.size;
        const int feeds = model.count("stream_feed");
        EXPECT_EQ(feed(u), r.status);
        EXPECT_EQ(u->struct_size, r.size);
        if (r.status != VOCRIT_OK) {
            EXPECT_EQ(model.count("stream_feed"), feeds);
            EXPECT_EQ(buf[8], 0xCD);  // untouched
            EXPECT_EQ(vocrit_stream_get_state(session), k_stream_streaming);
            continue;
        }
        // Every feed commits more (depth 1) and leaves no tentative text.
        EXPECT_EQ(buf[40], r.committed_written ? 1 : 0xCD);
        EXPECT_EQ(buf[41], r.tentative_written ? 0 : 0xCD);
        // Holds for the size of 64 as well: a caller with a larger struct gets no writes past the
        // fields that the library knows.
        EXPECT_EQ(buf[48], 0xCD);  // beyond the declared size
    }
}

// Bad input is the caller's mistake and not a broken stream: the session stays in streaming and no
// hook runs, so a corrected feed can follow.
TEST_F(Stream, FeedRefusals) {
    ASSERT_EQ(begin(), VOCRIT_OK);
    std::vector<float> bad = {0.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(vocrit_stream_feed(session, bad.data(), 2, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_stream_feed(session, nullptr, 2, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_stream_feed(session, audio.data(), 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_stream_feed(nullptr, audio.data(), 1, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_stream_finalize(nullptr, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_stream_get_state(session), k_stream_streaming);
    EXPECT_EQ(model.count("stream_feed"), 0);
    // The offline paths are refused while streaming.
    const float * xs[] = {audio.data()};
    const int ns[] = {100};
    EXPECT_EQ(vocrit_run_batch(session, xs, ns, 1, nullptr), VOCRIT_ERR_INVALID_ARG);
}

// The final flag tells that finalize was called, not that it succeeded, so it is set although the
// hook returned an error.
TEST_F(Stream, FinalFlagAlsoWhenTheHookFails) {
    ASSERT_EQ(begin(), VOCRIT_OK);
    model.final_step = step("x");
    model.final_step.status = VOCRIT_ERR_BACKEND;
    model.has_final_step = true;
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    EXPECT_EQ(vocrit_stream_finalize(session, &u), VOCRIT_ERR_BACKEND);
    EXPECT_TRUE(u.final);
    EXPECT_EQ(vocrit_stream_last_status(session), VOCRIT_ERR_BACKEND);
}

// A failing feed must not replace earlier results. The text "never" from the throwing step does
// not appear, and "kept" remains readable in the failed state.
TEST_F(Stream, FailedStreamKeepsItsTexts) {
    ASSERT_EQ(begin(0, 1), VOCRIT_OK);
    StreamStep broken = step("never");
    broken.thrown = Throw::runtime;
    model.feed_steps = {step("kept"), broken};
    ASSERT_EQ(feed(), VOCRIT_OK);
    LogCapture log;
    EXPECT_EQ(feed(), VOCRIT_ERR_BACKEND);
    EXPECT_TRUE(log.contains("vocrit_stream_feed: caught backend exception: fake failure"));
    EXPECT_EQ(texts_of(session).committed, "kept");
    EXPECT_EQ(vocrit_stream_get_state(session), k_stream_failed);
}

// Reset returns no status, so an exception from the model's hook becomes one warning in the log.
// The rest of the clean-up still has to happen: state, revision, texts and the aborted flag are
// cleared.
TEST_F(Stream, ResetContainsExceptions) {
    ASSERT_EQ(begin(0, 1), VOCRIT_OK);
    model.feed_steps = {step("abc")};
    ASSERT_EQ(feed(), VOCRIT_OK);
    session->aborted = true;
    model.on_stream_reset = [](FakeSession &) { throw_if(Throw::runtime, "reset broke"); };
    LogCapture log;
    vocrit_stream_reset(session);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_WARN);
    EXPECT_EQ(log.lines[0].second, "vocrit_stream_reset: caught backend exception during teardown: reset broke");
    EXPECT_EQ(vocrit_stream_get_state(session), k_stream_idle);
    EXPECT_FALSE(session->aborted);
    EXPECT_EQ(vocrit_stream_revision(session), 0);
    EXPECT_EQ(texts_of(session).text, "");
    // A null session is accepted, as is usual for a release function.
    vocrit_stream_reset(nullptr);
}

// A null output struct or one below 64 bytes is an error, but a null session is not: it yields
// empty strings that can be read without a null check.
TEST_F(Stream, GetTextAndGetters) {
    vocrit_stream_text t;
    vocrit_stream_text_init(&t);
    EXPECT_EQ(vocrit_stream_get_text(session, nullptr), VOCRIT_ERR_INVALID_ARG);
    t.struct_size = 63;
    EXPECT_EQ(vocrit_stream_get_text(session, &t), VOCRIT_ERR_STRUCT_SIZE);
    t.struct_size = 64;
    ASSERT_EQ(vocrit_stream_get_text(nullptr, &t), VOCRIT_OK);
    EXPECT_STREQ(t.text, "");
    EXPECT_STREQ(t.committed, "");
    EXPECT_STREQ(t.tentative, "");
    EXPECT_EQ(t.text_len, 0u);
    // A stable length beyond the text is reported as the text's length.
    session->has_result = true;
    session->full_text = "abc";
    session->stable_len = 10;
    ASSERT_EQ(vocrit_stream_get_text(session, &t), VOCRIT_OK);
    EXPECT_EQ(t.stable_len, 3u);
    // The loop works because these functions share one signature; a getter with another return or
    // parameter type would not fit into the list.
    for (auto getter : {vocrit_stream_get_state, vocrit_stream_revision, vocrit_stream_n_committed_segments,
                        vocrit_stream_n_committed_words, vocrit_stream_n_committed_tokens,
                        vocrit_stream_last_status}) {
        EXPECT_EQ(getter(nullptr), 0);
    }
}

}  // namespace
}  // namespace vocrit::testing
