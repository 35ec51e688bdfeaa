// Result getters, batch getters on a single result, timings, limits, abort and close.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "session_fixture.h"

namespace vocrit::testing {
namespace {

// A struct filled with a marker byte, with the given struct_size.
template <class T>
T marked(uint64_t size) {
    T t;
    // Fills padding and reserved bytes as well, which assigning the fields would not do. The size
    // is stored afterwards because the fill covers it too.
    std::memset(static_cast<void *>(&t), 0xAB, sizeof t);
    t.struct_size = size;
    return t;
}

// Bytes [from, to) of a struct are all zero / all still the marker.
template <class T>
bool all_bytes(const T & t, size_t from, size_t to, unsigned char value) {
    // Reading through unsigned char is allowed for an object of any type. The range is half open,
    // so from == to gives true, and `to` must not exceed sizeof(T).
    const auto * b = reinterpret_cast<const unsigned char *>(&t);
    for (size_t i = from; i < to; ++i) {
        if (b[i] != value) {
            return false;
        }
    }
    return true;
}

class Results : public SessionTest {};

TEST_F(Results, EmptyBeforeAnyRun) {
    EXPECT_STREQ(vocrit_full_text(session), "");
    EXPECT_STREQ(vocrit_raw_text(session), "");
    EXPECT_STREQ(vocrit_detected_language(session), "");
    EXPECT_EQ(vocrit_returned_timestamp_kind(session), 0);
    EXPECT_EQ(vocrit_n_words(session), 0);
    EXPECT_EQ(vocrit_batch_n_results(session), 0);
    EXPECT_EQ(vocrit_batch_status(session, 0), VOCRIT_ERR_INVALID_ARG);
    // Bytes 0 to 7 hold struct_size, which stays as the caller set it; the check therefore starts
    // at 8. An index without an entry is not an error here: the getter answers VOCRIT_OK and
    // zeroes the rest.
    vocrit_word w = marked<vocrit_word>(48);
    EXPECT_EQ(vocrit_get_word(session, 0, &w), VOCRIT_OK);
    EXPECT_TRUE(all_bytes(w, 8, 48, 0));
}

TEST_F(Results, NullSessionGivesNeutralValues) {
    EXPECT_STREQ(vocrit_full_text(nullptr), "");
    EXPECT_EQ(vocrit_n_tokens(nullptr), 0);
    EXPECT_EQ(vocrit_get_model(nullptr), nullptr);
    EXPECT_FALSE(vocrit_was_aborted(nullptr));
    EXPECT_FALSE(vocrit_was_truncated(nullptr));
    EXPECT_EQ(vocrit_batch_n_results(nullptr), 0);
    // The next five calls return nothing to compare. Reaching the token check below is what shows
    // that they accept a null session.
    vocrit_set_abort_callback(nullptr, nullptr, nullptr);
    vocrit_reset_timings(nullptr);
    vocrit_print_timings(nullptr);
    vocrit_session_free(nullptr);
    vocrit_close(nullptr);
    vocrit_token t = marked<vocrit_token>(48);
    EXPECT_EQ(vocrit_get_token(nullptr, 0, &t), VOCRIT_OK);
    EXPECT_TRUE(all_bytes(t, 8, 48, 0));
}

TEST_F(Results, GettersAfterRun) {
    ASSERT_EQ(vocrit_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), VOCRIT_OK);
    EXPECT_EQ(vocrit_get_model(session), &model);
    EXPECT_STREQ(vocrit_full_text(session), "hello world");
    EXPECT_STREQ(vocrit_raw_text(session), " hello world");
    EXPECT_STREQ(vocrit_detected_language(session), "en");
    EXPECT_EQ(vocrit_returned_timestamp_kind(session), VOCRIT_TIMESTAMPS_WORD);
    EXPECT_EQ(vocrit_n_segments(session), 1);
    EXPECT_EQ(vocrit_n_words(session), 2);
    EXPECT_EQ(vocrit_n_tokens(session), 2);
    EXPECT_EQ(vocrit_n_speaker_segments(session), 1);

