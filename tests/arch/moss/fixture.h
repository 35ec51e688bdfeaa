// Tiny moss model files for tests: every key and tensor of the real format at toy sizes (two
// encoder blocks of width 16, merge 2, a two-layer decoder of width 16, 16 Mel bands, 1 s
// encoder chunks of 25 audio tokens) with a byte-level vocabulary and seeded random weights.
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

struct TinyMoss : LmFixtureEdits<TinyMoss> {
    int enc_layers = 2;
    int d_model = 16;
    int enc_heads = 2;
    int enc_ffn = 32;
    int mels = 16;
    int max_source_positions = 64;
    int merge = 2;
    int dec_layers = 2;
    int hidden = 16;
    int dec_heads = 4;
    int kv_heads = 2;
    int head_dim = 8;
    int intermediate = 24;
    int max_positions = 4096;
    float tokens_per_second = 25.0f;
    int marker_every = 1;
    bool markers = true;
    int chunk_samples = 16000;
    // The instruction of the hotword suffix; empty leaves the instruction keys out.
    std::string instruction = "Transcribe.";
    uint32_t seed = 1;

    std::function<void(GgufFixture &)> extra_keys;

    static constexpr const char * k_blocks = "dec.blocks.";  // the decoder blocks (see script_hi)
    std::vector<std::string> pieces() const;
    std::vector<int32_t> ids_of_bytes(const std::string & text) const;
    std::vector<int32_t> prefix() const;
    std::vector<int32_t> suffix() const;  // head + instruction bytes + tail, ending in a line feed

    GgufFixture fixture() const;
};

}  // namespace vocrit::testing
