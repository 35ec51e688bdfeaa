// Prompt affixes checked by decoding their ids, the generation budget, the request checks,
// and the readers of timestamp and speaker tags.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite/fixture.h"
#include "arch/granite/granite.h"
#include "arch/granite/output.h"
#include "arch/granite/prompt.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::granite {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyGranite;

// Loads a tiny granite model and gives the tests below its internal form, on which they call the
// prompt, budget, validation and result functions directly. The constructor writes the file, loads
// it and keeps the status; the destructor frees the model. Tests must assert that status before
// they use g() or text(), since both dereference the model pointer. Prompts are compared as text
// by decoding the ids they were built from. The timestamp and speaker readers work on strings
// alone and need no model.
struct Model {
    explicit Model(const TinyGranite & m) {
        TempDir dir;
        const std::string path = m.write(dir.file("m.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        // The member initialisers further down run before this body, so the status stored here
        // replaces the error value they set.
        status = vocrit_model_load_file(path.c_str(), &lp, &model);
    }
    ~Model() { vocrit_model_free(model); }
    const GraniteModel & g() const { return *static_cast<const GraniteModel *>(model); }
    std::string text(const std::vector<int> & ids) const { return g().tok.decode(ids.data(), static_cast<int>(ids.size())); }
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
};

// Expected in the system turn of the role-tag form; the legacy form starts at "USER: " and has no
// system text.
const std::string k_sys = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
// The instruction for plain transcription when the variant is empty; the 4.1 variants in the table
// have their own wording.
const std::string k_default = "can you transcribe the speech into a written format?";

// Returns a fresh request with the library's defaults. Tests assign it again to clear the fields
// that an earlier check set.
vocrit_run_params params() {
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    return p;
}

// Variant and role template belong to the file, so each case builds and loads its own model before
// asking for the prompt.
TEST(GranitePrompt, AffixTable) {
    // Requests hold only a pointer to this array, so it is declared outside the cases and outlives
    // them all.
    const char * words[] = {"alpha", "beta"};
    struct Case {
        const char * name;
        const char * variant;
        bool role;
        std::function<void(vocrit_run_params &)> set;
        std::string prefix;
        std::string suffix;
        // Null means that warnings are not checked, not that none may appear.
        const char * warning;
    } cases[] = {
        {"default, role tags", "", true, nullptr,
         "<|start_of_role|>system<|end_of_role|>" + k_sys + "<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>",
         k_default + "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>", nullptr},
        {"legacy form", "", false, nullptr, "USER: ", k_default + "\n ASSISTANT:", nullptr},
        {"4.1 variant", "granite-speech-4.1-2b", false, nullptr, "USER: ",
         "transcribe the speech with proper punctuation and capitalization.\n ASSISTANT:", nullptr},
        {"translation, upper case code, keywords kept", "granite-speech-4.1-2b", false,
         [&](vocrit_run_params & p) {
             p.task = 1;
             // The code is matched without regard to case and appears in the prompt as a language
             // name. This variant keeps the keywords in a translation.
             p.target_language = "FR";
             p.vocabulary = words;
             p.n_vocabulary = 2;
         },
         "USER: ", "translate the speech to French. Keywords: alpha, beta\n ASSISTANT:", nullptr},
        {"translation drops keywords on other variants", "", false,
         [&](vocrit_run_params & p) {
             p.task = 1;
             // The code with its region becomes "Mandarin". The same two keywords are dropped
             // here, and the warning gives their number.
             p.target_language = "zh-CN";
             p.vocabulary = words;
             p.n_vocabulary = 2;
         },
         "USER: ", "translate the speech to Mandarin.\n ASSISTANT:", "ignoring 2 term(s)"},
        {"keywords on plain transcription", "", false,
         [&](vocrit_run_params & p) {
             p.vocabulary = words;
             p.n_vocabulary = 2;
         },
         "USER: ", k_default + " Keywords: alpha, beta\n ASSISTANT:", nullptr},
        {"plus variant with keywords", "granite-speech-4.1-2b-plus", false,
         [&](vocrit_run_params & p) {
             p.vocabulary = words;
             // Only the first n_vocabulary entries count, so "beta" must not appear in the prompt.
             p.n_vocabulary = 1;
         },
         "USER: ", " Can you transcribe the speech into a written format? Keywords: alpha\n ASSISTANT:", nullptr},
        {"word timestamps", "", false, [](vocrit_run_params & p) { p.timestamps = 3; }, "USER: ",
         " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
         "centiseconds, e.g. hello [T:45] world [T:82]\n ASSISTANT:",
         nullptr},
        {"speaker attribution drops keywords", "", false,
         [&](vocrit_run_params & p) {
             // Speaker attribution has a fixed instruction with no place for keywords, so they are
             // dropped with a warning and the request still succeeds.
             p.diarize = 2;
             p.vocabulary = words;
             p.n_vocabulary = 2;
         },
         "USER: ", std::string(k_saa_instruction) + "\n ASSISTANT:", "plain transcription only"},
        {"transcript prefix on role tags", "", true, [](vocrit_run_params & p) { p.prefix = "so"; },
         "<|start_of_role|>system<|end_of_role|>" + k_sys + "<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>",
         k_default + "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>so", nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TinyGranite t;
        t.variant = c.variant;
        t.role_template = c.role;
        // Must come after the two fields are set and before Model writes the file.
        t.refresh_keys();
        Model m(t);
        ASSERT_EQ(m.status, VOCRIT_OK);
        vocrit_run_params p = params();
        // The default cases have no setter, and calling an empty std::function would throw.
        if (c.set) c.set(p);
        std::vector<int> prefix, suffix;
        // Created after the load, so that lines logged while loading cannot satisfy the warning
        // check.
        LogCapture log;
        ASSERT_EQ(build_granite_affixes(m.g(), &p, 1000, prefix, suffix), VOCRIT_OK);
        EXPECT_EQ(m.text(prefix), c.prefix);
        EXPECT_EQ(m.text(suffix), c.suffix);
        if (c.warning != nullptr) EXPECT_TRUE(log.contains(c.warning, VOCRIT_LOG_WARN));
    }
}

// The faults lie in the request alone, so one model serves all cases. They share a status, and the
// message tells them apart.
TEST(GranitePrompt, RequestErrors) {
    TinyGranite t;
    Model m(t);
    ASSERT_EQ(m.status, VOCRIT_OK);
    struct Case {
        const char * name;
        std::function<void(vocrit_run_params &)> set;
        const char * message;
    } cases[] = {
        {"no target", [](vocrit_run_params & p) { p.task = 1; }, "granite: translate task requires --target-language"},
        {"unknown target",
         [](vocrit_run_params & p) {
             p.task = 1;
             // A well-formed request whose language the model does not list; it is refused, not
             // passed on into the prompt.
             p.target_language = "xx";
         },
         "granite: target_language 'xx' is not advertised"},
        {"timestamps and speakers",
         [](vocrit_run_params & p) {
             // Each setting is accepted alone in the affix table; only the pair is refused.
             p.timestamps = 3;
             p.diarize = 2;
         },
         "mutually exclusive"},
        {"prefix with speakers",
         [](vocrit_run_params & p) {
             p.diarize = 2;
             p.prefix = "x";
         },
         "a transcript prefix is supported in plain transcription only"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        vocrit_run_params p = params();
        c.set(p);
        std::vector<int> prefix, suffix;
        LogCapture log;
        EXPECT_EQ(build_granite_affixes(m.g(), &p, 1000, prefix, suffix), VOCRIT_ERR_INVALID_ARG);
        EXPECT_TRUE(log.contains(c.message, VOCRIT_LOG_ERROR));
    }
}

TEST(GranitePrompt, BudgetAndValidation) {
    TinyGranite t;
    Model m(t);
    ASSERT_EQ(m.status, VOCRIT_OK);
    vocrit_run_params p = params();
    EXPECT_EQ(granite_predicted_tokens(m.g(), &p, 20), 24);  // 20 tokens of 100 ms, 12 per second
    EXPECT_EQ(granite_predicted_tokens(m.g(), &p, 0), 0);
    p.timestamps = 3;
    // Word timestamps triple the budget, 24 * 3 = 72, since each word is followed by a tag.
    EXPECT_EQ(granite_predicted_tokens(m.g(), &p, 20), 72);
    // 300 tokens are 30 seconds: 30 * 12 * 3 = 1080.
    EXPECT_EQ(granite_predicted_tokens(m.g(), &p, 300), 1080);

    vocrit_session * s = nullptr;
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    ASSERT_EQ(vocrit_session_init(m.model, &sp, &s), VOCRIT_OK);
    // Clears the timestamp setting left from the budget checks, so the first validation sees a
    // default request.
    p = params();
    EXPECT_EQ(run_validate(s, &p), VOCRIT_OK);
    p.diarize = 2;
    p.timestamps = 3;
    // This pair gets a timestamp-specific status here, while build_granite_affixes reports the
    // same pair as an invalid argument.
    EXPECT_EQ(run_validate(s, &p), VOCRIT_ERR_UNSUPPORTED_TIMESTAMPS);
    p.timestamps = 0;
    // diarize is still 2 and no target language is set, so this request asks for translation and
    // speakers at once.
    p.task = 1;
    EXPECT_EQ(run_validate(s, &p), VOCRIT_ERR_INVALID_ARG);
    p = params();
    p.prefix = "x";
    p.timestamps = 3;
    EXPECT_EQ(run_validate(s, &p), VOCRIT_ERR_INVALID_ARG);
    // A null request is valid.
    EXPECT_EQ(run_validate(s, nullptr), VOCRIT_OK);
    // Freed before m goes out of scope, because the session was opened on the model that m frees.
    vocrit_session_free(s);
}

struct W {
    std::string text;
    int64_t start, end;
};

// Runs the word reader and compares its words, times and returned text. A non-empty result must
// also form a single segment running from the start of the first word to the end of the last; an
// empty one has no first or last word to compare.
void expect_words(const std::string & text, int64_t audio_ms, const std::vector<W> & want, const std::string & joined) {
    WordList words;
    SegmentList segs;
    EXPECT_EQ(parse_granite_word_timestamps(text, audio_ms, words, segs), joined) << text;
    // Stops before the loop, which indexes words by the length of want.
    ASSERT_EQ(words.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(words[i].text, want[i].text) << text;
        EXPECT_EQ(words[i].start_ms, want[i].start) << text << " word " << i;
        EXPECT_EQ(words[i].end_ms, want[i].end) << text << " word " << i;
    }
    if (!want.empty()) {
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].t0_ms, want.front().start);
        EXPECT_EQ(segs[0].t1_ms, want.back().end);
        EXPECT_EQ(segs[0].n_words, static_cast<int>(want.size()));
    }
}

TEST(GraniteOutput, TimestampTags) {
    // A tag gives the end of the word before it in hundredths of a second, so 45 becomes 450 ms.
    // Each word starts where the previous one ended, and the first starts at 0.
    expect_words("hello [T:45] world [T:82]", 2000, {{"hello", 0, 450}, {"world", 450, 820}}, "hello world");
    // The tag numbers start over after 999: 20 following 950 is read as 1020, or 10200 ms.
    expect_words("a [T:950] b [T:20]", 20000, {{"a", 0, 9500}, {"b", 9500, 10200}}, "a b");
    // Spaces inside a tag are allowed, and a last word without a tag ends with the audio.
    expect_words("a [T: 12 ] b", 3000, {{"a", 0, 120}, {"b", 120, 3000}}, "a b");
    // Without a valid tag the whole text stays one entry that covers the audio.
    expect_words("a [T:x] b", 3000, {{"a [T:x] b", 0, 3000}}, "a [T:x] b");
    // "_" is dropped from the words, but its tag still moves time on, so "b" starts at 200 and not
    // at 100.
    expect_words("a [T:10] _ [T:20] b [T:30]", 3000, {{"a", 0, 100}, {"b", 200, 300}}, "a b");
    expect_words("", 3000, {}, "");
    // A value beyond 31 bits is no tag; values past 999 never move time backwards.
    expect_words("a [T:99999999999] b", 3000, {{"a [T:99999999999] b", 0, 3000}}, "a [T:99999999999] b");
    // The 20 is held at 15000 ms, and "c" stays there as well although the audio length is only
    // 3000.
    expect_words("a [T:1500] b [T:20] c", 3000, {{"a", 0, 15000}, {"b", 15000, 15000}, {"c", 15000, 15000}},
                 "a b c");
}

TEST(GraniteOutput, SpeakerTags) {
    {
        SegmentList segs;
        SpeakerList spk;
        std::string full;
        // The colon and the spaces around the text are optional in the input and are not kept in
        // the segments.
        ASSERT_TRUE(split_speaker_turns("[Speaker 1]: hi [Speaker 2]:there", segs, spk, full));
        ASSERT_EQ(segs.size(), 2u);
        EXPECT_EQ(segs[0].text, "hi");
        EXPECT_EQ(segs[0].speaker, 1);
        EXPECT_EQ(segs[1].text, "there");
        EXPECT_EQ(segs[1].speaker, 2);
        ASSERT_EQ(spk.size(), 2u);
        // NaN stands for no confidence value, and needs isnan because it compares unequal even to
        // itself.
        EXPECT_TRUE(std::isnan(spk[0].confidence));
        EXPECT_EQ(full, "hi there");
    }
    {
        SegmentList segs;
        SpeakerList spk;
        std::string full = "keep";
        // Neither 0 nor a number beyond 31 bits counts as a speaker, so no turn is found. The
        // preset text shows that the output is left alone in that case.
        EXPECT_FALSE(split_speaker_turns("intro [Speaker 0] x [Speaker 99999999999] y", segs, spk, full));
        EXPECT_EQ(full, "keep");
    }
    {
        SegmentList segs;
        SpeakerList spk;
        std::string full;
        // A tag directly followed by another still gives its speaker an empty segment, but adds no
        // stray space to the joined text.
        ASSERT_TRUE(split_speaker_turns("[Speaker 1][Speaker 2] x", segs, spk, full));
        ASSERT_EQ(segs.size(), 2u);
        EXPECT_EQ(segs[0].text, "");
        EXPECT_EQ(segs[1].text, "x");
        EXPECT_EQ(spk.size(), 2u);
        EXPECT_EQ(full, "x");
    }
}

TEST(GraniteOutput, FinalizeChoosesTheReading) {
    TinyGranite t;
    Model m(t);
    ASSERT_EQ(m.status, VOCRIT_OK);
    vocrit_run_params p = params();
    p.timestamps = 3;
    vocrit_session::ResultSet r;
    finalize_granite_result(m.model, &p, "hello [T:45] world [T:82]", 2000, r);
    EXPECT_EQ(r.timestamp_kind, 3);
    EXPECT_EQ(r.full_text, "hello world");
    // The raw text keeps the tags that the full text has lost.
    EXPECT_EQ(r.raw_text, "hello [T:45] world [T:82]");
    p = params();
    p.diarize = 2;
    vocrit_session::ResultSet d;
    // Speaker 0 is no valid tag, so the result falls back to the unchanged text in one segment
    // that lasts the full 2000 ms.
    finalize_granite_result(m.model, &p, "intro [Speaker 0] x", 2000, d);
    EXPECT_EQ(d.full_text, "intro [Speaker 0] x");
    ASSERT_EQ(d.segments.size(), 1u);
    EXPECT_EQ(d.segments[0].t1_ms, 2000);
}

}  // namespace
}  // namespace vocrit::granite
