// The whisper run extension: defaults, the accept and validate hooks, and the window-trace
// getters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arch/whisper/fixture.h"
#include "arch/whisper/whisper.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyWhisper;
using namespace vocrit::whisper;

TEST(WhisperRunExt, DefaultsAndAcceptedKinds) {
    vocrit_whisper_run_ext e;
    // Filled with a non-zero pattern first, so a field that init forgets to set does not pass as
    // zero.
    std::memset(&e, 0xAB, sizeof e);
    EXPECT_EQ(vocrit_whisper_run_ext_init(&e), &e);
    // The size is written as a number, not as sizeof, so a change of the public layout fails here.
    EXPECT_EQ(e.struct_size, 80u);
    // The four letters W, H, R, N with the first in the lowest byte: 0x57, 0x48, 0x52, 0x4E.
    EXPECT_EQ(e.kind, 0x4E524857u);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.initial_prompt, nullptr);
    EXPECT_EQ(e.prompt_tokens, nullptr);
    EXPECT_EQ(e.n_prompt_tokens, 0u);
    EXPECT_EQ(e.prompt_condition, 0);
    EXPECT_FALSE(e.condition_on_prev_tokens);
    EXPECT_EQ(e.max_prompt_tokens, 223);
    EXPECT_EQ(e.temperature, 0.0f);
    EXPECT_FLOAT_EQ(e.temperature_increment, 0.2f);
    EXPECT_FLOAT_EQ(e.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(e.logprob_threshold, -1.0f);
    EXPECT_FLOAT_EQ(e.no_speech_threshold, 0.6f);
    EXPECT_EQ(e.seed, 0u);
    EXPECT_FLOAT_EQ(e.max_initial_timestamp, 1.0f);
    // Init returns its argument, and null is passed back without a write.
    EXPECT_EQ(vocrit_whisper_run_ext_init(nullptr), nullptr);
    vocrit_whisper_chunk_trace t;
    std::memset(&t, 0xAB, sizeof t);
    EXPECT_EQ(vocrit_whisper_chunk_trace_init(&t), &t);
    EXPECT_EQ(t.struct_size, 48u);
    EXPECT_EQ(t.attempt, 0);
    EXPECT_FALSE(t.skipped);
    EXPECT_EQ(vocrit_whisper_chunk_trace_init(nullptr), nullptr);

    // The model is null in all three calls, so the hook has to decide from slot and kind alone.
    // Both must match: the right kind in the stream slot is refused, and so is another kind in the
    // run slot.
    EXPECT_TRUE(whisper_accepts_ext_kind(nullptr, VOCRIT_EXT_SLOT_RUN, VOCRIT_EXT_KIND('W', 'H', 'R', 'N')));
    EXPECT_FALSE(whisper_accepts_ext_kind(nullptr, VOCRIT_EXT_SLOT_STREAM, VOCRIT_EXT_KIND('W', 'H', 'R', 'N')));
    EXPECT_FALSE(whisper_accepts_ext_kind(nullptr, VOCRIT_EXT_SLOT_RUN, VOCRIT_EXT_KIND('P', 'K', 'S', 'T')));
}

// Gives each test a loaded tiny model and a session on it, created by calling the architecture's
// own init function. If an assertion in SetUp fails, the test body is skipped but TearDown still
// runs, with the pointers not yet filled left null.
class WhisperSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        vocrit_model_load_params p;
        vocrit_model_load_params_init(&p);
        p.backend = VOCRIT_BACKEND_CPU;
        ASSERT_EQ(vocrit_model_load_file(TinyWhisper().write(dir_.file("m.gguf")).c_str(), &p, &model_), VOCRIT_OK);
        ASSERT_EQ(whisper_init_context(model_, nullptr, &session_), VOCRIT_OK);
    }
    void TearDown() override {
        // The session goes first because it points to the model.
        delete session_;
        vocrit_model_free(model_);
    }
    // Destroyed with the fixture object, after TearDown, so the directory outlasts the model
    // loaded from it.
    TempDir dir_;
    vocrit_model * model_ = nullptr;
    vocrit_session * session_ = nullptr;
};

