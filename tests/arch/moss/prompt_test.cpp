// Moss length rules, the audio span with its second markers, the prompt and the hotword suffix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/decode.h"
#include "arch/moss/fixture.h"
#include "arch/moss/graphs.h"
#include "gguf.h"
#include "support/files.h"

namespace vocrit::moss {
namespace {

// Checks how a clip becomes a moss prompt: audio token counts, the span with its second markers,
// the full token list with the positions where audio embeddings go in, and the suffix that carries
// hotwords. The span tests need no file: span_params fills in just the fields they read, with id
// 99 for audio and 50 + d for digit d, so expected ids can be read by eye. The hotword tests go
// through Keys, which writes the fixture as GGUF and reads back its tokenizer and hyperparameters
// before asking for a suffix.
MossHParams span_params(float per_second, int every, bool markers) {
    MossHParams hp;
    hp.audio_token_id = 99;
    hp.audio_tokens_per_second = per_second;
    hp.time_marker_every_seconds = every;
    hp.enable_time_marker = markers;
    for (int d = 0; d < 10; ++d) hp.digit_tokens.push_back(50 + d);
    return hp;
}

TEST(MossLengths, AudioTokens) {
    MossHParams hp;
    hp.fe_hop_length = 160;
    hp.audio_merge_size = 4;
    // One audio token covers hop * merge * 2 = 1280 samples, the 2 being the halving that
    // whisper_enc_len shows. A started token counts whole, so 1281 samples give 2, while an odd
    // frame count rounds down, 7 to 3.
    const int step = 160 * 4 * 2;
    EXPECT_EQ(audio_token_length(1, hp), 1);
    EXPECT_EQ(audio_token_length(step, hp), 1);
    EXPECT_EQ(audio_token_length(step + 1, hp), 2);
    EXPECT_EQ(audio_token_length(0, hp), 0);
    EXPECT_EQ(whisper_enc_len(3000), 1500);
    EXPECT_EQ(whisper_enc_len(7), 3);
}

TEST(MossSpan, MarkersBetweenAudioTokens) {
    std::vector<int> span;
    std::vector<int64_t> pos;
    // The interval is truncated to whole tokens: 12.5 per second gives 12, so markers follow 12,
    // 24 and 36 audio tokens. Earlier markers shift later ones, which puts them at indexes 12, 25
    // and 38, and 40 + 3 = 43 entries. The positions skip markers, so the 13th audio token sits at
    // 13.
    build_audio_span(span_params(12.5f, 1, true), 40, span, pos);
    ASSERT_EQ(span.size(), 43u);
    EXPECT_EQ(pos.size(), 40u);
    EXPECT_EQ(span[12], 51);
    EXPECT_EQ(span[25], 52);
    EXPECT_EQ(span[38], 53);
    EXPECT_EQ(pos[12], 13);

    // The outputs are replaced, not appended to, so the vectors can be reused. Here 62.5 truncates
    // to 62, and a two-digit marker takes two entries: 15 follows 186 audio tokens at index 186 +
    // 1 + 2 = 189, leaving 14 tokens.
    build_audio_span(span_params(12.5f, 5, true), 200, span, pos);
    EXPECT_EQ(pos.size(), 200u);
    ASSERT_EQ(span.size(), 205u);
    EXPECT_EQ(span[62], 55);                                            // 5 after 62 tokens
    EXPECT_EQ(std::vector<int>(span.begin() + 125, span.begin() + 127), (std::vector<int>{51, 50}));  // 10
    EXPECT_EQ(std::vector<int>(span.begin() + 189, span.begin() + 191), (std::vector<int>{51, 55}));  // 15
    EXPECT_EQ(span.size() - 191, 14u);

    build_audio_span(span_params(12.5f, 1, false), 40, span, pos);
    EXPECT_EQ(span.size(), 40u);
    // The first marker would fall right after the last audio token, and none is written there.
    build_audio_span(span_params(12.5f, 1, true), 12, span, pos);
    EXPECT_EQ(span.size(), 12u);
    build_audio_span(span_params(0.5f, 1, true), 5, span, pos);  // fewer than one token per marker
    EXPECT_EQ(span.size(), 5u);
}

TEST(MossSpan, PromptAndInjection) {
    MossHParams hp = span_params(12.5f, 1, false);
    hp.prompt_prefix_tokens = {1, 2};
    hp.prompt_suffix_tokens = {3};
    std::vector<int> tokens;
    std::vector<int64_t> pos;
    // Positions count from the start of the whole prompt, so the two prefix tokens shift them to
    // 2, 3 and 4. A null suffix selects the one in the hyperparameters.
    build_prompt_tokens(hp, 3, tokens, pos, nullptr);
    EXPECT_EQ(tokens, (std::vector<int>{1, 2, 99, 99, 99, 3}));
    EXPECT_EQ(pos, (std::vector<int64_t>{2, 3, 4}));
    const std::vector<int> other = {7, 8};
    build_prompt_tokens(hp, 1, tokens, pos, &other);
    EXPECT_EQ(tokens, (std::vector<int>{1, 2, 99, 7, 8}));
    std::vector<float> dense, keep;
    // With width 2, the embedding for position 2 lands at dense[4] and dense[5], and keep is 0
    // there alone, which masks out that token's own embedding.
    build_injection(2, 5, {0.5f, 1.5f}, {2}, dense, keep);
    EXPECT_EQ(keep, (std::vector<float>{1, 1, 0, 1, 1}));
    EXPECT_EQ(dense, (std::vector<float>{0, 0, 0, 0, 0.5f, 1.5f, 0, 0, 0, 0}));
}

// A model object with the fixture's tokenizer and keys, without weights.
struct Keys {
    explicit Keys(const testing::TinyMoss & fx) {
        testing::TempDir dir;
        const std::string path = fx.write(dir.file("m.gguf"));
        gguf_init_params gp = {};
        gp.no_alloc = true;
        gguf_context * g = gguf_init_from_file(path.c_str(), gp);
        m.tok.load(g);
        status = read_moss_hparams(g, m.hparams);
        // The tests use m after this, so the tokenizer and hyperparameters must not point into g.
        gguf_free(g);
    }
    MossModel m;
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
};

TEST(MossHotwords, SuffixAndHeader) {
    testing::TinyMoss fx;
    Keys k(fx);
    ASSERT_EQ(k.status, VOCRIT_OK);
    EXPECT_TRUE(moss_supports_hotwords(k.m));
    const char * terms[] = {"A", "B"};
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    std::vector<int> suffix;
    int used = 0;
    ASSERT_EQ(moss_prompt_suffix(k.m, &p, 100, suffix, used), VOCRIT_OK);
    std::vector<int> want = {fx.id_of("<|im_end|>")};
    for (int32_t id : fx.ids_of_bytes("Transcribe. Hotwords: A, B")) want.push_back(id);
    want.push_back(1 + '\n');
    EXPECT_EQ(suffix, want);
    // The count covers just what is added to the instruction, its leading space included.
    EXPECT_EQ(used, (int) fx.ids_of_bytes(" Hotwords: A, B").size());
    // Every term dropped by the budget: the stored suffix stays.
    ASSERT_EQ(moss_prompt_suffix(k.m, &p, 3, suffix, used), VOCRIT_OK);
    const std::vector<int32_t> stored = fx.suffix();
    EXPECT_EQ(suffix, std::vector<int>(stored.begin(), stored.end()));

    testing::TinyMoss zh;
    zh.instruction = "\xE8\xBD\xAC\xE5\x86\x99";  // a Chinese instruction
    Keys kz(zh);
    ASSERT_EQ(kz.status, VOCRIT_OK);
    ASSERT_EQ(moss_prompt_suffix(kz.m, &p, 100, suffix, used), VOCRIT_OK);
    want = {zh.id_of("<|im_end|>")};
    // This heading joins the instruction without a space. The literal is split because a hex
    // escape takes every hex digit that follows, so the A would become part of it.
    for (int32_t id : zh.ids_of_bytes(zh.instruction + "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A" "A, B")) {
        want.push_back(id);
    }
    want.push_back(1 + '\n');
    EXPECT_EQ(suffix, want);
}

TEST(MossHotwords, OnlyWhenTheSuffixIsTheInstruction) {
    testing::TinyMoss fx;
    // A tail of id 5 does not match the stored suffix, so the place for hotwords cannot be found.
    // The file still loads, with the feature off.
    fx.extra_keys = [](testing::GgufFixture & f) { f.i32s("stt.moss.prompt_instruction_tail_tokens", {5}); };
    Keys k(fx);
    ASSERT_EQ(k.status, VOCRIT_OK);
    EXPECT_FALSE(moss_supports_hotwords(k.m));
    testing::TinyMoss none;
    none.omit_key("stt.moss.prompt_instruction_tail_tokens");
    Keys kn(none);
    ASSERT_EQ(kn.status, VOCRIT_OK);
    EXPECT_TRUE(kn.m.hparams.prompt_instruction.empty());
    EXPECT_TRUE(kn.m.hparams.instruction_head_tokens.empty());
    EXPECT_FALSE(moss_supports_hotwords(kn.m));
}

}  // namespace
}  // namespace vocrit::moss
