// Tiny Qwen3-ASR model files for tests: every key and tensor of the real format at toy sizes
// (two encoder blocks of width 16, a two-layer decoder of width 16, 16 Mel bands) with a
// byte-level vocabulary of 256 byte pieces plus the chat pieces, and seeded random weights.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_fixture.h"
#include "support/qwen_lm_fixture.h"

namespace vocrit::testing {

struct TinyQwen3 : LmFixtureEdits<TinyQwen3> {
    int enc_layers = 2;
    int d_model = 16;
    int enc_heads = 2;
    int enc_ffn = 32;
    int mels = 16;
    int down_hidden = 4;
    int n_window = 8;  // 16 Mel frames per chunk, 2 audio tokens per chunk
    int dec_layers = 2;
    int hidden = 16;
    int dec_heads = 4;
    int kv_heads = 2;
    int head_dim = 8;
    int intermediate = 24;
    int max_positions = 4096;
    bool merges = true;
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 1;

    // Edits before writing.
    std::function<void(GgufFixture &)> extra_keys;

    static constexpr const char * k_blocks = "dec.blocks.";  // the decoder blocks (see script_hi)
    // The vocabulary in id order.
    std::vector<std::string> pieces() const;

    GgufFixture fixture() const;
};

}  // namespace vocrit::testing
