// Tiny Voxtral model files for tests: every key and tensor of the real format at toy sizes
// (two encoder blocks of width 16 over 16 Mel bands, chunks of 16 Mel frames giving two audio
// tokens each, a two-layer decoder of width 16) with a byte-level vocabulary of 256 byte
// pieces plus the control pieces, and seeded random weights.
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

struct TinyVoxtral : LmFixtureEdits<TinyVoxtral> {
    int enc_layers = 2;
    int d_model = 16;
    int enc_heads = 2;
    int enc_ffn = 32;
    int mels = 16;
    int positions = 8;  // 16 Mel frames per chunk
    int downsample = 4;  // 2 audio tokens per chunk
    int chunk_samples = 2560;  // 16 hops of 160
    int dec_layers = 2;
    int hidden = 16;
    int dec_heads = 4;
    int kv_heads = 2;
    int head_dim = 8;
    int intermediate = 24;
    int max_positions = 4096;
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 1;

    // Edits before writing.
    TinyVoxtral & omit_piece(const std::string & piece);
    TinyVoxtral & set_type(const std::string & name, ggml_type type);
    std::function<void(GgufFixture &)> extra_keys;  // written last: a repeated key replaces the first

    // Scripts the decoder so that it always chooses `piece`: every block adds nothing, every
    // embedding row is the same vector except the piece's, and the head equals the embedding.
    TinyVoxtral & script_piece(const std::string & piece);
    // Scripts "hi" after the prompt's last piece ("[TRANSCRIBE]" or "[/INST]"), then the end.
    TinyVoxtral & script_hi();

    std::vector<std::string> pieces() const;

    GgufFixture fixture() const;

    std::set<std::string> omitted_pieces;
    SeededTensors::Types retyped;
};

}  // namespace vocrit::testing
