// vocrit_run_batch, the serial batch driver and decode_batch_slices.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/session/batch.h"
#include "session_fixture.h"

namespace vocrit::testing {
namespace {

// Recognises each utterance as its own length ("n=123") so result sets can be told apart.
vocrit_status echo_length(FakeSession & s, const float * x, int n) {
    // The default run fills in words and the other result fields; only the text is then replaced.
    default_fake_run(s, x, n);
    s.full_text = "n=" + std::to_string(n);
    return VOCRIT_OK;
}

class Batch : public SessionTest {
protected:
    void SetUp() override {
        // The serial driver is used when the record has no run_batch hook.
        record = fake_arch_named("fake");
        // Changes the fixture's own copy, so other users of the fake record keep their hook.
        record.run_batch = nullptr;
        // Set before the base SetUp, so whatever that builds already sees the record without the
        // hook.
        model.arch = &record;
        SessionTest::SetUp();
        model.on_run = [](FakeSession & s, const float * x, int n, const vocrit_run_params &) {
            return echo_length(s, x, n);
        };
    }
    Arch record{};
};

TEST_F(Batch, EmptyMiddleUtterance) {
    // The utterances share one buffer and differ only in length, which is enough because the text
    // echoes the length.
    const float * xs[] = {audio.data(), audio.data(), audio.data()};
    const int ns[] = {100, 0, 300};
    ASSERT_EQ(vocrit_run_batch(session, xs, ns, 3, nullptr), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_n_results(session), 3);
    EXPECT_EQ(vocrit_batch_status(session, 0), VOCRIT_OK);
    // An empty utterance is refused in its own slot. The call as a whole still succeeds, its
    // neighbours keep their places, and the model runs only twice.
    EXPECT_EQ(vocrit_batch_status(session, 1), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_status(session, 2), VOCRIT_OK);
    EXPECT_STREQ(vocrit_batch_full_text(session, 0), "n=100");
    EXPECT_STREQ(vocrit_batch_full_text(session, 1), "");
    EXPECT_STREQ(vocrit_batch_full_text(session, 2), "n=300");
    EXPECT_EQ(vocrit_batch_n_words(session, 1), 0);
    EXPECT_EQ(model.count("run"), 2);
    // The plain getters show utterance 0.
    EXPECT_STREQ(vocrit_full_text(session), "n=100");
    EXPECT_EQ(vocrit_n_words(session), 2);
}

// Every failed utterance reports its own status, also when it left no result behind.
TEST_F(Batch, EveryFailureIsReportedPerUtterance) {
    model.on_run = [](FakeSession & s, const float * x, int n, const vocrit_run_params &) -> vocrit_status {
        if (n == 200) {
            return VOCRIT_ERR_AUDIO_TOO_LONG;  // no result
        }
        if (n == 300) {
            echo_length(s, x, n);
            return VOCRIT_ERR_OUTPUT_TRUNCATED;  // keeps its text
        }
        // No utterance of the first batch has this length; the branch serves the second call
        // below.
        if (n == 400) {
            throw_if(Throw::runtime, "broken utterance");
        }
        return echo_length(s, x, n);
    };
    // The last pointer is null with a count of 50, which spoils that slot alone.
    const float * xs[] = {audio.data(), audio.data(), audio.data(), audio.data(), nullptr};
    const int ns[] = {100, 200, 300, 100, 50};
    ASSERT_EQ(vocrit_run_batch(session, xs, ns, 5, nullptr), VOCRIT_OK);
    const vocrit_status expected[] = {0, VOCRIT_ERR_AUDIO_TOO_LONG, VOCRIT_ERR_OUTPUT_TRUNCATED, 0,
                                      VOCRIT_ERR_INVALID_ARG};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(vocrit_batch_status(session, i), expected[i]) << i;
    }
    EXPECT_STREQ(vocrit_batch_full_text(session, 2), "n=300");
    // The session reports truncation although utterance 0, the one the plain getters show, was
    // complete.
    EXPECT_TRUE(vocrit_was_truncated(session));