    vocrit_word w;
    vocrit_word_init(&w);
    ASSERT_EQ(vocrit_get_word(session, 1, &w), VOCRIT_OK);
    EXPECT_STREQ(w.text, "world");
    EXPECT_EQ(w.start_ms, 400);
    EXPECT_EQ(w.end_ms, 900);
    // The words index into the token list: word 1 starts at token 1 and spans one token, so word 0
    // has token 0 to itself.
    EXPECT_EQ(w.first_token, 1);
    EXPECT_EQ(w.n_tokens, 1);
    EXPECT_EQ(w.reserved, 0);
    EXPECT_EQ(w.struct_size, 48u);
    // The text points into the session's own entry.
    EXPECT_EQ(w.text, session->words[1].text.c_str());

    // Start, end and text belong to the token and not to its word: the token text keeps the
    // leading space that the word text drops.
    vocrit_token t;
    vocrit_token_init(&t);
    ASSERT_EQ(vocrit_get_token(session, 0, &t), VOCRIT_OK);
    EXPECT_EQ(t.id, 7);
    EXPECT_FLOAT_EQ(t.p, 0.5f);
    EXPECT_EQ(t.t1_ms, 400);
    EXPECT_STREQ(t.text, " hello");

    vocrit_speaker_segment sp;
    vocrit_speaker_segment_init(&sp);
    ASSERT_EQ(vocrit_get_speaker_segment(session, 0, &sp), VOCRIT_OK);
    EXPECT_EQ(sp.speaker, 1);
    EXPECT_EQ(sp.t1_ms, 1000);
    EXPECT_FLOAT_EQ(sp.confidence, 0.75f);

