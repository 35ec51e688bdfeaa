// Tiny funasr_nano model files for tests: every key and tensor of the real format at toy sizes
// (8 Mel bands stacked 3 at a time, an encoder of width 8 with two main blocks and one tp block,
// one adaptor block, a two-layer decoder of width 16 whose 3 heads × 8 differ from it) with a
// byte-level vocabulary holding the chat pieces, and seeded random weights.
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

struct TinyFunAsrNano : LmFixtureEdits<TinyFunAsrNano> {
    int n_blocks = 3;  // the projecting block plus two main blocks
    int tp_blocks = 1;
    int d_model = 8;
    int enc_heads = 2;
    int d_ff = 16;
    int kernel = 3;
    int mels = 8;
    int lfr_m = 3;
    int lfr_n = 6;
    int ad_blocks = 1;
    int pre_ffn = 12;
    int ad_heads = 2;
    int ad_d_head = 8;  // llm_dim = 16 = hidden
    int block_ffn = 20;
    int dec_layers = 2;
    int hidden = 16;
    int dec_heads = 3;
    int kv_heads = 1;
    int head_dim = 8;
    int intermediate = 24;
    int max_positions = 4096;
    bool low_frame_rate = true;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type embd_type = GGML_TYPE_COUNT;  // the matrix type unless set
    uint32_t seed = 1;

    int d_input() const { return mels * lfr_m; }

    // Extra keys, set after the standard ones (a key set again keeps the last value and type).
    std::function<void(GgufFixture &)> extra_keys;

    static constexpr const char * k_blocks = "dec.layers.";  // the decoder blocks (see script_hi)
    std::vector<std::string> pieces() const;

    GgufFixture fixture() const;
};

}  // namespace vocrit::testing
