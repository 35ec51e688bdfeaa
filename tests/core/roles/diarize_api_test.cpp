/*
 * Checks the C diarization calls against FakeDiarModel, whose table replies with scripted
 * probabilities, statuses or exceptions. The fixture opens a session on its own model before a
 * test and frees it afterwards. Its tests set fields on the model, call run(), then read results
 * back through the segment and timing getters. What the core passed down is read from fields the
 * fake filled during the run, and the release of scratch from a counter on the session. A few
 * switches are globals shared between tests, so they have to be put back before the next session
 * is opened.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/log_capture.h"
#include "fake_diarizer.h"
#include "vocrit.h"

namespace vocrit::testing {
namespace {

class DiarizeTest : public ::testing::Test {
protected:
    // The globals are reset before the init call because init reaches fake_new_session, which
    // throws while g_new_session_throws is set.
    void SetUp() override {
        g_validate_calls = 0;
        g_validate_status = VOCRIT_OK;
        g_new_session_throws = false;
        ASSERT_EQ(vocrit_diarize_session_init(&model, nullptr, &session), VOCRIT_OK);
        ASSERT_NE(session, nullptr);
    }
    // The session points at the model member, so it must be freed first; TearDown runs before the
    // fixture's members are destroyed.
    void TearDown() override { vocrit_diarize_session_free(session); }

    // The cast holds because the fake tables create their sessions in fake_new_session, which
    // returns a FakeDiarSession.
    FakeDiarSession & fake() { return *static_cast<FakeDiarSession *>(session); }

    vocrit_status run(const vocrit_diarize_params * p = nullptr) {
        return vocrit_diarize_run(session, audio.data(), static_cast<int>(audio.size()), p);
    }

    // Initialises each struct before the getter fills it, because the getter refuses a struct_size
    // that is too small.
    std::vector<vocrit_speaker_segment> segments() const {
        std::vector<vocrit_speaker_segment> out;
        for (int i = 0; i < vocrit_diarize_n_segments(session); ++i) {
            vocrit_speaker_segment s;
            vocrit_speaker_segment_init(&s);
            EXPECT_EQ(vocrit_diarize_get_segment(session, i, &s), VOCRIT_OK);
            out.push_back(s);
        }
        return out;
    }

    // The fake never reads the samples, so only their count and the core's own checks on them
    // matter.
    std::vector<float> audio = std::vector<float>(16000, 0.0f);
    FakeDiarModel model;
    vocrit_diarize_session * session = nullptr;
};

TEST(DiarizeStructs, InitFunctionsSetSizeZeroTheRestAndReturnTheirArgument) {
    vocrit_diarize_info info;
    // The 0xAB fill makes sure the zeros expected below were written by the init function and were
    // not there by chance.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(vocrit_diarize_info_init(&info), &info);
    EXPECT_EQ(info.struct_size, 16u);
    EXPECT_EQ(info.sample_rate, 0);
    EXPECT_EQ(info.max_speakers, 0);

    vocrit_diarize_session_params sp;
    std::memset(&sp, 0xAB, sizeof sp);
    EXPECT_EQ(vocrit_diarize_session_params_init(&sp), &sp);
    EXPECT_EQ(sp.struct_size, 16u);
    EXPECT_EQ(sp.n_threads, 0);

    vocrit_diarize_params p;
    std::memset(&p, 0xAB, sizeof p);
    EXPECT_EQ(vocrit_diarize_params_init(&p), &p);
    EXPECT_EQ(p.struct_size, 16u);
    EXPECT_EQ(p.ext, nullptr);

    EXPECT_EQ(vocrit_diarize_info_init(nullptr), nullptr);
    EXPECT_EQ(vocrit_diarize_session_params_init(nullptr), nullptr);
    EXPECT_EQ(vocrit_diarize_params_init(nullptr), nullptr);
    for (int i = 16; i <= 18; ++i) {
        EXPECT_EQ(vocrit_abi_struct_size(i), 16u) << i;
    }
}

TEST(DiarizeInfo, ReportsRateAndSpeakers) {
    FakeDiarModel model;
    vocrit_diarize_info info;
    vocrit_diarize_info_init(&info);
    ASSERT_EQ(vocrit_diarize_get_info(&model, &info), VOCRIT_OK);
    EXPECT_EQ(info.struct_size, 16u);
    EXPECT_EQ(info.sample_rate, 16000);
    EXPECT_EQ(info.max_speakers, 4);

    // A larger caller struct gets 16 bytes and keeps its size; the rest is untouched.
    unsigned char big[24];
    // The size goes into the first 8 bytes, where struct_size lives. Bytes 16 and 23 are the first
    // and last of the tail, so an overrun at either end of it would show.
    std::memset(big, 0xCD, sizeof big);
    const uint64_t size = 24;
    std::memcpy(big, &size, sizeof size);
    ASSERT_EQ(vocrit_diarize_get_info(&model, reinterpret_cast<vocrit_diarize_info *>(big)), VOCRIT_OK);
    uint64_t kept;
    std::memcpy(&kept, big, sizeof kept);
    EXPECT_EQ(kept, 24u);
    EXPECT_EQ(big[16], 0xCD);
    EXPECT_EQ(big[23], 0xCD);
}

TEST(DiarizeInfo, Errors) {
    FakeDiarModel model;
    vocrit_diarize_info info;
    vocrit_diarize_info_init(&info);
    EXPECT_EQ(vocrit_diarize_get_info(nullptr, &info), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_diarize_get_info(&model, nullptr), VOCRIT_ERR_INVALID_ARG);
    // One byte below the 16 that the init function sets; the correct size is put back afterwards
    // so that the next failures can only come from the role.
    info.struct_size = 15;
    EXPECT_EQ(vocrit_diarize_get_info(&model, &info), VOCRIT_ERR_STRUCT_SIZE);
    info.struct_size = 16;

    // The role can be missing in two ways: the model's role bits lack it, or the bits are set but
    // the architecture record has no diarization table. Both give the same error.
    FakeDiarModel no_role;
    no_role.roles = VOCRIT_ROLE_RECOGNITION;
    EXPECT_EQ(vocrit_diarize_get_info(&no_role, &info), VOCRIT_ERR_ROLE);
    FakeDiarModel no_table;
    no_table.arch = &fake_no_diarize_arch();
    EXPECT_EQ(vocrit_diarize_get_info(&no_table, &info), VOCRIT_ERR_ROLE);
}

TEST(DiarizeSessionInit, ChecksAndSetsModelAndThreads) {
    FakeDiarModel model;
    // Starts as a bogus pointer that is never dereferenced, so finding nullptr after a failed init
    // proves that the call cleared the output.
    vocrit_diarize_session * s = reinterpret_cast<vocrit_diarize_session *>(&model);  // not null
    EXPECT_EQ(vocrit_diarize_session_init(&model, nullptr, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_diarize_session_init(nullptr, nullptr, &s), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);

    FakeDiarModel no_role;
    no_role.roles = VOCRIT_ROLE_LANGID;
    EXPECT_EQ(vocrit_diarize_session_init(&no_role, nullptr, &s), VOCRIT_ERR_ROLE);
    FakeDiarModel no_table;
    no_table.arch = &fake_no_diarize_arch();
    EXPECT_EQ(vocrit_diarize_session_init(&no_table, nullptr, &s), VOCRIT_ERR_ROLE);

    vocrit_diarize_session_params p;
    vocrit_diarize_session_params_init(&p);
    p.n_threads = -1;
    EXPECT_EQ(vocrit_diarize_session_init(&model, &p, &s), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
    p.n_threads = 3;
    // The thread count is valid again here, so the refusal can only come from the size, one byte
    // short of the end of n_threads.
    p.struct_size = 11;
    EXPECT_EQ(vocrit_diarize_session_init(&model, &p, &s), VOCRIT_ERR_STRUCT_SIZE);

    p.struct_size = 12;  // the thread count is all a 12-byte struct needs
    ASSERT_EQ(vocrit_diarize_session_init(&model, &p, &s), VOCRIT_OK);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->model, &model);
    EXPECT_EQ(s->n_threads, 3);
    vocrit_diarize_session_free(s);

    ASSERT_EQ(vocrit_diarize_session_init(&model, nullptr, &s), VOCRIT_OK);
    EXPECT_EQ(s->n_threads, 0);
    vocrit_diarize_session_free(s);
    // fake_new_session counts up and the destructor counts down, so zero means both sessions were
    // destroyed and the refused inits left none behind.
    EXPECT_EQ(FakeDiarSession::live, 0);
    vocrit_diarize_session_free(nullptr);
}

TEST(DiarizeSessionInit, AllocationFailureIsOutOfMemory) {
    FakeDiarModel model;
    g_new_session_throws = true;
    LogCapture log;
    vocrit_diarize_session * s = nullptr;
    EXPECT_EQ(vocrit_diarize_session_init(&model, nullptr, &s), VOCRIT_ERR_OUT_OF_MEMORY);
    // This test does not use the fixture, so it must clear the global itself or later sessions
    // would fail to open.
    g_new_session_throws = false;
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains("vocrit_diarize_session_init: out of memory", VOCRIT_LOG_ERROR));
}

TEST_F(DiarizeTest, RunTurnsProbabilitiesIntoSegments) {
    ASSERT_EQ(run(), VOCRIT_OK);
    EXPECT_EQ(model.last_n_samples, 16000);
    // Without parameters the table sees the defaults.
    EXPECT_EQ(model.last_params.struct_size, 16u);
    EXPECT_EQ(model.last_params.ext, nullptr);
    const auto segs = segments();
    ASSERT_EQ(segs.size(), 2u);
    // Frames 1 and 2 (0.7, 0.9) form one segment from 1 x 80 = 80 ms to 3 x 80 = 240 ms, ended by
    // 0.4 in frame 3. Frame 4 (0.8) opens another at 320 ms, closed by the end of the input at 5 x
    // 80 = 400 ms. The single column of probabilities comes out as speaker 1, so numbering starts
    // at one.
    EXPECT_EQ(segs[0].t0_ms, 80);
    EXPECT_EQ(segs[0].t1_ms, 240);
    EXPECT_EQ(segs[0].speaker, 1);
    // The segment has no confidence value, which is reported as NaN; NaN never equals itself, so
    // isnan is needed.
    EXPECT_TRUE(std::isnan(segs[0].confidence));
    EXPECT_EQ(segs[1].t0_ms, 320);
    EXPECT_EQ(segs[1].t1_ms, 400);
    // The fake left a ggml context in the session, so a null ctx shows that the core freed it
    // after the run.
    EXPECT_EQ(fake().scratch_released, 1);
    EXPECT_EQ(fake().ctx, nullptr);
    EXPECT_EQ(g_validate_calls, 0);  // no extension block, no validation
}

TEST_F(DiarizeTest, EachRunStartsFromNothingAndReplacesTheList) {
    ASSERT_EQ(run(), VOCRIT_OK);
    model.probs.probs = {0.9f, 0.9f, 0.1f, 0.1f, 0.1f};
    ASSERT_EQ(run(), VOCRIT_OK);
    // The first run left 2 segments and 1000 + 2000 + 3000 us of timings. The fake notes both on
    // entry, so zeros prove they were cleared before the architecture was called, not just
    // overwritten later.
    EXPECT_EQ(model.segments_seen_by_run, 0u);
    EXPECT_EQ(model.timings_seen_by_run, 0);
    const auto segs = segments();
    ASSERT_EQ(segs.size(), 1u);
    // Frames 0 and 1 are above the threshold, giving 0 to 2 x 80 = 160 ms.
    EXPECT_EQ(segs[0].t0_ms, 0);
    EXPECT_EQ(segs[0].t1_ms, 160);
}

TEST_F(DiarizeTest, ArgumentErrorsLeaveThePreviousSegments) {
    ASSERT_EQ(run(), VOCRIT_OK);
    ASSERT_EQ(vocrit_diarize_n_segments(session), 2);
    // An unchanged count at the end shows that none of the bad calls got as far as the
    // architecture.
    const int runs = model.runs;

    EXPECT_EQ(vocrit_diarize_run(nullptr, audio.data(), 16000, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_diarize_run(session, nullptr, 16000, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_diarize_run(session, audio.data(), 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_diarize_run(session, audio.data(), -5, nullptr), VOCRIT_ERR_INVALID_ARG);
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        // The bad value sits well inside the buffer, so a check of the first samples alone would
        // miss it.
        audio[9000] = bad;
        EXPECT_EQ(run(), VOCRIT_ERR_INVALID_ARG);
    }
    // Restored so that the next call can fail only on the struct size.
    audio[9000] = 0.0f;

    vocrit_diarize_params p;
    vocrit_diarize_params_init(&p);
    p.struct_size = 15;
    EXPECT_EQ(run(&p), VOCRIT_ERR_STRUCT_SIZE);

    EXPECT_EQ(model.runs, runs);
    EXPECT_EQ(vocrit_diarize_n_segments(session), 2);
}

TEST_F(DiarizeTest, ExtensionBlockChecks) {
    struct Block {
        vocrit_ext_header h;
        int32_t value;
        uint32_t pad;
    } block{{sizeof(Block), k_fake_ext_kind, 0}, 1, 0};
    vocrit_diarize_params p;
    vocrit_diarize_params_init(&p);
    p.ext = &block;

    // The checks run in order: block size, then kind, then the table's own validation, then the
    // run. Each step below repairs one fault and meets the next.
    block.h.size = 8;
    EXPECT_EQ(run(&p), VOCRIT_ERR_STRUCT_SIZE);
    block.h.size = sizeof(Block);
    block.h.kind = VOCRIT_EXT_KIND('N', 'O', 'P', 'E');
    EXPECT_EQ(run(&p), VOCRIT_ERR_INVALID_ARG);
    // A kind that the record does not accept is turned away before the validator is asked.
    EXPECT_EQ(g_validate_calls, 0);
    block.h.kind = k_fake_ext_kind;
    g_validate_status = VOCRIT_ERR_STRUCT_SIZE;
    EXPECT_EQ(run(&p), VOCRIT_ERR_STRUCT_SIZE);
    EXPECT_EQ(g_validate_calls, 1);
    EXPECT_EQ(model.runs, 0);

    g_validate_status = VOCRIT_OK;
    ASSERT_EQ(run(&p), VOCRIT_OK);
    EXPECT_EQ(g_validate_calls, 2);
    // The architecture gets the caller's own block by address, so the block must stay valid during
    // the run.
    EXPECT_EQ(model.last_params.ext, &block);

    // A table without run_validate takes any block its record accepts.
    model.arch = &fake_diarizer_arch_no_validate();
    // The table is looked up through the model at each run, so the swap takes effect on a session
    // that is already open.
    EXPECT_EQ(run(&p), VOCRIT_OK);
    EXPECT_EQ(g_validate_calls, 2);
}

TEST_F(DiarizeTest, ArchitectureFailuresLeaveNoSegmentsAndReleaseTheScratch) {
    struct Case {
        vocrit_status status;
        DiarThrow thrown;
        vocrit_status want;
        const char * logged;
    };
    // The throwing cases keep a status of VOCRIT_OK, so the expected error can only come from the
    // exception.
    const Case cases[] = {
        {VOCRIT_ERR_BACKEND, DiarThrow::none, VOCRIT_ERR_BACKEND, nullptr},
        {VOCRIT_ERR_OUT_OF_MEMORY, DiarThrow::none, VOCRIT_ERR_OUT_OF_MEMORY, nullptr},
        {VOCRIT_OK, DiarThrow::bad_alloc, VOCRIT_ERR_OUT_OF_MEMORY, "vocrit_diarize_run: out of memory"},
        {VOCRIT_OK, DiarThrow::runtime, VOCRIT_ERR_BACKEND,
         "vocrit_diarize_run: caught backend exception: diarizer broke"},
    };
    int released = 0;
    for (const Case & c : cases) {
        // A good run comes first so that there are two segments for the failing run to remove.
        ASSERT_EQ(run(), VOCRIT_OK);
        ++released;
        ASSERT_EQ(vocrit_diarize_n_segments(session), 2);
        model.run_status = c.status;
        model.run_throws = c.thrown;
        LogCapture log;
        EXPECT_EQ(run(), c.want);
        ++released;
        EXPECT_EQ(vocrit_diarize_n_segments(session), 0);
        // Each pass makes two runs, one good and one failing, and both must release the scratch;
        // after four cases the count is 8.
        EXPECT_EQ(fake().scratch_released, released);
        EXPECT_EQ(fake().ctx, nullptr);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged, VOCRIT_LOG_ERROR)) << c.logged;
        }
        // Put back so that the good run opening the next pass succeeds.
        model.run_status = VOCRIT_OK;
        model.run_throws = DiarThrow::none;
    }
}

TEST_F(DiarizeTest, ProbabilitiesShorterThanTheirShapeAreRefused) {
    // The fake still returns VOCRIT_OK, so the error comes from the core comparing 4 values with 5
    // x 1 = 5.
    model.probs.probs.resize(4);  // 5 frames x 1 speaker claimed
    LogCapture log;
    EXPECT_EQ(run(), VOCRIT_ERR_BACKEND);
    EXPECT_EQ(vocrit_diarize_n_segments(session), 0);
    EXPECT_TRUE(log.contains("vocrit_diarize_run: 4 probabilities for 5 frames x 1 speakers", VOCRIT_LOG_ERROR));
    EXPECT_EQ(fake().scratch_released, 1);
}

TEST_F(DiarizeTest, AbortCallbackReachesTheArchitecture) {
    model.poll_abort = true;
    bool stop = true;
    // The callback reads stop through the pointer at each poll, so stop must outlive the runs, and
    // changing it below needs no second registration.
    vocrit_diarize_set_abort_callback(session, [](void * u) { return *static_cast<bool *>(u); }, &stop);
    EXPECT_EQ(run(), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(fake().aborted);
    EXPECT_EQ(vocrit_diarize_n_segments(session), 0);
    stop = false;
    EXPECT_EQ(run(), VOCRIT_OK);
    vocrit_diarize_set_abort_callback(nullptr, nullptr, nullptr);  // ignored
}

TEST_F(DiarizeTest, SegmentGetterIndexAndSizeRules) {
    ASSERT_EQ(run(), VOCRIT_OK);
    vocrit_speaker_segment s;
    // With two segments the valid indexes are 0 and 1. Anything else is not an error: the call
    // returns VOCRIT_OK with zeroed fields and keeps struct_size.
    for (int index : {-1, 2, 1000}) {
        std::memset(&s, 0xAB, sizeof s);
        s.struct_size = 32;
        EXPECT_EQ(vocrit_diarize_get_segment(session, index, &s), VOCRIT_OK) << index;
        EXPECT_EQ(s.struct_size, 32u);
        EXPECT_EQ(s.t0_ms, 0);
        EXPECT_EQ(s.t1_ms, 0);
        EXPECT_EQ(s.speaker, 0);
        EXPECT_EQ(s.confidence, 0.0f);
    }
    std::memset(&s, 0xAB, sizeof s);
    s.struct_size = 32;
    // A null session is treated like an index out of range.
    EXPECT_EQ(vocrit_diarize_get_segment(nullptr, 0, &s), VOCRIT_OK);
    EXPECT_EQ(s.speaker, 0);

    s.struct_size = 24;
    EXPECT_EQ(vocrit_diarize_get_segment(session, 0, &s), VOCRIT_ERR_STRUCT_SIZE);
    EXPECT_EQ(vocrit_diarize_get_segment(session, 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_diarize_n_segments(nullptr), 0);
}

TEST_F(DiarizeTest, Timings) {
    ASSERT_EQ(run(), VOCRIT_OK);
    vocrit_timings t;
    vocrit_timings_init(&t);
    ASSERT_EQ(vocrit_diarize_get_timings(session, &t), VOCRIT_OK);
    // Microseconds become milliseconds: the model's load_us of 5000 gives 5.0, and the other three
    // come from the session's last run.
    EXPECT_FLOAT_EQ(t.load_ms, 5.0f);
    EXPECT_FLOAT_EQ(t.mel_ms, 1.0f);
    EXPECT_FLOAT_EQ(t.encode_ms, 2.0f);
    EXPECT_FLOAT_EQ(t.decode_ms, 3.0f);

    EXPECT_EQ(vocrit_diarize_get_timings(nullptr, &t), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_diarize_get_timings(session, nullptr), VOCRIT_ERR_INVALID_ARG);
    t.struct_size = 23;
    EXPECT_EQ(vocrit_diarize_get_timings(session, &t), VOCRIT_ERR_STRUCT_SIZE);
}

}  // namespace
}  // namespace vocrit::testing
