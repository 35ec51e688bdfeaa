// Tiny sensevoice model files for tests: every key and tensor of the real format at toy sizes
// (8 filters stacked 3 at a time, d_model 16, 2 heads, three main and two tp blocks, a
// fifteen-piece vocabulary with language tags), with seeded random weights that a test may
// replace to script the output.
//
//   TinySenseVoice m;
//   m.omit_key("stt.frontend.window");  // a rejection case
//   m.write(dir.file("m.gguf"));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/fixture_edits.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {

struct TinySenseVoice : FixtureEdits<TinySenseVoice> {
    int n_blocks = 3;  // the projecting block plus two main blocks
    int tp_blocks = 2;
    int d_model = 16;
    int n_heads = 2;
    int d_ff = 24;
    int kernel_size = 3;
    int num_mels = 8;
    int lfr_m = 3;
    int lfr_n = 2;
    int win_length = 400;
    int hop_length = 160;
    // Query rows, as real files number them.
    int lang_auto = 0, lang_zh = 3, lang_en = 4, lang_yue = 7, lang_ja = 11, lang_ko = 12, lang_nospeech = 13;
    int withitn = 14, woitn = 15;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type fsmn_type = GGML_TYPE_F32;
    uint32_t seed = 1;

    // Vocabulary ids.
    static constexpr int k_blank = 0;
    static constexpr int k_unk = 1;
    static constexpr int k_tag_zh = 2;
    static constexpr int k_tag_en = 3;
    static constexpr int k_tag_ko = 6;
    static constexpr int k_happy = 8;
    static constexpr int k_withitn_tag = 10;
    static constexpr int k_hello = 11;
    static constexpr int k_world = 12;
    static constexpr int k_s = 13;
    static constexpr int k_fake_tag = 14;  // "<|fr|>": a control token that names no model language
    static const std::vector<std::string> & pieces();
    static int vocab_size() { return static_cast<int>(pieces().size()); }

    int d_input() const { return num_mels * lfr_m; }

    // Extra keys, set after the standard ones (a key set again keeps the last value and type).
    std::function<void(GgufFixture &)> extra_keys;

    // Every frame's arg-max becomes `id` whatever the audio: a zero head with one large bias.
    TinySenseVoice & script_token(int id);

    std::vector<TensorSpec> tensors() const;

    GgufFixture fixture() const;
};

}  // namespace vocrit::testing
