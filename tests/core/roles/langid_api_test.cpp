/*
 * Drives the public language-identification calls against a scripted model, so each status,
 * ranking and log line follows from logits chosen in the test. The fixture opens one session on a
 * fake model, runs audio through it and reads the outcome back through the result and candidate
 * getters. Tests alter the fake's logits, status or exception between runs on that same session. A
 * request refused before the model is reached must leave the earlier result alone, while a failure
 * inside the model must clear it. The fake's counters of runs and scratch releases show how far a
 * call got.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "fake_langid.h"
#include "vocrit.h"

namespace vocrit::testing {
namespace {

// Holds its own copy of the code, so a collected list can still be compared after a later run has
// changed the session.
struct Cand {
    std::string code;
    float probability;
};

class LangidTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body but still calls TearDown, where session may be
    // null; the free function accepts that.
    void SetUp() override {
        ASSERT_EQ(vocrit_langid_session_init(&model, nullptr, &session), VOCRIT_OK);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override { vocrit_langid_session_free(session); }

    // The downcast is unchecked, so it relies on the fake table creating FakeLangidSession
    // objects.
    FakeLangidSession & fake() { return *static_cast<FakeLangidSession *>(session); }

    // The length comes from the audio vector, so a test changes the duration by resizing it. A
    // null p leaves every label allowed.
    vocrit_status run(const vocrit_langid_params * p = nullptr) {
        return vocrit_langid_run(session, audio.data(), static_cast<int>(audio.size()), p);
    }
    // The vector is taken by value and lives until the run returns, which keeps the pointer array
    // valid for the whole call.
    vocrit_status run_with(std::vector<const char *> languages) {
        vocrit_langid_params p;
        vocrit_langid_params_init(&p);
        p.languages = languages.data();
        p.n_languages = static_cast<int32_t>(languages.size());
        return run(&p);
    }

    vocrit_langid_result result() const {
        vocrit_langid_result r;
        vocrit_langid_result_init(&r);
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns one.
        EXPECT_EQ(vocrit_langid_get_result(session, &r), VOCRIT_OK);
        return r;
    }
    std::vector<Cand> candidates() const {
        std::vector<Cand> out;
        for (int i = 0; i < result().n_candidates; ++i) {
            vocrit_langid_candidate c;
            vocrit_langid_candidate_init(&c);
            EXPECT_EQ(vocrit_langid_get_candidate(session, i, &c), VOCRIT_OK);
            // Building a std::string from a null pointer is undefined behaviour, so a missing code
            // becomes a visible marker that fails the comparison.
            out.push_back({c.code != nullptr ? c.code : "(null)", c.probability});
        }
        return out;
    }

    // One second of silence at 16 kHz, which lies between the 8000-sample minimum and the
    // 480000-sample cut. The content is irrelevant because the fake's logits are scripted.
    std::vector<float> audio = std::vector<float>(16000, 0.0f);
    // The session points at this member, so TearDown has to free the session before the fixture's
    // members are destroyed.
    FakeLangidModel model;
    vocrit_langid_session * session = nullptr;
};

TEST(LangidStructs, InitFunctionsSetSizeZeroTheRestAndReturnTheirArgument) {
    unsigned char buf[40];
    // Filling with a non-zero pattern first proves that the zeros read back were written by the
    // init call and were not there by chance.
    std::memset(buf, 0xAB, sizeof buf);
    auto * info = reinterpret_cast<vocrit_langid_info *>(buf);
    EXPECT_EQ(vocrit_langid_info_init(info), info);
    EXPECT_EQ(info->struct_size, 24u);
    EXPECT_EQ(info->n_labels, 0);
    EXPECT_EQ(info->max_audio_ms, 0);

    vocrit_langid_params p;
    std::memset(&p, 0xAB, sizeof p);
    EXPECT_EQ(vocrit_langid_params_init(&p), &p);
    // The last field ends at byte 20 and the rest is tail padding. That is why AllowedListErrors
    // accepts a struct_size of 20 and refuses 19.
    EXPECT_EQ(p.struct_size, 24u);
    EXPECT_EQ(p.languages, nullptr);
    EXPECT_EQ(p.n_languages, 0);

    vocrit_langid_candidate c;
    std::memset(&c, 0xAB, sizeof c);
    EXPECT_EQ(vocrit_langid_candidate_init(&c), &c);
    EXPECT_EQ(c.struct_size, 40u);
    EXPECT_EQ(c.code, nullptr);
    EXPECT_EQ(c.logit, 0.0f);

    vocrit_langid_session_params sp;
    EXPECT_EQ(vocrit_langid_session_params_init(&sp)->struct_size, 16u);
    vocrit_langid_result r;
    EXPECT_EQ(vocrit_langid_result_init(&r)->struct_size, 16u);

    // Null in gives null out, so an init call can be chained on a pointer that has not been
    // checked.
    EXPECT_EQ(vocrit_langid_info_init(nullptr), nullptr);
    EXPECT_EQ(vocrit_langid_session_params_init(nullptr), nullptr);
    EXPECT_EQ(vocrit_langid_params_init(nullptr), nullptr);
    EXPECT_EQ(vocrit_langid_result_init(nullptr), nullptr);
    EXPECT_EQ(vocrit_langid_candidate_init(nullptr), nullptr);
    const size_t sizes[] = {24, 16, 24, 16, 40};
    // Ids 19 to 23 run in the order info, session params, run params, result, candidate. The sizes
    // array has to keep that order.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(vocrit_abi_struct_size(19 + i), sizes[i]) << i;
    }
}

TEST(LangidInfo, ReportsTheModelsLimits) {
    FakeLangidModel model;
    vocrit_langid_info info;
    vocrit_langid_info_init(&info);
    ASSERT_EQ(vocrit_langid_get_info(&model, &info), VOCRIT_OK);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.n_labels, 3);
    // At 16 samples per millisecond these limits are 8000 and 480000 samples, the boundaries that
    // AudioLengthRules exercises.
    EXPECT_EQ(info.min_audio_ms, 500);
    EXPECT_EQ(info.max_audio_ms, 30000);

    EXPECT_EQ(vocrit_langid_get_info(nullptr, &info), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_langid_get_info(&model, nullptr), VOCRIT_ERR_INVALID_ARG);
    info.struct_size = 23;
    EXPECT_EQ(vocrit_langid_get_info(&model, &info), VOCRIT_ERR_STRUCT_SIZE);
    // Restored so that the role checks below cannot be answered by the size error instead.
    info.struct_size = 24;
    FakeLangidModel no_role;
    no_role.roles = VOCRIT_ROLE_DIARIZATION;
    EXPECT_EQ(vocrit_langid_get_info(&no_role, &info), VOCRIT_ERR_ROLE);
    // A model can lack the role in two ways: its role mask omits the bit, as above, or the mask is
    // left as built but the architecture record has no langid table. Both give the same status.
    FakeLangidModel no_table;
    no_table.arch = &fake_no_langid_arch();
    EXPECT_EQ(vocrit_langid_get_info(&no_table, &info), VOCRIT_ERR_ROLE);
}

TEST(LangidLabelQueries, CodesNamesAndIndices) {
    FakeLangidModel model;
    EXPECT_STREQ(vocrit_langid_label_code(&model, 1), "de");
    EXPECT_STREQ(vocrit_langid_label_name(&model, 2), "French");
    // Index 3 is one past the last of three labels. These queries have no status to return, so a
    // bad index, a null model and a missing role all show up as null, or as -1 for the index
    // lookup.
    EXPECT_EQ(vocrit_langid_label_code(&model, 3), nullptr);
    EXPECT_EQ(vocrit_langid_label_name(&model, -1), nullptr);
    EXPECT_EQ(vocrit_langid_label_code(nullptr, 0), nullptr);
    EXPECT_EQ(vocrit_langid_label_index(&model, "fr"), 2);
    EXPECT_EQ(vocrit_langid_label_index(&model, "eng"), 0);
    EXPECT_EQ(vocrit_langid_label_index(&model, "En"), -1);
    EXPECT_EQ(vocrit_langid_label_index(&model, nullptr), -1);
    EXPECT_EQ(vocrit_langid_label_index(nullptr, "en"), -1);

    FakeLangidModel no_role;
    no_role.roles = VOCRIT_ROLE_RECOGNITION;
    EXPECT_EQ(vocrit_langid_label_code(&no_role, 0), nullptr);
    EXPECT_EQ(vocrit_langid_label_name(&no_role, 0), nullptr);
    EXPECT_EQ(vocrit_langid_label_index(&no_role, "en"), -1);

    // An exception must not cross the C interface. The call turns it into its ordinary "not found"
    // value, and only the error log tells the two apart.
    model.labels_throw = true;
    LogCapture log;
    EXPECT_EQ(vocrit_langid_label_index(&model, "en"), -1);
    EXPECT_TRUE(log.contains("vocrit_langid_label_index: caught backend exception: labels unavailable", VOCRIT_LOG_ERROR));
}

TEST(LangidSessionInit, ChecksAndSetsModelAndThreads) {
    FakeLangidModel model;
    vocrit_langid_session * s = nullptr;
    EXPECT_EQ(vocrit_langid_session_init(&model, nullptr, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_langid_session_init(nullptr, nullptr, &s), VOCRIT_ERR_INVALID_ARG);
    FakeLangidModel no_role;
    no_role.roles = VOCRIT_ROLE_VAD;
    EXPECT_EQ(vocrit_langid_session_init(&no_role, nullptr, &s), VOCRIT_ERR_ROLE);
    // A refused init leaves the caller's pointer null, so freeing it afterwards does no harm.
    EXPECT_EQ(s, nullptr);

    vocrit_langid_session_params p;
    vocrit_langid_session_params_init(&p);
    p.n_threads = -2;
    EXPECT_EQ(vocrit_langid_session_init(&model, &p, &s), VOCRIT_ERR_INVALID_ARG);
    p.n_threads = 2;
    // The thread count ends at byte 12, so 11 would cut into it while 12 carries it whole,
    // although the full struct is 16 bytes with padding.
    p.struct_size = 11;
    EXPECT_EQ(vocrit_langid_session_init(&model, &p, &s), VOCRIT_ERR_STRUCT_SIZE);
    p.struct_size = 12;
    ASSERT_EQ(vocrit_langid_session_init(&model, &p, &s), VOCRIT_OK);
    // The session keeps the caller's pointer, not a copy, so the model has to outlive it.
    EXPECT_EQ(s->model, &model);
    EXPECT_EQ(s->n_threads, 2);
    vocrit_langid_session_free(s);
    // The counter is static and shared by all fake sessions, so zero also shows that the refused
    // inits above left none behind.
    EXPECT_EQ(FakeLangidSession::live, 0);
    vocrit_langid_session_free(nullptr);
}

TEST_F(LangidTest, ResultAndCandidatesAreEmptyBeforeAnyRun) {
    // Reading before any run is not an error: result() expects an OK status, and the fields come
    // back as zero.
    const vocrit_langid_result r = result();
    EXPECT_EQ(r.n_candidates, 0);
    EXPECT_EQ(r.allowed_mass, 0.0f);
}

TEST_F(LangidTest, AllLabelsRankedByProbability) {
    ASSERT_EQ(run(), VOCRIT_OK);
    const vocrit_langid_result r = result();
    EXPECT_EQ(r.n_candidates, 3);
    EXPECT_EQ(r.allowed_mass, 1.0f);  // exactly, when every label is allowed
    const auto c = candidates();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].code, "en");
    // Softmax of {2, 1, 0}: the exponentials 7.389, 2.718 and 1 sum to 11.107, which gives 0.665,
    // 0.245 and 0.090.
    EXPECT_NEAR(c[0].probability, 0.665, 5e-4);
    EXPECT_EQ(c[1].code, "de");
    EXPECT_NEAR(c[1].probability, 0.245, 5e-4);
    EXPECT_EQ(c[2].code, "fr");
    EXPECT_NEAR(c[2].probability, 0.090, 5e-4);

    vocrit_langid_candidate cand;
    vocrit_langid_candidate_init(&cand);
    // The index passed in is a rank, while cand.label is a position in the model's label table.
    // They coincide here only because the logits already descend.
    ASSERT_EQ(vocrit_langid_get_candidate(session, 1, &cand), VOCRIT_OK);
    EXPECT_EQ(cand.label, 1);
    EXPECT_STREQ(cand.name, "German");
    EXPECT_EQ(cand.logit, 1.0f);
    EXPECT_EQ(fake().scratch_released, 1);
}

TEST_F(LangidTest, AllowedListRenormalisesAndReportsTheMass) {
    ASSERT_EQ(run_with({"de", "fr"}), VOCRIT_OK);
    const vocrit_langid_result r = result();
    EXPECT_EQ(r.n_candidates, 2);
    // The mass is the share the allowed labels have in the full softmax, 0.245 + 0.090 = 0.335.
    // The candidates are then scaled to sum to 1, so de becomes 0.245 / 0.335 = 0.731.
    EXPECT_NEAR(r.allowed_mass, 0.335, 5e-4);
    const auto c = candidates();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].code, "de");
    EXPECT_NEAR(c[0].probability, 0.731, 5e-4);
    EXPECT_EQ(c[1].code, "fr");
    EXPECT_NEAR(c[1].probability, 0.269, 5e-4);
}

TEST_F(LangidTest, DuplicatesAndAliasesCountOnce) {
    ASSERT_EQ(run_with({"en", "en", "eng"}), VOCRIT_OK);
    const auto c = candidates();
    // All three entries resolve to label 0. A lone candidate always gets probability 1, so only
    // the mass of 0.665 tells how well the label really scored.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, "en");
    EXPECT_EQ(c[0].probability, 1.0f);
    EXPECT_NEAR(result().allowed_mass, 0.665, 5e-4);

    // Every label named, one of them twice: the mass is exactly 1, even for logits whose
    // rounded probabilities sum to just below 1.
    model.logits = {0.3f, 0.1f, 0.7f};
    ASSERT_EQ(run_with({"fr", "de", "eng", "fr"}), VOCRIT_OK);
    EXPECT_EQ(result().n_candidates, 3);
    EXPECT_EQ(result().allowed_mass, 1.0f);
}

// Ordering by probability alone would leave equal entries in no fixed order. The lower label index
// wins a tie, so {0, 3, 3} gives de, fr, en.
TEST_F(LangidTest, TiesKeepAscendingLabelOrder) {
    struct Case {
        std::vector<float> logits;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{1.0f, 1.0f, 0.0f}, {"en", "de", "fr"}},
        {{0.0f, 3.0f, 3.0f}, {"de", "fr", "en"}},
        {{5.0f, 5.0f, 5.0f}, {"en", "de", "fr"}},
    };
    for (const Case & c : cases) {
        model.logits = c.logits;
        ASSERT_EQ(run(), VOCRIT_OK);
        const auto got = candidates();
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].code, c.want[i]) << i;
        }
    }
}

TEST_F(LangidTest, AllowedListErrors) {
    ASSERT_EQ(run(), VOCRIT_OK);
    // Remembered so the check further down can prove that none of the refused calls reached the
    // model.
    const int runs = model.runs;
    vocrit_langid_params p;
    vocrit_langid_params_init(&p);
    const char * two[] = {"en", "de"};

    // Pointer and count have to agree. Only a null pointer with a zero count means "all labels";
    // either one alone is refused, as is a negative count.
    p.languages = nullptr;
    p.n_languages = 2;
    EXPECT_EQ(run(&p), VOCRIT_ERR_INVALID_ARG);
    p.languages = two;
    p.n_languages = 0;
    EXPECT_EQ(run(&p), VOCRIT_ERR_INVALID_ARG);
    p.n_languages = -1;
    EXPECT_EQ(run(&p), VOCRIT_ERR_INVALID_ARG);
    p.n_languages = 2;
    p.struct_size = 19;
    EXPECT_EQ(run(&p), VOCRIT_ERR_STRUCT_SIZE);
    {
        // A null entry is found before an earlier unknown one is looked up.
        LogCapture log;
        EXPECT_EQ(run_with({"xx", nullptr}), VOCRIT_ERR_INVALID_ARG);
        EXPECT_EQ(log.count(VOCRIT_LOG_WARN), 0u);
    }
    {
        LogCapture log;
        // The lookup stops at the first unknown code, so the log names 'xx' and never gets to
        // 'yy'.
        EXPECT_EQ(run_with({"de", "xx", "yy"}), VOCRIT_ERR_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains("vocrit_langid_run: unknown language 'xx'", VOCRIT_LOG_WARN));
        EXPECT_FALSE(log.contains("'yy'"));
        EXPECT_EQ(run_with({"EN"}), VOCRIT_ERR_UNSUPPORTED_LANGUAGE);
    }
    EXPECT_EQ(model.runs, runs);
    EXPECT_EQ(result().n_candidates, 3);  // the previous result stays

    // A 20-byte struct carries the whole list; no list with a zero count allows all.
    p.struct_size = 20;
    // The pointer still refers to the two-entry array, but only the first entry is read, so en is
    // the single candidate.
    p.n_languages = 1;
    ASSERT_EQ(run(&p), VOCRIT_OK);
    EXPECT_EQ(result().n_candidates, 1);
    p.languages = nullptr;
    p.n_languages = 0;
    ASSERT_EQ(run(&p), VOCRIT_OK);
    EXPECT_EQ(result().n_candidates, 3);
}

TEST_F(LangidTest, AudioLengthRules) {
    ASSERT_EQ(run(), VOCRIT_OK);
    // One sample short of 500 ms. The limit itself is inclusive, as the 8000-sample run below
    // shows.
    audio.assign(7999, 0.0f);
    EXPECT_EQ(run(), VOCRIT_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(result().n_candidates, 3);  // untouched
    EXPECT_EQ(model.runs, 1);
    audio.assign(8000, 0.0f);
    ASSERT_EQ(run(), VOCRIT_OK);
    EXPECT_EQ(model.last_n_samples, 8000);
    // 37.5 seconds. Audio that is too long is cut and not refused, so the model sees exactly 30 *
    // 16000 samples.
    audio.assign(600000, 0.0f);
    ASSERT_EQ(run(), VOCRIT_OK);
    EXPECT_EQ(model.last_n_samples, 480000);  // only the first 30 seconds
}

TEST_F(LangidTest, SampleAndArgumentErrorsKeepThePreviousResult) {
    ASSERT_EQ(run(), VOCRIT_OK);
    EXPECT_EQ(vocrit_langid_run(nullptr, audio.data(), 16000, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_langid_run(session, nullptr, 16000, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_langid_run(session, audio.data(), 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    // A single bad sample among 16000 is enough to refuse the run. Index 100 also falls inside the
    // 200-sample call below, which is both too short and non-finite.
    audio[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(run(), VOCRIT_ERR_INVALID_ARG);
    // Non-finite samples are refused before too-short audio.
    EXPECT_EQ(vocrit_langid_run(session, audio.data(), 200, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(result().n_candidates, 3);
    EXPECT_EQ(model.runs, 1);
}

// The status field is what the fake returns and want is what the caller must see; they differ when
// the core itself rejects the logits or catches an exception. A null logged means no log line is
// checked.
TEST_F(LangidTest, FailedRunsClearTheResultAndReleaseTheScratch) {
    struct Case {
        const char * name;
        vocrit_status status;
        LangidThrow thrown;
        std::vector<float> logits;
        vocrit_status want;
        const char * logged;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"status", VOCRIT_ERR_AUDIO_TOO_SHORT, LangidThrow::none, {2, 1, 0}, VOCRIT_ERR_AUDIO_TOO_SHORT, nullptr},
        {"too_few_logits", VOCRIT_OK, LangidThrow::none, {2, 1}, VOCRIT_ERR_BACKEND,
         "vocrit_langid_run: 2 logits for 3 labels"},
        {"too_many_logits", VOCRIT_OK, LangidThrow::none, {2, 1, 0, 0}, VOCRIT_ERR_BACKEND,
         "vocrit_langid_run: 4 logits for 3 labels"},
        {"infinite_logit", VOCRIT_OK, LangidThrow::none, {2, inf, 0}, VOCRIT_ERR_BACKEND,
         "vocrit_langid_run: non-finite logit"},
        {"nan_logit", VOCRIT_OK, LangidThrow::none, {std::nanf(""), 1, 0}, VOCRIT_ERR_BACKEND,
         "vocrit_langid_run: non-finite logit"},
        {"bad_alloc", VOCRIT_OK, LangidThrow::bad_alloc, {2, 1, 0}, VOCRIT_ERR_OUT_OF_MEMORY,
         "vocrit_langid_run: out of memory"},
        {"exception", VOCRIT_OK, LangidThrow::runtime, {2, 1, 0}, VOCRIT_ERR_BACKEND,
         "vocrit_langid_run: caught backend exception: classifier broke"},
    };
    // Counts the releases expected so far, two per case: one for the good run and one for the
    // failing run.
    int released = 0;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a good run limited to two labels, which leaves 2 candidates and a
        // non-zero mass. Without it, an empty result after the failure would prove nothing.
        model.logits = {2, 1, 0};
        model.run_status = VOCRIT_OK;
        model.run_throws = LangidThrow::none;
        ASSERT_EQ(run_with({"de", "fr"}), VOCRIT_OK);
        ++released;
        model.logits = c.logits;
        model.run_status = c.status;
        model.run_throws = c.thrown;
        // Created after the good run, so it captures only what the failing run logs.
        LogCapture log;
        EXPECT_EQ(run(), c.want);
        ++released;
        const vocrit_langid_result r = result();
        EXPECT_EQ(r.n_candidates, 0);
        EXPECT_EQ(r.allowed_mass, 0.0f);
        // The scratch is released once per run that reaches the model, also when that run ends in
        // an exception.
        EXPECT_EQ(fake().scratch_released, released);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged, VOCRIT_LOG_ERROR)) << c.logged;
        }
    }
}

TEST_F(LangidTest, AbortCallbackReachesTheArchitecture) {
    // Makes the fake consult the abort callback during its run, so the abort comes from inside the
    // model call.
    model.poll_abort = true;
    vocrit_langid_set_abort_callback(session, [](void *) { return true; }, nullptr);
    EXPECT_EQ(run(), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(fake().aborted);
    vocrit_langid_set_abort_callback(session, nullptr, nullptr);
    // With the callback removed the same session runs normally again, so an earlier abort does not
    // stick.
    EXPECT_EQ(run(), VOCRIT_OK);
    vocrit_langid_set_abort_callback(nullptr, nullptr, nullptr);  // ignored
}

TEST_F(LangidTest, GetterSizeAndIndexRules) {
    ASSERT_EQ(run(), VOCRIT_OK);
    vocrit_langid_candidate c;
    // With three candidates, -1 and 3 are the nearest indices outside the range. They are not
    // errors: the struct is zeroed and the status stays OK.
    for (int index : {-1, 3}) {
        std::memset(&c, 0xAB, sizeof c);
        // The getter reads struct_size before writing, so it has to be set again after the fill.
        // The remaining pattern bytes reveal a field left unwritten.
        c.struct_size = 40;
        EXPECT_EQ(vocrit_langid_get_candidate(session, index, &c), VOCRIT_OK);
        EXPECT_EQ(c.struct_size, 40u);
        EXPECT_EQ(c.label, 0);
        EXPECT_EQ(c.code, nullptr);
        EXPECT_EQ(c.name, nullptr);
        EXPECT_EQ(c.probability, 0.0f);
        EXPECT_EQ(c.logit, 0.0f);
    }
    std::memset(&c, 0xAB, sizeof c);
    c.struct_size = 40;
    // A null session counts as one without candidates here, whereas vocrit_langid_get_result
    // refuses it below.
    EXPECT_EQ(vocrit_langid_get_candidate(nullptr, 0, &c), VOCRIT_OK);
    EXPECT_EQ(c.code, nullptr);
    c.struct_size = 39;
    EXPECT_EQ(vocrit_langid_get_candidate(session, 0, &c), VOCRIT_ERR_STRUCT_SIZE);
    EXPECT_EQ(vocrit_langid_get_candidate(session, 0, nullptr), VOCRIT_ERR_INVALID_ARG);

    vocrit_langid_result r;
    vocrit_langid_result_init(&r);
    EXPECT_EQ(vocrit_langid_get_result(nullptr, &r), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_langid_get_result(session, nullptr), VOCRIT_ERR_INVALID_ARG);
    r.struct_size = 15;
    EXPECT_EQ(vocrit_langid_get_result(session, &r), VOCRIT_ERR_STRUCT_SIZE);

    vocrit_timings t;
    vocrit_timings_init(&t);
    ASSERT_EQ(vocrit_langid_get_timings(session, &t), VOCRIT_OK);
    // The four times all differ, so two swapped fields would be noticed.
    EXPECT_FLOAT_EQ(t.load_ms, 5.0f);
    EXPECT_FLOAT_EQ(t.mel_ms, 1.0f);
    EXPECT_FLOAT_EQ(t.encode_ms, 2.0f);
    EXPECT_FLOAT_EQ(t.decode_ms, 3.0f);
    EXPECT_EQ(vocrit_langid_get_timings(nullptr, &t), VOCRIT_ERR_INVALID_ARG);
    t.struct_size = 23;
    EXPECT_EQ(vocrit_langid_get_timings(session, &t), VOCRIT_ERR_STRUCT_SIZE);
}

}  // namespace
}  // namespace vocrit::testing