// Calls the validate hook directly, so nothing is decoded and only the parameter rules decide the
// result.
TEST_F(WhisperSessionTest, ValidationBeforeTheRun) {
    // Each " a" is one token, which makes prefixes of exactly 11 tokens, the limit, and 12, the
    // first length refused. The table keeps pointers into both strings, so they must outlive it.
    std::string eleven, twelve;
    for (int i = 0; i < 11; ++i) eleven += " a";
    twelve = eleven + " b";
    const char * terms[] = {"cat"};
    // An ext_size of 0 means that no extension is attached, and the kind, initial prompt and
    // tokens are then ignored. A null message means that only the status is checked. Two rows are
    // easy to misread: a prefix of blanks still counts as a prefix beside segment timestamps,
    // while an empty initial prompt counts as none and may go with a vocabulary.
    struct Case {
        const char * name;
        uint64_t ext_size;
        uint32_t kind;
        const char * prefix;
        int timestamps;
        const char * initial_prompt;
        bool tokens;
        bool vocabulary;
        vocrit_status want;
        const char * message;
    } cases[] = {
        {"no extension", 0, 0, nullptr, 0, nullptr, false, false, VOCRIT_OK, nullptr},
        {"short block", 72, VOCRIT_EXT_KIND('W', 'H', 'R', 'N'), nullptr, 0, nullptr, false, false,
         VOCRIT_ERR_STRUCT_SIZE, nullptr},
        {"another kind", 80, VOCRIT_EXT_KIND('P', 'K', 'S', 'T'), nullptr, 0, nullptr, false, false,
         VOCRIT_ERR_INVALID_ARG, nullptr},
        {"prefix with segment timestamps", 0, 0, "   ", VOCRIT_TIMESTAMPS_SEGMENT, nullptr, false, false,
         VOCRIT_ERR_INVALID_ARG, "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"},
        {"prefix at the limit", 0, 0, eleven.c_str(), 0, nullptr, false, false, VOCRIT_OK, nullptr},
        {"prefix past the limit", 0, 0, twelve.c_str(), 0, nullptr, false, false, VOCRIT_ERR_INVALID_ARG,
         "whisper run: transcript prefix is 12 tokens; the limit is 11"},
        {"prefix with a control token", 0, 0, "a<|endoftext|>", 0, nullptr, false, false, VOCRIT_ERR_INVALID_ARG,
         nullptr},
        {"vocabulary and an empty initial prompt", 80, VOCRIT_EXT_KIND('W', 'H', 'R', 'N'), nullptr, 0, "", false, true,
         VOCRIT_OK, nullptr},
        {"vocabulary and an initial prompt", 80, VOCRIT_EXT_KIND('W', 'H', 'R', 'N'), nullptr, 0, "a b", false, true,
         VOCRIT_ERR_INVALID_ARG, "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's initial_prompt/prompt_tokens"},
        {"vocabulary and prompt tokens", 80, VOCRIT_EXT_KIND('W', 'H', 'R', 'N'), nullptr, 0, nullptr, true, true,
         VOCRIT_ERR_INVALID_ARG, "cannot be combined"},
    };
    const int32_t ids[] = {1, 2};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        vocrit_whisper_run_ext e;
        vocrit_whisper_run_ext_init(&e);
        if (c.ext_size != 0) {
            // Overrides what init wrote. The block in memory stays complete; only its declared
            // size shrinks, for example to 72 of 80.
            e.struct_size = c.ext_size;
            e.kind = c.kind;
            e.initial_prompt = c.initial_prompt;
            if (c.tokens) {
                e.prompt_tokens = ids;
                e.n_prompt_tokens = 2;
            }
            // Only the address is stored, so the extension must live until the validate call
            // below.
            p.ext = &e;
        }
        p.prefix = c.prefix;
        p.timestamps = c.timestamps;
        if (c.vocabulary) {
            p.vocabulary = terms;
            p.n_vocabulary = 1;
        }
        LogCapture logs;
        EXPECT_EQ(whisper_run_validate(session_, &p), c.want);
        if (c.message != nullptr) EXPECT_TRUE(logs.contains(c.message, VOCRIT_LOG_ERROR));
    }
    // Null parameters are accepted.
    EXPECT_EQ(whisper_run_validate(session_, nullptr), VOCRIT_OK);
}