    // An exception inside one utterance fails the whole call (no results are kept half-made
    // beyond what was captured) and still releases the scratch.
    const float * ys[] = {audio.data(), audio.data()};
    const int ms[] = {100, 400};
    // Taken just before the call, so the difference counts this batch only: one release per batch,
    // not one per utterance.
    const int released = fake().scratch_released;
    LogCapture log;
    EXPECT_EQ(vocrit_run_batch(session, ys, ms, 2, nullptr), VOCRIT_ERR_BACKEND);
    EXPECT_TRUE(log.contains("vocrit_run_batch: caught backend exception: broken utterance"));
    EXPECT_EQ(fake().scratch_released, released + 1);
}

// True on the third call only and false again afterwards, so the driver has to remember the first
// yes and must not rely on asking again.
bool abort_on_third_poll(void * user) { return ++*static_cast<int *>(user) == 3; }

TEST_F(Batch, AbortDuringUtteranceTwoOfFour) {
    // The callback asks to stop while the architecture recognises utterance 2.
    int runs = 0;
    model.on_run = [&](FakeSession & s, const float * x, int n, const vocrit_run_params &) {
        echo_length(s, x, n);
        // The third run is utterance 2. It stores its text first and then sets the flag and
        // returns the aborted status.
        if (++runs == 3) {
            s.aborted = true;
            return VOCRIT_ERR_ABORTED;
        }
        return VOCRIT_OK;
    };
    const float * xs[] = {audio.data(), audio.data(), audio.data(), audio.data()};
    const int ns[] = {100, 200, 300, 400};
    EXPECT_EQ(vocrit_run_batch(session, xs, ns, 4, nullptr), VOCRIT_ERR_ABORTED);
    // An aborted batch still has one slot per utterance. Slot 2 comes from the run that stopped
    // and slot 3 is padding, since only three runs took place.
    ASSERT_EQ(vocrit_batch_n_results(session), 4);
    EXPECT_EQ(vocrit_batch_status(session, 0), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(session, 1), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(session, 2), VOCRIT_ERR_ABORTED);
    EXPECT_EQ(vocrit_batch_status(session, 3), VOCRIT_ERR_ABORTED);
    EXPECT_STREQ(vocrit_batch_full_text(session, 1), "n=200");
    EXPECT_STREQ(vocrit_batch_full_text(session, 3), "");
    EXPECT_EQ(model.count("run"), 3);
    EXPECT_TRUE(vocrit_was_aborted(session));
}

TEST_F(Batch, AbortCallbackBetweenUtterances) {
    // The driver's own poll before utterance 2 stops the batch: 0 and 1 recognised, 2 and 3
    // padded with status 13.
    int polls = 0;
    // The driver polls once before each utterance, so the third poll falls just before utterance 2
    // and that one never starts.
    vocrit_set_abort_callback(session, abort_on_third_poll, &polls);
    const float * xs[] = {audio.data(), audio.data(), audio.data(), audio.data()};
    const int ns[] = {100, 200, 300, 400};
    EXPECT_EQ(vocrit_run_batch(session, xs, ns, 4, nullptr), VOCRIT_ERR_ABORTED);
    ASSERT_EQ(vocrit_batch_n_results(session), 4);
    EXPECT_STREQ(vocrit_batch_full_text(session, 0), "n=100");
    EXPECT_STREQ(vocrit_batch_full_text(session, 1), "n=200");
    EXPECT_EQ(vocrit_batch_status(session, 2), VOCRIT_ERR_ABORTED);
    EXPECT_EQ(vocrit_batch_status(session, 3), VOCRIT_ERR_ABORTED);
    EXPECT_EQ(model.count("run"), 2);
    EXPECT_TRUE(vocrit_was_aborted(session));
    // The session last recognised utterance 1, yet the plain getters return to utterance 0 even
    // after an abort.
    EXPECT_STREQ(vocrit_full_text(session), "n=100");
}

TEST_F(Batch, RefusedBatches) {
    // The bad sample sits in the second utterance, so the log has to name index 1.
    std::vector<float> bad = {1.0f, std::numeric_limits<float>::infinity()};
    const float * xs[] = {audio.data(), bad.data()};
    const int ns[] = {100, 2};
    // One refused call. A null log means the refusal must be silent, which the loop checks by
    // expecting no lines at all.
    struct Row {
        const char * what;
        vocrit_session * s;
        const float * const * xs;
        const int * ns;
        int n;
        uint64_t size;
        const char * prefix;
        vocrit_status status;
        const char * log;
    };
    const int counts_ok[] = {100, 100};
    const float * xs_ok[] = {audio.data(), audio.data()};
    // The non-finite row also passes a struct size of 10, itself too small, and still expects the
    // argument error. That fixes the order: samples are checked before the struct size.
    const Row rows[] = {
        {"null session", nullptr, xs_ok, counts_ok, 2, 104, nullptr, VOCRIT_ERR_INVALID_ARG, nullptr},
        {"null samples", session, nullptr, counts_ok, 2, 104, nullptr, VOCRIT_ERR_INVALID_ARG, nullptr},
        {"null counts", session, xs_ok, nullptr, 2, 104, nullptr, VOCRIT_ERR_INVALID_ARG, nullptr},
        {"no utterances", session, xs_ok, counts_ok, 0, 104, nullptr, VOCRIT_ERR_INVALID_ARG, nullptr},
        {"non-finite samples", session, xs, ns, 2, 10, nullptr, VOCRIT_ERR_INVALID_ARG,
         "vocrit_run_batch: utterance 1 has non-finite samples (NaN / Inf)"},
        {"struct below 68 bytes", session, xs_ok, counts_ok, 2, 67, nullptr, VOCRIT_ERR_STRUCT_SIZE, nullptr},
        {"a prefix", session, xs_ok, counts_ok, 2, 104, "so", VOCRIT_ERR_INVALID_ARG,
         "vocrit_run_batch: a transcript prefix is per-utterance and is not accepted in a batch"},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        // Has to follow the init call, which writes the full size into this field.
        p.struct_size = r.size;
        p.prefix = r.prefix;
        LogCapture log;
        EXPECT_EQ(vocrit_run_batch(r.s, r.xs, r.ns, r.n, &p), r.status);
        if (r.log != nullptr) {
            EXPECT_TRUE(log.contains(r.log));
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
    }
    // Refused calls return before any recognition, so there is no run to count and no scratch to
    // release.
    EXPECT_EQ(model.count("run"), 0);
    EXPECT_EQ(fake().scratch_released, 0);

    session->stream_state = k_stream_streaming;
    EXPECT_EQ(vocrit_run_batch(session, xs_ok, counts_ok, 2, nullptr), VOCRIT_ERR_INVALID_ARG);
    // Put back to idle, or the task check below would be answered by the streaming refusal.
    session->stream_state = k_stream_idle;

    // The common checks run once up front, with their own statuses.
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.task = VOCRIT_TASK_TRANSLATE;
    EXPECT_EQ(vocrit_run_batch(session, xs_ok, counts_ok, 2, &p), VOCRIT_ERR_UNSUPPORTED_TASK);
    EXPECT_EQ(fake().scratch_released, 0);
}

TEST_F(Batch, ArchitectureBatchHook) {
    // The model already points at this record, so restoring the hook takes effect on the open
    // session.
    record.run_batch = fake_arch().run_batch;
    // A hook has to append one captured result per utterance, in order, because the batch getters
    // index that list.
    model.on_run_batch = [](FakeSession & s, const float * const *, const int *, int n, const vocrit_run_params &) {
        for (int i = 0; i < n; ++i) {
            // Keeps the previous item's fields out of the next capture.
            s.clear_result();
            s.full_text = "item " + std::to_string(i);
            s.has_result = true;
            s.batch_results.push_back(s.capture_result(VOCRIT_OK));
        }
        return VOCRIT_OK;
    };
    const float * xs[] = {audio.data(), audio.data()};
    const int ns[] = {100, 100};
    ASSERT_EQ(vocrit_run_batch(session, xs, ns, 2, nullptr), VOCRIT_OK);
    EXPECT_EQ(model.count("run_batch"), 1);
    EXPECT_EQ(model.count("run"), 0);
    EXPECT_STREQ(vocrit_batch_full_text(session, 1), "item 1");
    // The hook left "item 1" in the session, so the first result has been put back for the plain
    // getters.
    EXPECT_STREQ(vocrit_full_text(session), "item 0");
    EXPECT_EQ(fake().scratch_released, 1);

    // A hook that stops after one item: the rest is padded with status 13.
    model.on_run_batch = [](FakeSession & s, const float * const *, const int *, int, const vocrit_run_params &) {
        s.full_text = "first";
        // Only one of the three utterances is captured before the hook reports the abort.
        s.has_result = true;
        s.batch_results.push_back(s.capture_result(VOCRIT_OK));
        return VOCRIT_ERR_ABORTED;
    };
    const float * ys[] = {audio.data(), audio.data(), audio.data()};
    const int ms[] = {100, 100, 100};
    EXPECT_EQ(vocrit_run_batch(session, ys, ms, 3, nullptr), VOCRIT_ERR_ABORTED);
    ASSERT_EQ(vocrit_batch_n_results(session), 3);
    EXPECT_EQ(vocrit_batch_status(session, 2), VOCRIT_ERR_ABORTED);
    // The count runs across both calls: one release for each batch, including the aborted one.
    EXPECT_EQ(fake().scratch_released, 2);
}

TEST_F(Batch, BatchTimingsPerUtterance) {
    model.on_run = [](FakeSession & s, const float * x, int n, const vocrit_run_params &) {
        echo_length(s, x, n);
        // In microseconds, so 100 samples give 1000 us = 1 ms and 200 give 2 ms.
        s.decode_us = n * 10;
        return VOCRIT_OK;
    };
    const float * xs[] = {audio.data(), audio.data()};
    const int ns[] = {100, 200};
    ASSERT_EQ(vocrit_run_batch(session, xs, ns, 2, nullptr), VOCRIT_OK);
    vocrit_timings t;
    vocrit_timings_init(&t);
    ASSERT_EQ(vocrit_batch_get_timings(session, 1, &t), VOCRIT_OK);
    EXPECT_FLOAT_EQ(t.decode_ms, 2.0f);
    // Load time is the same whichever utterance is asked for; only the decode time differs between
    // them.
    EXPECT_FLOAT_EQ(t.load_ms, 12.345f);
    ASSERT_EQ(vocrit_batch_get_timings(session, 0, &t), VOCRIT_OK);
    EXPECT_FLOAT_EQ(t.decode_ms, 1.0f);
    // With two results, index 2 is one past the end, and this getter reports that as an error.
    EXPECT_EQ(vocrit_batch_get_timings(session, 2, &t), VOCRIT_ERR_INVALID_ARG);
}

TEST_F(Batch, DecodeBatchSlices) {
    // Three items of three floats each, so item 2 starts at data[6] = 100.
    std::vector<float> data = {1, 2, 3, 10, 20, 30, 100, 200, 300};
    session->batch_results.clear();
    // The last two numbers are encode and mel times for the whole batch. They are shared evenly:
    // 3000 / 3 = 1000 us and 900 / 3 = 300 us per item.
    const vocrit_status st = decode_batch_slices(session, 3, data.data(), 3, 3000, 900, [&](int item, const float * d) {
        session->full_text = std::to_string(item) + ":" + std::to_string(static_cast<int>(d[0]));
        session->has_result = true;
        session->decode_us = 7;
        // A failing item keeps its status in its own slot; the loop goes on to item 2 and the
        // overall status is still OK.
        return item == 1 ? VOCRIT_ERR_OUTPUT_REPETITION : VOCRIT_OK;
    });
    EXPECT_EQ(st, VOCRIT_OK);
    ASSERT_EQ(session->batch_results.size(), 3u);
    EXPECT_EQ(session->batch_results[2].full_text, "2:100");
    EXPECT_EQ(session->batch_results[1].status, VOCRIT_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(session->batch_results[0].encode_us, 1000);
    EXPECT_EQ(session->batch_results[0].mel_us, 300);
    // Decode time is not divided, since each item sets its own.
    EXPECT_EQ(session->batch_results[0].decode_us, 7);

    int polls = 0;
    vocrit_set_abort_callback(session, abort_on_third_poll, &polls);
    // Results are appended, so the list is emptied again to make the size below count this call
    // alone.
    session->batch_results.clear();
    EXPECT_EQ(decode_batch_slices(session, 3, data.data(), 3, 0, 0, [](int, const float *) { return VOCRIT_OK; }),
              VOCRIT_ERR_ABORTED);
    // The third poll stops the loop before item 2. Unlike vocrit_run_batch, this helper does not
    // pad the list, so only the two finished items are there.
    EXPECT_EQ(session->batch_results.size(), 2u);
    EXPECT_TRUE(session->aborted);
}

}  // namespace
}  // namespace vocrit::testing
