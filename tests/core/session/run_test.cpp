// vocrit_session_init and vocrit_run: the check order, the advisory warnings, prompt
// preparation and the release of the compute scratch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace vocrit::testing {
namespace {

// The 1 is 64 bits wide so that feature numbers above 31 still shift correctly; `b` must lie in 0
// to 63.
uint64_t bit(int b) { return uint64_t{1} << b; }

class Run : public SessionTest {
protected:
    // Runs the fixture's whole audio on the fixture's session. Tests that need a fresh model for
    // each row call vocrit_run themselves.
    vocrit_status run(const vocrit_run_params * p) {
        return vocrit_run(session, audio.data(), static_cast<int>(audio.size()), p);
    }
};

// One row per failing condition, in the order the checks are made. Rows that combine two
// faults show which check comes first.
TEST_F(Run, CheckOrderTable) {
    // `setup` is applied after one good run on the same session, so it can break the model, the
    // session or the parameters without disturbing that first run.
    struct Row {
        const char * what;
        std::function<void(FakeModel &, vocrit_session &, vocrit_run_params &)> setup;
        vocrit_status status;
        const char * log;  // a line that must appear; null for no line at all
    };
    // Static, so the lambdas below can name these without capturing them and the pointers stored
    // in the parameters stay valid. The first claims 8 bytes, less than the header itself; the
    // second claims 16, which passes the size check and leaves only its kind to be refused.
    static const vocrit_ext_header short_ext = {8, VOCRIT_EXT_KIND('W', 'H', 'R', 'N'), 0};
    static const vocrit_ext_header ext = {16, VOCRIT_EXT_KIND('W', 'H', 'R', 'N'), 0};
    static const char * const with_null[] = {"a", nullptr};
    const std::vector<Row> rows = {
        {"struct below 68 bytes", [](FakeModel &, vocrit_session &, vocrit_run_params & p) { p.struct_size = 67; },
         VOCRIT_ERR_STRUCT_SIZE, nullptr},
        {"struct size before streaming",
         [](FakeModel &, vocrit_session & s, vocrit_run_params & p) {
             // Two faults at once: the size status wins and no error is logged, so the size is
             // checked before the stream state.
             p.struct_size = 67;
             s.stream_state = k_stream_streaming;
         },
         VOCRIT_ERR_STRUCT_SIZE, nullptr},
        {"stream active", [](FakeModel &, vocrit_session & s, vocrit_run_params &) { s.stream_state = k_stream_streaming; },
         VOCRIT_ERR_INVALID_ARG, "vocrit_run: a stream is running on this session (state streaming)"},
        {"extension shorter than its header",
         [](FakeModel &, vocrit_session &, vocrit_run_params & p) {
             // Task 7 would give VOCRIT_ERR_INVALID_ARG. Getting the size status instead shows
             // that the extension header is checked before the task.
             p.ext = &short_ext;
             p.task = 7;
         },
         VOCRIT_ERR_STRUCT_SIZE, nullptr},
        {"extension kind not taken", [](FakeModel &, vocrit_session &, vocrit_run_params & p) { p.ext = &ext; },
         VOCRIT_ERR_INVALID_ARG, nullptr},
        {"task out of range", [](FakeModel &, vocrit_session &, vocrit_run_params & p) { p.task = 3; },
         VOCRIT_ERR_INVALID_ARG, nullptr},
        {"negative pnc", [](FakeModel &, vocrit_session &, vocrit_run_params & p) { p.pnc = -1; },
         VOCRIT_ERR_INVALID_ARG, nullptr},
        {"timestamps out of range", [](FakeModel &, vocrit_session &, vocrit_run_params & p) { p.timestamps = 5; },
         VOCRIT_ERR_INVALID_ARG, nullptr},
        {"token timestamps on a word model",
         [](FakeModel &, vocrit_session &, vocrit_run_params & p) { p.timestamps = VOCRIT_TIMESTAMPS_TOKEN; },
         VOCRIT_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"no timestamps on a model whose granularity is 1",
         [](FakeModel & m, vocrit_session &, vocrit_run_params & p) {
             // Asking for NONE is refused at this granularity, so a caller who has no preference
             // should pass AUTO, which the passing runs below show to be accepted even at
             // granularity 0.
             m.caps.max_timestamps = 1;
             p.timestamps = VOCRIT_TIMESTAMPS_NONE;
         },
         VOCRIT_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"language not listed",
         [](FakeModel &, vocrit_session &, vocrit_run_params & p) {
             // Not among en, de and fr, which the loop gives to every row's model. The model
             // cannot translate either, so this row also fixes the order: language first,
             // translation support later.
             p.language = "it";
             p.task = VOCRIT_TASK_TRANSLATE;  // translation is refused only later
         },
         VOCRIT_ERR_UNSUPPORTED_LANGUAGE, nullptr},
        {"target not listed",
         [](FakeModel & m, vocrit_session &, vocrit_run_params & p) {
             m.caps.translate = true;
             // French is a language of this model but not one of its targets, so the target list
             // has to be consulted separately.
             m.set_translate_target_languages({"de"});
             p.task = VOCRIT_TASK_TRANSLATE;
             p.target_language = "fr";
         },
         VOCRIT_ERR_UNSUPPORTED_LANGUAGE, nullptr},
        {"translation pair not allowed",
         [](FakeModel & m, vocrit_session &, vocrit_run_params & p) {
             m.caps.translate = true;
             // German is one of the model's languages, but only en to fr is listed as a pair, so
             // en to de is refused.
             m.set_translation_pairs({"en>fr"});
             p.task = VOCRIT_TASK_TRANSLATE;
             p.language = "en";
             p.target_language = "de";
         },
         VOCRIT_ERR_UNSUPPORTED_LANGUAGE, nullptr},
        {"vocabulary null with a count",
         [](FakeModel &, vocrit_session &, vocrit_run_params & p) { p.n_vocabulary = 2; }, VOCRIT_ERR_INVALID_ARG,
         "vocrit_run: vocabulary is NULL or n_vocabulary is negative"},
        {"negative vocabulary count", [](FakeModel &, vocrit_session &, vocrit_run_params & p) { p.n_vocabulary = -1; },
         VOCRIT_ERR_INVALID_ARG, "vocrit_run: vocabulary is NULL or n_vocabulary is negative"},
        {"vocabulary with a null entry",
         [](FakeModel &, vocrit_session &, vocrit_run_params & p) {
             // The count is right and the array is not null; the fault is the second entry, so the
             // check has to walk all the terms.
             p.vocabulary = with_null;
             p.n_vocabulary = 2;
         },
         VOCRIT_ERR_INVALID_ARG, "vocrit_run: vocabulary has a NULL entry"},
        {"prefix without the feature", [](FakeModel &, vocrit_session &, vocrit_run_params & p) { p.prefix = "so"; },
         VOCRIT_ERR_INVALID_ARG,
         "vocrit_run: this model does not support a transcript prefix (VOCRIT_FEATURE_TRANSCRIPT_PREFIX)"},
        {"instruct without the feature",
         [](FakeModel &, vocrit_session &, vocrit_run_params & p) {
             p.task = VOCRIT_TASK_INSTRUCT;
             p.prompt = "summarise";
         },
         VOCRIT_ERR_UNSUPPORTED_TASK,
         "vocrit_run: this model does not support VOCRIT_TASK_INSTRUCT (VOCRIT_FEATURE_INSTRUCT)"},
        {"instruct with an empty prompt",
         [](FakeModel & m, vocrit_session &, vocrit_run_params & p) {
             // Turning the feature on takes the run past the refusal of the row before, so that
             // the empty prompt is what stops it. The instruct rows below do the same and each add
             // one fault.
             m.features |= bit(VOCRIT_FEATURE_INSTRUCT);
             p.task = VOCRIT_TASK_INSTRUCT;
             p.prompt = "";
         },
         VOCRIT_ERR_INVALID_ARG, "vocrit_run: VOCRIT_TASK_INSTRUCT requires a non-empty prompt"},
        {"instruct with a target language",
         [](FakeModel & m, vocrit_session &, vocrit_run_params & p) {
             m.features |= bit(VOCRIT_FEATURE_INSTRUCT);
             p.task = VOCRIT_TASK_INSTRUCT;
             p.prompt = "summarise";
             // Everything an instruct run needs is present here, so the target language is the
             // only thing left to refuse.
             p.target_language = "de";
         },
         VOCRIT_ERR_INVALID_ARG, "vocrit_run: VOCRIT_TASK_INSTRUCT does not take a target_language"},
        {"instruct with segment timestamps",
         [](FakeModel & m, vocrit_session &, vocrit_run_params & p) {
             m.features |= bit(VOCRIT_FEATURE_INSTRUCT);
             p.task = VOCRIT_TASK_INSTRUCT;
             p.prompt = "summarise";
             p.timestamps = VOCRIT_TIMESTAMPS_SEGMENT;
         },
         VOCRIT_ERR_INVALID_ARG, "vocrit_run: VOCRIT_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
        {"instruct with a prefix",
         [](FakeModel & m, vocrit_session &, vocrit_run_params & p) {
             // Only the instruct feature is on. The message names the instruct task and not the
             // missing prefix feature, which shows which of the two checks answers first.
             m.features |= bit(VOCRIT_FEATURE_INSTRUCT);
             p.task = VOCRIT_TASK_INSTRUCT;
             p.prompt = "summarise";
             p.prefix = "so";
         },
         VOCRIT_ERR_INVALID_ARG, "vocrit_run: a transcript prefix is not supported with VOCRIT_TASK_INSTRUCT"},
        {"translation on a model that cannot translate",
         [](FakeModel &, vocrit_session &, vocrit_run_params & p) {
             // The text looked for is the pnc warning and not an error. It must appear although
             // the run is refused, so the advisory warnings come before the check for translation
             // support.
             p.task = VOCRIT_TASK_TRANSLATE;
             p.pnc = VOCRIT_SWITCH_ON;  // warned about before the refusal
         },
         VOCRIT_ERR_UNSUPPORTED_TASK, "does not support pnc control"},
        {"architecture's own check",
         [](FakeModel & m, vocrit_session &, vocrit_run_params &) {
             // Passes every common check and fails in the architecture's hook. No other row
             // expects this status, so it cannot be confused with an earlier refusal.
             m.on_run_validate = [](const vocrit_session &, const vocrit_run_params &) {
                 return VOCRIT_ERR_SAMPLE_RATE;
             };
         },
         VOCRIT_ERR_SAMPLE_RATE, nullptr},
    };

    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        // A new model for every row, because the setups change its features, languages and hooks.
        FakeModel m;
        m.set_languages({"en", "de", "fr"});
        vocrit_session * s = nullptr;
        ASSERT_EQ(vocrit_session_init(&m, nullptr, &s), VOCRIT_OK);
        // A previous result that a refused run must leave in place.
        ASSERT_EQ(vocrit_run(s, audio.data(), 100, nullptr), VOCRIT_OK);
        // The good run above has already released its scratch; the refused run is measured against
        // this count and not against zero.
        const int released = static_cast<FakeSession *>(s)->scratch_released;
        // Forgets the good run, so that a count of 0 below speaks for the refused run alone.
        m.calls.clear();

        vocrit_run_params p;
        vocrit_run_params_init(&p);
        r.setup(m, *s, p);
        // Begins after the setup and the good run, so only lines of the refused run are captured.
        LogCapture log;
        EXPECT_EQ(vocrit_run(s, audio.data(), 100, &p), r.status);
        if (r.log == nullptr) {
            // A null `log` is checked at error level: the status alone has to tell the caller what
            // was wrong.
            EXPECT_EQ(log.count(VOCRIT_LOG_ERROR), 0u);
        } else {
            EXPECT_TRUE(log.contains(r.log)) << (log.lines.empty() ? "(no lines)" : log.lines.back().second);
        }
        // Together these three checks say that a refused run has no effect: the hook is not
        // reached, no scratch is released and the earlier text is still readable.
        EXPECT_EQ(m.count("run"), 0);
        EXPECT_EQ(static_cast<FakeSession *>(s)->scratch_released, released);
        EXPECT_STREQ(vocrit_full_text(s), "hello world");
        // Two rows set the state by hand with no stream behind it, so it goes back to idle before
        // the session is freed.
        s->stream_state = k_stream_idle;
        vocrit_session_free(s);
    }
}

TEST_F(Run, ArgumentChecksComeFirst) {
    // The bad value is the second sample, so a check of the first one alone would miss it.
    std::vector<float> bad = {0.0f, std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> inf = {std::numeric_limits<float>::infinity()};
    LogCapture log;
    // Non-finite samples are refused before anything else, without a log line, even
    // without a session or with a broken parameter struct.
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    // A size of 3 alone would give VOCRIT_ERR_STRUCT_SIZE, so the VOCRIT_ERR_INVALID_ARG below
    // proves that the samples are looked at first.
    p.struct_size = 3;
    EXPECT_EQ(vocrit_run(nullptr, bad.data(), 2, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_run(session, bad.data(), 2, &p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_run(session, inf.data(), 1, nullptr), VOCRIT_ERR_INVALID_ARG);
    // Placed before the remaining calls because the silence is only claimed for non-finite
    // samples.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(vocrit_run(nullptr, audio.data(), 10, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_run(session, nullptr, 10, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_run(session, audio.data(), 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    // Combines a negative count with the broken struct: the count is refused before the struct
    // size is read.
    EXPECT_EQ(vocrit_run(session, audio.data(), -5, &p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(model.count("run"), 0);
}

TEST_F(Run, PassingRunsReachTheHook) {
    struct Row {
        const char * what;
        std::function<void(FakeModel &, vocrit_run_params &)> setup;
    };
    // Claims 24 bytes, more than the bare 16-byte header, as an extension with fields of its own
    // would.
    static const vocrit_ext_header ext = {24, VOCRIT_EXT_KIND('W', 'H', 'R', 'N'), 0};
    const std::vector<Row> rows = {
        {"defaults", [](FakeModel &, vocrit_run_params &) {}},
        {"68-byte struct", [](FakeModel &, vocrit_run_params & p) { p.struct_size = 68; }},
        {"auto timestamps on any model",
         [](FakeModel & m, vocrit_run_params & p) {
             m.caps.max_timestamps = 0;
             p.timestamps = VOCRIT_TIMESTAMPS_AUTO;
         }},
        {"word timestamps on a word model", [](FakeModel &, vocrit_run_params & p) { p.timestamps = 3; }},
        {"any language on a model that lists none", [](FakeModel &, vocrit_run_params & p) { p.language = "xx"; }},
        {"listed language", [](FakeModel & m, vocrit_run_params & p) {
             // Only this row gives the model a language list. In the other rows the list is empty,
             // which turns the language check off, as the "xx" row above shows.
             m.set_languages({"en", "fr"});
             p.language = "fr";
         }},
        {"accepted extension",
         [](FakeModel & m, vocrit_run_params & p) {
             // Without this hook the kind is refused, as the check order table shows. The answer
             // depends on slot and kind together, so it also tests that the run slot is the one
             // asked about.
             m.on_accepts_ext_kind = [](vocrit_ext_slot slot, uint32_t kind) {
                 return slot == VOCRIT_EXT_SLOT_RUN && kind == VOCRIT_EXT_KIND('W', 'H', 'R', 'N');
             };
             p.ext = &ext;
         }},
        {"translation with an allowed pair",
         [](FakeModel & m, vocrit_run_params & p) {
             m.caps.translate = true;
             m.set_translation_pairs({"en>de"});
             p.task = VOCRIT_TASK_TRANSLATE;
             p.language = "en";
             p.target_language = "de";
         }},
        {"instruct with a prompt",
         [](FakeModel & m, vocrit_run_params & p) {
             m.features |= bit(VOCRIT_FEATURE_INSTRUCT);
             p.task = VOCRIT_TASK_INSTRUCT;
             p.prompt = "summarise";
         }},
        {"prefix on a model that takes one",
         [](FakeModel & m, vocrit_run_params & p) {
             m.features |= bit(VOCRIT_FEATURE_TRANSCRIPT_PREFIX);
             p.prefix = "so";
         }},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        FakeModel m;
        vocrit_session * s = nullptr;
        ASSERT_EQ(vocrit_session_init(&m, nullptr, &s), VOCRIT_OK);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        r.setup(m, p);
        EXPECT_EQ(vocrit_run(s, audio.data(), 100, &p), VOCRIT_OK);
        // Once each: the architecture's own check runs before the hook and is not repeated.
        EXPECT_EQ(m.count("run"), 1);
        EXPECT_EQ(m.count("run_validate"), 1);
        vocrit_session_free(s);
    }
}

TEST_F(Run, AdvisoryWarnings) {
    struct Row {
        int32_t pnc, itn, diarize;
        uint64_t features;
        std::vector<std::string> lines;
    };
    // The value 0 stands for no request and gives no line. OFF warns just like ON, since a model
    // without the control can honour neither. Several warnings come in the order pnc, itn,
    // diarize, and the last row shows that each feature bit silences its own.
    const std::vector<Row> rows = {
        {VOCRIT_SWITCH_ON, 0, 0, 0,
         {"vocrit_run: caller requested pnc=ON but model 'fake' (variant '(unknown)') does not support pnc control; "
          "output will use the model's default behavior. Use vocrit_model_supports(model, VOCRIT_FEATURE_PNC) to "
          "pre-check."}},
        {0, VOCRIT_SWITCH_OFF, VOCRIT_SWITCH_ON, 0,
         {"vocrit_run: caller requested itn=OFF but model 'fake' (variant '(unknown)') does not support itn control; "
          "output will use the model's default behavior. Use vocrit_model_supports(model, VOCRIT_FEATURE_ITN) to "
          "pre-check.",
          "vocrit_run: caller requested diarize=ON but model 'fake' (variant '(unknown)') does not support "
          "diarization control; output will use the model's default behavior. Use vocrit_model_supports(model, "
          "VOCRIT_FEATURE_DIARIZATION) to pre-check."}},
        {VOCRIT_SWITCH_ON, VOCRIT_SWITCH_ON, VOCRIT_SWITCH_ON,
         bit(VOCRIT_FEATURE_PNC) | bit(VOCRIT_FEATURE_ITN) | bit(VOCRIT_FEATURE_DIARIZATION), {}},
    };
    for (const Row & r : rows) {
        // Assigned and not or-ed, because the rows share the fixture's model and bits of an
        // earlier row must not stay.
        model.features = r.features;
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.pnc = r.pnc;
        p.itn = r.itn;
        p.diarize = r.diarize;
        LogCapture log;
        EXPECT_EQ(run(&p), VOCRIT_OK);
        std::vector<std::string> got;
        for (const auto & l : log.lines) {
            EXPECT_EQ(l.first, VOCRIT_LOG_WARN);
            got.push_back(l.second);
        }
        // Compares the whole list, so an extra, missing or reordered warning fails as well as a
        // changed text.
        EXPECT_EQ(got, r.lines);
    }
    // The variant is named when the model has one.
    model.features = 0;
    // Replaces the "(unknown)" seen in the rows above.
    model.variant = "tiny";
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.pnc = VOCRIT_SWITCH_OFF;
    LogCapture log;
    EXPECT_EQ(run(&p), VOCRIT_OK);
    EXPECT_TRUE(log.contains("pnc=OFF but model 'fake' (variant 'tiny')"));
}

TEST_F(Run, PromptMaterialTheModelCannotTakeIsDropped) {
    static const char * const terms[] = {"Zindle", "vocrit"};
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    p.prompt = "earlier text";
    // An empty prefix counts as no prefix. The model lacks the feature, and a real prefix such as
    // "so" would be refused there with an error.
    p.prefix = "";
    {
        LogCapture log;
        EXPECT_EQ(run(&p), VOCRIT_OK);
        // Two lines for three fields: the empty prefix goes without a warning.
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[0].second,
                  "vocrit_run: model 'fake' does not support vocabulary; ignoring 2 term(s). Use "
                  "vocrit_model_supports(model, VOCRIT_FEATURE_VOCABULARY) to pre-check.");
        EXPECT_EQ(log.lines[1].second,
                  "vocrit_run: model 'fake' has no context-prompt slot; ignoring prompt. Use "
                  "vocrit_model_supports(model, VOCRIT_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                  "VOCRIT_TASK_INSTRUCT on models with VOCRIT_FEATURE_INSTRUCT.");
        // The hook must see the fields cleared and not merely have a warning logged, so an
        // architecture need not test for material it cannot take. Pointer and count are cleared
        // together.
        EXPECT_EQ(model.last_run_params.vocabulary, nullptr);
        EXPECT_EQ(model.last_run_params.n_vocabulary, 0);
        EXPECT_EQ(model.last_run_params.prompt, nullptr);
        EXPECT_EQ(model.last_run_params.prefix, nullptr);
    }
    model.features = bit(VOCRIT_FEATURE_VOCABULARY) | bit(VOCRIT_FEATURE_CONTEXT_PROMPT);
    {
        LogCapture log;
        // The model now takes a prompt, so the null seen by the hook below comes from the prompt
        // being empty and not from a missing feature.
        p.prompt = "";
        EXPECT_EQ(run(&p), VOCRIT_OK);
        EXPECT_TRUE(log.lines.empty());
        // Both terms arrive, in the caller's order.
        EXPECT_EQ(model.last_vocabulary, (std::vector<std::string>{"Zindle", "vocrit"}));
        EXPECT_EQ(model.last_run_params.prompt, nullptr);  // empty becomes null
        p.prompt = "earlier text";
        EXPECT_EQ(run(&p), VOCRIT_OK);
        EXPECT_STREQ(model.last_run_params.prompt, "earlier text");
    }
    // The caller's struct is never changed.
    EXPECT_EQ(p.vocabulary, terms);
    EXPECT_EQ(p.n_vocabulary, 2);
}

// The compute scratch is released after every run that passed its checks, whatever the
// hook did, and never after a refused one.
TEST_F(Run, ScratchReleasedOncePerCheckedRun) {
    // `hook_status` is what the hook returns when it does not throw, and `status` is what the
    // caller gets. They differ only in the rows that throw, where the exception is turned into a
    // status.
    struct Row {
        const char * what;
        Throw thrown;
        vocrit_status hook_status;
        vocrit_status status;
        const char * log;
    };
    const Row rows[] = {
        {"success", Throw::none, VOCRIT_OK, VOCRIT_OK, nullptr},
        {"hook fails", Throw::none, VOCRIT_ERR_AUDIO_TOO_LONG, VOCRIT_ERR_AUDIO_TOO_LONG, nullptr},
        {"hook throws", Throw::runtime, VOCRIT_OK, VOCRIT_ERR_BACKEND, "vocrit_run: caught backend exception: boom"},
        {"hook runs out of memory", Throw::bad_alloc, VOCRIT_OK, VOCRIT_ERR_OUT_OF_MEMORY, "vocrit_run: out of memory"},
        {"hook throws something else", Throw::unknown, VOCRIT_OK, VOCRIT_ERR_BACKEND,
         "vocrit_run: caught unknown backend exception"},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        model.on_run = [&r](FakeSession & s, const float * x, int n, const vocrit_run_params &) {
            // The scratch has to exist before the throw; otherwise the release on the exception
            // path would have nothing to prove.
            default_fake_run(s, x, n);  // allocates scratch
            throw_if(r.thrown, "boom");
            return r.hook_status;
        };
        // All rows use the same session and the count keeps growing, so each row compares with its
        // own starting value: exactly one more, neither none nor two.
        const int before = fake().scratch_released;
        LogCapture log;
        EXPECT_EQ(run(nullptr), r.status);
        EXPECT_EQ(fake().scratch_released, before + 1);
        // Both pointers must be null again, so that nothing later can reach memory that has been
        // released.
        EXPECT_EQ(session->ctx, nullptr);
        EXPECT_EQ(session->sched, nullptr);
        if (r.log != nullptr) {
            EXPECT_TRUE(log.contains(r.log));
        }
    }
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    // Refused by a check, so the hook is not entered and the count stays where it was.
    p.task = 9;
    const int before = fake().scratch_released;
    EXPECT_EQ(run(&p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(fake().scratch_released, before);
}

TEST_F(Run, CheckedRunStartsFromAnEmptyResult) {
    ASSERT_EQ(run(nullptr), VOCRIT_OK);
    // These flags are set by hand because the plain run before leaves none of them set; without
    // them the checks in the hook would pass even if nothing were cleared.
    session->truncated = true;
    session->stopped_by_repetition = true;
    session->aborted = true;
    // A finalized stream does not block a run, unlike a streaming one, and the state returns to
    // idle.
    session->stream_state = k_stream_finalized;
    // The checks sit inside the hook because the clearing has to be done before the architecture
    // starts to write its result.
    model.on_run = [](FakeSession & s, const float *, int, const vocrit_run_params &) {
        EXPECT_FALSE(s.has_result);
        EXPECT_TRUE(s.full_text.empty());
        EXPECT_TRUE(s.words.empty());
        EXPECT_FALSE(s.truncated);
        EXPECT_FALSE(s.stopped_by_repetition);
        EXPECT_FALSE(s.aborted);
        EXPECT_EQ(s.stream_state, k_stream_idle);
        EXPECT_EQ(s.mel_us, 0);
        return VOCRIT_ERR_OUTPUT_TRUNCATED;
    };
    EXPECT_EQ(run(nullptr), VOCRIT_ERR_OUTPUT_TRUNCATED);
    // The hook wrote no text, so the text of the first run must not show through, even though this
    // run ended with an error status.
    EXPECT_STREQ(vocrit_full_text(session), "");
}

TEST_F(Run, RunDropsEarlierBatchResults) {
    const float * xs[] = {audio.data(), audio.data()};
    const int ns[] = {100, 100};
    // Two entries, so that the batch count of 2 can be told from the count of 1 that a single
    // result gives.
    ASSERT_EQ(vocrit_run_batch(session, xs, ns, 2, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(session), 2);
    // Refused for its samples: batch results stay.
    std::vector<float> bad = {std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(vocrit_run(session, bad.data(), 1, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_n_results(session), 2);
    // Refused by a later check: batch results are already gone.
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.task = 9;
    // The samples are fine here, so the run gets past the point where earlier batch results are
    // dropped and is then refused for its task.
    EXPECT_EQ(run(&p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(session->batch_results.empty());
    EXPECT_EQ(vocrit_batch_n_results(session), 1);  // the single result shown by the batch
}

TEST(RunNoHook, ModelWithoutRunHook) {
    Arch record = fake_arch_named("fake");
    FakeModel m(&record);
    vocrit_session * s = nullptr;
    ASSERT_EQ(vocrit_session_init(&m, nullptr, &s), VOCRIT_OK);
    // Cleared only after the session exists. The model refers to the record and holds no copy, so
    // the next run sees the missing hook.
    record.run = nullptr;
    std::vector<float> x(10, 0.0f);
    EXPECT_EQ(vocrit_run(s, x.data(), 10, nullptr), VOCRIT_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(static_cast<FakeSession *>(s)->scratch_released, 1);  // the checks had passed
    vocrit_session_free(s);
}

TEST(SessionInit, Table) {
    struct Row {
        const char * what;
        // Gets the record too, so that a row can remove a hook from it.
        std::function<void(FakeModel &, vocrit_session_params &, Arch &)> setup;
        bool null_params;
        vocrit_status status;
    };
    const std::vector<Row> rows = {
        {"defaults", [](FakeModel &, vocrit_session_params &, Arch &) {}, true, VOCRIT_OK},
        {"not a recognition model", [](FakeModel & m, vocrit_session_params &, Arch &) { m.roles = 2; }, false,
         VOCRIT_ERR_ROLE},
        {"struct below 16 bytes", [](FakeModel &, vocrit_session_params & p, Arch &) { p.struct_size = 15; }, false,
         VOCRIT_ERR_STRUCT_SIZE},
        {"negative threads", [](FakeModel &, vocrit_session_params & p, Arch &) { p.n_threads = -1; }, false,
         VOCRIT_ERR_INVALID_ARG},
        {"precision 3", [](FakeModel &, vocrit_session_params & p, Arch &) { p.kv_precision = 3; }, false,
         VOCRIT_ERR_INVALID_ARG},
        {"negative precision", [](FakeModel &, vocrit_session_params & p, Arch &) { p.kv_precision = -1; }, false,
         VOCRIT_ERR_INVALID_ARG},
        {"negative context", [](FakeModel &, vocrit_session_params & p, Arch &) { p.n_ctx = -1; }, false,
         VOCRIT_ERR_INVALID_ARG},
        {"negative context past a 16-byte struct",
         [](FakeModel &, vocrit_session_params & p, Arch &) {
             // n_ctx lies beyond the first 16 bytes, so for a caller with this struct size it must
             // not be read; the -1 is ignored and the session opens.
             p.struct_size = 16;
             p.n_ctx = -1;
         },
         false, VOCRIT_OK},
        {"no init_context hook", [](FakeModel &, vocrit_session_params &, Arch & a) { a.init_context = nullptr; },
         false, VOCRIT_ERR_NOT_IMPLEMENTED},
        {"no record", [](FakeModel & m, vocrit_session_params &, Arch &) { m.arch = nullptr; }, false,
         VOCRIT_ERR_NOT_IMPLEMENTED},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        // Built anew for each row because a setup may remove its hook, and declared before the
        // model that points to it, so it also outlives that model.
        Arch record = fake_arch_named("fake");
        FakeModel m(&record);
        vocrit_session_params p;
        vocrit_session_params_init(&p);
        r.setup(m, p, record);
        vocrit_session * s = reinterpret_cast<vocrit_session *>(&m);  // must be overwritten
        EXPECT_EQ(vocrit_session_init(&m, r.null_params ? nullptr : &p, &s), r.status);
        // The output is null exactly when the call fails: a refusal must clear it and a success
        // must fill it.
        EXPECT_EQ(s == nullptr, r.status != VOCRIT_OK);
        if (s != nullptr) {
            EXPECT_EQ(s->model, &m);
            EXPECT_FALSE(s->owns_model);
        }
        // Also reached with null after a refusal, which vocrit_session_free accepts.
        vocrit_session_free(s);
    }
    FakeModel m;
    vocrit_session * s = nullptr;
    // A null output pointer and a null model are each refused on their own, the other argument
    // being valid.
    EXPECT_EQ(vocrit_session_init(&m, nullptr, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_session_init(nullptr, nullptr, &s), VOCRIT_ERR_INVALID_ARG);
}

TEST(SessionInit, HookFailureFreesTheSession) {
    // The first row fails by returning a status, the other two by throwing after the session has
    // been handed out.
    struct Row {
        Throw thrown;
        vocrit_status status;
        const char * log;
    };
    const Row rows[] = {
        {Throw::none, VOCRIT_ERR_OUT_OF_MEMORY, nullptr},
        {Throw::runtime, VOCRIT_ERR_BACKEND, "vocrit_session_init: caught backend exception: no cache"},
        {Throw::bad_alloc, VOCRIT_ERR_OUT_OF_MEMORY, "vocrit_session_init: out of memory"},
    };
    for (const Row & r : rows) {
        FakeModel m;
        int gone = 0;
        m.on_init_context = [&](vocrit_model * model, const vocrit_session_params *, vocrit_session ** out) {
            auto * s = new FakeSession;
            s->model = model;
            // Counts destructor calls, so both a leak (0) and a double free (2) would differ from
            // the 1 expected below.
            s->destroyed = &gone;
            *out = s;
            // Comes after `*out` is set: vocrit_session_init can only free a session it has been
            // given, and has to do so on the exception path as well.
            throw_if(r.thrown, "no cache");
            return VOCRIT_ERR_OUT_OF_MEMORY;
        };
        vocrit_session * s = nullptr;
        LogCapture log;
        EXPECT_EQ(vocrit_session_init(&m, nullptr, &s), r.status);
        // The hook did store a pointer, so the caller's variable must be null again, otherwise it
        // would point to a freed session.
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(gone, 1);
        if (r.log != nullptr) {
            EXPECT_TRUE(log.contains(r.log));
        }
    }
    // A hook that claims success without a session.
    FakeModel m;
    // Success with no session would leave the caller with a null pointer and VOCRIT_OK, so it is
    // turned into a backend error.
    m.on_init_context = [](vocrit_model *, const vocrit_session_params *, vocrit_session **) { return VOCRIT_OK; };
    vocrit_session * s = nullptr;
    LogCapture log;
    EXPECT_EQ(vocrit_session_init(&m, nullptr, &s), VOCRIT_ERR_BACKEND);
    EXPECT_EQ(s, nullptr);
}

TEST(SessionInit, ParamsReachTheHook) {
    FakeModel m;
    vocrit_session_params p;
    vocrit_session_params_init(&p);
    // Three different values, so that two fields exchanged on the way to the session would show.
    p.n_threads = 3;
    p.kv_precision = 1;
    p.n_ctx = 256;
    vocrit_session * s = nullptr;
    ASSERT_EQ(vocrit_session_init(&m, &p, &s), VOCRIT_OK);
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->kv_precision, 1);
    EXPECT_EQ(s->n_ctx, 256);
    vocrit_session_free(s);
}

}  // namespace
}  // namespace vocrit::testing