// Puts a record into the session by hand, so the getters can be checked without running any audio.
TEST_F(WhisperSessionTest, TraceGetters) {
    auto * s = static_cast<WhisperSession *>(session_);
    EXPECT_EQ(vocrit_get_whisper_chunk_count(session_), 0);
    vocrit_whisper_chunk_trace rec;
    vocrit_whisper_chunk_trace_init(&rec);
    rec.start_ms = 30000;
    rec.end_ms = 45000;
    rec.temperature = 0.2f;
    rec.skipped = true;
    rec.attempt = 1;
    s->chunk_traces.push_back(rec);
    EXPECT_EQ(vocrit_get_whisper_chunk_count(session_), 1);

    // Stands for a caller whose struct is longer than the library's: 48 known bytes followed by 16
    // more.
    struct {
        vocrit_whisper_chunk_trace t;
        unsigned char beyond[16];
    } big;
    std::memset(&big, 0x5A, sizeof big);
    // Set after the fill, which would otherwise overwrite it. The getter keeps the caller's size
    // and does not replace it with 48.
    big.t.struct_size = sizeof big;
    ASSERT_EQ(vocrit_get_whisper_chunk_trace(session_, 0, &big.t), VOCRIT_OK);
    EXPECT_EQ(big.t.struct_size, sizeof big);
    EXPECT_EQ(big.t.start_ms, 30000);
    EXPECT_EQ(big.t.end_ms, 45000);
    EXPECT_TRUE(big.t.skipped);
    EXPECT_EQ(big.t.attempt, 1);
    EXPECT_EQ(big.beyond[0], 0x5A);  // only 48 bytes are written

    vocrit_whisper_chunk_trace out;
    std::memset(&out, 0x5A, sizeof out);
    out.struct_size = 48;
    // An index outside the list is no error: the call succeeds and clears the record but keeps its
    // size. Both sides are tried, -1 here and 1 below, one past the only entry.
    ASSERT_EQ(vocrit_get_whisper_chunk_trace(session_, -1, &out), VOCRIT_OK);
    EXPECT_EQ(out.struct_size, 48u);
    EXPECT_EQ(out.start_ms, 0);
    EXPECT_EQ(out.attempt, 0);
    EXPECT_EQ(vocrit_get_whisper_chunk_trace(session_, 1, &out), VOCRIT_OK);
    EXPECT_EQ(vocrit_get_whisper_chunk_trace(session_, 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    out.struct_size = 40;
    // A marker: a refused call must leave the caller's record untouched, so the 7 has to survive.
    out.start_ms = 7;
    EXPECT_EQ(vocrit_get_whisper_chunk_trace(session_, 0, &out), VOCRIT_ERR_STRUCT_SIZE);
    EXPECT_EQ(out.start_ms, 7);
    EXPECT_EQ(vocrit_get_whisper_chunk_count(nullptr), 0);

    // A session of another architecture has no whisper traces.
    vocrit::Arch other = vocrit::whisper::arch;
    // A renamed copy differs from the real architecture in both address and name.
    other.name = "other";
    const vocrit::Arch * saved = s->model->arch;
    // The checks until the pointer is put back are non-fatal, so the restore is always reached.
    // Without it the model would keep a pointer to a local that is gone by the time TearDown frees
    // it.
    s->model->arch = &other;
    EXPECT_EQ(vocrit_get_whisper_chunk_count(session_), 0);
    // Still 40 from the refused call above, which would be rejected again.
    out.struct_size = 48;
    EXPECT_EQ(vocrit_get_whisper_chunk_trace(session_, 0, &out), VOCRIT_OK);
    EXPECT_EQ(out.start_ms, 0);
    s->model->arch = saved;
}

}  // namespace