    // Batch getters stand for the single result at index 0 and nothing else.
    EXPECT_EQ(vocrit_batch_n_results(session), 1);
    EXPECT_STREQ(vocrit_batch_full_text(session, 0), vocrit_full_text(session));
    EXPECT_STREQ(vocrit_batch_full_text(session, 1), "");
    EXPECT_STREQ(vocrit_batch_detected_language(session, 0), "en");
    EXPECT_EQ(vocrit_batch_status(session, 0), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(session, 1), VOCRIT_ERR_INVALID_ARG);
    // A negative index gets the same answer as one past the end, so both bounds are checked.
    EXPECT_EQ(vocrit_batch_status(session, -1), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_n_words(session, 0), 2);
    EXPECT_EQ(vocrit_batch_n_words(session, 1), 0);
    EXPECT_EQ(vocrit_batch_returned_timestamp_kind(session, 0), VOCRIT_TIMESTAMPS_WORD);
    vocrit_word bw;
    vocrit_word_init(&bw);
    ASSERT_EQ(vocrit_batch_get_word(session, 0, 0, &bw), VOCRIT_OK);
    EXPECT_STREQ(bw.text, "hello");
}

// The element-getter pattern, one row per case, over all four getters.
TEST_F(Results, ElementGetterTable) {
    ASSERT_EQ(vocrit_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), VOCRIT_OK);
    struct Row {
        const char * what;
        bool null_struct;
        uint64_t size;
        int index;
        vocrit_status status;
        bool filled;  // else zeroed (or untouched for 14)
    };
    // The size column is a code and not a byte count: 0 asks for the smallest size the getter
    // accepts, 1 for one byte less. The row called "index at count" uses 99, which lies past the
    // end of all four lists.
    const Row rows[] = {
        {"valid", false, 0, 0, VOCRIT_OK, true},
        {"negative index", false, 0, -1, VOCRIT_OK, false},
        {"index at count", false, 0, 99, VOCRIT_OK, false},
        {"null struct", true, 0, 0, VOCRIT_ERR_INVALID_ARG, false},
        {"undersized", false, 1, 0, VOCRIT_ERR_STRUCT_SIZE, false},
    };
    // `tag` is passed only for its type, since each getter has its own struct. `minimum` is the
    // smallest struct_size accepted, `written` the end of the bytes that must be zero when the
    // index has no entry.
    auto check = [&](auto tag, auto getter, size_t minimum, size_t written, auto is_filled) {
        using T = decltype(tag);
        for (const Row & r : rows) {
            SCOPED_TRACE(r.what);
            // For a word this gives 48, or 47 in the undersized row; for a speaker segment 32, or
            // 31.
            const uint64_t size = r.size == 1 ? minimum - 1 : minimum;
            T t = marked<T>(size);
            const vocrit_status st = getter(session, r.index, r.null_struct ? nullptr : &t);
            EXPECT_EQ(st, r.status);
            // Holds in every row: neither filling, zeroing nor refusing may change the caller's
            // size field.
            EXPECT_EQ(t.struct_size, size);
            // With a null struct the getter never saw `t`, so there is nothing more to compare.
            if (r.null_struct) {
                continue;
            }
            // A refused size leaves the struct alone: every byte behind the size field still
            // carries the marker, up to the full sizeof(T).
            if (st == VOCRIT_ERR_STRUCT_SIZE) {
                EXPECT_TRUE(all_bytes(t, 8, sizeof(T), 0xAB));
            } else if (r.filled) {
                EXPECT_TRUE(is_filled(t));
            } else {
                EXPECT_TRUE(all_bytes(t, 8, written, 0));
            }
        }
    };
    check(vocrit_word{}, vocrit_get_word, 48, 48, [](const vocrit_word & e) { return e.text != nullptr; });
    check(vocrit_token{}, vocrit_get_token, 48, 48, [](const vocrit_token & e) { return e.text != nullptr; });
    // 48 is the smaller of the two segment sizes in use; the 56-byte form, which adds the speaker,
    // has its own test below.
    check(vocrit_segment{}, vocrit_get_segment, 48, 48, [](const vocrit_segment & e) { return e.text != nullptr; });
    check(vocrit_speaker_segment{}, vocrit_get_speaker_segment, 32, 32,
          [](const vocrit_speaker_segment & e) { return e.speaker == 1; });
}

// struct_size tells the getter how much memory the caller owns. With 48 the last 8 bytes of the
// 56-byte struct must stay untouched, because a caller built with the shorter struct has no room
// there; with 56 the speaker is written.
TEST_F(Results, SegmentSizeDecidesSpeaker) {
    ASSERT_EQ(vocrit_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), VOCRIT_OK);
    vocrit_segment small = marked<vocrit_segment>(48);
    ASSERT_EQ(vocrit_get_segment(session, 0, &small), VOCRIT_OK);
    EXPECT_STREQ(small.text, "hello world");
    EXPECT_EQ(small.n_words, 2);
    EXPECT_TRUE(all_bytes(small, 48, 56, 0xAB));  // speaker left unwritten

    vocrit_segment full = marked<vocrit_segment>(56);
    ASSERT_EQ(vocrit_get_segment(session, 0, &full), VOCRIT_OK);
    EXPECT_EQ(full.speaker, 1);

    // A bad index zeroes only what the caller's size covers.
    vocrit_segment bad = marked<vocrit_segment>(48);
    // Index 5 is past the only segment, so this takes the zeroing path, which must stop at byte 48
    // just as the filling path does.
    ASSERT_EQ(vocrit_get_segment(session, 5, &bad), VOCRIT_OK);
    EXPECT_TRUE(all_bytes(bad, 8, 48, 0));
    EXPECT_TRUE(all_bytes(bad, 48, 56, 0xAB));
}

