// Tiny canary_qwen model files for tests: every key and tensor of the real format with the
// required geometry (128 Mel bands, subsampling by 8) and toy sizes elsewhere (two subsampling
// channels, an encoder of width 8 with two blocks, a projector to a two-layer decoder of width
// 16 with one KV head), a byte-level vocabulary holding the chat pieces, and seeded random
// weights (running variances positive).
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

struct TinyCanaryQwen : LmFixtureEdits<TinyCanaryQwen> {
    int enc_layers = 2;
    int d_model = 8;
    int enc_heads = 2;
    int d_ff = 16;
    int kernel = 3;
    int sub_channels = 2;
    int mels = 128;
    int factor = 8;
    int dec_layers = 2;
    int hidden = 16;
    int dec_heads = 2;
    int kv_heads = 1;
    int head_dim = 8;
    int intermediate = 24;
    int max_positions = 4096;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;  // convolution weights of the blocks
    uint32_t seed = 1;

    TinyCanaryQwen & omit_piece(const std::string & piece);
    // Extra keys, set after the standard ones (a key set again keeps the last value and type).
    std::function<void(GgufFixture &)> extra_keys;
    // Replaces a tensor's type and extents (values seeded).
    TinyCanaryQwen & reshape(const std::string & name, ggml_type type, const std::vector<int64_t> & ne);

    static constexpr const char * k_blocks = "dec.blocks.";  // the decoder blocks (see script_hi)
    std::vector<std::string> pieces() const;

    GgufFixture fixture() const;

    std::set<std::string> omitted_pieces;
    SeededTensors::Shapes reshaped;
};

}  // namespace vocrit::testing
