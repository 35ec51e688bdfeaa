// Qwen3-ASR host-side pieces: encoder geometry, encoder inputs, the chat prompt, the budget and
// the result filling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/qwen3_asr/decode.h"
#include "arch/qwen3_asr/graphs.h"
#include "arch/qwen3_asr/fixture.h"
#include "gguf.h"
#include "support/files.h"
#include "text/tokenizer.h"

namespace vocrit::qwen3_asr {
namespace {

using testing::TempDir;

QwenAsrHParams window(int n_window) {
    // Only the window is set, the rest keeps its defaults. A chunk is twice the window, so 50
    // means chunks of 100 frames.
    QwenAsrHParams hp;
    hp.enc_n_window = n_window;
    return hp;
}

TEST(Qwen3Geometry, AfterCnnLength) {
    // The length is halved three times, rounding up: 9 gives 5, 3, 2 and 100 gives 50, 25, 13.
    // Zero frames must stay at zero tokens instead of being rounded up to one.
    const struct {
        int frames, tokens;
    } rows[] = {{1, 1}, {8, 1}, {9, 2}, {100, 13}, {0, 0}, {16, 2}};
    for (const auto & r : rows) EXPECT_EQ(aftercnn_len(r.frames), r.tokens) << r.frames;
}

TEST(Qwen3Geometry, TimingOfClips) {
    // 1050 frames make ten chunks of 100 and one of 50. A full chunk yields 13 tokens and the last
    // one 7 (50, 25, 13, 7), so the padded count is 11 x 13 = 143 and the real one 10 x 13 + 7 =
    // 137.
    const EncoderTiming t = compute_encoder_timing(1050, window(50));
    EXPECT_EQ(t.chunk_len, 100);
    EXPECT_EQ(t.n_chunks, 11);
    EXPECT_EQ(t.last_chunk_len, 50);
    EXPECT_EQ(t.tokens_per_chunk, 13);
    EXPECT_EQ(t.tokens_last_chunk, 7);
    EXPECT_EQ(t.tokens_padded, 143);
    EXPECT_EQ(t.tokens_total, 137);
    // An exact multiple keeps a full last chunk.
    const EncoderTiming full = compute_encoder_timing(200, window(50));
    EXPECT_EQ(full.last_chunk_len, 100);
    EXPECT_EQ(full.tokens_total, full.tokens_padded);
    // Shorter than a chunk: one padded chunk.
    EXPECT_EQ(compute_encoder_timing(9, window(50)).tokens_total, 2);
    // Degenerate: no frames, no window, or a window that would overflow.
    EXPECT_EQ(compute_encoder_timing(0, window(50)).n_chunks, 0);
    EXPECT_EQ(compute_encoder_timing(100, window(0)).n_chunks, 0);
    // Twice this window is 4000000000, beyond a 32-bit int, and the expected answer is zero
    // chunks.
    EXPECT_EQ(compute_encoder_timing(100, window(2000000000)).n_chunks, 0);
    // A frame count at int's limit: the counts come out without wrapping on the way.
    const int most = std::numeric_limits<int>::max();
    // 2147483647 frames are 21474836 full chunks and a rest of 47, so rounding up by first adding
    // the chunk length minus one would wrap.
    const EncoderTiming longest = compute_encoder_timing(most, window(50));
    EXPECT_EQ(longest.n_chunks, most / 100 + 1);
    EXPECT_EQ(longest.last_chunk_len, most % 100);
    EXPECT_EQ(longest.tokens_total, (most / 100) * 13 + aftercnn_len(most % 100));
    // Adding 1 before the first halving would already overflow here; the result is the limit
    // divided by 8, rounded up.
    EXPECT_EQ(aftercnn_len(most), most / 8 + 1);
}

TEST(Qwen3Geometry, MelChunksArePaddedWithZeros) {
    const QwenAsrHParams hp = window(2);  // 4 frames per chunk
    const int n_mels = 2, n_frames = 6;
    std::vector<float> mel(n_mels * n_frames);
    // Band 0 holds 1 to 6 and band 1 holds 7 to 12, so each value tells which band and frame it
    // came from.
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = (float) (i + 1);
    const EncoderTiming t = compute_encoder_timing(n_frames, hp);
    std::vector<float> out;
    pack_mel_chunks(mel, n_mels, n_frames, t, out);
    // Chunks follow one another, and inside a chunk the bands do. The first takes frames 0 to 3 of
    // both bands; the second has only frames 4 and 5, so each of its bands ends in two zeros.
    const std::vector<float> want = {1, 2, 3, 4, 7, 8, 9, 10, 5, 6, 0, 0, 11, 12, 0, 0};
    EXPECT_EQ(out, want);
}

TEST(Qwen3Geometry, SinusoidPositions) {
    // Width 4 leaves two rates, the first 1 and the last 1/10000, with the sines in the first half
    // of a row and the cosines in the second.
    const std::vector<float> pe = build_sinusoid_pe(4, 3, 10000.0);
    ASSERT_EQ(pe.size(), 12u);
    // Row p: sin(p), sin(p / 10000), cos(p), cos(p / 10000).
    for (int p = 0; p < 3; ++p) {
        EXPECT_FLOAT_EQ(pe[p * 4 + 0], std::sin((float) p));
        EXPECT_NEAR(pe[p * 4 + 1], std::sin(p / 10000.0), 1e-7);
        EXPECT_FLOAT_EQ(pe[p * 4 + 2], std::cos((float) p));
        EXPECT_NEAR(pe[p * 4 + 3], std::cos(p / 10000.0), 1e-7);
    }
    // An odd width has no equal sine and cosine halves; the expected table keeps its size, 3 x 2,
    // and is all zeros.
    EXPECT_EQ(build_sinusoid_pe(3, 2, 10000.0), std::vector<float>(6, 0.0f));
}

TEST(Qwen3Prompt, LayoutAndLength) {
    QwenAsrHParams hp;
    hp.audio_token_id = 90;
    hp.audio_start_token_id = 91;
    hp.audio_end_token_id = 92;
    // All ids are distinct, so a swapped field or a misplaced token shows up in the expected
    // sequence.
    ChatTokens c{1, 2, 3, 4, 5, 6};
    const std::vector<int> system = {70, 71};
    const std::vector<int> hint = {80, 81, 82};
    std::vector<int> out;
    std::vector<int64_t> pos;
    build_prompt_tokens(hp, c, 3, system, &hint, out, pos);
    const std::vector<int> want = {1, 4, 3, 70, 71, 2, 3, 1, 5, 3, 91, 90, 90, 90, 92, 2, 3, 1, 6, 3, 80, 81, 82};
    EXPECT_EQ(out, want);
    // 15 fixed tokens, 2 of system text, 3 audio placeholders and 3 of the hint.
    EXPECT_EQ((int) out.size(), 15 + 2 + 3 + 3);
    // Positions of the placeholders in the prompt, counted from zero: 11 tokens come before the
    // first one, two of them system text.
    EXPECT_EQ(pos, (std::vector<int64_t>{11, 12, 13}));
    // The vectors are reused on purpose, so the second call has to replace the earlier contents.
    // Without system text the first placeholder moves from 11 to 9.
    build_prompt_tokens(hp, c, 2, {}, nullptr, out, pos);
    EXPECT_EQ(out.size(), 17u);
    EXPECT_EQ(pos.front(), 9);
}

TEST(Qwen3Prompt, GenerationBudget) {
    QwenAsrModel m;
    m.ms_per_token = 80.0;
    // 125 tokens of 80 ms are 10 s of audio. The 120 here and the 720 for 60 s on the next line
    // both amount to 12 output tokens per second of audio.
    EXPECT_EQ(generation_budget(m, 125, 200, 4096), 256);  // 120 raised to the reserve
    EXPECT_EQ(generation_budget(m, 750, 800, 4096), 720);
    EXPECT_EQ(generation_budget(m, 750, 800, 1200), 400);  // the context's room
    m.ms_per_token = 0.0;
    // With no token duration the audio length is unknown, and the audio token count itself becomes
    // the budget.
    EXPECT_EQ(generation_budget(m, 300, 400, 4096), 300);
    // A prompt longer than the context must give zero, not a negative number.
    EXPECT_EQ(generation_budget(m, 300, 5000, 4096), 0);
}

// A tokenizer from the tiny fixture, for the result filling.
struct Vocab {
    // Writes the fixture to a temporary file and loads just the tokenizer from its metadata;
    // no_alloc keeps gguf from loading tensor data. The file and the gguf context are gone once
    // the constructor ends. The two hparams are set by hand because the model loader does not run
    // here.
    Vocab() {
        TempDir dir;
        const std::string path = fx.write(dir.file("m.gguf"));
        gguf_init_params gp = {};
        gp.no_alloc = true;
        gguf_context * g = gguf_init_from_file(path.c_str(), gp);
        m.tok.load(g);
        gguf_free(g);
        m.hparams.eos_token_id = fx.id_of("<|endoftext|>");
        m.hparams.fe_sample_rate = 16000;
    }
    std::vector<int> ids(const std::string & text) const {
        std::vector<int> out;
        m.tok.encode(text, out);
        return out;
    }
    // Looks the id up by the exact piece, without going through the encoder as ids() does.
    std::vector<int> piece(const std::string & p) const { return {fx.id_of(p)}; }
    testing::TinyQwen3 fx;
    QwenAsrModel m;
};

std::vector<int> cat(std::vector<std::vector<int>> parts) {
    std::vector<int> out;
    for (auto & p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Qwen3Result, LanguageHeaderAndTranscript) {
    Vocab v;
    const std::vector<int> asr = v.piece("<asr_text>");
    const std::vector<int> eos = v.piece("<|endoftext|>");
    // The language is reported only for the exact header form: blanks after the name are
    // tolerated, but a second blank before it or an unknown name leaves the language empty. The
    // text after the tag is returned in each of these cases. A row with a hint reports no language
    // even though the header is there.
    const struct {
        const char * name;
        std::vector<int> tokens;
        bool hint;
        const char * text;
        const char * lang;
    } rows[] = {
        {"header", cat({v.ids("language English"), asr, v.ids("hello there"), eos}), false, "hello there", "en"},
        {"trailing blank", cat({v.ids("language German \t"), asr, v.ids("ja")}), false, "ja", "de"},
        {"leading blank", cat({v.ids("language  German"), asr, v.ids("ja")}), false, "ja", ""},
        {"unknown name", cat({v.ids("language Klingon"), asr, v.ids("x")}), false, "x", ""},
        {"with hint", cat({v.ids("language English"), asr, v.ids("x")}), true, "x", ""},
        {"no tag", v.ids("plain words"), false, "plain words", ""},
        {"empty", eos, false, "", ""},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // 24000 samples at 16000 Hz last 1500 ms, the end time expected of the single segment.
        const vocrit_session::ResultSet res = finalize_utterance(v.m, r.tokens, r.hint, 24000);
        EXPECT_EQ(res.full_text, r.text);
        EXPECT_EQ(res.detected_language, r.lang);
        EXPECT_TRUE(res.has_result);
        ASSERT_EQ(res.segments.size(), 1u);
        EXPECT_EQ(res.segments[0].text, r.text);
        EXPECT_EQ(res.segments[0].t1_ms, 1500);
        EXPECT_EQ(res.timestamp_kind, 0);
    }
    const auto raw = finalize_utterance(v.m, cat({v.ids("language English"), asr, v.ids("hi")}), false, 1);
    // The raw text keeps the header and the tag that full_text leaves out.
    EXPECT_EQ(raw.raw_text, "language English<asr_text>hi");
}

TEST(Qwen3Prompt, LanguageHint) {
    Vocab v;
    std::vector<int> out;
    ASSERT_EQ(encode_language_prefix(v.m.tok, "de", out), VOCRIT_OK);
    EXPECT_EQ(out, cat({v.ids("language German"), v.piece("<asr_text>")}));
    // out still holds the German prefix at this point, so the check below proves that a failed
    // call clears it.
    EXPECT_EQ(encode_language_prefix(v.m.tok, "xx", out), VOCRIT_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vocrit::qwen3_asr