TEST_F(Results, Timings) {
    vocrit_timings t;
    vocrit_timings_init(&t);
    // The load time can be read before any run, while the mel time is still zero.
    ASSERT_EQ(vocrit_get_timings(session, &t), VOCRIT_OK);
    EXPECT_FLOAT_EQ(t.load_ms, 12.345f);
    EXPECT_EQ(t.mel_ms, 0.0f);

    ASSERT_EQ(vocrit_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_get_timings(session, &t), VOCRIT_OK);
    EXPECT_FLOAT_EQ(t.mel_ms, 1.0f);
    EXPECT_FLOAT_EQ(t.encode_ms, 2.0f);
    EXPECT_FLOAT_EQ(t.decode_ms, 3.0f);

    vocrit_timings bt;
    vocrit_timings_init(&bt);
    EXPECT_EQ(vocrit_batch_get_timings(session, 0, &bt), VOCRIT_OK);
    EXPECT_FLOAT_EQ(bt.decode_ms, 3.0f);
    // Unlike the element getters, which answer a bad index with VOCRIT_OK and zeros, the batch
    // timings getter reports it as an error.
    EXPECT_EQ(vocrit_batch_get_timings(session, 1, &bt), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_get_timings(session, -1, &bt), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_get_timings(session, 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    // The size is checked as well as the index: index 0 is valid here, so the status can only come
    // from the 23.
    bt.struct_size = 23;
    EXPECT_EQ(vocrit_batch_get_timings(session, 0, &bt), VOCRIT_ERR_STRUCT_SIZE);

    EXPECT_EQ(vocrit_get_timings(nullptr, &t), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_get_timings(session, nullptr), VOCRIT_ERR_INVALID_ARG);
    t.struct_size = 23;
    EXPECT_EQ(vocrit_get_timings(session, &t), VOCRIT_ERR_STRUCT_SIZE);

    // A reset clears what the run measured but keeps the load time, which no later run would
    // measure again.
    vocrit_reset_timings(session);
    // The size was set to 23 above for the refusal, so the struct must be initialised again before
    // it can be read into.
    vocrit_timings_init(&t);
    ASSERT_EQ(vocrit_get_timings(session, &t), VOCRIT_OK);
    EXPECT_EQ(t.decode_ms, 0.0f);
    EXPECT_FLOAT_EQ(t.load_ms, 12.345f);
}

TEST_F(Results, PrintTimingsOnFreshSession) {
    LogCapture log;
    vocrit_print_timings(session);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_INFO);
    // All four phases appear on a single line even when nothing has run. Two decimals are printed,
    // so the load time of 12.345 shows as 12.35.
    EXPECT_EQ(log.lines[0].second, "timings: load=12.35 ms  mel=0.00 ms  encode=0.00 ms  decode=0.00 ms");
}

TEST_F(Results, Limits) {
    struct Row {
        const char * what;
        bool token_ctx;
        bool fixed;
        int32_t session_n_ctx;
        int32_t kv_precision;
        int32_t output_reserve;
        int32_t n_ctx;
        int64_t max_audio_ms;
        int64_t kv_bytes;
    };
    // Audio is what the context leaves after both reserves, at 20 ms a token: (448 - 8 - 40) * 20
    // = 8000, and (200 - 8 - 40) * 20 = 3040. With an output reserve of 440 nothing is left and
    // the limit is 0. The cache takes n_ctx * 1000 elements, of 4 bytes for precision 1 and 2
    // bytes for 0 and 2. A session context of 0 or above 448 falls back to 448.
    const Row rows[] = {
        {"no token context", false, false, 0, 0, 40, 0, 30000, 0},
        {"model context", true, false, 0, 0, 40, 448, 8000, 448 * 1000 * 2},
        {"session context, f32 cache", true, false, 200, 1, 40, 200, 3040, 200 * 1000 * 4},
        {"session context too large", true, false, 1000, 2, 40, 448, 8000, 448 * 1000 * 2},
        {"fixed audio limit", true, true, 0, 0, 40, 448, 30000, 448 * 1000 * 2},
        {"reserves use it all", true, false, 0, 0, 440, 448, 0, 448 * 1000 * 2},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        // All rows share one model and one session, so each row sets every input again; a value
        // left out here would leak in from the row before.
        model.caps.max_audio_ms = 30000;
        model.has_token_ctx = r.token_ctx;
        model.fixed_audio_limit = r.fixed;
        model.max_ctx = 448;
        model.prompt_reserve = 8;
        model.output_reserve = r.output_reserve;
        model.ms_per_token = 20.0;
        model.kv_elems_per_token = 1000;
        session->n_ctx = r.session_n_ctx;
        session->kv_precision = r.kv_precision;
        vocrit_session_limits l;
        // The filler makes the check of `reserved` meaningful: it reads 0 only if the call wrote
        // it.
        std::memset(&l, 0x5a, sizeof l);
        l.struct_size = 32;
        ASSERT_EQ(vocrit_session_get_limits(session, &l), VOCRIT_OK);
        EXPECT_EQ(l.n_ctx, r.n_ctx);
        EXPECT_EQ(l.reserved, 0);
        EXPECT_EQ(l.max_audio_ms, r.max_audio_ms);
        EXPECT_EQ(l.kv_bytes, r.kv_bytes);
    }
    vocrit_session_limits l;
    vocrit_session_limits_init(&l);
    EXPECT_EQ(vocrit_session_get_limits(nullptr, &l), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_session_get_limits(session, nullptr), VOCRIT_ERR_INVALID_ARG);
    // One byte below the size that every row above was accepted with.
    l.struct_size = 31;
    EXPECT_EQ(vocrit_session_get_limits(session, &l), VOCRIT_ERR_STRUCT_SIZE);
}

// Asks for a stop every time and counts the calls through `user`, which must point to an int that
// outlives the run.
bool stop_now(void * user) {
    ++*static_cast<int *>(user);
    return true;
}

TEST_F(Results, AbortCallbackReachesTheArchitecture) {
    int polled = 0;
    vocrit_set_abort_callback(session, stop_now, &polled);
    // The fake hook asks once, so one poll is expected. The answer also has to be remembered on
    // the session, because vocrit_was_aborted is read after the run has returned.
    model.on_run = [](FakeSession & s, const float *, int, const vocrit_run_params &) {
        return s.abort_requested() ? VOCRIT_ERR_ABORTED : VOCRIT_OK;
    };
    EXPECT_EQ(vocrit_run(session, audio.data(), 10, nullptr), VOCRIT_ERR_ABORTED);
    EXPECT_EQ(polled, 1);
    EXPECT_TRUE(vocrit_was_aborted(session));
    // The next run starts with the flag cleared.
    vocrit_set_abort_callback(session, nullptr, nullptr);
    // The same hook is still installed; without a callback abort_requested() is false and the run
    // succeeds.
    EXPECT_EQ(vocrit_run(session, audio.data(), 10, nullptr), VOCRIT_OK);
    EXPECT_FALSE(vocrit_was_aborted(session));
}

TEST(SessionClose, OwnedModelIsFreedWithTheSession) {
    int model_gone = 0;
    int session_gone = 0;
    // On the heap because the second close below deletes it. The first session is freed alone, so
    // the same model can then serve a second session.
    auto * m = new FakeModel;
    m->destroyed = &model_gone;
    vocrit_session * s = nullptr;
    ASSERT_EQ(vocrit_session_init(m, nullptr, &s), VOCRIT_OK);
    static_cast<FakeSession *>(s)->destroyed = &session_gone;
    vocrit_session_free(s);  // not owned: the model stays
    EXPECT_EQ(session_gone, 1);
    EXPECT_EQ(model_gone, 0);

    ASSERT_EQ(vocrit_session_init(m, nullptr, &s), VOCRIT_OK);
    // Set by hand, as vocrit_session_init leaves the flag false. It hands the model over to the
    // session, so `m` must not be used or deleted after the close.
    s->owns_model = true;
    vocrit_close(s);
    EXPECT_EQ(model_gone, 1);
}

}  // namespace
}  // namespace vocrit::testing
